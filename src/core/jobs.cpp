/*
 * Runs slow work in the background and reports it through a shared JobState: progress, message,
 * log and, at the end, a result or an error. A job is created, entered in a process-wide list and
 * started; its work checks the cancel flag as it goes and ends with finish, after which
 * take_outcome hands the outcome over once. Downloads build on this: curl's output is written to a
 * locked partial file, checked against the guard and renamed into place. The list's mutex and a
 * job's mutex are never held together here.
 */
#include "core/jobs.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "base/text.h"
#include "base/fileio.h"
#include "base/i18n.h"
#include "platform/background.h"
#include "platform/process.h"

namespace jobs {

namespace fs = std::filesystem;

// Steady time does not jump when the system clock is set, so a stall is measured on real waiting.
// download_file copies this variable when it is called.
Clock DOWNLOAD_CLOCK = [] { return std::chrono::steady_clock::now(); };

Job new_job(std::string message) {
  auto j = std::make_shared<JobState>();
  j->message = std::move(message);
  return j;
}

void finish(const Job& job, std::any r) {
  std::lock_guard<std::mutex> l(job->mu);
  job->done = true;
  job->progress = 1;
  job->result = std::move(r);
}

// A std::string argument picks this overload and becomes the error, so a successful text result
// has to be wrapped in another type, as download_thread does with Done.
void finish(const Job& job, std::string error) {
  std::lock_guard<std::mutex> l(job->mu);
  job->done = true;
  job->progress = 1;
  job->error = std::move(error);
}

// Work started this way is not entered in the list, so stop_all cannot reach it, and nothing here
// turns its exceptions into a job error.
void spawn(std::function<void()> work) { platform::background::spawn(std::move(work)); }

namespace {

// The jobs spawn started that have not returned yet.
struct Running {
  std::mutex mu;
  // Weak, so that the list does not keep a job's state alive; guarded by `mu`.
  std::vector<std::weak_ptr<JobState>> jobs;
};

// Never destroyed: a job still running at exit must find it whole.
Running& running() {
  static Running* r = new Running;
  return *r;
}

}  // namespace

// Raises the cancel flags and returns without waiting for the work to end. Strong references are
// gathered first, so that no job's mutex is taken while the list is locked.
void stop_all() {
  std::vector<Job> live;
  {
    Running& r = running();
    std::lock_guard l(r.mu);
    for (const std::weak_ptr<JobState>& w : r.jobs)
      if (Job j = w.lock()) live.push_back(std::move(j));
  }
  for (const Job& j : live) {
    std::lock_guard l(j->mu);
    j->cancel = true;
  }
}

// The job is listed before its work starts, so a stop_all in between is still seen at the work's
// first look at the flag. The lambda holds `job`, which keeps the state alive until the work
// returns.
void spawn(const Job& job, std::function<void()> work) {
  {
    Running& r = running();
    std::lock_guard l(r.mu);
    std::erase_if(r.jobs, [](const std::weak_ptr<JobState>& w) { return w.expired(); });
    r.jobs.push_back(job);
  }
  spawn([job, work = std::move(work)] {
    // Takes the job off the list however the work ends. It is declared outside the try block, so
    // after a memory failure the job is finished first and unlisted second.
    struct Gone {
      JobState* j;
      ~Gone() {
        Running& r = running();
        std::lock_guard l(r.mu);
        std::erase_if(r.jobs, [this](const std::weak_ptr<JobState>& w) {
          const Job held = w.lock();
          return !held || held.get() == j;
        });
      }
    } gone{job.get()};
    try {
      work();
    } catch (const std::bad_alloc&) {
      finish(job, std::string(i18n::tr(kNoMemory)));
    } catch (const std::length_error&) {
      finish(job, std::string(i18n::tr(kNoMemory)));
    }
  });
}

// Gives nothing while the job runs, and the outcome once it is done. `done` stays true afterwards,
// so a second call returns an Outcome with neither error nor result. The resets are needed because
// a moved-from optional still counts as holding a value.
std::optional<Outcome> take_outcome(const Job& job) {
  std::lock_guard<std::mutex> l(job->mu);
  if (!job->done) return std::nullopt;
  Outcome o{std::move(job->error), std::move(job->result)};
  job->error.reset();
  job->result.reset();
  return o;
}

bool cancelled(const Job& job) {
  std::lock_guard<std::mutex> l(job->mu);
  return job->cancel;
}

// The caller holds the job's mutex. Progress is the last word before the first '%': "size 12.5%
// left" gives "size 12.5", then "12.5", then 0.125. A word that is not wholly a number leaves the
// progress as it was.
void take_log_piece(JobState& st, const std::string& raw) {
  std::string piece = text::utf8_lossy(raw, text::Lossy::PerSequence);
  std::string head = piece.substr(0, piece.find('%'));
  head = std::string(text::trim(head));
  size_t sp = head.rfind(' ');
  std::string last = sp == std::string::npos ? head : head.substr(sp + 1);
  if (!last.empty()) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(last.c_str(), &end);
    // strtod also accepts hexadecimal, "inf" and "nan"; the letters x and n rule these out, and
    // errno rules out values beyond the range of a double.
    bool plain = end && *end == 0 && errno == 0 && last.find_first_of("xXnN") == std::string::npos;
    // Held at 0.99, since only finish sets 1.
    if (plain) st.progress = std::min(float(v / 100.0), 0.99f);
  }
  st.log += piece;
  st.log += '\n';
  if (st.log.size() > 8000) {
    // Keeps about the last 8000 bytes. With 8100 bytes the cut starts at 100 and moves on past
    // UTF-8 continuation bytes, so the log never begins in the middle of a character.
    size_t cut = st.log.size() - 8000;
    while (cut < st.log.size() && (uint8_t(st.log[cut]) & 0xC0) == 0x80) cut++;
    st.log.erase(0, cut);
  }
}

