#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/audio.h"
#include "core/dsp.h"
#include "signal_probe.h"

using audio::Buffer;
using audio::Plane;
using audio::Wave;

TEST(Generate, ShapesAndSizes) {
  // A quarter of the rate: phases 0, 1/4, 1/2, 3/4.
  const Buffer sq = audio::generate(Wave::Square, 11025, 0.5f, 0.001f, 44100, 2);
  ASSERT_EQ(sq.chans.size(), 2u);
  ASSERT_EQ(sq.len(), 44u);
  EXPECT_EQ(sq.chans[0], sq.chans[1]);
  for (size_t i = 0; i < sq.len(); i++) EXPECT_EQ(sq.chans[0][i], (i % 4 < 2) ? 0.5f : -0.5f) << i;

  const float saw[4] = {-1, -0.5f, 0, 0.5f}, tri[4] = {-1, 0, 1, 0};
  const Plane s = audio::generate(Wave::Saw, 11025, 1, 0.001f, 44100, 1).chans[0];
  const Plane t = audio::generate(Wave::Triangle, 11025, 1, 0.001f, 44100, 1).chans[0];
  const Plane n = audio::generate(Wave::Sine, 11025, 1, 0.001f, 44100, 1).chans[0];
  for (size_t i = 0; i < 8; i++) {
    EXPECT_EQ(s[i], saw[i % 4]);
    EXPECT_EQ(t[i], tri[i % 4]);
    EXPECT_NEAR(n[i], std::sin(std::numbers::pi * 0.5 * double(i)), 1e-6);
  }

  const Buffer z = audio::generate(Wave::Silence, 440, 0.5f, 1, 48000, 0);
  ASSERT_EQ(z.chans.size(), 1u);
  EXPECT_EQ(z.len(), 48000u);
  EXPECT_TRUE(std::all_of(z.chans[0].begin(), z.chans[0].end(), [](float v) { return v == 0; }));
  EXPECT_EQ(audio::generate(Wave::Sine, 440, 0.5f, -1, 48000, 2).len(), 0u);
  EXPECT_EQ(audio::generate(Wave::Sine, 440, 0.5f, NAN, 48000, 2).len(), 0u);
  EXPECT_EQ(audio::generate(Wave::Sine, 440, 0.5f, 0.5f, 44100, 1).len(), 22050u);
}

TEST(Generate, NoiseIsSeededAndTheStateCarries) {
  const Buffer a = audio::generate(Wave::Noise, 440, 0.5f, 0.1f, 44100, 2);
  const Buffer b = audio::generate(Wave::Noise, 440, 0.5f, 0.1f, 44100, 2);
  EXPECT_EQ(a, b);
  // Not normalised: amplitude times uniform values in -1..1.
  double peak = 0;
  for (float v : a.chans[0]) peak = std::max(peak, double(std::fabs(v)));
  EXPECT_LE(peak, 0.5);
  EXPECT_GT(peak, 0.49);

  // The plane form with the same seed gives the same samples, and the
  // caller's state carries on from one call to the next.
  audio::NoiseState st;
  const Plane whole = audio::generate(Wave::Noise, 440, 0.5f, 44100, 4410, st);
  EXPECT_EQ(whole, a.chans[0]);
  audio::NoiseState st2{audio::kGenerateSeed};
  Plane parts = audio::generate(Wave::Noise, 440, 0.5f, 44100, 1000, st2);
  const Plane rest = audio::generate(Wave::Noise, 440, 0.5f, 44100, 3410, st2);
  parts.insert(parts.end(), rest.begin(), rest.end());
  EXPECT_EQ(parts, whole);
  EXPECT_EQ(st2.x, st.x);
  EXPECT_NE(st.x, audio::kGenerateSeed);

  // First value straight from the xorshift step.
  uint64_t x = audio::kGenerateSeed;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  EXPECT_EQ(a.chans[0][0], 0.5f * (2.0f * float(x >> 40) / 16777216.0f - 1.0f));
}

TEST(Generate, LongHighTonesKeepTheirPhase) {
  // Near the end of a 60 s, 15 kHz tone the phase is still exact: f x i / rate
  // is ~900,000 there, where a float keeps only 1/16 of a cycle.
  const uint32_t rate = 48000;
  const float f = 14999.7f;
  const size_t n = 60 * rate;
  audio::NoiseState st;
  const Plane p = audio::generate(Wave::Sine, f, 1, rate, n, st);
  for (size_t i = n - 200; i < n; i++) {
    const double x = double(f) * double(i) / rate;
    ASSERT_NEAR(p[i], std::sin(2 * std::numbers::pi * (x - std::floor(x))), 2e-6) << i;
  }
  EXPECT_NEAR(probe::tone_amp(std::span(p).subspan(n - rate), f, rate), 1.0, 0.01);
}

