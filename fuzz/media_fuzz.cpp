// Feeds one input to every media reader as a file (an in-memory file reached
// through /proc) and to the Sony XML parser as text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/i18n.h"
#include "core/media.h"

namespace media {
// The real channel word lives with the media opening code, which is not built here.
__attribute__((weak)) std::string chan_word(size_t channels) { return std::to_string(channels) + " ch"; }
}  // namespace media

namespace {

void check(const media::Media& m) {
  if (m.tracks.empty() || m.tracks.size() != m.buffers.size()) std::abort();
  for (size_t i = 0; i < m.buffers.size(); i++) {
    const auto& b = m.buffers[i];
    if (b.chans.empty() || b.chans.size() != m.tracks[i].channels || b.rate != m.tracks[i].rate) std::abort();
    for (const auto& p : b.chans)
      if (p.empty() || p.size() != b.chans[0].size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  media::sony_xml(std::string_view(reinterpret_cast<const char*>(data), size));
  int fd = memfd_create("media", 0);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (auto m = media::mxf::open(path)) check(*m);
  if (auto m = media::mp4_pcm::open(path)) check(*m);
  media::mp4_timecode(path);
  media::sony_timecode(path);
  close(fd);
  return 0;
}
