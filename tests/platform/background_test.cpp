#include "platform/background.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

namespace {

// A thread that has not returned keeps the drain waiting; once it returns, the
// drain ends and its captures are already gone.
TEST(Background, DrainWaitsForRunningWorkAndItsCaptures) {
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> ran{false};
  platform::background::spawn([gate, held = std::move(held), &ran] {
    gate.wait();
    ran = *held == 7;
  });
  EXPECT_GE(platform::background::running(), 1);
  EXPECT_FALSE(platform::background::drain(0.01)) << "the work is still held at its gate";
  go.set_value();
  ASSERT_TRUE(platform::background::drain(60));
  EXPECT_TRUE(ran);
  EXPECT_EQ(platform::background::running(), 0);
  EXPECT_TRUE(watch.expired()) << "the work's captures were released before the count";
}

}  // namespace
