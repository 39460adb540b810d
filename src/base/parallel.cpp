#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/progress.h"
#include "platform/cpu.h"

namespace parallel {

size_t threads_for(size_t bytes, size_t most) {
  // Below a few megabytes a pass takes less than starting the threads.
  constexpr size_t kSmall = size_t(4) << 20;
  if (bytes < kSmall) return 1;
  return std::clamp<size_t>(size_t(platform::cpu::cores_available()), 1, std::max<size_t>(most, 1));
}

namespace {

bool run(size_t count, size_t threads, const std::function<void(size_t)>& f, bool heed) {
  if (std::min(threads, count) <= 1) {
    for (size_t i = 0; i < count; ++i) {
      f(i);
      if (heed && !progress::report(i + 1, count)) return i + 1 == count;
    }
    return true;
  }
  // The helpers make the blocks; this thread hears each one done, so the bar
  // moves block by block and a stop is heard at once.
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  size_t done = 0, running = 0;
  auto helper = [&] {
    for (size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) {
      f(i);
      std::lock_guard lk(mu);
      ++done;
      cv.notify_one();
    }
    std::lock_guard lk(mu);
    --running;
    cv.notify_one();
  };
  std::vector<std::thread> pool;
  for (size_t t = 0; t < std::min(threads, count); ++t) {
    try {
      {
        std::lock_guard lk(mu);
        ++running;
      }
      pool.emplace_back(helper);
    } catch (const std::system_error&) {
      std::lock_guard lk(mu);
      --running;
      break;  // no more threads to be had: fewer hands make the same blocks
    }
  }
  if (pool.empty()) helper();  // not one: this thread makes them all
  size_t told = 0;
  std::unique_lock lk(mu);
  for (;;) {
    cv.wait(lk, [&] { return done != told || running == 0; });
    const size_t now = done;
    const bool over = running == 0;
    if (now != told) {
      const size_t from = told;
      told = now;
      if (heed) {
        // Every block is heard, even when several were done meanwhile.
        lk.unlock();
        for (size_t k = from + 1; k <= now && !stop; ++k)
          if (!progress::report(k, count)) stop = true;
        lk.lock();
      }
    }
    if (over) break;
  }
  lk.unlock();
  for (std::thread& t : pool) t.join();
  return done == count;
}

}  // namespace

bool for_blocks(size_t count, size_t threads, const std::function<void(size_t)>& f) {
  return run(count, threads, f, true);
}

void each_block(size_t count, size_t threads, const std::function<void(size_t)>& f) {
  (void)run(count, threads, f, false);
}

}  // namespace parallel
