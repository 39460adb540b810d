#include "base/parallel.h"

#include <algorithm>
#include <atomic>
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
  std::atomic<size_t> next{0}, done{0};
  std::atomic<bool> stop{false};
  auto helper = [&] {
    for (size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) {
      f(i);
      done.fetch_add(1, std::memory_order_release);
    }
  };
  std::vector<std::thread> pool;
  const size_t extra = std::min(threads, count) > 1 ? std::min(threads, count) - 1 : 0;
  for (size_t t = 0; t < extra; ++t) {
    try {
      pool.emplace_back(helper);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer hands make the same blocks
    }
  }
  for (size_t i; !stop.load() && (i = next.fetch_add(1)) < count;) {
    f(i);
    done.fetch_add(1, std::memory_order_release);
    if (heed && !progress::report(done.load(std::memory_order_acquire), count)) stop = true;
  }
  for (std::thread& t : pool) t.join();
  // The others may have made the last blocks.
  if (heed && !stop && count) (void)progress::report(done.load(), count);
  return done.load() == count;
}

}  // namespace

bool for_blocks(size_t count, size_t threads, const std::function<void(size_t)>& f) {
  return run(count, threads, f, true);
}

void each_block(size_t count, size_t threads, const std::function<void(size_t)>& f) {
  (void)run(count, threads, f, false);
}

}  // namespace parallel
