// Plug-in scan against `lv2ls -n` over the same bundles, and the offline render
// speed of the 16-band N-band unit and swh-lv2's "Simple amplifier" on one minute
// of 48 kHz stereo, as a multiple of real time.
//
// The scans read $QUILLON_BENCH_LV2 (default /usr/lib/lv2; Debian's x42-plugins,
// zam-plugins, calf-plugins, lsp-plugins-lv2 and swh-lv2 make a fair set) through
// the program's own scanner, $QUILLON_SCAN_BIN or ../bin/quillon-scan beside this
// benchmark, as the program runs it.
// The cold scan starts without a cache, as a first start does; ScanVsLv2ls runs
// both five times in turn and gives the ratio of the medians with the load.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "plugins/plugins.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kFrames = 60 * kRate;
const char* kSwh = "/usr/lib/lv2";

std::string bundles_dir() {
  const char* e = std::getenv("QUILLON_BENCH_LV2");
  return e && *e ? e : kSwh;
}

// The scanner the program runs on a first start.
std::string scanner_bin() {
  if (const char* e = std::getenv("QUILLON_SCAN_BIN"); e && *e) return e;
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return (std::filesystem::path(std::string(buf, size_t(n))).parent_path().parent_path() / "bin" / "quillon-scan").string();
}

plugins::ScanOptions scan_options(const std::string& cache, bool whole_bundles = false) {
  plugins::ScanOptions o;
  o.scanner = {scanner_bin()};
  o.cache = cache;
  if (whole_bundles) o.split_bytes = UINT64_MAX;  // every bundle read by one scanner, as before sharing out
  return o;
}

// Listings made without options scan through the scanner too, not through this benchmark.
[[maybe_unused]] const bool scanner_set = [] { return ::setenv("QUILLON_PLUGIN_SCANNER", scanner_bin().c_str(), 0) == 0; }();

bool ready(benchmark::State& st) {
  setenv("LV2_PATH", bundles_dir().c_str(), 1);
  if (!std::filesystem::exists(scanner_bin())) {
    st.SkipWithError("the scanner is not built beside the benchmark (set QUILLON_SCAN_BIN)");
    return false;
  }
  return true;
}

double load1() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

