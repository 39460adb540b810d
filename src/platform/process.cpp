#include "platform/process.h"
#include "platform/files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

extern char** environ;

namespace platform::process {

namespace {

using files::Fd;

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

// False when part of the bytes did not fit.
bool append_capped(std::string& dst, const char* buf, size_t n, size_t cap) {
  const size_t room = dst.size() < cap ? cap - dst.size() : 0;
  dst.append(buf, std::min(n, room));
  return n <= room;
}

// Kills the child's process group once the time limit has passed or the caller asks
// to stop, and records which of the two it was.
bool stop_if_due(pid_t pid, const Options& opt, std::chrono::steady_clock::time_point t0, Output& res) {
  double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  bool to = opt.timeout_s > 0 && el > opt.timeout_s;
  bool ca = opt.should_stop && opt.should_stop();
  if (!to && !ca) return false;
  res.timed_out = to;
  res.cancelled = ca && !to;
  ::kill(-pid, SIGKILL);
  return true;
}

// A child leads a process group of its own, so that ending it (a cancel, a
// kill) ends its children too; it starts with no signal blocked, and the ones
// this process ignores or catches at their defaults.
void group_of_its_own(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// Writes to this process's own output without ever waiting on it for long: a
// reader that takes nothing for a moment loses the rest, the child never waits.
void pass_on(int fd, std::string_view s) {
  while (!s.empty()) {
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !(p.revents & POLLOUT)) return;
    // Room for PIPE_BUF bytes is what a pipe ready to take them has.
    const ssize_t n = ::write(fd, s.data(), std::min<size_t>(s.size(), PIPE_BUF));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

}  // namespace

// The reader of a child's output, on a thread of its own.
struct Child::Drain {
  int fd = -1;
  size_t keep = 0, pass = 0;
  mutable std::mutex mu;
  std::string ring;  // the last `keep` bytes
  size_t passed = 0;
  bool cut = false;
  std::atomic<bool> stop{false};
  std::thread thread;

  void take(const char* b, size_t n) {
    size_t show = 0;
    bool first_cut = false;
    {
      std::lock_guard lk(mu);
      ring.append(b, n);
      if (ring.size() > keep) ring.erase(0, ring.size() - keep);
      show = std::min(n, pass - passed);
      passed += show;
      if (show < n && !cut) cut = first_cut = true;
    }
    if (show) pass_on(2, std::string_view(b, show));
    if (first_cut) pass_on(2, "\n[quillon: the rest of this helper's output is not shown]\n");
  }
  // Until the child's end closes the pipe; once asked to stop, for at most a
  // moment more (a process that left the group may hold it open).
  void run() {
    // Signals are the rest of the program's; a standard error whose reader has
    // gone gives this thread an error, not the program a SIGPIPE.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    char buf[65536];
    std::chrono::steady_clock::time_point asked{};
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) return;
      if (r > 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        take(buf, size_t(n));
      }
      if (stop.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (r == 0) return;
        if (asked == std::chrono::steady_clock::time_point{}) asked = now;
        else if (now - asked > std::chrono::milliseconds(200)) return;
      }
    }
  }
};

Result<std::unique_ptr<Child>> Child::start(const ChildSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return err("No program to run");
  Fd out_r, out_w;
  if (!make_pipe(out_r, out_w)) return errf("Cannot run {}: {}", spec.argv[0], std::strerror(errno));
  // Every descriptor handed over is first copied above the numbers it goes to,
  // so that no copy overwrites another's source.
  struct Lifted {
    std::vector<int> fds;
    ~Lifted() {
      for (int f : fds)
        if (f >= 0) ::close(f);
    }
    int operator()(int fd) { return fds.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 64)); }
  } lift;
  const int out_hi = lift(out_w.fd);
  std::vector<std::pair<int, int>> moves;
  for (auto [from, to] : spec.fds) moves.emplace_back(lift(from), to);
  if (std::find(lift.fds.begin(), lift.fds.end(), -1) != lift.fds.end())
    return errf("Cannot run {}: {}", spec.argv[0], std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_hi, 1);
  posix_spawn_file_actions_adddup2(&fa, out_hi, 2);
  for (auto [from, to] : moves) posix_spawn_file_actions_adddup2(&fa, from, to);
  posix_spawnattr_t attr;
  group_of_its_own(attr);
  std::vector<std::string> argv = spec.argv, env = spec.env;
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errf("Cannot run {}: {}", spec.argv[0], std::strerror(rc));
  std::unique_ptr<Child> c(new Child);
  c->pid_ = pid;
  c->drain_ = std::make_unique<Drain>();
  Drain& d = *c->drain_;
  d.fd = out_r.fd;
  out_r.fd = -1;
  d.keep = spec.keep;
  d.pass = spec.pass;
  d.thread = std::thread([&d] { d.run(); });
  return c;
}

