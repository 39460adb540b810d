#include "plugins/plugin_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"
#include "base/i18n.h"
#include "base/progress.h"
#include "plugins/tab_lines.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUILLON_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLON_HOST_ASAN 1
#endif
#endif

extern char** environ;

namespace fs = std::filesystem;

namespace plugins::host {

namespace {

// The host's descriptors: the control socket and the shared sound.
constexpr int kCtlFd = 3;
constexpr int kShmFd = 4;
constexpr int kPollMs = 20;
// Longest control line either side sends or takes.
constexpr size_t kMaxLine = 1u << 20;
// How long a host told to end may take to do so.
constexpr double kEndGraceS = 2;
// What the program keeps of a host's output, and passes on to its own error
// output (with room for the two notes that frame the tail shown when it is cut).
constexpr size_t kKeepOutput = 64u << 10;
constexpr size_t kPassOutput = (1u << 20) - kKeepOutput - 1024;
// The live instance behind an effect window: its format, most frames per run,
// and how often its own interface's idle runs.
constexpr uint32_t kLiveRate = 44100;
constexpr uint32_t kLiveFrames = 4096;
constexpr int kIdleMs = 16;

std::mutex g_limits_mu;
Limits g_limits;

using tab_lines::fields;
using tab_lines::one_line;

std::string hexf(float v) { return fmt::format("{:a}", v); }
float unhexf(std::string_view s) { return std::strtof(std::string(s).c_str(), nullptr); }
uint64_t num(std::string_view s) { return std::strtoull(std::string(s).c_str(), nullptr, 10); }

bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

// Lines from a socket; `next` waits at most `ms` (negative: for ever).
struct Lines {
  int fd;
  std::string buf;
  bool eof = false;
  enum class Got { Line, Timeout, Closed };
  Got next(std::string& line, int ms) {
    for (;;) {
      if (const size_t e = buf.find('\n'); e != std::string::npos) {
        line = buf.substr(0, e);
        buf.erase(0, e + 1);
        return Got::Line;
      }
      if (eof || buf.size() > kMaxLine) return Got::Closed;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return Got::Timeout;
      char tmp[65536];
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof = true;
        continue;
      }
      buf.append(tmp, size_t(n));
    }
  }
  // Exactly `n` bytes (a block after its line), waiting at most `seconds`
  // (below 0: for ever).
  bool bytes(std::string& out, size_t n, double seconds = -1) {
    const auto t0 = std::chrono::steady_clock::now();
    while (buf.size() < n) {
      const double left = seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (seconds >= 0 && left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, seconds < 0 ? -1 : int(left * 1000) + 1);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char tmp[65536];
      const ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      buf.append(tmp, size_t(k));
    }
    out = buf.substr(0, n);
    buf.erase(0, n);
    return true;
  }
};

std::string host_program() {
  if (const char* env = std::getenv("QUILLON_PLUGIN_HOST"); env && *env) return env;
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return (std::filesystem::path(std::string(buf, size_t(n))).parent_path() / "quillon-plugin-host").string();
}

uint64_t rss_bytes(pid_t pid) {
  const std::string f = fmt::format("/proc/{}/statm", pid);
  const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char b[256];
  const ssize_t n = ::read(fd, b, sizeof b - 1);
  ::close(fd);
  if (n <= 0) return 0;
  b[n] = 0;
  unsigned long long size = 0, res = 0;
  if (std::sscanf(b, "%llu %llu", &size, &res) != 2) return 0;
  return uint64_t(res) * uint64_t(::sysconf(_SC_PAGESIZE));
}

// One running host: its process, control socket and shared sound.
class Session {
 public:
  Session(const PluginInfo& e, Limits lim) : e_(e), lim_(lim) {}
  ~Session() { end(true); }

  // Starts the host with the set-up lines; the shared memory holds `floats` floats.
  ::Status start(const std::string& setup, size_t floats) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      return err(i18n::tr("The plugin host could not be started"));
    ctl_ = sv[0];
    const int child_ctl = sv[1];
    if (floats) {
      shm_fd_ = ::memfd_create("quillon-plugin-sound", MFD_CLOEXEC);
      if (shm_fd_ < 0 || ::ftruncate(shm_fd_, off_t(floats * sizeof(float))) != 0) {
        ::close(child_ctl);
        return err(i18n::tr("Not enough memory for the plugin's sound"));
      }
      void* m = ::mmap(nullptr, floats * sizeof(float), PROT_READ | PROT_WRITE, MAP_SHARED, shm_fd_, 0);
      if (m == MAP_FAILED) {
        ::close(child_ctl);
        return err(i18n::tr("Not enough memory for the plugin's sound"));
      }
      shm_ = static_cast<float*>(m);
      shm_floats_ = floats;
    }
    auto child = spawn(child_ctl, shm_fd_, lim_.memory_mb + floats * sizeof(float) / (1u << 20));
    ::close(child_ctl);
    if (!child) return child.take_err();
    child_ = std::move(*child);
    lines_.fd = ctl_;
    // The host's messages are shown as they come: in the language shown here.
    const char* lang = i18n::LANG.load() == i18n::Lang::Fr ? "fr" : "en";
    if (!send_all(ctl_, fmt::format("lang\t{}\n", lang) + setup)) return failed();
    return {};
  }

