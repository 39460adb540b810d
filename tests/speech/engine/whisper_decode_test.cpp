// The decoding rules driven by a scripted logits source, then whole calls on a
// small random model.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "../model_builder.h"
#include "speech/engine/whisper_engine.h"

namespace {

// Most tests replace the network with Fake, whose logits follow a script, and let
// whisper::run_decoding apply its rules to them. Rules loads one vocabulary-only model for the
// suite, and its run() gives each call a fresh state. A test then checks the transcript together
// with what Fake recorded: windows encoded, prompts received and tokens fed back. Segment times
// and seek positions count 10 ms units while a timestamp token step is 20 ms, so kBeg + 50 stands
// for time 100. The last test runs whisper::full on random weights, where only form, repeatability
// and stopping can be checked.
constexpr int V = 51865, kEot = 50257, kSot = 50258, kPrev = 50361, kNosp = 50362,
              kBeg = 50364, kTranslate = 50358;

// Logits from a script: at each window, position h of the sampled sequence
// gets `script(seek)[h]` raised (eot once the script ends).
struct Fake : whisper::LogitsSource {
  // May stay unset; the row is then flat at zero and only extra shapes it.
  std::function<std::vector<int>(int seek)> script;
  // Runs after the script has raised its token, so it can outbid that token or overwrite it.
  std::function<void(int seek, const std::vector<int>& hist, float* lg)> extra;
  std::function<void(float* lg)> sot_row;  // default flat
  // At 20 the scripted token is all but certain even when sampling: e^20 is about 4.9e8, against
  // some 52,000 other tokens at weight 1.
  float lift = 20.0f;
  int seek = -1, encodes = 0, prompts = 0, steps = 0;
  std::vector<int> hist, last_prompt;
  std::vector<std::vector<int>> fed;  // sampled tokens fed back, per decoder run

  bool encode(int s) override {
    seek = s;
    encodes++;
    return true;
  }
  // A call with n_past 0 is a prompt and starts a new run; later calls feed one sampled token.
  // There is a single hist, cleared by each prompt, so it fits the script only while runs follow
  // one another and do not interleave.
  bool decode(std::span<const int> toks, int n_past, float* last, int row, float* at) override {
    if (n_past == 0) {
      hist.clear();
      prompts++;
      last_prompt.assign(toks.begin(), toks.end());
      fed.emplace_back();
    } else {
      hist.push_back(toks[0]);
      fed.back().push_back(toks[0]);
      steps++;
    }
    std::fill(last, last + V, 0.0f);
    if (script) {
      const auto s = script(seek);
      // The position counts the tokens fed, whatever they were. If a rule makes the decoder choose
      // another token, the script still moves on by one.
      const size_t h = hist.size();
      last[h < s.size() ? s[h] : kEot] = lift;
    }
    if (extra) extra(seek, hist, last);
    // The second row is written only on request; it stands for the logits at the start token, from
    // which the no-speech probability is taken.
    if (row >= 0) {
      std::fill(at, at + V, 0.0f);
      if (sot_row) sot_row(at);
    }
    return true;
  }
};

struct Rules : ::testing::Test {
  static void SetUpTestSuite() {
    auto b = testmodel::build(testmodel::Dims{}, false);
    auto m = whisper::load_model_from_bytes(b.bytes);
    ASSERT_TRUE(m.ok()) << m.error();
    // Ownership passes to the static pointer, and TearDownTestSuite frees it through ModelDeleter.
    model = m->release();
  }
  static void TearDownTestSuite() { whisper::ModelDeleter()(model); }
  static whisper::Model* model;

