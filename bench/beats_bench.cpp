// Beat and tempo detection on five minutes of a stereo 44.1 kHz drum pattern, against
// the `aubio tempo` command (Debian aubio-tools, installed by hand) on the same file.
// The last benchmark reports the time ratios and both tempos as counters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>

#include "bench_util.h"
#include "core/audio.h"
#include "platform/process.h"
#include "speech/beats.h"

namespace {

constexpr double kBpm = 123;
constexpr uint32_t kRate = 44100;
constexpr double kSecs = 300;

// Kick on every beat, snare on beats 2 and 4, closed hi-hat on every eighth.
audio::Buffer drums() {
  const size_t n = size_t(kSecs * kRate);
  audio::Buffer b;
  b.rate = kRate;
  b.chans.assign(2, audio::Plane(n, 0.0f));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-1, 1);
  const double eighth = 30.0 / kBpm * kRate;
  for (int k = 0; size_t(k * eighth) < n; ++k) {
    const size_t at = size_t(k * eighth);
    const bool beat = k % 2 == 0, snare = k % 4 == 2;
    for (size_t j = 0; j < kRate / 4 && at + j < n; ++j) {
      const double t = double(j) / kRate;
      double l = 0.05 * std::exp(-t * 90) * noise(rng);  // hat
      double r = l;
      if (beat) {
        const double f = 50 + 90 * std::exp(-t * 30);     // falling pitch
        const double kick = 0.5 * std::exp(-t * 14) * std::sin(2 * std::numbers::pi * f * t);
        l += kick, r += kick;
      }
      if (snare) {
        const double body = 0.2 * std::exp(-t * 30) * std::sin(2 * std::numbers::pi * 185 * t);
        l += body + 0.2 * std::exp(-t * 22) * noise(rng);
        r += body + 0.2 * std::exp(-t * 22) * noise(rng);
      }
      b.chans[0][at + j] += float(l);
      b.chans[1][at + j] += float(r);
    }
  }
  return b;
}

const audio::Buffer& sound() {
  static const audio::Buffer b = drums();
  return b;
}

// The same sound as a 16-bit WAV file in a temporary folder, written once.
const std::string& wav_file() {
  static const benchutil::TempDir dir;
  static const std::string path = audio::save_wav(sound(), dir / "drums.wav", false).ok() ? dir / "drums.wav" : "";
  return path;
}

struct Figures {
  double secs = 0;
  double bpm = 0;
};
Figures g_detect, g_load_detect, g_aubio;

template <class F>
void timed(benchmark::State& st, Figures& out, F&& body) {
  out.secs = benchutil::mean_secs(st, body);
  st.counters["bpm"] = out.bpm;
}

void Detect(benchmark::State& st) {
  const audio::Buffer& b = sound();
  timed(st, g_detect, [&] {
    auto d = beats::detect(b, 0, b.len(), std::nullopt, 4);
    g_detect.bpm = d ? d->tempo : 0;
    return true;
  });
}

// Decoding included, as aubio reads the file too.
void LoadAndDetect(benchmark::State& st) {
  if (wav_file().empty()) return st.SkipWithError("cannot write the WAV file");
  timed(st, g_load_detect, [&] {
    auto b = audio::load(wav_file());
    if (!b.ok()) {
      st.SkipWithError(b.error().c_str());
      return false;
    }
    auto d = beats::detect(b->buf, 0, b->buf.len(), std::nullopt, 4);
    g_load_detect.bpm = d ? d->tempo : 0;
    return true;
  });
}

void Aubio(benchmark::State& st) {
  const auto exe = platform::process::which("aubio");
  if (!exe) return st.SkipWithError("aubio not installed (Debian aubio-tools)");
  if (wav_file().empty()) return st.SkipWithError("cannot write the WAV file");
  timed(st, g_aubio, [&] {
    platform::process::Options o;
    o.poll_ms = 1;  // the end of the child is seen at once
    auto r = platform::process::run({*exe, "tempo", "-i", wav_file()}, o);
    if (!r.ok() || !r->ok()) {
      st.SkipWithError("aubio tempo failed");
      return false;
    }
    // The last line reads "{bpm} bpm".
    const std::string& out = r->out;
    const size_t line = out.find_last_of('\n', out.size() > 1 ? out.size() - 2 : 0);
    g_aubio.bpm = std::strtod(out.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr);
    return true;
  });
}

// Wall-clock seconds per run: aubio works in a child process, so the CPU column of
// its benchmark shows almost nothing.
void Ratio(benchmark::State& st) {
  for (auto _ : st) {
  }
  st.counters["true_bpm"] = kBpm;
  st.counters["quillon_bpm"] = g_detect.bpm;
  st.counters["aubio_bpm"] = g_aubio.bpm;
  st.counters["detect_s"] = g_detect.secs;
  st.counters["aubio_s"] = g_aubio.secs;
  if (g_aubio.secs > 0) {
    st.counters["detect/aubio"] = g_detect.secs / g_aubio.secs;
    st.counters["load+detect/aubio"] = g_load_detect.secs / g_aubio.secs;
  }
}

}  // namespace

BENCHMARK(Detect)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(LoadAndDetect)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Aubio)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Ratio)->Iterations(1);
