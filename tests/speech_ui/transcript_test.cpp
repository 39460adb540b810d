/*
 * Builds transcripts from hand-made segments and checks what is derived from them: words, exported
 * text and subtitles, search hits, and the frame ranges that words stand for. Sample rates are
 * picked so that frames can be worked out by hand. The translation tests put a shell script in a
 * temporary folder, name it in QUILLON_TRANSLATE, call start_translation() and then poll() until
 * the job is gone. The interface language and that variable belong to the whole process, so a test
 * that sets one has to put it back for the tests after it.
 */
#include "speech_ui/transcript.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/i18n.h"
#include "core/wave_time.h"
#include "platform/process.h"
#include "../support/fixtures.h"

namespace {

using transcript::Transcript;

// With no words given, Transcript::new_() splits the text itself and spreads the segment's time
// over the pieces.
speech::Segment seg(std::string text, double a, double b, std::vector<speech::Word> words = {}) {
  return speech::Segment{std::move(text), a, b, std::move(words)};
}

// The five words are numbered through all segments: 0 and 1 in the first, 2 in the second, 3 and 4
// in the third. Tests that pass word numbers rely on this.
Transcript three() {
  return Transcript::new_("talk.wav", 0, 0, 48000,
                          {seg("Hello there.", 0, 2.5), seg("Fine.", 2.5, 4), seg("Bye now.", 4, 5.25)},
                          "en");
}

TEST(Transcript, NewBuildsWordsTextAndTarget) {
  Transcript t = Transcript::new_("a.wav", 3, 0, 44100,
                                  {seg("one two", 0, 2), seg("x", 2, 3, {{"three", 2, 2.5}, {"four!", 2.5, 3}})},
                                  "en");
  ASSERT_EQ(t.words.size(), 4u);
  // The first member is the index of the word's segment, the second the word itself.
  EXPECT_EQ(t.words[1].first, 0u);
  EXPECT_EQ(t.words[1].second.text, "two");
  EXPECT_DOUBLE_EQ(t.words[1].second.start, 1.0);  // split words share the time
  EXPECT_EQ(t.words[3].first, 1u);
  // The text is joined from the segments, not from the words: the second segment gives "x"
  // although its words are "three" and "four!".
  EXPECT_EQ(t.text, "one two x");
  EXPECT_EQ(t.target, 1u);
  EXPECT_TRUE(t.open && t.keep_on_top && t.use_timecode);
}

TEST(Transcript, SrtAndBilingualAreExact) {
  Transcript t = three();
  std::vector<speech::Segment> first(t.segments.begin(), t.segments.begin() + 1);
  // Only the segments passed in are written, numbered from 1.
  EXPECT_EQ(t.srt_body(first), "1\n00:00:00,000 --> 00:00:02,500\nHello there.\n\n");
  t.segments[0].text = "Hello.";
  t.segments[1].text = "Thanks.";
  t.translation.emplace("fr", std::vector<std::string>{"Bonjour.", "Merci."});  // fewer lines than segments
  // The third segment has no translated line, so it is left out whole, its original text too.
  EXPECT_EQ(t.bilingual_text(), "[00:00:00.000]\nHello.\nBonjour.\n\n[00:00:02.500]\nThanks.\nMerci.\n");
  EXPECT_EQ(*t.translated_srt(),
            "1\n00:00:00,000 --> 00:00:02,500\nBonjour.\n\n2\n00:00:02,500 --> 00:00:04,000\nMerci.\n\n");
  // Words of segments 1 and 2; segment 2 has no line.
  EXPECT_EQ(t.timed_translation(2, 3), "[00:00:02.500 → 00:00:04.000] Merci.");
  EXPECT_EQ(t.translation_text(), "Bonjour. Merci.");
  t.translation.reset();
  EXPECT_FALSE(t.translated_srt());
  EXPECT_EQ(t.timed_translation(0, 1), "");
}

TEST(Transcript, FfmpegReadsTheSubtitlesBack) {
  if (!fixtures::on_path("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  fixtures::TempDir dir;
  const std::string path = dir / "t.srt";
  Transcript t = three();
  const std::string srt = t.srt_body(t.segs_with_speakers());
  fixtures::write_file(path, std::vector<uint8_t>(srt.begin(), srt.end()));
  platform::process::Options o;
  o.timeout_s = 60;
  // The converted subtitles go to standard output, and "-v error" keeps other messages out of the
  // error text shown on failure.
  auto r = platform::process::run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "srt", "-"}, o);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->ok()) << r->err;
  // ffmpeg numbers and times the cues itself; the three come back as written.
  EXPECT_EQ(r->out, srt);
}

