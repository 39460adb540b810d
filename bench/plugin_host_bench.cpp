// Apply of ten minutes of 48 kHz stereo through an LV2 gain (swh-lv2's "Simple
// amplifier") in the plug-in host process against the same render in this
// process, and the time from the start of a hosted render to its first progress.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "bench_plugins.h"
#include "bench_util.h"
#include "base/progress.h"
#include "plugins/plugins.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kFrames = 600 * kRate;

const audio::Buffer& material() {
  static const audio::Buffer b = benchutil::tone_and_noise(kRate, kFrames);
  return b;
}

using Amp = benchutil::Installed;

const Amp& amp() {
  static const Amp a = [] {
    Amp r = benchutil::installed_plugin({"Simple amplifier"});
    for (auto& q : r.params) q.value = std::clamp(-6.0f, q.min, q.max);
    return r;
  }();
  return a;
}

// Rounds alternate between the two, so a change in the machine's load falls on
// both; the figures are medians.
void BM_GainTenMinutesHostAgainstInProcess(benchmark::State& st) {
  const Amp& a = amp();
  if (!a.ok) return st.SkipWithError("swh-lv2 is not installed");
  std::vector<double> in, host, first, ratio;
  double load = 0;
  const int n = benchutil::rounds();
  for (auto _ : st) {
    for (int k = 0; k < n; ++k) {
      load = std::max(load, benchutil::load1());
      auto t0 = std::chrono::steady_clock::now();
      auto r = plugins::catalog::process(*a.list[a.at].desc, a.params, {}, material());
      if (!r) return st.SkipWithError(r.error().c_str());
      in.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

      bool seen = false;
      t0 = std::chrono::steady_clock::now();
      progress::Scope scope([&](double) {
        if (!seen) {
          seen = true;
          first.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        return true;
      });
      auto h = plugins::process_props(a.list, a.at, a.params, {}, material());
      if (!h) return st.SkipWithError(h.error().c_str());
      host.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      ratio.push_back(host.back() / in.back());
    }
  }
  st.counters["in_process_s"] = benchutil::median(in);
  st.counters["host_s"] = benchutil::median(host);
  st.counters["ratio"] = benchutil::median(ratio);
  st.counters["first_progress_s"] = benchutil::median(first);
  st.counters["load"] = load;
}

}  // namespace

BENCHMARK(BM_GainTenMinutesHostAgainstInProcess)->Unit(benchmark::kMillisecond)->Iterations(1);
