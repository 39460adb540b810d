// Opening a 60-minute stereo 48 kHz 24-bit WAV file as File > Open does with the
// default preferences (converted to 44.1 kHz, waveform built), against
// `sox in.wav -r 44100 out.wav` of the same file in the same folder. Both report
// their peak resident memory; the opening also how soon its progress bar first
// moves and its longest wait between two reports (or after the last one); the
// load average is printed beside them. The whole program, started, opening the
// file and drawing its window, is also timed in turns with `sox rate -q`.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <iterator>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "core/audio.h"
#include "base/progress.h"
#include "app/app.h"
#include "core/media.h"
#include "core/wave_peaks.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kFrames = size_t(kRate) * 3600;

const std::string& dir() { return benchutil::files_dir(); }

// Written once with the program's own writer; the sound is freed before any run.
const std::string& source() {
  static const std::string path = [] {
    const std::string p = dir() + "/hour24.wav";
    if (!audio::write_wav_samples(benchutil::tone_and_noise(kRate, kFrames), p, audio::WavSample::I24).ok())
      return std::string();
    return p;
  }();
  return path;
}

// The resident peak of this process from now on (Linux: writing 5 to clear_refs
// resets it).
void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}
double peak_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

double load1() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

double g_open = 0, g_sox = 0;

void BM_OpenConverted(benchmark::State& st) {
  if (source().empty()) return st.SkipWithError("could not write the source file");
  const prefs::Prefs p;  // the defaults: converted to 44.1 kHz on opening
  double peak = 0, first = 0, widest = 0;
  size_t frames = 0;
  g_open = benchutil::mean_secs(st, [&] {
    reset_peak();
    // When the bar first moves, and its longest wait.
    const auto t0 = std::chrono::steady_clock::now();
    auto last = t0;
    bool moved = false;
    progress::Scope scope([&](double) {
      const auto now = std::chrono::steady_clock::now();
      if (!moved) first = std::max(first, std::chrono::duration<double>(now - t0).count());
      widest = std::max(widest, std::chrono::duration<double>(now - last).count());
      moved = true;
      last = now;
      return true;
    });
    Result<editor::Doc> d = app::read_doc(source(), p);
    widest = std::max(widest, std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count());
    if (!d.ok()) {
      st.SkipWithError(d.error().c_str());
      return false;
    }
    frames = d->len();
    peak = std::max(peak, peak_mb());
    return true;
  });
  st.counters["peak_MB"] = peak;
  st.counters["first_report_ms"] = first * 1000;
  st.counters["widest_gap_ms"] = widest * 1000;
  st.counters["frames"] = double(frames);
  st.counters["load1"] = load1();
}

