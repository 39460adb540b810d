// Child processes started from an argument vector (never through a shell).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::process {

struct Options {
  std::string input;                    // written to the child's standard input, then closed
  double timeout_s = 0;                 // 0: no limit
  // Polled every poll_ms; returning true stops (kills) the child.
  std::function<bool()> should_stop;
  // Called every poll_ms while the child runs (progress of a download).
  std::function<void()> on_tick;
  int poll_ms = 50;
  std::string cwd;                      // empty: inherit
  std::vector<std::string> env;         // extra "NAME=value" entries, replacing inherited ones
  size_t max_output = 256u << 20;       // bytes kept of each stream; the rest is read and dropped
  // A stream longer than max_output stops (kills) the child instead: an answer
  // without an end is not read for ever.
  bool stop_at_cap = false;
  // Called with each chunk of standard error as it arrives (progress lines).
  std::function<void(const std::string&)> on_err;
  // When set, takes each chunk of standard output as it arrives instead of `out`;
  // returning false stops (kills) the child.
  std::function<bool(const char*, size_t)> on_out;
};

struct Output {
  int status = -1;         // exit status, or 128 + signal when killed by one
  bool timed_out = false;
  bool cancelled = false;
  bool capped = false;     // stopped by stop_at_cap
  std::string out;
  std::string err;
  bool ok() const { return status == 0 && !timed_out && !cancelled && !capped; }
};

// Runs argv[0] (searched on PATH when it has no "/") with the arguments and waits.
// Both output streams are read while the child runs, so large output cannot deadlock.
// Fails only when the program cannot be started.
Result<Output> run(const std::vector<std::string>& argv, const Options& opt = {});

// The full path of a program found on PATH, or nothing.
std::optional<std::string> which(const std::string& name);

}  // namespace platform::process
