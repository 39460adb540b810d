/*
 * Checks how Whisper output becomes words, a language code, SRT and plain text, and how a
 * transcription job reports progress, stops and fails. The conversion tests build segments by hand
 * and compare the words and times that come back. The Transcribe fixture writes one random-weight
 * model for the suite and pins its size and hash as the published ones; each test points
 * QUILLON_MODEL_DIR at that folder. Jobs run on their own thread, so tests poll the shared record
 * under its mutex until it is done. Failures replaces both model file and pin, and restores them
 * at its end for whichever test follows.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "../support/fixtures.h"
#include "base/text.h"
#include "job_wait.h"
#include "model_builder.h"
#include "speech/engine/whisper_engine.h"
#include "speech/speech.h"

namespace {

namespace fs = std::filesystem;

// Token ids of the real tiny vocabulary.
const whisper::Model& tiny_vocab() {
  // Loaded once, on first use. A failed load leaves a null pointer that the return would
  // dereference, so callers check that the file exists first.
  static whisper::ModelPtr m = [] {
    auto r = whisper::load_model(testmodel::models_dir() + "/vocab-only-ggml-tiny.bin");
    return r ? std::move(*r) : whisper::ModelPtr{};
  }();
  return *m;
}

// Times are in hundredths of a second, as in the engine's tokens: 150 here is 1.5 in the words
// that come out.
struct Tok {
  std::string text;  // looked up in the vocabulary; "#BEG" for the timestamp-start token
  int64_t t0, t1;
};

whisper::Segment seg(const whisper::Model& m, std::string text, int64_t t0, int64_t t1,
                     std::vector<Tok> toks) {
  whisper::Segment s;
  s.text = std::move(text);
  s.t0 = t0;
  s.t1 = t1;
  for (const Tok& t : toks) {
    whisper::Token k;
    // The timestamp-start token is taken from the model's special ids, not looked up by text. It
    // lets a case show that such a token adds no word.
    k.id = t.text == "#BEG" ? whisper::specials(m).beg : whisper::token_id(m, t.text);
    // A text that has no token fails here under its own name, instead of surfacing later as a
    // wrong word.
    EXPECT_GE(k.id, 0) << t.text;
    k.t0 = t.t0;
    k.t1 = t.t1;
    s.tokens.push_back(k);
  }
  return s;
}

struct W {
  std::string text;
  double start, end;
  bool operator==(const W&) const = default;
};
// Lets gtest and the checks below print a word with its times when a comparison fails.
std::ostream& operator<<(std::ostream& o, const W& w) {
  return o << "{" << w.text << " " << w.start << " " << w.end << "}";
}

TEST(TranscriptWords, FromTokens) {
  if (!fs::exists(testmodel::models_dir() + "/vocab-only-ggml-tiny.bin")) GTEST_SKIP();
  const whisper::Model& m = tiny_vocab();
  // Glued punctuation extends its word: "," ends at 160, so "Hello," ends at 1.6. Token times are
  // held inside the segment, so 20 to 150 within 100 to 200 becomes 1.0 to 1.5. With the bounds
  // reversed, 300 and 200, a token from 100 to 400 is held to 2.0 and 3.0.
  struct Case {
    const char* what;
    whisper::Segment in;
    std::vector<std::vector<W>> want;  // one list per segment kept
  } cases[] = {
      {"punctuation glued",
       seg(m, " Hello, world.", 100, 300,
           {{"#BEG", 100, 100}, {" Hello", 100, 150}, {",", 150, 160}, {" world", 170, 250},
            {".", 250, 290}}),
       {{{"Hello,", 1.0, 1.6}, {"world.", 1.7, 2.9}}}},
      {"times held to the sentence",
       seg(m, " Hello world", 100, 200, {{" Hello", 20, 150}, {" world", 150, 900}}),
       {{{"Hello", 1.0, 1.5}, {"world", 1.5, 2.0}}}},
      {"spaces only", seg(m, "   ", 0, 100, {{" Hello", 0, 50}}), {}},
      {"lone < and [", seg(m, "< [", 0, 100, {{"<", 10, 20}, {" [", 20, 30}}),
       {{{"<", 0.1, 0.2}, {"[", 0.2, 0.3}}}},
      // Backwards bounds: times are held between them, so nothing fails.
      {"end before start", seg(m, " Hello", 300, 200, {{" Hello", 100, 400}}),
       {{{"Hello", 2.0, 3.0}}}},
      {"a space token starts no word",
       seg(m, " Hello", 0, 100, {{" ", 0, 10}, {" Hello", 10, 60}}), {{{"Hello", 0.1, 0.6}}}},
  };
  for (const Case& c : cases) {
    whisper::Transcript t;
    t.segments = {c.in};
    auto got = speech::segments_from(m, t);
    // Must be fatal, because the loops below index `want` by the positions of `got`.
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); i++) {
      std::vector<W> words;
      for (const auto& w : got[i].words) words.push_back({w.text, w.start, w.end});
      ASSERT_EQ(words.size(), c.want[i].size()) << c.what;
      for (size_t k = 0; k < words.size(); k++) {
        EXPECT_EQ(words[k].text, c.want[i][k].text) << c.what;
        // Allows a few units of rounding, since the seconds come from whole hundredths that binary
        // fractions cannot always hold.
        EXPECT_DOUBLE_EQ(words[k].start, c.want[i][k].start) << c.what << " " << words[k];
        EXPECT_DOUBLE_EQ(words[k].end, c.want[i][k].end) << c.what << " " << words[k];
      }
      EXPECT_EQ(got[i].text, std::string(text::trim(c.in.text)));
    }
  }
}

// Bytes of one character spread over tokens (as real vocabularies hold them) come
// out whole; a byte that never completes one becomes U+FFFD.
TEST(TranscriptWords, CharactersAcrossTokens) {
  testmodel::Dims d;
  auto built = testmodel::build(d, false);  // byte tokens at their own ids
  auto m = whisper::load_model_from_bytes(built.bytes);
  ASSERT_TRUE(m) << m.error();
  whisper::Segment s;
  // The first three bytes are one character in UTF-8, and 0xFF cannot occur in UTF-8 at all. Each
  // byte gets its own token below.
  s.text = "\xE6\x97\xA5 \xFF";
  s.t0 = 0;
  s.t1 = 100;
  for (int id : {0xE6, 0x97, 0xA5, 220, 0xFF}) s.tokens.push_back({.id = id, .t0 = 0, .t1 = 50});
  // " " then 0xFF: the space token starts nothing, the lone byte is glued.
  whisper::Transcript t;
  t.segments = {s};
  auto got = speech::segments_from(**m, t);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].words.size(), 1u);
  // EF BF BD is U+FFFD in UTF-8. The word drops the space between the characters, while the
  // segment's text on the next line keeps it.
  EXPECT_EQ(got[0].words[0].text, "\xE6\x97\xA5\xEF\xBF\xBD");
  EXPECT_EQ(got[0].text, "\xE6\x97\xA5 \xEF\xBF\xBD");
}

TEST(TranscriptLanguage, Rules) {
  // Translating gives "en" whatever was detected or asked. Otherwise a detected language is used;
  // with nothing detected (-1), the asked one is used, and "auto" falls back to "en".
  struct Case {
    int detected;
    const char* asked;
    bool translate;
    const char* want;
  } cases[] = {
      {-1, "auto", false, "en"},
      {-1, "fr", false, "fr"},
      {whisper::lang_id("fr"), "fr", true, "en"},
      {whisper::lang_id("de"), "auto", false, "de"},
      {whisper::lang_id("ja"), "auto", true, "en"},
  };
  for (const Case& c : cases) {
    whisper::Transcript t;
    t.lang_id = c.detected;
    EXPECT_EQ(speech::language_of(t, c.asked, c.translate), c.want) << c.detected << c.asked;
  }
}

TEST(TranscriptFormats, SrtAndPlainText) {
  // 3725.4567 seconds are 1 hour, 2 minutes and 5.4567 seconds; the fraction rounds to 457
  // milliseconds.
  speech::Segment a{"Hello there.", 3725.4567, 3726, {}};
  EXPECT_EQ(speech::srt({a}), "1\n01:02:05,457 --> 01:02:06,000\nHello there.\n\n");
  speech::Segment b{"Still here.", 360000.0005, 360001.25, {}};  // 100 hours, half a ms up
  // A negative start is held at zero, and 0.4 milliseconds round down to zero.
  speech::Segment c{"Before.", -2, 0.0004, {}};
  EXPECT_EQ(speech::srt({a, b, c}),
            "1\n01:02:05,457 --> 01:02:06,000\nHello there.\n\n"
            "2\n100:00:00,001 --> 100:00:01,250\nStill here.\n\n"
            "3\n00:00:00,000 --> 00:00:00,000\nBefore.\n\n");
  EXPECT_EQ(speech::srt({}), "");
  EXPECT_EQ(speech::plain_text({a, b, c}), "Hello there. Still here. Before.");
  EXPECT_EQ(speech::plain_text({}), "");
}

TEST(TranscriptFormats, WordsOrSplit) {
  // Without word times the segment's span is shared equally: three words over 2 to 5 get one
  // second each. An end before the start puts each word at the start, here 5, and words already
  // present are returned as they are.
  struct Case {
    speech::Segment s;
    std::vector<W> want;
  } cases[] = {
      {{"one  two\tthree", 2, 5, {}}, {{"one", 2, 3}, {"two", 3, 4}, {"three", 4, 5}}},
      {{" one two ", 5, 4, {}}, {{"one", 5, 5}, {"two", 5, 5}}},
      {{"kept", 0, 9, {{"given", 1, 2}}}, {{"given", 1, 2}}},
      {{"   ", 0, 1, {}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<W> got;
    for (const auto& w : c.s.words_or_split()) got.push_back({w.text, w.start, w.end});
    EXPECT_EQ(got, c.want) << c.s.text;
  }
}

// Whole runs on a random-weight model in a temporary models folder.
class Transcribe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixtures::TempDir;
    testmodel::Dims d;
    d.n_state = 128;  // large enough to count as downloaded
    d.n_head = 2;
    auto b = testmodel::build(d, true, 3, 0.2f, true, false);
    // Failures later cuts a prefix of 10,000,000 bytes out of these, so the model has to be larger
    // than that.
    ASSERT_GT(b.bytes.size(), 10'000'000u);
    ASSERT_TRUE(testmodel::write_file(*dir_ / "ggml-tiny.bin", b.bytes));
    // The random model stands for the published file.
    auto sha = speech::sha256_file(*dir_ / "ggml-tiny.bin");
    ASSERT_TRUE(sha.ok());
    speech::pin("ggml-tiny.bin", b.bytes.size(), *sha);
    // A copy stays in memory so that Failures can write damaged versions and then the original.
    // The move comes last because the pin above still needs the size.
    bytes_ = new std::vector<uint8_t>(std::move(b.bytes));
  }
  static void TearDownTestSuite() {
    speech::pin("ggml-tiny.bin", 0, "");
    delete dir_;
    delete bytes_;
  }
  void SetUp() override { ::setenv("QUILLON_MODEL_DIR", dir_->path.c_str(), 1); }
  void TearDown() override { ::unsetenv("QUILLON_MODEL_DIR"); }

  // Noise bursts at 44.1 kHz in stereo.
  static audio::Buffer sound(double secs) {
    audio::Buffer b;
    b.rate = 44100;
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0, 0.1f);
    const size_t n = size_t(secs * b.rate);
    b.chans.assign(2, audio::Plane(n));
    for (size_t i = 0; i < n; i++) {
      // Each two-second period is loud for its first second and twenty times quieter for the next.
      const float g = std::fmod(double(i) / b.rate, 2.0) < 1.0 ? 1.0f : 0.05f;
      b.chans[0][i] = g * nd(rng);
      b.chans[1][i] = g * nd(rng);
    }
    return b;
  }

  // Every message and progress value the job shows, as the UI would see them.
  struct Seen {
    std::vector<std::string> messages;
    std::vector<float> progress;
  };
  // Polls the job and records a value only when it differs from the last one seen, so steps
  // shorter than a poll can be missed. It also returns after 600 seconds, which is why callers
  // still check `done`.
  static Seen watch(const speech::Job& job, bool cancel_on_progress = false) {
    Seen s;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    for (;;) {
      {
        std::lock_guard<std::mutex> l(job->mu);
        if (s.messages.empty() || s.messages.back() != job->message)
          s.messages.push_back(job->message);
        if (s.progress.empty() || s.progress.back() != job->progress)
          s.progress.push_back(job->progress);
        // Asks for the stop at the first message with a percentage, so the cancel arrives while
        // the transcription itself is running.
        if (cancel_on_progress && job->message.find('%') != std::string::npos) job->cancel = true;
        // Tested after recording and under the same lock, so the final message and progress are in
        // the result.
        if (job->done || std::chrono::steady_clock::now() > until) break;
      }
      // Sleeps with the mutex released, which leaves the worker free to update the record.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return s;
  }
  static std::optional<std::string> error(const speech::Job& j) {
    std::lock_guard<std::mutex> l(j->mu);
    return j->error;
  }

  static fixtures::TempDir* dir_;
  static std::vector<uint8_t>* bytes_;
};
fixtures::TempDir* Transcribe::dir_ = nullptr;
std::vector<uint8_t>* Transcribe::bytes_ = nullptr;

TEST_F(Transcribe, MessagesProgressAndWords) {
  // Longer than Whisper's 30-second window, so the run takes more than one and has progress to
  // report partway.
  const double secs = 40;
  auto job = speech::transcribe(sound(secs), speech::WhisperModel::Tiny, "auto", false);
  Seen s = watch(job);
  ASSERT_TRUE(job->done);
  ASSERT_FALSE(job->error) << *job->error;
  // The watcher starts after the job does: on a loaded machine it can miss the
  // first steps, but what it sees comes in this order.
  const auto at = std::find(s.messages.begin(), s.messages.end(), "Transcribing…");
  ASSERT_NE(at, s.messages.end());
  const std::vector<std::string> before(s.messages.begin(), at);
  const std::vector<std::string> steps{"Preparing audio…", "Checking the speech model…", "Loading the speech model…"};
  ASSERT_LE(before.size(), steps.size());
  // Compares with the tail of the step list: a watcher that saw only "Loading the speech model…"
  // is matched against the last step alone.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), steps.end() - std::ptrdiff_t(before.size())));
  const size_t first = size_t(at - s.messages.begin()) + 1;
  ASSERT_GE(s.messages.size(), first + 2);
  int last = -1;
  for (size_t i = first; i < s.messages.size(); i++) {
    int pct = -1;
    // sscanf counts the number but not the literal percent sign, so a message cut short after the
    // number would still return 1. The comparison on the next line checks the full text.
    ASSERT_EQ(std::sscanf(s.messages[i].c_str(), "Transcribing… %d %%", &pct), 1) << s.messages[i];
    EXPECT_EQ(s.messages[i], fmt::format("Transcribing… {} %", pct));
    // Starting from -1 allows 0 % as the first value; after that each percentage must be higher
    // than the one before.
    EXPECT_GT(pct, last);
    last = pct;
  }
  EXPECT_EQ(last, 100);
  EXPECT_TRUE(std::is_sorted(s.progress.begin(), s.progress.end()));
  EXPECT_TRUE(std::any_of(s.progress.begin(), s.progress.end(),
                          [](float p) { return p > 0 && p < 1; }))
      << "progress partway";
  EXPECT_FLOAT_EQ(s.progress.back(), 1.0f);

  auto* t = std::any_cast<speech::result::Transcript>(&job->result);
  ASSERT_TRUE(t);
  EXPECT_NE(whisper::lang_id(t->language), -1) << t->language;
  ASSERT_FALSE(t->segments.empty());
  // Not reset between segments, so word starts may not go back across a segment boundary either.
  double prev = 0;
  size_t words = 0;
  for (const auto& g : t->segments) {
    EXPECT_FALSE(g.text.empty());
    EXPECT_LE(g.start, g.end);
    for (const auto& w : g.words) {
      EXPECT_FALSE(w.text.empty());
      EXPECT_GE(w.start, prev);
      EXPECT_GE(w.start, g.start);
      EXPECT_LE(w.start, w.end);
      EXPECT_LE(w.end, g.end);
      prev = w.start;
      words++;
    }
    // The second window reaches past the 40 seconds of sound; no segment may end in that extra
    // time.
    EXPECT_LE(g.end, secs);
  }
  EXPECT_GT(words, 0u);
}

TEST_F(Transcribe, StopAtFirstProgress) {
  auto job = speech::transcribe(sound(40), speech::WhisperModel::Tiny, "en", false);
  watch(job, true);
  ASSERT_TRUE(job->done);
  EXPECT_EQ(error(job), "Stopped.");
  EXPECT_FALSE(job->result.has_value());
}

TEST_F(Transcribe, Failures) {
  {
    auto job = speech::transcribe(audio::Buffer{{}, 44100}, speech::WhisperModel::Tiny, "auto",
                                  false);
    ASSERT_TRUE(wait_done(job));
    EXPECT_EQ(error(job), "Transcription failed: Input sample buffer was empty.");
  }
  const std::string path = *dir_ / "ggml-tiny.bin";
  const std::string wrong = "ggml-tiny.bin in the models folder is not the published model file: ";
  // Each case stops at a later step: no file, a file of the wrong size, and a shortened file that
  // passes the check because it is pinned but that the engine cannot load.
  struct Case {
    size_t bytes;  // 0: no file
    std::string want;
    bool more;    // the engine's reason follows
    bool pinned;  // the file written is taken for the published one
  } cases[] = {
      {0, "The speech model is not downloaded yet.", false, false},
      {10'000'000, wrong + fmt::format("The file has 10000000 bytes, {} bytes are expected.", bytes_->size()), false,
       false},
      {bytes_->size() - 1000, "Could not load the model: ", true, true},
  };
  for (const Case& c : cases) {
    // Removed first so that the case with 0 bytes really finds no file.
    fs::remove(path);
    if (c.bytes) {
      ASSERT_TRUE(testmodel::write_file(
          path, std::vector<uint8_t>(bytes_->begin(), bytes_->begin() + long(c.bytes))));
    }
    // Has to follow the write, since the hash is taken from the file just written.
    if (c.pinned) speech::pin("ggml-tiny.bin", c.bytes, *speech::sha256_file(path));
    auto job = speech::transcribe(sound(1), speech::WhisperModel::Tiny, "auto", false);
    ASSERT_TRUE(wait_done(job));
    auto e = error(job);
    ASSERT_TRUE(e) << c.bytes;
    if (c.more) {
      EXPECT_TRUE(e->starts_with(c.want)) << *e;
      // More than three further characters must follow the prefix, so an empty reason from the
      // engine does not pass.
      EXPECT_GT(e->size(), c.want.size() + 3) << *e;
    } else {
      EXPECT_EQ(*e, c.want);
    }
    EXPECT_FALSE(job->result.has_value());
  }
  // The same bytes, but not the published ones.
  ASSERT_TRUE(testmodel::write_file(path, *bytes_));
  (*bytes_)[bytes_->size() / 2] ^= 1;
  // One flipped bit makes a file of the same size with another hash, and flipping it back leaves
  // bytes_ as it was.
  ASSERT_TRUE(testmodel::write_file(path + ".other", *bytes_));
  (*bytes_)[bytes_->size() / 2] ^= 1;
  // The pin describes the altered copy while the model file holds the original bytes. The sizes
  // agree, so only the checksum can refuse it.
  speech::pin("ggml-tiny.bin", bytes_->size(), *speech::sha256_file(path + ".other"));
  auto job = speech::transcribe(sound(1), speech::WhisperModel::Tiny, "auto", false);
  ASSERT_TRUE(wait_done(job, 120));
  EXPECT_EQ(error(job), wrong + "Its SHA-256 checksum is not the published one.");
  // Pins the original file again, because model and pin are shared by the whole suite.
  speech::pin("ggml-tiny.bin", bytes_->size(), *speech::sha256_file(path));
}

}  // namespace
