// Saving a 60-minute stereo 48 kHz 24-bit document in place (samples, metadata
// chunks, temporary file, fsync and rename) against `cp` of a file of the same
// size in the same folder followed by an fsync of the copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "core/editor.h"
#include "app/app.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kFrames = size_t(kRate) * 3600;

const std::string& dir() { return benchutil::files_dir(); }

editor::Doc& doc() {
  static editor::Doc d = [] {
    editor::Doc e("hour.wav", benchutil::tone_and_noise(kRate, kFrames));
    e.bits = 24;
    e.tempo = 120.0f;
    e.beats = {{0, 1}, {24000, 2}};
    e.timecode = media::Timecode{90000, 25, 25, 1, false};
    return e;
  }();
  return d;
}

double g_save = 0, g_cp = 0;

void BM_SaveInPlace(benchmark::State& st) {
  const std::string path = dir() + "/hour.wav";
  prefs::Prefs p;
  p.backup = false;
  if (!app::write_doc(doc(), path, p).ok()) return st.SkipWithError("first save failed");
  g_save = benchutil::mean_secs(st, [&] {
    auto r = app::write_doc(doc(), path, p);
    if (!r.ok()) st.SkipWithError(r.error().c_str());
    return r.ok();
  });
  st.counters["MB"] = double(std::filesystem::file_size(path)) / 1e6;
}

void BM_CpSameSize(benchmark::State& st) {
  const std::string src = dir() + "/hour.wav", dst = dir() + "/copy.wav";
  if (!std::filesystem::exists(src)) return st.SkipWithError("run BM_SaveInPlace first");
  g_cp = benchutil::mean_secs(st, [&] {
    if (benchutil::run({"cp", src, dst}) != 0) {
      st.SkipWithError("cp failed");
      return false;
    }
    const int fd = ::open(dst.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    return synced;
  });
  if (g_cp > 0) st.counters["save_over_cp"] = g_save / g_cp;
}

}  // namespace

BENCHMARK(BM_SaveInPlace)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpSameSize)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
