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

// How a primitive meets what is already painted.
enum class Blend : uint8_t {
  Over,  // painted over it
  Atop,  // painted only inside it, keeping its alpha (the logo's inner layers; a
         // painter that only paints over draws the same, as they lie inside)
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
  Blend blend = Blend::Over;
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

// ---------------------------------------------------------------- logo

// Relative bar heights of the logo's nine bars, left to right.
inline constexpr std::array<float, 9> LOGO_BARS{0.22f, 0.45f, 0.78f, 0.55f, 1.0f,
                                                0.62f, 0.84f, 0.40f, 0.20f};

// The logo in a square of side `size` centred on (0, 0): the dark rounded square,
// the lighter inset square over it and the nine white capsule bars. Radii are exact;
// a painter with whole-point corner radii rounds them.
std::vector<Cmd> logo(float size);

// ---------------------------------------------------------------- file-row glyphs

inline constexpr Rgb FILE_DARK{40, 40, 40};

// The glyph of a file-list row by the kind of sound the document holds: 0 a whole
// sound (a note), 1 vocals, 2 drums, 3 bass, 4 or more other (a keyboard). In units
// of file_unit(kind, size) around the centre; `color` for everything not dark.
std::vector<Cmd> file_glyph(uint8_t kind, Rgb color);
// The unit of a glyph drawn `size` points tall: size/40 for a whole sound, else size/30.
float file_unit(uint8_t kind, float size);

// Triangles (indices into pts) covering a simple polygon of either winding, by ear
// clipping. Fewer than three points, or a degenerate polygon, gives what it can.
std::vector<std::array<uint16_t, 3>> triangulate(const std::vector<Pt>& pts);

// Twice the signed area (positive when the points turn clockwise on screen, y down).
float signed_area2(const std::vector<Pt>& pts);

}  // namespace icons
