// The manual's page view on the real manual, in CPU time, against a 60 Hz frame
// (16.7 ms): opening the page (parse, styles, measuring, layout) and laying it
// out again at a new width stay under one frame; a search marks the page
// without laying it out again; drawing one 860 x 640 view of it into a toolkit
// draw list stays under a tenth.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include "../tests/support/gui_headless.h"
#include "gui/fonts.h"
#include "view/manual.h"
#include "view/manual_page.h"

namespace {

// Painting into a draw list as the window does, minus the textures.
struct ListPainter final : manual::Painter {
  ImDrawList* dl;
  explicit ListPainter(ImDrawList* d) : dl(d) {}
  void text(std::string_view s, float x, float y, float size, manual::Face face, uint32_t c) override {
    ImFont* f = gui::fonts::get(size, face);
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

// A view of the real manual laid out at 860 x 640, or an error reported.
std::unique_ptr<manual::PageView> laid_out(benchmark::State& st) {
  manual::Manual& m = real_manual();
  if (!m.page) {
    st.SkipWithError(m.error.value_or("no page").c_str());
    return nullptr;
  }
  auto v = std::make_unique<manual::PageView>();
  if (!v->load(*m.page)) {
    st.SkipWithError("unreadable page");
    return nullptr;
  }
  v->layout(860, 640);
  return v;
}

// What opening the window costs: reading, parsing, styling, measuring every
// word with a fresh cache and the first layout.
void BM_ManualOpen(benchmark::State& st) {
  manual::Manual& m = real_manual();
  if (!m.page) return st.SkipWithError(m.error.value_or("no page").c_str());
  for (auto _ : st) {
    manual::PageView v;
    if (!v.load(*m.page)) return st.SkipWithError("unreadable page");
    v.layout(860, 640);
    benchmark::DoNotOptimize(v.height());
  }
}
BENCHMARK(BM_ManualOpen)->Unit(benchmark::kMillisecond);

void BM_ManualLayout(benchmark::State& st) {
  auto v = laid_out(st);
  if (!v) return;
  for (auto _ : st) {
    v->layout(859, 640);  // a new width lays the page out again
    v->layout(860, 640);
  }
  st.SetItemsProcessed(st.iterations() * 2);
}
BENCHMARK(BM_ManualLayout)->Unit(benchmark::kMillisecond);

// A search typed into the field: the page marked and laid out again.
void BM_ManualSearch(benchmark::State& st) {
  auto v = laid_out(st);
  if (!v) return;
  unsigned i = 0;
  for (auto _ : st) v->call(manual::FindCall{"the", i++});
  st.counters["marks"] = v->marks();
}
BENCHMARK(BM_ManualSearch)->Unit(benchmark::kMillisecond);

// One frame of the window with nothing changed: the size checked, the view drawn.
void BM_ManualDrawFrame(benchmark::State& st) {
  auto v = laid_out(st);
  if (!v) return;
  v->scroll_by(3000);
  ImDrawList dl(ImGui::GetDrawListSharedData());
  for (auto _ : st) {
    dl._ResetForNewFrame();
    dl.PushClipRect(ImVec2(0, 0), ImVec2(860, 640));
    ListPainter p(&dl);
    v->layout(860, 640);
    v->draw(p, 0, 0);
    benchmark::DoNotOptimize(dl.VtxBuffer.Size);
  }
  st.counters["vertices"] = dl.VtxBuffer.Size;
}
BENCHMARK(BM_ManualDrawFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
