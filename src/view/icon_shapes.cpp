/*
 * Builds small vector pictures as lists of drawing commands and paints nothing itself. Helpers
 * fill in one Cmd each, and glyph, logo and file_glyph string them together around the origin,
 * with y growing downward. The order within a list matters, because several pictures lay a later
 * shape over an earlier one. triangulate stands apart: it splits an outline into triangles given
 * as indices into its points, and relies on signed_area2 to learn which way the outline turns.
 */
#include "view/icon_shapes.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace icons {
namespace {

constexpr Rgb GREEN{100, 220, 140};
constexpr Rgb BLUE{70, 150, 230};
constexpr float PI = std::numbers::pi_v<float>;

Cmd line(Pt a, Pt b, Rgb c, float w = STROKE) {
  Cmd m;
  m.kind = Kind::Polyline;
  m.pts = {a, b};
  m.width = w;
  m.color = c;
  return m;
}
// With `closed` the last point is joined to the first, so outlines list each corner once.
Cmd poly(std::vector<Pt> pts, Rgb c, bool closed, float w = STROKE) {
  Cmd m;
  m.kind = Kind::Polyline;
  m.pts = std::move(pts);
  m.closed = closed;
  m.width = w;
  m.color = c;
  return m;
}
// Outlines need not be convex: the speaker's body below has inward corners, the kind of shape
// triangulate can split.
Cmd filled(std::vector<Pt> pts, Rgb c) {
  Cmd m;
  m.kind = Kind::Polygon;
  m.fill = true;
  m.pts = std::move(pts);
  m.color = c;
  return m;
}
Cmd rect(Pt a, Pt b, float r, Rgb c, bool fill, float w = STROKE) {
  Cmd m;
  m.kind = Kind::RoundRect;
  m.a = a;
  m.b = b;
  m.r = r;
  m.color = c;
  m.fill = fill;
  m.width = w;
  return m;
}
// The centre travels in `a`, the field that holds a corner for rectangles; `b` stays unset.
Cmd circle(Pt c0, float r, Rgb c, bool fill, float w = STROKE) {
  Cmd m;
  m.kind = Kind::Circle;
  m.a = c0;
  m.r = r;
  m.color = c;
  m.fill = fill;
  m.width = w;
  return m;
}
Pt add(Pt a, float dx, float dy) { return {a.x + dx, a.y + dy}; }

// The handle starts 4.8 out on both axes, about 6.8 from the centre and so just beyond the lens
// radius of 6.5. The zoom signs in glyph use the same centre and must move along with it.
void magnifier(std::vector<Cmd>& out, Rgb g) {
  const Pt l{-2, -2};
  out.push_back(circle(l, 6.5f, g, false));
  out.push_back(line(add(l, 4.8f, 4.8f), add(l, 10, 10), g, 2.6f));
}

}  // namespace

