// The manual's page view on the real manual: laying it out at 860 px and drawing
// one 860 x 640 frame of it into a toolkit draw list, in CPU time. Against a
// 60 Hz frame (16.7 ms): layout under one frame, drawing under a tenth.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include "../tests/support/gui_headless.h"
#include "platform/gui/fonts.h"
#include "view/manual.h"
#include "view/manual_page.h"

namespace {

// Painting into a draw list as the window does, minus the textures.
struct ListPainter final : manual::Painter {
  ImDrawList* dl;
  explicit ListPainter(ImDrawList* d) : dl(d) {}
  void text(std::string_view s, float x, float y, float size, bool, uint32_t c) override {
    ImFont* f = platform::fonts::get(size);
    dl->AddText(f, size, ImVec2(x, y), c, s.data(), s.data() + s.size());
  }
  void fill(manual::Rect r, uint32_t c, float radius) override {
    dl->AddRectFilled(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h), c, radius);
  }
  void image(const std::filesystem::path&, manual::Rect r) override {
    dl->AddRect(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h), 0xff888888);
  }
  void clip(const manual::Rect*) override {}
};

manual::Manual& real_manual() {
  // One frame begun sets up the draw lists' shared data (arc tables).
  static bool gui = (gui_test::make_context(ImVec2(1200, 800)), ImGui::NewFrame(), true);
  (void)gui;
  static manual::Manual* m = [] {
    manual::Places p = manual::Manual::places();
    p.cache = std::filesystem::temp_directory_path() / "quillon-manual-bench";
    return new manual::Manual(manual::Manual::prepare(p));
  }();
  return *m;
}

void BM_ManualLayout(benchmark::State& st) {
  manual::Manual& m = real_manual();
  if (!m.page) return st.SkipWithError(m.error.value_or("no page").c_str());
  manual::PageView v;
  if (!v.load(*m.page)) return st.SkipWithError("unreadable page");
  for (auto _ : st) {
    v.layout(860, 640);  // a new width lays the page out again
    v.layout(859, 640);
  }
  st.SetItemsProcessed(st.iterations() * 2);
}
BENCHMARK(BM_ManualLayout)->Unit(benchmark::kMillisecond);

void BM_ManualDrawFrame(benchmark::State& st) {
  manual::Manual& m = real_manual();
  if (!m.page) return st.SkipWithError(m.error.value_or("no page").c_str());
  manual::PageView v;
  if (!v.load(*m.page)) return st.SkipWithError("unreadable page");
  v.layout(860, 640);
  v.scroll_by(3000);
  ImDrawList dl(ImGui::GetDrawListSharedData());
  for (auto _ : st) {
    dl._ResetForNewFrame();
    dl.PushClipRect(ImVec2(0, 0), ImVec2(860, 640));
    ListPainter p(&dl);
    v.draw(p, 0, 0);
    benchmark::DoNotOptimize(dl.VtxBuffer.Size);
  }
}
BENCHMARK(BM_ManualDrawFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
