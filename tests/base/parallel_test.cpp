#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "base/progress.h"

// Every block is made exactly once, whatever the number of threads, and the
// caller hears the blocks done as they come.
TEST(Parallel, EveryBlockOnceAndProgressToTheEnd) {
  for (size_t threads : {size_t(0), size_t(1), size_t(3), size_t(16)}) {
    for (size_t count : {size_t(0), size_t(1), size_t(5), size_t(200)}) {
      std::vector<std::atomic<int>> made(count);
      double last = -1;
      bool rising = true;
      progress::Scope scope([&](double f) {
        rising = rising && f >= last;
        last = f;
        return true;
      });
      EXPECT_TRUE(parallel::for_blocks(count, threads, [&](size_t i) { made[i].fetch_add(1); }));
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(made[i].load(), 1) << threads << " " << i;
      EXPECT_TRUE(rising);
      if (count) EXPECT_DOUBLE_EQ(last, 1.0) << threads << " " << count;
    }
  }
}

// Once a stop is asked no block is begun: on one thread the block just made is
// the last; with more, the blocks in hand (held here until the stop, then
// slow) finish and the rest stay unmade.
TEST(Parallel, StopBeginsNoMoreBlocks) {
  for (size_t threads : {size_t(1), size_t(4)}) {
    std::atomic<size_t> made{0};
    std::atomic<bool> stopped{false};
    progress::Scope scope([&](double) {
      stopped = true;
      return false;
    });
    EXPECT_FALSE(parallel::for_blocks(1000, threads, [&](size_t i) {
      made.fetch_add(1);
      if (i == 0) return;
      while (!stopped) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    if (threads == 1)
      EXPECT_EQ(made.load(), 1u);
    else
      EXPECT_LT(made.load(), 1000u);
  }
}

TEST(Parallel, ThreadsOnlyForWorkWorthThem) {
  EXPECT_EQ(parallel::threads_for(1000), 1u);
  EXPECT_GE(parallel::threads_for(size_t(1) << 30), 1u);
  EXPECT_LE(parallel::threads_for(size_t(1) << 30, 3), 3u);
}
