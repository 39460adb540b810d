// One headless frame of the multitrack timeline over 10 tracks of 100 clips each,
// every clip with keyframes and fades, in a 1320 x 760 area: at the fitted zoom
// and at one frame per point. The CPU column against a 60 Hz frame (16.7 ms);
// target: under 10 % of it.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include "../tests/support/gui_headless.h"
#include "bench_util.h"
#include "multitrack/multitrack.h"
#include "view/timeline.h"

namespace {

multitrack::Project busy_session() {
  multitrack::Project p = multitrack::Project::empty(48000, 2, 32);
  audio::Buffer s;
  s.rate = 48000;
  for (int c = 0; c < 2; ++c) {
    audio::Plane pl(48000 * 2);
    for (size_t i = 0; i < pl.size(); ++i) pl[i] = float(std::sin(double(i) * 0.01 * (c + 1)) * 0.5);
    s.chans.push_back(std::move(pl));
  }
  const multitrack::SourceRef src = p.make_source(s);
  for (int t = 0; t < 10; ++t) {
    p.add_track("Track " + std::to_string(t + 1));
    for (int c = 0; c < 100; ++c) {
      const uint64_t id = p.add_clip_over(size_t(t), "clip", src, uint64_t(c) * 48000 * 3 / 2);
      multitrack::Clip& clip = *p.clip(id);
      clip.fade_in = 4800;
      clip.fade_out = 9600;
      clip.keyframes = {{2400, 0.5f}, {24000, 1.2f}, {60000, 0.8f}, {90000, 1.0f}};
    }
  }
  return p;
}

struct Gui {
  ImGuiContext* ctx = gui_test::make_context(ImVec2(1320, 760));
  Gui() {
    ImGui::GetIO().MousePos = ImVec2(700, 300);
    // As the OpenGL renderer: large lists are split by vertex offset.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  }
  ~Gui() { ImGui::DestroyContext(ctx); }
  void frame(multitrack::Project& p, timeline::View& v) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1320, 760));
    ImGui::Begin("timeline", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    benchmark::DoNotOptimize(timeline::ui(v, p, geom::Rect{0, 0, 1320, 760}, true, 48000 * 30, std::nullopt));
    ImGui::End();
    ImGui::Render();
  }
};

void run(benchmark::State& st, bool frame_zoom) {
  static multitrack::Project p = busy_session();
  Gui gui;
  timeline::View v;  // fits the session on the first frame
  gui.frame(p, v);
  if (frame_zoom) {
    v.frames_per_px = 1;
    v.scroll = 48000 * 60;
  }
  for (auto _ : st) gui.frame(p, v);
  st.counters["frames_per_px"] = v.frames_per_px;
  st.counters["vertices"] = double(ImGui::GetDrawData()->TotalVtxCount);
}

// 100,000 tracks of one clip each, scrolled to the middle: a frame must cost
// what the visible rows cost, not what the session holds (target: under 50 ms).
void HundredThousandTracksFrame(benchmark::State& st) {
  static multitrack::Project p = [] {
    multitrack::Project q = multitrack::Project::empty(48000, 2, 32);
    audio::Buffer s;
    s.rate = 48000;
    s.chans.assign(2, audio::Plane(48000, 0.25f));
    const multitrack::SourceRef src = q.make_source(s);
    for (size_t t = 0; t < 100000; ++t) {
      q.add_track("Track " + std::to_string(t + 1));
      q.add_clip_over(t, "clip", src, (t % 7) * 12000);
    }
    return q;
  }();
  Gui gui;
  timeline::View v;  // fits the session on the first frame
  gui.frame(p, v);
  v.vscroll = 50000.0f * 74.0f;
  for (auto _ : st) gui.frame(p, v);
  st.counters["tracks"] = double(p.tracks.size());
}

void FittedFrame(benchmark::State& st) { run(st, false); }
void FramePerPointFrame(benchmark::State& st) { run(st, true); }

}  // namespace

BENCHMARK(FittedFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(FramePerPointFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(HundredThousandTracksFrame)->Unit(benchmark::kMillisecond);
