// One live re-render of an effect window's preview: a copy of 10 s of stereo
// 44.1 kHz sound processed over its whole length by the window's settings.
// "x_realtime" is how many times faster than the sound plays; the preview
// re-renders at most every 120 ms, so 80x keeps a re-render inside that.
#include <benchmark/benchmark.h>

#include <cmath>

#include "core/dsp.h"
#include "fx/model/fx_ui.h"
#include "plugins/plugins.h"

namespace {

using fx_ui::FxWin;

constexpr uint32_t kRate = 44100;
constexpr double kSecs = 10;

const audio::Buffer& source() {
  static const audio::Buffer b = [] {
    audio::Buffer s;
    s.rate = kRate;
    const size_t n = size_t(kSecs * kRate);
    s.chans.assign(2, audio::Plane(n));
    uint64_t x = 99;
    for (size_t i = 0; i < n; i++) {
      const double t = double(i) / kRate;
      const double v = 0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 331 * t);
      s.chans[0][i] = float(v) + 0.05f * dsp::xorshift_uniform(x);
      s.chans[1][i] = float(0.8 * v) + 0.05f * dsp::xorshift_uniform(x);
    }
    return s;
  }();
  return b;
}

FxWin graphic31() {
  FxWin w = FxWin::graphic(31);
  auto& g = std::get<FxWin::Graphic>(w.v).gains;
  for (size_t k = 0; k < g.size(); ++k) g[k] = k % 2 ? 3.0f : -3.0f;  // every band runs
  return w;
}

FxWin nband16() {
  FxWin w = FxWin::unit_nband();
  auto& k = std::get<FxWin::UnitNBand>(w.v);
  k.count = 16;
  for (size_t i = 0; i < 16; ++i) k.bands[i] = {true, i % 3 == 0 ? 7u : 0u, 60.0f * float(i + 1) * float(i + 1), 1, 2};
  return w;
}

void rerender(benchmark::State& st, const FxWin& w) {
  const std::vector<plugins::PluginInfo> list = plugins::catalog::list();
  const audio::Buffer& dry = source();
  for (auto _ : st) {
    audio::Buffer wet = dry;
    auto r = w.apply(wet, 0, wet.len(), list);
    if (!r) {
      st.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(wet.chans[0].data());
  }
  st.counters["x_realtime"] = benchmark::Counter(kSecs * double(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_Filter(benchmark::State& st) { rerender(st, FxWin::filter(dsp::FilterKind::LowPass)); }
void BM_Graphic31(benchmark::State& st) { rerender(st, graphic31()); }
void BM_Dyn(benchmark::State& st) { rerender(st, FxWin::dyn(0)); }
void BM_TimePitch(benchmark::State& st) { rerender(st, FxWin{FxWin::TimePitch{125, 2, false, false}}); }
void BM_NBand16(benchmark::State& st) { rerender(st, nband16()); }

BENCHMARK(BM_Filter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Graphic31)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dyn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TimePitch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NBand16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