  whisper::Transcript run(Fake& f, whisper::FullParams p, int n_len = 1000) {
    auto st = whisper::new_state(*model);
    auto r = whisper::run_decoding(*model, **st, f, p, n_len, {});
    EXPECT_TRUE(r.ok()) << r.error();
    // A failed call is reported above and gives an empty transcript, so the calling test never
    // dereferences an error.
    return r.ok() ? *r : whisper::Transcript{};
  }
};
whisper::Model* Rules::model = nullptr;

std::vector<std::array<int64_t, 2>> times(const whisper::Transcript& t) {
  std::vector<std::array<int64_t, 2>> v;
  for (const auto& s : t.segments) v.push_back({s.t0, s.t1});
  return v;
}

TEST_F(Rules, SegmentsCutAtTimestampsAndSingleEndingSkipsTheWindow) {
  Fake f;
  // The doubled kBeg + 50 closes the first segment and opens the second at time 100; kBeg + 100
  // closes that one at 200.
  f.script = [](int) { return std::vector<int>{kBeg, 1000, kBeg + 50, kBeg + 50, 1001, kBeg + 100, kEot}; };
  auto t = run(f, whisper::default_params());
  ASSERT_EQ(t.segments.size(), 2u);
  EXPECT_EQ(times(t), (std::vector<std::array<int64_t, 2>>{{0, 100}, {100, 200}}));
  EXPECT_EQ(t.segments[0].text, " w1000");
  EXPECT_EQ(t.segments[1].text, " w1001");
  EXPECT_EQ(t.segments[0].tokens.size(), 3u);  // its boundary timestamps included
  EXPECT_EQ(f.encodes, 1);                     // text then one timestamp: rest skipped
  EXPECT_EQ(t.lang_id, 0);
}

TEST_F(Rules, PairEndingSeeksToTheLastTimestampWithContext) {
  Fake f;
  f.script = [](int seek) {
    // Token 1001 has no closing timestamp, so this window yields only the first segment and
    // decoding resumes at time 100.
    if (seek == 0) return std::vector<int>{kBeg, 1000, kBeg + 50, kBeg + 50, 1001, kEot};
    // Timestamps count from the start of the window: with seek at 100, kBeg + 100 means 100 + 200
    // = 300.
    return std::vector<int>{kBeg, 1001, kBeg + 100, kEot};
  };
  auto t = run(f, whisper::default_params());
  EXPECT_EQ(times(t), (std::vector<std::array<int64_t, 2>>{{0, 100}, {100, 300}}));
  EXPECT_EQ(f.encodes, 2);
  // One kPrev, four context tokens and three start tokens make 8, which also keeps the iterators
  // below in range.
  ASSERT_GE(f.last_prompt.size(), 8u);
  EXPECT_EQ(f.last_prompt[0], kPrev);
  EXPECT_EQ(std::vector<int>(f.last_prompt.begin() + 1, f.last_prompt.begin() + 5),
            (std::vector<int>{kBeg, 1000, kBeg + 50, kBeg + 50}));
  EXPECT_EQ(std::vector<int>(f.last_prompt.end() - 3, f.last_prompt.end()),
            (std::vector<int>{kSot, kSot + 1, kSot + 101}));  // sot, en, transcribe
}

TEST_F(Rules, TimestampFilters) {
  struct Case {
    const char* what;
    std::vector<int> script;
    std::function<void(const std::vector<int>&, float*)> extra;
    std::vector<int> want_fed_prefix;
  };
  const Case cases[] = {
      {"initial timestamp capped at 1 s",
       {kBeg + 60, 1000, kBeg + 100},
       [](const std::vector<int>& h, float* lg) {
         // The scripted kBeg + 60 is 1.2 s and gets masked, so kBeg + 10 wins although its logit
         // is only 10 against 20.
         if (h.empty()) lg[kBeg + 10] = 10;
       },
       {kBeg + 10, 1000, kBeg + 100}},
      {"no timestamp below the last one",
       {kBeg, 1000, kBeg + 50, kBeg + 50, 1001, kBeg + 40},
       [](const std::vector<int>& h, float* lg) {
         // After five tokens the script wants kBeg + 40, which lies before the last timestamp,
         // kBeg + 50. With that masked, the weaker kBeg + 70 is chosen.
         if (h.size() == 5) lg[kBeg + 70] = 10;
       },
       {kBeg, 1000, kBeg + 50, kBeg + 50, 1001, kBeg + 70}},
      {"timestamp mass forbids text",
       {kBeg, 1000, 1001},
       [](const std::vector<int>& h, float* lg) {
         // Token 1001 alone beats any single timestamp, 5 to 3, but the 1501 timestamps together
         // weigh 1501 × e^3, about 30,000, against e^5, about 148. Text is therefore ruled out,
         // and kBeg is the first of the tied timestamps.
         if (h.size() == 2) {
           lg[1001] = 5;
           for (int i = kBeg; i < V; i++) lg[i] = 3;
         }
       },
       {kBeg, 1000, kBeg}},
      {"blank suppressed only first",
       {kBeg},
       [](const std::vector<int>& h, float* lg) {
         // Both the end token and the blank, 220, outbid the script here, yet kBeg must come
         // first. One step later the same blank is allowed and beats the end token's 20.
         if (h.empty()) lg[kEot] = 30, lg[220] = 25;
         if (h.size() == 1) lg[220] = 25;
       },
       {kBeg, 220}},
      {"after a pair of timestamps comes text",
       {kBeg, 1000, kBeg + 50, kBeg + 50, kBeg + 60},
       [](const std::vector<int>& h, float* lg) {
         if (h.size() == 4) lg[1002] = 10;
       },
       {kBeg, 1000, kBeg + 50, kBeg + 50, 1002}},
  };
  for (const Case& c : cases) {
    Fake f;
    f.script = [&](int) { return c.script; };
    f.extra = [&](int, const std::vector<int>& h, float* lg) { c.extra(h, lg); };
    auto p = whisper::default_params();
    p.temperature_inc = 0;
    run(f, p);
    ASSERT_FALSE(f.fed.empty()) << c.what;
    const auto& fed = f.fed[0];
    ASSERT_GE(fed.size(), c.want_fed_prefix.size()) << c.what;
    // Only the prefix is compared, because decoding may go on after the step under test.
    EXPECT_EQ(std::vector<int>(fed.begin(), fed.begin() + long(c.want_fed_prefix.size())),
              c.want_fed_prefix)
        << c.what;
  }
}

TEST_F(Rules, RepetitionFailsEntropyThroughAllTemperatures) {
  Fake f;
  std::vector<int> s{kBeg};
  // Forty copies of one token have almost no entropy, which is how a looping decoder is
  // recognised, so each temperature in turn is rejected.
  for (int i = 0; i < 40; i++) s.push_back(1000);
  s.push_back(kBeg + 100);
  f.script = [&](int) { return s; };
  auto t = run(f, whisper::default_params());
  EXPECT_EQ(f.prompts, 1 + 5 * 5);  // greedy at 0, then five sampling decoders at 0.2 … 1.0
  ASSERT_FALSE(t.segments.empty());  // the last temperature's result is kept
}

TEST_F(Rules, StuckDecoderFailsAtTheStepLimit) {
  Fake f;
  f.script = [](int) {
    std::vector<int> s{kBeg};
    // The script is longer than the step limit, so the end token is never reached. Cycling through
    // 100 different tokens keeps this apart from the repetition case.
    for (int i = 0; i < 300; i++) s.push_back(1000 + i % 100);
    return s;
  };
  auto p = whisper::default_params();
  p.temperature_inc = 0;
  auto t = run(f, p);
  EXPECT_EQ(f.prompts, 1);
  EXPECT_EQ(f.steps, 448 / 2 - 4 - 1);  // 220 sampled tokens, the last one never fed
  EXPECT_TRUE(t.segments.empty());
  // The failed window is passed over and not encoded again.
  EXPECT_EQ(f.encodes, 1);
}

TEST_F(Rules, NoSpeechWindowIsSkipped) {
  for (bool silent : {true, false}) {
    Fake f;
    f.lift = 2;  // weak preferences: average log-probability far below −1
    f.script = [](int) { return std::vector<int>{kBeg, 1000, kBeg + 100}; };
    // Skipping takes both signs: a high no-speech probability and a poor average. With the flat
    // row the no-speech probability is just 1/51865, so the equally weak text is kept.
    if (silent) f.sot_row = [](float* lg) { lg[kNosp] = 20; };
    auto p = whisper::default_params();
    p.temperature_inc = 0;
    auto t = run(f, p);
    EXPECT_EQ(t.segments.empty(), silent);
  }
}

TEST_F(Rules, LanguageIdentificationIgnoresTranslate) {
  Fake f;
  f.extra = [](int, const std::vector<int>&, float* lg) {
    // The highest logit belongs to a token that is no language, so the choice must look at
    // language tokens alone.
    lg[kTranslate] = 30;
    lg[kSot + 1 + 2] = 10;  // de
    lg[kSot + 1] = 5;       // en
  };
  auto p = whisper::default_params();
  p.language = "auto";
  p.detect_language = true;
  auto t = run(f, p);
  EXPECT_EQ(t.lang_id, 2);
  EXPECT_STREQ(whisper::lang_str(t.lang_id), "de");
  ASSERT_EQ(t.lang_probs.size(), 99u);
  double s = 0;
  for (float v : t.lang_probs) s += v;
  EXPECT_NEAR(s, 1.0, 1e-5);
  // Detection ends after a single prompt; no text is decoded.
  EXPECT_EQ(f.prompts, 1);

  p.language = "klingon";
  p.detect_language = false;
  auto st = whisper::new_state(*model);
  EXPECT_FALSE(whisper::run_decoding(*model, **st, f, p, 1000, {}).ok());
  EXPECT_EQ(whisper::lang_id("german"), 2);
  // The name table reaches beyond this model, whose 99 languages have ids 0 to 98.
  EXPECT_EQ(whisper::lang_id("yue"), 99);
}

TEST_F(Rules, ProgressAbortAndEarlyStop) {
  // kBeg + 1500 is 30 s, so each window is used up whole. At a length of 6500 the windows start at
  // 0, 3000 and 6000, and the last segment has to be cut at 6500.
  auto script = [](int) { return std::vector<int>{kBeg, 1000, kBeg + 1500}; };
  {
    Fake f;
    f.script = script;
    std::vector<int> prog;
    auto p = whisper::default_params();
    p.progress = [&](int v) { prog.push_back(v); };
    auto t = run(f, p, 6500);
    EXPECT_EQ(f.encodes, 3);
    EXPECT_EQ(t.segments.size(), 3u);
    ASSERT_FALSE(prog.empty());
    EXPECT_TRUE(std::is_sorted(prog.begin(), prog.end()));
    EXPECT_EQ(prog.back(), 100);
    for (size_t i = 0; i < t.segments.size(); i++) {
      EXPECT_LE(t.segments[i].t0, t.segments[i].t1);
      EXPECT_LE(t.segments[i].t1, 6500);
      if (i) {
        EXPECT_LE(t.segments[i - 1].t1, t.segments[i].t0);
      }
    }
  }
  {
    Fake f;
    f.script = script;
    int polls = 0;
    auto p = whisper::default_params();
    p.abort = [&] { return ++polls > 3; };
    auto st = whisper::new_state(*model);
    auto r = whisper::run_decoding(*model, **st, f, p, 6500, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), whisper::kErrAborted);
    EXPECT_EQ(f.encodes, 1);  // stopped inside the first window
  }
  {
    Fake f;
    f.script = script;
    int windows = 0;
    auto p = whisper::default_params();
    // Returning false before the second window ends the call early but not as an error, unlike
    // abort: the first segment is still returned.
    p.encoder_begin = [&] { return ++windows < 2; };
    auto t = run(f, p, 6500);
    EXPECT_EQ(t.segments.size(), 1u);
  }
}

