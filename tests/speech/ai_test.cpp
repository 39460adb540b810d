/*
 * Sends seeded noise, a rising tone and a synthesised sentence through the clean-up and checks
 * level, timing, range and strength. Most tests are compiled when the RNNoise library is there;
 * without it, one test checks that the sound stays as it was. The progress test is in both builds
 * and skips itself when no denoiser is available. Exact comparisons work because the noise has a
 * fixed seed and the denoiser starts afresh for each run.
 */
#include "speech/ai.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>

#include "base/progress.h"
#include "platform/process.h"

#ifdef QUILLON_HAVE_RNNOISE
#include <rnnoise.h>
#endif

namespace fs = std::filesystem;

namespace {

audio::Plane noise(size_t n, float amp, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amp, amp);
  audio::Plane p(n);
  for (float& v : p) v = u(rng);
  return p;
}

// Takes the plane by value, so a caller's original stays whole for the comparison afterwards.
audio::Buffer mono(audio::Plane p, uint32_t rate) {
  audio::Buffer b;
  b.rate = rate;
  b.chans.push_back(std::move(p));
  return b;
}

// Measures samples a up to b, which must be greater than a. The tiny addend keeps the logarithm
// finite, so silence gives -300 dB.
double rms_db(const audio::Plane& p, size_t a, size_t b) {
  double s = 0;
  for (size_t i = a; i < b; ++i) s += double(p[i]) * p[i];
  return 10 * std::log10(s / double(b - a) + 1e-30);
}

float peak(const audio::Plane& p) {
  float m = 0;
  for (float v : p) m = std::max(m, std::fabs(v));
  return m;
}

}  // namespace

#ifdef QUILLON_HAVE_RNNOISE

TEST(Ai, StrengthZero) {
  const audio::Plane x = noise(30000, 0.3f, 1);
  audio::Buffer b48 = mono(x, 48000);
  ai::apply(b48, 0, x.size(), ai::AiMode::NoiseRemoval, 0.0f);
  EXPECT_EQ(b48.chans[0], x);  // bit for bit

  // At another rate the dry sound passes through 48 kHz and back.
  audio::Buffer b44 = mono(x, 44100);
  ai::apply(b44, 0, x.size(), ai::AiMode::NoiseRemoval, 0.0f);
  const size_t up = audio::resampled_len(x.size(), 44100, 48000);
  audio::Plane there = audio::resample_plane(x, 44100.0 / 48000.0, up);
  audio::Plane back = audio::resample_plane(there, 48000.0 / 44100.0,
                                            audio::resampled_len(up, 48000, 44100));
  // Two rounded lengths need not lead back to the first, so the result is cut or padded with
  // silence.
  back.resize(x.size(), 0.0f);
  EXPECT_EQ(b44.chans[0], back);
  // Resampling alone alters the samples, so strength zero does not mean untouched at this rate.
  EXPECT_NE(b44.chans[0], x);
}

TEST(Ai, OneSampleRunsThreeFrames) {
  size_t frames = 0;
  audio::Plane out = ai::denoise({0.25f}, &frames);
  EXPECT_EQ(frames, 3u);
  EXPECT_EQ(out.size(), 1u);
  // Two extra frames, 960 samples, are run and the total is rounded up: 479 and 480 samples give
  // 1918 / 480 and 1919 / 480, both 3, while 481 gives 1920 / 480 = 4.
  for (size_t n : {size_t(479), size_t(480), size_t(481)}) {
    ai::denoise(audio::Plane(n, 0.0f), &frames);
    EXPECT_EQ(frames, (n + 960 + 479) / 480) << n;
  }
}

namespace {
audio::Plane chirp(size_t n) {
  audio::Plane x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 48000;
    // The pitch rises from 150 to 950 Hz over the first second. A steady tone would match itself
    // again after each period and leave the lag unclear.
    x[i] = float(0.5 * std::sin(2 * M_PI * (150 * t + 400 * t * t)));
  }
  return x;
}
// The lag (within +-1200) at which `y` best matches `x`.
int best_lag(const audio::Plane& x, const audio::Plane& y) {
  int at = 9999;
  double best = -1e30;
  for (int lag = -1200; lag <= 1200; ++lag) {
    double s = 0;
    // The margin of 3000 exceeds the largest lag of 1200, so the index stays inside y as long as y
    // is no shorter than x.
    for (size_t i = 3000; i + 3000 < x.size(); ++i) s += double(x[i]) * y[size_t(int(i) + lag)];
    if (s > best) {
      best = s;
      at = lag;
    }
  }
  return at;
}
}  // namespace

// The bare denoiser lags by DELAY samples (two frames, not one); the clean-up drops them, so a chirp
// comes out where it went in.
TEST(Ai, ChirpHasNoLag) {
  const size_t n = 48000;
  const audio::Plane x = chirp(n);
  audio::Plane raw(n + 4800, 0.0f);
  DenoiseState* st = rnnoise_create(nullptr);
  for (size_t off = 0; off + ai::FRAME <= n; off += ai::FRAME) {
    float in[ai::FRAME];
    // RNNoise expects samples on the 16-bit scale. The output is not scaled back, since loudness
    // does not move the best match.
    for (size_t i = 0; i < ai::FRAME; ++i) in[i] = x[off + i] * 32767.0f;
    rnnoise_process_frame(st, raw.data() + off, in);
  }
  rnnoise_destroy(st);
  // Its gains shift the phase a little, so the peak may sit one sample off.
  EXPECT_NEAR(best_lag(x, raw), int(ai::DELAY), 1);

  audio::Buffer b = mono(x, 48000);
  ai::apply(b, 0, n, ai::AiMode::NoiseRemoval, 1.0f);
  EXPECT_NEAR(best_lag(x, b.chans[0]), 0, 1);
}

