// Stopping a 60-second take into a one-hour stereo 48 kHz document: the take
// (mono 48 kHz from the null input) converted and pasted at the cursor in the
// middle, its undo step and the peaks the next frame draws, as Record ends it
// (the half hour after the cursor makes it land on the work thread: the
// `interface_ms` counter is the interface thread's share).
// Each run starts from a document just made from the hour of sound, as one
// opened from a file. While a take records, each frame reads it in and gives
// the document a slice of room for it: BM_StopTakeIntoHour stops after the
// frames of a minute's take have run (as a user's stop comes), ...NoRoom
// straight after the start; BM_RecordingFrame is one such frame's share while
// the room is made; BM_UndoTakeInHour the undo of the step. Run under any load;
// the machine's `uptime` goes with the figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "bench_app.h"
#include "bench_util.h"
#include "platform/audio_io.h"
#include "app/app.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kTake = size_t(kRate) * 60;

const audio::Buffer& hour() {
  static const audio::Buffer b = benchutil::hour_stereo(kRate);
  return b;
}

struct Rig {
  benchutil::TempDir home;
  std::unique_ptr<QuillonApp> a;
  Rig() {
    a = benchutil::headless_app(home);
    a->layout.view_width = 1200;
  }
  // A fresh document of the hour with the cursor in the middle, a take of `take`
  // frames waiting in the engine, and `frames` frames of the interface run.
  bool ready(int frames, size_t take = kTake) {
    platform::audio_io::NullSetup s = platform::audio_io::null_default();
    s.pace = 0;  // the input arrives at once
    s.frame_limit = take;
    s.signal = [](float* buf, size_t n, uint16_t ch, uint64_t first) {
      for (size_t i = 0; i < n * ch; i++) buf[i] = 0.5f * float(std::sin(double(first + i / ch) * 0.05));
    };
    platform::audio_io::set_null(s);
    a->docs.clear();
    a->docs.emplace_back("hour.wav", hour());
    a->cur = 0;
    a->docs[0].cursor = hour().len() / 2 + 123;
    a->toggle_record();
    if (!a->playback.recording) return false;
    const double secs = double(take) / kRate;
    for (int i = 0; i < 20000 && a->engine.rec_status().first < secs; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (a->engine.rec_status().first < secs) return false;
    for (int i = 0; i < frames; i++) a->follow_take();
    return true;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

double secs_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A minute of frames at 60 per second is far more than the room needs.
constexpr int kMinuteOfFrames = 3600;

void stop(benchmark::State& st, int frames, size_t take = kTake) {
  Rig& r = rig();
  for (auto _ : st) {
    if (!r.ready(frames, take)) return st.SkipWithError("no take");
    const auto t0 = std::chrono::steady_clock::now();
    r.a->stop_recording();
    // What the interface thread spends; a take that lands behind the progress
    // window is then waited for, so the time is the whole landing's.
    st.counters["interface_ms"] = secs_since(t0) * 1e3;
    r.a->poll_work(true);
    st.SetIterationTime(secs_since(t0));
    if (r.a->docs[0].len() != hour().len() + take) return st.SkipWithError("the take did not land");
  }
}

void BM_StopTakeIntoHour(benchmark::State& st) { stop(st, kMinuteOfFrames); }
// A minute and 100 frames: the length moves by no whole number of peak blocks,
// so the peaks after the cursor are all computed again.
void BM_StopUnevenTakeIntoHour(benchmark::State& st) { stop(st, kMinuteOfFrames, kTake + 100); }
void BM_StopTakeIntoHourNoRoom(benchmark::State& st) { stop(st, 0); }
// Stopped a second into the take: the room is half made and finished at the stop.
void BM_StopTakeIntoHourHalfRoom(benchmark::State& st) { stop(st, 80); }

void BM_RecordingFrame(benchmark::State& st) {
  Rig& r = rig();
  if (!r.ready(0)) return st.SkipWithError("no take");
  double worst = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    r.a->follow_take();
    const double t = secs_since(t0);
    st.SetIterationTime(t);
    worst = std::max(worst, t);
  }
  st.counters["worst_ms"] = worst * 1e3;
  r.a->stop_recording();
}

void BM_UndoTakeInHour(benchmark::State& st) {
  Rig& r = rig();
  for (auto _ : st) {
    if (!r.ready(kMinuteOfFrames)) return st.SkipWithError("no take");
    r.a->stop_recording();
    r.a->poll_work(true);
    const auto t0 = std::chrono::steady_clock::now();
    r.a->docs[0].undo();
    st.SetIterationTime(secs_since(t0));
    if (r.a->docs[0].buf != hour()) return st.SkipWithError("the undo did not restore the sound");
  }
}

}  // namespace

BENCHMARK(BM_StopTakeIntoHour)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_StopUnevenTakeIntoHour)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_StopTakeIntoHourNoRoom)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_StopTakeIntoHourHalfRoom)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
// The frames that copy a slice of the hour: about its length over the slice.
BENCHMARK(BM_RecordingFrame)->Iterations(160)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_UndoTakeInHour)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
