// Helpers shared by the benchmarks: the tests' temporary folder and program runner.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/fixtures.h"
#include "core/audio.h"

namespace benchutil {

using fixtures::TempDir;

// The folder the benchmark's files go to: $QUILLON_BENCH_DIR (to measure on
// another disk), else a temporary folder removed at the end.
inline const std::string& files_dir() {
  static const TempDir d;
  static const std::string p = [] {
    const char* env = std::getenv("QUILLON_BENCH_DIR");
    return env && *env ? std::string(env) : d.path.string();
  }();
  return p;
}

// The plug-in host and the scanner (the program itself) built beside the
// benchmarks, in the build's bin folder, unless the environment names others.
inline void use_built_programs() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  const auto bin = std::filesystem::path(std::string(exe, size_t(n))).parent_path().parent_path() / "bin";
  setenv("QUILLON_PLUGIN_HOST", (bin / "quillon-plugin-host").c_str(), 0);
  setenv("QUILLON_PLUGIN_SCANNER", (bin / "quillon").c_str(), 0);
}

// Rounds of a comparison run side by side: $QUILLON_BENCH_ROUNDS, else 5.
inline int rounds() {
  const char* e = std::getenv("QUILLON_BENCH_ROUNDS");
  return e && std::atoi(e) > 0 ? std::atoi(e) : 5;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Frames at `rate` of the minutes a long export writes: $QUILLON_BENCH_EXPORT_MINUTES
// (at most 60), else the whole hour.
inline size_t export_frames(uint32_t rate) {
  const char* e = std::getenv("QUILLON_BENCH_EXPORT_MINUTES");
  const size_t m = e && std::atoi(e) > 0 ? size_t(std::min(std::atoi(e), 60)) : 60;
  return m * 60 * rate;
}

// The machine's load over the last minute.
inline double load1() {
  std::ifstream f("/proc/loadavg");
  double l = 0;
  f >> l;
  return l;
}

// Resident high-water mark of the process in bytes, and its reset.
inline size_t peak_rss() {
  std::ifstream f("/proc/self/status");
  std::string k;
  while (f >> k) {
    if (k == "VmHWM:") {
      size_t kb = 0;
      f >> kb;
      return kb * 1024;
    }
  }
  return 0;
}
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Exit status of a program run with an argument vector and its output dropped, or -1
// when it cannot be started. Polled every millisecond so its time is not rounded up.
inline int run(const std::vector<std::string>& argv) {
  platform::process::Options o;
  o.poll_ms = 1;
  return fixtures::run(argv, o).status;
}

// Mean wall-clock seconds of the body over the benchmark's runs; a body that
// returns false ends the runs (after reporting its own error).
template <class F>
double mean_secs(benchmark::State& st, F&& body) {
  double total = 0;
  int64_t runs = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!body()) break;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
  }
  return runs ? total / double(runs) : 0;
}

// One hour of stereo sound at `rate`: two sines under a slow saw of level.
inline audio::Buffer hour_stereo(uint32_t rate) {
  audio::Buffer b;
  b.rate = rate;
  const size_t n = size_t(rate) * 3600;
  for (int c = 0; c < 2; c++) {
    audio::Plane p(n);
    for (size_t i = 0; i < n; i++)
      p[i] = float(std::sin(double(i) * 0.031 * (c + 1)) * (0.3 + 0.6 * double(i % 100'003) / 100'003));
    b.chans.push_back(std::move(p));
  }
  return b;
}

// A stereo sound of a tone with noise, the same on every run.
inline audio::Buffer tone_and_noise(uint32_t rate, size_t frames) {
  audio::Buffer s;
  s.rate = rate;
  s.chans.assign(2, audio::Plane(frames));
  uint32_t seed = 1;
  for (size_t i = 0; i < frames; i++) {
    seed = seed * 1664525u + 1013904223u;
    float noise = float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 23);
    float tone = std::sin(float(i) * 0.0627f);
    s.chans[0][i] = 0.5f * tone + 0.1f * noise;
    s.chans[1][i] = 0.4f * tone - 0.1f * noise;
  }
  return s;
}

}  // namespace benchutil
