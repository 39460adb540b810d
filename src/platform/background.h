// Threads that outlive the call that starts them: a query, a download, a child
// process. They are counted so the program can let them end before it exits
// rather than tear the process down under them.
#pragma once

#include <functional>

namespace platform::background {

// Runs `work` on its own detached thread; its end wakes the interface loop
// (platform::wake). Aborts if no thread can be made:
// the callers have no other way to do the work.
void spawn(std::function<void()> work);

// Threads started by spawn that have not yet returned.
int running();

// Waits until every spawned thread has returned, or `timeout_s` has passed.
// True when none is left.
bool drain(double timeout_s);

}  // namespace platform::background
