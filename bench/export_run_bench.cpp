// What Export… costs the interface thread on a 60-minute stereo 48 kHz
// document: the frame in which the run starts (the export folder set, so no
// panel), then the window's polls a millisecond apart as frames would make
// them, for a second of the work, then Stop and the polls until the work is
// gone (Stop itself, then the longest of those polls). Each counter is the longest of these pauses over five rounds, for WAV,
// MP3, Ogg and an MP3 at 44.1 kHz (a rate change). Target: 0.1 s.
//
// $QUILLON_BENCH_ROUNDS (5) shortens a run.
// Built and run: cmake --build build-rel --target export_run_bench && build-rel/bench/export_run_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "bench_app.h"
#include "bench_util.h"
#include "core/editor.h"
#include "core/export.h"
#include "app/app.h"

namespace {

using benchutil::load1;
using benchutil::rounds;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kRate = 48000;

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Rig {
  benchutil::TempDir home;
  std::unique_ptr<QuillonApp> a;
  Rig() {
    a = benchutil::headless_app(home);
    a->prefs.autosave = prefs::Autosave::Off;
    a->docs.emplace_back("hour.wav", benchutil::hour_stereo(kRate));
    a->cur = 0;
    a->exports.dir = home.path.string();
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// The polls of running work for `for_s` seconds (all of it when negative); the longest.
double polls(double for_s) {
  Rig& r = rig();
  double stall = 0;
  const auto t0 = Clock::now();
  while (r.a->long_work.work && (for_s < 0 || secs(t0, Clock::now()) < for_s)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto p0 = Clock::now();
    r.a->poll_work(false);
    stall = std::max(stall, secs(p0, Clock::now()));
  }
  return stall;
}

void stalls(benchmark::State& st, export_::Format f, uint32_t rate) {
  Rig& r = rig();
  app::dlg::Export e;
  e.target = r.a->docs[0].id;
  e.settings.format = f;
  e.settings.rate = rate;
  e.settings.kbps = 192;
  double start = 0, during = 0, stop = 0, after = 0;
  const double l0 = load1();
  for (auto _ : st) {
    for (int round = 0; round < rounds(); ++round) {
      r.a->exports.name = "out" + std::to_string(round);
      const auto t0 = Clock::now();
      r.a->run_export(e);
      start = std::max(start, secs(t0, Clock::now()));
      if (!r.a->long_work.work) return st.SkipWithError("the export did not start behind the progress window");
      during = std::max(during, polls(1.0));
      const auto s0 = Clock::now();
      r.a->stop_work();
      stop = std::max(stop, secs(s0, Clock::now()));
      after = std::max(after, polls(-1));
    }
  }
  st.counters["start_frame_s"] = start;
  st.counters["longest_poll_s"] = during;
  st.counters["stop_s"] = stop;
  st.counters["longest_poll_after_stop_s"] = after;
  st.counters["load"] = (l0 + load1()) / 2;
}

void BM_ExportStallWav(benchmark::State& st) { stalls(st, export_::Format::Wav, 0); }
void BM_ExportStallMp3(benchmark::State& st) { stalls(st, export_::Format::Mp3, 0); }
void BM_ExportStallOgg(benchmark::State& st) { stalls(st, export_::Format::Ogg, 0); }
void BM_ExportStallMp3At44k(benchmark::State& st) { stalls(st, export_::Format::Mp3, 44100); }

}  // namespace

BENCHMARK(BM_ExportStallWav)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportStallMp3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportStallOgg)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportStallMp3At44k)->Iterations(1)->Unit(benchmark::kMillisecond);