// `selected` matters only to Play and Record. Pause and Sidebar have fixed colours and look the
// same whatever the flags.
std::vector<Cmd> glyph(Icon icon, bool selected, bool enabled) {
  const Rgb g = enabled ? GLYPH : GLYPH_OFF;
  std::vector<Cmd> o;
  switch (icon) {
    case Icon::New:
      o.push_back(poly({{-6.5f, -8.5f}, {1.5f, -8.5f}, {6.5f, -3.5f}, {6.5f, 8.5f}, {-6.5f, 8.5f}},
                       g, true));
      break;
    case Icon::Open:
      o.push_back(poly({{-9, -6}, {-3, -6}, {-1, -4}, {8, -4}, {8, 6}, {-9, 6}}, g, true));
      break;
    case Icon::Save:
      o.push_back(rect({-7.5f, -7.5f}, {7.5f, 7.5f}, 2, g, false));
      o.push_back(rect({-3.5f, -7.5f}, {3.5f, -2.5f}, 0, g, true));
      break;
    case Icon::Undo:
    case Icon::Redo: {
      // Undo is Redo mirrored: each x offset, in the arc and in the arrowhead, is multiplied by
      // sx.
      const float sx = icon == Icon::Undo ? -1.f : 1.f;
      std::vector<Pt> arc;
      for (int i = 0; i <= 16; ++i) {
        // Runs from 0.15π to 1.6π, about 27° to 288°. The minus sign on y makes the angle turn
        // anticlockwise on screen for Redo, and the arrowhead sits at the start of the arc.
        const float t = (0.15f + 1.45f * float(i) / 16.f) * PI;
        arc.push_back({sx * 7 * std::cos(t), -7 * std::sin(t)});
      }
      const Pt p = arc.front();
      o.push_back(poly(arc, g, false));
      o.push_back(filled({{p.x - sx, p.y - 6}, {p.x + 4 * sx, p.y + 1}, {p.x - 4 * sx, p.y + 1}}, g));
      break;
    }
    case Icon::Cut:
      o.push_back(circle({-4.5f, 6}, 3, g, false));
      o.push_back(circle({4.5f, 6}, 3, g, false));
      // Each blade leans towards the other side, so the two cross at x = 0, a little above the
      // middle.
      o.push_back(line({-3, 3.5f}, {5, -9}, g));
      o.push_back(line({3, 3.5f}, {-5, -9}, g));
      break;
    case Icon::Copy:
      o.push_back(rect({-8, -8}, {3, 4}, 2, g, false));
      // A dark fill hides the rear sheet's lines where the front sheet covers them. It has to stay
      // between the two outlines.
      o.push_back(rect({-3, -3}, {8, 9}, 2, {30, 30, 30}, true));
      o.push_back(rect({-3, -3}, {8, 9}, 2, g, false));
      break;
    case Icon::Paste:
      o.push_back(rect({-6.5f, -6.5f}, {6.5f, 8.5f}, 2, g, false));
      o.push_back(rect({-3.5f, -8.5f}, {3.5f, -4.5f}, 1, g, true));
      break;
    case Icon::Delete:
      o.push_back(line({-8, -6}, {8, -6}, g));
      o.push_back(line({-3, -8.5f}, {3, -8.5f}, g));
      o.push_back(poly({{-6, -6}, {-5, 8}, {5, 8}, {6, -6}}, g, false));
      for (float x : {-2.5f, 0.f, 2.5f}) o.push_back(line({x, -3}, {x, 5.5f}, g, 1.0f));
      break;
    case Icon::Trim:
      o.push_back(poly({{-5, -10}, {-5, 5}, {10, 5}}, g, false));
      // The first angle turned by 180° about the origin; change both together to keep the frame
      // even.
      o.push_back(poly({{-10, -5}, {5, -5}, {5, 10}}, g, false));
      break;
    case Icon::FadeIn:
      o.push_back(filled({{-9, 8}, {9, -8}, {9, 8}}, g));
      break;
    case Icon::FadeOut:
      o.push_back(filled({{-9, -8}, {9, 8}, {-9, 8}}, g));
      break;
    case Icon::Normalize:
      o.push_back(line({-8, -9}, {8, -9}, g));
      o.push_back(line({-8, 9}, {8, 9}, g));
      o.push_back(line({0, -6}, {0, 6}, g));
      o.push_back(filled({{-4, -3}, {0, -8}, {4, -3}}, g));
      o.push_back(filled({{-4, 3}, {4, 3}, {0, 8}}, g));
      break;
    case Icon::Reverse: {
      std::vector<Pt> arc;
      for (int i = 0; i <= 14; ++i) {
        // From 0.5π at the bottom, through the left and the top, to 1.7π, which ends near (4.1,
        // -5.7). The arrowhead there points down.
        const float t = (0.5f + 1.2f * float(i) / 14.f) * PI;
        arc.push_back({7 * std::cos(t), 7 * std::sin(t)});
      }
      const Pt p = arc.back();
      o.push_back(poly(arc, g, false));
      o.push_back(filled({{p.x - 5, p.y - 3}, {p.x + 4, p.y - 3}, {p.x, p.y + 4}}, g));
      break;
    }
    case Icon::GoStart:
      o.push_back(filled({{-11, 0}, {0, -8}, {0, 8}}, g));
      // This tip reaches back to x = -1, past the first triangle's edge at 0, so no gap shows.
      // GoEnd mirrors both triangles.
      o.push_back(filled({{-1, 0}, {10, -8}, {10, 8}}, g));
      break;
    case Icon::GoEnd:
      o.push_back(filled({{-10, -8}, {1, 0}, {-10, 8}}, g));
      o.push_back(filled({{0, -8}, {11, 0}, {0, 8}}, g));
      break;
    case Icon::Play:
      o.push_back(filled({{-6, -10}, {10, 0}, {-6, 10}}, selected ? GREEN : g));
      break;
    case Icon::Pause:
      o.push_back(rect({-6.25f, -9}, {-1.75f, 9}, 1, GREEN, true));
      o.push_back(rect({1.75f, -9}, {6.25f, 9}, 1, GREEN, true));
      break;
    case Icon::Stop:
      o.push_back(rect({-7.5f, -7.5f}, {7.5f, 7.5f}, 1, g, true));
      break;
    case Icon::Record: {
      // `selected` is tested first, so a selected button is bright red even when disabled.
      const Rgb c = selected ? Rgb{235, 50, 50} : enabled ? Rgb{140, 26, 26} : GLYPH_OFF;
      o.push_back(circle({0, 0}, 9, c, true));
      break;
    }
    case Icon::Stats:
      o.push_back(circle({0.5f, -8}, 1.8f, g, true));
      o.push_back(filled({{-1, -4}, {2.5f, -4}, {1.5f, 8}, {-2, 8}}, g));
      break;
    case Icon::Loop: {
      std::vector<Pt> arc;
      for (int i = 0; i <= 20; ++i) {
        // Covers 36° to 324° of a 9 × 6 ellipse. The 72° opening on the right makes room for the
        // arrowhead at the end of the arc.
        const float t = (0.1f + 0.8f * float(i) / 20.f) * 2 * PI;
        arc.push_back({9 * std::cos(t), 6 * std::sin(t)});
      }
      const Pt p = arc.back();
      o.push_back(poly(arc, g, false));
      o.push_back(filled({{p.x - 1, p.y - 4.5f}, {p.x + 4, p.y + 0.5f}, {p.x - 2.5f, p.y + 3}}, g));
      break;
    }
    case Icon::ZoomIn:
    case Icon::ZoomOut:
    case Icon::ZoomFit:
    case Icon::ZoomSel: {
      magnifier(o, g);
      const Pt l{-2, -2};
      if (icon == Icon::ZoomIn || icon == Icon::ZoomOut)
        o.push_back(line(add(l, -3, 0), add(l, 3, 0), g));
      // The plus is the minus above with an upright stroke added.
      if (icon == Icon::ZoomIn) o.push_back(line(add(l, 0, -3), add(l, 0, 3), g));
      if (icon == Icon::ZoomFit) {
        o.push_back(line(add(l, -3.5f, 0), add(l, 3.5f, 0), g, 1.2f));
        o.push_back(line(add(l, -3.5f, -2.5f), add(l, -3.5f, 2.5f), g, 1.2f));
        o.push_back(line(add(l, 3.5f, -2.5f), add(l, 3.5f, 2.5f), g, 1.2f));
      }
      if (icon == Icon::ZoomSel)
        o.push_back(rect(add(l, -2.5f, -2.5f), add(l, 2.5f, 2.5f), 0, g, false, 1.2f));
      break;
    }
    case Icon::Spectral: {
      const float xs[5] = {-9, -5, -1, 3, 7};
      const float hs[5] = {8, 14, 10, 16, 6};
      // Bars stand on y = 8 and grow upward: the second, 14 high, spans -6 to 8.
      for (int i = 0; i < 5; ++i) o.push_back(rect({xs[i], 8 - hs[i]}, {xs[i] + 2.5f, 8}, 1, g, true));
      break;
    }
    case Icon::Sidebar:
      o.push_back(rect({-10, -8}, {10, 8}, 2, BLUE, false));
      o.push_back(rect({-8, -6}, {-3, 6}, 0, BLUE, true));
      break;
    case Icon::Mic:
      o.push_back(rect({-3.5f, -9}, {3.5f, 3}, 4, g, true));
      o.push_back(poly({{-6, 0}, {-5, 4}, {0, 6.5f}, {5, 4}, {6, 0}}, g, false));
      o.push_back(line({0, 6.5f}, {0, 10}, g));
      break;
    case Icon::Speaker:
      o.push_back(filled({{-9, -3}, {-5, -3}, {1, -8}, {1, 8}, {-5, 3}, {-9, 3}}, g));
      for (float r : {4.f, 8.f}) {
        std::vector<Pt> arc;
        for (int i = 0; i <= 8; ++i) {
          // Nine points from -0.8 to 0.8 radians, about 46° to either side, around (2, 0) just
          // right of the cone.
          const float a = -0.8f + 0.2f * float(i);
          arc.push_back({2 + r * std::cos(a), r * std::sin(a)});
        }
        o.push_back(poly(std::move(arc), g, false, 1.4f));
      }
      break;
  }
  return o;
}

