// Throughput of the heavier DSP routines on one minute of stereo 44.1 kHz
// sound, with sox's WSOLA tempo change on the same material for comparison.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <utility>

#include "bench_util.h"
#include "core/audio.h"
#include "core/dsp.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr size_t kFrames = 60 * kRate;

// Chords plus a little noise: enough structure for the similarity search.
const audio::Buffer& material() {
  static const audio::Buffer b = [] {
    audio::Buffer s;
    s.rate = kRate;
    s.chans.assign(2, audio::Plane(kFrames));
    uint64_t x = 12345;
    for (size_t i = 0; i < kFrames; i++) {
      const double t = double(i) / kRate;
      const double f = 220 * std::pow(2.0, double((i / kRate) % 5) / 12);
      const double v = 0.3 * std::sin(2 * M_PI * f * t) + 0.2 * std::sin(2 * M_PI * 1.5 * f * t) +
                       0.1 * std::sin(2 * M_PI * 2.01 * f * t);
      s.chans[0][i] = float(v) + 0.02f * dsp::xorshift_uniform(x);
      s.chans[1][i] = float(0.9 * v) + 0.02f * dsp::xorshift_uniform(x);
    }
    return s;
  }();
  return b;
}

void BM_TimePitch(benchmark::State& st) {
  const audio::Buffer& in = material();
  for (auto _ : st) {
    // The routine takes its sound over; the caller's copy is not its work.
    st.PauseTiming();
    audio::Buffer copy = in;
    st.ResumeTiming();
    audio::Buffer out = dsp::time_pitch(std::move(copy), false, 1.25f, 0.0f);
    benchmark::DoNotOptimize(out.chans[0].data());
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(kFrames * 2));
}
BENCHMARK(BM_TimePitch)->Unit(benchmark::kMillisecond)->UseRealTime();

// How long a preview of fifteen minutes of stereo noise waits for its first
// half second: the scan for each channel's peak, then the first block.
// Arguments: colour (White, Pink, Brown) and 1 for Gaussian.
void BM_NoiseFirstPart(benchmark::State& st) {
  const auto color = dsp::NoiseColor(st.range(0));
  for (auto _ : st) {
    dsp::GenStream s = dsp::noise_stream(color, st.range(1) != 0, kRate, 2, 5332717, 0.5f, 15 * 60);
    audio::Buffer first = dsp::next(s, kRate / 2);
    benchmark::DoNotOptimize(first.chans[0].data());
  }
}
BENCHMARK(BM_NoiseFirstPart)
    ->Args({int(dsp::NoiseColor::White), 1})
    ->Args({int(dsp::NoiseColor::White), 0})
    ->Args({int(dsp::NoiseColor::Pink), 0})
    ->Args({int(dsp::NoiseColor::Pink), 1})
    ->Args({int(dsp::NoiseColor::Brown), 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SoxTempo(benchmark::State& st) {
  const benchutil::TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  if (!audio::save_wav(material(), in, false).ok()) {
    st.SkipWithError("could not write the input file");
    return;
  }
  for (auto _ : st) {
    const int status = benchutil::run({"sox", in, out, "tempo", "1.25"});
    if (status < 0) {
      st.SkipWithError("sox is not installed");
      break;
    }
    if (status != 0) {
      st.SkipWithError("sox failed");
      break;
    }
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(kFrames * 2));
}
BENCHMARK(BM_SoxTempo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BiquadCascade(benchmark::State& st) {
  const dsp::Biquad chain[2] = {dsp::Biquad::make(dsp::FilterKind::LowPass, 2000, 0.707f, 0, kRate),
                                dsp::Biquad::make(dsp::FilterKind::LowPass, 2000, 0.707f, 0, kRate)};
  audio::Buffer b = material();
  for (auto _ : st) {
    dsp::apply_filters(b, 0, b.len(), chain);
    benchmark::DoNotOptimize(b.chans[0].data());
  }
  // Samples through one section.
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(kFrames * 2 * 2));
}
BENCHMARK(BM_BiquadCascade)->Unit(benchmark::kMillisecond);

void BM_Reverb(benchmark::State& st) {
  audio::Buffer b = material();
  for (auto _ : st) {
    dsp::delay_fx(b, 0, b.len(), dsp::kReverb, {50, 2, 0, 0.8f, 0.5f});
    benchmark::DoNotOptimize(b.chans[0].data());
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(kFrames * 2));
}
BENCHMARK(BM_Reverb)->Unit(benchmark::kMillisecond);

}  // namespace
