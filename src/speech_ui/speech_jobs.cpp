/*
 * Fills a table of callables that start speech jobs, each forwarding its arguments to the function
 * that does the work.
 */
#include "speech_ui/speech_jobs.h"

#include "speech/demucs.h"
#include "speech/separate.h"

namespace speech_jobs {

Starters real() {
  Starters s;
  s.download = [](speech::WhisperModel m) { return speech::download(m); };
  s.transcribe = [](const audio::Buffer& b, speech::WhisperModel m, const std::string& lang, bool tr) {
    return speech::transcribe(b, m, lang, tr);
  };
  s.vad_model = [] { return vad::download_model(); };
  s.detect = [](const audio::Buffer& b, const vad::Settings& st) { return vad::detect_job(b, st); };
  s.install_demucs = [] { return speech::install_demucs(); };
  s.separate = [](const audio::Buffer& b, const std::string& name, speech::Separator method) {
    // Demucs has its own starter; every other method goes to separate::job.
    return method == speech::Separator::Demucs ? speech::separate(b, name) : separate::job(b, name);
  };
  return s;
}

// Built during static initialisation, so other static initialisers must not rely on it.
Starters starters = real();

}  // namespace speech_jobs
