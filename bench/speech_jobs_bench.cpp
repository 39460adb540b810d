// Voice detection on 10 minutes of 44.1 kHz stereo speech, conversion included, as a
// multiple of real time; a transcription job against the engine's decoding alone on
// the same samples, to show what the job adds (conversion, words, locking).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <random>
#include <thread>

#include "../tests/speech/model_builder.h"
#include "bench_util.h"
#include "core/audio.h"
#include "speech/engine/whisper_engine.h"
#include "speech/speech.h"
#include "speech/vad.h"

namespace {

namespace fs = std::filesystem;

// espeak-ng speech with pauses, repeated to 10 minutes.
const audio::Buffer* speech_10min() {
  static audio::Buffer* b = [] () -> audio::Buffer* {
    static benchutil::TempDir dir;
    const std::string raw = dir / "s.wav", wav = dir / "s44.wav";
    if (benchutil::run({"espeak-ng", "-w", raw,
                        "The quick brown fox jumps over the lazy dog. This is a test of voice "
                        "activity detection, with a pause or two."}) != 0 ||
        benchutil::run({"sox", raw, "-r", "44100", "-c", "2", wav, "pad", "0", "1.5"}) != 0)
      return nullptr;
    auto one = audio::load_buffer(wav);
    if (!one) return nullptr;
    auto* out = new audio::Buffer;
    out->rate = 44100;
    out->chans.assign(2, {});
    while (out->seconds() < 600) out->insert(out->len(), *one);
    for (auto& p : out->chans) p.resize(size_t(600 * 44100));
    return out;
  }();
  return b;
}

void VadDetect10min(benchmark::State& st) {
  const std::string dir = testmodel::models_dir();
  if (!fs::exists(dir + "/" + vad::MODEL_FILE)) return st.SkipWithError("voice model missing");
  const audio::Buffer* s = speech_10min();
  if (!s) return st.SkipWithError("espeak-ng or sox missing");
  size_t ranges = 0;
  const double secs = benchutil::mean_secs(st, [&] {
    auto r = vad::detect_speech(*s, vad::Settings{}, dir);
    if (!r) {
      st.SkipWithError(r.error().c_str());
      return false;
    }
    ranges = r->size();
    return true;
  });
  st.counters["x_real_time"] = secs > 0 ? 600.0 / secs : 0;
  st.counters["ranges"] = double(ranges);
}

// A random model of the tiny dimensions, written once as the models folder's tiny model.
struct Tiny {
  benchutil::TempDir dir;
  whisper::ModelPtr model;
  std::vector<float> samples;  // 30 s at 16 kHz
  audio::Buffer sound;         // the same, as a 16 kHz mono sound
  Tiny() {
    testmodel::Dims d;
    d.n_state = 384;
    d.n_head = 6;
    d.n_audio_layer = d.n_text_layer = 4;
    auto b = testmodel::build(d, true, 1, 0.05f, true, false);
    testmodel::write_file(dir / "ggml-tiny.bin", b.bytes);
    auto r = whisper::load_model_from_bytes(b.bytes);
    if (r) model = std::move(*r);
    std::mt19937 rng(2);
    std::normal_distribution<float> nd(0, 0.1f);
    samples.resize(30 * 16000);
    for (float& v : samples) v = nd(rng);
    sound.rate = 16000;
    sound.chans = {samples};
  }
};
Tiny& tiny() {
  static Tiny t;
  return t;
}

void EngineFull30s(benchmark::State& st) {
  Tiny& t = tiny();
  auto state = whisper::new_state(*t.model);
  whisper::FullParams p = whisper::default_params();
  p.best_of = 1;
  p.language = "en";
  p.token_timestamps = true;
  p.n_threads = speech::threads_available(8, 4);  // as the job does
  benchutil::mean_secs(st, [&] { return whisper::full(*t.model, **state, p, t.samples).ok(); });
}

void TranscribeJob30s(benchmark::State& st) {
  Tiny& t = tiny();
  ::setenv("QUILLON_MODEL_DIR", t.dir.path.c_str(), 1);
  benchutil::mean_secs(st, [&] {
    auto job = speech::transcribe(t.sound, speech::WhisperModel::Tiny, "en", false);
    for (;;) {
      {
        std::lock_guard<std::mutex> l(job->mu);
        if (job->done) return !job->error;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

}  // namespace

BENCHMARK(VadDetect10min)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(EngineFull30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(TranscribeJob30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
