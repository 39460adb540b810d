// The painted toolbar glyphs as plain shape lists, free of any GUI library, so the
// on-screen painter and an off-screen pixel renderer walk the same description.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace icons {

// Glyph space: points at 100 % zoom relative to the centre of a 28-point-high
// button, x to the right, y downward.
struct Pt {
  float x = 0, y = 0;
};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb GLYPH{196, 196, 196};      // enabled glyph colour
inline constexpr Rgb GLYPH_OFF{92, 92, 92};     // disabled glyph colour
inline constexpr float STROKE = 1.6f;           // standard stroke width

enum class Kind : uint8_t {
  Polyline,   // pts joined by straight segments; `closed` joins the last to the first
  Polygon,    // pts as a filled simple polygon (convex or concave), no outline
  Circle,     // centre `a`, radius `r`
  RoundRect,  // corners `a` (min) and `b` (max), corner radius `r`, clamped to half the
              // shorter side
};

// One primitive. Shapes other than Polyline and Polygon are filled when `fill` is
// set, else outlined with a stroke of `width` centred on the outline.
struct Cmd {
  Kind kind = Kind::Polyline;
  bool fill = false;
  bool closed = false;
  float width = STROKE;
  Rgb color = GLYPH;
  std::vector<Pt> pts;
  Pt a, b;
  float r = 0;
};

// The 30 toolbar glyphs, numbered as in the bars' tables.
enum class Icon : uint8_t {
  New, Open, Save, Undo, Redo, Cut, Copy, Paste, Delete, Trim,
  FadeIn, FadeOut, Normalize, Reverse, GoStart, GoEnd, Play, Pause, Stop, Record,
  Stats, Loop, ZoomIn, ZoomOut, ZoomFit, ZoomSel, Spectral, Sidebar, Mic, Speaker,
};
inline constexpr size_t ICON_COUNT = 30;

// The primitives of one glyph in paint order, coloured for the button's state.
std::vector<Cmd> glyph(Icon icon, bool selected, bool enabled);

// Triangles (indices into pts) covering a simple polygon of either winding, by ear
// clipping. Fewer than three points, or a degenerate polygon, gives what it can.
std::vector<std::array<uint16_t, 3>> triangulate(const std::vector<Pt>& pts);

// Twice the signed area (positive when the points turn clockwise on screen, y down).
float signed_area2(const std::vector<Pt>& pts);

}  // namespace icons
