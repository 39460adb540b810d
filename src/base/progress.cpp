#include "base/progress.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace progress {

namespace {
struct State {
  Sink sink;
  double lo = 0, span = 1;  // the current stage within the whole
  double last = 0;          // the last fraction of the whole reported
  bool stop = false;        // once asked, the answer stays
};
thread_local State t_state;
}  // namespace

Scope::Scope(Sink sink) : prev_(std::move(t_state.sink)), lo_(t_state.lo), span_(t_state.span) {
  t_state.sink = std::move(sink);
  t_state.lo = 0;
  t_state.span = 1;
  t_state.last = 0;
  t_state.stop = false;
}

Scope::~Scope() {
  t_state.sink = std::move(prev_);
  t_state.lo = lo_;
  t_state.span = span_;
  t_state.stop = false;
}

Stage::Stage(double lo, double hi) : lo_(t_state.lo), span_(t_state.span) {
  lo = std::clamp(lo, 0.0, 1.0);
  hi = std::clamp(hi, lo, 1.0);
  t_state.lo = lo_ + lo * span_;
  t_state.span = (hi - lo) * span_;
}

Stage::~Stage() {
  t_state.lo = lo_;
  t_state.span = span_;
}

bool report(double frac) {
  if (!t_state.sink) return true;
  if (t_state.stop) return false;
  const double f = std::isfinite(frac) ? std::clamp(frac, 0.0, 1.0) : 0.0;
  // Stages that go back over the sound never move the bar backwards.
  t_state.last = std::max(t_state.last, t_state.lo + f * t_state.span);
  if (!t_state.sink(t_state.last)) t_state.stop = true;
  return !t_state.stop;
}

bool listening() { return bool(t_state.sink); }

bool stopped() {
  if (!t_state.sink) return false;
  if (!t_state.stop && !t_state.sink(t_state.last)) t_state.stop = true;
  return t_state.stop;
}

}  // namespace progress
