// 8-bit RGBA PNG files (straight alpha, top row first), through libpng.
#pragma once
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/result.h"

namespace pngfile {

struct Rgba {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> px;  // width * height * 4 bytes
};

// Writes the pixels; `px` must hold width * height * 4 bytes.
Status write_rgba(const std::filesystem::path& path, uint32_t width, uint32_t height,
                  const uint8_t* px);
inline Status write_rgba(const std::filesystem::path& path, const Rgba& img) {
  return write_rgba(path, img.width, img.height, img.px.data());
}

// Reads any PNG and converts it to 8-bit RGBA.
Result<Rgba> read_rgba(const std::filesystem::path& path);

// The picture's size from its header, without decoding the pixels.
struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
};
Result<Size> read_size(const std::filesystem::path& path);

}  // namespace pngfile
