// Plug-in discovery that a bad plug-in cannot take down: each LV2 bundle is read
// by a child process (this program with the scan flag) under a time and a memory
// limit, and what it found is cached per bundle until the bundle changes. Markers
// written while a plug-in's code runs tell the next start which one crashed.
#include "plugins/plugins_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <chrono>
#include <deque>
#include <functional>

#include <fmt/format.h>

#include "base/text.h"
#include "base/fileio.h"
#include "base/i18n.h"
#include "plugins/tab_lines.h"
#include "platform/cpu.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace plugins {

namespace bundle_scan {

namespace {

constexpr const char* kCacheHead = "quillon-plugin-scan 2";
constexpr const char* kCacheTail = "\nend\n";
constexpr uint64_t kMaxCache = 16u << 20;
// Scanners at once, whatever the machine: the window and the other programs keep their share.
constexpr int kMaxParallel = 8;
// Bundles one scanner reads before the next one starts fresh.
constexpr size_t kMaxBatch = 16;
// A scan that ran out of time is given this much longer each time it is tried again.
constexpr double kMaxStretch = 4;
// A bundle with more data than this may be shared out among scanners.
constexpr uint64_t kSplitBytes = 512u << 10;

// Tabs and line breaks would break the cache's lines.
using tab_lines::one_line;
bool fits_line(std::string_view s) { return s.find_first_of("\t\n\r") == std::string_view::npos; }

std::vector<std::string_view> lines(std::string_view t) {
  std::vector<std::string_view> out;
  while (!t.empty()) {
    size_t e = t.find('\n');
    out.push_back(t.substr(0, e));
    if (e == std::string_view::npos) break;
    t.remove_prefix(e + 1);
  }
  return out;
}

using tab_lines::fields;

// Empty when there is no folder to keep it in: the scan then goes without.
std::string cache_file(const ScanOptions& opt) {
  if (!opt.cache.empty()) return opt.cache;
  if (auto dir = platform::paths::known_cache_dir()) return (*dir / "plugin-scan.txt").string();
  static std::once_flag said;
  std::call_once(said, [] { std::fprintf(stderr, "quillon: no home or cache folder; plug-in scans are not cached\n"); });
  return {};
}

const char* outcome_word(Outcome o) {
  switch (o) {
    case Outcome::Ok: return "ok";
    case Outcome::Failed: return "failed";
    case Outcome::TimedOut: return "timeout";
  }
  return "failed";
}

std::map<std::string, Bundle> read_cache(const std::string& file) {
  std::map<std::string, Bundle> out;
  if (file.empty()) return out;
  auto text = fileio::read_capped(file, kMaxCache);
  // A cache without its last line was cut short: nothing in it is believed, or a
  // bundle whose plug-in lines were lost would stay empty until it changes.
  if (!text || !text->starts_with(kCacheHead) || !text->ends_with(kCacheTail)) return out;
  Bundle* cur = nullptr;
  for (std::string_view line : bundle_scan::lines(*text)) {
    auto f = fields(line);
    if (f[0] == "bundle" && f.size() == 6) {
      Bundle b{std::string(f[1]), std::string(f[2]), std::string(f[5]), {}};
      b.outcome = f[3] == "ok" ? Outcome::Ok : f[3] == "timeout" ? Outcome::TimedOut : Outcome::Failed;
      b.times = std::clamp(std::atoi(std::string(f[4]).c_str()), 1, 1000);
      if (b.outcome == Outcome::Ok) b.failed.clear();
      Bundle& slot = out[b.path];
      slot = std::move(b);
      cur = &slot;
    } else if (f[0] == "plugin" && f.size() == 4 && cur) {
      cur->found.push_back({std::string(f[1]), std::string(f[2]), std::string(f[3])});
    }
  }
  return out;
}

void write_cache(const std::string& file, const std::vector<Bundle>& list) {
  if (file.empty()) return;
  std::string s = std::string(kCacheHead) + "\n";
  for (const Bundle& b : list) {
    if (!fits_line(b.path) || !fits_line(b.stamp)) continue;
    s += fmt::format("bundle\t{}\t{}\t{}\t{}\t{}\n", b.path, b.stamp, outcome_word(b.outcome), b.times, one_line(b.failed));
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
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  const std::string self(buf, size_t(n));
  // The small scanner beside the program; a program without one scans with itself.
  const fs::path own = fs::path(self).parent_path() / "quillon-scan";
  if (::access(own.c_str(), X_OK) == 0) return {own.string()};
  return {self};
}

// One bundle, or one share of a large bundle's plug-ins, to scan: its time limit,
// what the cache said of it last time, and the slot its answer goes to.
struct Job {
  size_t index;
  double seconds;
  const Bundle* before;  // the cached entry with the same stamp, if any
  size_t share = 0, shares = 1;
  size_t slot = 0;
};

// What a scanner said of one job.
struct Answer {
  enum State { Waiting, Done, Transient } state = Waiting;
  Bundle b;
  int64_t all = -1;  // plug-ins the whole bundle declares, told by a scanner of a share
};

// Runs one scanner over `batch` (in order). The bundles it finished, and the one it
// was reading when it crashed or ran out of time, are answered in their slots; the
// bundles after that one are left for another scanner. A failure that is not the
// bundle's (the scanner could not start, the scan was stopped) is transient and
// not cached.
void run_batch(const std::vector<Job>& batch, const std::vector<std::string>& dirs, std::vector<Answer>& slots,
               const ScanOptions& opt, std::vector<Job>& left) {
  auto answer = [&](const Job& j, Bundle b, bool t, int64_t all = -1) {
    if (!b.failed.empty() && b.outcome == Outcome::Ok) b.outcome = Outcome::Failed;
    slots[j.slot] = Answer{t ? Answer::Transient : Answer::Done, std::move(b), all};
  };
  std::vector<std::string> argv = scanner(opt);
  // A scanner never starts scanners of its own, whatever program it turned out to be.
  if (std::getenv("QUILLON_SCAN_CHILD")) argv.clear();
  if (argv.empty()) {
    for (const Job& j : batch) answer(j, Bundle{{}, {}, i18n::tr("The plugin scanner could not be started"), {}}, true);
    return;
  }
  const double seconds = batch.front().seconds;
  argv.insert(argv.end(), {kScanFlag, dirs[batch.front().index], fmt::format("{:.6g}", seconds),
                           fmt::format("{}", opt.memory_mb)});
  for (size_t k = 1; k < batch.size(); ++k) argv.push_back(dirs[batch[k].index]);

  // Each bundle's clock starts when the child says it begins it. The child's own
  // processor-time limit ends a spinning scan; this one ends a scan that waits.
  using clock = std::chrono::steady_clock;
  auto begun = clock::now();
  std::string marks;
  bool too_long = false;
  const auto limit = std::chrono::duration<double>(seconds * 2 + 1);
  platform::process::Options po;
  po.on_err = [&](const std::string& chunk) {
    marks += chunk;
    for (size_t at; (at = marks.find(kBeginMark)) != std::string::npos;) {
      marks.erase(0, at + kBeginMark.size());
      begun = clock::now();
    }
    if (marks.size() > kBeginMark.size()) marks.erase(0, marks.size() - kBeginMark.size());
  };
  po.should_stop = [&] {
    if (opt.should_stop && opt.should_stop()) return true;
    if (clock::now() - begun > limit) too_long = true;
    return too_long;
  };
  po.max_output = 4u << 20;
  po.env.push_back("QUILLON_SCAN_CHILD=1");
  // A share is always scanned alone; any other scanner reads its bundles whole.
  po.env.push_back(fmt::format("{}={}/{}", kShareEnv, batch.front().share, batch.front().shares));
#ifdef QUILLON_ASAN
  const char* old = std::getenv("ASAN_OPTIONS");
  po.env.push_back(fmt::format("ASAN_OPTIONS={}{}allocator_may_return_null=1:max_allocation_size_mb={}",
                               old ? old : "", old && *old ? ":" : "", opt.memory_mb));
#endif
  auto r = platform::process::run(argv, po);
  if (!r) {
    for (const Job& j : batch)
      answer(j, Bundle{{}, {}, i18n::labelled(i18n::tr("The plugin scanner could not be started"), r.error()), {}}, true);
    return;
  }
  const platform::process::Output& o = *r;

  // The child's report: "bundle K" before each bundle, then its plug-ins and
  // "end", or "refused" with the reason.
  size_t k = 0;
  bool open = false;
  Bundle cur;
  int64_t all = -1;
  for (std::string_view line : bundle_scan::lines(o.out)) {
    auto f = fields(line);
    if (f[0] == "bundle" && f.size() == 2) {
      if (open) break;  // a bundle left without its end: the report is not the child's
      cur = Bundle{};
      all = -1;
      open = true;
    } else if (!open || k >= batch.size()) {
      break;
    } else if (f[0] == "plugin" && f.size() == 4) {
      cur.found.push_back({std::string(f[1]), std::string(f[2]), std::string(f[3])});
    } else if (f[0] == "plugins" && f.size() == 2) {
      all = std::atoll(std::string(f[1]).c_str());
    } else if (f[0] == "end") {
      answer(batch[k++], std::move(cur), false, all);
      open = false;
    } else if (f[0] == "refused" && f.size() == 2) {
      answer(batch[k++], Bundle{{}, {}, std::string(f[1]), {}}, false);
      open = false;
    }
  }
  if (k < batch.size()) {
    // The bundle the child was reading when it ended is the one to blame.
    const Job& j = batch[k];
    Bundle b;
    b.outcome = Outcome::Failed;
    bool t = false;
    if (o.cancelled && !too_long) {
      t = true;  // stopped by us, not by the bundle
    } else if (too_long || o.timed_out || o.status == 128 + SIGXCPU) {
      b.outcome = Outcome::TimedOut;
      b.failed = i18n::tr("The scan took too long");
    } else if (o.status == kExitNoMemory) {
      b.failed = i18n::tr("The scan ran out of memory");
    } else if (o.status > 128) {
      b.failed = fmt::format("{} {})", i18n::tr("The scan crashed (signal"), o.status - 128);
    } else {
      b.failed = fmt::format("{} {})", i18n::tr("The scan failed (exit status"), o.status);
    }
    answer(j, std::move(b), t);
    for (size_t m = k + 1; m < batch.size(); ++m) left.push_back(batch[m]);
  }
}

// One bundle's answer from the answers of its jobs, in share order: the plug-ins
// of every share in turn, or the first share's failure. `transient` is set when
// the answer is not the bundle's own; `waiting` when a share never ran.
Bundle merge(const std::vector<const Answer*>& parts, bool& transient, bool& waiting) {
  transient = waiting = false;
  Bundle out;
  for (const Answer* a : parts) {
    if (a->state == Answer::Waiting) waiting = true;
    else if (a->state == Answer::Transient && !transient) transient = true, out = a->b;
  }
  if (waiting || transient) return waiting ? Bundle{} : out;
  for (const Answer* a : parts)
    if (a->b.outcome != Outcome::Ok) return a->b;
  if (parts.size() == 1) return parts.front()->b;
  // Shares counted from different plug-in lists would overlap or leave gaps.
  for (const Answer* a : parts)
    if (a->all < 0 || a->all != parts.front()->all) {
      transient = true;
      return Bundle{{}, {}, i18n::tr("The bundle changed while it was scanned"), {}, Outcome::Failed};
    }
  for (const Answer* a : parts) out.found.insert(out.found.end(), a->b.found.begin(), a->b.found.end());
  return out;
}

// How much longer than `opt.seconds` a bundle may take: more on a loaded machine,
// and more each time it ran out of time before.
double time_limit(const ScanOptions& opt, const Bundle* before, double load) {
  double stretch = std::clamp(load, 1.0, kMaxStretch);
  if (before && before->outcome == Outcome::TimedOut) stretch *= std::min(kMaxStretch, 1.0 + before->times);
  return opt.seconds * std::min(stretch, kMaxStretch * kMaxStretch);
}

}  // namespace

std::string stamp(const std::string& dir) {
  struct stat top {};
  if (::stat(dir.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return {};
  // Every file and folder inside the bundle, however deep, and nothing outside it:
  // a file rewritten in place keeps its size, but not its time, and a file replaced
  // by another gets a new inode.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const void* p, size_t n) {
    const auto* c = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 1099511628211ull;
  };
  auto mix_stat = [&](const struct stat& s) {
    const int64_t v[5] = {int64_t(s.st_size), int64_t(s.st_mtim.tv_sec), int64_t(s.st_mtim.tv_nsec),
                          int64_t(s.st_ino), int64_t(s.st_mode)};
    mix(v, sizeof v);
  };
  mix_stat(top);
  size_t seen = 0;
  uint64_t total = 0;
  bool over = false;
  // Folders are opened relative to their parent, so a folder swapped for a link
  // while the walk runs leads nowhere outside.
  std::function<void(int, int)> walk = [&](int fd, int depth) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      if (++seen > 100000) {
        over = true;
        break;
      }
      names.emplace_back(n);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      struct stat s {};
      if (::fstatat(::dirfd(d), n.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) continue;
      mix(n.data(), n.size() + 1);
      mix_stat(s);
      if (S_ISLNK(s.st_mode)) {
        // What a link leads to is what lilv reads; it is not walked into.
        struct stat t {};
        if (::fstatat(::dirfd(d), n.c_str(), &t, 0) == 0) mix_stat(t), total += S_ISREG(t.st_mode) ? uint64_t(t.st_size) : 0;
      } else if (S_ISREG(s.st_mode)) {
        total += uint64_t(s.st_size);
      } else if (S_ISDIR(s.st_mode) && depth < 32) {
        int sub = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
          const char down = '/';
          mix(&down, 1);
          walk(sub, depth + 1);
          const char up = '\\';
          mix(&up, 1);
        }
      }
    }
    ::closedir(d);
  };
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  walk(fd, 0);
  if (over) mix("+", 1);
  return fmt::format("{}:{}:{:016x}", seen, total, h);
}

std::vector<Bundle> lv2_bundles(const ScanOptions& opt) {
  const std::string file = cache_file(opt);
  std::map<std::string, Bundle> cache = read_cache(file);
  std::vector<std::string> dirs = lv2::bundle_dirs();
  std::vector<Bundle> out(dirs.size());
  std::vector<char> transient(dirs.size(), 0);
  std::vector<const Bundle*> before(dirs.size(), nullptr);
  std::vector<Job> todo;
  std::vector<uint64_t> data(dirs.size(), 0);
  std::vector<char> kept(dirs.size(), 0);
  const double load = opt.load_per_core >= 0 ? opt.load_per_core : platform::cpu::load_per_core();
  for (size_t i = 0; i < dirs.size(); ++i) {
    std::string st = stamp(dirs[i]);
    auto it = cache.find(dirs[i]);
    if (!st.empty() && it != cache.end() && it->second.stamp == st) before[i] = &it->second;
    const Bundle* b = before[i];
    // A bundle is trusted from the cache when it was read to its end, or when it
    // failed the same way twice; one that ran out of time is tried again.
    kept[i] = b && (b->outcome == Outcome::Ok ||
                    (b->outcome == Outcome::Failed && b->times >= 2 && !opt.retry_failed));
    if (kept[i]) {
      out[i] = *b;
      continue;
    }
    out[i] = Bundle{dirs[i], st, {}, {}};
    // Files lilv must not read are refused here, with no scanner to start.
    if (::Status c = lv2::check_bundle(dirs[i], &data[i]); !c) {
      out[i].failed = c.error();
      out[i].outcome = Outcome::Failed;
      continue;
    }
    todo.push_back({i, time_limit(opt, b, load), b});
  }

  // Scanners run side by side, each over a batch of bundles; a batch cut short by
  // a bundle that crashed goes on in a fresh scanner.
  std::mutex mu;
  std::deque<std::vector<Job>> queue;
  const int cores = std::max(1, opt.parallel > 0 ? opt.parallel : platform::cpu::cores_available());
  const size_t workers = std::min<size_t>(size_t(cores), size_t(kMaxParallel));
  // The largest bundles first, and the small ones in batches of about the same
  // size: the scan ends with its largest bundle, not long after it. Size is what
  // lilv parses, the data files; a binary is never read.
  auto bytes = [&](const Job& j) { return data[j.index] / j.shares + 1; };
  uint64_t all = 0;
  for (const Job& j : todo) all += bytes(j);
  // A bundle larger than a scanner's share of the whole is itself shared out, its
  // plug-ins read by several scanners at once.
  const uint64_t share = std::max<uint64_t>(1, all / (workers * 4));
  const uint64_t split_at = std::max(opt.split_bytes ? opt.split_bytes : kSplitBytes, all / workers);
  std::vector<Job> jobs;
  for (const Job& j : todo) {
    const size_t n = data[j.index] > split_at ? std::min<size_t>(workers, size_t((data[j.index] + split_at - 1) / split_at)) : 1;
    for (size_t k = 0; k < n; ++k) {
      Job p = j;
      p.share = k, p.shares = n, p.slot = jobs.size();
      jobs.push_back(p);
    }
  }
  std::stable_sort(jobs.begin(), jobs.end(), [&](const Job& x, const Job& y) { return bytes(x) > bytes(y); });
  for (size_t a = 0; a < jobs.size();) {
    std::vector<Job> batch;
    uint64_t held = 0;
    // One time limit per scanner: a bundle that needs a longer one goes alone,
    // and so does a share.
    while (a < jobs.size() && batch.size() < kMaxBatch && held < share &&
           (batch.empty() || (jobs[a].seconds == batch.front().seconds && jobs[a].shares == 1 &&
                              batch.front().shares == 1)))
      held += bytes(jobs[a]), batch.push_back(jobs[a++]);
    queue.push_back(std::move(batch));
  }
  std::vector<Answer> slots(jobs.size());
  auto stopped = [&] { return opt.should_stop && opt.should_stop(); };
  auto work = [&] {
    for (;;) {
      std::vector<Job> batch;
      {
        std::lock_guard lk(mu);
        if (queue.empty() || stopped()) return;
        batch = std::move(queue.front());
        queue.pop_front();
      }
      std::vector<Job> left;
      run_batch(batch, dirs, slots, opt, left);
      if (!left.empty()) {
        std::lock_guard lk(mu);
        queue.push_front(std::move(left));
      }
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < std::min(workers, jobs.size()); ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();

  std::vector<std::vector<const Answer*>> parts(dirs.size());
  for (const Job& j : jobs) {
    auto& p = parts[j.index];
    if (p.size() < j.shares) p.resize(j.shares);
    p[j.share] = &slots[j.slot];
  }
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (parts[i].empty()) continue;
    bool t = false, waiting = false;
    Bundle b = merge(parts[i], t, waiting);
    if (waiting) continue;  // stopped before it was read: no plug-ins, nothing cached
    b.path = dirs[i];
    b.stamp = out[i].stamp;
    out[i] = std::move(b);
    transient[i] = t;
  }
  if (stopped()) return out;

  // The same failure twice marks the bundle broken; a new one starts the count again.
  for (size_t i = 0; i < out.size(); ++i) {
    Bundle& b = out[i];
    if (kept[i] || transient[i]) continue;
    if (!b.failed.empty() && b.outcome == Outcome::Ok) b.outcome = Outcome::Failed;
    if (b.outcome == Outcome::Ok) continue;
    const Bundle* was = before[i];
    const bool again = was && was->outcome == b.outcome && (b.outcome == Outcome::TimedOut || was->failed == b.failed);
    b.times = again && !(opt.retry_failed && b.outcome == Outcome::Failed) ? was->times + 1 : 1;
  }
  bool changed = cache.size() != dirs.size();
  for (size_t i = 0; i < out.size() && !changed; ++i)
    changed = !before[i] || before[i]->outcome != out[i].outcome || before[i]->times != out[i].times ||
              before[i]->failed != out[i].failed;
  if (changed) {
    std::vector<Bundle> keep;
    for (size_t i = 0; i < out.size(); ++i)
      if (!transient[i] && !out[i].stamp.empty()) keep.push_back(out[i]);
    write_cache(file, keep);
  }
  return out;
}

}  // namespace bundle_scan

// --------------------------------------------------------------- crash markers

namespace {

std::atomic<unsigned> g_marker_seq{0};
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

bool alive(long pid) { return pid == long(::getpid()) || ::kill(pid_t(pid), 0) == 0 || errno == EPERM; }

}  // namespace

std::string crash_key(const UnitId& d) { return d.manufacturer == kLv2Maker ? "lv2 " + d.uri : std::string(); }

std::string crash_key(const PluginInfo& p) {
  if (p.kind == PluginKind::Unit && p.desc) return crash_key(*p.desc);
  if (p.kind == PluginKind::Vst2 && p.exec) return "vst " + *p.exec;
  return {};
}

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

std::vector<std::string> crashed_keys() {
  std::lock_guard lk(g_crash_mu);
  std::vector<std::string> keys = read_keys();
  bool added = false;
  if (DIR* d = ::opendir(marker_dir().c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      const size_t dash = n.find('-');
      if (dash == 0 || dash == std::string_view::npos || dash > 9 ||
          n.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos)
        continue;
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
  d.list = catalog::list(opt, &d.failed);
  auto more = bundles();
  d.list.insert(d.list.end(), more.begin(), more.end());
  link_vst3(d.list);
  const std::vector<std::string> crashed = crashed_keys();
  auto is_crashed = [&](const PluginInfo& p) {
    const std::string k = crash_key(p);
    return !k.empty() && std::find(crashed.begin(), crashed.end(), k) != crashed.end();
  };
  for (PluginInfo& p : d.list) p.crashed = is_crashed(p);
  for (PluginInfo& p : d.list)
    if (p.kind == PluginKind::Vst3 && p.unit_match && *p.unit_match < d.list.size() && d.list[*p.unit_match].crashed) p.crashed = true;
  return d;
}

std::vector<PluginInfo> scan() { return discover().list; }

}  // namespace plugins
