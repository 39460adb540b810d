// Translating 500 transcript lines English → French through the helper (which
// chains English → Spanish → French with Debian's Apertium) against the same text
// run by hand through `apertium eng-spa | apertium es-fr`.
#include <benchmark/benchmark.h>

#include <chrono>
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

// Both ways in turn on every run, so a machine busy with other work slows both alike.
void BM_HelperAgainstApertiumByHand(benchmark::State& st) {
  static const benchutil::TempDir home;
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);  // the helper is installed there
  unsetenv("QUILLON_TRANSLATE");
  std::string text;
  for (const std::string& l : lines()) text += l + "\n";
  platform::process::Options o;
  o.input = text;
  o.poll_ms = 1;
  double helper = 0, hand = 0;
  int runs = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    Result<std::vector<std::string>> r = translate::run(lines(), "en", "fr");
    const auto t1 = std::chrono::steady_clock::now();
    auto h = platform::process::run({"sh", "-c", "apertium -u eng-spa | apertium -u es-fr"}, o);
    const auto t2 = std::chrono::steady_clock::now();
    if (!r) return st.SkipWithError(r.error().c_str());
    if (r->size() != lines().size()) return st.SkipWithError("wrong number of lines");
    if (!h || h->status != 0) return st.SkipWithError("apertium failed: run scripts/setup");
    helper += std::chrono::duration<double>(t1 - t0).count();
    hand += std::chrono::duration<double>(t2 - t1).count();
    ++runs;
  }
  if (runs == 0) return;
  st.counters["helper_s"] = helper / runs;
  st.counters["hand_s"] = hand / runs;
  st.counters["helper_over_hand"] = helper / hand;
}

}  // namespace

BENCHMARK(BM_HelperAgainstApertiumByHand)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
