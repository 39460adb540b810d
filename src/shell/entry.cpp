#include "shell/entry.h"

#include <cstdio>

#include "shell/main_args.h"

namespace app {

int run(int argc, char** argv) {
  Args a = scan_args(argc, argv);
  if (a.batch != Batch::None) return run_batch(a, stdout);
  // The window host is not part of this build yet.
  std::fprintf(stderr, "Quillon %s: the window is not available yet; batch modes: --media-info <file>\n",
               QUILLON_VERSION);
  return 0;
}

}  // namespace app
