// Anti-aliased rendering of shape lists into pixels on the CPU, free of any GUI
// library. A pixel's coverage by a shape is clamp(0.5 − d, 0, 1), d being the signed
// distance in pixels from the pixel's centre to the shape's edge (negative inside).
#pragma once
#include <cstdint>
#include <vector>

#include "view/icon_shapes.h"

namespace raster {

// Signed distance from p to the shape, in shape units: to the outline of a filled
// shape, to the edge of the stroke of an outlined one.
float distance(const icons::Cmd& m, icons::Pt p);

// 8-bit RGBA pixels (straight alpha, top row first) of a width x height image,
// transparent black, with the shapes painted in order around `centre` (in pixels) at
// `scale` pixels per shape unit.
// Colours mix in floating point and are cut towards zero only at the end, so layers
// add no rounding of their own; pixels without alpha come out as (0,0,0,0).
// Consecutive shapes of one colour and blend paint as one (the largest coverage of
// any of them), so parts that touch or overlap show no seams.
std::vector<uint8_t> render(uint32_t width, uint32_t height, icons::Pt centre, float scale,
                            const std::vector<icons::Cmd>& cmds);

// Blurs a width x height map in place with a box of `radius`: each row, then each
// column, becomes the average over the pixels within the radius that lie inside.
void box_blur(std::vector<float>& map, uint32_t width, uint32_t height, uint32_t radius);

// Bytes of a size x size RGBA image; throws std::length_error when they cannot be
// counted in memory.
size_t rgba_bytes(uint32_t width, uint32_t height);

}  // namespace raster
