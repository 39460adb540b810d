// Voice-activity detection and silence removal.
#pragma once
#include <cstddef>
#include <cstdint>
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

// The silent frame ranges around speech ranges given in seconds: the gaps before,
// between and after them in a sound of `frames` frames at `rate` (starts truncated,
// ends raised to the next whole frame, both held to the length); empty gaps left out.
std::vector<FrameRange> silences(const std::vector<std::pair<double, double>>& speech, size_t frames,
                                 uint32_t rate);

}  // namespace vad
