// One frame of the busiest effect windows, in CPU time against a 60 Hz frame
// (16.7 ms; the aim is under 5 %): the N-band equaliser with all 16 bands on
// (its plot evaluates the response at 571 points) and the 31-band graphic
// equaliser. A frame is the body laid out and drawn into the toolkit's draw
// lists, rendering included, without the GPU.
#include <benchmark/benchmark.h>

#include <imgui.h>
#include <time.h>

#include "../tests/support/gui_headless.h"
#include "fx/model/fx_ui.h"
#include "fx/fx_window.h"

namespace {

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void frame(fx_ui::FxWin& s, const fx_ui::FxBodyIn& in) {
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(20, 20));
  ImGui::Begin("fx", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
  benchmark::DoNotOptimize(fx_ui::fx_window(s, in));
  ImGui::End();
  ImGui::Render();
}

void run(benchmark::State& st, fx_ui::FxWin s) {
  ImGuiContext* ctx = gui_test::make_context(ImVec2(1600, 1200));
  const fx_ui::FxBodyIn in;
  for (int i = 0; i < 3; ++i) frame(s, in);  // fonts, table and scroll sizes settle
  double cpu = 0;
  int64_t n = 0;
  for (auto _ : st) {
    const double t0 = thread_cpu_s();
    frame(s, in);
    cpu += thread_cpu_s() - t0;
    ++n;
  }
  ImGui::DestroyContext(ctx);
  st.counters["share_of_60Hz_frame_pct"] = n ? cpu / double(n) / (1.0 / 60) * 100 : 0;
}

void BM_NBandFrame16Bands(benchmark::State& st) {
  fx_ui::FxWin s = fx_ui::FxWin::unit_nband();
  auto& nb = std::get<fx_ui::FxWin::UnitNBand>(s.v);
  nb.count = 16;
  for (size_t k = 0; k < nb.bands.size(); ++k) {
    nb.bands[k].on = true;
    nb.bands[k].gain = float(int(k % 5) * 3 - 6);
  }
  run(st, s);
}
BENCHMARK(BM_NBandFrame16Bands)->Unit(benchmark::kMicrosecond);

void BM_Graphic31Frame(benchmark::State& st) {
  fx_ui::FxWin s = fx_ui::FxWin::graphic(31);
  auto& g = std::get<fx_ui::FxWin::Graphic>(s.v);
  for (size_t k = 0; k < g.gains.size(); ++k) g.gains[k] = float(int(k % 7) * 2 - 6);
  run(st, s);
}
BENCHMARK(BM_Graphic31Frame)->Unit(benchmark::kMicrosecond);

void BM_UnitGraphic31Frame(benchmark::State& st) {
  fx_ui::FxWin s = fx_ui::FxWin::unit_graphic();
  auto& g = std::get<fx_ui::FxWin::UnitGraphic>(s.v);
  for (size_t k = 0; k < g.gains.size(); ++k) g.gains[k] = float(int(k % 7) * 2 - 6);
  run(st, s);
}
BENCHMARK(BM_UnitGraphic31Frame)->Unit(benchmark::kMicrosecond);

}  // namespace
