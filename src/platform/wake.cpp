#include "platform/wake.h"

#include <mutex>
#include <utility>

namespace platform::wake {

namespace {
// Held while the hook runs, so the window never goes away under a caller.
std::mutex g_mu;
std::function<void()> g_wake;
}  // namespace

void set(std::function<void()> f) {
  std::lock_guard lk(g_mu);
  g_wake = std::move(f);
}

void now() {
  std::lock_guard lk(g_mu);
  if (g_wake) g_wake();
}

}  // namespace platform::wake
