// One frame of the editor's waveform view on a one-hour stereo document in a
// 1320-point window, in UI-thread CPU time (the CPU column): fully zoomed out,
// and at one sample per point in the middle of the sound, each with a selection
// and its panel, the navigator and the playhead. Target: under 2 ms a frame.
// Also the first two values of a selection-gain drag over a quarter of it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>

#include <imgui.h>

#include "bench_util.h"
#include "core/editor.h"
#include "gui/fonts.h"
#include "view/editor_view.h"
#include "view/spectrogram.h"
#include "view/widgets.h"

namespace {

constexpr uint32_t kRate = 44100;

editor::Doc& hour_doc() {
  static editor::Doc* d = new editor::Doc("hour", benchutil::hour_stereo(kRate));
  return *d;
}

struct Gui {
  ImFontAtlas atlas;
  ImGuiContext* ctx;
  Gui() {
    (void)gui::fonts::build(atlas, 1.0f);
    ctx = ImGui::CreateContext(&atlas);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1320, 820);
    io.DeltaTime = 1.0f / 60;
    io.FontDefault = io.Fonts->Fonts[0];
    io.MousePos = ImVec2(600, 300);
    ImGui::StyleColorsDark();
    widgets::setup_style(ImGui::GetStyle());
  }
  ~Gui() { ImGui::DestroyContext(ctx); }
  void frame(editor::View& v, editor::Doc& d, const editor::ViewInput& in, std::vector<wave::SpecCache>& caches) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1320, 820));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    benchmark::DoNotOptimize(editor::ui(v, d, in, caches));
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::Render();
  }
};

void run(benchmark::State& st, bool sample_zoom) {
  editor::Doc& d = hour_doc();
  Gui gui;
  std::vector<wave::SpecCache> caches;
  editor::ViewInput in;
  in.has_playhead = true;
  editor::View v;
  gui.frame(v, d, in, caches);  // fits the whole hour
  const double mid = double(d.len()) / 2;
  if (sample_zoom) {
    v.samples_per_px = 1;
    v.view_start = mid;
  }
  in.playhead = uint64_t(v.view_start + v.samples_per_px * 700);
  d.sel = editor::FrameRange{size_t(v.view_start + v.samples_per_px * 300),
                             size_t(v.view_start + v.samples_per_px * 900)};
  for (auto _ : st) gui.frame(v, d, in, caches);
  st.counters["spp"] = v.samples_per_px;
  st.counters["vertices"] = double(ImGui::GetDrawData()->TotalVtxCount);
}

void OverviewFrame(benchmark::State& st) { run(st, false); }
void SampleZoomFrame(benchmark::State& st) { run(st, true); }

// A drag of the selection-gain slider over the middle 15 minutes of the hour:
// the interface thread's time for each new value (the first one of the
// selection takes its undo step), the gain then left for the drag's end.
void SelectionGainChange(benchmark::State& st) {
  editor::Doc& d = hour_doc();
  const size_t mid = d.len() / 2, quarter = size_t(kRate) * 900;
  int n = 0;
  for (auto _ : st) {
    d.sel = editor::FrameRange{mid - quarter / 2, mid + quarter / 2 + size_t(n % 2)};  // a new selection each time
    d.check_sel_gain();
    benchmark::DoNotOptimize(d.set_sel_gain(6.0f, true));
    benchmark::DoNotOptimize(d.set_sel_gain(-3.0f, true));
    ++n;
  }
  d.sel.reset();
  d.check_sel_gain();
}

BENCHMARK(OverviewFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(SampleZoomFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(SelectionGainChange)->Unit(benchmark::kMillisecond);

}  // namespace
