// One channel of a sound painted into a lane for a view (first frame, samples
// per point): one bar per point column spanning the column's minimum and maximum
// when zoomed out, the samples as a polyline close up. The geometry is computed
// by pure functions; draw_channel only hands it to the painter.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <imgui.h>

#include "core/numeric.h"

namespace wave {

using PeakPair = std::pair<float, float>;  // (min, max)

// At this zoom and above, columns; below it, the line.
inline constexpr double BARS_FROM = 1.5;
// A column of at most this many frames reads the samples; a wider one the peaks.
inline constexpr size_t SAMPLE_COLUMN_MAX = 512;

// (min, max) of the frames a column starting at frame `s` covers at `spp`
// frames per point, ignoring NaN; nothing when the column lies outside the
// sound or holds no number. `coarse` is the plane's coarse level of the peaks
// (one pair per 16 blocks); wide columns read it when it matches `peaks`, with
// the same result.
std::optional<PeakPair> column_range(std::span<const float> samples,
                                     std::span<const PeakPair> peaks, double s, double spp,
                                     std::span<const PeakPair> coarse = {});

// The vertical mapping of a lane: y of a value after the gain, clamped to the
// 94 % band around the middle.
struct YMap {
  float mid, half;
  float gain;
  YMap(float top, float bottom, float gain);
  float y(float v) const { return mid - half * num::clamp_nan(v * gain, -1.0f, 1.0f); }
};

struct Bar {
  float x, y0, y1;  // x to x + 1, y0 (top) to y1 (bottom), at least one point tall
  bool lit;         // inside the highlight range
};
// Columns of a lane (bars regime): one bar per column that draws.
std::vector<Bar> bars(std::span<const float> samples, std::span<const PeakPair> peaks,
                      ImVec2 min, ImVec2 max, double view_start, double spp, float gain,
                      std::optional<std::pair<float, float>> highlight,
                      std::span<const PeakPair> coarse = {});

struct LinePoint {
  ImVec2 p;
  bool lit;
};
// Points of the line regime, one per frame shown.
std::vector<LinePoint> line_points(std::span<const float> samples, ImVec2 min, ImVec2 max,
                                   double view_start, double spp, float gain,
                                   std::optional<std::pair<float, float>> highlight);

// Paints the channel clipped to the lane: bars as one mesh, or the line's
// segments (with dots below 0.12 samples per point).
void draw_channel(ImDrawList* dl, ImVec2 min, ImVec2 max, std::span<const float> samples,
                  std::span<const PeakPair> peaks, ImU32 colour,
                  std::optional<std::pair<float, float>> highlight, double view_start, double spp,
                  float gain, ImU32 highlight_colour, std::span<const PeakPair> coarse = {});

}  // namespace wave
