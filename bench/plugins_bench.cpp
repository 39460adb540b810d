// Plug-in scan against `lv2ls -n` over the same LV2_PATH (swh-lv2), and the
// offline render speed of the 16-band N-band unit and swh-lv2's "Simple amplifier"
// on one minute of 48 kHz stereo, as a multiple of real time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "bench_util.h"
#include "fx/plugins.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kFrames = 60 * kRate;
const char* kSwh = "/usr/lib/lv2";

void BM_ScanLv2(benchmark::State& st) {
  setenv("LV2_PATH", kSwh, 1);
  double s = benchutil::mean_secs(st, [] {
    benchmark::DoNotOptimize(plugins::au::list());
    return true;
  });
  st.counters["seconds"] = s;
}

void BM_Lv2lsReference(benchmark::State& st) {
  setenv("LV2_PATH", kSwh, 1);
  if (benchutil::run({"lv2ls", "-n"}) != 0) {
    st.SkipWithError("lv2ls (lilv-utils) is not installed");
    return;
  }
  double s = benchutil::mean_secs(st, [] { return benchutil::run({"lv2ls", "-n"}) == 0; });
  st.counters["seconds"] = s;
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
  auto list = plugins::au::list();
  auto idx = plugins::find_builtin(list, "AUNBandEQ");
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
  auto list = plugins::au::list();
  size_t idx = list.size();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].name == "Simple amplifier") idx = i;
  if (idx == list.size()) return st.SkipWithError("swh-lv2 is not installed");
  auto p = *plugins::params(list, idx);
  p[0].value = 6.0206f;
  render(st, list, idx, p, {});
}

}  // namespace

BENCHMARK(BM_ScanLv2)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Lv2lsReference)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_NBand16)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SimpleAmplifier)->Unit(benchmark::kMillisecond)->Iterations(3);