// Processor time of the finished child processes so far (the scanners, lv2ls).
double child_cpu() {
  rusage r{};
  ::getrusage(RUSAGE_CHILDREN, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double secs_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The first scan: every bundle read by the scanner processes.
void BM_ScanLv2Cold(benchmark::State& st) {
  if (!ready(st)) return;
  const std::string cache = benchutil::files_dir() + "/cold-scan.txt";
  size_t found = 0;
  double s = benchutil::mean_secs(st, [&] {
    std::filesystem::remove(cache);
    found = plugins::discover(scan_options(cache)).list.size();
    return true;
  });
  st.counters["seconds"] = s;
  st.counters["plugins"] = double(found);
}

// Every later start: the bundles' stamps checked against the cache.
void BM_ScanLv2Cached(benchmark::State& st) {
  if (!ready(st)) return;
  const std::string cache = benchutil::files_dir() + "/warm-scan.txt";
  (void)plugins::discover(scan_options(cache));
  double s = benchutil::mean_secs(st, [&] {
    benchmark::DoNotOptimize(plugins::discover(scan_options(cache)));
    return true;
  });
  st.counters["seconds"] = s;
}

void BM_Lv2lsReference(benchmark::State& st) {
  setenv("LV2_PATH", bundles_dir().c_str(), 1);
  if (benchutil::run({"lv2ls", "-n"}) != 0) {
    st.SkipWithError("lv2ls (lilv-utils) is not installed");
    return;
  }
  double s = benchutil::mean_secs(st, [] { return benchutil::run({"lv2ls", "-n"}) == 0; });
  st.counters["seconds"] = s;
}

// Cold scan ÷ `lv2ls -n`: five of each in turn, so that both see the same load;
// with the processor time each used (all scanners together against lv2ls), which
// a busy machine does not change much. "whole" is the same scan with no bundle
// shared out among scanners.
void BM_ScanVsLv2ls(benchmark::State& st) {
  if (!ready(st)) return;
  if (benchutil::run({"lv2ls", "-n"}) != 0) {
    st.SkipWithError("lv2ls (lilv-utils) is not installed");
    return;
  }
  const std::string cache = benchutil::files_dir() + "/pair-scan.txt";
  std::vector<double> ours, theirs, ours_cpu, theirs_cpu, whole, whole_cpu;
  const double load_before = load1();
  for (auto _ : st) {
    for (int i = 0; i < 5; ++i) {
      std::filesystem::remove(cache);
      double c = child_cpu();
      ours.push_back(secs_of([&] { benchmark::DoNotOptimize(plugins::discover(scan_options(cache))); }));
      ours_cpu.push_back(child_cpu() - c);
      std::filesystem::remove(cache);
      c = child_cpu();
      whole.push_back(secs_of([&] { benchmark::DoNotOptimize(plugins::discover(scan_options(cache, true))); }));
      whole_cpu.push_back(child_cpu() - c);
      c = child_cpu();
      theirs.push_back(secs_of([] { (void)benchutil::run({"lv2ls", "-n"}); }));
      theirs_cpu.push_back(child_cpu() - c);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  st.counters["quillon_s"] = median(ours);
  st.counters["lv2ls_s"] = median(theirs);
  st.counters["ratio"] = median(ours) / median(theirs);
  st.counters["quillon_cpu_s"] = median(ours_cpu);
  st.counters["whole_ratio"] = median(whole) / median(theirs);
  st.counters["whole_cpu_s"] = median(whole_cpu);
  st.counters["lv2ls_cpu_s"] = median(theirs_cpu);
  st.counters["load"] = (load_before + load1()) / 2;
}

const audio::Buffer& material() {
  static const audio::Buffer b = [] {
    audio::Buffer s;
    s.rate = kRate;
    s.chans.assign(2, audio::Plane(kFrames));
    for (size_t i = 0; i < kFrames; ++i) {
      s.chans[0][i] = 0.3f * float(std::sin(2 * M_PI * 440 * double(i) / kRate));
      s.chans[1][i] = 0.3f * float(std::sin(2 * M_PI * 660 * double(i) / kRate));
    }
    return s;
  }();
  return b;
}

void render(benchmark::State& st, const std::vector<plugins::PluginInfo>& list, size_t idx,
            std::vector<plugins::Param> p, const plugins::Props& props) {
  const auto& in = material();
  double s = benchutil::mean_secs(st, [&] {
    auto r = plugins::process_props(list, idx, p, props, in);
    if (!r) st.SkipWithError(r.error().c_str());
    return bool(r);
  });
  if (s > 0) st.counters["x_realtime"] = 60.0 / s;
}

void BM_NBand16(benchmark::State& st) {
  setenv("LV2_PATH", "/nonexistent", 1);
  auto list = plugins::catalog::list();
  auto idx = plugins::find_builtin(list, "quillon.nband_eq");
  if (!idx) return st.SkipWithError("no N-band unit");
  auto p = *plugins::params(list, *idx);
  for (auto& q : p) {
    if (q.id >= 1000 && q.id < 1016) q.value = 0;  // every band on
    if (q.id >= 3000 && q.id < 3016) q.value = 40.f * std::pow(2.f, float(q.id - 3000) * 0.6f);
    if (q.id >= 4000 && q.id < 4016) q.value = 3;
  }
  render(st, list, *idx, p, {{plugins::kPropBandCount, 16}});
}

void BM_SimpleAmplifier(benchmark::State& st) {
  setenv("LV2_PATH", kSwh, 1);
  auto list = plugins::catalog::list();
  size_t idx = list.size();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].name == "Simple amplifier") idx = i;
  if (idx == list.size()) return st.SkipWithError("swh-lv2 is not installed");
  auto p = *plugins::params(list, idx);
  p[0].value = 6.0206f;
  render(st, list, idx, p, {});
}

}  // namespace

BENCHMARK(BM_ScanLv2Cold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanLv2Cached)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Lv2lsReference)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScanVsLv2ls)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NBand16)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SimpleAmplifier)->Unit(benchmark::kMillisecond)->Iterations(3);
