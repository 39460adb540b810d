// Threads that outlive the call that starts them: a query, a download, a child
// process. They are counted so the program can let them end before it exits
// rather than tear the process down under them.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace platform::background {

// Runs `work` on its own detached thread; its end wakes the interface loop
// (platform::wake). Aborts if no thread can be made:
// the callers have no other way to do the work.
void spawn(std::function<void()> work);

// Lets go of `held` on a thread of its own: giving back a gigabyte of memory
// takes the system a while.
template <class T>
void let_go(T held) {
  spawn([h = std::make_shared<T>(std::move(held))]() mutable { h.reset(); });
}

// Threads started by spawn that have not yet returned.
int running();

// Waits until every spawned thread has returned, or `timeout_s` has passed.
// True when none is left.
bool drain(double timeout_s);

}  // namespace platform::background
