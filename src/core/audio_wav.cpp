// WAV writing: the header layout, sample encoding and replace-on-success files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "core/audio.h"
#include "core/byteorder.h"

namespace audio {

std::string sys_error(int e) { return std::system_category().message(e); }

// ---- replace-on-success files ----------------------------------------------

namespace {

constexpr size_t kWriteBlock = 1 << 18;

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

// Saving through a symbolic link replaces the file it points to, not the link.
std::string resolve_link(const std::string& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
  char* real = realpath(p.c_str(), nullptr);
  if (!real) return p;
  std::string r = real;
  std::free(real);
  return r;
}

}  // namespace

ReplaceFile::ReplaceFile(std::string target) : target_(resolve_link(target)) {}

ReplaceFile::~ReplaceFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty() && !committed_) ::unlink(tmp_.c_str());
}

Status ReplaceFile::open() {
  static std::atomic<unsigned> counter{0};
  std::string base = base_of(target_);
  if (base.empty()) return err(sys_error(EISDIR));
  // Keep the temporary name within NAME_MAX however long the target's name is.
  if (base.size() > 200) base.resize(200);
  std::string dir = dir_of(target_);
  for (int attempt = 0; attempt < 100; attempt++) {
    unsigned n = counter.fetch_add(1) ^ unsigned(std::time(nullptr)) * 2654435761u;
    std::string tmp = fmt::format("{}/.{}.{}-{:08x}.part", dir, base, getpid(), n);
    // 0666 so the kernel applies the user's umask, as for any new file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return err(sys_error(errno));
    }
    fd_ = fd;
    tmp_ = tmp;
    struct stat st;
    // A replaced file keeps its permissions.
    if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      (void)::fchmod(fd_, st.st_mode & 07777);
    buf_.reserve(kWriteBlock);
    return {};
  }
  return err(sys_error(EEXIST));
}

Status ReplaceFile::flush() {
  const uint8_t* p = buf_.data();
  size_t left = buf_.size();
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return err(sys_error(errno));
    }
    p += w;
    left -= size_t(w);
  }
  buf_.clear();
  return {};
}

Status ReplaceFile::write(const void* data, size_t n) {
  if (fd_ < 0) return err(sys_error(EBADF));
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Whole blocks go straight to the file, without a copy through the buffer.
  if (buf_.empty() && n >= kWriteBlock) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return err(sys_error(errno));
      }
      p += w;
      n -= size_t(w);
    }
    return {};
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

Status ReplaceFile::commit() {
  if (fd_ < 0) return err(sys_error(EBADF));
  QTRY(flush());
  // The data must be on disk before the name points at it, or a crash could leave
  // an empty file where the original was.
  if (::fsync(fd_) != 0) return err(sys_error(errno));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return err(sys_error(errno));
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) return err(sys_error(errno));
  committed_ = true;
  return {};
}

// ---- WAV layout -------------------------------------------------------------

namespace {

size_t sample_bytes(WavSample s) {
  switch (s) {
    case WavSample::U8: return 1;
    case WavSample::I16: return 2;
    case WavSample::I24: return 3;
    case WavSample::F32: return 4;
  }
  return 4;
}

using byteorder::put_le16;
using byteorder::put_le32;

void put_tag(std::vector<uint8_t>& o, const char* t) { o.insert(o.end(), t, t + 4); }

// KSDATAFORMAT_SUBTYPE_PCM / _IEEE_FLOAT without their first two bytes.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Clamped to -1..1, NaN as 0; written so the compiler can keep it branch-free.
inline float clamp1(float x) {
  float v = x == x ? x : 0.0f;
  v = v < -1.0f ? -1.0f : v;
  return v > 1.0f ? 1.0f : v;
}

template <WavSample S>
constexpr size_t kBytes = S == WavSample::U8 ? 1 : S == WavSample::I16 ? 2 : S == WavSample::I24 ? 3 : 4;

template <WavSample S>
inline void encode(float x, uint8_t* o) {
  float v = clamp1(x);
  if constexpr (S == WavSample::U8) {
    o[0] = uint8_t(int32_t(v * 127.0f) + 128);
  } else if constexpr (S == WavSample::I16) {
    int32_t i = int32_t(v * 32767.0f);
    o[0] = uint8_t(i);
    o[1] = uint8_t(i >> 8);
  } else if constexpr (S == WavSample::I24) {
    int32_t i = int32_t(v * 8388607.0f);
    o[0] = uint8_t(i);
    o[1] = uint8_t(i >> 8);
    o[2] = uint8_t(i >> 16);
  } else {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    o[0] = uint8_t(u);
    o[1] = uint8_t(u >> 8);
    o[2] = uint8_t(u >> 16);
    o[3] = uint8_t(u >> 24);
  }
}

// One plane into every ch-th sample slot of an interleaved block.
template <WavSample S>
void encode_plane(const float* src, size_t n, size_t ch, uint8_t* out) {
  constexpr size_t B = kBytes<S>;
  const size_t stride = ch * B;
  for (size_t i = 0; i < n; i++) encode<S>(src[i], out + i * stride);
}

template <WavSample S>
Status write_frames(ReplaceFile& f, const Buffer& b) {
  constexpr size_t B = kBytes<S>;
  const size_t ch = b.channels(), len = b.len();
  if (ch == 0 || len == 0) return {};
  const size_t block_frames = std::max<size_t>(1, (1 << 18) / (ch * B));
  std::vector<uint8_t> out(block_frames * ch * B);
  for (size_t at = 0; at < len; at += block_frames) {
    const size_t n = std::min(block_frames, len - at);
    for (size_t c = 0; c < ch; c++) encode_plane<S>(b.chans[c].data() + at, n, ch, out.data() + c * B);
    QTRY(f.write(out.data(), n * ch * B));
  }
  return {};
}

}  // namespace

