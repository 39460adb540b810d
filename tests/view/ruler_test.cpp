// Tick placement of both rulers and their labels.
#include "view/ruler.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/wave_time.h"

namespace {

std::vector<std::string> ruler_labels(const wave::RulerTicks& rt) {
  std::vector<std::string> v;
  for (const auto& m : rt.majors) v.push_back(wave::fmt_ruler(m.t, rt.step));
  return v;
}

TEST(EditorRuler, StepsAndLabelsAtTwoZooms) {
  EXPECT_DOUBLE_EQ(editor::ruler_step(100.0 / 44100), 0.5);
  wave::RulerTicks a = wave::ruler_ticks(0, 100, 44100, 0, 1000, 110);
  EXPECT_DOUBLE_EQ(a.step, 0.5);
  ASSERT_GE(a.majors.size(), 3u);
  EXPECT_FLOAT_EQ(a.majors[0].x, 0);
  EXPECT_NEAR(a.majors[1].x, 220.5, 1e-3);  // 0.5 s at 441 points per second
  const std::vector<std::string> la = ruler_labels(a);
  EXPECT_EQ(la[0], "00:00:00.000");
  EXPECT_EQ(la[1], "00:00:00.500");
  EXPECT_EQ(la[2], "00:00:01.000");

  wave::RulerTicks b = wave::ruler_ticks(0, 48000, 48000, 0, 400, 110);
  EXPECT_DOUBLE_EQ(b.step, 120);
  const std::vector<std::string> lb = ruler_labels(b);
  ASSERT_EQ(lb.size(), 4u);  // 0, 120, 240, 360 points
  EXPECT_EQ(lb[1], "00:02:00");
  EXPECT_EQ(lb[2], "00:04:00");
  // Four minors between majors, strictly inside the ruler.
  EXPECT_FLOAT_EQ(b.minors[0], 24);
  for (float x : b.minors) EXPECT_TRUE(x > 0 && x < 400) << x;
}

TEST(EditorRuler, StartBeforeZeroKeepsMinorsOfTheSkippedMajor) {
  // Starts at −1.3 s, 1 s steps: the tick at −2 s lies 70 points left of the
  // edge, so its label is skipped but its minors at −1.2 s … inside are kept.
  wave::RulerTicks rt = wave::ruler_ticks(-1.3 * 44100, 441, 44100, 0, 500, 90);
  EXPECT_DOUBLE_EQ(rt.step, 1);
  ASSERT_FALSE(rt.majors.empty());
  EXPECT_DOUBLE_EQ(rt.majors[0].t, -1);
  EXPECT_NEAR(rt.majors[0].x, 30, 1e-3);
  ASSERT_FALSE(rt.minors.empty());
  EXPECT_NEAR(rt.minors[0], 10, 1e-3);  // −1.2 s
  EXPECT_EQ(wave::fmt_short(rt.majors[0].t), "0:00.0");  // negative shows as zero
  EXPECT_EQ(wave::fmt_ruler(rt.majors[0].t, rt.step), "00:00:00");
}

TEST(Ruler, LabelsOfHoursFittedInTheWindowStayApart) {
  // A day and more in 700 points: steps past the longest of the list.
  for (double fpp : {44100.0 * 60, 44100.0 * 123, 44100.0 * 3000}) {
    const wave::RulerTicks rt = wave::ruler_ticks(0, fpp, 44100, 0, 700, 90);
    ASSERT_GE(rt.majors.size(), 2u) << fpp;
    for (size_t i = 1; i < rt.majors.size(); ++i) EXPECT_GE(rt.majors[i].x - rt.majors[i - 1].x, 90.0f) << fpp;
  }
}

TEST(Ruler, TimelineZooms) {
  wave::RulerTicks a = wave::ruler_ticks(0, 441, 44100, 10, 400, 90);
  EXPECT_DOUBLE_EQ(a.step, 1);
  ASSERT_GE(a.majors.size(), 3u);
  EXPECT_EQ(wave::fmt_short(a.majors[1].t), "0:01.0");
  EXPECT_EQ(wave::fmt_short(a.majors[2].t), "0:02.0");
  wave::RulerTicks b = wave::ruler_ticks(0, 4.41, 44100, 10, 400, 90);
  EXPECT_DOUBLE_EQ(b.step, 0.01);
  ASSERT_GE(b.majors.size(), 3u);
  EXPECT_EQ(wave::fmt_tick(b.majors[1].t), "0.01");
  EXPECT_EQ(wave::fmt_tick(b.majors[2].t), "0.02");
  // A view at −1 s puts its first tick at −1 s, on the left edge.
  wave::RulerTicks c = wave::ruler_ticks(-44100, 441, 44100, 10, 400, 90);
  ASSERT_FALSE(c.majors.empty());
  EXPECT_DOUBLE_EQ(c.majors[0].t, -1);
  EXPECT_FLOAT_EQ(c.majors[0].x, 10);
}

TEST(Ruler, BadInputsAndExtremeZoomsStayBounded) {
  EXPECT_TRUE(wave::ruler_ticks(0, 100, 0, 0, 500, 110).majors.empty());  // zero rate
  EXPECT_TRUE(wave::ruler_ticks(0, 0, 44100, 0, 500, 110).majors.empty());
  EXPECT_TRUE(wave::ruler_ticks(NAN, 100, 44100, 0, 500, 110).majors.empty());
  EXPECT_TRUE(wave::ruler_ticks(0, 100, 44100, 500, 0, 110).majors.empty());
  // A day per point: whole days apart, no closer than the gap.
  wave::RulerTicks huge = wave::ruler_ticks(0, 86400.0 * 44100, 44100, 0, 500, 110);
  EXPECT_DOUBLE_EQ(huge.step, 110 * 86400);
  EXPECT_EQ(huge.majors.size(), 5u);
  // Thirty years in, ticks still come one step apart.
  wave::RulerTicks far = wave::ruler_ticks(1e9 * 44100, 4.41, 44100, 0, 500, 110);
  EXPECT_DOUBLE_EQ(far.step, 0.02);
  ASSERT_GE(far.majors.size(), 3u);
  for (size_t i = 1; i < far.majors.size(); ++i)
    EXPECT_NEAR(far.majors[i].t - far.majors[i - 1].t, 0.02, 1e-6);
}

}  // namespace
