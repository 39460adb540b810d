// Frames per second of the window host drawing 2,000 kit widgets (run under Xvfb
// for the software renderer's figure).
#include <string>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "gui/fonts.h"
#include "gui/window.h"
#include "view/widgets.h"
#include "bench_window.h"

namespace {

namespace win = gui::window;

// 2,000 widgets: 800 icon buttons, 400 buttons, 300 switches, 200 numeric boxes,
// 300 property rows, in rows across the whole window (the lower ones clipped).
void draw_widgets() {
  static float values[200];
  ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  int n = 0;
  for (int row = 0; row < 20; ++row) {
    widgets::begin_row(28);
    for (int i = 0; i < 40; ++i, ++n) {
      ImGui::PushID(n);
      widgets::icon_btn_sized(widgets::Icon(n % 30), "Tip", n % 7 == 0, n % 5 != 0, 26);
      ImGui::PopID();
    }
    widgets::end_row();
  }
  for (int row = 0; row < 40; ++row) {
    widgets::begin_row(30);
    for (int i = 0; i < 10; ++i, ++n) widgets::add(widgets::button("Button##" + std::to_string(n)));
    widgets::end_row();
  }
  for (int row = 0; row < 50; ++row) {
    widgets::begin_row(24);
    for (int i = 0; i < 6; ++i) widgets::switch_("Editor", "Multitrack", (row + i) % 2, "Mode");
    widgets::end_row();
  }
  for (int row = 0; row < 25; ++row) {
    widgets::begin_row(28);
    for (int i = 0; i < 8; ++i) widgets::num_box(&values[row * 8 + i], 0, 100, 1, "dB", 110);
    widgets::end_row();
  }
  for (int i = 0; i < 300; ++i) widgets::prop("Sample rate", "44.1 kHz");
  ImGui::End();
}

void BM_HostFrames2000Widgets(benchmark::State& state) {
  auto host = benchutil::open_window(state);
  if (!host) return;
  widgets::setup_style(ImGui::GetStyle());
  win::App app;
  app.ui = [](win::Host&) { draw_widgets(); };
  for (int i = 0; i < 5; ++i) win::run_frame(*host, app);  // warm up
  for (auto _ : state) win::run_frame(*host, app);
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HostFrames2000Widgets)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The interface fonts baked into an atlas and converted to the RGBA the renderer
// uploads: start-up work done beside the window's creation.
void BM_FontAtlasBake(benchmark::State& state) {
  for (auto _ : state) {
    ImFontAtlas atlas;
    if (!gui::fonts::build(atlas, 1.0f)) return state.SkipWithError("fonts missing");
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    atlas.GetTexDataAsRGBA32(&px, &w, &h);
    benchmark::DoNotOptimize(px);
  }
}
BENCHMARK(BM_FontAtlasBake)->Unit(benchmark::kMillisecond);

}  // namespace
