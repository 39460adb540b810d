// An edit made while an autosave pass writes a long document to a slow disk (a
// USB stick at some 3 MB/s, which a pause of 300 ms in every write stands in
// for): how long the interface thread waits before the edit may change the
// sound, the longest and the median over rounds that edit at points spread
// over a block's write. The machine's load is reported beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_app.h"
#include "base/fileio.h"
#include "app/app.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr auto kWrite = std::chrono::milliseconds(300);
constexpr int kRounds = 8;

void BM_EditDuringSlowAutosave(benchmark::State& st) {
  benchutil::TempDir home;
  std::unique_ptr<QuillonApp> a = benchutil::headless_app(home);
  app::Clock::time_point now = app::Clock::now();
  a->host.clock = [&now] { return now; };
  a->autosaves.last_autosave = now;
  a->prefs.backup = false;
  a->prefs.autosave = prefs::Autosave::Min1;
  a->long_work.land_bytes = 1 << 20;  // the minute is written in the background
  a->docs.emplace_back("minute", benchutil::tone_and_noise(kRate, size_t(kRate) * 60));
  a->cur = 0;
  fileio::WRITE_FAULT = [](const std::string&) {
    std::this_thread::sleep_for(kWrite);
    return 0;
  };
  std::vector<double> waits;
  for (auto _ : st) {
    for (int round = 0; round < kRounds; ++round) {
      editor::Doc& d = a->docs[0];
      ++d.revision;
      d.dirty = true;
      now += std::chrono::seconds(61);
      a->autosave(false);
      if (!a->autosaves.autosave_run) {
        st.SkipWithError("no pass in the background");
        break;
      }
      // Past the header's write, into the first block's at a point of its own.
      std::this_thread::sleep_for(kWrite + kWrite * round / kRounds);
      const auto t0 = std::chrono::steady_clock::now();
      d.take_back();  // what every edit does first
      waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      a->poll_autosave(true);
    }
  }
  fileio::WRITE_FAULT = nullptr;
  if (waits.empty()) return;
  st.counters["edit_wait_max_ms"] = *std::max_element(waits.begin(), waits.end());
  st.counters["edit_wait_median_ms"] = benchutil::median(waits);
  st.counters["load"] = benchutil::load1();
}

}  // namespace

BENCHMARK(BM_EditDuringSlowAutosave)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
