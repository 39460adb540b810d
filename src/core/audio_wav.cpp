// WAV writing: the header layout, sample encoding and replace-on-success files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <semaphore>
#include <system_error>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/audio.h"
#include "core/byteorder.h"
#include "base/fileio.h"
#include "base/progress.h"

namespace audio {

// ---- WAV layout -------------------------------------------------------------

namespace {

size_t sample_bytes(WavSample s) {
  switch (s) {
    case WavSample::U8: return 1;
    case WavSample::I16: return 2;
    case WavSample::I24: return 3;
    case WavSample::I32: return 4;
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

// Past full scale kept; only what no reader can take becomes 0.
inline float finite_or_0(float x) { return std::isfinite(x) ? x : 0.0f; }

// Integers on the reader's scale (2^(bits-1) per full scale), rounded to the
// nearest step, so a sound read from a file writes back the samples it held;
// +1.0 has no step of its own and takes the largest one.
template <int Bits>
inline int32_t to_int(float v) {
  constexpr float scale = float(1 << (Bits - 1));
  return int32_t(std::fmin(std::rint(v * scale), scale - 1.0f));
}

template <WavSample S, bool Clamp = true>
inline void encode(float x, uint8_t* o) {
  float v = Clamp ? clamp1(x) : finite_or_0(x);
  if constexpr (S == WavSample::U8) {
    o[0] = uint8_t(to_int<8>(v) + 128);
  } else if constexpr (S == WavSample::I16) {
    int32_t i = to_int<16>(v);
    o[0] = uint8_t(i);
    o[1] = uint8_t(i >> 8);
  } else if constexpr (S == WavSample::I24) {
    int32_t i = to_int<24>(v);
    o[0] = uint8_t(i);
    o[1] = uint8_t(i >> 8);
    o[2] = uint8_t(i >> 16);
  } else if constexpr (S == WavSample::I32) {
    // Past float's 24 bits of precision: in double, so the top step is exact.
    const uint32_t u = uint32_t(int32_t(std::fmin(std::rint(double(v) * 2147483648.0), 2147483647.0)));
    o[0] = uint8_t(u);
    o[1] = uint8_t(u >> 8);
    o[2] = uint8_t(u >> 16);
    o[3] = uint8_t(u >> 24);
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
template <WavSample S, bool Clamp>
void encode_plane(const float* src, size_t n, size_t ch, uint8_t* out) {
  constexpr size_t B = kBytes<S>;
  const size_t stride = ch * B;
  for (size_t i = 0; i < n; i++) encode<S, Clamp>(src[i], out + i * stride);
}

inline uint32_t le32(uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// Planes read where they are (a buffer's, or another owner's), or converted
// as they are read.
struct Planes {
  Conformed in;
  size_t channels() const { return in.channels(); }
  size_t len() const { return in.len(); }
  uint32_t rate() const { return in.rate(); }
};


// Output bytes per block of frames, and blocks in flight between the threads:
// enough that a thread held up for a moment does not stall the other, little
// enough that the buffers stay in the cache.
constexpr size_t kBlockBytes = 1 << 20;
constexpr size_t kSlots = 4;

// The frames encoded a block at a time, on a worker thread into a ring of
// buffers while this thread writes the blocks already made, so encoding overlaps
// the copies into the file and the disk. `encode(at, n, out)` fills n frames
// from `at`; `spare` bytes past a block are the encoder's to scribble on.
// Lent planes are held only while a block is encoded (false: taken back).
template <class Encode>
Status write_blocks(fileio::ReplaceFile& f, size_t len, size_t frame_bytes, size_t spare, Reading* lent,
                    Encode encode) {
  if (len == 0 || frame_bytes == 0) return {};
  const size_t block = std::max<size_t>(1, kBlockBytes / frame_bytes);
  const size_t blocks = (len + block - 1) / block;
  const size_t slot = block * frame_bytes + spare;
  auto frames_of = [&](size_t k) { return std::min(block, len - k * block); };
  auto fill = [&](size_t k, uint8_t* out) {
    const Reading::Hold h(lent);
    if (h) encode(k * block, frames_of(k), out);
    return bool(h);
  };
  auto inline_all = [&]() -> Status {
    std::vector<uint8_t> buf(slot);
    for (size_t k = 0; k < blocks; k++) {
      if (!progress::report(k, blocks) || !fill(k, buf.data())) return err(progress::STOPPED);
      QTRY(f.write(buf.data(), frames_of(k) * frame_bytes));
    }
    return {};
  };
  if (blocks <= kSlots) return inline_all();
  std::vector<uint8_t> ring(slot * kSlots);
  auto buf = [&](size_t k) { return ring.data() + (k % kSlots) * slot; };
  std::counting_semaphore<> empty(kSlots), full(0);
  std::atomic<bool> stop{false};
  std::thread worker;
  try {
    worker = std::thread([&] {
      for (size_t k = 0; k < blocks; k++) {
        empty.acquire();
        if (stop.load(std::memory_order_relaxed)) return;
        // Taken back: the writer, woken, stops at the block it waits for.
        const bool held = fill(k, buf(k));
        full.release();
        if (!held) return;
      }
    });
  } catch (const std::system_error&) {
    return inline_all();  // no thread to be had: the same work in turn
  }
  Status st;
  for (size_t k = 0; k < blocks; k++) {
    full.acquire();
    // Planes taken back: nothing more is written for them.
    const bool go = progress::report(k, blocks) && !(lent && lent->wanted());
    st = go ? f.write(buf(k), frames_of(k) * frame_bytes) : Status(err(progress::STOPPED));
    // A failed write stops the worker at its next block; the release wakes it.
    if (!st.ok()) stop.store(true, std::memory_order_relaxed);
    empty.release();
    if (!st.ok()) break;
  }
  worker.join();
  return st;
}

#if defined(__x86_64__)
__attribute__((target("ssse3"))) inline __m128i ints_i24(const float* p) {
  __m128 v = _mm_loadu_ps(p);
  v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
  v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f));
  // Rounded to nearest (the default mode), the top step held as in to_int.
  return _mm_cvtps_epi32(_mm_min_ps(_mm_mul_ps(v, _mm_set1_ps(8388608.0f)), _mm_set1_ps(8388607.0f)));
}

__attribute__((target("ssse3"))) inline uint8_t* put_i24(uint8_t* o, __m128i v) {
  const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(v, pack));
  return o + 12;
}

// 24-bit samples of one or two planes (r null for one), four frames at a time:
// the same clamp (NaN as 0), scale and rounding as encode, then each four
// integers' low three bytes packed with one shuffle. Each 16-byte store runs 4
// bytes past its 12. Returns the frames done, a multiple of four.
__attribute__((target("ssse3"))) size_t pack_i24_ssse3(const float* l, const float* r, size_t n, uint8_t* o) {
  size_t i = 0;
  if (!r) {
    for (; i + 4 <= n; i += 4) o = put_i24(o, ints_i24(l + i));
  } else {
    for (; i + 4 <= n; i += 4) {
      const __m128i a = ints_i24(l + i), z = ints_i24(r + i);
      o = put_i24(o, _mm_unpacklo_epi32(a, z));
      o = put_i24(o, _mm_unpackhi_epi32(a, z));
    }
  }
  return i;
}

bool have_ssse3() {
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
  return yes;
}
#endif

// 24-bit frames: mono and stereo through the packing above where the processor
// has it; otherwise (and for the last few frames) in two passes over pieces
// that stay in the cache: each plane to integers (a loop the compiler
// vectorises, with the same clamp, scale and rounding as encode), then the
// integers interleaved with 4-byte stores in rising order, each store's high
// byte overwritten by the next one.
Status write_frames_i24(fileio::ReplaceFile& f, const Planes& b, Reading* lent) {
  const size_t ch = b.channels();
  if (ch == 0) return {};
  const size_t piece = std::max<size_t>(1, (1 << 17) / ch);
  std::vector<int32_t> ints(piece * ch);
  Conformed::Block blk;  // blocks are encoded one at a time
  return write_blocks(f, b.len(), ch * 3, 4, lent, [&](size_t at0, size_t count, uint8_t* o) {
    const float* const* p = b.in.view(at0, at0 + count, blk);
    size_t from = 0;
#if defined(__x86_64__)
    if (ch <= 2 && have_ssse3()) from = pack_i24_ssse3(p[0], ch == 2 ? p[1] : nullptr, count, o);
    o += from * ch * 3;
#endif
    for (size_t done = from; done < count; done += piece) {
      const size_t n = std::min(piece, count - done);
      for (size_t c = 0; c < ch; c++) {
        const float* src = p[c] + done;
        int32_t* dst = ints.data() + c * piece;
        for (size_t i = 0; i < n; i++) dst[i] = to_int<24>(clamp1(src[i]));
      }
      if (ch == 2) {
        const int32_t *l = ints.data(), *r = ints.data() + piece;
        for (size_t i = 0; i < n; i++, o += 6) {
          const uint32_t a = le32(uint32_t(l[i])), z = le32(uint32_t(r[i]));
          std::memcpy(o, &a, 4);
          std::memcpy(o + 3, &z, 4);
        }
      } else {
        for (size_t i = 0; i < n; i++)
          for (size_t c = 0; c < ch; c++, o += 3) {
            const uint32_t a = le32(uint32_t(ints[c * piece + i]));
            std::memcpy(o, &a, 4);
          }
      }
    }
  });
}

template <WavSample S, bool Clamp = true>
Status write_frames(fileio::ReplaceFile& f, const Planes& b, Reading* lent) {
  if constexpr (S == WavSample::I24 && Clamp) return write_frames_i24(f, b, lent);
  constexpr size_t B = kBytes<S>;
  const size_t ch = b.channels();
  Conformed::Block blk;  // blocks are encoded one at a time
  return write_blocks(f, b.len(), ch * B, 0, lent, [&](size_t at, size_t n, uint8_t* out) {
    const float* const* p = b.in.view(at, at + n, blk);
    for (size_t c = 0; c < ch; c++) encode_plane<S, Clamp>(p[c], n, ch, out + c * B);
  });
}

}  // namespace

uint16_t wav_bits(WavSample s) { return uint16_t(sample_bytes(s) * 8); }

WavSample wav_sample(uint16_t bits) {
  switch (bits) {
    case 8: return WavSample::U8;
    case 16: return WavSample::I16;
    case 24: return WavSample::I24;
    default: return WavSample::F32;
  }
}

Result<std::vector<uint8_t>> wav_header(size_t channels, uint32_t rate, WavSample s,
                                        uint64_t frames, uint64_t tail, std::optional<uint32_t> mask) {
  const uint64_t bps = sample_bytes(s);
  const uint16_t bits = wav_bits(s);
  if (channels > 0xFFFF || channels * bps > 0xFFFF)
    return errf("A WAV file cannot hold {} channels", channels);
  const uint64_t align = channels * bps;
  if (uint64_t(rate) * align > 0xFFFFFFFFu) return err("The sample rate is too high for WAV");
  const uint32_t first = uint32_t((uint64_t(1) << std::min<size_t>(channels, 18)) - 1);
  const uint32_t speakers = mask.value_or(first);
  const bool extended = bits > 16 || channels > 2 || speakers != first;
  const uint64_t head = extended ? 68 : 44;
  // Sizes are checked before anything is written: a wrapped size field would make
  // the file unreadable.
  if (frames > (0xFFFFFFFFull - (head - 8)) / (align ? align : 1))
    return err("The file is too large for WAV");
  const uint64_t data = frames * align;
  if (tail > 0xFFFFFFFFull - (head - 8) - data - data % 2) return err("The file is too large for WAV");

  std::vector<uint8_t> h;
  h.reserve(head);
  put_tag(h, "RIFF");
  put_le32(h, uint32_t(head - 8 + data + (tail ? data % 2 + tail : 0)));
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
    put_le32(h, speakers);
    put_le16(h, s == WavSample::F32 ? 3 : 1);
    h.insert(h.end(), std::begin(kGuidTail), std::end(kGuidTail));
  }
  put_tag(h, "data");
  put_le32(h, uint32_t(data));
  return h;
}

namespace {

Status write_planes_into(fileio::ReplaceFile& f, const Planes& b, WavSample s, bool clamp,
                         const std::vector<uint8_t>& tail, Reading* lent = nullptr,
                         std::optional<uint32_t> mask = std::nullopt) {
  const size_t len = b.len();
  auto head = wav_header(b.channels(), b.rate(), s, len, tail.size(), mask);
  QTRY(head);
  QTRY(f.write(head->data(), head->size()));
  switch (s) {
    case WavSample::U8: QTRY(write_frames<WavSample::U8>(f, b, lent)); break;
    case WavSample::I16: QTRY(write_frames<WavSample::I16>(f, b, lent)); break;
    case WavSample::I24: QTRY(write_frames<WavSample::I24>(f, b, lent)); break;
    case WavSample::I32: QTRY(write_frames<WavSample::I32>(f, b, lent)); break;
    case WavSample::F32:
      if (clamp)
        QTRY(write_frames<WavSample::F32>(f, b, lent));
      else
        QTRY((write_frames<WavSample::F32, false>(f, b, lent)));
      break;
  }
  if (!tail.empty()) {
    const uint8_t pad = 0;
    if (uint64_t(len) * b.channels() * sample_bytes(s) % 2) QTRY(f.write(&pad, 1));
    QTRY(f.write(tail.data(), tail.size()));
  }
  return {};
}

Status write_planes(const Planes& b, const std::string& path, WavSample s, const std::vector<uint8_t>& tail,
                    bool clamp, Reading* lent = nullptr, std::optional<uint32_t> mask = std::nullopt) {
  QTRY(wav_header(b.channels(), b.rate(), s, b.len(), tail.size(), mask));
  fileio::ReplaceFile f(path);
  QTRY(f.open());
  QTRY(write_planes_into(f, b, s, clamp, tail, lent, mask));
  // Taken back after the last block: the sound written is no longer the
  // owner's, and the file on disk stays as it was.
  if (lent && lent->wanted()) return err(progress::STOPPED);
  return f.commit();
}

}  // namespace

Result<Conformed> view_of(const Plane* chans, size_t count, uint32_t rate) {
  std::vector<const float*> p(count);
  for (size_t c = 0; c < count; c++) {
    if (chans[c].size() != chans[0].size()) return err("The channels of this sound have different lengths");
    p[c] = chans[c].data();
  }
  return Conformed(p.data(), count, count ? chans[0].size() : 0, rate, count, rate);
}

Status write_wav_into(fileio::ReplaceFile& f, const Buffer& b, WavSample s, bool clamp,
                      const std::vector<uint8_t>& tail) {
  Result<Conformed> in = view_of(b.chans.data(), b.channels(), b.rate);
  QTRY(in);
  return write_planes_into(f, {*in}, s, clamp, tail);
}

Status write_wav_samples(const Buffer& b, const std::string& path, WavSample s,
                         const std::vector<uint8_t>& tail, bool clamp, std::optional<uint32_t> mask) {
  Result<Conformed> in = view_of(b.chans.data(), b.channels(), b.rate);
  QTRY(in);
  return write_wav_samples(*in, path, s, tail, clamp, nullptr, mask);
}

Status write_wav_samples(const Conformed& in, const std::string& path, WavSample s,
                         const std::vector<uint8_t>& tail, bool clamp, Reading* lent, std::optional<uint32_t> mask) {
  return write_planes({in}, path, s, tail, clamp, lent, mask);
}

Status save_wav(const Buffer& b, const std::string& path, bool float_) {
  return write_wav_samples(b, path, float_ ? WavSample::F32 : WavSample::I16);
}

}  // namespace audio
