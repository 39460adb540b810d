/*
 * Paints shape lists by evaluating a signed distance at pixel centres. render turns each shape's
 * bounds into a clipped pixel range, gathers neighbouring shapes into groups, then works row by
 * row: the group's coverage comes from distance, is blended into a float row, and the finished row
 * is cut to bytes. The pixel ranges only save work, so they must never be smaller than what
 * distance can cover. box_blur stands apart and works on a plain float map.
 */
#include "view/raster.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace raster {
namespace {

using icons::Cmd;
using icons::Kind;
using icons::Pt;

// Means "no shape here": as a distance it gives zero coverage, and as the start of a Box it gives
// way to the first point added.
constexpr float FAR = std::numeric_limits<float>::max();

// Squared distance to a segment, so callers take one root at the end. The projection t is held to
// the ends: for a = (0,0), b = (10,0), p = (13,4), t goes from 1.3 to 1 and the result is 9 + 16 =
// 25. A segment of no length counts as a point.
float seg_dist2(Pt p, Pt a, Pt b) {
  const float ex = b.x - a.x, ey = b.y - a.y;
  const float wx = p.x - a.x, wy = p.y - a.y;
  const float ee = ex * ex + ey * ey;
  const float t = ee > 0 ? std::clamp((wx * ex + wy * ey) / ee, 0.0f, 1.0f) : 0.0f;
  const float dx = wx - ex * t, dy = wy - ey * t;
  return dx * dx + dy * dy;
}

float polyline_dist(const std::vector<Pt>& pts, bool closed, Pt p) {
  const size_t n = pts.size();
  if (n == 0) return FAR;
  // Seeding with the first point alone makes a one-point polyline a round dot.
  float d2 = seg_dist2(p, pts[0], pts[0]);
  for (size_t i = 1; i < n; ++i) d2 = std::min(d2, seg_dist2(p, pts[i - 1], pts[i]));
  if (closed && n > 2) d2 = std::min(d2, seg_dist2(p, pts[n - 1], pts[0]));
  return std::sqrt(d2);
}

// Distance to the outline, negative inside (even-odd rule, so either winding works).
float polygon_dist(const std::vector<Pt>& v, Pt p) {
  const size_t n = v.size();
  if (n < 3) return FAR;
  float d2 = FAR;
  bool inside = false;
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    d2 = std::min(d2, seg_dist2(p, v[j], v[i]));
    // Using > for both ends counts a vertex shared by two edges once, and skips horizontal edges,
    // which would divide by zero below.
    if ((v[i].y > p.y) != (v[j].y > p.y)) {
      const float x = v[i].x + (p.y - v[i].y) * (v[j].x - v[i].x) / (v[j].y - v[i].y);
      if (p.x < x) inside = !inside;
    }
  }
  const float d = std::sqrt(d2);
  return inside ? -d : d;
}

// The rounded box distance: with q = |p − c| − (h − r) per axis,
// length(max(q, 0)) + min(max(q.x, q.y), 0) − r.
float round_rect_dist(const Cmd& m, Pt p) {
  const float cx = (m.a.x + m.b.x) * 0.5f, cy = (m.a.y + m.b.y) * 0.5f;
  const float hx = std::fabs(m.b.x - m.a.x) * 0.5f, hy = std::fabs(m.b.y - m.a.y) * 0.5f;
  const float r = std::clamp(m.r, 0.0f, std::min(hx, hy));
  const float qx = std::fabs(p.x - cx) - (hx - r), qy = std::fabs(p.y - cy) - (hy - r);
  const float mx = std::max(qx, 0.0f), my = std::max(qy, 0.0f);
  // With half sizes 10 and 5 and r = 2, a point 13 right of the centre has q = (5, -3) and lies 5
  // - 2 = 3 outside; the centre has q = (-8, -3) and gives -3 - 2 = -5.
  return std::sqrt(mx * mx + my * my) + std::min(std::max(qx, qy), 0.0f) - r;
}

// Starts inside out, so a shape without points stays that way and to_pixels returns an empty
// range.
struct Box {
  float x0 = FAR, y0 = FAR, x1 = -FAR, y1 = -FAR;
  void add(Pt p) {
    x0 = std::min(x0, p.x), y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
  }
};

