/*
 * Turns recognised segments into the texts, word ranges and document frames that a transcript
 * window works with. new_ derives the words and plain text from the segments. start_translation
 * hands the segment texts to a job, and repeated calls to poll pick up its outcome. find_hits must
 * run again after the query or words change, because step_hit and mark_levels use the word indexes
 * it stored. Segment times count from the start of the transcribed part; abs_time and frames add
 * that start to place them in the document.
 */
#include "speech_ui/transcript.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/paths.h"
#include "base/text.h"
#include "base/i18n.h"
#include "core/wave_time.h"
#include "speech/translate.h"

namespace transcript {

Transcript Transcript::new_(std::string name, size_t doc, uint64_t start, uint32_t rate,
                            std::vector<speech::Segment> segments, std::string language) {
  Transcript t;
  t.name = std::move(name);
  t.doc = doc;
  t.start = start;
  t.rate = rate;
  t.segments = std::move(segments);
  t.language = std::move(language);
  // Each word keeps the index of its segment, which timed_translation later uses to find the
  // translated lines.
  for (size_t i = 0; i < t.segments.size(); ++i)
    for (speech::Word& w : t.segments[i].words_or_split()) t.words.emplace_back(i, std::move(w));
  t.text = speech::plain_text(t.segments);
  t.target = default_target(t.language);
  return t;
}

void Transcript::start_translation() {
  // at() throws when target is not a row of TARGETS.
  const Target& row = TARGETS.at(target);
  std::vector<std::string> lines;
  lines.reserve(segments.size());
  // One line per segment, in order: the translated lines are matched back to segments by index
  // alone.
  for (const speech::Segment& s : segments) lines.push_back(s.text);
  translation_error.reset();
  job_target = target;
  // The language the recogniser found; English when it found none.
  const std::string from = language.empty() || language == "auto" ? "en" : language;
  translation_job = translate::translate(std::move(lines), from, row.code);
}

void Transcript::poll() {
  if (!translation_job) return;
  std::optional<speech::Outcome> o = speech::take_outcome(translation_job);
  if (!o) return;
  std::string log;
  {
    // The inner scope releases the mutex before the reset below; the mutex belongs to the job,
    // which that reset may destroy.
    std::lock_guard lock(translation_job->mu);
    log = translation_job->log;
  }
  translation_job.reset();
  if (o->error) translation_error = std::move(*o->error);
  // The pointer form of any_cast gives null for another result type, so a failed job leaves an
  // earlier translation and the view as they were.
  if (auto* tr = std::any_cast<speech::result::Translation>(&o->result)) {
    translation.emplace(TARGETS.at(job_target).code, std::move(tr->lines));
    translation_route = std::move(log);
    view = Shows::Both;
  }
}

// Separators are only remembered and written before the next letter or digit, so none lead, trail
// or double: "Don't  stop!" becomes "don t stop".
std::string norm(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  bool space = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(in.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(in.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    // Stepping one byte keeps the loop moving past bad input.
    if (n <= 0) {  // an invalid byte counts as a separator
      n = 1;
      c = ' ';
    }
    p += n;
    left -= n;
    c = utf8proc_tolower(c);
    const utf8proc_category_t cat = utf8proc_category(c);
    const bool alnum = (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
                       (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
    if (!alnum) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    utf8proc_uint8_t buf[4];
    out.append(reinterpret_cast<const char*>(buf), size_t(utf8proc_encode_char(c, buf)));
  }
  return out;
}

// Searches the normalised words joined into one string, so a query can span words. owner gives the
// word index for each byte of it. With "Hello," "big" "world" the string is "hello big world"; the
// query "o b" matches bytes 4 to 6, whose owners give the hit (0, 1).
void Transcript::find_hits() {
  last_query = query;
  hits.clear();
  hit = 0;
  hit_shown = false;
  const std::string q = norm(query);
  if (q.empty()) return;
  std::string all;
  std::vector<size_t> owner;
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string w = norm(words[k].second.text);
    // A word of pure punctuation adds nothing, so a phrase still matches across a lone dash.
    if (w.empty()) continue;
    if (!all.empty()) {
      all += ' ';
      owner.push_back(k);
    }
    all += w;
    owner.insert(owner.end(), w.size(), k);
  }
  for (size_t p = 0;;) {
    const size_t s = all.find(q, p);
    if (s == std::string::npos) break;
    hits.emplace_back(owner[s], owner[s + q.size() - 1]);
    // Continuing after the match keeps hits from overlapping.
    p = s + q.size();
  }
}

size_t default_target(const std::string& language) {
  // The interface counts as English when "File" translates to itself. The numbers returned are
  // rows of TARGETS, 0 for English and 1 for French, so reordering that table breaks this
  // function.
  const bool english = std::string_view(i18n::tr("File")) == "File";
  if (english) return language == "en" ? 1 : 0;
  return language == "fr" ? 0 : 1;
}

std::string clock_time(double t) { return wave::fmt_time(t); }
std::string subtitle_time(double t) { return speech::srt_time(t); }

std::string Transcript::abs_time(double t) const {
  // A part starting at frame 88200 with rate 44100 puts t = 1.5 at 3.5 s. The maximum avoids
  // dividing by a zero rate.
  const double a = t + double(start) / double(std::max<uint32_t>(rate, 1));
  if (timecode && use_timecode) return timecode->at(a);
  return clock_time(a);
}

std::string Transcript::words_text(size_t first, size_t last) const {
  std::string out;
  for (size_t k = first; k <= last && k < words.size(); ++k) {
    if (k > first) out += ' ';
    out += words[k].second.text;
  }
  return out;
}

std::string Transcript::timed_words(size_t first, size_t last) const {
  return fmt::format("[{} → {}] {}", abs_time(words[first].second.start),
                     abs_time(words[last].second.end), words_text(first, last));
}

std::string Transcript::timed_translation(size_t first, size_t last) const {
  if (!translation) return {};
  const std::vector<std::string>& lines = translation->second;
  std::string out;
  // Translation exists per segment, so a few words of a sentence bring its whole translated line.
  for (size_t k = words[first].first; k <= words[last].first && k < segments.size(); ++k) {
    if (k >= lines.size()) continue;
    if (!out.empty()) out += '\n';
    out += fmt::format("[{} → {}] {}", abs_time(segments[k].start), abs_time(segments[k].end), lines[k]);
  }
  return out;
}

std::vector<speech::Segment> Transcript::segs_with_speakers() const {
  std::vector<speech::Segment> out = segments;
  for (size_t j = 0; j < out.size() && j < speaker_of.size(); ++j)
    if (speaker_of[j] < speakers.size())
      out[j].text = fmt::format("{}: {}", speakers[speaker_of[j]], segments[j].text);
  return out;
}

std::string Transcript::timecoded_text() const {
  std::string out;
  for (const speech::Segment& s : segs_with_speakers()) {
    if (!out.empty()) out += '\n';
    out += fmt::format("[{} → {}] {}", abs_time(s.start), abs_time(s.end), text::trim(s.text));
  }
  return out;
}

std::string Transcript::srt_body(const std::vector<speech::Segment>& segs) const {
  // Without a timecode in use, the segment times are written as they are.
  if (!(timecode && use_timecode)) return speech::srt(segs);
  const double fps = double(timecode->num) / double(std::max<uint32_t>(timecode->den, 1));
  // Both offsets are in seconds: a timecode start of 90000 at 25/1 gives 3600, and a part starting
  // at frame 88200 with rate 44100 adds 2, so every time moves by 3602.
  const double d = double(timecode->start) / (fps > 0 ? fps : 1.0) +
                   double(start) / double(std::max<uint32_t>(rate, 1));
  std::vector<speech::Segment> shifted = segs;
  for (speech::Segment& s : shifted) {
    s.start += d;
    s.end += d;
  }
  return speech::srt(shifted);
}

std::optional<std::string> Transcript::translated_srt() const {
  if (!translation) return std::nullopt;
  const std::vector<std::string>& lines = translation->second;
  std::vector<speech::Segment> segs;
  for (size_t k = 0; k < segments.size() && k < lines.size(); ++k)
    segs.push_back({lines[k], segments[k].start, segments[k].end, {}});
  return srt_body(segs);
}

std::string Transcript::full_text() const {
  // Without speakers, or during editing, the stored text is returned; otherwise the text is
  // rebuilt from the segments.
  if (speaker_of.empty() || editing) return text;
  std::string out;
  bool started = false, unlabelled = false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& seg = segments[i].text;
    if (i < speaker_of.size()) {
      const size_t s = speaker_of[i];
      // Neighbouring segments of one speaker share a paragraph: speakers 0, 0, 1 give two
      // paragraphs, the first holding two segments.
      if (started && i > 0 && speaker_of[i - 1] == s) {
        out += ' ';
        out += seg;
      } else {
        if (!out.empty()) out += "\n\n";
        out += fmt::format("{}: {}", s < speakers.size() ? speakers[s] : std::string(), seg);
        started = true;
      }
    } else if (!unlabelled) {
      if (!out.empty()) out += "\n\n";
      out += seg;
      unlabelled = true;
    } else {
      out += ' ';
      out += seg;
    }
  }
  return out;
}

std::string Transcript::translation_text() const {
  if (!translation) return {};
  std::string out;
  for (size_t k = 0; k < translation->second.size(); ++k) {
    if (k) out += ' ';
    out += translation->second[k];
  }
  return out;
}

std::string Transcript::bilingual_text() const {
  if (!translation) return {};
  const std::vector<std::string>& lines = translation->second;
  std::string out;
  for (size_t k = 0; k < segments.size() && k < lines.size(); ++k) {
    if (k) out += '\n';
    out += fmt::format("[{}]\n{}\n{}\n", abs_time(segments[k].start), segments[k].text, lines[k]);
  }
  return out;
}

std::string base_name(const std::string& name) {
  const std::string stem = paths::stem(name);
  return stem.empty() ? "transcript" : stem;
}

}  // namespace transcript

namespace transcript {

std::pair<uint64_t, uint64_t> Transcript::frames(double from, double to) const {
  auto at = [&](double t, bool up) {
    const double f = (up ? std::ceil(t * double(rate)) : std::floor(t * double(rate)));
    // The test comes before the cast because converting a negative, NaN or infinite value to
    // uint64_t is undefined; those give start itself. At rate 8000 and start 100, 0.0101 s is 80.8
    // frames, so an end lands on 181.
    return start + (f > 0 && std::isfinite(f) ? uint64_t(f) : 0);
  };
  return {at(from, false), at(to, true)};
}

std::pair<uint64_t, uint64_t> Transcript::word_frames(size_t first, size_t last) const {
  // words must not be empty, or size() - 1 wraps and the clamping protects nothing. click_word and
  // drag_to share this condition.
  const size_t n = words.size() - 1;
  return frames(words[std::min(first, n)].second.start, words[std::min(last, n)].second.end);
}

std::optional<std::pair<size_t, size_t>> Transcript::covered_words(uint64_t a, uint64_t b) const {
  if (a >= b || words.empty()) return std::nullopt;
  std::optional<std::pair<size_t, size_t>> out;
  for (size_t k = 0; k < words.size(); ++k) {
    const auto [ws, we] = frames(words[k].second.start, words[k].second.end);
    const uint64_t lo = std::max(a, ws), hi = std::min(b, we);
    const uint64_t overlap = hi > lo ? hi - lo : 0;
    // A length of at least 1 keeps a word of no length from counting as covered. For a word at
    // [100, 200), a selection from 150 overlaps 50 frames and takes it; one from 151 overlaps 49
    // and does not.
    const uint64_t len = we - ws <= 1 ? 1 : we - ws;
    if (2 * overlap < len) continue;
    if (!out) out.emplace(k, k);
    out->second = k;
  }
  return out;
}

std::optional<std::pair<uint64_t, uint64_t>> Transcript::step_hit(int step) {
  if (hits.empty()) return std::nullopt;
  const auto n = int64_t(hits.size());
  // Adding n before the second remainder wraps a backward step: from hit 0 of 3, -1 gives 2. Until
  // a hit has been shown, the step is ignored.
  if (hit_shown) hit = size_t(((int64_t(hit) + step) % n + n) % n);
  hit = std::min(hit, hits.size() - 1);
  hit_shown = true;
  scroll_to = std::min(hits[hit].first, words.size() - 1);
  return word_frames(hits[hit].first, hits[hit].second);
}

std::pair<uint64_t, uint64_t> Transcript::click_word(size_t k, bool shift) {
  // Shift-clicks leave an existing anchor alone, so several in a row all extend from the same
  // word: with anchor 5, a Shift-click on 2 selects words 2 to 5.
  if (!shift || !anchor) anchor = k;
  const size_t from = shift ? *anchor : k;
  return word_frames(std::min(from, k), std::max(from, k));
}

std::pair<uint64_t, uint64_t> Transcript::drag_to(size_t k) {
  const size_t from = anchor.value_or(k);
  return word_frames(std::min(from, k), std::max(from, k));
}

std::vector<uint8_t> Transcript::mark_levels() const {
  std::vector<uint8_t> m(words.size(), 0);
  if (words.empty()) return m;
  const size_t last = words.size() - 1;
  for (const auto& [a, b] : hits)
    for (size_t k = std::min(a, last); k <= std::min(b, last); ++k) m[k] = 1;
  // Runs after the loop over all hits so that 2 replaces the 1 already set on the current hit.
  if (hit_shown && hit < hits.size())
    for (size_t k = std::min(hits[hit].first, last); k <= std::min(hits[hit].second, last); ++k) m[k] = 2;
  return m;
}

void Transcript::set_speakers(std::vector<size_t> of) {
  speaker_of = std::move(of);
  size_t n = 0;
  // The highest index decides the number of names: for indexes 0, 2, 1 and one old name "Host",
  // the list becomes "Host", "Speaker 2", "Speaker 3" in English. Names beyond that number are
  // dropped.
  for (size_t s : speaker_of) n = std::max(n, s + 1);
  const size_t kept = std::min(n, speakers.size());
  speakers.resize(kept);
  for (size_t i = kept; i < n; ++i) speakers.push_back(fmt::format("{} {}", i18n::tr("Speaker"), i + 1));
}

}  // namespace transcript
