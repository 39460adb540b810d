// The transcript host's per-frame work over a long transcript (30,000 words):
// the covered-words test and the mark levels, and a search.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "speech_ui/transcript.h"

namespace {

// Times a transcript's per-frame queries and its text search on made-up speech. The ten words
// repeat over 3,000 segments at 0.3 s each, with no gaps, about 9,000 s in all. Both benchmarks
// build their own transcript before the timed loop.
transcript::Transcript long_transcript() {
  std::vector<speech::Segment> segs;
  const char* words[] = {"hello", "world,", "this", "is", "a", "long", "talk", "about", "sound", "editing."};
  double t = 0;
  for (int s = 0; s < 3000; ++s) {
    speech::Segment seg;
    seg.start = t;
    for (const char* w : words) {
      seg.words.push_back({w, t, t + 0.3});
      seg.text += std::string(seg.text.empty() ? "" : " ") + w;
      t += 0.3;
    }
    seg.end = t;
    segs.push_back(std::move(seg));
  }
  return transcript::Transcript::new_("long.wav", 0, 0, 48000, std::move(segs), "en");
}

void BM_HostFrame(benchmark::State& st) {
  transcript::Transcript t = long_transcript();
  t.query = "sound editing";
  // Searching once up front keeps its cost out of the frame figure.
  t.find_hits();
  for (auto _ : st) {
    // At 48,000 frames a second this is 600 s to 660 s, about 200 words.
    benchmark::DoNotOptimize(t.covered_words(48000 * 600, 48000 * 660));
    benchmark::DoNotOptimize(t.mark_levels());
  }
}
BENCHMARK(BM_HostFrame)->Unit(benchmark::kMicrosecond);

void BM_FindHits(benchmark::State& st) {
  transcript::Transcript t = long_transcript();
  // The spoken text has "talk about", so the query differs in its capital and comma.
  t.query = "Talk, about";
  for (auto _ : st) {
    t.find_hits();
    benchmark::DoNotOptimize(t.hits.size());
  }
}
BENCHMARK(BM_FindHits)->Unit(benchmark::kMillisecond);

}  // namespace
