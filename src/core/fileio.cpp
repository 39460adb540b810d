#include "core/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/audio.h"
#include "core/i18n.h"

namespace fileio {

Result<int> open_regular(const std::string& path) {
  // O_NONBLOCK so opening a FIFO with no writer returns at once.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return err(audio::sys_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return err(audio::sys_error(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return errf("{}: {}", i18n::tr("Not a regular file"), path);
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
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

}  // namespace fileio
