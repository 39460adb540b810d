/*
 * Tests the split of a recording into four stems, in the order vocals, drums, bass, other, through
 * the direct call separate::quick and through the background job. The building blocks are checked
 * by themselves as well: frame count, the transform and its inverse, and the median. Inputs are
 * mostly generated here; one test needs the sox program to make its mix. The job test has to wait
 * for the worker before it locks the job and reads the result.
 */
#include "speech/separate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "job_wait.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

// The inversion touches channel 1 alone, so channel 0 holds the same tone in every variant and a
// mono buffer ignores the flag.
audio::Buffer tone(size_t chans, size_t n, float hz, bool invert_second = false) {
  audio::Buffer b;
  b.rate = 44100;
  b.chans.assign(chans, audio::Plane(n));
  for (size_t i = 0; i < n; ++i) {
    const float v = 0.5f * std::sin(6.2831853f * hz * float(i) / 44100.0f);
    for (size_t c = 0; c < chans; ++c) b.chans[c][i] = (invert_second && c == 1) ? -v : v;
  }
  return b;
}

double energy(const audio::Plane& p, size_t a, size_t b) {
  double s = 0;
  for (size_t i = a; i < b; ++i) s += double(p[i]) * p[i];
  return s;
}

void no_progress(float) {}

}  // namespace

TEST(Separate, StemsAddUpToASoxMix) {
  // The process id in the name keeps test runs going on at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("q44_sep_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string wav = (dir / "mix.wav").string();
  // remix puts the tone in both channels, at full level on the left and 0.3 on the right, with the
  // noise in both, so the channels are related but not equal.
  auto r = platform::process::run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth",
                                   "1.5", "sine", "220", "pinknoise", "remix", "1,2", "1v0.3,2",
                                   "gain", "-6"});
  ASSERT_TRUE(r.ok() && r->status == 0) << (r.ok() ? r->err : r.error());
  Result<audio::Buffer> in = audio::load_buffer(wav);
  ASSERT_TRUE(in.ok()) << in.error();
  std::array<audio::Buffer, 4> s = separate::quick(*in, no_progress);
  // worst checks that the stems sum to the input at each sample. moved adds up the vocal and drum
  // stems, since a split that put everything into one stem would pass the first check.
  double worst = 0, moved = 0;
  for (size_t c = 0; c < in->channels(); ++c)
    for (size_t i = 0; i < in->len(); ++i) {
      const float sum = s[0].chans[c][i] + s[1].chans[c][i] + s[2].chans[c][i] + s[3].chans[c][i];
      worst = std::max(worst, double(std::fabs(sum - in->chans[c][i])));
      moved += std::fabs(s[0].chans[c][i]) + std::fabs(s[1].chans[c][i]);
    }
  EXPECT_LT(worst, 1e-4);
  EXPECT_GT(moved, 1.0);  // the stems are not all left in "other"
  for (const audio::Buffer& b : s) {
    EXPECT_EQ(b.rate, in->rate);
    ASSERT_EQ(b.channels(), 2u);
    EXPECT_EQ(b.len(), in->len());
  }
  fs::remove_all(dir);
}

TEST(Separate, FramesAndEmptyInput) {
  struct Case {
    size_t n, frames;
  };
  // The counts follow floor((n + 511) / 512) + 1: 512 samples give 1 + 1 = 2 frames, and one more
  // gives 2 + 1 = 3. Empty input still has one frame.
  for (Case c : {Case{0, 1}, Case{1, 2}, Case{512, 2}, Case{513, 3}})
    EXPECT_EQ(separate::frame_count(c.n), c.frames) << c.n;
  audio::Buffer empty;
  empty.rate = 8000;
  empty.chans.assign(2, {});
  for (const audio::Buffer& b : separate::quick(empty, no_progress)) {
    EXPECT_EQ(b.channels(), 2u);
    EXPECT_EQ(b.len(), 0u);
    EXPECT_EQ(b.rate, 8000u);
  }
}

