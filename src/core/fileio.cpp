#include "core/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/audio.h"
#include "core/i18n.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace fileio {

Result<int> open_regular(const std::string& path) {
  const platform::files::Opened o = platform::files::open_regular(path);
  if (o.not_regular) return errf("{}{}{}", i18n::tr("Not a regular file"), i18n::colon(), path);
  if (o.fd < 0) return err(audio::sys_error(o.error));
  return o.fd;
}

Result<cfile::Ptr> fopen_regular(const std::string& path) {
  auto fd = open_regular(path);
  if (!fd) return fd.take_err();
  std::FILE* f = ::fdopen(*fd, "rb");
  if (!f) {
    int e = errno;
    ::close(*fd);
    return err(audio::sys_error(e));
  }
  return cfile::Ptr(f);
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::uint64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
}

Result<int> open_regular_or(const std::string& path, const char* what) {
  auto fd = open_regular(path);
  if (fd) return fd;
  struct stat st {};
  // Something that exists but is no regular file keeps the plain refusal.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fd.take_err();
  return errf("{}: {}", what, fd.error());
}

Result<std::string> read_capped(const std::string& path, std::uint64_t max_bytes) {
  auto f = fopen_regular(path);
  if (!f) return f.take_err();
  std::string out;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f->get());
    if (n == 0) break;
    if (out.size() + n > max_bytes)
      return errf("{} ({})", i18n::tr("The file is too large"), path);
    out.append(buf, n);
  }
  if (std::ferror(f->get())) return err(audio::sys_error(errno ? errno : EIO));
  return out;
}

// ---- writing ------------------------------------------------------------------

namespace {

constexpr size_t kWriteBlock = 1 << 18;
constexpr uint64_t kKickBytes = 32 << 20;

std::string dir_of(const std::string& p) {
  size_t s = p.rfind('/');
  if (s == std::string::npos) return ".";
  if (s == 0) return "/";
  return p.substr(0, s);
}

std::string base_of(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

Status write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return err(audio::sys_error(errno));
    }
    if (w == 0) return err(audio::sys_error(EIO));
    p += w;
    n -= size_t(w);
  }
  return {};
}

bool all_of(std::string_view s, const char* set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// The writer's process id when `name` is one of our temporary names for a
// target called `base`: ".BASE.PID-XXXXXXXX.part", or the older "BASE.tmpPID-N".
long leftover_pid(std::string_view name, std::string_view base) {
  std::string_view rest = name;
  std::string_view pid, tail;
  const std::string dotted = "." + std::string(base) + ".";
  if (rest.starts_with(dotted) && rest.ends_with(".part")) {
    rest = rest.substr(dotted.size(), rest.size() - dotted.size() - 5);
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return 0;
    pid = rest.substr(0, dash), tail = rest.substr(dash + 1);
    if (tail.size() != 8 || !all_of(tail, "0123456789abcdef")) return 0;
  } else {
    const std::string tmp = std::string(base) + ".tmp";
    if (!rest.starts_with(tmp)) return 0;
    rest.remove_prefix(tmp.size());
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return 0;
    pid = rest.substr(0, dash), tail = rest.substr(dash + 1);
    if (!all_of(tail, "0123456789")) return 0;
  }
  if (!all_of(pid, "0123456789") || pid.size() > 9) return 0;
  return std::stol(std::string(pid));
}

// Temporary files of earlier writes of this target whose writer has died.
void remove_leftovers(const std::string& dir, const std::string& base) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const long self = long(::getpid());
  while (dirent* e = ::readdir(d)) {
    long pid = leftover_pid(e->d_name, base);
    if (pid <= 0 || pid == self) continue;
    if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    // Only plain files are ever ours.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// Folders where temporary files were made, so a later start can clear what a
// killed writer left there.
std::string journal_file() { return (platform::paths::cache_dir() / "saving-folders.txt").string(); }
std::mutex g_journal_mu;
std::set<std::string> g_noted;

void note_folder(const std::string& relative) {
  // Read by a later start, in whatever folder that one runs.
  std::error_code aec;
  const std::string dir = std::filesystem::absolute(relative, aec).lexically_normal().string();
  if (aec || dir.empty() || dir[0] != '/') return;
  std::lock_guard lk(g_journal_mu);
  if (dir.find('\n') != std::string::npos || !g_noted.insert(dir).second) return;
  std::error_code ec;
  std::filesystem::create_directories(platform::paths::cache_dir(), ec);
  int fd = ::open(journal_file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string line = dir + "\n";
  (void)write_all(fd, reinterpret_cast<const uint8_t*>(line.data()), line.size());
  ::close(fd);
}

// The writer's process id of one of our temporary names ".NAME.PID-XXXXXXXX.part"; 0 otherwise.
long part_pid(std::string_view name) {
  if (!name.starts_with(".") || !name.ends_with(".part") || name.size() < 7) return 0;
  std::string_view rest = name.substr(0, name.size() - 5);
  const size_t dot = rest.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return 0;
  return leftover_pid(name, rest.substr(1, dot - 1));
}

std::atomic<unsigned> counter{0};

unsigned next_tag() { return counter.fetch_add(1) ^ unsigned(std::time(nullptr)) * 2654435761u; }

}  // namespace

std::function<int(const std::string&)> WRITE_FAULT;
std::function<int(const std::string&)> RENAME_FAULT;

std::string resolve_links(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; hops++) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return p;
    std::string to(buf, size_t(n));
    p = to[0] == '/' ? to : dir_of(p) + "/" + to;
  }
  return p;
}

