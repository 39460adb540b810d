// Transcription jobs: the sound made mono 16 kHz, the engine run on a worker with
// progress and stopping, its tokens turned into sentences and words; SRT and text.
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <span>
#include <system_error>
#include <thread>
#include <variant>

#include "base/text.h"
#include "base/i18n.h"
#include "speech/engine/whisper_engine.h"
#include "speech/speech.h"

namespace speech {

namespace fs = std::filesystem;

namespace {

std::string lossy(std::string_view bytes) {
  return text::utf8_lossy(bytes, text::Lossy::PerSequence);
}

// The worker sets messages while the caller already holds the same job, so the assignment is made
// under the job's mutex.
void set_message(const Job& job, std::string_view m) {
  std::lock_guard<std::mutex> l(job->mu);
  job->message = m;
}

// "Label: detail" with the label translated (its colon comes with it).
std::string labelled(const char* label, std::string_view detail) {
  return fmt::format("{} {}", i18n::tr(label), i18n::tr(detail));
}

using Ended = std::variant<result::Transcript, std::string>;

// Everything the engine holds lives in this scope, so it is released on every
// exit before the job is finished.
Ended decode(const Job& job, std::span<const float> samples, const std::string& path,
             const std::string& language, bool translate) {
  set_message(job, i18n::tr("Checking the speech model…"));
  // The message goes up first because verify_model waits for the checksum.
  if (Status ok = verify_model(path); !ok) return ok.error();
  set_message(job, i18n::tr("Loading the speech model…"));
  // lossy changes a path only when it is not valid UTF-8, so a difference here means a path that
  // cannot be passed on as text.
  if (lossy(path) != path) return std::string(i18n::tr("Bad model path"));
  auto model = whisper::load_model(path);
  if (!model) return labelled("Could not load the model:", model.error());
  // Declared after the model so that it is destroyed before it on every return.
  auto state = whisper::new_state(**model);
  if (!state) return labelled("Could not start Whisper:", state.error());

  whisper::FullParams p = whisper::default_params(whisper::Sampling::greedy);
  p.best_of = 1;
  p.language = language;
  p.translate = translate;
  p.token_timestamps = true;
  p.n_threads = threads_available(8, 4);
  // Both callbacks capture locals of this function by reference, so they must not be called once
  // decode has returned.
  p.abort = [&] { return cancelled(job); };
  const std::string working(i18n::tr("Transcribing…"));
  p.progress = [&](int pct) {
    // The text is built before locking to keep the lock short. Progress and message then change
    // together, so a reader holding the mutex sees a matching pair: 45 gives 0.45 and "… 45 %".
    std::string m = fmt::format("{} {} %", working, pct);
    std::lock_guard<std::mutex> l(job->mu);
    job->progress = float(pct) / 100.0f;
    job->message = std::move(m);
  };
  set_message(job, working);
  auto r = whisper::full(**model, **state, p, samples);
  // A stop asked for while the decoder was finishing still counts.
  if (cancelled(job)) return std::string(STOPPED);
  // Reached only when no stop was asked for, so an error that comes from the abort callback is
  // reported as STOPPED and not as a failure.
  if (!r) return labelled("Transcription failed:", r.error());
  // Token texts are looked up in the model, so the sentences must be built while it is still
  // loaded.
  result::Transcript t{segments_from(**model, *r), language_of(*r, language, translate)};
  return Ended(std::move(t));
}

}  // namespace

// With cap 8 and unknown 4, 16 processors give 8, 2 give 2, and an unreadable count gives 4.
// `unknown` is returned as it is, without applying the cap.
int threads_available(int cap, int unknown) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  // Process id 0 means the caller. When the call fails n stays 0 and the count falls back to
  // hardware_concurrency, which may itself answer 0.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = int(std::thread::hardware_concurrency());
  return n > 0 ? std::min(n, cap) : unknown;
}

void run_whisper(const Job& job, std::vector<float> samples, const std::string& model_path,
                 const std::string& language, bool translate) {
  Ended e = decode(job, samples, model_path, language, translate);
  samples = {};
  // The variant's type picks the ending: a Transcript finishes the job with a result, a string
  // with an error text or STOPPED.
  if (auto* r = std::get_if<result::Transcript>(&e)) return finish(job, std::move(*r));
  finish(job, std::move(std::get<std::string>(e)));
}

Job transcribe(const audio::Buffer& sound, WhisperModel model, const std::string& language,
               bool translate) {
  Job job = new_job(std::string(i18n::tr("Preparing audio…")));
  std::vector<float> samples;
  // An empty sound, or a conversion that yields no channel, leaves the samples empty. The worker
  // is started all the same, so the job still gets its ending there.
  if (sound.len() > 0) {
    audio::Buffer mono = sound.conform(1, uint32_t(whisper::kSampleRate));
    if (!mono.chans.empty()) samples = std::move(mono.chans[0]);
  }
  // The folder is read here, on the caller's thread, like every other setting.
  std::string path = (fs::path(models_dir()) / file_name(model)).string();
  // The worker owns copies or moved values of everything it uses, so the caller's sound and
  // strings may go away once this function returns. It is mutable so that the samples can be moved
  // on.
  spawn(job, [job, samples = std::move(samples), path = std::move(path), language, translate]() mutable {
    run_whisper(job, std::move(samples), path, language, translate);
  });
  return job;
}