TEST(Ai, WhiteNoiseDropsAndStrengthClamps) {
  const audio::Plane x = noise(48000, 0.3f, 2);
  audio::Buffer full = mono(x, 48000);
  ai::apply(full, 0, x.size(), ai::AiMode::NoiseRemoval, 1.0f);
  // The first tenth of a second is left out, while the denoiser settles.
  EXPECT_LT(rms_db(full.chans[0], 4800, 48000), rms_db(x, 4800, 48000) - 20);

  audio::Buffer over = mono(x, 48000), under = mono(x, 48000);
  ai::apply(over, x.size(), 0, ai::AiMode::NoiseRemoval, 7.0f);  // reversed bounds too
  ai::apply(under, 0, x.size(), ai::AiMode::NoiseRemoval, -3.0f);
  // Strength is limited to 0 to 1, so 7 acts like 1 and -3 leaves the sound unchanged.
  EXPECT_EQ(over.chans[0], full.chans[0]);
  EXPECT_EQ(under.chans[0], x);
}

TEST(Ai, RangeAndChannels) {
  const audio::Plane x = noise(20000, 0.3f, 3);
  audio::Buffer st;
  st.rate = 48000;
  st.chans = {x, x};
  ai::apply(st, 5000, 30000, ai::AiMode::NoiseRemoval, 1.0f);  // end past the sound
  audio::Buffer one = mono(x, 48000);
  ai::apply(one, 5000, 20000, ai::AiMode::NoiseRemoval, 1.0f);
  // Each channel has a fresh state, so identical channels come out identical.
  EXPECT_EQ(st.chans[0], one.chans[0]);
  EXPECT_EQ(st.chans[1], one.chans[0]);
  // Samples before the range must stay exactly as they were.
  EXPECT_TRUE(std::equal(x.begin(), x.begin() + 5000, one.chans[0].begin()));
  EXPECT_NE(one.chans[0], x);

  audio::Buffer same = mono(x, 48000);
  ai::apply(same, 20000, 25000, ai::AiMode::NoiseRemoval, 1.0f);  // starts at the end
  EXPECT_EQ(same.chans[0], x);
}

TEST(Ai, SpeechEnhance) {
  audio::Buffer silent = mono(audio::Plane(20000, 0.0f), 44100);
  ai::apply(silent, 0, 20000, ai::AiMode::SpeechEnhance, 1.0f);
  // Silence has no peak to raise, so it must stay at zero rather than become a division by zero.
  EXPECT_EQ(peak(silent.chans[0]), 0.0f);

  const fs::path wav = fs::temp_directory_path() / ("q44_speech_" + std::to_string(getpid()) + ".wav");
  auto r = platform::process::run(
      {"espeak-ng", "-w", wav.string(), "The quick brown fox jumps over the lazy dog."});
  ASSERT_TRUE(r.ok() && r->status == 0);
  Result<audio::Buffer> sp = audio::load_buffer(wav.string());
  fs::remove(wav);
  ASSERT_TRUE(sp.ok()) << sp.error();
  for (float strength : {0.0f, 0.6f, 1.0f}) {
    audio::Buffer b = *sp;
    // The speech is made five times quieter first, so the peak below has to come from the
    // clean-up.
    for (float& v : b.chans[0]) v *= 0.2f;
    ai::apply(b, 0, b.len(), ai::AiMode::SpeechEnhance, strength);
    // The target is 1 dB below full scale, about 0.891, and holds even at strength 0.
    EXPECT_NEAR(peak(b.chans[0]), std::pow(10.0f, -1.0f / 20.0f), 1e-4) << strength;
  }
}

#else

TEST(Ai, WithoutTheDenoiserNothingChanges) {
  EXPECT_FALSE(ai::available());
  const audio::Plane x = noise(1000, 0.3f, 1);
  audio::Buffer b = mono(x, 48000);
  ai::apply(b, 0, 1000, ai::AiMode::NoiseRemoval, 1.0f);
  EXPECT_EQ(b.chans[0], x);
}

#endif

// A long clean-up moves the bar from inside the denoiser, and stops when asked.
TEST(Ai, TheDenoiserReportsItsProgressAndStops) {
  if (!ai::available()) GTEST_SKIP() << "no denoiser in this build";
  const audio::Plane x = noise(480 * 2048, 0.2f, 5);
  std::vector<double> seen;
  {
    // The callback records the fraction and returns true, which means carry on.
    progress::Scope scope([&](double f) { return seen.push_back(f), true; });
    (void)ai::denoise(x);
  }
  ASSERT_GE(seen.size(), 4u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(seen.back(), 0.7);
  size_t frames = 0;
  {
    // Returning false from 0.3 on asks the denoiser to stop.
    progress::Scope scope([](double f) { return f < 0.3; });
    (void)ai::denoise(x, &frames);
  }
  // Two thirds of 2048 is 1365 frames, well past 0.3, which leaves room for progress being
  // reported in steps.
  EXPECT_LT(frames, 2048u * 2 / 3) << "stopped early";
}