bool Child::running() const {
  if (pid_ <= 0) return false;
  siginfo_t si{};
  // Not reaped: its number, and so its group's, stays its own until `end`.
  if (::waitid(P_PID, id_t(pid_), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == EINTR;
  return si.si_pid == 0;
}

std::optional<int> Child::ended() const {
  if (pid_ <= 0) return 0;
  siginfo_t si{};
  if (::waitid(P_PID, id_t(pid_), &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == 0) return std::nullopt;
  // The status as waitpid would give it.
  if (si.si_code == CLD_EXITED) return (si.si_status & 0xff) << 8;
  return si.si_status & 0x7f;
}

void Child::end(double grace_s) {
  if (pid_ > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_s);
    while (running() && std::chrono::steady_clock::now() < until) ::usleep(2000);
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (drain_ && drain_->thread.joinable()) {
    drain_->stop = true;
    drain_->thread.join();
    ::close(drain_->fd);
    drain_->fd = -1;
  }
}

Child::~Child() { end(0); }

std::string Child::tail() const {
  std::lock_guard lk(drain_->mu);
  return drain_->ring;
}

bool Child::cut() const {
  std::lock_guard lk(drain_->mu);
  return drain_->cut;
}

std::optional<std::string> which(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = end > start ? p.substr(start, end - start) : std::string(1, '.');
    std::string full = dir + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
    start = end + 1;
  }
  return std::nullopt;
}

Result<Output> run(const std::vector<std::string>& argv, const Options& opt) {
  if (argv.empty() || argv[0].empty()) return err("No program to run");
  auto prog = which(argv[0]);
  if (!prog) return errf("Cannot run {}: program not found", argv[0]);

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))
    return errf("Cannot run {}: {}", argv[0], std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());
  posix_spawnattr_t attr;
  group_of_its_own(attr);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // An extra entry replaces the inherited one of its name: the child's getenv
  // would find the inherited one first.
  std::vector<std::string> envs;
  auto named = [](std::string_view e, std::string_view of) {
    const size_t eq = of.find('=');
    return eq != std::string_view::npos && e.size() > eq && e.substr(0, eq + 1) == of.substr(0, eq + 1);
  };
  for (char** e = environ; e && *e; e++)
    if (std::none_of(opt.env.begin(), opt.env.end(), [&](const std::string& x) { return named(*e, x); }))
      envs.emplace_back(*e);
  for (const auto& e : opt.env) envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog->c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errf("Cannot run {}: {}", argv[0], std::strerror(rc));
  in_r.reset();
  out_w.reset();
  err_w.reset();

  Output res;
  size_t in_off = 0;
  if (opt.input.empty()) in_w.reset();
  else ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);

  auto t0 = std::chrono::steady_clock::now();
  bool killed = false;
  auto last_tick = t0 - std::chrono::hours(1);
  char buf[65536];
  // Bytes past a stream's cap end the child when the caller asks so.
  auto kept = [&](bool whole) {
    if (whole || !opt.stop_at_cap || killed) return;
    ::kill(-pid, SIGKILL);
    killed = res.capped = true;
  };
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int io = -1, ie = -1, ii = -1;
    if (out_r.fd >= 0) fds[io = n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[ie = n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[ii = n++] = {in_w.fd, POLLOUT, 0};
    int pr = ::poll(fds, n, std::max(1, opt.poll_ms));
    if (pr < 0 && errno != EINTR) break;
    if (pr > 0) {
      if (io >= 0 && fds[io].revents) {
        ssize_t r = ::read(out_r.fd, buf, sizeof buf);
        if (r > 0 && opt.on_out) {
          if (!killed && !opt.on_out(buf, size_t(r))) {
            ::kill(-pid, SIGKILL);
            killed = true;
          }
        } else if (r > 0) {
          kept(append_capped(res.out, buf, size_t(r), opt.max_output));
        } else if (r == 0 || errno != EINTR) out_r.reset();
      }
      if (ie >= 0 && fds[ie].revents) {
        ssize_t r = ::read(err_r.fd, buf, sizeof buf);
        if (r > 0) {
          kept(append_capped(res.err, buf, size_t(r), opt.max_output));
          if (opt.on_err) opt.on_err(std::string(buf, size_t(r)));
        } else if (r == 0 || errno != EINTR) {
          err_r.reset();
        }
      }
      if (ii >= 0 && fds[ii].revents) {
        if (fds[ii].revents & (POLLERR | POLLHUP)) {
          in_w.reset();
        } else {
          ssize_t w = ::write(in_w.fd, opt.input.data() + in_off, opt.input.size() - in_off);
          if (w > 0) in_off += size_t(w);
          else if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
          if (in_off >= opt.input.size()) in_w.reset();
        }
      }
    }
    if (!killed && opt.on_tick) {
      auto now = std::chrono::steady_clock::now();
      if (now - last_tick >= std::chrono::milliseconds(opt.poll_ms)) {
        last_tick = now;
        opt.on_tick();
      }
    }
    if (!killed) killed = stop_if_due(pid, opt, t0, res);
  }
  in_w.reset();
  // The streams are closed; the child may still run (it closed them itself).
  int st = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &st, killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      if (errno == EINTR) continue;
      // Nothing is known of how it ended: never a success.
      return errf("Cannot wait for {}: {}", argv[0], std::strerror(errno));
    }
    if (stop_if_due(pid, opt, t0, res)) {
      killed = true;
      continue;
    }
    if (opt.on_tick) opt.on_tick();
    ::usleep(useconds_t(std::max(1, opt.poll_ms)) * 1000);
  }
  if (WIFEXITED(st)) res.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) res.status = 128 + WTERMSIG(st);
  return res;
}

}  // namespace platform::process
