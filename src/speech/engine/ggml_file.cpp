/*
 * Maps a ggml model file, walks its tensor records and widens their data to f32, with a writer for
 * the same layout. The path is map_file, then a Reader over the mapped bytes, then read_tensors
 * with the cursor at the first record, then to_f32 for a record. Records hold positions and sizes
 * but not the data, so the mapping must stay alive while tensors are converted. Offsets count from
 * the start of the reader's span, and to_f32 needs that same span.
 */
#include "speech/engine/ggml_file.h"

#include "base/fileio.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ggml {

bool Reader::i32(int32_t& v) {
  uint32_t u;
  if (!u32(u)) return false;
  std::memcpy(&v, &u, 4);
  return true;
}

// The value is put together byte by byte, so neither the host's byte order nor the cursor's
// alignment matters: 01 02 00 00 reads as 513. With fewer than four bytes left, v and the cursor
// stay as they were.
bool Reader::u32(uint32_t& v) {
  if (remaining() < 4) return false;
  const uint8_t* p = data.data() + pos;
  v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  pos += 4;
  return true;
}

bool Reader::bytes(size_t n, std::string& out) {
  // Comparing n with what is left, instead of adding it to pos, cannot overflow however large n
  // is.
  if (remaining() < n) return false;
  out.assign(reinterpret_cast<const char*>(data.data() + pos), n);
  pos += n;
  return true;
}

bool Reader::skip(size_t n) {
  if (remaining() < n) return false;
  pos += n;
  return true;
}

MappedFile::MappedFile(MappedFile&& o) noexcept : addr(o.addr), size(o.size) {
  o.addr = nullptr;
  o.size = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  // Without this check a self-assignment would unmap the file and then lose its address.
  if (this != &o) {
    this->~MappedFile();
    addr = o.addr;
    size = o.size;
    o.addr = nullptr;
    o.size = 0;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (addr) munmap(addr, size);
  addr = nullptr;
}

Result<MappedFile> map_file(const std::string& path) {
  // Never blocks on a FIFO or reads a device: regular files only.
  auto opened = fileio::open_regular(path);
  if (!opened) return opened.take_err();
  int fd = *opened;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return errf("{} is not a readable file.", path);
  }
  MappedFile f;
  f.size = size_t(st.st_size);
  // mmap refuses a length of zero, so an empty file gets its own message here.
  if (f.size == 0) {
    ::close(fd);
    return errf("{} is empty.", path);
  }
  void* a = mmap(nullptr, f.size, PROT_READ, MAP_PRIVATE, fd, 0);
  // errno is saved before close can change it; the mapping stays valid without the descriptor.
  int e = errno;
  ::close(fd);
  if (a == MAP_FAILED) {
    f.size = 0;
    return errf("Cannot read {}: {}", path, std::strerror(e));
  }
  f.addr = a;
  return f;
}

