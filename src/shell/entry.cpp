#include "shell/entry.h"

#include <cstdio>

#include "shell/main_args.h"

namespace app {

int run(int argc, char** argv) {
  Args a = scan_args(argc, argv);
  if (a.batch != Batch::None) return run_batch(a, stdout);
  // The application frame that runs in the window comes later; until then the
  // program offers its batch tasks.
  std::fprintf(stderr,
               "Quillon %s: the editor window is not available yet; batch tasks: --media-info <file>, "
               "--detect-beats <file>, --write-logo [path] [size], --write-iconset [folder]\n",
               QUILLON_VERSION);
  return 0;
}

}  // namespace app
