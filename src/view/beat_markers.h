// Beat and bar markers painted over a sound's picture.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include <imgui.h>

#include "core/beat.h"

namespace beats {

// The few shapes the markers are made of; the draw list paints them, tests record them.
struct Painter {
  virtual ~Painter() = default;
  virtual void line(ImVec2 a, ImVec2 b, ImU32 col) = 0;
  // A closed path, filled; `outline` 0 draws no outline.
  virtual void path(std::span<const ImVec2> pts, ImU32 fill, ImU32 outline) = 0;
  virtual void text(ImVec2 pos, float size_pt, ImU32 col, std::string_view s) = 0;
};

// Paints `list` (ascending) into the rectangle with `x_of` mapping a frame to a
// screen x: a line per beat, a tag on each bar line with the bar number when
// bars are 26 points apart, a tick on the other beats. Beats closer than 6
// points keep only the bar lines; bars closer than 6 points draw nothing, as
// does a list of fewer than two markers. The painter's clip cuts the shapes.
void draw_markers(Painter& p, ImVec2 min, ImVec2 max, std::span<const Beat> list,
                  const std::function<float(uint64_t)>& x_of);
void draw_markers(ImDrawList* dl, ImVec2 min, ImVec2 max, std::span<const Beat> list,
                  const std::function<float(uint64_t)>& x_of);

}  // namespace beats

namespace beats {

// A clip's markers on the timeline: only those within its used source range
// (offset ≤ pos ≤ offset + len), mapped from source frames through the clip's
// start to the view's first frame and frames per pixel.
struct ClipMap {
  uint64_t start = 0, offset = 0, len = 0;  // the clip, in session frames
  double view_start = 0, frames_per_px = 1;
  float left = 0;                            // the timeline's left edge
};
void draw_clip_markers(Painter& p, ImVec2 min, ImVec2 max, std::span<const Beat> list, const ClipMap& m);
void draw_clip_markers(ImDrawList* dl, ImVec2 min, ImVec2 max, std::span<const Beat> list, const ClipMap& m);

}  // namespace beats
