#include "base/fileio.h"

#include <dirent.h>
#include <sys/file.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "base/i18n.h"
#include "base/progress.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace fileio {

namespace fs = std::filesystem;

std::string sys_error(int e) { return std::system_category().message(e); }

Result<int> open_regular(const std::string& path) {
  const platform::files::Opened o = platform::files::open_regular(path);
  if (o.not_regular) return errf("{}{}{}", i18n::tr("Not a regular file"), i18n::colon(), path);
  if (o.fd < 0) return err(fileio::sys_error(o.error));
  return o.fd;
}

Result<cfile::Ptr> fopen_regular(const std::string& path) {
  auto fd = open_regular(path);
  if (!fd) return fd.take_err();
  std::FILE* f = ::fdopen(*fd, "rb");
  if (!f) {
    int e = errno;
    ::close(*fd);
    return err(fileio::sys_error(e));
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

Result<int> rewound_copy(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return err(fileio::sys_error(errno));
  if (::lseek(copy, 0, SEEK_SET) < 0) {
    const int e = errno;
    ::close(copy);
    return err(fileio::sys_error(e));
  }
  return copy;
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
  if (std::ferror(f->get())) return err(fileio::sys_error(errno ? errno : EIO));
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
      return err(fileio::sys_error(errno));
    }
    if (w == 0) return err(fileio::sys_error(EIO));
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

void settle_journals(const std::string& dir);

// Temporary files of earlier writes of this target whose writer has died.
void remove_leftovers(const std::string& dir, const std::string& base) {
  settle_journals(dir);  // a commit cut short may need them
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

// A small file of ours written whole and synced before anything depends on it.
Status write_note(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(fileio::sys_error(errno));
  Status st = write_all(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (st.ok() && ::fsync(fd) != 0) st = err(fileio::sys_error(errno));
  if (::close(fd) != 0 && st.ok()) st = err(fileio::sys_error(errno));
  if (!st.ok()) ::unlink(path.c_str());
  return st;
}

// The note beside a copy kept for an in-place write: the file it belongs to.
constexpr const char* kTargetNote = ".target";

std::string saving_dir() { return (platform::paths::cache_dir() / "saving").string(); }

// Writes the bytes of `from` over the existing regular file `to`, in place.
Status copy_back(const std::string& from, const std::string& to) {
  auto in = open_regular(from);
  if (!in) return in.take_err();
  int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  Status st = out >= 0 ? Status() : Status(err(fileio::sys_error(errno)));
  struct stat ost {};
  if (st.ok() && (::fstat(out, &ost) != 0 || !S_ISREG(ost.st_mode))) st = err(fileio::sys_error(EINVAL));
  std::vector<uint8_t> buf(kWriteBlock);
  while (st.ok()) {
    ssize_t n = ::read(*in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = err(fileio::sys_error(errno));
    if (n <= 0) break;
    st = write_all(out, buf.data(), size_t(n));
  }
  ::close(*in);
  if (out >= 0) {
    if (st.ok() && ::fsync(out) != 0) st = err(fileio::sys_error(errno));
    if (::close(out) != 0 && st.ok()) st = err(fileio::sys_error(errno));
  }
  return st;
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
  if (base.empty()) return err(fileio::sys_error(EISDIR));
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
      return err(fileio::sys_error(errno));
    }
    fd_ = fd;
    tmp_ = tmp;
    struct stat st {};
    if (::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      (void)::fchmod(fd_, st.st_mode & 07777);
    return {};
  }
  return err(fileio::sys_error(EEXIST));
}

Status ReplaceFile::open_in_place(int create_errno) {
  struct stat st {};
  if (::stat(target_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(target_.c_str(), W_OK) != 0)
    return err(fileio::sys_error(create_errno));
  std::error_code ec;
  fs::path keep = saving_dir();
  fs::create_directories(keep, ec);
  if (ec) return err(ec.message());
  std::string base = base_of(target_);
  if (base.size() > 200) base.resize(200);
  std::string saved = (keep / fmt::format("{}-{:08x}-{}", ::getpid(), next_tag(), base)).string();
  QTRY(copy_file(target_, saved));
  // The copy is only put back at a later start while the note naming its file
  // is there: the note goes before the target is touched and after it is whole.
  std::error_code aec;
  const std::string whole = fs::absolute(target_, aec).string();
  if (Status st = write_note(saved + kTargetNote, aec ? target_ : whole); !st.ok()) {
    ::unlink(saved.c_str());
    return st;
  }
  saved_ = saved;
  int fd = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    drop_saved();
    return err(fileio::sys_error(e));
  }
  fd_ = fd;
  return {};
}

void ReplaceFile::drop_saved() {
  if (saved_.empty()) return;
  ::unlink((saved_ + kTargetNote).c_str());
  ::unlink(saved_.c_str());
  saved_.clear();
}

// Puts the original back after a failed in-place write; when that fails too,
// the copy and its note stay for the next start.
void ReplaceFile::restore() {
  if (copy_back(saved_, target_).ok()) drop_saved();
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
  return err(fileio::sys_error(e));
}

Status ReplaceFile::flush() {
  QTRY(put(buf_.data(), buf_.size()));
  buf_.clear();
  return {};
}

Status ReplaceFile::write_at(uint64_t offset, const void* data, size_t n) {
  if (fd_ < 0) return err(fileio::sys_error(EBADF));
  if (offset + n > written_ + buf_.size()) return err(fileio::sys_error(EINVAL));
  QTRY(flush());
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd_, p, n, off_t(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return err(fileio::sys_error(w < 0 ? errno : EIO));
    p += w;
    n -= size_t(w);
    offset += uint64_t(w);
  }
  return {};
}

Status ReplaceFile::write(const void* data, size_t n) {
  if (fd_ < 0) return err(fileio::sys_error(EBADF));
  if (WRITE_FAULT)
    if (int e = WRITE_FAULT(target_)) return err(fileio::sys_error(e));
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
  if (fd_ < 0) return err(fileio::sys_error(EBADF));
  QTRY(flush());
  // The data must be on disk before the name points at it, or a crash could leave
  // an empty file where the original was.
  if (::fsync(fd_) != 0) return err(fileio::sys_error(errno));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return err(fileio::sys_error(errno));
  finished_ = true;
  return {};
}

Status ReplaceFile::rename_into_place() {
  if (!saved_.empty()) return {};  // written in place already
  if (RENAME_FAULT)
    if (int e = RENAME_FAULT(target_)) return err(fileio::sys_error(e));
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) return err(fileio::sys_error(errno));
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
  else drop_saved();
  committed_ = true;
  return {};
}

namespace {

constexpr std::string_view kJournalHead = "quillon-commit 1";

// One file of a commit as its journal records it: the target, the temporary
// file that replaces it (by identity, which the rename keeps), and the name the
// earlier file is kept under meanwhile (empty when there was none).
struct Entry {
  std::string target, tmp, kept;
  uint64_t dev = 0, ino = 0;
};

bool same_file(const std::string& p, uint64_t dev, uint64_t ino) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && uint64_t(st.st_dev) == dev && uint64_t(st.st_ino) == ino;
}

std::string journal_text(const std::vector<Entry>& es) {
  std::string t(kJournalHead);
  t += '\0';
  for (const Entry& e : es) t += fmt::format("{}{}{}{}{}{}{}{}{}{}", e.target, '\0', e.tmp, '\0', e.kept, '\0', e.dev, '\0', e.ino, '\0');
  t += "end";
  t += '\0';
  return t;
}

// The entries of a journal; nothing when it was cut short (no rename had begun).
std::optional<std::vector<Entry>> parse_journal(std::string_view t) {
  std::vector<std::string_view> f;
  while (!t.empty()) {
    const size_t z = t.find('\0');
    if (z == std::string_view::npos) return std::nullopt;
    f.push_back(t.substr(0, z));
    t.remove_prefix(z + 1);
  }
  if (f.size() < 2 || f.front() != kJournalHead || f.back() != "end" || (f.size() - 2) % 5 != 0) return std::nullopt;
  std::vector<Entry> es;
  for (size_t i = 1; i + 5 <= f.size() - 1; i += 5) {
    Entry e{std::string(f[i]), std::string(f[i + 1]), std::string(f[i + 2])};
    auto num = [](std::string_view v, uint64_t& out) {
      return std::from_chars(v.data(), v.data() + v.size(), out).ec == std::errc();
    };
    if (e.target.empty() || !num(f[i + 3], e.dev) || !num(f[i + 4], e.ino)) return std::nullopt;
    es.push_back(std::move(e));
  }
  return es;
}

// Brings the files of a commit that was cut short to one side: all new once
// the last file (the one that makes the set whole) is in place, else all as
// they were. Safe to run again after being cut short itself.
void settle(const std::vector<Entry>& es) {
  if (es.empty()) return;
  const Entry& last = es.back();
  if (same_file(last.target, last.dev, last.ino)) {
    for (const Entry& e : es)
      if (!e.kept.empty()) ::unlink(e.kept.c_str());
    return;
  }
  for (const Entry& e : es) {
    struct stat kst {}, tst {};
    if (!e.kept.empty() && ::lstat(e.kept.c_str(), &kst) == 0) {
      if (::lstat(e.target.c_str(), &tst) == 0 && kst.st_dev == tst.st_dev && kst.st_ino == tst.st_ino)
        ::unlink(e.kept.c_str());  // a second name of the file still in place
      else
        (void)::rename(e.kept.c_str(), e.target.c_str());
    } else if (e.kept.empty() && same_file(e.target, e.dev, e.ino)) {
      ::unlink(e.target.c_str());  // a file the commit made where there was none
    }
  }
  for (const Entry& e : es) sync_dir(dir_of(e.target));
}

// The commit journal's name "PID" for a target called `base`: ".BASE.PID-XXXXXXXX.commit"; 0 otherwise.
long journal_pid(std::string_view name) {
  if (!name.starts_with(".") || !name.ends_with(".commit")) return 0;
  std::string part(name.substr(0, name.size() - 7));
  part += ".part";
  return part_pid(part);
}

// Settles the commits in `dir` whose writer is gone.
void settle_journals(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> found;
  const long self = long(::getpid());
  while (dirent* e = ::readdir(d)) {
    const long pid = journal_pid(e->d_name);
    if (pid <= 0 || pid == self || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      found.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  for (const std::string& j : found) {
    auto text = read_capped(j, 64u << 20);
    if (!text) continue;
    if (auto es = parse_journal(*text)) settle(*es);
    ::unlink(j.c_str());
  }
}

}  // namespace

std::function<void(std::string_view step, const std::string& target)> COMMIT_STEP;

Status ReplaceFile::commit_all(const std::vector<ReplaceFile*>& files) {
  for (ReplaceFile* f : files) QTRY(f->finish());
  auto step = [](std::string_view what, const std::string& t) {
    if (COMMIT_STEP) COMMIT_STEP(what, t);
  };
  // The file each replaced target held is kept under a second name until the
  // last file is in place, and a journal beside the last target lists them, so
  // that a commit cut short at any instant is brought, at the next start, to
  // the whole old set or the whole new one. Kept files are never taken for
  // leftovers: only the journal's settling removes them.
  std::vector<Entry> es;
  std::vector<size_t> at;  // index in files of each entry
  for (size_t i = 0; i < files.size(); ++i) {
    ReplaceFile& f = *files[i];
    if (!f.saved_.empty()) continue;  // written in place already
    std::error_code ec;
    auto abs = [&](const std::string& p) {
      const std::string a = fs::absolute(p, ec).string();
      return ec ? p : a;
    };
    struct stat st {};
    if (::stat(f.tmp_.c_str(), &st) != 0) return err(fileio::sys_error(errno));
    Entry e{abs(f.target_), abs(f.tmp_), {}, uint64_t(st.st_dev), uint64_t(st.st_ino)};
    struct stat tst {};
    // A link that is replaced is kept aside the same way (a second link to the link).
    if (::lstat(f.target_.c_str(), &tst) == 0 && (S_ISREG(tst.st_mode) || S_ISLNK(tst.st_mode))) {
      std::string base = base_of(f.target_);
      if (base.size() > 200) base.resize(200);
      e.kept = abs(fmt::format("{}/.{}.{}-{:08x}.old", dir_of(f.target_), base, ::getpid(), next_tag()));
    }
    es.push_back(std::move(e));
    at.push_back(i);
  }
  if (es.empty()) {
    for (ReplaceFile* f : files) f->drop_saved(), f->committed_ = true;
    return {};
  }
  std::string journal;
  {
    std::string base = base_of(es.back().target);
    if (base.size() > 200) base.resize(200);
    journal = fmt::format("{}/.{}.{}-{:08x}.commit", dir_of(es.back().target), base, ::getpid(), next_tag());
    QTRY(write_note(journal, journal_text(es)));
    sync_dir(dir_of(journal));
  }
  std::vector<bool> moved(es.size());
  size_t done = 0;
  Status failed;
  for (; done < es.size(); ++done) {
    ReplaceFile& f = *files[at[done]];
    Entry& e = es[done];
    if (!e.kept.empty()) {
      step("keep", f.target_);
      if (::link(f.target_.c_str(), e.kept.c_str()) != 0) {
        if (::rename(f.target_.c_str(), e.kept.c_str()) != 0) {
          failed = err(fileio::sys_error(errno));
          break;
        }
        moved[done] = true;
      }
    }
    step("rename", f.target_);
    failed = f.rename_into_place();
    if (!failed.ok()) break;
  }
  if (!failed.ok()) {
    // The failed target still holds its file unless it was moved aside.
    if (!es[done].kept.empty()) {
      if (moved[done]) (void)::rename(es[done].kept.c_str(), files[at[done]]->target_.c_str());
      else (void)::unlink(es[done].kept.c_str());
    }
    for (size_t i = done; i-- > 0;) {
      ReplaceFile& f = *files[at[i]];
      if (!es[i].kept.empty()) (void)::rename(es[i].kept.c_str(), f.target_.c_str());
      else (void)::unlink(f.target_.c_str());
    }
    ::unlink(journal.c_str());
    return failed;
  }
  step("settle", es.back().target);
  for (const Entry& e : es) sync_dir(dir_of(e.target));
  for (const Entry& e : es)
    if (!e.kept.empty()) ::unlink(e.kept.c_str());
  ::unlink(journal.c_str());
  for (ReplaceFile* f : files) {
    if (!f->saved_.empty()) f->drop_saved();
    f->committed_ = true;
  }
  return {};
}

void remove_stale_parts(int64_t started) {
  std::lock_guard lk(g_journal_mu);
  auto text = read_capped(journal_file(), 4u << 20);
  if (!text) return;
  std::set<std::string> keep;
  std::vector<std::string> dirs;
  for (std::string_view t = *text; !t.empty();) {
    const size_t e = t.find('\n');
    dirs.emplace_back(t.substr(0, e));
    t = e == std::string_view::npos ? std::string_view() : t.substr(e + 1);
  }
  // A relative folder, from an older journal, names no folder for certain.
  std::erase_if(dirs, [](const std::string& dir) { return dir.empty() || dir[0] != '/'; });
  // Commits cut short first: their temporary files tell which side they reached.
  for (const std::string& dir : dirs) settle_journals(dir);
  const long self = long(::getpid());
  for (const std::string& dir : dirs) {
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

std::vector<std::string> recover_in_place() {
  std::vector<std::string> notes;
  const std::string dir = saving_dir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return notes;
  std::vector<std::string> copies;
  std::set<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    names.insert(std::string(n));
    // "PID-XXXXXXXX-NAME": a copy of a file written in place.
    const size_t dash = n.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 9 || n.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos || n.ends_with(kTargetNote))
      continue;
    const long pid = std::stol(std::string(n.substr(0, dash)));
    if (pid == long(::getpid()) || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      copies.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& c : copies) {
    const std::string copy = dir + "/" + c, note = copy + kTargetNote;
    if (!names.count(c + kTargetNote)) {
      ::unlink(copy.c_str());  // made before the file was touched, or after it was whole
      continue;
    }
    auto target = read_capped(note, 1u << 16);
    if (target && !target->empty() && copy_back(copy, *target).ok()) {
      ::unlink(note.c_str());
      ::unlink(copy.c_str());
      notes.push_back(fmt::format("{}{}{}", i18n::tr("Put back as it was before a save that was cut short"),
                                  i18n::colon(), *target));
    } else {
      notes.push_back(fmt::format("{}{}{}\n{}{}{}", i18n::tr("A save was cut short and this file could not be put back"),
                                  i18n::colon(), target && !target->empty() ? *target : c,
                                  i18n::tr("Its earlier content is kept in"), i18n::colon(), copy));
    }
  }
  // Notes whose copy is gone name nothing.
  for (const std::string& n : names)
    if (n.ends_with(kTargetNote) && !names.count(n.substr(0, n.size() - std::strlen(kTargetNote)))) {
      const std::string pidtext = n.substr(0, n.find('-'));
      if (pidtext.empty() || pidtext.find_first_not_of("0123456789") != std::string::npos || pidtext.size() > 9) continue;
      const long pid = std::stol(pidtext);
      if (pid != long(::getpid()) && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH) ::unlink((dir + "/" + n).c_str());
    }
  return notes;
}

Status write_file(const std::string& path, std::string_view bytes) {
  ReplaceFile f(path);
  QTRY(f.open());
  QTRY(f.write(bytes.data(), bytes.size()));
  return f.commit();
}

Status copy_file(const std::string& from, const std::string& to, bool reports) {
  auto in = open_regular(from);
  if (!in) return in.take_err();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } c{*in};
  ReplaceFile f(to);
  QTRY(f.open());
  std::vector<uint8_t> buf(kWriteBlock);
  struct stat st {};
  const uint64_t total = ::fstat(c.fd, &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
  for (uint64_t done = 0;; ) {
    if (reports && !progress::report(total ? std::min(double(done) / double(total), 1.0) : 0.0))
      return err(progress::STOPPED);
    ssize_t n = ::read(c.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(fileio::sys_error(errno));
    if (n == 0) break;
    QTRY(f.write(buf.data(), size_t(n)));
    done += uint64_t(n);
  }
  return f.commit();
}

bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(fs::absolute(a, ea), ea);
  const fs::path cb = fs::weakly_canonical(fs::absolute(b, eb), eb);
  return !ea && !eb && ca == cb;
}

FileLock lock_beside(const std::string& path, int wait_ms) {
  FileLock l;
  l.fd = platform::files::Fd(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (l.fd.fd < 0) return l;
  for (int waited = 0;; waited += 10) {
    if (::flock(l.fd.fd, LOCK_EX | LOCK_NB) == 0) {
      l.held = true;
      return l;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return l;
    if (waited >= wait_ms) return l;
    ::usleep(10000);
  }
}

}  // namespace fileio
