// The plug-in scan's child is the program itself, not the test binary: every test
// binary points the scan at the built program before any test runs.
#include <cstdlib>

namespace {
const bool scanner_set = [] { return ::setenv("QUILLON_PLUGIN_SCANNER", QUILLON_TEST_BIN_DIR "/quillon", 0) == 0; }();
}  // namespace
