#include "speech/engine/silero.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>

#include "../../support/fixtures.h"
#include "../model_builder.h"

namespace {

namespace fs = std::filesystem;

// Segmentation alone, on probability tables (one value per 512 samples).
TEST(SileroSegments, Rules) {
  auto seq = [](std::initializer_list<std::pair<int, float>> runs) {
    std::vector<float> p;
    for (auto [n, v] : runs) p.insert(p.end(), size_t(n), v);
    return p;
  };
  const auto P = silero::default_params();
  struct Case {
    const char* what;
    std::vector<float> probs;
    std::vector<std::pair<int64_t, int64_t>> want;  // samples
  } cases[] = {
      {"silence", seq({{100, 0.1f}}), {}},
      // Speech from window 10 to 29; the end is the first quiet window (30), padded by 480.
      {"one stretch", seq({{10, 0.0f}, {20, 0.9f}, {20, 0.0f}}), {{5120 - 480, 15360 + 480}}},
      {"too short", seq({{10, 0.0f}, {5, 0.9f}, {20, 0.0f}}), {}},
      // A 2-window dip (under 1600 samples of silence) does not end speech.
      {"short dip", seq({{10, 0.0f}, {10, 0.9f}, {2, 0.0f}, {10, 0.9f}, {20, 0.0f}}),
       {{5120 - 480, 16384 + 480}}},
      // Values between neg (0.35) and the threshold keep speech going.
      {"in between", seq({{10, 0.0f}, {10, 0.9f}, {10, 0.4f}, {10, 0.9f}, {20, 0.0f}}),
       {{5120 - 480, 20480 + 480}}},
      // Two stretches 6 windows (3072 < 3200 samples) apart merge.
      {"merged", seq({{10, 0.0f}, {10, 0.9f}, {6, 0.0f}, {10, 0.9f}, {20, 0.0f}}),
       {{5120 - 480, 18432 + 480}}},
      // Far apart: each padded by 480.
      {"two", seq({{10, 0.0f}, {10, 0.9f}, {20, 0.0f}, {10, 0.9f}, {20, 0.0f}}),
       {{4640, 10240 + 480}, {20480 - 480, 25600 + 480}}},
      // Speech to the end closes at the end of the audio (capped).
      {"to the end", seq({{10, 0.0f}, {20, 0.9f}}), {{4640, 15000}}},
  };
  for (const Case& c : cases) {
    const int64_t n = std::string(c.what) == "to the end" ? 15000 : int64_t(c.probs.size()) * 512;
    auto got = silero::segments_from_probs(c.probs, n, P);
    std::vector<std::pair<int64_t, int64_t>> g;
    for (auto& s : got) g.push_back({s.start, s.end});
    EXPECT_EQ(g, c.want) << c.what;
  }
  // A gap under twice the padding is split at its middle.
  auto p2 = P;
  p2.speech_pad_ms = 150;  // 2400 samples: a 3584-sample gap is under twice that
  auto got = silero::segments_from_probs(seq({{10, 0.0f}, {10, 0.9f}, {7, 0.0f}, {10, 0.9f}, {20, 0.0f}}), 30000, p2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].end, 10240 + 3584 / 2);
  EXPECT_EQ(got[1].start, 13824 - 3584 / 2);
  EXPECT_EQ(got[0].start, 5120 - 2400);
  // The longest speech: 1 s limit cuts a 3 s stretch into pieces.
  auto p3 = P;
  p3.max_speech_s = 1.0f;
  got = silero::segments_from_probs(seq({{10, 0.0f}, {94, 0.9f}, {20, 0.0f}}), 70000, p3);
  EXPECT_GE(got.size(), 2u);
  for (auto& s : got) EXPECT_LE(s.end - s.start, 16000 + 2 * 480 + 512);
  EXPECT_EQ(got[0].t0, (got[0].start + 80) / 160);
}

