/*
 * Rasterizes the logo's shapes into RGBA bytes and composes the application icon from that raster.
 * The icon is built in two passes over one buffer: the blurred shadow goes into the alpha channel
 * first, then the logo is blended over it. The second pass reads what the first wrote, so their
 * order matters.
 */
#include "view/widgets_logo.h"

#include <algorithm>
#include <cmath>

#include "view/icon_shapes.h"
#include "view/raster.h"

namespace widgets {

std::vector<uint8_t> wave_logo_rgba(uint32_t size) {
  const float s = float(size);
  return raster::render(size, size, {s / 2, s / 2}, 1.0f, icons::logo(s));
}

std::vector<uint8_t> app_icon_rgba(uint32_t size) {
  const size_t s = size;
  std::vector<uint8_t> out(raster::rgba_bytes(size, size), 0);
  if (s == 0) return out;
  // At size 256 the logo is 206 pixels wide, with a margin of 25 and a shadow drop of 3.
  const size_t n = size_t(std::lround(double(size) * 824.0 / 1024.0));
  const std::vector<uint8_t> logo = wave_logo_rgba(uint32_t(n));
  const size_t off = (s - n) / 2;
  const size_t drop = size_t(std::lround(double(size) * 0.012));
  const uint32_t radius = uint32_t(std::max(float(size) * 0.012f, 1.0f));

  // The shadow: the logo's alpha, lower by `drop`, blurred, at 35 % on black.
  std::vector<float> mask(s * s, 0.0f);
  // Shadow rows pushed past the bottom edge are cut off here.
  for (size_t y = 0; y < n && off + drop + y < s; ++y)
    for (size_t x = 0; x < n; ++x) mask[(off + drop + y) * s + off + x] = float(logo[(y * n + x) * 4 + 3]) / 255.0f;
  raster::box_blur(mask, size, size, radius);
  for (size_t i = 0; i < s * s; ++i) {
    const float a = std::floor(mask[i] * 0.35f * 255.0f);
    out[i * 4 + 3] = uint8_t(std::clamp(a, 0.0f, 255.0f));
  }

  // The logo over it (straight alpha "over").
  for (size_t y = 0; y < n; ++y)
    for (size_t x = 0; x < n; ++x) {
      const uint8_t* src = &logo[(y * n + x) * 4];
      uint8_t* dst = &out[((off + y) * s + off + x) * 4];
      const float u = float(src[3]) / 255.0f, v = float(dst[3]) / 255.0f;
      const float w = u + (1 - u) * v;
      for (int c = 0; c < 3; ++c) {
        // Straight alpha needs the sum divided by the combined alpha; the floor avoids 0 / 0 where
        // both are transparent.
        const float mixed = (u * float(src[c]) + (1 - u) * v * float(dst[c])) / std::max(w, 1e-6f);
        dst[c] = uint8_t(std::clamp(std::round(mixed), 0.0f, 255.0f));
      }
      dst[3] = uint8_t(std::min(std::round(w * 255.0f), 255.0f));
    }
  return out;
}

}  // namespace widgets