TEST(Transcript, SpeakersInFullTextAndExports) {
  Transcript t = Transcript::new_("x", 0, 0, 1, {seg("s1", 0, 1), seg("s2", 1, 2), seg("s3", 2, 3)}, "en");
  t.speakers = {"A", "B"};
  // One entry fewer than there are segments: s3 has no speaker and gets a paragraph of its own
  // without a name.
  t.speaker_of = {0, 1};
  EXPECT_EQ(t.full_text(), "A: s1\n\nB: s2\n\ns3");
  EXPECT_EQ(t.timecoded_text(),
            "[00:00:00.000 → 00:00:01.000] A: s1\n[00:00:01.000 → 00:00:02.000] B: s2\n"
            "[00:00:02.000 → 00:00:03.000] s3");
  t.speaker_of = {0, 0};
  // Neighbouring segments of one speaker share a paragraph and a single name.
  EXPECT_EQ(t.full_text(), "A: s1 s2\n\ns3");
  t.speaker_of = {0, 5, 5};  // a speaker past the names: no prefix in exports, empty label in text
  EXPECT_EQ(t.segs_with_speakers()[1].text, "s2");
  EXPECT_EQ(t.full_text(), "A: s1\n\n: s2 s3");
  t.editing = true;
  t.text = "corrected";
  // While editing, the edited text is returned as it stands, without speaker names.
  EXPECT_EQ(t.full_text(), "corrected");
}

TEST(Transcript, OffsetAndTimecode) {
  // The transcribed range starts 60 s into the sound. Absolute times include this offset, but
  // without a timecode the subtitles still count from zero.
  Transcript t = Transcript::new_("x.wav", 0, 60 * 48000, 48000, {seg("Hi.", 0, 1.5)}, "en");
  EXPECT_EQ(t.abs_time(0), "00:01:00.000");
  EXPECT_EQ(t.srt_body(t.segments), "1\n00:00:00,000 --> 00:00:01,500\nHi.\n\n");
  // 25 * 3600 frames at 25 a second are one hour; the 60 s offset brings the first word to
  // 01:01:00:00.
  t.timecode = media::Timecode{25 * 3600, 25, 25, 1, false};  // 01:00:00:00
  EXPECT_EQ(t.abs_time(0), "01:01:00:00");
  EXPECT_EQ(t.srt_body(t.segments), "1\n01:01:00,000 --> 01:01:01,500\nHi.\n\n");
  // The end at 1.5 s falls on frame 12.5 of 25, shown as 12; the subtitles above keep the full 500
  // ms.
  EXPECT_EQ(t.timed_words(0, 0), "[01:01:00:00 → 01:01:01:12] Hi.");
  t.use_timecode = false;
  EXPECT_EQ(t.abs_time(0), "00:01:00.000");
  EXPECT_EQ(t.srt_body(t.segments), "1\n00:00:00,000 --> 00:00:01,500\nHi.\n\n");
  Transcript z = Transcript::new_("x", 0, 5, 0, {seg("a", 0, 1)}, "en");  // rate 0 counts as 1
  EXPECT_EQ(z.abs_time(0), "00:00:05.000");
}

TEST(Transcript, FindHits) {
  struct Case {
    std::string query;
    // First and last word of each match. The words are Well 0, hello 1, world! 2, aaa 3 and
    // concatenate 4, and a word is listed once for each match in it, so "l" lists 0 twice.
    std::vector<std::pair<size_t, size_t>> want;
  };
  Transcript t = Transcript::new_("x", 0, 0, 1, {seg("Well hello", 0, 1), seg("world! aaa concatenate", 1, 2)}, "en");
  const Case cases[] = {
      {"Hello, WORLD", {{1, 2}}},  // across the sentence boundary
      {"aa", {{3, 3}}},            // no overlapping matches
      {"cat", {{4, 4}}},
      {"?!,", {}},
      {"", {}},
      {"l", {{0, 0}, {0, 0}, {1, 1}, {1, 1}, {2, 2}}},
  };
  for (const Case& c : cases) {
    t.query = c.query;
    // Stale values, to show that a new search goes back to the first hit and marks it as not yet
    // shown.
    t.hit = 3;
    t.hit_shown = true;
    t.find_hits();
    EXPECT_EQ(t.hits, c.want) << c.query;
    EXPECT_EQ(t.last_query, c.query);
    EXPECT_EQ(t.hit, 0u);
    EXPECT_FALSE(t.hit_shown);
  }
  // Punctuation turns into spaces, runs of spaces shrink to one, the ends are trimmed and letters
  // are lowered, accented ones included.
  EXPECT_EQ(transcript::norm("It's 5 o'clock!"), "it s 5 o clock");
  EXPECT_EQ(transcript::norm("  ÉTÉ—Straße  "), "été straße");
}

