/*
 * Finds speech in a sound with the Silero model and turns speech ranges into the silent gaps
 * around them. detect_speech checks the model file, converts the sound, loads the model and
 * detects; detect_job runs it on a worker. Both give ranges in seconds, so silences can apply them
 * to a sound at its own rate rather than the model's.
 */
#include "speech/vad.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/text.h"
#include "base/i18n.h"
#include "speech/engine/silero.h"

namespace vad {

namespace fs = std::filesystem;

bool installed() {
  const speech::ModelCheck c = speech::check_model(MODEL_FILE);
  return c.state == speech::ModelCheck::State::Installed || c.state == speech::ModelCheck::State::Checking;
}

speech::Job download_model() {
  return speech::download_file(speech::vad_model_url(),
                               (fs::path(speech::models_dir()) / MODEL_FILE).string(), 1,
                               "voice model", speech::pinned_guard(MODEL_FILE));
}

std::vector<FrameRange> silences(const std::vector<std::pair<double, double>>& speech, size_t frames,
                                 uint32_t rate) {
  std::vector<FrameRange> gaps;
  // At rate 100 and 1000 frames, speech from 1.005 s to 2.001 s becomes frames 100 to 201, leaving
  // the gaps [0, 100) and [201, 1000). The negated test also sends NaN to 0, which a plain f <= 0
  // would let through to the cast.
  auto at = [&](double secs, bool up) {
    const double f = secs * double(rate);
    if (!(f > 0)) return size_t(0);
    const double v = up ? std::ceil(f) : std::floor(f);
    return v >= double(frames) ? frames : size_t(v);
  };
  size_t pos = 0;
  for (const auto& [s, e] : speech) {
    const size_t a = at(s, false), b = at(e, true);
    if (a > pos) gaps.emplace_back(pos, a);
    // The maximum keeps pos from moving back when a range lies inside an earlier one, which would
    // report speech as a gap.
    pos = std::max(pos, b);
  }
  if (pos < frames) gaps.emplace_back(pos, frames);
  return gaps;
}

Result<SpeechRanges> detect_speech(const audio::Buffer& sound, const Settings& s,
                                   const std::string& models_folder) {
  const std::string path = (fs::path(models_folder) / MODEL_FILE).string();
  std::error_code ec;
  if (!fs::exists(path, ec)) return err(std::string(i18n::tr(MODEL_MISSING)));
  if (Status ok = speech::verify_model(path); !ok) return err(ok.error());
  std::vector<float> samples;
  if (sound.len() > 0) {
    audio::Buffer mono = sound.conform(1, uint32_t(silero::kSampleRate));
    if (!mono.chans.empty()) samples = std::move(mono.chans[0]);
  }
  // The lossy conversion alters a path that is not valid UTF-8, so a difference means the path is
  // refused before loading.
  if (text::utf8_lossy(path, text::Lossy::PerSequence) != path)
    return err(std::string(i18n::tr("Bad model path")));
  auto model = silero::load_model(path);
  if (!model)
    return errf("{} {}", i18n::tr("Could not load the voice model:"), model.error());
  silero::Params p;
  p.threshold = s.threshold;
  p.min_speech_ms = s.min_speech_ms;
  p.min_silence_ms = s.min_silence_ms;
  // No upper limit, so a long stretch of speech is not split for its length.
  p.max_speech_s = std::numeric_limits<float>::max();
  p.speech_pad_ms = s.pad_ms;
  SpeechRanges out;
  // Segment times are hundredths of a second: a t0 of 150 becomes 1.5 s.
  for (const silero::Segment& g : silero::detect(**model, samples, p))
    out.emplace_back(double(g.t0) / 100.0, double(g.t1) / 100.0);
  return out;
}

speech::Job detect_job(const audio::Buffer& sound, const Settings& s) {
  speech::Job job = speech::new_job(std::string(i18n::tr("Detecting speech…")));
  std::string folder = speech::models_dir();
  // The lambda owns its copy of the sound, so the caller may change or drop the original while the
  // worker runs.
  speech::spawn(job, [job, copy = sound, s, folder = std::move(folder)] {
    auto r = detect_speech(copy, s, folder);
    if (r) return speech::finish(job, speech::result::Ranges{std::move(*r)});
    speech::finish(job, r.error());
  });
  return job;
}

}  // namespace vad
