// Plug-in discovery that a bad plug-in cannot take down: each LV2 bundle is read
// by a child process (this program with the scan flag) under a time and a memory
// limit, and what it found is cached per bundle until the bundle changes. Markers
// written while a plug-in's code runs tell the next start which one crashed.
#include "fx/plugins_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/fileio.h"
#include "core/i18n.h"
#include "core/text.h"
#include "fx/tab_lines.h"
#include "platform/paths.h"
#include "platform/process.h"

#if defined(__SANITIZE_ADDRESS__)
// Set when AddressSanitizer is on. It drops the address-space limit in scan_child, because the
// sanitizer reserves far more address space than the limit allows, and makes run_child pass a
// limit through ASAN_OPTIONS instead.
#define QUILLON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLON_ASAN 1
#endif
#endif

namespace fs = std::filesystem;

namespace plugins {

namespace bundle_scan {

namespace {

// read_cache discards a file that starts differently, so changing this text makes older caches be
// scanned afresh. Change it along with the record layout.
constexpr const char* kCacheHead = "quillon-plugin-scan 1";
constexpr const char* kCacheTail = "\nend\n";
constexpr uint64_t kMaxCache = 16u << 20;
constexpr size_t kParallel = 4;

// Tabs and line breaks would break the cache's lines.
using tab_lines::one_line;
// For paths, stamps, URIs and crash keys, which must come back byte for byte: a value that fails
// is left out, whereas display text goes through one_line.
bool fits_line(std::string_view s) { return s.find_first_of("\t\n\r") == std::string_view::npos; }

// The views point into `t`, which must outlive them. A final line break adds no empty line, but
// one in the middle does: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view t) {
  std::vector<std::string_view> out;
  while (!t.empty()) {
    size_t e = t.find('\n');
    out.push_back(t.substr(0, e));
    // Without this, e + 1 would wrap to 0, nothing would be removed and the loop would never end.
    if (e == std::string_view::npos) break;
    t.remove_prefix(e + 1);
  }
  return out;
}

using tab_lines::fields;

std::string cache_file(const ScanOptions& opt) {
  return opt.cache.empty() ? (platform::paths::cache_dir() / "plugin-scan.txt").string() : opt.cache;
}

std::map<std::string, Bundle> read_cache(const std::string& file) {
  std::map<std::string, Bundle> out;
  auto text = fileio::read_capped(file, kMaxCache);
  // A cache without its last line was cut short: nothing in it is believed, or a
  // bundle whose plug-in lines were lost would stay empty until it changes.
  if (!text || !text->starts_with(kCacheHead) || !text->ends_with(kCacheTail)) return out;
  // Plugin lines belong to the last bundle line before them. The pointer stays good while the map
  // grows, since std::map does not move its elements.
  Bundle* cur = nullptr;
  for (std::string_view line : bundle_scan::lines(*text)) {
    auto f = fields(line);
    if (f[0] == "bundle" && f.size() == 4) {
      Bundle& b = out[std::string(f[1])];
      b = Bundle{std::string(f[1]), std::string(f[2]), std::string(f[3]), {}};
      cur = &b;
    } else if (f[0] == "plugin" && f.size() == 4 && cur) {
      cur->found.push_back({std::string(f[1]), std::string(f[2]), std::string(f[3])});
    }
  }
  return out;
}

// Failed bundles are written too, with their reason, so a bad bundle is not tried again until its
// stamp changes. A failed write is not reported; it only costs a new scan.
void write_cache(const std::string& file, const std::vector<Bundle>& list) {
  std::string s = std::string(kCacheHead) + "\n";
  for (const Bundle& b : list) {
    if (!fits_line(b.path) || !fits_line(b.stamp)) continue;
    s += fmt::format("bundle\t{}\t{}\t{}\n", b.path, b.stamp, one_line(b.failed));
    for (const lv2::Found& f : b.found)
      if (fits_line(f.uri)) s += fmt::format("plugin\t{}\t{}\t{}\n", f.uri, one_line(f.name), one_line(f.vendor));
  }
  s += "end\n";
  std::error_code ec;
  fs::create_directories(fs::path(file).parent_path(), ec);
  // Whole through a temporary file and a rename, or not at all: never in place.
  fileio::ReplaceFile f(file, fileio::ReplaceOptions{false, false});
  if (f.open().ok() && f.write(s.data(), s.size()).ok()) (void)f.commit();
}

std::vector<std::string> scanner(const ScanOptions& opt) {
  if (!opt.scanner.empty()) return opt.scanner;
  if (const char* env = std::getenv("QUILLON_PLUGIN_SCANNER"); env && *env) return {env};
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. An empty
  // result tells run_child that there is no scanner to start.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return {std::string(buf, size_t(n))};
}

// What the child's exit says about the bundle. `transient` marks a failure that
// is not the bundle's (the scanner could not start), which is not cached.
Bundle run_child(const std::string& dir, const std::string& st, const ScanOptions& opt, bool& transient) {
  Bundle b{dir, st, {}, {}};
  transient = false;
  // Checked here before any child is started. The refusal is not transient, so it is cached like a
  // failed scan.
  if (::Status c = lv2::check_bundle(dir); !c) {
    b.failed = c.error();
    return b;
  }
  std::vector<std::string> argv = scanner(opt);
  // A scanner never starts scanners of its own, whatever program it turned out to be.
  if (std::getenv("QUILLON_SCAN_CHILD")) argv.clear();
  if (argv.empty()) {
    transient = true;
    b.failed = i18n::tr("The plugin scanner could not be started");
    return b;
  }
  // With a one-element scanner the flag lands in argv[1] and the folder, seconds and megabytes in
  // argv[2] to argv[4], where scan_child reads them.
  argv.insert(argv.end(), {kScanFlag, dir, fmt::format("{}", opt.seconds), fmt::format("{}", opt.memory_mb)});
  // For a limit of 10 seconds the child gets SIGXCPU after 10 seconds of processor time, while the
  // timeout here is 21 seconds.
  platform::process::Options po;
  // The child's own processor-time limit ends a spinning scan; this one ends a
  // scan that waits on something.
  po.timeout_s = opt.seconds * 2 + 1;
  po.should_stop = opt.should_stop;
  po.max_output = 4u << 20;
  po.env.push_back("QUILLON_SCAN_CHILD=1");
#ifdef QUILLON_ASAN
  const char* old = std::getenv("ASAN_OPTIONS");
  po.env.push_back(fmt::format("ASAN_OPTIONS={}{}allocator_may_return_null=1:max_allocation_size_mb={}",
                               old ? old : "", old && *old ? ":" : "", opt.memory_mb));
#endif
  auto r = platform::process::run(argv, po);
  if (!r) {
    transient = true;
    b.failed = i18n::labelled(i18n::tr("The plugin scanner could not be started"), r.error());
    return b;
  }
  const platform::process::Output& o = *r;
  // The order of these tests matters: a cancelled or timed-out child may also have a signal
  // status, which the tests further down would report as a crash of the bundle.
  if (o.cancelled) {
    // Stopped by us, not by the bundle.
    transient = true;
    return b;
  }
  if (o.timed_out || o.status == 128 + SIGXCPU) {
    b.failed = i18n::tr("The scan took too long");
    return b;
  }
  if (o.status == kExitNoMemory) {
    b.failed = i18n::tr("The scan ran out of memory");
    return b;
  }
  std::vector<lv2::Found> found;
  // Exit status 0 alone does not prove a full scan, as a plug-in's library could call exit(0)
  // midway. Only the closing "end" line shows that the list is whole.
  bool ended = false;
  std::string refused;
  for (std::string_view line : bundle_scan::lines(o.out)) {
    auto f = fields(line);
    if (f[0] == "plugin" && f.size() == 4)
      found.push_back({std::string(f[1]), std::string(f[2]), std::string(f[3])});
    else if (f[0] == "end")
      ended = true;
    else if (f[0] == "refused" && f.size() == 2)
      refused = std::string(f[1]);
  }
  if (o.status == kExitRefused && !refused.empty()) {
    b.failed = refused;
  } else if (o.status > 128) {
    // The translated text opens the bracket and the format closes it: status 139 gives "The scan
    // crashed (signal 11)".
    b.failed = fmt::format("{} {})", i18n::tr("The scan crashed (signal"), o.status - 128);
  } else if (o.status != 0 || !ended) {
    b.failed = fmt::format("{} {})", i18n::tr("The scan failed (exit status"), o.status);
  } else {
    b.found = std::move(found);
  }
  return b;
}

}  // namespace

// Looks one level deep. Sizes of regular files are added up and the newest time is kept, so files
// of 100 and 250 bytes give "350:" and the time in nanoseconds. Links are followed, so a change in
// a linked file counts.
std::string stamp(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  auto ns = [](const struct stat& s) { return int64_t(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec; };
  uint64_t size = 0;
  int64_t newest = ns(st);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (++n > 100000) break;
    struct stat fs {};
    if (::fstatat(::dirfd(d), e->d_name, &fs, 0) != 0) continue;
    if (S_ISREG(fs.st_mode)) size += uint64_t(fs.st_size);
    newest = std::max(newest, ns(fs));
  }
  ::closedir(d);
  return fmt::format("{}:{}", size, newest);
}

// Results are stored by index, so they keep the order of bundle_dirs whichever scan ends first,
// and the threads write to separate elements without a lock.
std::vector<Bundle> lv2_bundles(const ScanOptions& opt) {
  const std::string file = cache_file(opt);
  std::map<std::string, Bundle> cache = read_cache(file);
  std::vector<std::string> dirs = lv2::bundle_dirs();
  std::vector<Bundle> out(dirs.size());
  std::vector<size_t> todo;
  for (size_t i = 0; i < dirs.size(); ++i) {
    // Taken before the scan: if the bundle changes while it is being read, the stored stamp no
    // longer matches at the next start and the bundle is scanned again.
    std::string st = stamp(dirs[i]);
    auto it = cache.find(dirs[i]);
    if (!st.empty() && it != cache.end() && it->second.stamp == st)
      out[i] = it->second;
    else
      out[i] = Bundle{dirs[i], st, {}, {}}, todo.push_back(i);
  }
  // Not vector<bool>, which packs several flags into one word: threads setting neighbouring flags
  // would then race.
  std::vector<char> transient(dirs.size(), 0);
  std::atomic<size_t> next{0};
  auto stopped = [&] { return opt.should_stop && opt.should_stop(); };
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < todo.size();) {
      if (stopped()) return;
      const size_t i = todo[k];
      bool t = false;
      out[i] = run_child(dirs[i], out[i].stamp, opt, t);
      transient[i] = t;
    }
  };
  std::vector<std::thread> pool;
  // Counts from 1 because the calling thread works as well: ten bundles get three extra threads, a
  // single one gets none.
  for (size_t t = 1; t < std::min(kParallel, todo.size()); ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (stopped()) return out;
  // The size test catches removed bundles: with five cached and four found there may be nothing to
  // scan, yet the stale entry has to go.
  if (!todo.empty() || cache.size() != dirs.size()) {
    std::vector<Bundle> keep;
    for (size_t i = 0; i < out.size(); ++i)
      if (!transient[i] && !out[i].stamp.empty()) keep.push_back(out[i]);
    write_cache(file, keep);
  }
  return out;
}

}  // namespace bundle_scan