TEST(Separate, AnalysisAndSynthesisRoundTrip) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  // 5000 is no multiple of the 512-sample hop, so the last hop is partly filled. The comparison
  // covers the first and last samples too, where fewer windows overlap.
  std::vector<float> x(5000);
  for (float& v : x) v = u(rng);
  const separate::Window w = separate::window();
  separate::Spectrogram sp = separate::stft(x, w);
  ASSERT_EQ(sp.size(), separate::frame_count(x.size()));
  std::vector<float> y = separate::istft(sp, w, x.size());
  ASSERT_EQ(y.size(), x.size());
  for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-5) << i;
}

TEST(Separate, MedianIsTheUpperMiddleInTotalOrder) {
  const float nan = std::nanf("");
  struct Case {
    std::vector<float> v;
    float want;
  };
  // The result is the element at index size / 2 after sorting: {4, 1, 3, 2} gives index 2, which
  // is 3. NaN sorts after the numbers, so {1, NaN, 2} becomes 1, 2, NaN and gives 2.
  for (Case c : {Case{{3, 1, 2}, 2}, Case{{4, 1, 3, 2}, 3}, Case{{1, nan, 2}, 2}, Case{{5}, 5}}) {
    std::vector<float> v = c.v;
    EXPECT_EQ(separate::median(v), c.want);
  }
  std::vector<float> zeros = {0.0f, -0.0f};
  const float z = separate::median(zeros);
  EXPECT_EQ(z, 0.0f);
  // The sign needs its own check because -0 and +0 compare equal.
  EXPECT_FALSE(std::signbit(z));  // -0 orders before +0
}

// A centred tone stays in the vocal stem; the same tone with one channel
// inverted has no coherence and leaves it. A single channel has no coherence
// factor at all.
TEST(Separate, CoherenceDecidesTheVocalStem) {
  struct Case {
    size_t chans;
    bool invert;
    bool vocal;
  };
  const size_t n = 44100;
  for (Case c : {Case{2, false, true}, Case{2, true, false}, Case{1, false, true}}) {
    audio::Buffer in = tone(c.chans, n, 1000, c.invert);
    std::array<audio::Buffer, 4> s = separate::quick(in, no_progress);
    // The share compares energy in channel 0, the one that is not inverted, and leaves out 8000
    // samples at both ends so the edges of the tone do not count.
    const double share = energy(s[0].chans[0], 8000, n - 8000) / energy(in.chans[0], 8000, n - 8000);
    if (c.vocal)
      EXPECT_GT(share, 0.8) << c.chans;
    else
      EXPECT_LT(share, 1e-3);
  }
}

TEST(Separate, ProgressPoints) {
  // floor((N + 511) / 512) + 1 = 600 frames.
  const size_t n = 599 * 512 - 511;
  ASSERT_EQ(separate::frame_count(n), 600u);
  audio::Buffer in;
  in.rate = 8000;
  in.chans.assign(1, audio::Plane(n, 0.0f));
  std::vector<float> seen;
  separate::quick(in, [&](float p) { seen.push_back(p); });
  // The number and order of the calls are checked along with the values, including the repeated
  // 0.2, so an added or dropped progress call fails here.
  const std::vector<float> want = {0.2f, 0.2f, 0.41333f, 0.62667f, 0.8f, 1.0f};
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(seen[i], want[i], 1e-4) << i;
}

TEST(Separate, JobNamesStemsAndKinds) {
  for (std::string src : {"song", ""}) {
    audio::Buffer in = tone(2, 3000, 440);
    speech::Job j = separate::job(in, src);
    ASSERT_TRUE(wait_done(j));
    // The worker shares these fields, so they are read under the job's lock even after it is done.
    std::lock_guard lk(j->mu);
    EXPECT_FALSE(j->error);
    EXPECT_EQ(j->progress, 1.0f);
    // The pointer form of any_cast gives null for another result type, which the next check
    // reports instead of an exception being thrown.
    auto* st = std::any_cast<speech::result::Stems>(&j->result);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->stems.size(), 4u);
    const char* names[4] = {"vocals", "drums", "bass", "other"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(st->stems[i].first, src + " - " + names[i] + ".wav");
      // Kinds count from 1 in stem order, so vocals is 1 and other is 4.
      EXPECT_EQ(st->kinds[i], i + 1);
      EXPECT_EQ(st->stems[i].second.len(), 3000u);
    }
  }
}
