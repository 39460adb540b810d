// Drawing costs of the editor view, each beside a plain loop over the same
// samples as the limit: the waveform columns of a one-hour stereo sound at 1320
// points wide from the peaks, and the spectrogram picture of a 10-second view at
// 1320 x 300, made afresh and taken from the cache. The last benchmark reports
// the ratios.
#include <benchmark/benchmark.h>

#include <cfloat>
#include <chrono>
#include <cmath>

#include <imgui.h>

#include "bench_util.h"
#include "core/audio.h"
#include "core/wave_peaks.h"
#include "view/spectrogram.h"
#include "view/wave_draw.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr float kWidth = 1320;

const audio::Buffer& hour() {
  static const audio::Buffer buf = benchutil::hour_stereo(kRate);
  return buf;
}

const wave::Peaks& hour_peaks() {
  static const wave::Peaks pk = wave::Peaks::build(hour());
  return pk;
}

struct Figures {
  double columns = 0, columns_fine = 0, columns_loop = 0, spec = 0, spec_cached = 0, spec_loop = 0;
} g;

template <class F>
void timed(benchmark::State& st, double& out, F&& body) {
  out = benchutil::mean_secs(st, [&] {
    body();
    return true;
  });
}

// Min and max of every sample, the way a drawing without peaks would read them.
void plain_minmax(const audio::Plane& p, size_t a, size_t e) {
  float lo = FLT_MAX, hi = -FLT_MAX;
  for (size_t i = a; i < e; ++i) {
    lo = p[i] < lo ? p[i] : lo;
    hi = p[i] > hi ? p[i] : hi;
  }
  benchmark::DoNotOptimize(lo);
  benchmark::DoNotOptimize(hi);
}

void hour_columns(benchmark::State& st, double& out, bool coarse) {
  const audio::Buffer& b = hour();
  const wave::Peaks& pk = hour_peaks();
  const double spp = double(b.len()) / kWidth;
  timed(st, out, [&] {
    for (size_t c = 0; c < 2; ++c)
      benchmark::DoNotOptimize(wave::bars(b.chans[c], pk.blocks[c], ImVec2(0, 0), ImVec2(kWidth, 120),
                                          0, spp, 1, std::nullopt,
                                          coarse ? std::span<const wave::PeakPair>(pk.coarse[c])
                                                 : std::span<const wave::PeakPair>()));
  });
}

void HourColumns(benchmark::State& st) { hour_columns(st, g.columns, true); }
// The same columns from the 256-frame blocks alone.
void HourColumnsFine(benchmark::State& st) { hour_columns(st, g.columns_fine, false); }

void HourPlainLoop(benchmark::State& st) {
  const audio::Buffer& b = hour();
  timed(st, g.columns_loop, [&] {
    for (size_t c = 0; c < 2; ++c) plain_minmax(b.chans[c], 0, b.len());
  });
}

// Ten seconds of the hour in a 1320 x 300 lane.
constexpr double kSpecSpp = 10.0 * kRate / kWidth;
constexpr size_t kSpecStart = size_t(kRate) * 1800;

void SpectrogramRebuilt(benchmark::State& st) {
  const audio::Plane& p = hour().chans[0];
  timed(st, g.spec, [&] {
    benchmark::DoNotOptimize(wave::spec_picture(p, double(kSpecStart), kSpecSpp, kWidth));
  });
}

void SpectrogramCached(benchmark::State& st) {
  ImGuiContext* ctx = ImGui::CreateContext();
  {
    const audio::Plane& p = hour().chans[0];
    ImDrawList dl(ImGui::GetDrawListSharedData());
    wave::SpecCache cache;
    cache.key = wave::spec_key(1, 1, 0, double(kSpecStart), kSpecSpp, kWidth);
    cache.tex = reinterpret_cast<ImTextureID>(intptr_t(1));  // stands for the uploaded picture
    timed(st, g.spec_cached, [&] {
      dl._ResetForNewFrame();
      dl.PushClipRectFullScreen();
      wave::draw_spectrogram(&dl, cache, ImVec2(0, 0), ImVec2(kWidth, 300), p, 1, 1, 0,
                             double(kSpecStart), kSpecSpp);
      benchmark::DoNotOptimize(dl.VtxBuffer.Data);
    });
    cache.tex = nullptr;
  }
  ImGui::DestroyContext(ctx);
}

void SpectrogramPlainLoop(benchmark::State& st) {
  const audio::Plane& p = hour().chans[0];
  timed(st, g.spec_loop, [&] { plain_minmax(p, kSpecStart, kSpecStart + size_t(10) * kRate); });
}

void Ratio(benchmark::State& st) {
  for (auto _ : st) {
  }
  st.counters["columns_ms"] = g.columns * 1e3;
  st.counters["columns/loop"] = g.columns_loop > 0 ? g.columns / g.columns_loop : 0;
  st.counters["fine_ms"] = g.columns_fine * 1e3;
  st.counters["spec_ms"] = g.spec * 1e3;
  st.counters["spec/loop"] = g.spec_loop > 0 ? g.spec / g.spec_loop : 0;
  st.counters["spec_cached_us"] = g.spec_cached * 1e6;
  st.counters["cached/loop"] = g.spec_loop > 0 ? g.spec_cached / g.spec_loop : 0;
}

}  // namespace

BENCHMARK(HourColumns)->Unit(benchmark::kMillisecond);
BENCHMARK(HourColumnsFine)->Unit(benchmark::kMillisecond);
BENCHMARK(HourPlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(SpectrogramRebuilt)->Unit(benchmark::kMillisecond);
BENCHMARK(SpectrogramCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(SpectrogramPlainLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ratio)->Iterations(1);
