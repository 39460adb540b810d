// A real window for the benchmarks that time frames (run under Xvfb).
#pragma once
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>

#include "gui/window.h"

namespace benchutil {

// A window host without vsync or focus; none, with the benchmark skipped and the
// reason given, when there is no display or the window does not open.
inline std::unique_ptr<gui::window::Host> open_window(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("no DISPLAY (run under xvfb-run)");
    return nullptr;
  }
  gui::window::Options o;
  o.vsync = false;
  o.focus = false;
  auto host = gui::window::open(o);
  if (!host) {
    state.SkipWithError(host.error().c_str());
    return nullptr;
  }
  return std::move(*host);
}

}  // namespace benchutil