TEST(Transcript, DefaultTarget) {
  struct Case {
    i18n::Lang lang;
    const char* code;
    size_t want;
  };
  // Speech in the interface's own language gets a different target: with an English interface
  // German gives 0 and English 1. The code has to match in full, so "eng" does not count as
  // English.
  const Case cases[] = {{i18n::Lang::En, "de", 0}, {i18n::Lang::En, "en", 1}, {i18n::Lang::Fr, "fr", 0},
                        {i18n::Lang::Fr, "ja", 1}, {i18n::Lang::En, "eng", 0}};
  for (const Case& c : cases) {
    i18n::LANG = c.lang;
    EXPECT_EQ(transcript::default_target(c.code), c.want) << c.code;
  }
  i18n::LANG = i18n::Lang::En;
}

TEST(Transcript, NamesAndShortTime) {
  EXPECT_EQ(transcript::base_name("interview.final.wav"), "interview.final");
  EXPECT_EQ(transcript::base_name(""), "transcript");
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD.
  EXPECT_EQ(transcript::base_name("a\xff.wav"), "a\xEF\xBF\xBD");
  // Rounding to tenths has to carry into the minutes: 59.96 must not read 0:60.0.
  EXPECT_EQ(wave::fmt_short(59.96), "1:00.0");
  EXPECT_EQ(wave::fmt_short(65.3), "1:05.3");
}

