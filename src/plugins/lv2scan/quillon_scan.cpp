// quillon-scan --scan-lv2-bundle DIR SECONDS MEGABYTES [DIR...]: the plug-in
// scanner. It links lilv and little else, so each scanner the program starts
// loads a few libraries instead of the whole program's.
#include <string_view>

#include "plugins/plugins.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != plugins::kScanFlag) return 2;
  return plugins::scan_child(argc, argv);
}