std::vector<Cmd> logo(float s) {
  std::vector<Cmd> o;
  // The inner square leaves a rim of 0.04 · s on each side, 4 units at s = 100.
  const float h = 0.5f * s, hi = 0.46f * s;
  o.push_back(rect({-h, -h}, {h, h}, 0.24f * s, {28, 96, 68}, true));
  o.push_back(rect({-hi, -hi}, {hi, hi}, 0.21f * s, {62, 170, 118}, true));
  o.back().blend = Blend::Atop;
  // Bars across the middle 70 %, each 58 % of its slot wide, never shorter than wide.
  const float w = (0.7f * s / 9) * 0.58f;
  for (size_t i = 0; i < LOGO_BARS.size(); ++i) {
    // The 9 here and in `w` is the number of slots, so it has to agree with LOGO_BARS. With nine
    // bars index 4 falls on cx = 0 and the row is centred.
    const float cx = -h + 0.15f * s + 0.7f * s * (float(i) + 0.5f) / 9;
    // The half height is at least half the width, so a bar of value 0 becomes a dot: about 4.5 by
    // 4.5 at s = 100.
    const float hh = std::max(LOGO_BARS[i] * 0.32f * s, w / 2);
    o.push_back(rect({cx - w / 2, -hh}, {cx + w / 2, hh}, w / 2, {255, 255, 255}, true));
    o.back().blend = Blend::Atop;
  }
  return o;
}

