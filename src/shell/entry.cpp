#include "shell/entry.h"

#include <cstdio>

namespace app {

int run(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("Quillon %s\n", QUILLON_VERSION);
  return 0;
}

}  // namespace app