TEST_F(Rules, NoTimestampsAndSingleSegmentStayInsideTheAudio) {
  for (bool no_ts : {true, false}) {
    Fake f;
    f.script = [&](int) {
      return no_ts ? std::vector<int>{1000, 1001, kEot} : std::vector<int>{kBeg, 1000, kBeg + 50, kBeg + 50, 1001, kEot};
    };
    auto p = whisper::default_params();
    p.no_timestamps = no_ts;
    // The timestamp pair in the script would normally cut the text in two; with this set, both
    // words stay in one segment that runs to the end of the audio at 500.
    p.single_segment = !no_ts;
    auto t = run(f, p, 500);
    ASSERT_EQ(t.segments.size(), 1u);
    EXPECT_EQ(t.segments[0].t0, 0);
    EXPECT_EQ(t.segments[0].t1, 500);
    EXPECT_EQ(t.segments[0].text, " w1000 w1001");
  }
}

TEST_F(Rules, ShortInputGivesNoSegments) {
  Fake f;
  f.script = [](int) { return std::vector<int>{kBeg, 1000, kBeg + 10}; };
  EXPECT_TRUE(run(f, whisper::default_params(), 10).segments.empty());
  // At 10 units, or 0.1 s, the input is turned away before the encoder runs.
  EXPECT_EQ(f.encodes, 0);
}

