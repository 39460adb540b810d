#include "view/raster.h"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using icons::Blend;
using icons::Cmd;
using icons::Icon;
using icons::Kind;
using icons::Pt;
using icons::Rgb;

struct Px {
  uint8_t r, g, b, a;
  bool operator==(const Px&) const = default;
};
Px at(const std::vector<uint8_t>& img, uint32_t w, uint32_t x, uint32_t y) {
  const uint8_t* p = &img[(size_t(y) * w + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

Cmd box(Pt a, Pt b, Rgb c, Blend blend = Blend::Over) {
  Cmd m;
  m.kind = Kind::RoundRect;
  m.fill = true;
  m.a = a;
  m.b = b;
  m.color = c;
  m.blend = blend;
  return m;
}

TEST(Distance, SignsAndStrokes) {
  // The speaker's concave body, in both windings: the notch at the right is outside.
  Cmd poly;
  poly.kind = Kind::Polygon;
  poly.fill = true;
  poly.pts = {{-9, -3}, {-5, -3}, {1, -8}, {1, 8}, {-5, 3}, {-9, 3}};
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_NEAR(raster::distance(poly, {-7, 0}), -2.0f, 1e-5f);
    EXPECT_NEAR(raster::distance(poly, {-7, -5}), 2.0f, 1e-5f);
    EXPECT_GT(raster::distance(poly, {-4, -6}), 0.0f);
    EXPECT_LT(raster::distance(poly, {0, 6}), 0.0f);
    std::reverse(poly.pts.begin(), poly.pts.end());
  }
  // A stroke measures to its edge: width 2 around a circle of radius 5.
  Cmd ring;
  ring.kind = Kind::Circle;
  ring.a = {1, 1};
  ring.r = 5;
  ring.width = 2;
  EXPECT_NEAR(raster::distance(ring, {1, 1}), 4.0f, 1e-5f);
  EXPECT_NEAR(raster::distance(ring, {6, 1}), -1.0f, 1e-5f);
  ring.fill = true;
  EXPECT_NEAR(raster::distance(ring, {1, 1}), -5.0f, 1e-5f);
  // A rounded box: flat sides, then the corner circle.
  Cmd rr = box({-4, -2}, {4, 2}, {});
  rr.r = 1;
  EXPECT_NEAR(raster::distance(rr, {0, 3}), 1.0f, 1e-5f);
  EXPECT_NEAR(raster::distance(rr, {0, 0}), -2.0f, 1e-5f);
  EXPECT_NEAR(raster::distance(rr, {4, 2}), std::sqrt(2.0f) - 1, 1e-5f);
  // An open polyline has no closing segment.
  Cmd line;
  line.kind = Kind::Polyline;
  line.width = 1;
  line.pts = {{0, 0}, {10, 0}, {10, 10}};
  EXPECT_NEAR(raster::distance(line, {3, 6}), 5.5f, 1e-5f);
  line.closed = true;
  EXPECT_NEAR(raster::distance(line, {3, 6}), 3 / std::sqrt(2.0f) - 0.5f, 1e-5f);
}

TEST(Render, ToolbarGlyphs) {
  constexpr uint32_t W = 28;
  const Px g{196, 196, 196, 255};
  // Play: a filled triangle, transparent around it, half covered on its edge. With
  // the centre at (14.5, 14.5) pixel (x, y) has its centre at glyph point (x-14, y-14).
  auto play = raster::render(W, W, {14.5f, 14.5f}, 1, icons::glyph(Icon::Play, false, true));
  EXPECT_EQ(at(play, W, 12, 13), g);
  EXPECT_EQ(at(play, W, 1, 1), (Px{0, 0, 0, 0}));
  EXPECT_EQ(at(play, W, 26, 14), (Px{0, 0, 0, 0}));
  EXPECT_EQ(at(play, W, 8, 14), (Px{196, 196, 196, 127}));  // on the edge x = -6
  // From here the centre is (14, 14): pixel centres at glyph points (x-13.5, y-13.5).
  // Record selected: a red disc; Cut: rings with empty middles.
  auto rec = raster::render(W, W, {14, 14}, 1, icons::glyph(Icon::Record, true, true));
  EXPECT_EQ(at(rec, W, 14, 14), (Px{235, 50, 50, 255}));
  auto cut = raster::render(W, W, {14, 14}, 1, icons::glyph(Icon::Cut, false, true));
  EXPECT_EQ(at(cut, W, 9, 19).a, 0);     // (-4.5, 5.5), inside the left ring
  EXPECT_EQ(at(cut, W, 12, 19).a, 255);  // (-1.5, 5.5), on it
  // New: the page is an outline only.
  auto page = raster::render(W, W, {14, 14}, 1, icons::glyph(Icon::New, false, true));
  EXPECT_EQ(at(page, W, 7, 13), g);  // (−6.5, −0.5) lies on the left side
  EXPECT_EQ(at(page, W, 14, 14).a, 0);
  // Twice the scale: the same glyph twice as large.
  auto big = raster::render(2 * W, 2 * W, {28, 28}, 2, icons::glyph(Icon::New, false, true));
  EXPECT_EQ(at(big, 2 * W, 15, 27), g);
  EXPECT_EQ(at(big, 2 * W, 28, 28).a, 0);
}

TEST(Render, BlendingAndGroups) {
  // Two half-covering boxes of one colour paint as one shape: half coverage, not
  // three quarters; of two colours the second goes over the first.
  const Rgb red{255, 0, 0}, blue{0, 0, 255};
  auto one = raster::render(1, 1, {0.5f, 0}, 1, {box({-5, -5}, {0, 5}, red), box({-5, -5}, {0, 5}, red)});
  EXPECT_EQ(at(one, 1, 0, 0), (Px{255, 0, 0, 127}));
  auto two = raster::render(1, 1, {0.5f, 0}, 1, {box({-5, -5}, {0, 5}, red), box({-5, -5}, {0, 5}, blue)});
  // alpha 0.75; colour (0.5·blue + 0.25·red) / 0.75.
  EXPECT_EQ(at(two, 1, 0, 0), (Px{85, 0, 170, 191}));
  // Atop paints only where something is, keeping its alpha.
  auto atop = raster::render(2, 1, {0.5f, 0.5f}, 1,
                             {box({-5, -5}, {0, 5}, red), box({0, -5}, {5, 5}, blue, Blend::Atop)});
  EXPECT_EQ(at(atop, 2, 0, 0), (Px{127, 0, 127, 127}));
  EXPECT_EQ(at(atop, 2, 1, 0), (Px{0, 0, 0, 0}));
  // Shapes outside the image and an empty image are harmless.
  EXPECT_EQ(raster::render(3, 3, {100, 100}, 1, icons::glyph(Icon::Stop, false, true)),
            std::vector<uint8_t>(36, 0));
  EXPECT_TRUE(raster::render(0, 5, {0, 0}, 1, icons::glyph(Icon::Stop, false, true)).empty());
  EXPECT_THROW(raster::rgba_bytes(0xffffffffu, 0xffffffffu), std::length_error);
}

TEST(BoxBlur, AveragesOnlyInsideTheImage) {
  std::vector<float> row{3, 0, 0, 0, 6};
  raster::box_blur(row, 5, 1, 1);
  EXPECT_EQ(row, (std::vector<float>{1.5f, 1, 0, 2, 3}));
  // Columns after rows: a single 9 in the corner of a 3 x 3 map, radius 1.
  std::vector<float> m(9, 0);
  m[0] = 9;
  raster::box_blur(m, 3, 3, 1);
  EXPECT_FLOAT_EQ(m[0], 9.0f / 4);
  EXPECT_FLOAT_EQ(m[1], 9.0f / 6);
  EXPECT_FLOAT_EQ(m[4], 1.0f);
  EXPECT_FLOAT_EQ(m[8], 0.0f);
}

}  // namespace
