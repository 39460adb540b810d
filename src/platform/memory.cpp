/*
 * Estimates the memory still to be had as the smaller of two readings: what the system reports and
 * what the address-space limit leaves. A reading that cannot be made counts as UINT64_MAX, so the
 * minimum falls to the other one.
 */
#include "platform/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform::memory {

namespace {

// Room left under this process's address-space limit; UINT64_MAX without one.
uint64_t room_under_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  // The first field of statm is the whole virtual size in pages, which is what RLIMIT_AS bounds.
  // Unreadable, it counts as 0.
  unsigned long long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const uint64_t used = uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE));
  // At or over the limit the unsigned subtraction would wrap, hence 0.
  return used < lim.rlim_cur ? uint64_t(lim.rlim_cur) - used : 0;
}

uint64_t system_available() {
  if (FILE* f = std::fopen("/proc/meminfo", "re")) {
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f))
      found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
    std::fclose(f);
    if (found) return uint64_t(kb) * 1024;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) : UINT64_MAX;
}

}  // namespace

uint64_t available_bytes() { return std::min(system_available(), room_under_limit()); }

}  // namespace platform::memory