TEST_F(Rules, TokenTimesFollowAnchorsAndStayOrdered) {
  whisper::Segment g;
  g.t0 = 100;
  g.t1 = 300;
  auto tok = [](int id, int tid, float pt) {
    whisper::Token t;
    t.id = id, t.tid = tid, t.pt = pt, t.ptsum = pt;
    return t;
  };
  // beg, two words, a word anchored at +1.00 s, then the closing timestamp.
  g.tokens = {tok(kBeg, kBeg, 1), tok(1000, kBeg, 0), tok(1001, kBeg, 0),
              tok(1002, kBeg + 50, 0.9f), tok(kBeg + 100, kBeg + 100, 1)};
  whisper::TimestampState ts;
  // With both thresholds at 0.01 only token 1002 among the words is trusted for its time: 100 + 50
  // × 2 = 200. Tokens 1000 and 1001 have probability 0 and must be fitted in before it.
  whisper::token_timestamps(*model, g, ts, {}, 0.01f, 0.01f);
  EXPECT_EQ(g.tokens[3].t0, 200);  // the anchor
  for (size_t i = 0; i < g.tokens.size(); i++) {
    EXPECT_GE(g.tokens[i].t0, 100);
    EXPECT_LE(g.tokens[i].t1, 300);
    EXPECT_LE(g.tokens[i].t0, g.tokens[i].t1);
    if (i) {
      EXPECT_LE(g.tokens[i - 1].t1, g.tokens[i].t0);
    }
  }
  EXPECT_EQ(ts.t_last, 300);
}

