// Separation, AI clean-up and speaker clustering against their bare or plain forms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "speech/ai.h"
#include "speech/diarize.h"
#include "speech/separate.h"

#ifdef QUILLON_HAVE_RNNOISE
#include <rnnoise.h>
#endif

namespace {

// Builds repeatable input from fixed seeds and times three speech tools on it. A 220 Hz tone under
// noise, quieter in the second channel, feeds the separation and the clean-up, while random
// feature rows feed the choice of a speaker count. The clean-up is read beside a bare RNNoise loop
// over the same sound, and the speaker count beside its plain form. Input is made outside the
// timed parts.
audio::Buffer noisy_stereo(double secs, uint32_t rate) {
  std::mt19937 rng(1);
  std::normal_distribution<float> g(0, 0.05f);
  const size_t n = size_t(secs * rate);
  audio::Buffer b;
  b.rate = rate;
  b.chans.assign(2, audio::Plane(n));
  for (size_t i = 0; i < n; ++i) {
    const float s = 0.3f * std::sin(6.2831853f * 220.0f * float(i) / float(rate));
    b.chans[0][i] = s + g(rng);
    b.chans[1][i] = 0.8f * s + g(rng);
  }
  return b;
}

// 3 minutes of stereo 44.1 kHz on one thread; the bar is 45 s (4x real time).
void BM_SeparateQuick(benchmark::State& st) {
  const audio::Buffer in = noisy_stereo(180, 44100);
  for (auto _ : st) benchmark::DoNotOptimize(separate::quick(in, [](float) {}));
  // Seconds of sound handled per second of run time: a 45 s run shows 180 / 45 = 4.
  st.counters["x_realtime"] = benchmark::Counter(180, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SeparateQuick)->Unit(benchmark::kSecond)->Iterations(1);

#ifdef QUILLON_HAVE_RNNOISE
const audio::Buffer& ten_minutes() {
  static const audio::Buffer b = noisy_stereo(600, 44100);
  return b;
}

// The whole clean-up of 10 minutes of stereo 44.1 kHz.
void BM_AiApply(benchmark::State& st) {
  for (auto _ : st) {
    // The clean-up works in place, so each run needs a fresh noisy copy, made with the clock
    // stopped.
    st.PauseTiming();
    audio::Buffer b = ten_minutes();
    st.ResumeTiming();
    ai::apply(b, 0, b.len(), ai::AiMode::NoiseRemoval, 0.8f);
    benchmark::DoNotOptimize(b.chans[0].data());
  }
}
BENCHMARK(BM_AiApply)->Unit(benchmark::kSecond)->Iterations(2);

// The bare denoiser loop over the same samples at 48 kHz (what apply cannot avoid).
void BM_RnnoiseBare(benchmark::State& st) {
  std::vector<audio::Plane> planes;
  // Resampling happens before the timed loop, so only the denoiser is measured.
  for (const audio::Plane& p : ten_minutes().chans)
    planes.push_back(audio::resample_plane(p, 44100.0 / 48000.0,
                                           audio::resampled_len(p.size(), 44100, 48000)));
  std::vector<float> out(planes[0].size() + 2 * ai::FRAME);
  for (auto _ : st) {
    for (const audio::Plane& p : planes) {
      // RNNoise carries state from frame to frame, so each channel starts with its own.
      DenoiseState* s = rnnoise_create(nullptr);
      float in[ai::FRAME];
      // Only whole frames are processed; a shorter tail is left out.
      for (size_t off = 0; off + ai::FRAME <= p.size(); off += ai::FRAME) {
        // RNNoise takes floats on the 16-bit scale, so 0.3 goes in as about 9830.
        for (size_t i = 0; i < ai::FRAME; ++i) in[i] = p[off + i] * 32767.0f;
        rnnoise_process_frame(s, out.data() + off, in);
      }
      rnnoise_destroy(s);
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RnnoiseBare)->Unit(benchmark::kSecond)->Iterations(2);
#endif

std::vector<diarize::Row> rows(size_t n) {
  std::mt19937 rng(9);
  std::normal_distribution<float> g(0, 1);
  std::vector<diarize::Row> r(n, diarize::Row(diarize::FEATURES));
  // Row i is centred on i % 4 in every feature, so rows 0, 4 and 8 share a group and there are
  // four groups.
  for (size_t i = 0; i < n; ++i)
    for (float& v : r[i]) v = g(rng) + float(i % 4);
  return r;
}

// Automatic count on 1,000 sentences: kept sums against recomputing every distance.
void BM_ChooseKept(benchmark::State& st) {
  const auto r = rows(size_t(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(diarize::choose(r));
}
BENCHMARK(BM_ChooseKept)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ChoosePlain(benchmark::State& st) {
  const auto r = rows(size_t(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(diarize::choose(r, true));
}
BENCHMARK(BM_ChoosePlain)->Arg(1000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
