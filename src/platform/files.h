// Opening files for reading: regular files only, and never blocking on a FIFO
// or a device, so a hostile path cannot hang or flood the caller.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace platform::files {

struct Opened {
  int fd = -1;               // blocking again once opened; -1 on failure
  int error = 0;             // errno of a failed open
  bool not_regular = false;  // it exists but is a FIFO, device, socket or folder
};
Opened open_regular(const std::string& path);

// A descriptor owned: closed when it goes out of scope or is reset.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset();
};

// A whole regular file of at most `max_bytes`; none when it cannot be read,
// is no regular file or is larger.
std::optional<std::string> read_regular(const std::string& path, uint64_t max_bytes);

}  // namespace platform::files
