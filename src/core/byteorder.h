// Little-endian integers appended to a byte vector (RIFF/WAVE headers and chunks),
// and big-endian integers read from bytes (MP4/QuickTime boxes, MXF items).
#pragma once
#include <cstdint>
#include <vector>

namespace byteorder {

inline void put_le16(std::vector<uint8_t>& o, uint32_t v) {
  o.push_back(uint8_t(v));
  o.push_back(uint8_t(v >> 8));
}
inline void put_le32(std::vector<uint8_t>& o, uint32_t v) {
  put_le16(o, v & 0xFFFF);
  put_le16(o, v >> 16);
}
inline void put_le64(std::vector<uint8_t>& o, uint64_t v) {
  put_le32(o, uint32_t(v));
  put_le32(o, uint32_t(v >> 32));
}

inline uint32_t get_le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t get_le32(const uint8_t* p) { return get_le16(p) | get_le16(p + 2) << 16; }
inline uint32_t get_be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t get_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t get_be64(const uint8_t* p) { return uint64_t(get_be32(p)) << 32 | get_be32(p + 4); }

}  // namespace byteorder