TEST(Transcript, PollLabelsWithTheStartingTarget) {
  fixtures::TempDir dir;
  const std::string helper = dir / "h";
  // Stands in for the translator: it reads all its input before answering, then prints a JSON
  // array with one string for each segment.
  const std::string s = "#!/bin/sh\ncat >/dev/null; echo '[\"a\",\"b\",\"c\"]'\n";
  fixtures::write_file(helper, std::vector<uint8_t>(s.begin(), s.end()));
  std::filesystem::permissions(helper, std::filesystem::perms(0755));
  setenv("QUILLON_TRANSLATE", helper.c_str(), 1);
  Transcript t = three();
  t.target = 3;  // German
  t.translation_error = "old";
  t.start_translation();
  EXPECT_FALSE(t.translation_error);
  t.target = 1;  // changed while the job runs
  fixtures::wait_until([&] {
    t.poll();
    return !t.translation_job;
  });
  // Done before the first ASSERT, which would leave the test at once and keep the variable set for
  // later tests.
  unsetenv("QUILLON_TRANSLATE");
  ASSERT_FALSE(t.translation_job);
  ASSERT_TRUE(t.translation);
  // The label is the target at the start, 3, and not the 1 set while the job ran.
  EXPECT_EQ(t.translation->first, "de");
  EXPECT_EQ(t.translation->second, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(t.view, transcript::Transcript::Shows::Both);
}

// The helper is asked from the recogniser's language, English when none is known,
// and the chain it reports stays with the translation.
TEST(Transcript, TranslatesFromTheDetectedLanguageAndKeepsTheChain) {
  fixtures::TempDir dir;
  const std::string helper = dir / "h", args = dir / "args";
  // The script records its two arguments in a file, reports the chain on standard error and prints
  // the translation on standard output.
  const std::string s = "#!/bin/sh\necho \"$1 $2\" > '" + args +
                        "'\ncat >/dev/null; echo 'chain: fr es' >&2; echo '[\"a\",\"b\",\"c\"]'\n";
  fixtures::write_file(helper, std::vector<uint8_t>(s.begin(), s.end()));
  std::filesystem::permissions(helper, std::filesystem::perms(0755));
  setenv("QUILLON_TRANSLATE", helper.c_str(), 1);
  for (auto [language, asked] : {std::pair{"fr", "fr es\n"}, std::pair{"auto", "en es\n"}, std::pair{"", "en es\n"}}) {
    Transcript t = three();
    t.language = language;
    t.target = 2;  // Spanish
    t.start_translation();
    // Gives up after 500 rounds of 10 ms, about 5 s; the check below then fails instead of the
    // test hanging.
    for (int k = 0; k < 500 && t.translation_job; ++k) {
      t.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(t.translation) << language;
    std::vector<uint8_t> got = fixtures::read_file(args);
    EXPECT_EQ(std::string(got.begin(), got.end()), asked) << language;
    // The route follows the chain the helper reports, so it names French even where English was
    // asked for.
    EXPECT_EQ(t.translation_route, "French → Spanish (Apertium)");
  }
  unsetenv("QUILLON_TRANSLATE");
}

TEST(Transcript, CoveredWords) {
  // At 48 kHz the word "b" lies on frames 48,000–72,000.
  Transcript t = Transcript::new_("x", 0, 0, 48000,
                                  {seg("x", 0, 2, {{"a", 0, 1}, {"b", 1, 1.5}, {"c", 1.5, 2}})}, "en");
  struct Case {
    uint64_t a, b;
    std::optional<std::pair<size_t, size_t>> want;
  };
  // A word counts when at least half of its own frames lie in the range. "b" has 24000 frames, so
  // 12000 are enough, while 60000 to 69600 covers only 9600.
  const Case cases[] = {
      {48000, 60000, std::pair<size_t, size_t>{1, 1}},  // 12,000 covered frames: half
      {48000, 59999, std::nullopt},                       // 11,999: less than half
      {60000, 69600, std::nullopt},                       // 40 %
      {0, 24000, std::pair<size_t, size_t>{0, 0}},        // 50 %
      {0, 96000, std::pair<size_t, size_t>{0, 2}},
      {5, 5, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(t.covered_words(c.a, c.b), c.want) << c.a << "-" << c.b;
  // With an offset the words move with the transcribed range.
  t.start = 1000;
  EXPECT_EQ(t.covered_words(49000, 61000), (std::pair<size_t, size_t>{1, 1}));
}

TEST(Transcript, StepsClicksAndMarks) {
  Transcript t = Transcript::new_("x", 0, 0, 10,
                                  {seg("x", 0, 3, {{"go", 0.01, 1}, {"on", 1, 2}, {"go", 2, 2.95}})}, "en");
  // Before any search there is no hit to step to.
  EXPECT_FALSE(t.step_hit(1));
  t.query = "go";
  t.find_hits();
  ASSERT_EQ(t.hits.size(), 2u);
  EXPECT_EQ(t.step_hit(1), (std::pair<uint64_t, uint64_t>{0, 10}));  // first step: hit 1, floor/ceil
  EXPECT_EQ(t.hit, 0u);
  EXPECT_EQ(t.scroll_to, 0u);
  // At 10 frames a second 2 to 2.95 s is 20 to 29.5, and the end rounds up to 30.
  EXPECT_EQ(t.step_hit(1), (std::pair<uint64_t, uint64_t>{20, 30}));
  EXPECT_EQ(t.step_hit(1), (std::pair<uint64_t, uint64_t>{0, 10}));  // wraps forward
  EXPECT_EQ(t.step_hit(-1), (std::pair<uint64_t, uint64_t>{20, 30}));  // and backward
  // One level for each word: 0 for no hit, 1 for a hit, 2 for the current one, here the last "go"
  // after the step back.
  EXPECT_EQ(t.mark_levels(), (std::vector<uint8_t>{1, 0, 2}));
  // Click a word, then Shift-click an earlier one.
  EXPECT_EQ(t.click_word(2, false), (std::pair<uint64_t, uint64_t>{20, 30}));
  // The range runs from the anchor, word 2, back to the clicked word, with both included. The
  // anchor stays, so the drag below extends from it too.
  EXPECT_EQ(t.click_word(1, true), (std::pair<uint64_t, uint64_t>{10, 30}));
  EXPECT_EQ(t.anchor, 2u);
  EXPECT_EQ(t.drag_to(0), (std::pair<uint64_t, uint64_t>{0, 30}));
}

TEST(Transcript, DetectedSpeakersKeepNames) {
  Transcript t = three();
  t.speakers = {"Ann"};
  // The highest number, 2, calls for three names: "Ann" is kept and the others are filled in
  // counting from 1, even for speaker 1, whom no segment uses.
  t.set_speakers({0, 2, 0});
  EXPECT_EQ(t.speakers, (std::vector<std::string>{"Ann", "Speaker 2", "Speaker 3"}));
  // With no speakers detected the names go as well, including those kept before.
  t.set_speakers({});
  EXPECT_TRUE(t.speakers.empty());
}

}  // namespace
