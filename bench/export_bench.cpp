// Export of a 60-minute stereo 48 kHz sound against the tools users know, each
// pair run in turn, five rounds, medians reported as ratios:
// - MP3 at 192 kbit/s against `lame -q 0 -b 192` of the sound as a 24-bit WAV;
// - Ogg Vorbis aimed at 192 kbit/s against `oggenc -b 192` of that WAV;
// - 16-bit WAV against `sox` turning that WAV into a 16-bit one;
// - MP3 at 44.1 kHz (a rate change, converted as it is encoded) against
//   `lame -q 0 -b 192 --resample 44.1` of that WAV.
// For each: wall time, CPU time (every thread of ours; the tool's own), and the
// peak resident memory of ours (the process's high-water mark, which includes
// the sound itself, reset before each export) against the sound's own size, the
// tool's beside it. The machine's load (/proc/loadavg) is reported too.
//
// $QUILLON_BENCH_ROUNDS (5) and $QUILLON_BENCH_EXPORT_MINUTES (60) shorten a run;
// $QUILLON_BENCH_FORMATS (mp3,ogg,wav,rate) picks the formats. On a busy
// machine, `taskset -c 0-3` holds our encoders to 4 cores.
// Built and run: cmake --build build-rel --target export_bench && build-rel/bench/export_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/audio.h"
#include "core/export.h"

extern char** environ;

namespace {

using benchutil::load1;
using benchutil::median;
using benchutil::peak_rss;
using benchutil::reset_peak;
using benchutil::rounds;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kRate = 48000;

size_t frames() { return benchutil::export_frames(kRate); }

// $QUILLON_BENCH_TOOLS=0 measures ours alone (the peak memory of an hour on a
// busy machine, without the tools' long runs).
bool tools() {
  const char* e = std::getenv("QUILLON_BENCH_TOOLS");
  return !e || std::string(e) != "0";
}

bool wanted(const std::string& key) {
  const char* e = std::getenv("QUILLON_BENCH_FORMATS");
  if (!e) return true;
  const std::string list = std::string(",") + e + ",";
  return list.find("," + key + ",") != std::string::npos;
}

double cpu(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
}

struct Took {
  double wall = -1, cpu = 0, mem = 0;  // seconds, seconds, bytes
};

// A tool run with its output dropped: its wall and CPU time and its peak memory.
// The peak is the one /usr/bin/time reports: a child spawned from this process
// would count this process's own memory as its peak.
Took tool(std::vector<std::string> argv, const std::string& mem_file) {
  argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", mem_file});
  std::vector<char*> a;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Took t;
  const auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) return posix_spawn_file_actions_destroy(&fa), t;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return t;
  t.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  t.cpu = cpu(ru);
  std::ifstream m(mem_file);
  double kb = 0;
  m >> kb;
  t.mem = kb * 1024;
  return t;
}

// Ours, through the export the window runs (from the document's planes).
Took ours(const audio::Buffer& b, const std::string& path, const export_::Settings& s) {
  reset_peak();
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  const auto t0 = Clock::now();
  Took t;
  if (!export_::export_(b.chans.data(), b.channels(), b.rate, path, s).ok()) return t;
  t.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &r1);
  t.cpu = cpu(r1) - cpu(r0);
  t.mem = double(peak_rss());
  return t;
}

struct Sound {
  benchutil::TempDir dir;
  audio::Buffer buf;
  std::string wav;
  Sound() {
    buf = benchutil::hour_stereo(kRate);
    for (audio::Plane& p : buf.chans) p.resize(frames()), p.shrink_to_fit();
    wav = (dir.path / "in.wav").string();
    if (tools() && !audio::write_wav_samples(buf, wav, audio::WavSample::I24).ok()) wav.clear();
  }
};

Sound& sound() {
  static Sound s;
  return s;
}

void versus(benchmark::State& st, const char* key, const char* fmt, export_::Settings s, const char* ext,
            std::vector<std::string> theirs, const char* name) {
  if (!wanted(key)) return st.SkipWithError("not asked for");
  Sound& snd = sound();
  const std::string out = (snd.dir.path / (std::string("ours.") + ext)).string();
  theirs.push_back((snd.dir.path / (std::string("theirs.") + ext)).string());
  // oggenc and lame name their output with -o or as the last argument.
  std::vector<double> ow, oc, om, tw, tc, tm;
  const double l0 = load1();
  for (auto _ : st) {
    for (int r = 0; r < rounds(); ++r) {
      const Took a = ours(snd.buf, out, s);
      Took b;
      b.wall = 1;
      if (tools()) b = tool(theirs, (snd.dir.path / "mem.txt").string());
      if (a.wall < 0) return st.SkipWithError("our export failed");
      if (b.wall < 0) return st.SkipWithError("the tool failed (packages lame, vorbis-tools, sox)");
      ow.push_back(a.wall), oc.push_back(a.cpu), om.push_back(a.mem);
      tw.push_back(b.wall), tc.push_back(b.cpu), tm.push_back(b.mem);
    }
  }
  const double size = double(snd.buf.bytes());
  st.counters[std::string(fmt) + "_wall_s"] = median(ow);
  st.counters[std::string(name) + "_wall_s"] = median(tw);
  st.counters["wall_ratio"] = median(ow) / median(tw);
  st.counters[std::string(fmt) + "_cpu_s"] = median(oc);
  st.counters[std::string(name) + "_cpu_s"] = median(tc);
  st.counters["cpu_ratio"] = median(oc) / median(tc);
  st.counters["peak_mem_ratio"] = *std::max_element(om.begin(), om.end()) / size;
  st.counters["sound_MB"] = size / 1e6;
  st.counters[std::string(name) + "_mem_MB"] = median(tm) / 1e6;
  st.counters["load"] = (l0 + load1()) / 2;
}

void BM_HourMp3(benchmark::State& st) {
  export_::Settings s;
  s.format = export_::Format::Mp3;
  s.kbps = 192;
  Sound& snd = sound();
  versus(st, "mp3", "mp3", s, "mp3", {"lame", "--quiet", "-q", "0", "-b", "192", snd.wav}, "lame_q0");
}

void BM_HourOgg(benchmark::State& st) {
  export_::Settings s;
  s.format = export_::Format::Ogg;
  s.kbps = 192;
  Sound& snd = sound();
  versus(st, "ogg", "ogg", s, "ogg", {"oggenc", "--quiet", "-b", "192", snd.wav, "-o"}, "oggenc");
}

void BM_HourMp3At44k(benchmark::State& st) {
  export_::Settings s;
  s.format = export_::Format::Mp3;
  s.kbps = 192;
  s.rate = 44100;
  Sound& snd = sound();
  versus(st, "rate", "mp3_44k", s, "mp3", {"lame", "--quiet", "-q", "0", "-b", "192", "--resample", "44.1", snd.wav},
         "lame_q0_resample");
}

void BM_HourWav(benchmark::State& st) {
  export_::Settings s;
  s.format = export_::Format::Wav;
  s.bits = export_::WavDepth::I16;
  Sound& snd = sound();
  versus(st, "wav", "wav", s, "wav", {"sox", snd.wav, "-b", "16"}, "sox");
}

}  // namespace

BENCHMARK(BM_HourMp3)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HourOgg)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HourMp3At44k)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HourWav)->Iterations(1)->Unit(benchmark::kSecond);
