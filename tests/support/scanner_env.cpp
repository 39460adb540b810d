// The plug-in scan's child is a built program that knows the scan flag, not the
// test binary: every test binary points the scan at one before any test runs.
// The effect tests use the effect tool, which needs nothing above their library.
#include <cstdlib>

#ifndef QUILLON_TEST_SCANNER
#define QUILLON_TEST_SCANNER QUILLON_TEST_BIN_DIR "/quillon"
#endif

namespace {
const bool scanner_set = [] { return ::setenv("QUILLON_PLUGIN_SCANNER", QUILLON_TEST_SCANNER, 0) == 0; }();
// Third-party plug-ins run in the built host program, not beside the test binary.
const bool host_set = [] {
  return ::setenv("QUILLON_PLUGIN_HOST", QUILLON_TEST_BIN_DIR "/quillon-plugin-host", 0) == 0;
}();
}  // namespace
