/*
 * Opens a path without blocking, accepts it only if it is a regular file, and reads it whole up to
 * a size limit.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::files {

Opened open_regular(const std::string& path) {
  Opened o;
  // O_NONBLOCK so opening a FIFO with no writer returns at once.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    o.error = errno;
    return o;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    o.error = errno;
    ::close(fd);
    return o;
  }
  // Checked on the open descriptor rather than the path, so the file tested is the one that gets
  // read.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    o.not_regular = true;
    return o;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  o.fd = fd;
  return o;
}

std::optional<std::string> read_regular(const std::string& path, uint64_t max_bytes) {
  const Opened o = open_regular(path);
  if (o.fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(o.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The error test comes first because a negative n would convert to a huge unsigned number. A
    // file of exactly max_bytes passes.
    if (n < 0 || out.size() + uint64_t(n) > max_bytes) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(o.fd);
  if (!ok) return std::nullopt;
  return out;
}

void Fd::reset() {
  if (fd >= 0) ::close(fd);
  // Makes a second reset, or the destructor after it, harmless.
  fd = -1;
}

}  // namespace platform::files
