// Translating 500 transcript lines English → French through the helper (which
// chains English → Spanish → French with Debian's Apertium) against the same text
// run by hand through `apertium eng-spa | apertium es-fr`.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "speech/translate.h"

namespace {

// 500 different lines of plain speech, the same on every run.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> v = [] {
    const char* who[] = {"The speaker", "My neighbour", "Our team", "The old man", "A young woman"};
    const char* did[] = {"opened the window", "read the letter", "found the keys", "closed the door",
                         "wrote a long report", "called the doctor", "bought some bread", "cleaned the kitchen",
                         "visited the museum", "answered the phone"};
    const char* when[] = {"this morning", "yesterday", "after lunch", "before the meeting", "on Sunday",
                          "last week", "at night", "in the spring", "every day", "again"};
    std::vector<std::string> out;
    for (int i = 0; i < 500; ++i)
      out.push_back(std::string(who[i % 5]) + " " + did[(i / 5) % 10] + " " + when[(i / 50) % 10] + ".");
    return out;
  }();
  return v;
}

double g_helper = 0, g_hand = 0;

void BM_HelperEnglishToFrench(benchmark::State& st) {
  static const benchutil::TempDir home;
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);  // the helper is installed there
  unsetenv("QUILLON_TRANSLATE");
  size_t n = 0;
  g_helper = benchutil::mean_secs(st, [&] {
    Result<std::vector<std::string>> r = translate::run(lines(), "en", "fr");
    if (!r) st.SkipWithError(r.error().c_str());
    else n = r->size();
    return r.ok();
  });
  st.counters["lines"] = double(n);
}

void BM_ApertiumPipelineByHand(benchmark::State& st) {
  std::string text;
  for (const std::string& l : lines()) text += l + "\n";
  platform::process::Options o;
  o.input = text;
  o.poll_ms = 1;
  g_hand = benchutil::mean_secs(st, [&] {
    auto r = platform::process::run({"sh", "-c", "apertium -u eng-spa | apertium -u es-fr"}, o);
    if (!r || r->status != 0) st.SkipWithError("apertium failed: run scripts/setup");
    return r && r->status == 0;
  });
  if (g_hand > 0) st.counters["helper_over_hand"] = g_helper / g_hand;
}

}  // namespace

BENCHMARK(BM_HelperEnglishToFrench)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApertiumPipelineByHand)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
