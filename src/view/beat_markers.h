// Beat and bar markers painted over a sound's picture.
#pragma once
#include <cstdint>
#include <functional>
#include <span>

#include <imgui.h>

#include "speech/beats.h"

namespace beats {

// Paints `list` (ascending) into the rectangle with `x_of` mapping a frame to a
// screen x: a line per beat, a tag on each bar line with the bar number when
// bars are 26 points apart, a tick on the other beats. Beats closer than 6
// points keep only the bar lines; bars closer than 6 points draw nothing, as
// does a list of fewer than two markers. The painter's clip cuts the shapes.
void draw_markers(ImDrawList* dl, ImVec2 min, ImVec2 max, std::span<const Beat> list,
                  const std::function<float(uint64_t)>& x_of);

}  // namespace beats
