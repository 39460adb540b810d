// A transcript of one document (or its selection): sentences, timed words, search,
// speakers, translation, and the texts behind every copy and save of its window.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/media.h"
#include "speech/speech.h"

namespace transcript {

struct Target {
  const char* code;
  const char* name;  // English; shown through i18n::tr
};
inline constexpr std::array<Target, 20> TARGETS{{
    {"en", "English"},      {"fr", "French"},
    {"es", "Spanish"},      {"de", "German"},
    {"it", "Italian"},      {"pt", "Portuguese"},
    {"nl", "Dutch"},        {"pl", "Polish"},
    {"ru", "Russian"},      {"uk", "Ukrainian"},
    {"tr", "Turkish"},      {"ar", "Arabic"},
    {"hi", "Hindi"},        {"id", "Indonesian"},
    {"vi", "Vietnamese"},   {"th", "Thai"},
    {"ja", "Japanese"},     {"ko", "Korean"},
    {"zh-Hans", "Chinese (Simplified)"}, {"zh-Hant", "Chinese (Traditional)"},
}};

struct Transcript {
  std::string name;
  size_t doc = 0;
  // editor::Doc::id of the transcribed document: the index moves when an earlier
  // document closes, so the host resolves this each frame (0: none recorded).
  uint64_t doc_id = 0;
  uint64_t start = 0;  // frame of the document where the transcribed part begins
  uint32_t rate = 44100;
  std::vector<speech::Segment> segments;
  std::string language;
  std::vector<std::pair<size_t, speech::Word>> words;  // (segment, word), in order
  std::string text;  // the plain text; the user may correct it in Edit Text
  std::string key;   // fx_app::doc_key of the document; empty when unknown
  std::optional<media::Timecode> timecode;
  bool use_timecode = true;
  std::string query, last_query;
  std::vector<std::pair<size_t, size_t>> hits;  // first and last word of each match
  size_t hit = 0;
  bool hit_shown = false;
  std::vector<std::string> speakers;
  std::vector<size_t> speaker_of;  // per segment; may be shorter than segments
  size_t speaker_count = 0;        // 0: automatic
  size_t target = 0;               // row of TARGETS
  std::optional<std::pair<std::string, std::vector<std::string>>> translation;
  std::optional<std::string> translation_error;
  std::string translation_route;  // how the translation was made, from its job's log
  speech::Job translation_job;
  // The target the running job was started with: a target changed meanwhile must
  // not relabel its result.
  size_t job_target = 0;
  enum class Shows : uint8_t { Original, Translation, Both };
  Shows view = Shows::Original;
  bool editing = false;
  bool open = true;
  bool keep_on_top = true;
  std::optional<size_t> anchor;
  bool dragging = false;
  std::optional<size_t> scroll_to;

  static Transcript new_(std::string name, size_t doc, uint64_t start, uint32_t rate,
                         std::vector<speech::Segment> segments, std::string language);

  void poll();
  void start_translation();
  void find_hits();

  std::string abs_time(double t) const;
  // Require first <= last < words.size().
  std::string timed_words(size_t first, size_t last) const;
  std::string timed_translation(size_t first, size_t last) const;
  std::vector<speech::Segment> segs_with_speakers() const;
  std::string timecoded_text() const;
  std::string srt_body(const std::vector<speech::Segment>& segs) const;
  std::optional<std::string> translated_srt() const;
  std::string full_text() const;
  std::string bilingual_text() const;
  // The translated lines joined by single spaces; empty without a translation.
  std::string translation_text() const;
  // The words first..=last joined by single spaces.
  std::string words_text(size_t first, size_t last) const;
  bool translation_view() const { return view == Shows::Translation && translation.has_value(); }

  // Frames of the document for transcript times: starts floor, ends ceil.
  std::pair<uint64_t, uint64_t> frames(double from, double to) const;
  std::pair<uint64_t, uint64_t> word_frames(size_t first, size_t last) const;
  // The words at least half inside the document selection [a, b), first and last.
  std::optional<std::pair<size_t, size_t>> covered_words(uint64_t a, uint64_t b) const;
  // One step through the hits (-1 or +1); the range to select, none without hits.
  // The first step after a search shows the first hit.
  std::optional<std::pair<uint64_t, uint64_t>> step_hit(int step);
  // A click on word k (with Shift: from the anchor); the range to select.
  std::pair<uint64_t, uint64_t> click_word(size_t k, bool shift);
  // The drag over word k from the anchor; the range to select.
  std::pair<uint64_t, uint64_t> drag_to(size_t k);
  // Per word: 0, 1 inside a hit, 2 inside the current shown hit.
  std::vector<uint8_t> mark_levels() const;
  // Names for every index of a new detection, keeping the old ones.
  void set_speakers(std::vector<size_t> of);
};

inline constexpr std::array<std::array<uint8_t, 3>, 6> SPEAKER_COLORS{{
    {110, 200, 255}, {255, 170, 90}, {140, 225, 140}, {230, 140, 230}, {255, 220, 100}, {170, 170, 255},
}};

// Lower case, every character that is not a letter or a digit a space, single spaces.
std::string norm(const std::string& text);
// The interface language, or the other of English and French when the transcript is
// already in it.
size_t default_target(const std::string& language);

// Times as the transcript shows them.
std::string clock_time(double t);     // 00:01:05.250
std::string subtitle_time(double t);  // 00:01:05,250

// Export file names from the document name.
std::string base_name(const std::string& name);

}  // namespace transcript
