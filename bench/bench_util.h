// Helpers shared by the benchmarks: the tests' temporary folder and program runner.
#pragma once
#include <string>
#include <vector>

#include "../tests/support/fixtures.h"

namespace benchutil {

using fixtures::TempDir;

// Exit status of a program run with an argument vector and its output dropped, or -1
// when it cannot be started. Polled every millisecond so its time is not rounded up.
inline int run(const std::vector<std::string>& argv) {
  platform::process::Options o;
  o.poll_ms = 1;
  return fixtures::run(argv, o).status;
}

}  // namespace benchutil
