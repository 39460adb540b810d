/*
 * Exercises the in-place editing operations of core/audio.h on small buffers whose results can be
 * worked out by hand. Each test builds planes through the two helpers, passes a frame range, an
 * operation code and one amount to audio::apply, then checks the samples and sometimes the
 * returned end of the range. Remove DC is also run through audio::DcPlan, where the plan has to be
 * advanced until it reports completion before its stretches are made, and the result is compared
 * with what apply gives.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "core/audio.h"

using audio::Buffer;
using audio::Plane;

static Buffer make(std::vector<Plane> chans, uint32_t rate = 44100) {
  Buffer b;
  b.chans = std::move(chans);
  b.rate = rate;
  return b;
}

// Neighbouring frames differ, so a frame moved or changed by mistake shows up. With the default
// scale, 100 frames run from -0.3 to about -0.201.
static Plane ramp(size_t n, float scale = 0.001f) {
  Plane p(n);
  for (size_t i = 0; i < n; i++) p[i] = float(i) * scale - 0.3f;
  return p;
}

TEST(QuickOps, NamesByCode) {
  const char* want[] = {"Gain",    "Normalize",        "Fade In",   "Fade Out",
                        "Reverse", "Invert",           "Silence",   "High-pass Filter",
                        "Remove DC", "Smooth",         "Change Speed"};
  // The table has to grow with OP_COUNT: a new operation without a name here would make this loop
  // read past the end of want.
  for (uint8_t c = 0; c < audio::OP_COUNT; c++) EXPECT_STREQ(audio::op_name(c), want[c]);
  EXPECT_STREQ(audio::op_name(11), "");
}

// Every operation leaves frames outside the range alone, returns hi (except
// Change Speed) and treats an empty or past-the-end range as a no-op.
TEST(QuickOps, RangeOnlyAndEmptyRanges) {
  for (uint8_t code = 0; code < audio::OP_COUNT; code++) {
    Buffer orig = make({ramp(100), ramp(100, -0.002f)});
    Buffer b = orig;
    // The bounds are given backwards on purpose: 70, 20 has to act as frames 20 up to but not
    // including 70. That is why frames 19 and 70, just outside, are among those compared below.
    size_t end = audio::apply(b, 70, 20, code, code == 10 ? 1.0f : 6.0f);
    if (code != audio::OP_CHANGE_SPEED) {
      EXPECT_EQ(end, 70u) << audio::op_name(code);
      for (int c = 0; c < 2; c++)
        for (size_t i : {0u, 19u, 70u, 99u}) EXPECT_EQ(b.chans[c][i], orig.chans[c][i]) << int(code);
    }
    Buffer e = orig;
    // Both bounds lie past the 100 frames, so the range shrinks to nothing at the end and 100
    // comes back.
    EXPECT_EQ(audio::apply(e, 500, 300, code, 3.0f), 100u) << int(code);
    EXPECT_EQ(e, orig);
    EXPECT_EQ(audio::apply(e, 40, 40, code, 3.0f), 40u);
    EXPECT_EQ(e, orig);
  }
}

TEST(QuickOps, GainAndNormalize) {
  Buffer b = make({Plane{0.5f, -0.25f}});
  audio::apply(b, 0, 2, audio::OP_GAIN, 6.0f);
  // The amount is in decibels: 10^(6/20) = 1.9952623.
  EXPECT_FLOAT_EQ(b.chans[0][0], 0.5f * 1.9952623f);
  Buffer z = make({Plane{0.5f, -0.25f}});
  audio::apply(z, 0, 2, audio::OP_GAIN, 0.0f);
  EXPECT_EQ(z.chans[0], (Plane{0.5f, -0.25f}));

  // The peak is taken over all planes; NaN samples do not count.
  Buffer n = make({Plane{0.25f, NAN}, Plane{-0.5f, 0.1f}});
  // The peak is 0.5, in the second plane, so both planes are doubled: 0.25 becomes 0.5 and -0.5
  // becomes -1.
  audio::apply(n, 0, 2, audio::OP_NORMALIZE, 0.0f);
  EXPECT_EQ(n.chans[1][0], -1.0f);
  EXPECT_EQ(n.chans[0][0], 0.5f);
  EXPECT_TRUE(std::isnan(n.chans[0][1]));

  Buffer m3 = make({Plane{0.5f, 0.1f}});
  audio::apply(m3, 0, 2, audio::OP_NORMALIZE, -3.0f);
  EXPECT_NEAR(m3.chans[0][0], 0.7079458f, 1e-6);

  // A peak as small as 1e-7 is left as it is instead of being raised to full scale.
  Buffer quiet = make({Plane{1e-7f, -1e-7f}});
  audio::apply(quiet, 0, 2, audio::OP_NORMALIZE, 0.0f);
  EXPECT_EQ(quiet.chans[0], (Plane{1e-7f, -1e-7f}));
}

TEST(QuickOps, Fades) {
  Buffer in = make({Plane(4, 1.0f)});
  audio::apply(in, 0, 4, audio::OP_FADE_IN, 0);
  // The gain is 3t² - 2t³ with t = i / 4, so frame 1 gets 0.1875 - 0.03125 = 0.15625. Dividing by
  // the length, not by the length less one, means the last frame stays short of 1. The fade out is
  // one minus this curve.
  EXPECT_EQ(in.chans[0], (Plane{0.0f, 0.15625f, 0.5f, 0.84375f}));

  Buffer out = make({Plane(4, 1.0f)});
  audio::apply(out, 0, 4, audio::OP_FADE_OUT, 0);
  EXPECT_EQ(out.chans[0], (Plane{1.0f, 0.84375f, 0.5f, 0.15625f}));

  // With a single frame t is 0, so a fade in silences it and a fade out leaves it unchanged.
  Buffer one = make({Plane{0.7f, 0.7f}});
  audio::apply(one, 0, 1, audio::OP_FADE_IN, 0);
  EXPECT_EQ(one.chans[0][0], 0.0f);
  one.chans[0][0] = 0.7f;
  audio::apply(one, 0, 1, audio::OP_FADE_OUT, 0);
  EXPECT_EQ(one.chans[0][0], 0.7f);
}

TEST(QuickOps, ReverseInvertSilence) {
  Buffer b = make({Plane{1, 2, 3, 4, 5}, Plane{0.0f, -1, -2, -3, -4}});
  audio::apply(b, 1, 4, audio::OP_REVERSE, 0);
  EXPECT_EQ(b.chans[0], (Plane{1, 4, 3, 2, 5}));
  EXPECT_EQ(b.chans[1], (Plane{0.0f, -3, -2, -1, -4}));

  audio::apply(b, 0, 2, audio::OP_INVERT, 0);
  EXPECT_EQ(b.chans[0][0], -1.0f);
  EXPECT_TRUE(std::signbit(b.chans[1][0]));  // 0 becomes -0
  EXPECT_EQ(b.chans[1][1], 3.0f);

  audio::apply(b, 3, 5, audio::OP_SILENCE, 0);
  EXPECT_EQ(b.chans[0], (Plane{-1, -4, 3, 0, 0}));
  EXPECT_EQ(b.len(), 5u);
}

// Remove DC cut into stretches, each made by itself from the states its
// passes found, gives the whole range's samples bit for bit, however the
// stretches and the parts the passes advance by fall.
TEST(QuickOps, RemoveDcInStretchesMatchesTheWholeRange) {
  for (size_t n : {size_t(1), size_t(2), size_t(9), size_t(64), size_t(1000)}) {
    Plane p(n);
    for (size_t i = 0; i < n; i++) p[i] = 0.25f + 0.5f * std::sin(float(i) * 0.37f) + float(i % 7) * 1e-3f;
    Buffer whole = make({p}, 48000);
    audio::apply(whole, 0, n, audio::OP_REMOVE_DC, 0);
    const struct {
      size_t head, block, part;
    } cuts[] = {{1, 1, 1}, {3, 4, 5}, {7, 7, 1000}, {64, 64, 3}, {5, 300, 2}};
    for (const auto& cut : cuts) {
      audio::DcPlan plan(n, 48000, cut.head, cut.block);
      // The bound turns a plan that never finishes into a failure instead of a hang.
      size_t rounds = 0;
      while (!plan.advance(p.data(), cut.part)) ASSERT_LT(++rounds, 10 * n + 10);
      // The filler is far outside the signal, so a sample that no stretch wrote fails the
      // comparison.
      Plane out(n, 99.0f);
      std::vector<double> work(cut.block);
      for (size_t k = 0; k < plan.stretches(); k++) plan.make(p.data(), k, out.data() + plan.edge(k), work.data());
      EXPECT_EQ(plan.edge(plan.stretches()), n);
      ASSERT_EQ(0, std::memcmp(out.data(), whole.chans[0].data(), n * sizeof(float)))
          << n << " frames, head " << cut.head << ", block " << cut.block;
    }
  }
}

TEST(QuickOps, Filters) {
  // High-pass and Remove DC take a constant to (near) zero.
  Buffer hp = make({Plane(2000, 0.5f)});
  audio::apply(hp, 0, 2000, audio::OP_HIGH_PASS, 100.0f);
  // The very first frames are checked too, so the filter may not let the jump from silence to 0.5
  // through at its start.
  for (float s : hp.chans[0]) EXPECT_NEAR(s, 0.0f, 1e-6);

  Buffer dc = make({Plane(2000, 0.5f)});
  audio::apply(dc, 0, 2000, audio::OP_REMOVE_DC, 0);
  for (float s : dc.chans[0]) EXPECT_NEAR(s, 0.0f, 1e-9);

  // Remove DC keeps a tone while removing its offset.
  Buffer tone = make({Plane(44100)});
  for (size_t i = 0; i < 44100; i++)
    tone.chans[0][i] = 0.3f + 0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 44100.0));
  audio::apply(tone, 0, 44100, audio::OP_REMOVE_DC, 0);
  double mean = 0, peak = 0;
  // A tenth of a second is skipped at either end. The 35280 frames left hold exactly 800 periods
  // of the 1000 Hz tone, so the tone itself adds nothing to the mean.
  for (size_t i = 4410; i < 39690; i++)
    mean += tone.chans[0][i], peak = std::max(peak, double(std::fabs(tone.chans[0][i])));
  EXPECT_NEAR(mean / 35280.0, 0.0, 1e-3);
  EXPECT_NEAR(peak, 0.5, 0.01);

  // High-pass attenuates far below the cutoff and passes far above it.
  auto hp_gain = [](double freq) {
    Buffer s = make({Plane(44100)});
    for (size_t i = 0; i < 44100; i++)
      s.chans[0][i] = float(std::sin(2 * std::numbers::pi * freq * double(i) / 44100.0));
    audio::apply(s, 0, 44100, audio::OP_HIGH_PASS, 1000.0f);
    double pk = 0;
    // The input has amplitude 1, so the peak is the gain; the first half is skipped to leave out
    // the filter's start.
    for (size_t i = 22050; i < 44100; i++) pk = std::max(pk, double(std::fabs(s.chans[0][i])));
    return pk;
  };
  EXPECT_LT(hp_gain(50.0), 0.05);
  EXPECT_GT(hp_gain(10000.0), 0.8);

  Buffer sm = make({Plane{0, 1, 0}});
  audio::apply(sm, 0, 3, audio::OP_SMOOTH, 0);
  // The weights are 1/4, 1/2, 1/4. Frame 0 takes itself as its missing neighbour: 0/4 + 0/2 + 1/4
  // = 0.25.
  EXPECT_EQ(sm.chans[0], (Plane{0.25f, 0.5f, 0.25f}));
  // Frames outside the range are never read: the edges repeat.
  Buffer edge = make({Plane{9, 1, 1, 9}});
  // Had the outer 9 been read, frame 1 would become (9 + 2 + 1) / 4 = 3.
  audio::apply(edge, 1, 3, audio::OP_SMOOTH, 0);
  EXPECT_EQ(edge.chans[0], (Plane{9, 1, 1, 9}));
}

TEST(QuickOps, ChangeSpeed) {
  struct Case { float factor; size_t want; };
  // The range holds 1000 frames and the new length is 1000 / factor, rounded: 1.5 gives 667.
  // Factors 0.1 and 9 give the lengths of 0.25 and 4, the limits they are held to.
  for (Case c : {Case{2.0f, 500}, Case{0.1f, 4000}, Case{9.0f, 250}, Case{1.5f, 667}}) {
    Buffer b = make({Plane(1200, 0.25f), Plane(1200, -0.25f)});
    b.chans[0][1199] = 1.0f;  // marks the frames after the range
    size_t end = audio::apply(b, 100, 1100, audio::OP_CHANGE_SPEED, c.factor);
    EXPECT_EQ(end, 100 + c.want) << c.factor;
    ASSERT_EQ(b.len(), 200 + c.want);
    EXPECT_EQ(b.chans[1].size(), 200 + c.want);
    EXPECT_EQ(b.chans[0].back(), 1.0f);
    EXPECT_EQ(b.chans[1][100 + c.want / 2], -0.25f);
  }
}
