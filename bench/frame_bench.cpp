// UI-thread CPU time of one whole frame of the demo (logic, then ui) in the editor and
// the multitrack mode, in a real window (run under Xvfb). Rendering is not counted.
#include <ctime>

#include <benchmark/benchmark.h>

#include "platform/audio_io.h"
#include "gui/window.h"
#include "app/app.h"
#include "bench_window.h"

namespace {

namespace win = gui::window;

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void frame(benchmark::State& state, bool multitrack) {
  auto host = benchutil::open_window(state);
  if (!host) return;
  platform::audio_io::use_backend(platform::audio_io::Backend::Null);
  app::StartArgs args;
  args.argv = {"quillon", "--demo"};
  args.multitrack = multitrack;
  std::unique_ptr<QuillonApp> a = QuillonApp::new_(args, nullptr);
  double spent = 0;
  win::App cb;
  cb.logic = [&](win::Host& h) {
    const double t0 = thread_cpu_s();
    a->logic(h);
    spent += thread_cpu_s() - t0;
  };
  cb.ui = [&](win::Host& h) {
    const double t0 = thread_cpu_s();
    a->ui(h);
    spent += thread_cpu_s() - t0;
  };
  for (int i = 0; i < 5; ++i) win::run_frame(*host, cb);  // past the scripted second frame
  for (auto _ : state) {
    spent = 0;
    win::run_frame(*host, cb);
    state.SetIterationTime(spent);
  }
}

void BM_DemoFrameEditor(benchmark::State& state) { frame(state, false); }
void BM_DemoFrameMultitrack(benchmark::State& state) { frame(state, true); }
BENCHMARK(BM_DemoFrameEditor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(300);
BENCHMARK(BM_DemoFrameMultitrack)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(300);

}  // namespace