Box bounds(const Cmd& m) {
  Box b;
  switch (m.kind) {
    case Kind::Polyline:
    case Kind::Polygon:
      for (Pt p : m.pts) b.add(p);
      break;
    case Kind::Circle:
      b.add({m.a.x - m.r, m.a.y - m.r});
      b.add({m.a.x + m.r, m.a.y + m.r});
      break;
    case Kind::RoundRect:
      b.add(m.a);
      b.add(m.b);
      break;
  }
  // Must agree with distance: polylines are always strokes, and polygons are always filled
  // whatever m.fill says.
  const bool stroked = m.kind == Kind::Polyline || (m.kind != Kind::Polygon && !m.fill);
  const float grow = stroked ? m.width * 0.5f : 0.0f;
  b.x0 -= grow, b.y0 -= grow, b.x1 += grow, b.y1 += grow;
  return b;
}

// The pixel range a shape can touch: its box plus the half pixel of anti-aliasing.
struct PixBox {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // half-open
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

PixBox to_pixels(const Box& b, Pt c, float s, uint32_t w, uint32_t h) {
  PixBox p;
  if (!(b.x0 <= b.x1 && b.y0 <= b.y1)) return p;
  auto lo = [&](float v, float o, uint32_t lim) {
    // A pixel's centre sits half a pixel in and coverage reaches half a pixel out, hence the
    // margin of 1. Limiting to the image before the cast keeps huge coordinates in range.
    const double x = std::floor(double(v) * s + o - 1.0);
    return int64_t(std::clamp(x, 0.0, double(lim)));
  };
  auto hi = [&](float v, float o, uint32_t lim) {
    const double x = std::ceil(double(v) * s + o + 1.0);
    return int64_t(std::clamp(x, 0.0, double(lim)));
  };
  p.x0 = lo(b.x0, c.x, w), p.x1 = hi(b.x1, c.x, w);
  p.y0 = lo(b.y0, c.y, h), p.y1 = hi(b.y1, c.y, h);
  return p;
}

struct Part {
  const Cmd* cmd;
  PixBox box;
};

}  // namespace

float distance(const Cmd& m, Pt p) {
  switch (m.kind) {
    case Kind::Polyline: return polyline_dist(m.pts, m.closed, p) - m.width * 0.5f;
    case Kind::Polygon: return polygon_dist(m.pts, p);
    case Kind::Circle: {
      const float d = std::hypot(p.x - m.a.x, p.y - m.a.y) - m.r;
      // An outline is the band within half the width of the edge: for radius 10 and width 2, a
      // point 9.5 from the centre gives 0.5 - 1 = -0.5, inside the stroke.
      return m.fill ? d : std::fabs(d) - m.width * 0.5f;
    }
    case Kind::RoundRect: {
      const float d = round_rect_dist(m, p);
      return m.fill ? d : std::fabs(d) - m.width * 0.5f;
    }
  }
  return FAR;
}

size_t rgba_bytes(uint32_t width, uint32_t height) {
  const size_t limit = std::numeric_limits<size_t>::max() / 4;
  // Dividing the limit instead of multiplying the sizes keeps the check itself from overflowing; a
  // zero width skips the division.
  if (width && size_t(height) > limit / width) throw std::length_error("image too large");
  return size_t(width) * height * 4;
}

