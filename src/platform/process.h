// Child processes started from an argument vector (never through a shell).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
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

// A child that runs beside the caller (a plug-in host): it leads a process group
// of its own, and ending it ends everything it started. Its standard output and
// error go through one pipe that a thread of this process drains, so neither a
// flood nor a stalled reader can block the caller: the last `keep` bytes are
// held for a failure message, and at most `pass` bytes of each run reach this
// process's own standard error.
struct ChildSpec {
  std::vector<std::string> argv;         // argv[0]: the program's full path
  std::vector<std::string> env;          // the whole environment
  std::vector<std::pair<int, int>> fds;  // (descriptor here, its number in the child)
  size_t keep = 64u << 10;
  size_t pass = 1u << 20;
};

class Child {
 public:
  // Starts it; standard input reads nothing.
  static Result<std::unique_ptr<Child>> start(const ChildSpec& spec);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // Whether it has not yet ended (it is never reaped before `end`).
  bool running() const;
  // Its wait status once it has ended by itself, still not reaped; nothing while it runs.
  std::optional<int> ended() const;
  // Ends it: at once, or after up to `grace_s` for it to end by itself. Then its
  // whole group is killed, it is reaped and the rest of its output drained.
  void end(double grace_s = 0);
  // The last bytes of its output, and whether more was written than passed on.
  std::string tail() const;
  bool cut() const;

 private:
  struct Drain;
  Child() = default;
  int pid_ = -1;
  std::unique_ptr<Drain> drain_;
};

// The full path of a program found on PATH, or nothing.
std::optional<std::string> which(const std::string& name);

}  // namespace platform::process
