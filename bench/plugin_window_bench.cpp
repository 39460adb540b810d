// A plug-in's window with its own interface (x42-eq, else LSP's parametric
// equaliser, Debian's packages; run under Xvfb): opened through its host process
// against the same instance and interface opened in this process (the first
// time, and again with its libraries already loaded here), and the time a
// value moved in our controls takes to reach the plug-in in its host (measured
// to the answer of the run that follows it, an upper bound).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bench_plugins.h"
#include "bench_util.h"
#include "bench_window.h"
#include "fx/plugin_view.h"
#include "plugins/plugins.h"

namespace {

using clk = std::chrono::steady_clock;
double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

using Eq = benchutil::Installed;

const Eq& eq() {
  static const Eq e = [] {
    Eq r = benchutil::installed_plugin({"x42-eq - Parametric Equalizer Stereo", "LSP Parametric Equalizer x8 Stereo"}, 44100);
    r.ok = r.ok && !r.params.empty();
    return r;
  }();
  return e;
}

// Rounds alternate between the two, so a change in the machine's load falls on
// both; the figures are medians.
void BM_OpenPluginWindowHostAgainstInProcess(benchmark::State& st) {
  const Eq& e = eq();
  if (!e.ok) return st.SkipWithError("neither x42-plugins nor lsp-plugins-lv2 is installed");
  auto win = benchutil::open_window(st);
  if (!win) return;
  const plugin_view::Native parent = plugin_view::native_of(*win);
  const plugins::UnitId& desc = *e.list[e.at].desc;
  const auto ui = plugins::lv2::find_ui(desc.uri, "http://lv2plug.in/ns/extensions/ui#X11UI");
  if (!ui) return st.SkipWithError("no X11 interface");
  std::vector<double> here, there, extra;
  const int n = benchutil::rounds();
  for (auto _ : st) {
    for (int k = 0; k < n; ++k) {
      // In this process: the unit started as a live view starts it, its interface in the window.
      auto t0 = clk::now();
      auto u = plugins::catalog::open(desc);
      if (!u) return st.SkipWithError(u.error().c_str());
      (void)(*u)->set_format(44100, 2);
      (*u)->set_max_frames(4096);
      (void)(*u)->initialize();
      for (const plugins::Param& p : e.params) (*u)->set_param(p.id, p.value);
      auto face = plugins::lv2::Face::open(**u, desc.uri, *ui, parent.window);
      if (!face) return st.SkipWithError("its interface did not open here");
      here.push_back(since(t0));
      face.reset();
      u->reset();

      t0 = clk::now();
      auto v = plugin_view::PluginView::open(e.at, desc, e.params, parent, e.list[e.at].name);
      if (!v || !v->custom) return st.SkipWithError(v ? "its interface did not open in the host" : v.error().c_str());
      there.push_back(since(t0));
      extra.push_back(there.back() - here.back());
      v = err("closed");
      while (plugin_view::graveyard_size()) {
        plugin_view::collect();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  // The first round loads the plug-in's libraries in this process too; later
  // ones find them loaded here, while each host loads them afresh.
  st.counters["first_in_process_ms"] = 1e3 * here[0];
  st.counters["first_host_ms"] = 1e3 * there[0];
  st.counters["in_process_ms"] = 1e3 * benchutil::median(here);
  st.counters["host_ms"] = 1e3 * benchutil::median(there);
  st.counters["extra_ms"] = 1e3 * benchutil::median(extra);
}

void BM_ParameterReachesThePluginInItsHost(benchmark::State& st) {
  const Eq& e = eq();
  if (!e.ok) return st.SkipWithError("neither x42-plugins nor lsp-plugins-lv2 is installed");
  auto win = benchutil::open_window(st);
  if (!win) return;
  const plugin_view::Native parent = plugin_view::native_of(*win);
  auto v = plugin_view::PluginView::open(e.at, *e.list[e.at].desc, e.params, parent, e.list[e.at].name);
  if (!v || !v->custom) return st.SkipWithError("its interface did not open in the host");
  std::vector<plugins::Param> ps = e.params;
  // The first parameter with a range: moved back and forth.
  plugins::Param* p = &ps[0];
  for (plugins::Param& q : ps)
    if (q.max - q.min > 1) p = &q;
  std::vector<double> took;
  double worst = 0;
  // The view's clock moves a frame at a time: one run per frame, as in the window.
  const auto saved = plugin_view::clock;
  double now = 1000;
  plugin_view::clock = [&] { return now; };
  for (auto _ : st) {
    for (int k = 0; k < 20 * benchutil::rounds(); ++k) {
      while (v->waiting()) v->sync(ps);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      p->value = k % 2 ? p->min : p->max;
      const auto t0 = clk::now();
      v->push(ps);
      now += 1.0 / 60;
      v->sync(ps);  // the run that follows it
      while (v->waiting()) v->sync(ps);
      took.push_back(since(t0));
      worst = std::max(worst, took.back());
    }
  }
  plugin_view::clock = saved;
  st.counters["median_ms"] = 1e3 * benchutil::median(took);
  st.counters["worst_ms"] = 1e3 * worst;
  st.counters["frame_ms"] = 1e3 / 60;
}

}  // namespace

BENCHMARK(BM_OpenPluginWindowHostAgainstInProcess)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ParameterReachesThePluginInItsHost)->Unit(benchmark::kMillisecond)->Iterations(1);
