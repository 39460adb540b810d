/*
 * Counts the cores the scheduler allows, falling back to the hardware count, and divides the
 * system load by them.
 */
#include "platform/cpu.h"

#include <sched.h>
#include <stdlib.h>

#include <thread>

namespace platform::cpu {

int cores_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = int(std::thread::hardware_concurrency());
  return n > 0 ? n : 1;
}

double load_per_core() {
  double l[1] = {0};
  // The negated comparison also rejects NaN.
  if (::getloadavg(l, 1) != 1 || !(l[0] >= 0)) return 0;
  return l[0] / cores_available();
}

}  // namespace platform::cpu
