// Throughput of the heavier DSP routines on one minute of stereo 44.1 kHz
// sound, with sox's WSOLA tempo change on the same material for comparison.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "core/dsp.h"

extern char** environ;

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

void put_u32(std::FILE* f, uint32_t v) {
  const unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  std::fwrite(b, 1, 4, f);
}
void put_u16(std::FILE* f, uint16_t v) {
  const unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
  std::fwrite(b, 1, 2, f);
}

// 16-bit PCM WAV, interleaved.
bool write_wav(const std::string& path, const audio::Buffer& b) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const uint16_t ch = uint16_t(b.channels());
  const uint32_t data = uint32_t(b.len() * ch * 2);
  std::fwrite("RIFF", 1, 4, f);
  put_u32(f, 36 + data);
  std::fwrite("WAVEfmt ", 1, 8, f);
  put_u32(f, 16);
  put_u16(f, 1);
  put_u16(f, ch);
  put_u32(f, b.rate);
  put_u32(f, b.rate * ch * 2);
  put_u16(f, uint16_t(ch * 2));
  put_u16(f, 16);
  std::fwrite("data", 1, 4, f);
  put_u32(f, data);
  for (size_t i = 0; i < b.len(); i++)
    for (const audio::Plane& p : b.chans) {
      const float v = std::fmax(-1.0f, std::fmin(1.0f, p[i]));
      put_u16(f, uint16_t(int16_t(v * 32767)));
    }
  return std::fclose(f) == 0;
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

void BM_SoxTempo(benchmark::State& st) {
  char tmpl[] = "/tmp/quillon-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    st.SkipWithError("no temporary folder");
    return;
  }
  const std::string dir = tmpl, in = dir + "/in.wav", out = dir + "/out.wav";
  if (!write_wav(in, material())) {
    st.SkipWithError("could not write the input file");
    std::filesystem::remove_all(dir);
    return;
  }
  for (auto _ : st) {
    const char* argv[] = {"sox", in.c_str(), out.c_str(), "tempo", "1.25", nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "sox", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      st.SkipWithError("sox is not installed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      st.SkipWithError("sox failed");
      break;
    }
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(kFrames * 2));
  std::filesystem::remove_all(dir);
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