// ------------------------------------------------------------------ the child

namespace {

// errno is zeroed before the scan, so ENOMEM here comes from the scan itself. Otherwise the
// default action is restored and the signal raised again; it is held back until the handler
// returns, then ends the process so that the parent sees the signal's number.
void on_fault(int sig) {
  // A fault right after an allocation failed is the memory limit at work.
  const int e = errno;
  if (e == ENOMEM) ::_exit(bundle_scan::kExitNoMemory);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Goes into stdout's buffer, which _exit does not write out, so scan_child must call fflush before
// it exits.
void print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
}

}  // namespace

// Returns only when arguments are missing; otherwise it ends the process itself. The limits and
// handlers must be in place before scan_bundle runs.
int scan_child(int argc, char** argv) {
  if (argc < 5) return 2;
  // An orphaned scan ends with the program that asked for it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string dir = argv[2];
  // Text that is not a number reads as 0 and becomes 1 second; the memory limit below likewise
  // becomes 64 MiB.
  const double seconds = std::max(1.0, std::atof(argv[3]));
  const uint64_t mb = std::max<uint64_t>(64, std::strtoull(argv[4], nullptr, 10));
  // The soft limit sends SIGXCPU, which the parent reports as a scan that took too long. The hard
  // limit, one second later, kills a child that ignores it.
  rlimit cpu{rlim_t(seconds), rlim_t(seconds) + 1};
  ::setrlimit(RLIMIT_CPU, &cpu);
#ifndef QUILLON_ASAN
  rlimit as{rlim_t(mb) << 20, rlim_t(mb) << 20};
  ::setrlimit(RLIMIT_AS, &as);
#endif
  // Exits at once instead of throwing bad_alloc, which the code being run could catch and turn
  // into some other failure.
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
  // SIGABRT is included because a library may call abort when its allocation fails.
  for (int s : {SIGSEGV, SIGBUS, SIGABRT}) ::sigaction(s, &sa, nullptr);
  errno = 0;
  auto found = lv2::scan_bundle(dir);
  if (!found) {
    print(fmt::format("refused\t{}\n", bundle_scan::one_line(found.error())));
    std::fflush(stdout);
    ::_exit(bundle_scan::kExitRefused);
  }
  for (const lv2::Found& f : *found)
    print(fmt::format("plugin\t{}\t{}\t{}\n", bundle_scan::one_line(f.uri), bundle_scan::one_line(f.name), bundle_scan::one_line(f.vendor)));
  print("end\n");
  std::fflush(stdout);
  // No exit handlers: the scan is over, and what lilv keeps is the system's to free.
  ::_exit(0);
}

