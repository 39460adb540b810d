// Waking the interface loop from any thread: work that finishes off the interface
// thread (panels, jobs, downloads, checks) calls now(), so that a loop asleep
// until the next event runs a frame and shows the result at once.
#pragma once
#include <functional>

namespace platform::wake {

// What wakes the loop (the window posts an empty event); empty: nothing to wake.
// Set by the window while it is open.
void set(std::function<void()> f);
// From any thread: the loop runs its next frame. Nothing without a loop.
void now();

}  // namespace platform::wake