// Whole calls on a random model: well-formed output, repeatable, stoppable.
TEST(WhisperFull, RandomModel) {
  testmodel::Dims d;
  auto b = testmodel::build(d, true, 21, 0.5f);
  auto m = whisper::load_model_from_bytes(b.bytes);
  ASSERT_TRUE(m.ok()) << m.error();
  std::mt19937 rng(2);
  std::normal_distribution<float> nd(0, 0.1f);
  std::vector<float> x(16000 * 12);
  for (float& v : x) v = nd(rng);

  auto p = whisper::default_params();
  p.n_threads = 3;
  p.language = "auto";
  p.token_timestamps = true;
  // With no higher temperature to fall back on, the call stays greedy, so the second run can be
  // compared with the first.
  p.temperature_inc = 0;
  std::vector<int> prog;
  p.progress = [&](int v) { prog.push_back(v); };
  auto st = whisper::new_state(**m);
  auto r1 = whisper::full(**m, **st, p, x);
  ASSERT_TRUE(r1.ok()) << r1.error();
  ASSERT_NE(whisper::lang_str(r1->lang_id), nullptr);
  EXPECT_EQ(prog.back(), 100);
  EXPECT_TRUE(std::is_sorted(prog.begin(), prog.end()));
  const int64_t end_cs = int64_t(x.size()) * 100 / 16000;
  int64_t prev = 0;
  for (const auto& s : r1->segments) {
    EXPECT_LE(prev, s.t0);
    EXPECT_LE(s.t0, s.t1);
    EXPECT_LE(s.t1, end_cs);
    for (const auto& t : s.tokens) {
      EXPECT_GE(t.t0, s.t0);
      EXPECT_LE(t.t0, t.t1);
      EXPECT_LE(t.t1, s.t1);
    }
    prev = s.t1;
  }
  // Uses the same state again, so anything left over from the first call would show up as a
  // difference.
  auto r2 = whisper::full(**m, **st, p, x);
  ASSERT_TRUE(r2.ok());
  ASSERT_EQ(r1->segments.size(), r2->segments.size());
  for (size_t i = 0; i < r1->segments.size(); i++) {
    EXPECT_EQ(r1->segments[i].text, r2->segments[i].text);
    EXPECT_EQ(r1->segments[i].t0, r2->segments[i].t0);
  }

  int calls = 0;
  p.abort = [&] { return ++calls >= 1; };
  auto r3 = whisper::full(**m, **st, p, x);
  EXPECT_FALSE(r3.ok());
  EXPECT_EQ(calls, 1);

  // p still carries the abort callback that returns true, so empty input has to be reported ahead
  // of an abort.
  EXPECT_EQ(whisper::full(**m, **st, p, {}).error(), whisper::kErrEmpty);
  auto vocab_only = whisper::load_model_from_bytes(testmodel::build(d, false).bytes);
  ASSERT_TRUE(vocab_only.ok());
  // Takes fresh parameters, because the abort callback in p would make the call fail for the wrong
  // reason.
  EXPECT_FALSE(whisper::full(**vocab_only, **st, whisper::default_params(), x).ok());
}

}  // namespace