// Gives the length of one glyph unit. Kind 0 spans 36 units from top to bottom and gets a grid of
// 40; the others fit within 30. At size 60 a unit is 1.5 or 2.
float file_unit(uint8_t kind, float size) { return kind == 0 ? size / 40 : size / 30; }

// Details in `dark` look cut out of the shape, so they must follow the shape they lie on. A kind
// without its own case gets the keyboard.
std::vector<Cmd> file_glyph(uint8_t kind, Rgb c) {
  const Rgb dark = FILE_DARK;
  std::vector<Cmd> o;
  switch (kind) {
    case 0:  // note
      o.push_back(circle({-6, 10}, 8, c, true));
      o.push_back(rect({0, -18}, {3.5f, 10}, 0, c, true));
      o.push_back(filled({{0, -18}, {4, -18}, {14, -6}, {10, -2}, {3, -10}}, c));
      break;
    case 1: {  // microphone
      o.push_back(rect({-5, -14}, {5, 2}, 5, c, true));
      for (float y : {-10.f, -6.5f, -3.f}) o.push_back(line({-4, y}, {4, y}, dark, 1));
      std::vector<Pt> arc;
      for (int i = 0; i <= 16; ++i) {
        // Half a turn with y downward gives a cradle open at the top. Its lowest point is -4 + 8.5
        // = 4.5, exactly where the stand begins.
        const float t = float(i) * PI / 16;
        arc.push_back({8.5f * std::cos(t), -4 + 8.5f * std::sin(t)});
      }
      o.push_back(poly(std::move(arc), c, false, 2));
      o.push_back(line({0, 4.5f}, {0, 11}, c, 2));
      o.push_back(line({-6, 11.5f}, {6, 11.5f}, c, 2));
      break;
    }
    case 2:  // drum kit
      o.push_back(circle({0, 5}, 8, c, false, 2));
      o.push_back(circle({0, 5}, 2, c, true));
      o.push_back(rect({-13, -9}, {-3, -3}, 2, c, true));
      o.push_back(line({-8, -3}, {-5, 1}, c, 1.2f));
      o.push_back(line({9, -11}, {9, 13}, c, 1.5f));
      o.push_back(line({3, -10}, {15, -12}, c, 2.5f));
      o.push_back(line({-14, -14}, {-6, -8}, c, 1.4f));
      break;
    case 3:  // bass guitar
      o.push_back(circle({-7, 9}, 5.5f, c, true));
      o.push_back(circle({-2, 6}, 4.5f, c, true));
      o.push_back(line({-4, 6}, {10, -10}, c, 2.6f));
      o.push_back(line({9, -9}, {14, -14.5f}, c, 4));
      o.push_back(circle({10.5f, -13.5f}, 1.2f, c, true));
      o.push_back(circle({13.5f, -10.5f}, 1.2f, c, true));
      o.push_back(circle({-5.5f, 7.5f}, 1.3f, dark, true));
      break;
    default: {  // keyboard of seven keys
      const float x0 = -13, y0 = -6, y1 = 10, key = 26.f / 7;
      o.push_back(rect({x0, y0}, {13, y1}, 2, c, true));
      for (int k = 1; k <= 6; ++k) o.push_back(line({x0 + key * float(k), y0}, {x0 + key * float(k), y1}, dark, 1));
      const float bottom = y0 + 0.58f * (y1 - y0);
      // Black keys sit on the seams between white keys. Seam 3 is skipped, as between E and F on a
      // keyboard that starts at C.
      for (int k : {1, 2, 4, 5, 6}) {
        const float x = x0 + key * float(k);
        o.push_back(rect({x - 0.3f * key, y0}, {x + 0.3f * key, bottom}, 0, dark, true));
      }
      break;
    }
  }
  return o;
}