struct Real : ::testing::Test {
  void SetUp() override {
    const std::string path = testmodel::models_dir() + "/ggml-silero-v5.1.2.bin";
    if (!fs::exists(path)) GTEST_SKIP() << "test model missing";
    auto r = silero::load_model(path);
    ASSERT_TRUE(r.ok()) << r.error();
    m = std::move(*r);
  }
  silero::ModelPtr m;
};

TEST_F(Real, NonSpeechStaysLow) {
  auto zeros = silero::speech_probs(*m, std::vector<float>(16000, 0.0f));
  ASSERT_EQ(zeros.size(), 32u);
  EXPECT_NEAR(zeros[0], 0.0120f, 1e-3f);
  EXPECT_NEAR(zeros[1], 0.0078f, 1e-3f);
  EXPECT_NEAR(zeros[2], 0.0054f, 1e-3f);
  EXPECT_LT(zeros.back(), 0.005f);

  std::mt19937 rng(1);
  std::normal_distribution<float> nd(0, 0.05f);
  std::vector<float> noise(48000), tone(48000);
  for (float& v : noise) v = nd(rng);
  for (size_t i = 0; i < tone.size(); i++)
    tone[i] = float(0.5 * std::sin(2 * std::numbers::pi * 440 * double(i) / 16000));
  for (const auto& x : {noise, tone}) {
    auto p = silero::speech_probs(*m, x);
    EXPECT_EQ(p.size(), 94u);
    EXPECT_LT(*std::max_element(p.begin(), p.end()), 0.45f);
    EXPECT_TRUE(silero::detect(*m, x, silero::default_params()).empty());
  }
}

using fixtures::on_path;

TEST_F(Real, SynthesisedSpeechBetweenSilenceAndNoise) {
  if (!on_path("espeak-ng") || !on_path("sox")) GTEST_SKIP() << "espeak-ng or sox missing";
  fixtures::TempDir dir;
  const std::string wav = dir / "s.wav", raw = dir / "s.raw";
  ASSERT_EQ(fixtures::run({"espeak-ng", "-w", wav,
                           "The quick brown fox jumps over the lazy dog. This is a test of voice "
                           "activity detection."})
                .status,
            0);
  ASSERT_EQ(fixtures::run({"sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                           "-t", "raw", raw})
                .status,
            0);
  std::ifstream f(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  ASSERT_GT(bytes.size(), 32000u);
  std::vector<float> speech(bytes.size() / 2);
  for (size_t i = 0; i < speech.size(); i++) {
    int16_t v;
    std::memcpy(&v, bytes.data() + 2 * i, 2);
    speech[i] = float(v) / 32768.0f;
  }
  // 1 s silence, speech, 1 s of soft noise, then 1 s silence.
  std::mt19937 rng(4);
  std::normal_distribution<float> nd(0, 0.01f);
  std::vector<float> x(16000, 0.0f);
  const int64_t s0 = int64_t(x.size());
  x.insert(x.end(), speech.begin(), speech.end());
  const int64_t s1 = int64_t(x.size());
  for (int i = 0; i < 16000; i++) x.push_back(nd(rng));
  x.insert(x.end(), 16000, 0.0f);

  auto segs = silero::detect(*m, x, silero::default_params());
  ASSERT_FALSE(segs.empty());
  EXPECT_NEAR(double(segs.front().start), double(s0), 1600.0 + 480);  // onset within 0.1 s
  int64_t covered = 0;
  for (const auto& s : segs) {
    EXPECT_GE(s.start, s0 - 1600 - 480) << "segment in the leading silence";
    EXPECT_LE(s.end, s1 + 1600 + 480) << "segment in the trailing noise";
    covered += std::min(s.end, s1) - std::max(s.start, s0);
  }
  EXPECT_GT(double(covered), 0.7 * double(s1 - s0));

  // The state is reset per call; dropping it changes the result a lot.
  auto a = silero::speech_probs(*m, x), b = silero::speech_probs(*m, x);
  EXPECT_EQ(a, b);
  auto c = silero::speech_probs_stateless(*m, x);
  double diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff += std::fabs(a[i] - c[i]);
  EXPECT_GT(diff / double(a.size()), 0.05);
}

}  // namespace
