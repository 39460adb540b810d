// The scanner's side of the plug-in scan: reads the bundles named on its command
// line with lilv and reports what it found on its output (see plugins_scan.cpp).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugins/lv2scan/lv2_read.h"
#include "plugins/plugins_scan.h"
#include "plugins/tab_lines.h"

namespace plugins {

namespace {

void on_fault(int sig) {
  // A fault right after an allocation failed is the memory limit at work.
  const int e = errno;
  if (e == ENOMEM) ::_exit(bundle_scan::kExitNoMemory);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
}

}  // namespace

int scan_child(int argc, char** argv) {
  if (argc < 5) return 2;
  // An orphaned scan ends with the program that asked for it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<std::string> dirs{argv[2]};
  for (int i = 5; i < argc; ++i) dirs.emplace_back(argv[i]);
  const double seconds = std::max(1.0, std::atof(argv[3]));
  const uint64_t mb = std::max<uint64_t>(64, std::strtoull(argv[4], nullptr, 10));
#ifndef QUILLON_ASAN
  rlimit as{rlim_t(mb) << 20, rlim_t(mb) << 20};
  ::setrlimit(RLIMIT_AS, &as);
#else
  (void)mb;  // the sanitizer's own allocation limit stands in
#endif
  std::set_new_handler([] { ::_exit(bundle_scan::kExitNoMemory); });
  // The handler must run even when the stack itself overflowed.
  static char alt[1 << 16];
  stack_t ss{};
  ss.ss_sp = alt;
  ss.ss_size = sizeof alt;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_fault;
  sa.sa_flags = SA_ONSTACK;
  for (int s : {SIGSEGV, SIGBUS, SIGABRT}) ::sigaction(s, &sa, nullptr);
  rlimit hard{};
  ::getrlimit(RLIMIT_CPU, &hard);
  // A scanner given a share of a large bundle reads only those plug-ins.
  lv2::Share share;
  if (const char* e = std::getenv(bundle_scan::kShareEnv)) {
    unsigned long k = 0, n = 0;
    if (std::sscanf(e, "%lu/%lu", &k, &n) == 2 && n >= 1 && n <= 64 && k < n) share = {size_t(k), size_t(n)};
  }
  for (size_t k = 0; k < dirs.size(); ++k) {
    // Each bundle gets its own processor time, counted from what the ones before used.
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const double used = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    rlim_t soft = rlim_t(std::ceil(used + seconds));
    if (hard.rlim_max != RLIM_INFINITY) soft = std::min(soft, hard.rlim_max);
    rlimit cpu{soft, hard.rlim_max};
    ::setrlimit(RLIMIT_CPU, &cpu);
    print(fmt::format("bundle\t{}\n", k));
    std::fflush(stdout);
    std::fwrite(bundle_scan::kBeginMark.data(), 1, bundle_scan::kBeginMark.size(), stderr);
    std::fflush(stderr);
    errno = 0;
    size_t all = 0;
    auto found = lv2::scan_bundle(dirs[k], share, &all);
    if (!found) {
      print(fmt::format("refused\t{}\n", tab_lines::one_line(found.error())));
    } else {
      if (share.n > 1) print(fmt::format("plugins\t{}\n", all));
      for (const lv2::Found& f : *found)
        print(fmt::format("plugin\t{}\t{}\t{}\n", tab_lines::one_line(f.uri), tab_lines::one_line(f.name),
                          tab_lines::one_line(f.vendor)));
      print("end\n");
    }
    std::fflush(stdout);
  }
  // No exit handlers: the scan is over, and what lilv keeps is the system's to free.
  ::_exit(0);
}

}  // namespace plugins