  float* shm() { return shm_; }
  // Whether it failed (as opposed to refusing with a message).
  bool broke() const { return broke_; }
  bool send(std::string_view s) { return send_all(ctl_, s); }
  int pid() const { return child_ ? child_->pid() : -1; }
  int ctl() const { return ctl_; }
  void set_limits(Limits l) { lim_ = l; }
  bool block(std::string& out, size_t n, double seconds) { return lines_.bytes(out, n, seconds); }
  // What came since the last look, without waiting.
  Lines::Got poll_line(std::string& line) { return lines_.next(line, 0); }
  // Past the memory limit, the shared sound aside.
  bool too_big() const {
    return lim_.memory_mb && child_ && rss_bytes(child_->pid()) > (lim_.memory_mb << 20) + shm_floats_ * sizeof(float);
  }
  // The host's wait status once it has ended by itself, without waiting.
  std::optional<int> ended() {
    if (!child_) return 0;
    const std::optional<int> st = child_->ended();
    if (st) end(false);
    return st;
  }

  // The next line from the host, watching it meanwhile; an error ends it.
  Result<std::string> reply(double limit = 0) {
    const auto t0 = std::chrono::steady_clock::now();
    const double stall = limit > 0 ? limit : progress::listening() ? lim_.stall_s : lim_.stall_ui_s;
    std::string line;
    for (;;) {
      switch (lines_.next(line, kPollMs)) {
        case Lines::Got::Line:
          if (line.starts_with("error\t")) return err(line.substr(6));
          return line;
        case Lines::Got::Closed: return failed();
        case Lines::Got::Timeout: break;
      }
      if (progress::stopped()) {
        end(true);
        return err(progress::STOPPED);
      }
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() > stall) return failed(true);
      if (too_big()) return failed(true);
    }
  }

  // Ends the host and all it started; `kill` unless it is ending by itself,
  // which it is given a moment to do.
  void end(bool kill) {
    if (child_) {
      child_->end(kill ? 0 : kEndGraceS);
      // Past its bound, the end of what it said is what tells why it stopped.
      if (child_->cut()) {
        const std::string tail = child_->tail();
        std::fprintf(stderr, "[quillon: the last output of the plugin host for %s]\n", e_.name.c_str());
        std::fwrite(tail.data(), 1, tail.size(), stderr);
        std::fputc('\n', stderr);
      }
      child_.reset();
    }
    if (ctl_ >= 0) ::close(ctl_), ctl_ = -1;
    if (shm_) ::munmap(shm_, shm_floats_ * sizeof(float)), shm_ = nullptr;
    if (shm_fd_ >= 0) ::close(shm_fd_), shm_fd_ = -1;
  }

  // The host died or was ended for misbehaving: the plug-in is marked, the
  // render fails.
  Err failed(bool kill = true) {
    broke_ = true;
    end(kill);
    note_crash(crash_key(e_));
    return errf("{} {} {}", i18n::tr("The plugin"), e_.name, i18n::tr("stopped working; nothing was changed"));
  }

 private:
  const PluginInfo& e_;
  Limits lim_;
  std::unique_ptr<platform::process::Child> child_;
  bool broke_ = false;
  int ctl_ = -1, shm_fd_ = -1;
  float* shm_ = nullptr;
  size_t shm_floats_ = 0;
  Lines lines_{-1, {}, false};
};

Result<std::string> plugin_line(const PluginInfo& e) {
  if (e.kind == PluginKind::Vst2 && e.exec) return fmt::format("plugin\tvst2\t{}\n", one_line(*e.exec));
  if (e.kind == PluginKind::Unit && e.desc && e.desc->manufacturer == kLv2Maker) {
    auto where = lv2::bundle_of(e.desc->uri);
    if (!where) {
      (void)catalog::list();  // not listed yet in this process
      where = lv2::bundle_of(e.desc->uri);
    }
    if (!where) return err(i18n::tr("The plugin is no longer installed"));
    return fmt::format("plugin\tlv2\t{}\t{}\t{}\n", one_line(where->first), one_line(e.desc->uri),
                       one_line(where->second));
  }
  return err(i18n::tr("Unknown plugin"));
}

}  // namespace

Result<std::unique_ptr<platform::process::Child>> spawn(int ctl, int shm, uint64_t memory_mb) {
  const std::string prog = host_program();
  if (prog.empty() || ::access(prog.c_str(), X_OK) != 0)
    return errf("{} ({})", i18n::tr("The plugin host could not be started"), prog);
  platform::process::ChildSpec spec;
  spec.argv = {prog, fmt::format("{}", memory_mb)};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) spec.env.emplace_back(*e);
#ifdef QUILLON_HOST_ASAN
  // A plug-in's leaks and faults are its own: the host ends without reports.
  const char* old = std::getenv("ASAN_OPTIONS");
  spec.env.push_back(fmt::format("ASAN_OPTIONS={}{}detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb={}",
                                 old ? old : "", old && *old ? ":" : "", memory_mb));
