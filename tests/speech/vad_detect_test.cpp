// Voice-activity detection with the real Silero model on speech made by espeak-ng.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/fixtures.h"
#include "job_wait.h"
#include "model_builder.h"
#include "speech/vad.h"

namespace {

namespace fs = std::filesystem;
using fixtures::on_path;
using fixtures::ok;

// Each test gets its own copy of the model, so one that cuts the file short leaves the shared one
// whole. A skip in SetUp also keeps the test body from running.
class VadDetect : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string model = testmodel::models_dir() + "/" + vad::MODEL_FILE;
    if (!fs::exists(model)) GTEST_SKIP() << "voice model missing";
    fs::copy_file(model, models.path / vad::MODEL_FILE);
  }
  // A sentence spoken by espeak-ng at 44.1 kHz in stereo, without the quiet at its ends.
  std::string say(const std::string& name, const std::string& words) {
    const std::string raw = dir / (name + "-raw.wav"), out = dir / (name + ".wav");
    EXPECT_TRUE(ok({"espeak-ng", "-w", raw, words}));
    // The silence effect trims only at the front, so the sound is reversed, trimmed again and
    // reversed back. Exact ends matter because the tests compute where speech lies from the length
    // of this file.
    EXPECT_TRUE(ok({"sox", raw, "-r", "44100", "-c", "2", "-b", "16", out, "silence", "1", "0.01",
                    "1%", "reverse", "silence", "1", "0.01", "1%", "reverse"}));
    return out;
  }
  // Gives 0 for a file that cannot be loaded, which then fails the lower bound on the length.
  static double secs(const std::string& wav) {
    auto b = audio::load_buffer(wav);
    return b ? b->seconds() : 0;
  }
  fixtures::TempDir dir, models;
};

TEST_F(VadDetect, SentencesInNoise) {
  if (!on_path("espeak-ng") || !on_path("sox")) GTEST_SKIP() << "espeak-ng or sox missing";
  const std::string a = say("a", "The quick brown fox jumps over the lazy dog.");
  const std::string b = say("b", "This is a test of voice activity.");
  const double la = secs(a), lb = secs(b);
  // Both sentences must be shorter than 3 seconds for the layout below: the first starts at 1 and
  // has to end before 4, the second starts at 4 and has to end before 7.
  ASSERT_GT(la, 1.0);
  ASSERT_LT(la, 3.0);
  ASSERT_GT(lb, 1.0);
  ASSERT_LT(lb, 3.0);
  const std::string noise = dir / "noise.wav", pa = dir / "pa.wav", pb = dir / "pb.wav",
                    mix = dir / "mix.wav";
  ASSERT_TRUE(ok({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", noise, "synth", "7",
                  "pinknoise", "vol", "0.01"}));
  ASSERT_TRUE(ok({"sox", a, pa, "pad", "1"}));
  ASSERT_TRUE(ok({"sox", b, pb, "pad", "4"}));
  // The explicit volumes of 1 keep sox from scaling each input down by the number of inputs. The
  // trim holds the mix at 7 seconds.
  ASSERT_TRUE(ok({"sox", "-m", "-v", "1", noise, "-v", "1", pa, "-v", "1", pb, mix, "trim", "0", "7"}));
  auto sound = audio::load_buffer(mix);
  ASSERT_TRUE(sound) << sound.error();
  ASSERT_EQ(sound->rate, 44100u);
  ASSERT_EQ(sound->channels(), 2u);

  const vad::Settings s;  // the dialog's defaults
  auto r = vad::detect_speech(*sound, s, models.path.string());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  // The detector widens each range by the pad on both sides, so the first start is expected at 1.0
  // minus the pad, give or take 0.1 seconds.
  const double pad = s.pad_ms / 1000.0, slack = 0.1;
  const std::pair<double, double> said[] = {{1.0, 1.0 + la}, {4.0, 4.0 + lb}};
  for (size_t i = 0; i < 2; i++) {
    auto [start, end] = (*r)[i];
    EXPECT_NEAR(start, said[i].first - pad, slack) << i;
    EXPECT_NEAR(end, said[i].second + pad, slack + 0.2) << i;  // trailing sounds fade slowly
    // Tighter than the tolerance above on one side: a range may begin early but must not cut into
    // the first word.
    EXPECT_LE(start, said[i].first) << i;
    EXPECT_GE(end, said[i].second - slack) << i;
  }
  auto gaps = vad::silences(*r, sound->len(), sound->rate);
  // Two ranges leave three gaps: before, between and after. A gap ends at the floor of a start and
  // begins at the ceiling of an end, so a partly spoken sample counts as speech. For example,
  // 0.90001 s is sample 39690.441: a gap before it ends at 39690, a gap after it begins at 39691.
  ASSERT_EQ(gaps.size(), 3u);
  EXPECT_EQ(gaps[0].first, 0u);
  EXPECT_EQ(gaps[0].second, size_t(std::floor((*r)[0].first * 44100)));
  EXPECT_EQ(gaps[1].first, size_t(std::ceil((*r)[0].second * 44100)));
  EXPECT_EQ(gaps[1].second, size_t(std::floor((*r)[1].first * 44100)));
  EXPECT_EQ(gaps[2].second, sound->len());

  // The job gives the same ranges, starting at "Detecting speech…" and progress 0.
  ::setenv("QUILLON_MODEL_DIR", models.path.c_str(), 1);
  // The variable is removed as soon as this call returns, so the job must have read the folder by
  // then and not later on its worker.
  auto job = vad::detect_job(*sound, s);
  ::unsetenv("QUILLON_MODEL_DIR");
  {
    std::lock_guard<std::mutex> l(job->mu);
    EXPECT_EQ(job->message, "Detecting speech…");
    // The worker may already have finished here, and then progress is no longer 0.
    if (!job->done) {
      EXPECT_EQ(job->progress, 0.0f);
    }
  }
  ASSERT_TRUE(wait_done(job));
  EXPECT_EQ(job->progress, 1.0f);
  ASSERT_TRUE(job->result.has_value());
  auto* ranges = std::any_cast<speech::result::Ranges>(&job->result);
  ASSERT_TRUE(ranges);
  EXPECT_EQ(ranges->ranges, *r);
}