TEST(Generate, WaveNames) {
  EXPECT_STREQ(audio::name(Wave::Saw), "Saw");
  EXPECT_STREQ(audio::name(Wave::Noise), "Noise");
  EXPECT_STREQ(audio::name(Wave::Silence), "Silence");
}

TEST(Demo, NamesLengthsAndDeterminism) {
  const Buffer mel = audio::demo("melody", 8000, 2.0f);
  ASSERT_EQ(mel.chans.size(), 2u);
  EXPECT_EQ(mel.len(), 16000u);
  EXPECT_EQ(mel.rate, 8000u);
  // The names are compared exactly.
  EXPECT_EQ(audio::demo("Pad", 8000, 2.0f), mel);
  EXPECT_EQ(audio::demo("PAD", 8000, 2.0f), mel);
  EXPECT_EQ(audio::demo("", 8000, 2.0f), mel);
  for (const char* name : {"pad", "bass", "drums"}) {
    const Buffer a = audio::demo(name, 8000, 2.0f);
    EXPECT_NE(a, mel) << name;
    EXPECT_EQ(a, audio::demo(name, 8000, 2.0f)) << name;
    EXPECT_EQ(a.len(), 16000u);
    double peak = 0;
    for (const Plane& p : a.chans)
      for (float v : p) peak = std::max(peak, double(std::fabs(v)));
    EXPECT_GT(peak, 0.05) << name;
    EXPECT_LT(peak, 1.0) << name;
  }
  const Buffer e = audio::demo("bass", 44100, -3);
  EXPECT_EQ(e.chans.size(), 2u);
  EXPECT_EQ(e.len(), 0u);
}

TEST(Demo, MelodyEchoStartsAt375ms) {
  const uint32_t rate = 44100;
  const Buffer m = audio::demo("melody", rate, 2.0f);
  const size_t D = 16537;  // trunc(44100 x 0.375)
  for (size_t i = 0; i < D; i++) ASSERT_EQ(m.chans[1][i], 0.92f * m.chans[0][i]) << i;
  size_t differ = 0;
  for (size_t i = D; i < m.len(); i++) differ += m.chans[1][i] != 0.92f * m.chans[0][i];
  EXPECT_GT(differ, (m.len() - D) / 2);
  // First note: offset 12 - 9 = 3 semitones above A 440, with its harmonics.
  const double f = 440 * std::pow(2, 3 / 12.0);
  const std::span<const float> note(m.chans[0].data() + 100, 8000);
  EXPECT_GT(probe::tone_amp(note, f, rate), 3 * probe::tone_amp(note, f * 1.5, rate));
}

TEST(Demo, BassFigureRepeatsEveryFourSeconds) {
  const uint32_t rate = 8000;
  const Buffer b = audio::demo("bass", rate, 8.0f);
  ASSERT_EQ(b.len(), 64000u);
  EXPECT_EQ(b.chans[0], b.chans[1]);
  // The dominant pitch of each half-second note, among the figure's four.
  const int offs[4] = {0, 3, 5, 7};
  std::vector<int> seq;
  for (size_t k = 0; k < 16; k++) {
    const std::span<const float> note(b.chans[0].data() + k * 4000, 4000);
    int best = 0;
    double ba = -1;
    for (int o : offs) {
      const double a = probe::tone_amp(note, 440 * std::pow(2, (o - 33) / 12.0), rate);
      if (a > ba) ba = a, best = o;
    }
    seq.push_back(best);
  }
  const std::vector<int> want = {0, 0, 7, 5, 3, 3, 5, 7, 0, 0, 7, 5, 3, 3, 5, 7};
  EXPECT_EQ(seq, want);
}

TEST(Demo, DrumsAndPad) {
  const uint32_t rate = 8000;
  const Buffer d = audio::demo("drums", rate, 1.0f);
  EXPECT_EQ(d.chans[0], d.chans[1]);
  // The kick at the start of each beat is louder than the end of the beat.
  auto rms = [](std::span<const float> x) {
    double s = 0;
    for (float v : x) s += double(v) * v;
    return std::sqrt(s / double(x.size()));
  };
  EXPECT_GT(rms(std::span(d.chans[0]).subspan(0, 400)), 4 * rms(std::span(d.chans[0]).subspan(3400, 400)));
  // The second beat carries the snare's noise on top.
  EXPECT_GT(rms(std::span(d.chans[0]).subspan(4000, 400)), rms(std::span(d.chans[0]).subspan(0, 400)) * 0.5);

  // The pad pans slowly: left and right differ by (1 + p) / (1 - p).
  const Buffer p = audio::demo("pad", rate, 4.0f);
  const size_t i = 2 * rate + 1000;  // inside the second chord, t = 2.125
  const float t = float(i) / float(rate);
  const float pan = 0.3f * std::sin(0.7f * t);
  EXPECT_NEAR(p.chans[0][i] * (1 - pan), p.chans[1][i] * (1 + pan), 1e-6);
  EXPECT_EQ(p.chans[0][0], 0.0f);  // envelope starts at 0
}
