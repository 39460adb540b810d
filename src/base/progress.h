// How far long work on a worker thread has come, and whether it is to stop.
// The thread running the work installs a sink; loops deep inside (effects,
// encoders, converters) report their fraction to it without knowing who listens.
#pragma once
#include <cstddef>
#include <functional>

namespace progress {

// Receives the fraction done (0…1) of the whole work; false asks the work to stop.
using Sink = std::function<bool(double)>;

// The text a stopped piece of work fails with.
inline constexpr const char* STOPPED = "Stopped.";

// Installs `sink` on the calling thread for the scope's lifetime.
class Scope {
 public:
  explicit Scope(Sink sink);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Sink prev_;
  double lo_, span_;
};

// A stage of the work: fractions reported inside it fill [lo, hi) of the
// enclosing stage's range.
class Stage {
 public:
  Stage(double lo, double hi);
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

 private:
  double lo_, span_;
};

// Reports `frac` of the current stage; false when the work is to stop. Without a
// sink on this thread: true, nothing reported.
bool report(double frac);
// The same as a count of items done out of `total`.
inline bool report(size_t done, size_t total) { return report(total ? double(done) / double(total) : 1.0); }
// Whether the work is asked to stop (reports nothing new).
bool stopped();
// Whether anyone listens on this thread (work behind a progress window).
bool listening();

}  // namespace progress
