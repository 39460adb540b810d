/*
 * Checks beat detection on synthetic audio whose beat positions are known exactly. Two generators
 * supply it: noisy clicks with accented downbeats, and clean tone bursts for strict tempo and
 * position checks. Further tests cover the accepted ranges, the tempo hint and the bar length,
 * then call the tracker and the tempo estimate directly on small envelopes.
 */
#include "speech/beats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

// A click track: short decaying 1 kHz bursts, every `bpb`-th one louder and
// with a low thump, over faint noise.
static audio::Buffer clicks(float bpm, double secs, uint32_t rate = 44100, int bpb = 4,
                            size_t lead = 0) {
  audio::Buffer b;
  b.rate = rate;
  size_t n = lead + size_t(secs * rate);
  b.chans.assign(2, audio::Plane(n, 0.0f));
  // The fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0, 0.002f);
  for (size_t i = 0; i < n; i++) b.chans[0][i] = b.chans[1][i] = noise(rng);
  // The period stays fractional and each click is placed from k times it, so rounding does not add
  // up: at 128 BPM and 44100 Hz it is 20671.875 frames.
  double period = 60.0 / bpm * rate;
  for (int k = 0;; k++) {
    size_t at = lead + size_t(k * period);
    // This is the loop's way out; the burst loop below has its own bound for a click cut off by
    // the end of the buffer.
    if (at >= n) break;
    bool down = k % bpb == 0;
    for (size_t j = 0; j < rate / 20 && at + j < n; j++) {
      double t = double(j) / rate;
      double env = std::exp(-t * 60);
      double v = (down ? 0.8 : 0.35) * env * std::sin(2 * M_PI * 1000 * t);
      // The thump fades more slowly than the click (25 against 60 in the exponent), which leaves
      // the accented beat with extra low energy.
      if (down) v += 0.6 * std::exp(-t * 25) * std::sin(2 * M_PI * 60 * t);
      b.chans[0][at + j] += float(v);
      b.chans[1][at + j] += float(v);
    }
  }
  return b;
}

TEST(BeatDetect, ClickTracksGiveTempoAndDownbeats) {
  for (float bpm : {90.0f, 120.0f, 128.0f, 140.0f}) {
    audio::Buffer b = clicks(bpm, 30);
    auto d = beats::detect(b, 0, b.len(), std::nullopt, 4);
    ASSERT_TRUE(d) << bpm;
    EXPECT_FLOAT_EQ(d->tempo, bpm) << bpm;
    EXPECT_GT(d->confidence, 0.2f);
    // Even the slowest track, 90 BPM for 30 s, holds 45 clicks, so 20 is a loose floor.
    ASSERT_GT(d->beats.size(), 20u);
    // Beats numbered 1 sit on the accented clicks.
    double period = 60.0 / bpm * b.rate;
    size_t ones = 0, on_accent = 0;
    for (const auto& bt : d->beats) {
      if (bt.beat != 1) continue;
      ones++;
      // The position is counted in beat periods, so a marker exactly on click 8 gives 8.0, and
      // click 8 is accented because 8 is a multiple of 4.
      double k = double(bt.pos) / period;
      long nearest = std::lround(k);
      // A marker counts when its nearest click is accented and lies less than 50 ms away, 2205
      // frames at 44100 Hz.
      if (nearest % 4 == 0 && std::abs(k - nearest) * period < 0.05 * b.rate) on_accent++;
    }
    EXPECT_GT(ones, 5u);
    // Nine in ten, written in whole numbers: with 10 downbeats, at least 9 must be on an accent.
    EXPECT_GE(on_accent * 10, ones * 9) << bpm;
    for (size_t i = 1; i < d->beats.size(); i++) EXPECT_GT(d->beats[i].pos, d->beats[i - 1].pos);
  }
}

// Bursts of a 1 kHz tone over digital silence, the first at frame `lead`.
static audio::Buffer bursts(double bpm, int count, uint32_t rate, size_t lead) {
  audio::Buffer b;
  b.rate = rate;
  const double period = 60.0 / bpm * rate;
  // The buffer runs one full period past the last burst's start, so the 10 ms bursts need no
  // bounds check at the tempos used here.
  b.chans.assign(1, audio::Plane(lead + size_t(period * count), 0.0f));
  for (int k = 0; k < count; k++) {
    // Rounds to the nearest frame: at 110 BPM and 32000 Hz the second burst is due at 17454.5 and
    // goes to 17455.
    size_t at = lead + size_t(std::llround(k * period));
    for (size_t j = 0; j < rate / 100; j++) b.chans[0][at + j] = float(0.9 * std::sin(2 * M_PI * 1000.0 * j / rate));
  }
  return b;
}

