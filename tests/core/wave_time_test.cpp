// Time texts and the ruler step table.
#include "core/wave_time.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

// Table-driven checks of the functions that turn seconds into text and of the choice of ruler
// step. Each test loops over its own cases and prints the input seconds, or the seconds per point,
// when one fails. No state passes between the tests, so cases can be added or reordered freely.
// These two constants feed the non-finite inputs, which the formatters show as zero.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::nan("");

// Rounding comes before the split into fields, so 59.9996 carries into the minute instead of
// showing 60.000. The hour field grows past two digits: 360000 s is 100 hours.
TEST(FmtTime, RoundsToMillisAndShowsBadTimesAsZero) {
  struct Case {
    double secs;
    const char* want;
  } cases[] = {
      {3725.4567, "01:02:05.457"}, {3723.4567, "01:02:03.457"}, {0.0005, "00:00:00.001"},
      {59.9996, "00:01:00.000"},   {360000, "100:00:00.000"},   {0, "00:00:00.000"},
      {-2, "00:00:00.000"},        {kNan, "00:00:00.000"},      {kInf, "00:00:00.000"},
      {-kInf, "00:00:00.000"},
  };
  for (const Case& c : cases) EXPECT_EQ(wave::fmt_time(c.secs), c.want) << c.secs;
}

// The step alone decides whether milliseconds appear; without them the time rounds to whole
// seconds, so 1.9996 reads 00:00:02.
TEST(FmtRuler, MillisOnlyBelowOneSecondSteps) {
  struct Case {
    double secs, step;
    const char* want;
  } cases[] = {
      {61.5, 0.5, "00:01:01.500"}, {61.5, 1, "00:01:01"},   {0, 0.5, "00:00:00.000"},
      {0, 120, "00:00:00"},        {120, 120, "00:02:00"},  {1.9996, 1, "00:00:02"},
      {-3, 0.001, "00:00:00.000"}, {kNan, 0.5, "00:00:00.000"}, {kInf, 10, "00:00:00"},
      {360000, 600, "100:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(wave::fmt_ruler(c.secs, c.step), c.want) << c.secs;
}

TEST(FmtShort, MinutesAndTenths) {
  struct Case {
    double secs;
    const char* want;
  } cases[] = {
      {75.26, "1:15.3"}, {5, "0:05.0"},   {-3, "0:00.0"},   {kNan, "0:00.0"}, {kInf, "0:00.0"},
      {600, "10:00.0"},  {59.96, "1:00.0"}, {119.97, "2:00.0"}, {0.04, "0:00.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(wave::fmt_short(c.secs), c.want) << c.secs;
}

TEST(FmtTick, ThreeDecimalsStripped) {
  struct Case {
    double secs;
    const char* want;
  } cases[] = {{1.25, "1.25"}, {2, "2"}, {0.01, "0.01"}, {0.5, "0.5"}, {-0.5, "0"}, {kNan, "0"}};
  for (const Case& c : cases) EXPECT_EQ(wave::fmt_tick(c.secs), c.want) << c.secs;
}

// The wanted length is spp * gap, and the smallest table step not below it wins: 12 s gives 15.
TEST(RulerStep, FirstStepLongEnoughElseTheLongest) {
  struct Case {
    double spp, gap, want;
  } cases[] = {
      {100.0 / 44100, 110, 0.5},  // 0.2494 s
      {1.0, 110, 120},            // 48 kHz at 48,000 frames per point
      {0.01, 90, 1},              // 0.9 s
      {0.0001, 90, 0.01},
      {600.0 / 110, 110, 600},
      {10.0, 110, 600},           // past the table: still 600
      {12.0 / 110, 110, 15},      // 10 … 30 goes through 15
      {0, 110, 0.001},
      {kInf, 110, 600},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(wave::ruler_step(c.spp, c.gap), c.want) << c.spp;
}

}  // namespace