// --------------------------------------------------------------- crash markers

namespace {

std::atomic<unsigned> g_marker_seq{0};
// Held around each reading, changing and rewriting of the crashed-plug-ins file, so that two
// threads cannot lose each other's keys. read_keys and write_keys expect the caller to hold it.
std::mutex g_crash_mu;

fs::path marker_dir() { return platform::paths::cache_dir() / "running"; }
fs::path crashed_file() { return platform::paths::data_dir() / "crashed-plugins.txt"; }

std::vector<std::string> read_keys() {
  std::vector<std::string> out;
  auto t = fileio::read_capped(crashed_file().string(), 1u << 20);
  if (!t) return out;
  for (std::string_view l : bundle_scan::lines(*t))
    if (!l.empty()) out.emplace_back(l);
  return out;
}

void write_keys(const std::vector<std::string>& keys) {
  std::string s;
  for (const std::string& k : keys) s += k + "\n";
  std::error_code ec;
  fs::create_directories(crashed_file().parent_path(), ec);
  (void)fileio::write_file(crashed_file().string(), s);
}

// Signal 0 sends nothing and only tests whether the process exists. EPERM means that it does, but
// belongs to another user.
bool alive(long pid) { return pid == long(::getpid()) || ::kill(pid_t(pid), 0) == 0 || errno == EPERM; }

}  // namespace