TEST_F(VadDetect, ShortestSilenceJoinsPhrases) {
  if (!on_path("espeak-ng") || !on_path("sox")) GTEST_SKIP() << "espeak-ng or sox missing";
  const std::string a = say("a", "Good morning"), b = say("b", "dear friends"),
                    joined = dir / "joined.wav";
  // With the ends trimmed by say, the 0.4 seconds added here are the whole pause between the
  // phrases, as the second one gets no lead-in.
  ASSERT_TRUE(ok({"sox", a, dir / "a-pad.wav", "pad", "0.5", "0.4"}));
  ASSERT_TRUE(ok({"sox", b, dir / "b-pad.wav", "pad", "0", "0.5"}));
  ASSERT_TRUE(ok({"sox", dir / "a-pad.wav", dir / "b-pad.wav", joined}));
  auto sound = audio::load_buffer(joined);
  ASSERT_TRUE(sound) << sound.error();
  // The pause of 400 ms is longer than 100, so it splits the speech in two; it is shorter than
  // 500, so the phrases join into one range.
  for (auto [silence, want] : {std::pair{100, 2u}, std::pair{500, 1u}}) {
    vad::Settings s;
    s.min_silence_ms = silence;
    auto r = vad::detect_speech(*sound, s, models.path.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), want) << "shortest silence " << silence;
  }
}

TEST_F(VadDetect, ModelMissingOrShort) {
  // One second of silence is enough, since each call below fails over the model before the sound
  // matters.
  audio::Buffer b{{audio::Plane(16000, 0.0f)}, 16000};
  fixtures::TempDir empty;
  auto none = vad::detect_speech(b, {}, empty.path.string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The voice detection model is not downloaded yet.");
  fs::resize_file(models.path / vad::MODEL_FILE, 100'000);
  auto small = vad::detect_speech(b, {}, models.path.string());
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), std::string(vad::MODEL_FILE) +
                               " in the models folder is not the published model file: The file has 100000 bytes, "
                               "885098 bytes are expected.");
  // Damaged, but taken for the published file: the reader's reason.
  fs::copy_file(testmodel::models_dir() + "/" + vad::MODEL_FILE, models.path / vad::MODEL_FILE,
                fs::copy_options::overwrite_existing);
  // The full file was copied back just before, so this cuts a whole model and does not stretch the
  // 100000-byte stub with zeros.
  fs::resize_file(models.path / vad::MODEL_FILE, 500'000);
  // Makes the size and digest of the cut file the expected ones, so it passes the check that
  // stopped the last call and reaches the model reader.
  speech::pin(vad::MODEL_FILE, 500'000, *speech::sha256_file((models.path / vad::MODEL_FILE).string()));
  auto cut = vad::detect_speech(b, {}, models.path.string());
  // Stands before the ASSERT, which would leave the test on failure with the pin above still in
  // force.
  speech::pin(vad::MODEL_FILE, 0, "");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Could not load the voice model: ")) << cut.error();
}

}  // namespace
