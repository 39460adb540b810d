// A rectangle in points, edges inclusive; any layer's geometry.
#pragma once

namespace geom {

struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool contains(float x, float y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

}  // namespace geom