// Blocks until the program ends or the job is cancelled. It does not call finish; the caller does
// that with the returned status.
Status run_logged(const Job& job, const std::vector<std::string>& argv, const std::string& name) {
  std::string pending;
  platform::process::Options o;
  o.max_output = 0;  // output is discarded; the error stream goes to the log
  o.poll_ms = 150;
  // A chunk may end anywhere, so text after the last carriage return waits in `pending`: "10%\r20"
  // logs "10%" and keeps "20" for the next chunk.
  o.on_err = [&](const std::string& chunk) {
    pending += chunk;
    size_t pos;
    while ((pos = pending.find('\r')) != std::string::npos) {
      std::string piece = pending.substr(0, pos);
      pending.erase(0, pos + 1);
      std::lock_guard<std::mutex> l(job->mu);
      take_log_piece(*job, piece);
    }
  };
  o.should_stop = [&] { return cancelled(job); };
  auto r = platform::process::run(argv, o);
  if (!r.ok()) return errf("Could not start {}: {}", name, r.error());
  // The last piece usually has no carriage return after it. It is logged before the status is
  // looked at, so that a failing program's closing message is in the log.
  if (!pending.empty()) {
    std::lock_guard<std::mutex> l(job->mu);
    take_log_piece(*job, pending);
  }
  if (r->cancelled) return err(STOPPED);
  if (r->status != 0) return errf("{} stopped with an error — see the log below.", name);
  return {};
}

// A folder that does not exist yet cannot be measured, so the home folder stands in for it, or "/"
// when HOME is unset or empty.
std::string free_space_folder(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return dir;
  const char* h = std::getenv("HOME");
  return h && *h ? h : "/";
}

// Read in-process: the speech dialogs ask on every drawing.
std::optional<uint64_t> free_mb(const std::string& dir) {
  struct statvfs v;
  if (::statvfs(free_space_folder(dir).c_str(), &v) != 0) return std::nullopt;
  // Counts the blocks open to ordinary users, rounded down to whole MB: 262144 blocks of 4096
  // bytes give 1024.
  return uint64_t(v.f_bavail) * uint64_t(v.f_frsize) / 1048576u;
}

// "a/model.bin" gives "a/model.part", "model" gives "model.part" and "x.part" gives "x.part.part".
// The result stays in the destination's folder, so the final rename does not cross file systems.
// Names that differ only in extension share one partial file, and the lock keeps their downloads
// apart.
std::string partial_path(const std::string& dest) {
  fs::path p(dest);
  // Never the destination itself: a failed download deletes its partial file.
  if (p.has_extension() && p.extension() != ".part") return fs::path(p).replace_extension("part").string();
  return dest + ".part";
}

