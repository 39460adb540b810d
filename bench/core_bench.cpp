// Sound core throughput on a 10-minute stereo 44.1 kHz buffer, beside a plain
// memcpy of the same sample bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "core/audio.h"
#include "core/wave_peaks.h"

namespace {

// The sound is built on the first call and then shared by the benchmarks here, so they must leave
// it unchanged. It holds 44100 * 600 = 26,460,000 frames in each of two planes.
const audio::Buffer& ten_minutes() {
  static const audio::Buffer buf = [] {
    audio::Buffer b;
    b.rate = 44100;
    size_t n = size_t(44100) * 600;
    for (int c = 0; c < 2; c++) {
      audio::Plane p(n);
      // The step is 0.01 radians a sample on the first channel and 0.02 on the second, about 70 Hz
      // and 140 Hz, so the channels differ; 0.8 keeps the peaks below full scale.
      for (size_t i = 0; i < n; i++) p[i] = float(std::sin(double(i) * 0.01 * (c + 1))) * 0.8f;
      b.chans.push_back(std::move(p));
    }
    return b;
  }();
  return buf;
}

// Counts the source's bytes once per iteration, whatever size the result has, so the rates compare
// directly with the memcpy.
void set_bytes(benchmark::State& st) {
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(ten_minutes().bytes()));
}

void BM_Memcpy(benchmark::State& st) {
  const audio::Buffer& src = ten_minutes();
  // Allocated and zeroed before the loop, so the timing covers copying into memory already in use.
  std::vector<audio::Plane> dst(2, audio::Plane(src.len()));
  for (auto _ : st) {
    for (int c = 0; c < 2; c++)
      std::memcpy(dst[c].data(), src.chans[c].data(), src.len() * sizeof(float));
    benchmark::ClobberMemory();
  }
  set_bytes(st);
}

// The same copy into newly allocated planes, as every function that returns a
// new buffer pays for fresh pages.
void BM_MemcpyFresh(benchmark::State& st) {
  const audio::Buffer& src = ten_minutes();
  for (auto _ : st) {
    // The copy is also freed within each iteration, so that cost is timed too.
    std::vector<audio::Plane> dst = src.chans;
    benchmark::DoNotOptimize(dst.data());
  }
  set_bytes(st);
}

// The channel count stays at two, so only the rate changes.
void BM_ConformTo48k(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(ten_minutes().conform(2, 48000));
  set_bytes(st);
}

// The rate stays at 44100, so only the channel count changes.
void BM_ConformToMono(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(ten_minutes().conform(1, 44100));
  set_bytes(st);
}

void BM_ResampleTo48k(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(ten_minutes().resample(48000));
  set_bytes(st);
}

void BM_PeaksBuild(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(wave::Peaks::build(ten_minutes()));
  set_bytes(st);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConformTo48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConformToMono)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleTo48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeaksBuild)->Unit(benchmark::kMillisecond);
