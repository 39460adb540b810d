// Mixing a 10-track, 10-minute stereo 48 kHz session made from ten 32-bit float WAV
// files, beside sox mixing the same files to its null output; the memory the mix
// adds above the session's samples; one auto-ducking with the automatic level.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/audio.h"
#include "multitrack/multitrack.h"

namespace {

// Each track is 48,000 × 600 = 28,800,000 frames, so a stereo float file holds about 230 MB of
// samples and the ten together about 2.3 GB.
constexpr uint32_t kRate = 48000;
constexpr size_t kFrames = size_t(kRate) * 600;
constexpr size_t kTracks = 10;

// Created on first use and kept until exit, so the paths from wav() stay the same for every
// caller.
const benchutil::TempDir& dir() {
  static const benchutil::TempDir d;
  return d;
}

std::string wav(size_t i) { return (dir().path / ("track" + std::to_string(i) + ".wav")).string(); }

// Ten distinct float WAV files: a tone per track with noise; track 0 talks in bursts.
void write_files() {
  for (size_t t = 0; t < kTracks; ++t) {
    audio::Buffer b;
    b.rate = kRate;
    b.chans.assign(2, audio::Plane(kFrames));
    uint32_t seed = uint32_t(t) + 1;
    const float w = 0.01f + 0.003f * float(t);
    for (size_t i = 0; i < kFrames; ++i) {
      // Unsigned arithmetic wraps, which keeps the generator going. The top 24 bits less 2^23 then
      // give noise from -1 up to just below 1. The seed depends only on the track, so every run
      // writes the same files.
      seed = seed * 1664525u + 1013904223u;
      const float noise = float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 23);
      // The phase restarts every 100,000 frames, which keeps the sine's argument small: a float
      // cannot hold every frame number beyond 2^24 exactly.
      float v = 0.3f * std::sin(float(i % 100000) * w) + 0.05f * noise;
      // Frames 96,000 to 191,999 are the first quiet stretch, 60 dB down. These bursts are what
      // BM_DuckAutoLevel listens to.
      if (t == 0 && (i / (kRate * 2)) % 2 == 1) v *= 0.001f;  // two seconds on, two off
      b.chans[0][i] = v;
      b.chans[1][i] = 0.9f * v;
    }
    if (!audio::save_wav(b, wav(t), true).ok()) std::abort();
  }
}

// Resident and peak resident memory of this process in bytes.
std::pair<uint64_t, uint64_t> rss() {
  std::ifstream f("/proc/self/status");
  std::string line;
  uint64_t now = 0, peak = 0;
  while (std::getline(f, line)) {
    // The kernel gives these figures in kB. Both stay 0 if the file cannot be read.
    if (line.rfind("VmRSS:", 0) == 0) now = std::stoull(line.substr(6)) * 1024;
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stoull(line.substr(6)) * 1024;
  }
  return {now, peak};
}

// Writing 5 lowers the peak to the present resident size; otherwise the peak left from building
// the session could hide what the mix adds.
void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// Built once, on the first call, and shared by two benchmarks, so whoever changes it must put it
// back. This call also writes the WAV files, so it has to come before sox reads them.
multitrack::Project& session() {
  static multitrack::Project p = [] {
    write_files();
    multitrack::Project s = multitrack::Project::empty(kRate, 2, 32);
    for (size_t t = 0; t < kTracks; ++t) {
      s.add_track("Track " + std::to_string(t + 1));
      auto loaded = audio::load(wav(t));
      Result<audio::Buffer> b = loaded.ok() ? Result<audio::Buffer>(std::move(loaded->buf)) : Result<audio::Buffer>(loaded.take_err());
      if (!b) {
        std::fprintf(stderr, "%s\n", b.error().c_str());
        std::abort();
      }
      if (t == kTracks - 1) {
        // Two clips overlapping by two seconds on one track.
        s.add_clip_part(t, "a", *b, 0, 0, kFrames / 2 + kRate);
        // The first part ends at frame 14,448,000 and this one starts at 14,352,000, so they share
        // 96,000 frames.
        s.add_clip_part(t, "b", *b, kFrames / 2 - kRate, kFrames / 2 - kRate, kFrames);
      } else {
        s.add_clip(t, "clip", *b, 0);
      }
      // Taken only after the track's clips are added, since adding another could move them and
      // leave the reference dangling.
      multitrack::Clip& c = s.tracks[t].clips[0];
      c.fade_in = kRate * 2;
      c.fade_out = kRate * 3;
      c.gain_db = -3.0f;
      for (uint64_t k = 0; k < 5; ++k) c.keyframes.push_back({k * kFrames / 5, 0.6f + 0.1f * float(k)});
      s.tracks[t].pan = -0.8f + 0.16f * float(t);
    }
    // Track 2's clip ducked into 2,000 keyframes: 200 regions of ten keyframes each.
    std::vector<multitrack::Region> regions;
    // The first region is frames 60,000 to 100,000 and the last ends at 28,756,000, just inside
    // the session.
    for (uint64_t r = 0; r < 200; ++r) regions.push_back({r * 144000 + 60000, r * 144000 + 100000});
    multitrack::DuckParams d;
    d.attack_ms = 50;
    d.release_ms = 100;
    s.duck_regions(s.tracks[2].clips[0].id, regions, 12.0f, d);
    // Stops the run if ducking made fewer keyframes than the mix is meant to be measured with.
    if (s.tracks[2].clips[0].keyframes.size() < 2000) std::abort();
    return s;
  }();
  return p;
}

