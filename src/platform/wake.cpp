#include "platform/wake.h"

#include <mutex>
#include <utility>

namespace platform::wake {

namespace {
struct Hook {
  std::mutex mu;  // held while the hook runs, so the window never goes away under a caller
  std::function<void()> f;
};
// Never destroyed: a background thread still ending at exit must find it whole.
Hook& hook() {
  static Hook* h = new Hook;
  return *h;
}
}  // namespace

void set(std::function<void()> f) {
  Hook& h = hook();
  std::lock_guard lk(h.mu);
  h.f = std::move(f);
}

void now() {
  Hook& h = hook();
  std::lock_guard lk(h.mu);
  if (h.f) h.f();
}

}  // namespace platform::wake