namespace {

struct BlockInfo {
  int64_t elems;
  size_t bytes;
};

// Block sizes follow from the layouts to_f32 decodes: q5_1 has a 2-byte scale, a 2-byte minimum, 4
// bytes of fifth bits and 16 bytes of nibbles, 24 for 32 values. Codes outside the Type enum are
// refused, which makes the later cast to Type valid.
bool block_info(int32_t code, BlockInfo& b) {
  switch (code) {
    case 0: b = {1, 4}; return true;
    case 1: b = {1, 2}; return true;
    case 2: b = {32, 18}; return true;
    case 3: b = {32, 20}; return true;
    case 6: b = {32, 22}; return true;
    case 7: b = {32, 24}; return true;
    case 8: b = {32, 34}; return true;
    default: return false;
  }
}

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

std::string_view type_name(Type t) {
  switch (t) {
    case Type::f32: return "f32";
    case Type::f16: return "f16";
    case Type::q4_0: return "q4_0";
    case Type::q4_1: return "q4_1";
    case Type::q5_0: return "q5_0";
    case Type::q5_1: return "q5_1";
    case Type::q8_0: return "q8_0";
  }
  return "?";
}

Result<std::vector<TensorInfo>> read_tensors(Reader& r) {
  std::vector<TensorInfo> out;
  while (r.remaining() >= 12) {
    const size_t at = r.pos;
    int32_t n_dims = 0, name_len = 0, code = 0;
    // The loop condition has already ensured 12 bytes, so these three reads cannot fail.
    r.i32(n_dims);
    r.i32(name_len);
    r.i32(code);
    if (n_dims < 0 || n_dims > 4)
      return errf("Damaged model file: tensor record at byte {} has {} dimensions.", at, n_dims);
    BlockInfo blk;
    if (!block_info(code, blk))
      return errf("Unsupported tensor type {} in the record at byte {}.", code, at);
    TensorInfo t;
    t.type = Type(code);
    t.n_dims = n_dims;
    int64_t n = 1;
    for (int i = 0; i < n_dims; i++) {
      int32_t e;
      if (!r.i32(e)) return errf("Truncated model file: tensor record at byte {}.", at);
      if (e <= 0) return errf("Damaged model file: tensor record at byte {} has extent {}.", at, e);
      t.ne[size_t(i)] = e;
      // Tested by division before multiplying, since the product itself could overflow; e is at
      // least 1 here.
      if (n > std::numeric_limits<int64_t>::max() / e)
        return errf("Damaged model file: tensor record at byte {} is too large.", at);
      n *= e;
    }
    t.n_elements = n;
    // The sign is tested first, so the cast cannot turn a negative length into a huge one.
    if (name_len <= 0 || size_t(name_len) > r.remaining() || name_len > 4096)
      return errf("Damaged model file: tensor record at byte {} has a bad name length.", at);
    r.bytes(size_t(name_len), t.name);
    if (t.ne[0] % blk.elems != 0)
      return errf("Damaged model file: tensor {} has rows of {} elements, not a multiple of {}.",
                  t.name, t.ne[0], blk.elems);
    // Rows are whole blocks, so this division is exact. The check below divides the bytes left
    // because blocks times bytes could overflow.
    const uint64_t blocks = uint64_t(n / blk.elems);
    if (blocks > r.remaining() / blk.bytes)
      return errf("Truncated model file: the data of tensor {} goes past the end.", t.name);
    t.nbytes = size_t(blocks) * blk.bytes;
    t.offset = r.pos;
    r.skip(t.nbytes);
    out.push_back(std::move(t));
  }
  // Fewer than a record header's 12 bytes left: padding some writers leave, not a record.
  return out;
}

// Moves the exponent from bias 15 to bias 127, which is exact for finite values: 0x3c00 has
// exponent 15, which becomes 127, giving 1.0.
float f16_to_f32(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ff;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // A subnormal is shifted until its leading bit reaches the implicit place. For h = 1 that
      // takes ten shifts, e ends at 9 and the exponent field is 103, which is 2^-24.
      int e = -1;
      do {
        e++;
        mant <<= 1;
      } while ((mant & 0x400) == 0);
      mant &= 0x3ff;
      bits = sign | uint32_t(127 - 15 - e) << 23 | mant << 13;
    }
  } else if (exp == 31) {
    bits = sign | 0x7f800000u | mant << 13;
  } else {
    bits = sign | (exp + 127 - 15) << 23 | mant << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint16_t f32_to_f16(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint16_t sign = uint16_t((x >> 16) & 0x8000);
  const uint32_t ax = x & 0x7fffffff;
  if (ax >= 0x7f800000) return uint16_t(sign | 0x7c00 | (ax > 0x7f800000 ? 0x200 : 0));
  if (ax >= 0x477ff000) return uint16_t(sign | 0x7c00);  // rounds to infinity
  if (ax < 0x38800000) {
    // Subnormal half (or zero): scale into the 10-bit mantissa with round to nearest even.
    const float a = std::fabs(f) * 16777216.0f;  // 2^24
    // A value just under 2^-14 can round up to 1024, that is 0x400, the smallest normal half, so
    // the carry needs no special case.
    return uint16_t(sign | uint16_t(std::nearbyint(a)));
  }
  // Adding 0xfff plus the lowest kept bit carries on an exact tie (0x1000 in the 13 dropped bits)
  // only when that bit is odd. Subtracting 0x38000000 then lowers the exponent by 112, from bias
  // 127 to 15.
  uint32_t r = ax + 0xfff + ((ax >> 13) & 1);
  return uint16_t(sign | ((r - 0x38000000) >> 13));
}

Status to_f32(std::span<const uint8_t> file, const TensorInfo& t, float* out) {
  if (t.offset > file.size() || t.nbytes > file.size() - t.offset)
    return errf("Tensor {} lies outside the model file.", t.name);
  const uint8_t* p = file.data() + t.offset;
  const int64_t n = t.n_elements;
  switch (t.type) {
    case Type::f32:
      std::memcpy(out, p, size_t(n) * 4);
      return {};
    case Type::f16:
      for (int64_t i = 0; i < n; i++) out[i] = f16_to_f32(rd16(p + 2 * i));
      return {};
    default: break;
  }
  // Block types hold whole blocks of 32, which read_tensors has checked; out needs room for
  // n_elements floats.
  const int64_t nb = n / 32;
  for (int64_t b = 0; b < nb; b++) {
    float* y = out + 32 * b;
    switch (t.type) {
      case Type::q4_0: {
        const uint8_t* q = p + 18 * b;
        const float d = f16_to_f32(rd16(q));
        for (int j = 0; j < 16; j++) {
          // Low nibbles are the first 16 values, high nibbles the next 16. With d = 0.5, byte 0x9f
          // gives 3.5 and 0.5.
          y[j] = float((q[2 + j] & 0x0f) - 8) * d;
          y[j + 16] = float((q[2 + j] >> 4) - 8) * d;
        }
        break;
      }
      case Type::q4_1: {
        const uint8_t* q = p + 20 * b;
        const float d = f16_to_f32(rd16(q)), m = f16_to_f32(rd16(q + 2));
        for (int j = 0; j < 16; j++) {
          y[j] = float(q[4 + j] & 0x0f) * d + m;
          y[j + 16] = float(q[4 + j] >> 4) * d + m;
        }
        break;
      }
      case Type::q5_0:
      case Type::q5_1: {
        const bool has_min = t.type == Type::q5_1;
        const uint8_t* q = p + (has_min ? 24 : 22) * b;
        const float d = f16_to_f32(rd16(q));
        const float m = has_min ? f16_to_f32(rd16(q + 2)) : 0.0f;
        const uint8_t* qh8 = q + (has_min ? 4 : 2);
        // Bit j is the fifth bit of value j, and bit j + 16 that of value j + 16. In q5_0 a nibble
        // of 3 with its fifth bit set is 19, less 16 gives 3.
        const uint32_t qh = uint32_t(qh8[0]) | uint32_t(qh8[1]) << 8 | uint32_t(qh8[2]) << 16 |
                            uint32_t(qh8[3]) << 24;
        const uint8_t* qs = qh8 + 4;
        const int off = has_min ? 0 : 16;
        for (int j = 0; j < 16; j++) {
          const int x0 = int((qs[j] & 0x0f) | (((qh >> j) & 1) << 4)) - off;
          const int x1 = int((qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4)) - off;
          y[j] = float(x0) * d + m;
          y[j + 16] = float(x1) * d + m;
        }
        break;
      }
      case Type::q8_0: {
        const uint8_t* q = p + 34 * b;
        const float d = f16_to_f32(rd16(q));
        // The cast to int8_t keeps the sign: 0xff counts as -1, not 255.
        for (int j = 0; j < 32; j++) y[j] = float(int8_t(q[2 + j])) * d;
        break;
      }
      default: return errf("Unsupported tensor type for {}.", t.name);
    }
  }
  return {};
}

void Writer::i32(int32_t v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  u32(u);
}

void Writer::u32(uint32_t v) {
  for (int i = 0; i < 4; i++) buf.push_back(uint8_t(v >> (8 * i)));
}

void Writer::f32(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  u32(u);
}

void Writer::bytes(std::string_view s) { buf.insert(buf.end(), s.begin(), s.end()); }

// Fields go out in the order read_tensors takes them, with no padding. The number of values must
// equal the product of the extents, which is not checked here.
void Writer::tensor(std::string_view name, std::span<const int64_t> ne, Type type,
                    std::span<const float> values) {
  i32(int32_t(ne.size()));
  i32(int32_t(name.size()));
  i32(int32_t(type));
  for (int64_t e : ne) i32(int32_t(e));
  bytes(name);
  for (float v : values) {
    if (type == Type::f16) {
      const uint16_t h = f32_to_f16(v);
      buf.push_back(uint8_t(h));
      buf.push_back(uint8_t(h >> 8));
    } else {
      f32(v);
    }
  }
}

}  // namespace ggml