// The tempo to its one decimal, and one marker on each burst: the one at the
// very start too, though it lies in the first analysis frame alone.
TEST(BeatDetect, ExactTempoAndAMarkerOnEveryBurst) {
  struct Case {
    double bpm;
    uint32_t rate;
    size_t lead;
  } cases[] = {{120, 44100, 0}, {120, 48000, 0}, {120, 44100, 11025}, {100, 48000, 600},
               {90, 22050, 0},  {128, 96000, 0}, {110, 32000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bpm << " BPM at " << c.rate << " from " << c.lead);
    // Whole beats in 15 s: 30 at 120 BPM, and 22 at 90 BPM, where 22.5 is cut down.
    const int count = int(15 * c.bpm / 60);
    audio::Buffer b = bursts(c.bpm, count, c.rate, c.lead);
    auto d = beats::detect(b, 0, b.len(), std::nullopt, 4);
    ASSERT_TRUE(d);
    EXPECT_FLOAT_EQ(d->tempo, float(c.bpm));
    // An exact count catches a lost first burst as well as an extra marker, and it keeps the
    // indexing below within bounds.
    ASSERT_EQ(d->beats.size(), size_t(count));
    const double period = 60.0 / c.bpm * c.rate;
    // Markers may be 10 ms off, measured from the unrounded position so that the error allowed
    // does not grow with k.
    for (int k = 0; k < count; k++)
      EXPECT_NEAR(double(d->beats[size_t(k)].pos), double(c.lead) + k * period, 0.01 * c.rate) << k;
  }
}

TEST(BeatDetect, RangeRules) {
  // At 8000 Hz the two-second minimum is 16000 frames, and the 3 s buffer is longer, so only the
  // range decides the outcome.
  audio::Buffer b = clicks(120, 3, 8000);
  EXPECT_TRUE(beats::detect(b, 0, 16000, std::nullopt, 4));   // exactly 2 s
  EXPECT_FALSE(beats::detect(b, 0, 15999, std::nullopt, 4));  // one frame short
  EXPECT_FALSE(beats::detect(b, 100, 100, std::nullopt, 4));
  EXPECT_FALSE(beats::detect(audio::Buffer{}, 0, 100, std::nullopt, 4));

  // The clicks begin a million frames in. Positions counted from the start of the range instead of
  // the buffer would fall below that and fail.
  audio::Buffer off = clicks(120, 6, 44100, 4, 1'000'000);
  auto d = beats::detect(off, 1'000'000, off.len(), std::nullopt, 4);
  ASSERT_TRUE(d);
  for (const auto& bt : d->beats) {
    EXPECT_GE(bt.pos, 1'000'000u);
    EXPECT_LT(bt.pos, off.len());
  }
}

TEST(BeatDetect, HintAndMeter) {
  audio::Buffer b = clicks(120, 10);
  // Dereferences without a check, which holds because the 10 s track is well over the two-second
  // minimum.
  auto at = [&](std::optional<float> h, uint8_t bpb) { return *beats::detect(b, 0, b.len(), h, bpb); };
  // Hints outside 40 to 480 are ignored and give the detected tempo, while the two limits
  // themselves are accepted.
  EXPECT_FLOAT_EQ(at(39.9f, 4).tempo, at(std::nullopt, 4).tempo);
  EXPECT_FLOAT_EQ(at(480.1f, 4).tempo, at(std::nullopt, 4).tempo);
  EXPECT_FLOAT_EQ(at(40.0f, 4).tempo, 40.0f);
  EXPECT_FLOAT_EQ(at(480.0f, 4).tempo, 480.0f);
  // A hint is rounded to one decimal, so 100.04 becomes 100.0.
  EXPECT_FLOAT_EQ(at(100.04f, 4).tempo, 100.0f);
  // With 0 or 1 beats in a bar each beat is a downbeat; a bar length of 0 must not end in a
  // division by zero.
  for (uint8_t bpb : {0, 1})
    for (const auto& bt : at(std::nullopt, bpb).beats) EXPECT_EQ(bt.beat, 1);
  for (const auto& bt : at(std::nullopt, 3).beats) EXPECT_TRUE(bt.beat >= 1 && bt.beat <= 3);
}

TEST(BeatTrack, PathAndBackwardExtension) {
  EXPECT_TRUE(beats::track({}, 4).empty());
  // A period shorter than one frame cannot move the path along, so the result is empty.
  EXPECT_TRUE(beats::track(std::vector<float>(10, 1), 0.5f).empty());

  // Peaks every 10 frames; the path and the backward extension find all of them.
  std::vector<float> env(100, 0.0f);
  // Puts peaks at 3, 13 and so on up to 93, ten in all. The early ones test the walk back to the
  // start.
  for (size_t i = 3; i < 100; i += 10) env[i] = 1.0f;
  auto t = beats::track(env, 10);
  std::vector<uint64_t> want;
  for (uint64_t i = 3; i < 100; i += 10) want.push_back(i);
  EXPECT_EQ(t, want);

  // A period of one frame: the extension walks back without stalling or repeating.
  std::vector<float> flat(50, 1.0f);
  auto f = beats::track(flat, 1.0f);
  ASSERT_FALSE(f.empty());
  for (size_t i = 1; i < f.size(); i++) EXPECT_LT(f[i - 1], f[i]);
}

TEST(BeatTempo, ShortEnvelopeGivesDefault) {
  auto t = beats::tempo(std::vector<float>(5, 1.0f), 86.1f);
  // Five envelope values are too few to estimate from. The zero confidence tells this default
  // apart from a measured 120.
  EXPECT_FLOAT_EQ(t.bpm, 120.0f);
  EXPECT_FLOAT_EQ(t.confidence, 0.0f);
}
