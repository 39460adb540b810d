/*
 * Checks the icon shapes as plain data, with nothing drawn. Triangulation is judged by covered
 * area and triangle count, whichever way round the points run. The glyphs are then asked for by
 * icon, a selected flag and an enabled flag, and their commands are checked for colour, for enough
 * points and for parts that must meet. Exact command and point positions matter in the last tests,
 * so a change in a glyph's drawing order shows up there.
 */
#include "view/icon_shapes.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

using icons::Icon;
using icons::Kind;
using icons::Pt;
using icons::Rgb;

// Half the cross product of two edges is a triangle's area. Taking the absolute value of each one
// keeps flipped triangles from cancelling others, so an overlap makes the sum too large and a gap
// makes it too small.
float tri_area_sum(const std::vector<Pt>& p) {
  float sum = 0;
  for (const auto& t : icons::triangulate(p)) {
    const Pt &a = p[t[0]], &b = p[t[1]], &c = p[t[2]];
    sum += std::fabs((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x)) * 0.5f;
  }
  return sum;
}

TEST(Triangulate, CoversConcavePolygonsOfEitherWinding) {
  const std::vector<Pt> speaker{{-9, -3}, {-5, -3}, {1, -8}, {1, 8}, {-5, 3}, {-9, 3}};
  const std::vector<Pt> ell{{0, 0}, {10, 0}, {10, 2}, {2, 2}, {2, 10}, {0, 10}};
  const std::vector<Pt> tri{{-9, 8}, {9, -8}, {9, 8}};
  for (auto poly : {speaker, ell, tri}) {
    // signed_area2 gives twice the area, with a sign that depends on the winding. The L shape
    // comes to 10 x 2 + 2 x 8 = 36.
    const float area = std::fabs(icons::signed_area2(poly)) * 0.5f;
    EXPECT_NEAR(tri_area_sum(poly), area, 1e-3f);
    // A simple polygon of n points splits into n - 2 triangles: four for the six-pointed speaker,
    // one for the triangle.
    EXPECT_EQ(icons::triangulate(poly).size(), poly.size() - 2);
    std::reverse(poly.begin(), poly.end());
    EXPECT_NEAR(tri_area_sum(poly), area, 1e-3f);
  }
  EXPECT_TRUE(icons::triangulate({{0, 0}, {1, 1}}).empty());
  // Collinear points give no triangles rather than a hang.
  EXPECT_TRUE(icons::triangulate({{0, 0}, {1, 0}, {2, 0}, {3, 0}}).empty());
}

bool uses(const std::vector<icons::Cmd>& cmds, Rgb c) {
  for (const auto& m : cmds)
    if (m.color == c) return true;
  return false;
}

TEST(Glyphs, EveryIconHasShapesInItsStateColours) {
  for (size_t i = 0; i < icons::ICON_COUNT; ++i) {
    const Icon icon = Icon(i);
    const auto on = icons::glyph(icon, false, true);
    // Disabling may change colours but not the number of commands.
    const auto off = icons::glyph(icon, false, false);
    ASSERT_FALSE(on.empty()) << i;
    EXPECT_EQ(on.size(), off.size()) << i;
    // A disabled glyph never shows the enabled grey.
    EXPECT_FALSE(uses(off, icons::GLYPH)) << i;
    for (const auto& m : on) {
      if (m.kind == Kind::Polygon) {
        EXPECT_GE(m.pts.size(), 3u) << i;
        EXPECT_TRUE(m.fill) << i;
      }
      if (m.kind == Kind::Polyline) {
        EXPECT_GE(m.pts.size(), 2u) << i;
      }
    }
  }
}

TEST(Glyphs, FixedAndSelectedColours) {
  const Rgb green{100, 220, 140}, blue{70, 150, 230};
  for (bool en : {true, false}) {
    // These two keep their colour even when disabled, unlike Play, which turns green only when
    // selected.
    EXPECT_TRUE(uses(icons::glyph(Icon::Pause, false, en), green));
    EXPECT_TRUE(uses(icons::glyph(Icon::Sidebar, false, en), blue));
  }
  EXPECT_TRUE(uses(icons::glyph(Icon::Play, true, true), green));
  EXPECT_FALSE(uses(icons::glyph(Icon::Play, false, true), green));
  EXPECT_EQ(icons::glyph(Icon::Record, true, true)[0].color, (Rgb{235, 50, 50}));
  EXPECT_EQ(icons::glyph(Icon::Record, false, true)[0].color, (Rgb{140, 26, 26}));
  EXPECT_EQ(icons::glyph(Icon::Record, false, false)[0].color, icons::GLYPH_OFF);
}

TEST(Glyphs, ArcsEndWhereTheArrowSits) {
  // Undo's arrow head hangs on the arc's first point, Reverse's on its last.
  const auto undo = icons::glyph(Icon::Undo, false, true);
  ASSERT_EQ(undo.size(), 2u);
  ASSERT_EQ(undo[0].pts.size(), 17u);
  // The arc starts 27 degrees (0.15 pi) above the left end of a radius of 7, so x is about -6.24
  // and the arrow's first point lies near -5.24.
  const Pt p = undo[0].pts.front();
  EXPECT_NEAR(p.x, -7 * std::cos(0.15f * 3.14159265f), 1e-4f);
  EXPECT_NEAR(undo[1].pts[0].x, p.x + 1, 1e-4f);
  EXPECT_NEAR(undo[1].pts[0].y, p.y - 6, 1e-4f);
  const auto rev = icons::glyph(Icon::Reverse, false, true);
  ASSERT_EQ(rev[0].pts.size(), 15u);
  EXPECT_NEAR(rev[1].pts[2].x, rev[0].pts.back().x, 1e-4f);
  EXPECT_NEAR(rev[1].pts[2].y, rev[0].pts.back().y + 4, 1e-4f);
}

}  // namespace