#endif
  spec.fds.emplace_back(ctl, kCtlFd);
  if (shm >= 0) spec.fds.emplace_back(shm, kShmFd);
  spec.keep = kKeepOutput;
  spec.pass = kPassOutput;
  auto c = platform::process::Child::start(spec);
  if (!c) return errf("{} ({})", i18n::tr("The plugin host could not be started"), c.error());
  return c;
}

// ------------------------------------------------------------ the live instance

struct Live::Impl {
  PluginInfo e;
  Limits lim;
  Session s;
  std::string out;  // requests not yet taken by the socket
  using clk = std::chrono::steady_clock;
  std::optional<clk::time_point> run_at, state_at, close_at;  // requests awaiting their answer
  bool ui = false, keep = false, kept = false;
  clk::time_point parked;
  std::vector<std::pair<uint32_t, float>> writes, outputs;
  std::optional<std::pair<uint32_t, uint32_t>> size;
  std::optional<std::optional<UnitState>> state;
  std::optional<std::string> failure;
  Impl(const PluginInfo& info, Limits l) : e(info), lim(l), s(e, l) {}

  bool alive() const { return !failure && !close_at; }
  void fail() {
    if (!failure) failure = s.failed(true).msg;
  }
  // Sends what the socket takes now; the rest waits for the next poll.
  void flush() {
    while (!out.empty() && alive()) {
      const ssize_t n = ::send(s.ctl(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        out.erase(0, size_t(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A host that takes nothing while a megabyte waits is not listening.
        if (out.size() > kMaxLine) fail();
        return;
      } else {
        fail();
        return;
      }
    }
  }
  void request(std::string line) {
    if (!alive()) return;
    out += line;
    flush();
  }
  // One line of the host's; a block after a state line is read whole.
  bool take(const std::string& line) {
    auto f = fields(line);
    if (f[0] == "done") {
      outputs.clear();
      for (size_t k = 1; k + 1 < f.size(); k += 2) outputs.emplace_back(uint32_t(num(f[k])), unhexf(f[k + 1]));
      run_at.reset();
    } else if (f[0] == "write" && f.size() == 3) {
      if (writes.size() < 65536) writes.emplace_back(uint32_t(num(f[1])), unhexf(f[2]));
    } else if (f[0] == "size" && f.size() == 3) {
      size = std::pair{uint32_t(std::min<uint64_t>(num(f[1]), 8192)), uint32_t(std::min<uint64_t>(num(f[2]), 8192))};
    } else if (f[0] == "kept" && close_at && keep) {
      kept = true;
    } else if (f[0] == "nostate") {
      state = std::optional<UnitState>{};
      state_at.reset();
    } else if (f[0] == "state" && f.size() == 2) {
      std::string data;
      const uint64_t n = num(f[1]);
      if (n > kMaxLine * 64 || !s.block(data, size_t(n), lim.stall_ui_s)) return false;
      state = UnitState{std::move(data)};
      state_at.reset();
    } else {
      return false;
    }
    return true;
  }
  void poll() {
    if (!alive()) return;
    flush();
    std::string line;
    for (int k = 0; k < 4096 && alive(); ++k) {
      const Lines::Got g = s.poll_line(line);
      if (g == Lines::Got::Timeout) break;
      if (g == Lines::Got::Closed || !take(line)) return fail();
    }
    if (!alive()) return;
    const auto now = clk::now();
    auto late = [&](const std::optional<clk::time_point>& t) {
      return t && std::chrono::duration<double>(now - *t).count() > lim.stall_ui_s;
    };
    if (late(run_at) || late(state_at) || s.too_big() || s.ended()) fail();
  }
};

namespace {
std::mutex g_spare_mu;
std::vector<std::unique_ptr<Live>> g_spares;
constexpr size_t kMostSpares = 2;
constexpr double kSpareSeconds = 30;

// A parked host of the same plug-in, if one is waiting.
std::unique_ptr<Live> take_spare(const std::string& key) {
  std::lock_guard lk(g_spare_mu);
  for (auto it = g_spares.begin(); it != g_spares.end(); ++it)
    if ((*it)->pid() > 0 && (*it)->key() == key) {
      std::unique_ptr<Live> l = std::move(*it);
      g_spares.erase(it);
      return l;
    }
  return nullptr;
}
}  // namespace

std::string Live::key() const { return crash_key(d_->e); }

Result<std::unique_ptr<Live>> Live::open(const PluginInfo& e, const std::vector<Param>& params,
                                         const UnitState* state) {
  auto pl = plugin_line(e);
  if (!pl) return pl.take_err();
  std::string setup = *pl + "mode\tlive\n";
  for (const Param& p : params) setup += fmt::format("param\t{}\t{}\n", p.id, hexf(p.value));
  if (state) setup += fmt::format("state\t{}\n{}", state->data.size(), state->data);
  setup += "go\n";
  if (std::unique_ptr<Live> spare = take_spare(crash_key(e))) {
    // A host of the same plug-in: the set-up goes to it as to a new one.
    Impl& d = *spare->d_;
    d.e = e;
    d.lim = limits();
    d.s.set_limits(d.lim);
    d.run_at.reset(), d.state_at.reset(), d.close_at.reset();
    d.ui = d.keep = d.kept = false;
    d.writes.clear(), d.outputs.clear(), d.size.reset(), d.state.reset();
    const char* lang = i18n::LANG.load() == i18n::Lang::Fr ? "fr" : "en";
    if (!d.s.send(fmt::format("lang\t{}\n", lang) + setup)) return d.s.failed();
    auto ready = d.s.reply(d.lim.start_ui_s);
    if (!ready) return ready.take_err();
    if (*ready != "ready") return d.s.failed();
    return spare;
  }
  std::unique_ptr<Live> live(new Live);
  live->d_ = std::make_unique<Impl>(e, limits());
  Impl& d = *live->d_;
  QTRY(d.s.start(setup, 4 * kLiveFrames));
  auto ready = d.s.reply(d.lim.start_ui_s);
  if (!ready) return ready.take_err();
  if (*ready != "ready") return d.s.failed();
  return live;
}

Live::~Live() {
  if (d_) d_->s.end(true);
}

bool Live::open_ui(unsigned long parent) {
  Impl& d = *d_;
  if (!d.alive() || d.ui) return d.ui;
  d.request(fmt::format("ui\t{}\n", parent));
  d.flush();
  if (!d.out.empty()) d.fail();
  for (;;) {
    if (!d.alive()) return false;
    auto line = d.s.reply(d.lim.start_ui_s);
    if (!line) {
      if (!d.failure) d.failure = line.error();
      return false;
    }
    auto f = fields(*line);
    if (f[0] == "noui") return false;
    if (f[0] == "ui" && f.size() == 3) {
      d.ui = true;
      const uint32_t w = uint32_t(std::min<uint64_t>(num(f[1]), 8192)), h = uint32_t(std::min<uint64_t>(num(f[2]), 8192));
      if (w && h) d.size = std::pair{w, h};
      return true;
    }
    if (!d.take(*line)) {
      d.fail();
      return false;
    }
  }
}

bool Live::has_ui() const { return d_->ui && d_->alive(); }

void Live::set_param(uint32_t id, float v) { d_->request(fmt::format("param\t{}\t{}\n", id, hexf(v))); }

bool Live::run(const float* const* in, uint32_t frames) {
  Impl& d = *d_;
  if (!d.alive() || d.run_at) return false;
  frames = std::min(frames, kLiveFrames);
  float* shm = d.s.shm();
  if (in)
    for (int c = 0; c < 2; ++c) std::copy_n(in[c], frames, shm + size_t(c) * kLiveFrames);
  d.run_at = Impl::clk::now();
  d.request(fmt::format("run\t{}\t{}\n", frames, in ? 1 : 0));
  return true;
}

void Live::ask_state() {
  Impl& d = *d_;
  if (!d.alive() || d.state_at) return;
  d.state_at = Impl::clk::now();
  d.request("state\n");
}

void Live::poll() { d_->poll(); }
bool Live::waiting() const { return d_->alive() && (d_->run_at || d_->state_at); }
bool Live::waiting_run() const { return d_->alive() && d_->run_at; }
std::vector<std::pair<uint32_t, float>> Live::take_writes() { return std::exchange(d_->writes, {}); }
std::optional<std::pair<uint32_t, uint32_t>> Live::take_size() { return std::exchange(d_->size, std::nullopt); }
const std::vector<std::pair<uint32_t, float>>& Live::outputs() const { return d_->outputs; }
std::optional<std::optional<UnitState>> Live::take_state() { return std::exchange(d_->state, std::nullopt); }
const std::optional<std::string>& Live::failure() const { return d_->failure; }
int Live::pid() const { return d_->s.pid(); }

void Live::close(bool keep) {
  Impl& d = *d_;
  if (!d.alive()) return;
  // Only a host of an LV2 plug-in reads another set-up.
  d.keep = keep && d.e.kind == PluginKind::Unit;
  d.out += d.keep ? "end\tkeep\n" : "end\n";
  d.flush();
  d.close_at = Impl::clk::now();
}

bool Live::kept() const { return d_->kept && !d_->failure; }

bool Live::closed() {
  Impl& d = *d_;
  if (d.failure) return true;
  if (!d.close_at) return false;
  if (d.keep && !d.kept) {
    std::string line;
    for (int k = 0; k < 4096 && !d.kept; ++k) {
      const Lines::Got g = d.s.poll_line(line);
      if (g != Lines::Got::Line || !d.take(line)) break;
    }
  }
  if (d.kept) return true;
  if (auto st = d.s.ended()) {
    // A crash or an exit of its own while it closes is a failure too.
    if (!(WIFEXITED(*st) && WEXITSTATUS(*st) == 0)) note_crash(crash_key(d.e));
    return true;
  }
  if (std::chrono::duration<double>(Impl::clk::now() - *d.close_at).count() > d.lim.stall_ui_s) {
    d.s.end(true);
    note_crash(crash_key(d.e));
    return true;
  }
  return false;
}

void park(std::unique_ptr<Live> l) {
  if (!l || !l->kept()) return;
  l->d_->parked = Live::Impl::clk::now();
  std::unique_ptr<Live> old;
  std::lock_guard lk(g_spare_mu);
  g_spares.push_back(std::move(l));
  if (g_spares.size() > kMostSpares) {
    old = std::move(g_spares.front());
    g_spares.erase(g_spares.begin());
  }
}

void tidy_spares() {
  std::vector<std::unique_ptr<Live>> gone;
  {
    std::lock_guard lk(g_spare_mu);
    const auto now = Live::Impl::clk::now();
    for (auto it = g_spares.begin(); it != g_spares.end();) {
      // One that died while it waited is ended as any host that fails.
      (*it)->d_->kept = false;
      (*it)->d_->close_at.reset();
      (*it)->poll();
      const bool dead = bool((*it)->failure());
      (*it)->d_->kept = !dead;
      (*it)->d_->close_at = now;
      if (dead || std::chrono::duration<double>(now - (*it)->d_->parked).count() > kSpareSeconds) {
        gone.push_back(std::move(*it));
        it = g_spares.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void drop_spares() {
  std::vector<std::unique_ptr<Live>> gone;
  std::lock_guard lk(g_spare_mu);
  gone.swap(g_spares);
}

size_t spares() {
  std::lock_guard lk(g_spare_mu);
  return g_spares.size();
}

Limits limits() {
  std::lock_guard lk(g_limits_mu);
  return g_limits;
}
void set_limits(const Limits& l) {
  std::lock_guard lk(g_limits_mu);
  g_limits = l;
}

bool hosted(const PluginInfo& e) {
  return e.kind == PluginKind::Vst2 || (e.kind == PluginKind::Unit && e.desc && e.desc->manufacturer == kLv2Maker);
}

Result<std::vector<Param>> params(const PluginInfo& e, uint32_t rate) {
  auto pl = plugin_line(e);
  if (!pl) return pl.take_err();
  Session s(e, limits());
  QTRY(s.start(*pl + fmt::format("mode\tparams\t{}\ngo\n", rate), 0));
  std::vector<Param> out;
  for (;;) {
    auto line = s.reply();
    if (!line) return line.take_err();
    auto f = fields(*line);
    if (f[0] == "end") break;
    if (f[0] != "param" || f.size() != 8) continue;
    Param p;
    p.id = uint32_t(num(f[1]));
    p.name = std::string(f[2]);
    p.min = unhexf(f[3]), p.max = unhexf(f[4]), p.value = unhexf(f[5]), p.default_ = unhexf(f[6]);
    p.unit = std::string(f[7]);
    out.push_back(std::move(p));
  }
  s.end(false);
  return out;
}

Result<audio::Buffer> render(const PluginInfo& e, const std::vector<Param>& params, const Props& props,
                             const UnitState* state, const audio::Buffer& buf) {
  auto pl = plugin_line(e);
  if (!pl) return pl.take_err();
  const Limits lim = limits();
  // As in this process: at most eight channels at a time, a sound with more in
  // groups, each group a pass of the same host with the unit started again.
  const size_t n = buf.channels();
  const size_t all = std::max<size_t>(n, 1);
  const uint32_t c = uint32_t(std::min<size_t>(all, kMaxChannels));
  const size_t L = buf.len();
  const size_t chunk = std::max<size_t>(kMaxSlice, lim.chunk / kMaxSlice * kMaxSlice);
  // Two slots, each an input and an output block per channel: the next chunk
  // is copied in while the host renders the last.
  const size_t slot = 2 * size_t(c) * chunk;
  std::string setup = *pl;
  setup += fmt::format("mode\trender\nformat\t{}\t{}\t{}\t{}\n", buf.rate, c, L, chunk);
  for (const Param& p : params) setup += fmt::format("param\t{}\t{}\n", p.id, hexf(p.value));
  for (auto& [id, v] : props) setup += fmt::format("prop\t{}\t{}\n", id, v);
  if (state) setup += fmt::format("state\t{}\n{}", state->data.size(), state->data);
  setup += "go\n";
  Session s(e, lim);
  QTRY(s.start(setup, 2 * slot));

  audio::Buffer res;
  res.rate = buf.rate;
  res.chans.assign(all, audio::Plane(L, 0.f));
  auto in_of = [&](int sl, uint32_t k) { return s.shm() + size_t(sl) * slot + k * chunk; };
  auto out_of = [&](int sl, uint32_t k) { return s.shm() + size_t(sl) * slot + (c + k) * chunk; };
  uint32_t most = c;
  for (size_t first = 0; first < all;) {
    // The host says it is ready: the latency, and how many channels it renders
    // at once (one, for a unit whose channels share one instance).
    auto ready = s.reply();
    if (!ready) return first && !s.broke() ? refused_again(first, ready.error()) : ready.take_err();
    auto rf = fields(*ready);
    if (rf[0] != "ready" || rf.size() != 3) return s.failed();
    const size_t lat = size_t(num(rf[1]));
    const uint32_t cp = uint32_t(std::min<uint64_t>(num(rf[2]), std::min<size_t>(most, all - first)));
    if (cp == 0) return s.failed();
    most = cp;
    const size_t total = L + lat;  // frames the host is fed, silence after the sound
    size_t sent = 0, made = 0;
    size_t inflight[2] = {0, 0};
    int next_slot = 0, oldest = 0, busy = 0;
    auto send_next = [&]() -> bool {
      const size_t m = std::min(chunk, total - sent);
      const int sl = next_slot;
      const bool silent = sent >= L || n == 0;
      if (!silent) {
        const size_t have = std::min(m, L - sent);
        for (uint32_t k = 0; k < cp; ++k) {
          const audio::Plane& ch = buf.chans[first + k];
          const size_t avail = ch.size() > sent ? std::min(have, ch.size() - sent) : 0;
          std::copy_n(ch.data() + sent, avail, in_of(sl, k));
          std::fill(in_of(sl, k) + avail, in_of(sl, k) + m, 0.f);
        }
      }
      inflight[sl] = m;
      sent += m;
      next_slot ^= 1;
      ++busy;
      return s.send(fmt::format("{}\t{}\t{}\n", silent ? "flush" : "run", sl, m));
    };
    while (made < L) {
      while (busy < 2 && sent < total)
        if (!send_next()) return s.failed();
      if (busy == 0) return s.failed();
      auto done = s.reply();
      if (!done) return done.take_err();
      auto df = fields(*done);
      if (df[0] != "done" || df.size() != 2) return s.failed();
      const size_t got = size_t(num(df[1]));
      if (got > inflight[oldest] || made + got > L) return s.failed();
      for (uint32_t k = 0; k < cp; ++k) std::copy_n(out_of(oldest, k), got, res.chans[first + k].data() + made);
      made += got;
      oldest ^= 1;
      --busy;
      if (!progress::report(first * L + made * cp, all * L)) {
        s.end(true);
        return err(progress::STOPPED);
      }
    }
    // Whatever is still in flight is silence past the sound's end.
    while (busy > 0) {
      auto done = s.reply();
      if (!done) return done.take_err();
      --busy;
    }
    first += cp;
    if (first < all && !s.send(fmt::format("pass\t{}\n", std::min<size_t>(most, all - first)))) return s.failed();
  }
  (void)s.send("end\n");
  s.end(false);
  return res;
}

// ------------------------------------------------------------------ the host

namespace {

void say(const std::string& s) { (void)send_all(kCtlFd, s); }

// What a plug-in forks stays in this host's process group. The program ends the
// group with the host; should the host die first (with the program, or by
// itself), a guard forked before any plug-in code runs ends the group then.
void guard_group() {
  const pid_t host = ::getpid();
  sigset_t wake, old;
  sigemptyset(&wake);
  sigaddset(&wake, SIGUSR2);
  ::sigprocmask(SIG_BLOCK, &wake, &old);
  const pid_t g = ::fork();
  if (g != 0) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGUSR2);
  // Nothing of the host's: its end must close the program's pipes and socket.
  ::close_range(0, ~0u, 0);
  if (::getppid() == host) {
    int sig = 0;
    while (::sigwait(&wake, &sig) != 0) {
    }
  }
  ::kill(0, SIGKILL);
  ::_exit(0);
}
[[noreturn]] void fail(const std::string& why) {
  say("error\t" + one_line(why) + "\n");
  ::_exit(1);
}

// What the program says before "go": the plug-in, what to do with it, and its settings.
struct Setup {
  std::vector<std::string> plugin;
  std::string mode;
  uint32_t rate = 48000, c = 1;
  size_t frames = 0, chunk = 0;
  std::vector<Param> ps;
  Props props;
  std::optional<UnitState> state;
};

Setup read_setup(Lines& in) {
  Setup s;
  std::string line;
  for (;;) {
    if (in.next(line, -1) != Lines::Got::Line) ::_exit(2);
    auto f = fields(line);
    if (f[0] == "go") break;
    if (f[0] == "lang" && f.size() == 2) {
      i18n::LANG = f[1] == "fr" ? i18n::Lang::Fr : i18n::Lang::En;
    } else if (f[0] == "plugin") {
      s.plugin.assign(f.begin() + 1, f.end());
    } else if (f[0] == "mode" && f.size() >= 2) {
      s.mode = f[1];
      if (f.size() == 3) s.rate = uint32_t(num(f[2]));
    } else if (f[0] == "format" && f.size() == 5) {
      s.rate = uint32_t(num(f[1])), s.c = uint32_t(std::clamp<uint64_t>(num(f[2]), 1, kMaxChannels));
      s.frames = size_t(num(f[3])), s.chunk = size_t(num(f[4]));
    } else if (f[0] == "param" && f.size() == 3) {
      Param p;
      p.id = uint32_t(num(f[1]));
      p.value = unhexf(f[2]);
      s.ps.push_back(p);
    } else if (f[0] == "prop" && f.size() == 3) {
      s.props.emplace_back(uint32_t(num(f[1])), uint32_t(num(f[2])));
    } else if (f[0] == "state" && f.size() == 2) {
      std::string data;
      if (!in.bytes(data, size_t(std::min<uint64_t>(num(f[1]), kMaxLine * 64)))) ::_exit(2);
      s.state = UnitState{std::move(data)};
    }
  }
  return s;
}

// The live instance behind an effect window, and its own interface when the
// program asks for it: requests come as lines, the interface's idle runs
// between them, and its port writes go back as they come. Closed with "end
// keep", the host stays for the next window of the same plug-in, which then
// finds its libraries loaded: it reads that window's set-up as it read the first.
[[noreturn]] void serve_live(Lines& in, Effect& first, std::vector<std::string> plugin, std::vector<Param> ps,
                             std::optional<UnitState> state) {
  void* m = ::mmap(nullptr, 4 * kLiveFrames * sizeof(float), PROT_READ | PROT_WRITE, MAP_SHARED, kShmFd, 0);
  if (m == MAP_FAILED) fail(i18n::tr("Not enough memory for the plugin's sound"));
  float* shm = static_cast<float*>(m);
  Effect* cur = &first;
  std::unique_ptr<Effect> owned;
  std::unique_ptr<OwnUi> face;
  std::map<uint32_t, float> shown, outs;  // what the interface was last given
  int64_t pos = 0;
  auto begin = [&] {
    Effect& u = *cur;
    if (u.set_format(kLiveRate, 2) != 0) fail(i18n::tr("Could not open the plugin"));
    u.set_max_frames(kLiveFrames);
    if (u.initialize() != 0) fail(i18n::tr("Could not open the plugin"));
    for (const Param& p : ps) u.set_param(p.id, p.value);
    if (state) (void)u.set_state(*state);
    shown.clear(), outs.clear(), pos = 0;
    say("ready\n");
  };
  // The next window's set-up, up to its "go"; its plug-in must be this one.
  auto again = [&] {
    Setup next = read_setup(in);
    ps = std::move(next.ps), state = std::move(next.state);
    if (next.plugin != plugin || plugin.size() != 4) fail(i18n::tr("Unknown plugin"));
    auto u = lv2::open_unit(plugin[1], plugin[2], plugin[3]);
    if (!u) fail(u.error());
    owned = std::move(*u);
    cur = owned.get();
    begin();
  };
  begin();
  std::vector<float> silence(kMaxSlice, 0.f);
  using clk = std::chrono::steady_clock;
  auto idled = clk::now();
  auto show = [&](uint32_t port, float v) {
    auto it = shown.find(port);
    if (it != shown.end() && it->second == v) return;
    shown[port] = v;
    face->port_event(port, v);
  };
  std::string line;
  for (;;) {
    int wait = -1;
    if (face) wait = int(std::clamp<int64_t>(kIdleMs - std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - idled).count(), 0, kIdleMs));
    const Lines::Got got = in.next(line, wait);
    if (got == Lines::Got::Closed) ::_exit(2);
    if (got == Lines::Got::Line) {
      auto f = fields(line);
      if (f[0] == "end") {
        face.reset();
        cur->uninitialize();
        if (f.size() != 2 || f[1] != "keep") ::_exit(0);
        say("kept\n");
        again();
        continue;
      } else if (f[0] == "param" && f.size() == 3) {
        const uint32_t id = uint32_t(num(f[1]));
        const float v = unhexf(f[2]);
        cur->set_param(id, v);
        if (face) show(id, v);
      } else if (f[0] == "run" && f.size() == 3) {
        const uint32_t n = uint32_t(std::min<uint64_t>(num(f[1]), kLiveFrames));
        const bool silent = f[2] == "0";
        std::string out = "done";
        for (uint32_t at = 0; at < n; at += kMaxSlice) {
          const uint32_t k = std::min<uint32_t>(kMaxSlice, n - at);
          const float* ip[2] = {silent ? silence.data() : shm + at, silent ? silence.data() : shm + kLiveFrames + at};
          float* op[2] = {shm + 2 * kLiveFrames + at, shm + 3 * kLiveFrames + at};
          if (cur->render(ip, op, k, pos) != 0) break;
          pos += k;
        }
        for (auto& [port, v] : cur->control_outputs()) {
          out += fmt::format("\t{}\t{}", port, hexf(v));
          if (face && outs[port] != v) outs[port] = v, face->port_event(port, v);
        }
        say(out + "\n");
      } else if (f[0] == "state") {
        std::optional<UnitState> st = cur->get_state();
        say(st ? fmt::format("state\t{}\n{}", st->data.size(), st->data) : std::string("nostate\n"));
      } else if (f[0] == "ui" && f.size() == 2 && !face) {
        const unsigned long parent = std::strtoul(std::string(f[1]).c_str(), nullptr, 10);
        if (plugin.size() == 4 && plugin[0] == "lv2") {
          if (auto found = lv2::find_ui_in(plugin[1], plugin[2], "http://lv2plug.in/ns/extensions/ui#X11UI"))
            face = lv2::Face::open(*cur, plugin[2], *found, parent);
        } else if (plugin.size() == 2 && plugin[0] == "vst2") {
          face = vst2::open_editor(*cur, parent);
        }
        if (!face) {
          say("noui\n");
          continue;
        }
        const auto size = face->take_resize().value_or(std::pair{0u, 0u});
        for (const ParamInfo& p : cur->param_list())
          if (auto v = cur->get_param(p.id)) show(p.id, *v);
        say(fmt::format("ui\t{}\t{}\n", size.first, size.second));
        idled = clk::now();
      }
    }
    if (face && clk::now() - idled >= std::chrono::milliseconds(kIdleMs)) {
      face->idle();
      idled = clk::now();
      std::string out;
      for (auto& [port, v] : face->take_writes()) {
        cur->set_param(port, v);
        shown[port] = v;
        out += fmt::format("write\t{}\t{}\n", port, hexf(v));
      }
      if (auto r = face->take_resize()) out += fmt::format("size\t{}\t{}\n", r->first, r->second);
      if (!out.empty()) say(out);
    }
  }
}

}  // namespace

int serve(int argc, char** argv) {
  // An orphaned host ends with the program that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  guard_group();
#ifndef QUILLON_HOST_ASAN
  // The memory the program allows, the shared sound included.
  if (argc > 1)
    if (const uint64_t mb = std::strtoull(argv[1], nullptr, 10); mb >= 64) {
      rlimit as{rlim_t(mb) << 20, rlim_t(mb) << 20};
      ::setrlimit(RLIMIT_AS, &as);
    }
#else
  (void)argc, (void)argv;
#endif
  // What a plug-in prints goes to the error output, never into the protocol.
  ::dup2(2, 1);
  Lines in{kCtlFd, {}, false};
  Setup set = read_setup(in);
  auto& [plugin, mode, rate, c, frames, chunk, ps, props, state] = set;
  std::string line;
  Result<std::unique_ptr<Effect>> u = err(i18n::tr("Unknown plugin"));
  if (plugin.size() == 2 && plugin[0] == "vst2") {
    if (mode == "params") {
      auto p = vst2::params(plugin[1]);
      if (!p) fail(p.error());
      ps = std::move(*p);
    } else {
      u = vst2::open(plugin[1], !ps.empty());
    }
  } else if (plugin.size() == 4 && plugin[0] == "lv2") {
    u = lv2::open_unit(plugin[1], plugin[2], plugin[3]);
    if (u && mode == "params") {
      // Ranges relative to the rate are given at the sound's rate.
      (void)(*u)->set_format(rate, 1);
      auto p = catalog::params(**u);
      if (!p) fail(p.error());
      ps = std::move(*p);
    }
  }
  if (mode == "params") {
    if (plugin.empty() || (plugin[0] == "lv2" && !u)) fail(u.error());
    std::string out;
    for (const Param& p : ps)
      out += fmt::format("param\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", p.id, one_line(p.name), hexf(p.min), hexf(p.max),
                         hexf(p.value), hexf(p.default_), one_line(p.unit));
    say(out + "end\n");
    ::_exit(0);
  }
  if (!u) fail(u.error());
  if (mode == "live") serve_live(in, **u, plugin, ps, state);
  if (chunk == 0 || chunk > (1u << 24)) fail("bad chunk");
  const size_t slot = 2 * size_t(c) * chunk;
  void* m = ::mmap(nullptr, 2 * slot * sizeof(float), PROT_READ | PROT_WRITE, MAP_SHARED, kShmFd, 0);
  if (m == MAP_FAILED) fail(i18n::tr("Not enough memory for the plugin's sound"));
  float* shm = static_cast<float*>(m);
  // One stream per pass over a group of channels; between two the unit is
  // stopped and started again.
  std::optional<Stream> s;
  auto begin = [&](uint32_t k) {
    s.reset();
    s.emplace(**u);
    if (::Status st = s->start(rate, k, frames, ps, props, state ? &*state : nullptr); !st) fail(st.error());
    say(fmt::format("ready\t{}\t{}\n", s->latency(), s->channels()));
  };
  begin(c);
  std::vector<const float*> ip(c);
  std::vector<float*> op(c);
  for (;;) {
    if (in.next(line, -1) != Lines::Got::Line) ::_exit(2);
    auto f = fields(line);
    if (f[0] == "end") break;
    if (f[0] == "pass" && f.size() == 2) {
      begin(uint32_t(std::clamp<uint64_t>(num(f[1]), 1, c)));
      continue;
    }
    if ((f[0] != "run" && f[0] != "flush") || f.size() != 3) fail("bad request");
    const size_t sl = size_t(num(f[1])) & 1, k = std::min<size_t>(size_t(num(f[2])), chunk);
    for (uint32_t j = 0; j < s->channels(); ++j) {
      ip[j] = shm + sl * slot + j * chunk;
      op[j] = shm + sl * slot + (c + j) * chunk;
    }
    auto made = s->feed(f[0] == "run" ? ip.data() : nullptr, k, op.data());
    if (!made) fail(made.error());
    say(fmt::format("done\t{}\n", *made));
  }
  // No exit handlers: what the plug-in holds is the system's to free.
  ::_exit(0);
}

}  // namespace plugins::host