// Engine times are hundredths of a second, so 150 becomes 1.5. The pieces " Hel", "lo", " you"
// become the words "Hello" and "you".
std::vector<Segment> segments_from(const whisper::Model& m, const whisper::Transcript& t) {
  const int eot = whisper::specials(m).eot;
  std::vector<Segment> out;
  for (const whisper::Segment& s : t.segments) {
    std::string text(text::trim(lossy(s.text)));
    // A sentence of white space only is dropped with its tokens, so the result can be shorter than
    // t.segments.
    if (text.empty()) continue;
    Segment seg;
    seg.text = std::move(text);
    seg.start = double(s.t0) / 100.0;
    seg.end = double(s.t1) / 100.0;
    // A sentence reported backwards still gives its words times within its bounds.
    const double lo = std::min(seg.start, seg.end), hi = std::max(seg.start, seg.end);
    // Word texts are gathered as raw bytes and decoded once whole, so a character
    // whose bytes are spread over several tokens survives.
    std::vector<std::string> raw;
    for (const whisper::Token& tok : s.tokens) {
      // Ids from the end-of-text token upwards are special tokens, not speech.
      if (tok.id >= eot) continue;
      std::string piece = whisper::token_text(m, tok.id);
      if (piece.empty()) continue;
      if (piece.size() >= 2 && (piece.starts_with("[_") || piece.starts_with("<|"))) continue;
      // In a sentence from 1.0 to 2.0 s, a token time of 2.3 s becomes 2.0.
      const double t0 = std::clamp(double(tok.t0) / 100.0, lo, hi);
      const double t1 = std::clamp(double(tok.t1) / 100.0, lo, hi);
      // Without a leading space the piece continues the last word, whose end can only move later.
      // The first piece of a sentence opens a word either way.
      if (!seg.words.empty() && piece[0] != ' ') {
        raw.back() += piece;
        seg.words.back().end = std::max(seg.words.back().end, t1);
        continue;
      }
      std::string_view word = text::trim(piece);
      // Skipped before either list grows, which keeps raw and seg.words the same length.
      if (word.empty()) continue;
      raw.emplace_back(word);
      // A token reported backwards gives a word of zero length, never a negative one. The text is
      // filled in after the loop.
      seg.words.push_back({{}, t0, std::max(t1, t0)});
    }
    for (size_t i = 0; i < raw.size(); i++) seg.words[i].text = lossy(raw[i]);
    out.push_back(std::move(seg));
  }
  return out;
}

std::string language_of(const whisper::Transcript& t, const std::string& requested,
                        bool translate) {
  if (translate) return "en";
  // An id without a known code gives null, which falls through to the language asked for.
  if (const char* code = whisper::lang_str(t.lang_id)) return code;
  return requested.empty() || requested == "auto" ? "en" : requested;
}

std::vector<Word> Segment::words_or_split() const {
  if (!words.empty()) return words;
  std::vector<std::string> pieces;
  size_t i = 0;
  // The range from tab to carriage return covers the ASCII line and page breaks. Bytes of
  // multi-byte UTF-8 characters fall outside it, so no character is cut.
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) i++;
    size_t j = i;
    while (j < text.size() && !space(text[j])) j++;
    if (j > i) pieces.push_back(text.substr(i, j - i));
    i = j;
  }
  // "hi all" from 2 to 3 s gives a share of 0.5: 2–2.5 and 2.5–3. A backwards sentence gets
  // zero-length words at its start, and the minimum of 1 avoids dividing by zero when there are no
  // pieces.
  const double share = std::max(end - start, 0.0) / double(std::max<size_t>(pieces.size(), 1));
  std::vector<Word> out;
  for (size_t k = 0; k < pieces.size(); k++)
    out.push_back({std::move(pieces[k]), start + share * double(k), start + share * double(k + 1)});
  return out;
}

// 3661.5 s is 3661500 ms and prints as "01:01:01,500". Hours do not wrap, so 100 hours print as
// three digits.
std::string srt_time(double secs) {
  const double r = std::round(secs * 1000.0);  // halves away from zero
  // Converting a double beyond the 64-bit range is undefined, so values from 1.8e19, just under
  // 2^64, are capped. NaN fails r > 0 and counts as zero.
  const uint64_t ms = r > 0 ? (r < 1.8e19 ? uint64_t(r) : UINT64_MAX) : 0;
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                     ms % 1000);
}

std::string srt(const std::vector<Segment>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); i++)
    out += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, srt_time(segments[i].start),
                       srt_time(segments[i].end), segments[i].text);
  return out;
}

std::string plain_text(const std::vector<Segment>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); i++) {
    if (i) out += ' ';
    out += segments[i].text;
  }
  return out;
}

}  // namespace speech
