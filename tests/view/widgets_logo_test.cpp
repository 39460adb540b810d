/*
 * Compares the pixels of the wave logo and the application icon with slow reference versions
 * worked out in double precision. reference_logo computes one pixel from its formulas, while
 * reference_icon builds a whole icon around logo pixels it is given. The icon test feeds it the
 * real logo, so a mismatch there points to the shadow or the blending rather than to the logo.
 * expect_close allows for rounding, and a few chosen pixels are also checked for exact values.
 */
#include "view/widgets_logo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "view/icon_shapes.h"

namespace {

using Px = std::array<int, 4>;

// Rows run from the top with four bytes per pixel. Nothing checks the range, so callers assert the
// image size first.
Px at(const std::vector<uint8_t>& img, uint32_t size, uint32_t x, uint32_t y) {
  const uint8_t* p = &img[(size_t(y) * size + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// The logo's pixel formulas written out directly, in double precision.
Px reference_logo(uint32_t size, uint32_t x, uint32_t y) {
  // Pixels are sampled at their centres, hence the added half.
  const double s = size, px = x + 0.5, py = y + 0.5, c = s / 2;
  // Coverage of a centred square with half side h and corner radius r, from the signed distance d
  // to its edge: 1 from half a pixel inside, 0 from half a pixel outside. At size 64, pixel (1,
  // 32) has d = -1.5 for the outer shape and 1.06 for the inner one, so it shows only the rim.
  auto rounded = [&](double h, double r) {
    const double qx = std::fabs(px - c) - (h - r), qy = std::fabs(py - c) - (h - r);
    const double d = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
    return std::clamp(0.5 - d, 0.0, 1.0);
  };
  const double a1 = rounded(0.5 * s, 0.24 * s);
  if (a1 == 0) return {0, 0, 0, 0};
  const double a2 = rounded(0.46 * s, 0.21 * s);
  // Nine equal slots share 70 % of the width, and a bar fills 58 % of its slot. At size 64 that
  // makes a bar 2.887 wide.
  const double w = (0.7 * s / 9) * 0.58;
  double b = 0;
  for (int i = 0; i < 9; ++i) {
    const double cx = 0.15 * s + 0.7 * s * (i + 0.5) / 9;
    // Never less than half the width, so a very low bar becomes a round dot and hh - w / 2 below
    // cannot go negative.
    const double hh = std::max(double(icons::LOGO_BARS[size_t(i)]) * 0.32 * s, w / 2);
    const double dy = std::max(std::fabs(py - c) - (hh - w / 2), 0.0);
    // The largest coverage counts, so bars are joined and not added up.
    b = std::max(b, std::clamp(w / 2 - std::sqrt(dy * dy + (px - cx) * (px - cx)) + 0.5, 0.0, 1.0));
  }
  const double inner[3] = {62, 170, 118}, outer[3] = {28, 96, 68};
  Px out;
  for (int k = 0; k < 3; ++k) {
    const double bg = a2 * inner[k] + (1 - a2) * outer[k];
    out[size_t(k)] = int(std::min(std::floor(b * 255 + (1 - b) * bg), 255.0));
  }
  // Only the outer shape sets the alpha; the colours above are not multiplied by it.
  out[3] = int(std::min(std::floor(a1 * 255), 255.0));
  return out;
}

// The application icon's steps written out directly over a given logo.
std::vector<uint8_t> reference_icon(uint32_t size, const std::vector<uint8_t>& logo, uint32_t n) {
  // At 256 with a logo of 206 the margin is 25 and the shadow drops by 3. At 16 the drop rounds to
  // 0, but the blur radius below stays at least 1.
  const size_t s = size, off = (s - n) / 2, drop = size_t(std::lround(s * 0.012));
  const long r = std::max(long(s * 0.012), 1L);
  std::vector<double> mask(s * s, 0), rows(s * s, 0);
  for (size_t y = 0; y < n && off + drop + y < s; ++y)
    for (size_t x = 0; x < n; ++x) mask[(off + drop + y) * s + off + x] = logo[(y * n + x) * 4 + 3] / 255.0;
  for (long y = 0; y < long(s); ++y)
    for (long x = 0; x < long(s); ++x) {
      // Box blur along the row, then along the column further down. At the borders the window is
      // cut short and divided by the pixels it really has.
      double sum = 0;
      int cnt = 0;
      for (long j = std::max(0L, x - r); j <= std::min(long(s) - 1, x + r); ++j) sum += mask[size_t(y) * s + size_t(j)], cnt++;
      rows[size_t(y) * s + size_t(x)] = sum / cnt;
    }
  std::vector<uint8_t> out(s * s * 4, 0);
  for (long y = 0; y < long(s); ++y)
    for (long x = 0; x < long(s); ++x) {
      double sum = 0;
      int cnt = 0;
      for (long i = std::max(0L, y - r); i <= std::min(long(s) - 1, y + r); ++i) sum += rows[size_t(i) * s + size_t(x)], cnt++;
      out[(size_t(y) * s + size_t(x)) * 4 + 3] = uint8_t(std::min(std::floor(sum / cnt * 0.35 * 255), 255.0));
    }
  for (size_t y = 0; y < n; ++y)
    for (size_t x = 0; x < n; ++x) {
      const uint8_t* src = &logo[(y * n + x) * 4];
      uint8_t* dst = &out[((off + y) * s + off + x) * 4];
      // Logo over shadow with straight alpha: colours are weighted by their alphas and divided by
      // the combined one. The small floor in the division covers pixels where both are clear.
      const double u = src[3] / 255.0, v = dst[3] / 255.0, w = u + (1 - u) * v;
      for (int k = 0; k < 3; ++k)
        dst[k] = uint8_t(std::clamp(std::round((u * src[k] + (1 - u) * v * dst[k]) / std::max(w, 1e-6)), 0.0, 255.0));
      dst[3] = uint8_t(std::min(std::round(w * 255), 255.0));
    }
  return out;
}

// Channels may differ by one where a value falls on a whole number; the colour of
// a pixel with (almost) no alpha does not count.
void expect_close(const Px& got, const Px& want, uint32_t x, uint32_t y) {
  EXPECT_LE(std::abs(got[3] - want[3]), 1) << x << "," << y;
  if (want[3] <= 1) return;
  for (size_t k = 0; k < 3; ++k) EXPECT_LE(std::abs(got[k] - want[k]), 1) << x << "," << y << " channel " << k;
}

TEST(WaveLogo, FollowsThePixelFormulas) {
  for (uint32_t size : {1u, 13u, 16u, 64u, 101u, 256u}) {
    SCOPED_TRACE(size);
    const auto img = widgets::wave_logo_rgba(size);
    ASSERT_EQ(img.size(), size_t(size) * size * 4);
    for (uint32_t y = 0; y < size; ++y)
      for (uint32_t x = 0; x < size; ++x) expect_close(at(img, size, x, y), reference_logo(size, x, y), x, y);
  }
  EXPECT_TRUE(widgets::wave_logo_rgba(0).empty());
}

TEST(WaveLogo, CornersRimAndBars) {
  for (uint32_t size : {16u, 17u, 64u, 1024u}) {
    const auto img = widgets::wave_logo_rgba(size);
    for (auto [x, y] : {std::pair{0u, 0u}, {size - 1, 0u}, {0u, size - 1}, {size - 1, size - 1}})
      EXPECT_EQ(at(img, size, x, y), (Px{0, 0, 0, 0})) << size;
  }
  const auto img = widgets::wave_logo_rgba(64);
  EXPECT_EQ(at(img, 64, 32, 32), (Px{255, 255, 255, 255}));  // the middle bar
  EXPECT_EQ(at(img, 64, 1, 32), (Px{28, 96, 68, 255}));      // the darker rim
  EXPECT_EQ(at(img, 64, 32, 5), (Px{62, 170, 118, 255}));    // above the middle bar
  // Right edge of the middle bar (centre 32, half width 1.44356): coverage 0.44356.
  EXPECT_EQ(at(img, 64, 33, 20), (Px{147, 207, 178, 255}));
}

TEST(AppIcon, LogoOverABlurredLowerShadow) {
  for (uint32_t size : {16u, 32u, 256u}) {
    SCOPED_TRACE(size);
    // 16 gives 13, 32 gives 26 and 256 gives 206. This has to match the logo size inside the icon.
    const uint32_t n = uint32_t(std::lround(size * 824.0 / 1024.0));
    const auto icon = widgets::app_icon_rgba(size);
    const auto want = reference_icon(size, widgets::wave_logo_rgba(n), n);
    ASSERT_EQ(icon.size(), want.size());
    for (uint32_t y = 0; y < size; ++y)
      for (uint32_t x = 0; x < size; ++x) expect_close(at(icon, size, x, y), at(want, size, x, y), x, y);
  }
  // At 256 the 206-pixel logo sits at offset 25; its opaque pixels come through.
  const auto icon = widgets::app_icon_rgba(256);
  const auto logo = widgets::wave_logo_rgba(206);
  EXPECT_EQ(at(icon, 256, 25 + 103, 25 + 103), at(logo, 206, 103, 103));
  EXPECT_EQ(at(icon, 256, 25 + 103, 25 + 103), (Px{255, 255, 255, 255}));
  EXPECT_EQ(at(icon, 256, 25 + 2, 25 + 103), (Px{28, 96, 68, 255}));
  // The shadow lies 3 pixels lower, blurred over 7 rows: nothing just above the logo,
  // 6, 5 and 3 of 7 rows of the mask below it (at 35 % of 255).
  EXPECT_EQ(at(icon, 256, 128, 24), (Px{0, 0, 0, 0}));
  // The shadow's mask fills rows 28 to 233. The window around row 231 is 228 to 234 and holds six
  // of them: 6 / 7 * 0.35 * 255 = 76.5, cut to 76.
  EXPECT_EQ(at(icon, 256, 128, 231), (Px{0, 0, 0, 76}));
  EXPECT_EQ(at(icon, 256, 128, 232), (Px{0, 0, 0, 63}));
  EXPECT_EQ(at(icon, 256, 128, 234), (Px{0, 0, 0, 38}));
  EXPECT_EQ(at(icon, 256, 128, 238), (Px{0, 0, 0, 0}));
  EXPECT_TRUE(widgets::app_icon_rgba(0).empty());
  EXPECT_EQ(widgets::app_icon_rgba(1).size(), 4u);
}

}  // namespace
