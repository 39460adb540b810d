#include "platform/startup_trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

namespace platform::startup_trace {
namespace {

double now_s(clockid_t c) {
  timespec ts{};
  clock_gettime(c, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The process's start in seconds since boot, from /proc (in clock ticks: 10 ms steps).
double process_start() {
  FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return -1;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command name may hold spaces: fields are counted after its closing parenthesis.
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  int field = 2;
  while (*p && field < 22) {
    if (*p == ' ') ++field;
    ++p;
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? std::strtod(p, nullptr) / double(ticks) : -1;
}

struct State {
  const char* env = std::getenv("QUILLON_TRACE_STARTUP");
  bool on = env != nullptr;
  double first = now_s(CLOCK_MONOTONIC);
  // A launcher may give its own start time (CLOCK_MONOTONIC seconds): finer than /proc.
  double given = on ? std::strtod(env, nullptr) : 0;
  double start = given > 0 && given <= first && first - given < 60 ? given
                 : on && process_start() >= 0 ? first - (now_s(CLOCK_BOOTTIME) - process_start())
                                              : -1;
};

State& state() {
  static State s;
  return s;
}

// Taken as early as static construction allows.
[[maybe_unused]] const State& g_early = state();

}  // namespace

void mark(const char* what) {
  const State& s = state();
  if (!s.on) return;
  const double now = now_s(CLOCK_MONOTONIC);
  const double since_first = now - s.first;
  const double since_start = s.start >= 0 ? now - s.start : -1;
  std::fprintf(stderr, "startup %7.1f ms %7.1f ms %s\n", since_start * 1e3, since_first * 1e3, what);
}

namespace {
std::atomic<bool> g_frame_mark{false};
}

void mark_with_frame(const char* what) {
  if (!state().on) return;
  mark(what);
  g_frame_mark = true;
}

bool take_frame_mark() { return g_frame_mark.exchange(false); }

}  // namespace platform::startup_trace
