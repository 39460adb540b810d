// Saving and exporting a 10-minute stereo 44.1 kHz sound, against a plain memcpy of
// its sample bytes and against the lame and oggenc programs at the same bit rate.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/audio.h"
#include "core/export.h"

extern char** environ;

namespace {

constexpr uint32_t kRate = 44100;
constexpr size_t kFrames = size_t(kRate) * 600;

const audio::Buffer& sound() {
  static const audio::Buffer b = [] {
    audio::Buffer s;
    s.rate = kRate;
    s.chans.assign(2, audio::Plane(kFrames));
    uint32_t seed = 1;
    for (size_t i = 0; i < kFrames; i++) {
      seed = seed * 1664525u + 1013904223u;
      float noise = float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 23);
      float tone = std::sin(float(i) * 0.0627f);
      s.chans[0][i] = 0.5f * tone + 0.1f * noise;
      s.chans[1][i] = 0.4f * tone - 0.1f * noise;
    }
    return s;
  }();
  return b;
}

const std::string& dir() {
  static const std::string d = [] {
    std::string t = (std::filesystem::temp_directory_path() / "quillon-bench-XXXXXX").string();
    if (!mkdtemp(t.data())) std::abort();
    return t;
  }();
  return d;
}

bool run(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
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
    if (!run({"lame", "--silent", "-q", "0", "-b", "192", in, dir() + "/cli.mp3"}))
      st.SkipWithError("lame not installed (Debian package lame)");
}

void BM_OggencProgram(benchmark::State& st) {
  const std::string& in = input_wav();
  for (auto _ : st)
    if (!run({"oggenc", "-Q", "-b", "192", "-o", dir() + "/cli.ogg", in}))
      st.SkipWithError("oggenc not installed (Debian package vorbis-tools)");
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveWav)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportMp3)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LameProgram)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ExportOgg)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OggencProgram)->Unit(benchmark::kMillisecond)->Iterations(1);
