// Start-up timestamps on standard error when QUILLON_TRACE_STARTUP is set: where
// the time from process start to the first frame goes.
#pragma once

namespace platform::startup_trace {

// Prints "startup <ms since process start> <ms since main> <what>" when tracing.
void mark(const char* what);

}  // namespace platform::startup_trace
