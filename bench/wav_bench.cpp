// Saving and exporting a 10-minute stereo 44.1 kHz sound, against a plain memcpy of
// its sample bytes and against the lame and oggenc programs at the same bit rate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/audio.h"
#include "core/export.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr size_t kFrames = size_t(kRate) * 600;

const audio::Buffer& sound() {
  static const audio::Buffer b = benchutil::tone_and_noise(kRate, kFrames);
  return b;
}

const std::string& dir() {
  static const benchutil::TempDir d;
  static const std::string p = d.path.string();
  return p;
}

void BM_Memcpy(benchmark::State& st) {
  const audio::Buffer& b = sound();
  std::vector<float> out(kFrames * 2);
  for (auto _ : st) {
    std::memcpy(out.data(), b.chans[0].data(), kFrames * sizeof(float));
    std::memcpy(out.data() + kFrames, b.chans[1].data(), kFrames * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(b.bytes()));
}

// A plain copy of the planes into fresh memory: the floor for any function that
// returns a new buffer or writes the sound out.
void BM_CopyFresh(benchmark::State& st) {
  const audio::Buffer& b = sound();
  for (auto _ : st) {
    std::vector<audio::Plane> dst = b.chans;
    benchmark::DoNotOptimize(dst.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(b.bytes()));
}

// Export to 16-bit WAV with the sound's own channels and rate.
void BM_ExportWav(benchmark::State& st) {
  const audio::Buffer& b = sound();
  export_::Settings s;
  s.format = export_::Format::Wav;
  for (auto _ : st)
    if (!export_::export_(b, dir() + "/x.wav", s).ok()) st.SkipWithError("WAV export failed");
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(b.bytes()));
}

void BM_SaveWav(benchmark::State& st) {
  const audio::Buffer& b = sound();
  const bool float_ = st.range(0) != 0;
  const std::string path = dir() + "/save.wav";
  for (auto _ : st)
    if (!audio::save_wav(b, path, float_).ok()) st.SkipWithError("save_wav failed");
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(b.bytes()));
}

void BM_ExportMp3(benchmark::State& st) {
  export_::Settings s;
  s.format = export_::Format::Mp3;
  s.kbps = 192;
  for (auto _ : st)
    if (!export_::export_(sound(), dir() + "/x.mp3", s).ok()) st.SkipWithError("MP3 export failed");
}

void BM_ExportOgg(benchmark::State& st) {
  export_::Settings s;
  s.format = export_::Format::Ogg;
  s.kbps = 192;
  for (auto _ : st)
    if (!export_::export_(sound(), dir() + "/x.ogg", s).ok()) st.SkipWithError("Ogg export failed");
}

// The programs read a 16-bit copy; decoding it is a small share of their time.
const std::string& input_wav() {
  static const std::string p = [] {
    std::string w = dir() + "/in.wav";
    if (!audio::save_wav(sound(), w, false).ok()) std::abort();
    return w;
  }();
  return p;
}

void BM_LameProgram(benchmark::State& st) {
  const std::string& in = input_wav();
  // -q 0 as the export uses LAME's slowest, best setting.
  for (auto _ : st)
    if (benchutil::run({"lame", "--silent", "-q", "0", "-b", "192", in, dir() + "/cli.mp3"}) != 0)
      st.SkipWithError("lame not installed (Debian package lame)");
}

void BM_OggencProgram(benchmark::State& st) {
  const std::string& in = input_wav();
  for (auto _ : st)
    if (benchutil::run({"oggenc", "-Q", "-b", "192", "-o", dir() + "/cli.ogg", in}) != 0)
      st.SkipWithError("oggenc not installed (Debian package vorbis-tools)");
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportWav)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveWav)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportMp3)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LameProgram)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ExportOgg)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OggencProgram)->Unit(benchmark::kMillisecond)->Iterations(1);