namespace {

using Md = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

// Null when the context cannot be made or set up; callers test for it before use.
Md sha256_start() {
  Md ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

// Gives 64 lowercase hex digits. intact compares the text exactly, so a guard's checksum must be
// lowercase too.
Result<std::string> sha256_end(const Md& ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return err("Could not compute the checksum.");
  std::string hex;
  for (unsigned i = 0; i < len; i++) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

Result<std::string> sha256_file(const std::string& path) {
  auto fd = fileio::open_regular(path);
  if (!fd.ok()) return fd.take_err();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  Md ctx = sha256_start();
  if (!ctx) return err("Could not compute the checksum.");
  // Read in pieces of 1 MiB, so memory use does not grow with the file.
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(*fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errf("{}: {}", std::strerror(errno), path);
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n)) != 1)
      return err("Could not compute the checksum.");
  }
  return sha256_end(ctx);
}

Result<std::string> sha256_bytes(std::string_view bytes) {
  Md ctx = sha256_start();
  if (!ctx || EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1)
    return err("Could not compute the checksum.");
  return sha256_end(ctx);
}

// With 52428800 bytes of an expected 200 MB the text says "50.0 / 200 MB" and the progress is
// 0.25. An `mb` of 0 counts as 1 to avoid dividing by zero, and a file larger than expected stays
// at 0.99.
Pass download_pass(uint64_t bytes, uint64_t mb, const std::string& label) {
  float size = float(bytes);
  float frac = size / (float(std::max<uint64_t>(mb, 1)) * 1048576.0f);
  return {fmt::format("Downloading the {}… {:.1f} / {} MB", label, size / 1048576.0f, mb),
          std::min(frac, 0.99f)};
}