uint16_t wav_bits(WavSample s) { return uint16_t(sample_bytes(s) * 8); }

Result<std::vector<uint8_t>> wav_header(size_t channels, uint32_t rate, WavSample s,
                                        uint64_t frames) {
  const uint64_t bps = sample_bytes(s);
  const uint16_t bits = wav_bits(s);
  if (channels > 0xFFFF || channels * bps > 0xFFFF)
    return errf("A WAV file cannot hold {} channels", channels);
  const uint64_t align = channels * bps;
  if (uint64_t(rate) * align > 0xFFFFFFFFu) return err("The sample rate is too high for WAV");
  const bool extended = bits > 16 || channels > 2;
  const uint64_t head = extended ? 68 : 44;
  // Sizes are checked before anything is written: a wrapped size field would make
  // the file unreadable.
  if (frames > (0xFFFFFFFFull - (head - 8)) / (align ? align : 1))
    return err("The file is too large for WAV");
  const uint64_t data = frames * align;

  std::vector<uint8_t> h;
  h.reserve(head);
  put_tag(h, "RIFF");
  put_le32(h, uint32_t(head - 8 + data));
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  put_le32(h, extended ? 40 : 16);
  put_le16(h, extended ? 0xFFFE : 1);
  put_le16(h, uint32_t(channels));
  put_le32(h, rate);
  put_le32(h, uint32_t(rate * align));
  put_le16(h, uint32_t(align));
  put_le16(h, bits);
  if (extended) {
    put_le16(h, 22);
    put_le16(h, bits);
    size_t m = std::min<size_t>(channels, 18);
    put_le32(h, uint32_t((1u << m) - 1));
    put_le16(h, s == WavSample::F32 ? 3 : 1);
    h.insert(h.end(), std::begin(kGuidTail), std::end(kGuidTail));
  }
  put_tag(h, "data");
  put_le32(h, uint32_t(data));
  return h;
}

Status write_wav_samples(const Buffer& b, const std::string& path, WavSample s) {
  const size_t len = b.len();
  for (const Plane& p : b.chans)
    if (p.size() != len) return err("The channels of this sound have different lengths");
  auto head = wav_header(b.channels(), b.rate, s, len);
  QTRY(head);
  ReplaceFile f(path);
  QTRY(f.open());
  QTRY(f.write(head->data(), head->size()));
  switch (s) {
    case WavSample::U8: QTRY(write_frames<WavSample::U8>(f, b)); break;
    case WavSample::I16: QTRY(write_frames<WavSample::I16>(f, b)); break;
    case WavSample::I24: QTRY(write_frames<WavSample::I24>(f, b)); break;
    case WavSample::F32: QTRY(write_frames<WavSample::F32>(f, b)); break;
  }
  return f.commit();
}

Status save_wav(const Buffer& b, const std::string& path, bool float_) {
  return write_wav_samples(b, path, float_ ? WavSample::F32 : WavSample::I16);
}

}  // namespace audio