ReplaceFile::ReplaceFile(std::string target, ReplaceOptions opt)
    : opt_(opt), target_(opt.follow_links ? resolve_links(target) : std::move(target)) {}

ReplaceFile::~ReplaceFile() {
  if (fd_ >= 0) ::close(fd_);
  if (committed_) return;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  if (!saved_.empty()) restore();
}

Status ReplaceFile::open() {
  std::string base = base_of(target_);
  if (base.empty()) return err(audio::sys_error(EISDIR));
  // Keep the temporary name within NAME_MAX however long the target's name is.
  if (base.size() > 200) base.resize(200);
  const std::string dir = dir_of(target_);
  remove_leftovers(dir, base);
  note_folder(dir);
  buf_.reserve(kWriteBlock);
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string tmp = fmt::format("{}/.{}.{}-{:08x}.part", dir, base, ::getpid(), next_tag());
    // 0666 so the kernel applies the user's umask, as for any new file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      if ((errno == EACCES || errno == EPERM) && opt_.in_place) return open_in_place(errno);
      return err(audio::sys_error(errno));
    }
    fd_ = fd;
    tmp_ = tmp;
    struct stat st {};
    if (::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      (void)::fchmod(fd_, st.st_mode & 07777);
    return {};
  }
  return err(audio::sys_error(EEXIST));
}

Status ReplaceFile::open_in_place(int create_errno) {
  struct stat st {};
  if (::stat(target_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(target_.c_str(), W_OK) != 0)
    return err(audio::sys_error(create_errno));
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path keep = platform::paths::cache_dir() / "saving";
  fs::create_directories(keep, ec);
  if (ec) return err(ec.message());
  std::string base = base_of(target_);
  if (base.size() > 200) base.resize(200);
  std::string saved = (keep / fmt::format("{}-{:08x}-{}", ::getpid(), next_tag(), base)).string();
  QTRY(copy_file(target_, saved));
  saved_ = saved;
  int fd = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    ::unlink(saved_.c_str());
    saved_.clear();
    return err(audio::sys_error(e));
  }
  fd_ = fd;
  return {};
}

