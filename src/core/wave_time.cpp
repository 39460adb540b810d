/*
 * Turns a time in seconds into label texts and picks the tick spacing of a ruler. Each formatter
 * sends its input through shown first, so unusable times read as zero. The clock forms then work
 * on whole milliseconds from millis, so a carry such as 59.9996 s reaches the minutes too.
 */
#include "core/wave_time.h"

#include <cmath>

#include <fmt/format.h>

#include "core/numeric.h"

namespace wave {

namespace {

// Non-negative finite seconds: everything else counts as zero.
double shown(double secs) { return std::isfinite(secs) && secs > 0 ? secs : 0.0; }

uint64_t millis(double secs) { return num::round_u64(shown(secs) * 1000.0); }

std::string clock(uint64_t ms) {
  return fmt::format("{:02}:{:02}:{:02}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
}

}  // namespace

std::string fmt_time(double secs) {
  const uint64_t ms = millis(secs);
  return fmt::format("{}.{:03}", clock(ms), ms % 1000);
}

std::string fmt_ruler(double secs, double step) {
  const uint64_t ms = millis(secs);
  return step < 1 ? fmt::format("{}.{:03}", clock(ms), ms % 1000) : clock(ms);
}

std::string fmt_short(double secs) {
  const double s = shown(secs);
  uint64_t minutes = num::to_u64(std::trunc(s / 60));
  std::string rest = fmt::format("{:04.1f}", s - 60.0 * double(minutes));
  // 59.96 s past a minute rounds up to the next minute, never to "60.0".
  if (rest == "60.0") {
    // 119.96 s gives 1 minute and "60.0", which becomes "2:00.0".
    ++minutes;
    rest = "00.0";
  }
  return fmt::format("{}:{}", minutes, rest);
}

std::string fmt_tick(double secs) {
  std::string s = fmt::format("{:.3f}", shown(secs));
  while (s.back() == '0') s.pop_back();
  // The point stopped the loop above, so "10.000" ends as "10", not "1".
  if (s.back() == '.') s.pop_back();
  return s;
}

double ruler_step(double secs_per_point, double gap) {
  // 60 points at 0.01 s each need 0.6 s, so the step is 1 s.
  const double x = gap * secs_per_point;
  for (double s : RULER_STEPS)
    if (s >= x) return s;
  return RULER_STEPS.back();
}

}  // namespace wave