std::string crash_key(const AuDesc& d) { return d.manufacturer == kLv2Maker ? "lv2 " + d.uri : std::string(); }

// An empty key means that crashes are not tracked under the entry itself. Kind 2 gets none here;
// discover marks it through the entry it is linked to.
std::string crash_key(const PluginInfo& p) {
  if (p.kind == 0 && p.desc) return crash_key(*p.desc);
  if (p.kind == 1 && p.exec) return "vst " + *p.exec;
  return {};
}

// Writes the key to a file named by process and sequence number, such as "1234-0". A crash skips
// the destructor and leaves the file for crashed_keys. If it cannot be written, file_ stays empty
// and the guard does nothing.
CrashGuard::CrashGuard(std::string key) {
  if (key.empty() || !bundle_scan::fits_line(key)) return;
  std::error_code ec;
  fs::create_directories(marker_dir(), ec);
  std::string f = (marker_dir() / fmt::format("{}-{}", ::getpid(), g_marker_seq.fetch_add(1))).string();
  int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  key += '\n';
  const bool ok = ::write(fd, key.data(), key.size()) == ssize_t(key.size());
  ::close(fd);
  if (ok) file_ = std::move(f);
  else ::unlink(f.c_str());
}

CrashGuard::~CrashGuard() {
  if (!file_.empty()) ::unlink(file_.c_str());
}