namespace {

// Trimmed before the search, otherwise a closing newline would make the last line empty.
std::string last_line(std::string_view text) {
  std::string_view t = text::trim(text);
  size_t nl = t.rfind('\n');
  return std::string(text::trim(nl == std::string_view::npos ? t : t.substr(nl + 1)));
}

// ".tar.gz" counts as one extension, so a second copy is "name (2).tar.gz".
std::pair<std::string, std::string> split_ext(const std::string& name) {
  size_t tar = name.rfind(".tar.");
  // A dot at the very start does not begin an extension, so ".profile" stays whole.
  size_t dot = tar != std::string::npos && tar > 0 ? tar : name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Renames `from` to `to`, or to "name (2).ext" and so on when that is taken;
// never replaces a file.
Result<std::string> rename_to_free_name(const std::string& from, const fs::path& to) {
  auto [stem, ext] = split_ext(to.filename().string());
  fs::path dest = to;
  for (int n = 2; n < 1000; n++) {
    // RENAME_NOREPLACE tests and renames in one step, so a file created by someone else in between
    // is not overwritten. Only EEXIST leads to the next name; other errors end the search.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0)
      return dest.string();
    if (errno != EEXIST) return err(fileio::sys_error(errno));
    dest = to.parent_path() / fmt::format("{} ({}){}", stem, n, ext);
  }
  return err(fileio::sys_error(EEXIST));
}

// The exclusive lock on a partial file, so that two downloads of one file (a
// replaced job that runs on, a second window) never write it together.
struct PartLock {
  int fd = -1;
  ~PartLock() {
    if (fd >= 0) ::close(fd);
  }
};

enum class Locked { Yes, Busy, Failed };

Locked lock_partial(const std::string& part, PartLock& lock, std::string& error) {
  // A holder that has just renamed or deleted the file leaves its lock on an
  // inode the path no longer names: open the path again until they agree.
  for (int tries = 0; tries < 8; tries++) {
    // O_CLOEXEC keeps the descriptor out of the curl process, which would otherwise hold the lock
    // as well. O_NOFOLLOW makes a symbolic link at this path an error.
    int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      error = fmt::format("{}: {}", std::strerror(errno), part);
      return Locked::Failed;
    }
    PartLock held;
    held.fd = fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Locked::Busy;
      error = fmt::format("{}: {}", std::strerror(errno), part);
      return Locked::Failed;
    }
    struct stat a, b;
    // Without this comparison, a download that opened the file just before another one renamed it
    // would lock the finished file, and fetch_locked would then empty it.
    if (::fstat(fd, &a) == 0 && ::stat(part.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
      // Hands the descriptor over; `held` must give it up, or its destructor would close it and
      // drop the lock.
      lock.fd = held.fd;
      held.fd = -1;
      return Locked::Yes;
    }
  }
  return Locked::Busy;
}

// The finished partial file against the guard's exact size and checksum.
bool intact(const std::string& part, const DownloadGuard& g) {
  if (g.size) {
    std::error_code ec;
    auto sz = fs::file_size(part, ec);
    if (ec || sz != g.size) return false;
  }
  if (!g.sha256.empty()) {
    auto h = sha256_file(part);
    if (!h.ok() || *h != g.sha256) return false;
  }
  return true;
}

// curl into the locked partial file, then the checks and the rename. The lock
// goes when this returns, after the file has been renamed or deleted and
// before the job is finished.
Result<std::string> fetch_locked(const Job& job, const std::string& url, const fs::path& dest,
                                 const std::string& part, uint64_t mb, const std::string& label,
                                 const std::optional<DownloadGuard>& guard, const Clock& clock) {
  PartLock lock;
  std::string lock_err;
  switch (lock_partial(part, lock, lock_err)) {
    case Locked::Yes: break;
    case Locked::Busy: return err(std::string(i18n::tr(ALREADY_DOWNLOADING)));
    case Locked::Failed: return err(lock_err);
  }
  // No output file is named, so the bytes come through on_out and reach the locked descriptor.
  // --fail turns an HTTP error into a non-zero status instead of saving the error page.
  std::vector<std::string> argv = {"curl", "-L", "--fail", "--silent", "--show-error"};
  if (guard) {
    // Redirects are followed, so the protocol limit is set for them as well as for the first
    // address.
    argv.insert(argv.end(), {"--proto", "=" + guard->proto, "--proto-redir", "=" + guard->proto});
    if (guard->max_bytes) argv.insert(argv.end(), {"--max-filesize", std::to_string(guard->max_bytes)});
  }
  // "--" ends the options, so an address starting with a dash is not read as one.
  argv.insert(argv.end(), {"--", url});

  // curl applies --max-filesize only to a size the server announces: the bytes
  // are counted here as they come, and the transfer stops at the cap.
  uint64_t got = 0;
  bool too_large = false;
  // A connection that stays open with nothing coming is not waited on for ever.
  auto last_byte = clock();
  bool stalled = false;
  std::string write_error;
  // Drops what an earlier run left behind, as downloads start from the beginning. This must come
  // after the lock, or it would empty a file another download is writing.
  if (::ftruncate(lock.fd, 0) != 0) return err(fmt::format("{}: {}", std::strerror(errno), part));
  platform::process::Options o;
  o.on_out = [&](const char* p, size_t n) {
    last_byte = clock();
    // A chunk that would pass the cap is refused whole: with a cap of 100 and 90 bytes received,
    // 20 more are not written at all.
    if (guard && guard->max_bytes && got + n > guard->max_bytes) {
      too_large = true;
      return false;
    }
    // write may take only part of the chunk, so the rest is offered again from `at`.
    for (size_t at = 0; at < n;) {
      const ssize_t w = ::write(lock.fd, p + at, n - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        write_error = fmt::format("{}: {}", std::strerror(w < 0 ? errno : ENOSPC), part);
        return false;
      }
      at += size_t(w);
    }
    got += n;
    return true;
  };
  o.poll_ms = 200;
  o.max_output = 64 << 10;  // curl's error text
  o.on_tick = [&] {
    std::error_code ec;
    auto sz = fs::file_size(part, ec);
    Pass p = download_pass(ec ? 0 : sz, mb, label);
    std::lock_guard<std::mutex> l(job->mu);
    job->progress = p.progress;
    job->message = std::move(p.message);
  };
  o.should_stop = [&] {
    if (cancelled(job)) return true;
    // Counts from the last bytes received, not from the start, so a slow transfer that keeps
    // delivering is not stopped.
    stalled = clock() - last_byte >= kStallLimit;
    return stalled;
  };
  auto r = platform::process::run(argv, o);
  std::error_code ec;
  if (!r.ok()) {
    fs::remove(part, ec);
    return err("Could not start the download: " + r.error());
  }
  // A stall also ends the run through should_stop, so it is told apart before the general
  // cancelled case. A cancel by the user takes precedence.
  if (stalled && !cancelled(job)) {
    fs::remove(part, ec);
    return err(std::string(i18n::tr(STALLED)));
  }
  if (r->cancelled) {
    fs::remove(part, ec);
    return err(STOPPED);
  }
  // This and the write error come before curl's status, so that the real cause is reported and not
  // curl's complaint about the broken transfer.
  if (too_large) {
    fs::remove(part, ec);
    return err(fmt::format("Download failed: the file is larger than {} bytes.", guard->max_bytes));
  }
  if (!write_error.empty()) {
    fs::remove(part, ec);
    return err(write_error);
  }
  if (r->status != 0) {
    fs::remove(part, ec);
    // 5 and 6: the proxy or the host could not be resolved, as without a network.
    if (guard && !guard->offline.empty() && (r->status == 5 || r->status == 6)) return err(guard->offline);
    return err("Download failed: " + last_line(text::utf8_lossy(r->err, text::Lossy::PerSequence)));
  }
  if (guard && !intact(part, *guard)) {
    fs::remove(part, ec);
    return err(std::string(i18n::tr(DAMAGED)));
  }
  if (!(guard && guard->keep_existing)) {
    // Replaces a file already at the destination.
    fs::rename(part, dest, ec);
    if (ec) {
      // Copied first, because the removal below overwrites `ec`.
      std::string e = ec.message();
      fs::remove(part, ec);
      return err(e);
    }
    return dest.string();
  }
  (void)::chmod(part.c_str(), 0644);  // mkstemp made it private
  auto saved = rename_to_free_name(part, dest);
  if (!saved) fs::remove(part, ec);
  return saved;
}

void download_thread(Job job, std::string url, std::string dest, uint64_t mb, std::string label,
                     std::optional<DownloadGuard> guard, FreeSpaceReader free_space, Clock clock) {
  fs::path dp(dest);
  fs::path folder = dp.has_parent_path() ? dp.parent_path() : fs::path(".");
  // A bare "file.bin" becomes "./file.bin", so the partial file and the destination share an
  // explicit folder.
  if (!dp.has_parent_path()) dp = folder / dp;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return finish(job, ec.message());
  // 200 MB are kept in reserve: with `mb` 500, 650 MB free is refused because 700 are wanted. The
  // check is skipped when there is no reader or it gives no figure.
  if (auto free = free_space ? free_space() : std::nullopt; free && *free < mb + 200)
    return finish(job, fmt::format("Not enough disk space: {} MB free, about {} MB needed.", *free,
                                   mb + 200));
  std::string part;
  if (guard && guard->keep_existing) {
    // Made in the destination's folder, so that the rename stays on one file system. mkstemp
    // writes the chosen name into `tmpl`; the descriptor is closed because lock_partial opens the
    // path itself.
    std::string tmpl = (folder / fmt::format(".{}.XXXXXX", dp.filename().string())).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return finish(job, fileio::sys_error(errno));
    ::close(fd);
    part = tmpl;
  } else {
    part = partial_path(dp.string());
  }
  auto saved = fetch_locked(job, url, dp, part, mb, label, guard, clock);
  if (!saved.ok()) {
    // A private file is ours alone; a shared partial file refused by its lock is not.
    if (guard && guard->keep_existing) fs::remove(part, ec);
    return finish(job, saved.error());
  }
  // Carries the path really used, which may be "name (2).ext" when existing files are kept.
  finish(job, Done{*saved});
}

}  // namespace

// Returns at once; the caller follows the job for progress and outcome. The lambda copies its
// arguments and the clock, so nothing of the caller's needs to outlive this call.
Job download_file(const std::string& url, const std::string& dest, uint64_t mb,
                  const std::string& label, std::optional<DownloadGuard> guard,
                  FreeSpaceReader free_space) {
  Job job = new_job(fmt::format("Downloading the {}…", label));
  spawn(job, [=, clock = DOWNLOAD_CLOCK] { download_thread(job, url, dest, mb, label, guard, free_space, clock); });
  return job;
}

}  // namespace jobs