// Twice the enclosed area by the shoelace sum; the sign gives the direction. The unit square
// (0,0), (1,0), (1,1), (0,1) yields 2, and the reverse order yields -2. An empty list gives 0.
float signed_area2(const std::vector<Pt>& p) {
  float a = 0;
  for (size_t i = 0, n = p.size(); i < n; ++i) {
    const Pt& u = p[i];
    const Pt& v = p[(i + 1) % n];
    a += u.x * v.y - v.x * u.y;
  }
  return a;
}

// Clips ears: finds a corner whose triangle holds no other remaining point, stores that triangle
// and removes the corner. The speaker's six points give {5,0,1}, {5,1,2}, {2,3,4} and {2,4,5}.
std::vector<std::array<uint16_t, 3>> triangulate(const std::vector<Pt>& pts) {
  std::vector<std::array<uint16_t, 3>> tris;
  const size_t n = pts.size();
  // Indices are 16-bit, so larger outlines, like those with fewer than three points, give an empty
  // result.
  if (n < 3 || n > 0xffff) return tris;
  std::vector<uint16_t> idx(n);
  for (size_t i = 0; i < n; ++i) idx[i] = uint16_t(i);
  // Makes a positive cross product mean an outward corner, whichever way the outline was listed.
  const float orient = signed_area2(pts) >= 0 ? 1.f : -1.f;
  auto cross = [&](uint16_t a, uint16_t b, uint16_t c) {
    const Pt &p = pts[a], &q = pts[b], &r = pts[c];
    return ((q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x)) * orient;
  };
  auto inside = [&](uint16_t a, uint16_t b, uint16_t c, uint16_t p) {
    // Points on an edge count as inside, so a vertex touching the candidate triangle blocks it.
    return cross(a, b, p) >= 0 && cross(b, c, p) >= 0 && cross(c, a, p) >= 0;
  };
  while (idx.size() > 3) {
    bool clipped = false;
    const size_t m = idx.size();
    for (size_t i = 0; i < m; ++i) {
      const uint16_t a = idx[(i + m - 1) % m], b = idx[i], c = idx[(i + 1) % m];
      if (cross(a, b, c) <= 0) continue;  // reflex or flat corner
      bool empty = true;
      for (uint16_t p : idx) {
        if (p == a || p == b || p == c) continue;
        if (inside(a, b, c, p)) {
          empty = false;
          break;
        }
      }
      if (!empty) continue;
      tris.push_back({a, b, c});
      idx.erase(idx.begin() + ptrdiff_t(i));
      clipped = true;
      // The erase has made `i` and `m` stale, so the search starts again. Each pass removes
      // exactly one vertex, which guarantees an end.
      break;
    }
    // Self-touching or degenerate input: drop a vertex rather than loop forever.
    if (!clipped) idx.erase(idx.begin());
  }
  // The last three points are kept only if they enclose an area; points on one line add nothing.
  if (idx.size() == 3 && cross(idx[0], idx[1], idx[2]) > 0) tris.push_back({idx[0], idx[1], idx[2]});
  return tris;
}

}  // namespace icons