double secs_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_MixBesideSox(benchmark::State& st) {
  const multitrack::Project& p = session();
  std::vector<std::string> sox{"sox", "-m"};
  for (size_t t = 0; t < kTracks; ++t) sox.push_back(wav(t));
  sox.push_back("-n");
  double mix_s = 0, sox_s = 0, added = 0, out_bytes = 0;
  int64_t runs = 0;
  for (auto _ : st) {
    {
      // Read before the peak is reset and the mix starts, so the later difference leaves out the
      // session's own samples.
      const uint64_t before = rss().first;
      reset_peak();
      // Timed by hand because the library's own figure covers the mix and sox together.
      const auto t0 = std::chrono::steady_clock::now();
      auto m = p.mix();
      mix_s += secs_since(t0);
      if (!m) {
        st.SkipWithError(m.error().c_str());
        break;
      }
      // The largest growth of the runs is kept, while the times are averaged. The mix is freed at
      // the end of this block, before sox starts.
      added = std::max(added, double(rss().second - before));
      out_bytes = double(m->size() * sizeof(engine::Frame));
      benchmark::DoNotOptimize(m->data());
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (benchutil::run(sox) != 0) {
      st.SkipWithError("sox not installed (Debian package sox)");
      break;
    }
    sox_s += secs_since(t0);
    ++runs;
  }
  // Without a completed pair the divisions below would be by zero.
  if (runs == 0) return;
  st.counters["mix_s"] = mix_s / double(runs);
  st.counters["sox_s"] = sox_s / double(runs);
  st.counters["mix_over_sox"] = mix_s / sox_s;
  st.counters["output_MB"] = out_bytes / 1e6;
  st.counters["added_peak_MB"] = added / 1e6;
  st.counters["added_over_output"] = added / out_bytes;
}

void BM_DuckAutoLevel(benchmark::State& st) {
  multitrack::Project& p = session();
  multitrack::DuckParams d;
  d.listen_track = 0;
  d.auto_level = true;
  const uint64_t id = p.tracks[1].clips[0].id;
  size_t regions = 0;
  for (auto _ : st) {
    regions = p.duck(id, d, std::nullopt);
    st.PauseTiming();
    // Takes the ducking back outside the timed part, so the next run does not duck an already
    // ducked clip.
    p.undo();
    st.ResumeTiming();
  }
  st.counters["regions"] = double(regions);
}

// Play with 100,000 short clips on one track, each overlapping the next: the
// mixdown's cost follows the frames and clips, not the pairs of clips.
void BM_MixHundredThousandClipsOnOneTrack(benchmark::State& st) {
  // Static, so the clips are built once even if the library calls this function again, and outside
  // the timed loop.
  static const multitrack::Project p = [] {
    multitrack::Project q = multitrack::Project::empty(kRate, 2, 32);
    q.add_track("many");
    audio::Buffer s;
    s.rate = kRate;
    s.chans.assign(2, audio::Plane(100, 0.25f));
    const multitrack::SourceRef src = q.make_source(s);
    // Clips of 100 frames start every 80, so each shares 20 frames with the next and none with the
    // one after: clip 0 ends at 100, clip 2 starts at 160.
    for (uint64_t i = 0; i < 100000; ++i) q.add_clip_over(0, "c", src, i * 80);
    return q;
  }();
  for (auto _ : st) {
    auto m = p.mix();
    if (!m) {
      st.SkipWithError(m.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(m->data());
  }
  st.counters["clips"] = double(p.tracks[0].clips.size());
}

}  // namespace

// The count is fixed at three because the library would otherwise choose it from the measured
// time.
BENCHMARK(BM_MixHundredThousandClipsOnOneTrack)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MixBesideSox)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DuckAutoLevel)->Unit(benchmark::kMillisecond)->Iterations(3);
