// Little-endian integers appended to a byte vector (RIFF/WAVE headers and chunks).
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

}  // namespace byteorder
