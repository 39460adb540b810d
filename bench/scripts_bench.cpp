// Text in other scripts: baking a CJK transcript's glyphs into the atlas between
// two frames, and what the text path costs a frame of Latin text.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "gui/fonts.h"
#include "view/widgets.h"

namespace {

namespace fonts = gui::fonts;

// CPU seconds of every thread of the process: the bake runs on several, and on a
// busy machine the wall time says more about the neighbours than about the bake.
double process_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Glyphs of every size in the atlas.
int glyph_count(const ImFontAtlas& atlas) {
  int n = 0;
  for (const ImFont* f : atlas.Fonts) n += f->Glyphs.Size;
  return n;
}

// 2,000 distinct ideographs, as a long Chinese or Japanese transcript holds.
std::string cjk_text(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    char buf[5] = {};
    ImTextCharToUtf8(buf, 0x4E00 + unsigned(i) * 5);
    s += buf;
  }
  return s;
}

// The atlas rebuilt once the frame has met the ideographs at `sizes` text sizes
// (the transcript draws at the body size; more sizes cost more glyphs).
void BM_CjkAtlasUpdate(benchmark::State& state) {
  const std::string text = cjk_text(2000);
  const float all_sizes[] = {fonts::BODY, 13, 11.5f};
  const int n_sizes = int(state.range(0));
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ImFontAtlas atlas;
    if (!fonts::build(atlas, 1.0f)) return state.SkipWithError("fonts missing");
    ImGuiContext* ctx = ImGui::CreateContext(&atlas);
    fonts::adopt(1.0f);
    for (int k = 0; k < n_sizes; ++k) fonts::note_missing(fonts::get(all_sizes[k]), text);
    const bool noted = fonts::wants_update(atlas);
    const int before = glyph_count(atlas);
    state.ResumeTiming();
    const double c0 = process_cpu();
    const bool grew = fonts::update(atlas, 1.0f);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    atlas.GetTexDataAsAlpha8(&px, &w, &h);  // what the renderer uploads (one channel)
    cpu += process_cpu() - c0;
    state.PauseTiming();
    fonts::adopt(1.0f);
    state.counters["new_glyphs"] = double(glyph_count(atlas) - before);
    state.counters["tex_h"] = double(h);
    ImGui::DestroyContext(ctx);
    if (!noted || !grew) {
      state.SkipWithError(noted ? "no CJK face installed" : "the text was not noted");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["cpu_ms_all_threads"] = cpu * 1000 / double(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_CjkAtlasUpdate)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(6);

// The same atlas baked with Latin only, as at start: what the update adds to it.
void BM_LatinAtlasBake(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    ImFontAtlas atlas;
    const double c0 = process_cpu();
    if (!fonts::build(atlas, 1.0f)) return state.SkipWithError("fonts missing");
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    atlas.GetTexDataAsAlpha8(&px, &w, &h);
    cpu += process_cpu() - c0;
  }
  state.counters["cpu_ms_all_threads"] = cpu * 1000 / double(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_LatinAtlasBake)->Unit(benchmark::kMillisecond)->Iterations(6);

// A frame of 2,000 Latin labels through the kit: every text passes the
// right-to-left and missing-glyph checks, which must stay a byte scan.
void BM_LatinFrameText(benchmark::State& state) {
  static ImFontAtlas atlas;
  static bool built = fonts::build(atlas, 1.0f).ok();
  if (!built) return state.SkipWithError("fonts missing");
  ImGuiContext* ctx = ImGui::CreateContext(&atlas);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1320, 820);
  io.DeltaTime = 1.0f / 60;
  io.IniFilename = nullptr;
  fonts::adopt(1.0f);
  for (auto _ : state) {
    ImGui::NewFrame();
    ImGui::Begin("latin");
    for (int i = 0; i < 2000; ++i) widgets::label("Élément « numéro » 44100 Hz · Stéréo — prêt", 12.5f, 0xFFE1E1E1);
    ImGui::End();
    ImGui::Render();
  }
  ImGui::DestroyContext(ctx);
}
BENCHMARK(BM_LatinFrameText)->Unit(benchmark::kMillisecond);

}  // namespace
