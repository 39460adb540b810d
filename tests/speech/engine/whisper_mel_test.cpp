/*
 * Tests whisper::log_mel against values found by other means: the floor that silence gives, a slow
 * DFT written out here, and fixed numbers for pure tones. Synthetic triangle filters feed the
 * first two tests, so they need no model file; the tone test takes its filter bank from one and
 * skips when it gets none. Results are read band by band, as data[band * n_frames + frame].
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>

#include "../model_builder.h"
#include "speech/engine/whisper_engine.h"

namespace {

// An absent file and a failed load both give an empty vector, which the caller turns into a skip.
// The values are copied out because the model held by m is destroyed on return.
std::vector<float> real_filters() {
  const std::string path = testmodel::models_dir() + "/vocab-only-ggml-tiny.bin";
  if (!std::filesystem::exists(path)) return {};
  auto m = whisper::load_model(path);
  if (!m) return {};
  auto f = whisper::mel_filters(**m);
  return {f.begin(), f.end()};
}

std::vector<float> sine(double hz, size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; i++) x[i] = float(0.5 * std::sin(2 * std::numbers::pi * hz * double(i) / 16000));
  return x;
}

TEST(WhisperMel, ZerosGiveTheFloor) {
  const auto f = testmodel::triangle_filters(80);
  for (size_t n : {0ul, 1ul, 1000ul}) {
    std::vector<float> x(n, 0.0f);
    auto mel = whisper::log_mel(x, f, 80, 4);
    EXPECT_EQ(mel.n_frames, int((n + 480000) / 160));
    ASSERT_EQ(mel.data.size(), size_t(80 * mel.n_frames));
    // Silence is floored at log10(1e-10) = -10, so the maximum is -10 too, the clamp at -18
    // changes nothing, and (-10 + 4) / 4 = -1.5.
    for (float v : mel.data) ASSERT_EQ(v, -1.5f);
  }
  // Real length in frames, with C division.
  for (auto [n, len] : {std::pair{0, 0}, {100, 1}, {1799, 10}, {1800, 11}, {16000, 99}}) {
    // The lengths fit 1 + (n - 200) / 160 truncated toward zero: 0 gives -1 + 1 = 0, 1799 gives 9
    // + 1, 1800 gives 10 + 1.
    std::vector<float> x(size_t(n), 0.0f);
    EXPECT_EQ(whisper::log_mel(x, f, 80, 4).n_len_org, len) << n;
  }
}

// Against a direct DFT of the padded, windowed frames of a short random input.
TEST(WhisperMel, MatchesDirectComputation) {
  const auto F = testmodel::triangle_filters(8);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  const size_t n = 700;
  std::vector<float> x(n);
  for (float& v : x) v = u(rng);
  auto mel = whisper::log_mel(x, F, 8, 3);
  const int nf = mel.n_frames;
  std::vector<double> buf(n + 480400, 0.0);
  // The front padding mirrors the signal around x[0] without repeating it: buf[199] is x[1] and
  // buf[0] is x[200], so n must be at least 201.
  for (size_t m = 0; m < 200; m++) buf[199 - m] = x[1 + m];
  for (size_t i = 0; i < n; i++) buf[200 + i] = x[i];
  std::vector<double> L(size_t(8 * nf));
  double mx = -1e9;
  // Sound ends at buf[899], so frames from 6 on (start 960) sit at the floor of -10 and cannot
  // raise mx; the sampled frames are enough to find the global maximum.
  for (int f : {0, 1, 2, 3, 4, 5, 6, 7, nf - 1}) {  // later frames hold only silence
    double P[201];
    for (int k = 0; k < 201; k++) {
      double re = 0, im = 0;
      for (int i = 0; i < 400; i++) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / 400);
        const double v = w * buf[size_t(160 * f + i)];
        re += v * std::cos(2 * std::numbers::pi * k * i / 400);
        im -= v * std::sin(2 * std::numbers::pi * k * i / 400);
      }
      P[k] = re * re + im * im;
    }
    for (int j = 0; j < 8; j++) {
      double e = 0;
      for (int k = 0; k < 201; k++) e += F[size_t(j * 201 + k)] * P[k];
      L[size_t(j * nf + f)] = std::log10(std::max(e, 1e-10));
      mx = std::max(mx, L[size_t(j * nf + f)]);
    }
  }
  for (int j = 0; j < 8; j++) {
    for (int f : {0, 1, 2, 3, 4, 5, 6, nf - 1}) {
      const double want = (std::max(L[size_t(j * nf + f)], mx - 8) + 4) / 4;
      EXPECT_NEAR(mel.data[size_t(j * nf + f)], want, 2e-5) << j << "," << f;
    }
  }
}

TEST(WhisperMel, SinePeaksInTheVerifiedBand) {
  const auto f = real_filters();
  if (f.empty()) GTEST_SKIP() << "test model missing";
  struct Case {
    double hz;
    int band;
    float peak;
  } cases[] = {{1000, 26, 1.4397f}, {440, 11, 1.4382f}, {3000, 54, NAN}};
  for (const Case& c : cases) {
    auto mel = whisper::log_mel(sine(c.hz, 16000), f, 80, 4);
    ASSERT_EQ(mel.n_frames, 3100);
    EXPECT_EQ(mel.n_len_org, 99);
    int best = 0;
    for (int j = 1; j < 80; j++)
      if (mel.data[size_t(j * 3100 + 50)] > mel.data[size_t(best * 3100 + 50)]) best = j;
    EXPECT_EQ(best, c.band) << c.hz;
    if (!std::isnan(c.peak)) {
      EXPECT_NEAR(mel.data[size_t(best * 3100 + 50)], c.peak, 2e-3f);
    }
    if (c.hz == 1000) {
      EXPECT_NEAR(mel.data[size_t(25 * 3100 + 50)], 1.341f, 2e-3f);
      EXPECT_NEAR(mel.data[size_t(27 * 3100 + 50)], 1.283f, 2e-3f);
      EXPECT_NEAR(mel.data[size_t(24 * 3100 + 50)], 1.142f, 2e-3f);
      const float mx = *std::max_element(mel.data.begin(), mel.data.end());
      EXPECT_NEAR(mx * 4 - 4, 1.7586f, 1e-3f);
      // The clamp shows here: with a log maximum of 1.7586, silence is lifted from -10 to -6.2414,
      // and (-6.2414 + 4) / 4 = -0.5603.
      EXPECT_NEAR(mel.data[size_t(3 * 3100 + 3000)], -0.5603f, 1e-3f);  // padding frame
    }
  }
}

}  // namespace
