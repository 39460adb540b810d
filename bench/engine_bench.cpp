// Cost of the render callback per 512-frame stereo buffer (a 44.1 kHz sound on
// a 48 kHz device), reported also as a fraction of the buffer's real-time
// duration ("rt_fraction"; the target is below 0.01).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <thread>
#include <vector>

#include "core/engine.h"

static void BM_Render(benchmark::State& state) {
  const double speed = double(state.range(0)) / 100.0;
  const size_t frames = 512;
  engine::Frames sound(44100 * 10);
  for (size_t i = 0; i < sound.size(); i++) {
    float v = 0.5f * float(std::sin(double(i) * 0.0627));
    sound[i] = {v, -v};
  }
  engine::SharedBox box;
  box.st.data = std::make_shared<const engine::Frames>(std::move(sound));
  box.st.end = double(box.st.data->size());
  box.st.looping = true;
  box.st.playing = true;
  box.st.speed = speed;
  box.st.src_rate = 44100;
  std::vector<float> out(frames * 2);

  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    engine::render(box, 48000.0, 2, out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double per_buffer = secs / double(state.iterations());
  state.counters["rt_fraction"] = per_buffer / (double(frames) / 48000.0);
}
BENCHMARK(BM_Render)->Arg(100)->Arg(150);

// Frames an hour of 44.1 kHz stereo plays as: the pause before the first Play
// of a long document (playing it again reuses them).
static void BM_FramesOfAnHour(benchmark::State& state) {
  const size_t n = size_t(44100) * 3600;
  audio::Buffer b{{audio::Plane(n, 0.25f), audio::Plane(n, -0.25f)}, 44100};
  for (auto _ : state) {
    engine::Frames f = engine::frames_of(b);
    benchmark::DoNotOptimize(f.data());
  }
}
BENCHMARK(BM_FramesOfAnHour)->Unit(benchmark::kMillisecond)->Iterations(5);

// Key to first sound: from play() to the device having rendered the first frames
// of the sound, on a fresh engine. Cold opens the device at the key; warm is the
// program's way, the device opened while the window came up (a second, here).
// Run with QUILLON_AUDIO=null, or without it against a JACK server (dummy backend).
static void BM_KeyToFirstSound(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  engine::Frames sound(48000 * 5, engine::Frame{0.25f, -0.25f});
  auto shared = std::make_shared<const engine::Frames>(std::move(sound));
  double worst = 0;
  for (auto _ : state) {
    engine::Engine e;
    if (warm) {
      e.warm_up();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const auto t0 = std::chrono::steady_clock::now();
    e.play(shared, 48000, 0, shared->size(), false);
    if (e.err) {
      state.SkipWithError(e.err->c_str());
      break;
    }
    while (e.pos() <= 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    worst = std::max(worst, s);
    state.SetIterationTime(s);
  }
  state.counters["worst_s"] = worst;
}
BENCHMARK(BM_KeyToFirstSound)->ArgName("warm")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