std::vector<uint8_t> render(uint32_t width, uint32_t height, Pt centre, float scale,
                            const std::vector<Cmd>& cmds) {
  std::vector<uint8_t> out(rgba_bytes(width, height), 0);
  if (out.empty() || !(scale > 0)) return out;

  // Groups of consecutive shapes with one colour and blend.
  std::vector<std::vector<Part>> groups;
  for (size_t i = 0; i < cmds.size(); ++i) {
    const Cmd& m = cmds[i];
    const PixBox pb = to_pixels(bounds(m), centre, scale, width, height);
    // Compared with the previous command even if that one fell outside the image, so grouping does
    // not depend on what is visible. A group can therefore stay empty.
    if (i == 0 || !(m.color == cmds[i - 1].color) || m.blend != cmds[i - 1].blend) groups.emplace_back();
    if (!pb.empty()) groups.back().push_back({&m, pb});
  }

  std::vector<float> row(size_t(width) * 4);  // r, g, b (0…255) and a (0…1)
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(row.begin(), row.end(), 0.0f);
    const float py = ((float(y) + 0.5f) - centre.y) / scale;
    for (const auto& g : groups) {
      int64_t x0 = width, x1 = 0;
      for (const Part& p : g)
        if (y >= p.box.y0 && y < p.box.y1) x0 = std::min(x0, p.box.x0), x1 = std::max(x1, p.box.x1);
      // Also skips empty groups, which leave x0 at the width and x1 at 0; g.front() below relies
      // on that.
      if (x0 >= x1) continue;
      const Cmd& lead = *g.front().cmd;
      const float sr = lead.color.r, sg = lead.color.g, sb = lead.color.b;
      for (int64_t x = x0; x < x1; ++x) {
        const Pt p{((float(x) + 0.5f) - centre.x) / scale, py};
        float cov = 0;
        for (const Part& part : g) {
          if (x < part.box.x0 || x >= part.box.x1 || y < part.box.y0 || y >= part.box.y1) continue;
          cov = std::max(cov, std::clamp(0.5f - distance(*part.cmd, p) * scale, 0.0f, 1.0f));
        }
        if (cov <= 0) continue;
        float* px = &row[size_t(x) * 4];
        const float da = px[3];
        // Atop paints over what is already there and leaves alpha alone, so untouched pixels stay
        // transparent.
        if (lead.blend == icons::Blend::Atop) {
          if (da <= 0) continue;
          px[0] = cov * sr + (1 - cov) * px[0];
          px[1] = cov * sg + (1 - cov) * px[1];
          px[2] = cov * sb + (1 - cov) * px[2];
        } else if (da <= 0 || cov >= 1) {
          px[0] = sr, px[1] = sg, px[2] = sb;
          px[3] = cov + (1 - cov) * da;
        } else {
          // Straight alpha needs the division by the new alpha: da = 0.5 and cov = 0.5 give oa =
          // 0.75 and keep = 0.25, so two thirds of the new colour and one third of the old.
          const float oa = cov + (1 - cov) * da;
          const float keep = (1 - cov) * da;
          px[0] = (cov * sr + keep * px[0]) / oa;
          px[1] = (cov * sg + keep * px[1]) / oa;
          px[2] = (cov * sb + keep * px[2]) / oa;
          px[3] = oa;
        }
      }
    }
    auto cut = [](float v) -> uint8_t { return v <= 0 ? 0 : v >= 255 ? 255 : uint8_t(v); };
    uint8_t* o = &out[size_t(y) * width * 4];
    for (size_t x = 0; x < width; ++x) {
      const float* px = &row[x * 4];
      if (px[3] <= 0) continue;
      o[x * 4 + 0] = cut(px[0]);
      o[x * 4 + 1] = cut(px[1]);
      o[x * 4 + 2] = cut(px[2]);
      o[x * 4 + 3] = cut(px[3] * 255);
    }
  }
  return out;
}

void box_blur(std::vector<float>& map, uint32_t w, uint32_t h, uint32_t radius) {
  if (w == 0 || h == 0 || radius == 0 || map.size() < size_t(w) * h) return;
  // One line of n values, `stride` apart, averaged through running sums.
  std::vector<double> sum;
  auto line = [&](float* v, size_t n, size_t stride) {
    // The sums are complete before the first value is overwritten, which is what allows blurring
    // in place; the cost per value does not grow with the radius.
    sum.assign(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i) sum[i + 1] = sum[i] + double(v[i * stride]);
    for (size_t i = 0; i < n; ++i) {
      // The window shrinks at the ends: with radius 1, the first value averages two entries, not
      // three. The test avoids wrapping below zero.
      const size_t lo = i >= radius ? i - radius : 0;
      const size_t hi = std::min(n - 1, i + radius);
      v[i * stride] = float((sum[hi + 1] - sum[lo]) / double(hi - lo + 1));
    }
  };
  for (size_t y = 0; y < h; ++y) line(&map[y * w], w, 1);
  for (size_t x = 0; x < w; ++x) line(&map[x], h, w);
}

}  // namespace raster
