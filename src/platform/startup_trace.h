// Start-up timestamps on standard error when QUILLON_TRACE_STARTUP is set: where
// the time from process start to the first frame goes.
#pragma once

namespace platform::startup_trace {

// Prints "startup <ms since process start> <ms since main> <what>" when tracing.
void mark(const char* what);
// The same, and the end of the frame being made is marked too ("frame:
// presented"): when what the frame shows arrived, as after an opening.
void mark_with_frame(const char* what);
// Whether the end of this frame is to be marked; once per mark_with_frame.
bool take_frame_mark();

}  // namespace platform::startup_trace
