// Helpers of the multitrack timeline (multitrack::Project::ui) that tests check.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "multitrack/multitrack.h"

namespace multitrack {

// The row height for `tracks` rows in lanes `lanes_h` points tall.
float row_height(size_t tracks, float lanes_h);
// Not muted, and soloed when any track is.
bool audible(const Project& p, size_t track);
// A range's length as minutes and seconds ("1:15.3").
std::string range_label(uint64_t frames, uint32_t rate);

}  // namespace multitrack
