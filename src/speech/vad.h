// Voice-activity detection and silence removal.
#pragma once
#include <cstddef>
#include <utility>
#include <vector>

#include "core/audio.h"

namespace vad {

using FrameRange = std::pair<size_t, size_t>;  // [start, end) in frames

// The sound without the given ranges: the pieces between them, in list
// order, each faded in and out over 5 ms (at most half the piece), joined
// end to end. The list is expected in time order; overlaps are merged by a
// running cursor. The result has at least one plane.
audio::Buffer remove_ranges(const audio::Buffer& buf, const std::vector<FrameRange>& ranges);

}  // namespace vad
