// The level meter's arithmetic: per-frame decay and hold, the dB scale and the
// segments of its two bars. The panel that paints them is QuillonApp::meter_panel.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include <imgui.h>

namespace app {

inline constexpr size_t METER_SEGMENTS = 60;
inline constexpr float METER_DECAY = 0.85f;  // displayed level, per frame
inline constexpr float METER_HOLD = 0.99f;   // peak hold, per frame

// One frame: level' = max(level x 0.85, input), hold' = max(hold x 0.99, level').
void meter_step(std::array<float, 2>& level, std::array<float, 2>& hold, const std::array<float, 2>& input);

// Where a linear value lies on the scale: -60 dB and below 0, 0 dB and above 1.
float meter_fraction(float v);
// Something is lit, or a peak mark drawn: the meter still moves, frame by frame.
bool meter_shows(const std::array<float, 2>& level, const std::array<float, 2>& hold);

// Segment k (0 at the bottom) in its own colour: green up to 0.7 of the scale,
// yellow up to 0.9, red above.
ImU32 meter_segment_base(size_t k);
// Lit when its bottom lies below the level's fraction.
bool meter_segment_lit(size_t k, float fraction);
// As painted: the base colour when lit, else every channel at a quarter.
ImU32 meter_segment_colour(size_t k, float fraction);

}  // namespace app
