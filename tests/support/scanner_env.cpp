// The plug-in scan's child is the built scanner, not the test binary: every test
// binary points the scan at it before any test runs.
#include <cstdlib>

namespace {
const bool scanner_set = [] { return ::setenv("QUILLON_PLUGIN_SCANNER", QUILLON_TEST_SCANNER, 0) == 0; }();
// Third-party plug-ins run in the built host program, not beside the test binary.
const bool host_set = [] {
  return ::setenv("QUILLON_PLUGIN_HOST", QUILLON_TEST_BIN_DIR "/quillon-plugin-host", 0) == 0;
}();
}  // namespace