// Puts the original back after a failed in-place write.
void ReplaceFile::restore() {
  auto in = open_regular(saved_);
  if (!in) return;  // the copy stays in the cache folder for the user
  int out = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  bool ok = out >= 0;
  std::vector<uint8_t> buf(kWriteBlock);
  while (ok) {
    ssize_t n = ::read(*in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = write_all(out, buf.data(), size_t(n)).ok();
  }
  ::close(*in);
  if (out >= 0) ok = ::fsync(out) == 0 && ::close(out) == 0 && ok;
  if (ok) ::unlink(saved_.c_str());
}

Status ReplaceFile::put(const uint8_t* p, size_t n) {
  QTRY(write_all(fd_, p, n));
  written_ += n;
  if (!kick_ || written_ - kicked_ < kKickBytes) return {};
  // Start the disk on what is written so far and wait for the window before it,
  // so the disk works while the rest is made and the final fsync has little
  // left; the dirty pages stay bounded too.
  if (::sync_file_range(fd_, off_t(kicked_), off_t(written_ - kicked_), SYNC_FILE_RANGE_WRITE) != 0)
    return kick_failed();
  if (kicked_ > waited_) {
    if (::sync_file_range(fd_, off_t(waited_), off_t(kicked_ - waited_),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
      return kick_failed();
    waited_ = kicked_;
  }
  kicked_ = written_;
  return {};
}

// Where the file system cannot start write-back on a range, the final fsync does
// it all. Any other failure is the write's: an I/O error a wait has seen would
// not be seen again by the fsync.
Status ReplaceFile::kick_failed() {
  const int e = errno;
  if (e == EINVAL || e == ESPIPE || e == ENOSYS || e == EOPNOTSUPP) {
    kick_ = false;
    return {};
  }
  return err(audio::sys_error(e));
}

Status ReplaceFile::flush() {
  QTRY(put(buf_.data(), buf_.size()));
  buf_.clear();
  return {};
}

Status ReplaceFile::write(const void* data, size_t n) {
  if (fd_ < 0) return err(audio::sys_error(EBADF));
  if (WRITE_FAULT)
    if (int e = WRITE_FAULT(target_)) return err(audio::sys_error(e));
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Whole blocks go straight to the file, without a copy through the buffer (what
  // is buffered, such as a header, goes first).
  if (n >= kWriteBlock) {
    if (!buf_.empty()) QTRY(flush());
    return put(p, n);
  }
  while (n > 0) {
    size_t room = kWriteBlock - buf_.size();
    size_t take = n < room ? n : room;
    buf_.insert(buf_.end(), p, p + take);
    p += take;
    n -= take;
    if (buf_.size() == kWriteBlock) QTRY(flush());
  }
  return {};
}

Status ReplaceFile::finish() {
  if (finished_) return {};
  if (fd_ < 0) return err(audio::sys_error(EBADF));
  QTRY(flush());
  // The data must be on disk before the name points at it, or a crash could leave
  // an empty file where the original was.
  if (::fsync(fd_) != 0) return err(audio::sys_error(errno));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return err(audio::sys_error(errno));
  finished_ = true;
  return {};
}

Status ReplaceFile::rename_into_place() {
  if (!saved_.empty()) return {};  // written in place already
  if (RENAME_FAULT)
    if (int e = RENAME_FAULT(target_)) return err(audio::sys_error(e));
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) return err(audio::sys_error(errno));
  tmp_.clear();
  return {};
}

namespace {

void sync_dir(const std::string& dir) {
  // The new name itself must reach the disk too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) (void)::fsync(dfd), ::close(dfd);
}

}  // namespace

Status ReplaceFile::commit() {
  QTRY(finish());
  QTRY(rename_into_place());
  if (saved_.empty()) sync_dir(dir_of(target_));
  else ::unlink(saved_.c_str());
  committed_ = true;
  return {};
}

Status ReplaceFile::commit_all(const std::vector<ReplaceFile*>& files) {
  for (ReplaceFile* f : files) QTRY(f->finish());
  // The file each replaced target held, under a temporary name of ours so that
  // a writer after a crash removes it: a second link, or the file moved aside
  // where links are not possible.
  std::vector<std::string> kept(files.size());
  std::vector<bool> moved(files.size());
  size_t done = 0;
  Status failed;
  for (; done < files.size(); ++done) {
    ReplaceFile& f = *files[done];
    if (!f.saved_.empty()) continue;
    struct stat st {};
    // A link that is replaced is kept aside the same way (a second link to the link).
    if (::lstat(f.target_.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
      std::string base = base_of(f.target_);
      if (base.size() > 200) base.resize(200);
      std::string keep = fmt::format("{}/.{}.{}-{:08x}.part", dir_of(f.target_), base, ::getpid(), next_tag());
      if (::link(f.target_.c_str(), keep.c_str()) != 0) {
        if (::rename(f.target_.c_str(), keep.c_str()) != 0) {
          failed = err(audio::sys_error(errno));
          break;
        }
        moved[done] = true;
      }
      kept[done] = keep;
    }
    failed = f.rename_into_place();
    if (!failed.ok()) break;
  }
  if (!failed.ok()) {
    // The failed target still holds its file unless it was moved aside.
    if (!kept[done].empty()) {
      if (moved[done]) (void)::rename(kept[done].c_str(), files[done]->target_.c_str());
      else (void)::unlink(kept[done].c_str());
    }
    for (size_t i = done; i-- > 0;) {
      ReplaceFile& f = *files[i];
      if (!f.saved_.empty()) continue;  // in-place files are put back by their destructor
      if (!kept[i].empty()) (void)::rename(kept[i].c_str(), f.target_.c_str());
      else (void)::unlink(f.target_.c_str());
    }
    return failed;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    ReplaceFile& f = *files[i];
    if (f.saved_.empty()) sync_dir(dir_of(f.target_));
    else ::unlink(f.saved_.c_str());
    if (!kept[i].empty()) ::unlink(kept[i].c_str());
    f.committed_ = true;
  }
  return {};
}

void remove_stale_parts(int64_t started) {
  std::lock_guard lk(g_journal_mu);
  auto text = read_capped(journal_file(), 4u << 20);
  if (!text) return;
  std::set<std::string> keep;
  std::string_view t = *text;
  const long self = long(::getpid());
  while (!t.empty()) {
    const size_t e = t.find('\n');
    const std::string dir(t.substr(0, e));
    t = e == std::string_view::npos ? std::string_view() : t.substr(e + 1);
    // A relative folder, from an older journal, names no folder for certain.
    if (dir.empty() || dir[0] != '/') continue;
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* ent = ::readdir(d)) {
      const long pid = part_pid(ent->d_name);
      if (pid <= 0) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      const bool running = pid == self || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
      if (running || int64_t(st.st_mtim.tv_sec) >= started) {
        keep.insert(dir);
        continue;
      }
      (void)::unlinkat(::dirfd(d), ent->d_name, 0);
    }
    ::closedir(d);
  }
  for (const std::string& dir : g_noted) keep.insert(dir);
  std::string out;
  for (const std::string& dir : keep) out += dir + "\n";
  // Straight to the file: a ReplaceFile would note its own folder again.
  const std::string tmp = journal_file() + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool ok = write_all(fd, reinterpret_cast<const uint8_t*>(out.data()), out.size()).ok();
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), journal_file().c_str()) != 0) ::unlink(tmp.c_str());
}

Status write_file(const std::string& path, std::string_view bytes) {
  ReplaceFile f(path);
  QTRY(f.open());
  QTRY(f.write(bytes.data(), bytes.size()));
  return f.commit();
}

Status copy_file(const std::string& from, const std::string& to) {
  auto in = open_regular(from);
  if (!in) return in.take_err();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } c{*in};
  ReplaceFile f(to);
  QTRY(f.open());
  std::vector<uint8_t> buf(kWriteBlock);
  for (;;) {
    ssize_t n = ::read(c.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(audio::sys_error(errno));
    if (n == 0) break;
    QTRY(f.write(buf.data(), size_t(n)));
  }
  return f.commit();
}

}  // namespace fileio
