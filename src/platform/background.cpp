#include "platform/background.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/wake.h"

namespace platform::background {
namespace {

struct Count {
  std::mutex mu;
  std::condition_variable cv;
  int live = 0;
};

// Never destroyed: a thread still running at exit must find it whole.
Count& count() {
  static Count* c = new Count;
  return *c;
}

}  // namespace

void spawn(std::function<void()> work) {
  Count& c = count();
  {
    std::lock_guard l(c.mu);
    ++c.live;
  }
  try {
    std::thread([&c, work = std::move(work)]() mutable {
      struct Done {
        Count& c;
        ~Done() {
          std::lock_guard l(c.mu);
          --c.live;
          c.cv.notify_all();
        }
      } done{c};
      work();
      // The work's captures go before the count does, so a drained process
      // holds nothing of theirs.
      work = nullptr;
      // What the work left behind shows at once: the interface loop wakes.
      platform::wake::now();
    }).detach();
  } catch (...) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

int running() {
  Count& c = count();
  std::lock_guard l(c.mu);
  return c.live;
}

bool drain(double timeout_s) {
  Count& c = count();
  std::unique_lock l(c.mu);
  return c.cv.wait_for(l, std::chrono::duration<double>(timeout_s), [&] { return c.live == 0; });
}

}  // namespace platform::background