// Moves the keys from markers of dead processes into the lasting list, then deletes those markers.
std::vector<std::string> crashed_keys() {
  std::lock_guard lk(g_crash_mu);
  std::vector<std::string> keys = read_keys();
  bool added = false;
  if (DIR* d = ::opendir(marker_dir().c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      const size_t dash = n.find('-');
      // At most nine digits are accepted before the dash, so stol cannot overflow even a 32-bit
      // long. Names without a dash, such as "." and "..", are passed over.
      if (dash == 0 || dash == std::string_view::npos || dash > 9 ||
          n.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos)
        continue;
      // The marker of a running process is still in use. If another process has taken over the
      // number, the marker waits for a later call.
      if (alive(std::stol(std::string(n.substr(0, dash))))) continue;
      const std::string f = (marker_dir() / std::string(n)).string();
      if (auto t = fileio::read_capped(f, 4096)) {
        std::string k(text::trim(*t));
        if (!k.empty() && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k), added = true;
      }
      ::unlink(f.c_str());
    }
    ::closedir(d);
  }
  if (added) write_keys(keys);
  return keys;
}

void enable_plugin(const std::string& key) {
  std::lock_guard lk(g_crash_mu);
  std::vector<std::string> keys = read_keys();
  const size_t before = keys.size();
  std::erase(keys, key);
  if (keys.size() != before) write_keys(keys);
}

// Records a crash directly, without a marker. The key must fit on one line, since the file holds
// one key per line.
void note_crash(const std::string& key) {
  if (key.empty() || !bundle_scan::fits_line(key)) return;
  std::lock_guard lk(g_crash_mu);
  std::vector<std::string> keys = read_keys();
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
  keys.push_back(key);
  write_keys(keys);
}

// ------------------------------------------------------------------ discovery

Discovery discover(const ScanOptions& opt) {
  Discovery d;
  d.list = au::list(opt, &d.failed);
  auto more = bundles();
  d.list.insert(d.list.end(), more.begin(), more.end());
  link_vst3(d.list);
  const std::vector<std::string> crashed = crashed_keys();
  auto is_crashed = [&](const PluginInfo& p) {
    const std::string k = crash_key(p);
    return !k.empty() && std::find(crashed.begin(), crashed.end(), k) != crashed.end();
  };
  for (PluginInfo& p : d.list) p.crashed = is_crashed(p);
  // A second pass, because the linked entry may stand later in the list: an entry at 2 linked to 7
  // can only be judged once 7 has its mark.
  for (PluginInfo& p : d.list)
    if (p.kind == 2 && p.au_match && *p.au_match < d.list.size() && d.list[*p.au_match].crashed) p.crashed = true;
  return d;
}

std::vector<PluginInfo> scan() { return discover().list; }

}  // namespace plugins
