// Apply of ten minutes of 48 kHz stereo through an LV2 gain (swh-lv2's "Simple
// amplifier") in the plug-in host process against the same render in this
// process, and the time from the start of a hosted render to its first progress.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "bench_util.h"
#include "core/progress.h"
#include "fx/plugins.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kFrames = 600 * kRate;

const audio::Buffer& material() {
  static const audio::Buffer b = benchutil::tone_and_noise(kRate, kFrames);
  return b;
}

struct Amp {
  std::vector<plugins::PluginInfo> list;
  size_t at = 0;
  std::vector<plugins::Param> params;
  bool ok = false;
};

const Amp& amp() {
  static const Amp a = [] {
    // The host built beside the benchmarks, in the build's bin folder.
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0)
      setenv("QUILLON_PLUGIN_HOST",
             (std::filesystem::path(std::string(exe, size_t(n))).parent_path().parent_path() / "bin" /
              "quillon-plugin-host")
                 .c_str(),
             0);
    setenv("LV2_PATH", "/usr/lib/lv2", 1);
    Amp r;
    r.list = plugins::au::list();
    for (size_t i = 0; i < r.list.size(); ++i)
      if (r.list[i].name == "Simple amplifier") r.at = i, r.ok = true;
    if (!r.ok) return r;
    auto p = plugins::params(r.list, r.at);
    r.ok = bool(p);
    if (p) {
      r.params = *p;
      for (auto& q : r.params) q.value = std::clamp(-6.0f, q.min, q.max);
    }
    return r;
  }();
  return a;
}

void BM_GainTenMinutesInProcess(benchmark::State& st) {
  const Amp& a = amp();
  if (!a.ok) return st.SkipWithError("swh-lv2 is not installed");
  double s = benchutil::mean_secs(st, [&] {
    auto r = plugins::au::process(*a.list[a.at].desc, a.params, {}, material());
    if (!r) st.SkipWithError(r.error().c_str());
    return bool(r);
  });
  st.counters["seconds"] = s;
}

void BM_GainTenMinutesInHost(benchmark::State& st) {
  const Amp& a = amp();
  if (!a.ok) return st.SkipWithError("swh-lv2 is not installed");
  double first = 0;
  int runs = 0;
  double s = benchutil::mean_secs(st, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    bool seen = false;
    progress::Scope scope([&](double) {
      if (!seen) {
        seen = true;
        first += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      }
      return true;
    });
    auto r = plugins::process_props(a.list, a.at, a.params, {}, material());
    if (!r) st.SkipWithError(r.error().c_str());
    ++runs;
    return bool(r);
  });
  st.counters["seconds"] = s;
  if (runs) st.counters["first_progress_s"] = first / runs;
}

}  // namespace

BENCHMARK(BM_GainTenMinutesInProcess)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GainTenMinutesInHost)->Unit(benchmark::kMillisecond)->Iterations(5);