void BM_SoxResample(benchmark::State& st) {
  if (source().empty()) return st.SkipWithError("could not write the source file");
  const std::string out = dir() + "/sox44.wav";
  double peak = 0;
  g_sox = benchutil::mean_secs(st, [&] {
    const pid_t pid = fork();
    if (pid == 0) {
      execlp("sox", "sox", source().c_str(), "-r", "44100", out.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      st.SkipWithError("sox failed");
      return false;
    }
    peak = std::max(peak, double(ru.ru_maxrss) / 1024.0);
    return true;
  });
  std::filesystem::remove(out);
  st.counters["peak_MB"] = peak;
  st.counters["load1"] = load1();
  if (g_sox > 0) st.counters["open_over_sox"] = g_open / g_sox;
}

// CPU seconds (user and system) of `who`: RUSAGE_SELF, every thread of this
// process so far; RUSAGE_CHILDREN, the waited-for children.
double cpu_secs(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The steps of one opening timed apart, each once per round: the sound read
// and converted, its overview, and the reads of the file's metadata chunks.
void BM_OpenSteps(benchmark::State& st) {
  if (source().empty()) return st.SkipWithError("could not write the source file");
  const audio::Target to;  // the defaults: 44.1 kHz, the file's channels
  std::vector<double> sound, sound_cpu, overview, meta;
  auto secs = [](auto t0) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_secs(RUSAGE_SELF);
    Result<audio::Loaded> l = audio::load(source(), &to);
    sound.push_back(secs(t0));
    sound_cpu.push_back(cpu_secs(RUSAGE_SELF) - c0);
    if (!l.ok()) return st.SkipWithError(l.error().c_str());
    t0 = std::chrono::steady_clock::now();
    const wave::Peaks pk = wave::Peaks::build(l->buf);
    overview.push_back(secs(t0));
    benchmark::DoNotOptimize(pk.blocks.data());
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(media::read_wav_meta(source()).beats.size());
    benchmark::DoNotOptimize(media::read_wav_keep(source()).empty());
    meta.push_back(secs(t0));
  }
  using benchutil::median;
  st.counters["sound_ms"] = median(sound) * 1000;
  st.counters["sound_cpu_ms"] = median(sound_cpu) * 1000;
  st.counters["overview_ms"] = median(overview) * 1000;
  st.counters["metadata_ms"] = median(meta) * 1000;
  st.counters["load1"] = load1();
}

// A compressed file read through the decoding library, converted to 44.1 kHz
// as opening does: its frames taken beside the decoding, against all of it on
// one thread, in turns (ten minutes of 48 kHz stereo, FLAC and MP3 written by
// ffmpeg from the program's own WAV).
void BM_OpenThroughLibrary(benchmark::State& st) {
  const char* ext = st.range(0) == 0 ? "flac" : "mp3";
  const std::string wav = dir() + "/ten.wav", coded = dir() + "/ten." + ext;
  if (!std::filesystem::exists(coded)) {
    if (!audio::write_wav_samples(benchutil::tone_and_noise(kRate, size_t(kRate) * 600), wav, audio::WavSample::I16).ok() ||
        benchutil::run({"ffmpeg", "-v", "error", "-y", "-i", wav, coded}) != 0)
      return st.SkipWithError("could not write the source file");
    std::filesystem::remove(wav);
  }
  const audio::Target to;
  std::vector<double> beside, alone;
  auto once = [&](bool overlap) {
    const auto t0 = std::chrono::steady_clock::now();
    Result<media::Media> m = media::decode_with_library(coded, media::LibraryPick::DefaultTrack, &to, overlap);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return m.ok() ? s : -1.0;
  };
  for (auto _ : st)
    for (int round = 0; round < benchutil::rounds(); ++round) {
      beside.push_back(once(true));
      alone.push_back(once(false));
      if (beside.back() < 0 || alone.back() < 0) return st.SkipWithError("the file did not decode");
    }
  using benchutil::median;
  st.counters["beside_s"] = median(beside);
  st.counters["one_thread_s"] = median(alone);
  st.counters["ratio"] = median(beside) / median(alone);
  st.counters["load1"] = load1();
}

// Runs the program with its start-up trace on and stops it at the first frame
// presented after the opened sound landed: the wall seconds from the spawn and
// the CPU seconds the process spent by then; none when it never got there.
struct Drawn {
  double wall = -1, cpu = -1;
};
Drawn run_to_drawn(const std::vector<std::string>& argv, const std::string& home) {
  Drawn d;
  int out[2];
  if (::pipe(out) != 0) return d;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return d;
  if (pid == 0) {
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QUILLON_TRACE_STARTUP", "1", 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  char line[4096];
  bool opened = false;
  while (f && std::fgets(line, sizeof line, f)) {
    const std::string l = line;
    if (l.find(" opened") != std::string::npos) opened = true;
    if (opened && l.find("frame: presented") != std::string::npos) {
      d.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::ifstream stat(fmt::format("/proc/{}/stat", pid));
      std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const size_t close = all.rfind(')');
      if (close != std::string::npos) {
        std::istringstream rest(all.substr(close + 2));
        std::string field;
        unsigned long long ut = 0, stt = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
          if (i == 14) ut = std::stoull(field);
          if (i == 15) stt = std::stoull(field);
        }
        d.cpu = double(ut + stt) / double(::sysconf(_SC_CLK_TCK));
      }
      break;
    }
  }
  ::kill(pid, SIGKILL);
  if (f) std::fclose(f);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return d;
}

// The whole program against the nearest equal work of sox, in turns: `quillon
// --open <file> --screenshot` (start, open converted to 44.1 kHz, one drawn
// window, end) against `sox <file> <out> rate -q 44100` (quick interpolation).
// Needs a display (run under xvfb-run with one server for every round, so its
// start is not counted); the program is $QUILLON_BIN, else ../bin/quillon
// beside this benchmark. Reports the medians, their ratio, the CPU seconds of
// each and the load before each pair. The drawn_ rows time the program from its
// spawn to the first frame that shows the opened sound (what a user waits for;
// the screenshot run adds its fixed wait of 120 frames), each against a sox run
// right after it.
void BM_OpenWholeProcess(benchmark::State& st) {
  if (source().empty()) return st.SkipWithError("could not write the source file");
  if (!std::getenv("DISPLAY")) return st.SkipWithError("no display: run under xvfb-run");
  std::string bin;
  if (const char* e = std::getenv("QUILLON_BIN")) bin = e;
  if (bin.empty()) {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) bin = (std::filesystem::path(std::string(exe, size_t(n))).parent_path().parent_path() / "bin" / "quillon").string();
  }
  const benchutil::TempDir home;
  setenv("QUILLON_AUDIO", "null", 1);
  std::vector<double> ours, sox, ours_cpu, sox_cpu, loads, drawn, drawn_cpu, sox2, sox2_cpu;
  for (auto _ : st) {
    for (int round = 0; round < benchutil::rounds(); ++round) {
      loads.push_back(load1());
      // To the first frame that shows the sound, as a user waits for it.
      const Drawn d = run_to_drawn({bin, "--open", source()}, home.path.string());
      if (d.wall < 0) return st.SkipWithError("the program never showed the sound");
      drawn.push_back(d.wall), drawn_cpu.push_back(d.cpu);
      double s0 = cpu_secs(RUSAGE_CHILDREN);
      auto ts = std::chrono::steady_clock::now();
      if (benchutil::run({"sox", source(), dir() + "/sox44q.wav", "rate", "-q", "44100"}) != 0)
        return st.SkipWithError("sox failed");
      sox2.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - ts).count());
      sox2_cpu.push_back(cpu_secs(RUSAGE_CHILDREN) - s0);
      std::filesystem::remove(dir() + "/sox44q.wav");
      double c0 = cpu_secs(RUSAGE_CHILDREN);
      auto t0 = std::chrono::steady_clock::now();
      if (benchutil::run({"env", "HOME=" + home.path.string(), bin, "--open", source(), "--screenshot",
                          dir() + "/open.png"}) != 0)
        return st.SkipWithError("the program failed");
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      ours_cpu.push_back(cpu_secs(RUSAGE_CHILDREN) - c0);
      c0 = cpu_secs(RUSAGE_CHILDREN);
      t0 = std::chrono::steady_clock::now();
      if (benchutil::run({"sox", source(), dir() + "/sox44q.wav", "rate", "-q", "44100"}) != 0)
        return st.SkipWithError("sox failed");
      sox.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      sox_cpu.push_back(cpu_secs(RUSAGE_CHILDREN) - c0);
      std::filesystem::remove(dir() + "/sox44q.wav");
    }
  }
  using benchutil::median;
  st.counters["quillon_s"] = median(ours);
  st.counters["sox_rate_q_s"] = median(sox);
  st.counters["ratio"] = median(ours) / median(sox);
  st.counters["quillon_cpu_s"] = median(ours_cpu);
  st.counters["sox_cpu_s"] = median(sox_cpu);
  st.counters["load"] = median(loads);
  st.counters["drawn_s"] = median(drawn);
  st.counters["drawn_cpu_s"] = median(drawn_cpu);
  st.counters["drawn_ratio"] = median(drawn) / median(sox2);
  st.counters["drawn_cpu_ratio"] = median(drawn_cpu) / median(sox2_cpu);
}

}  // namespace

BENCHMARK(BM_OpenWholeProcess)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_OpenThroughLibrary)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_OpenSteps)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenConverted)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SoxResample)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
