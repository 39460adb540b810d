// Media files: opening sound and video files, their tracks and start timecodes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace media {

// Timecode of the first frame of a sound.
struct Timecode {
  uint64_t start = 0;  // real frames from 00:00:00:00 (drop-frame skips not counted)
  uint32_t fps = 25;   // nominal frames per second, for counting
  uint32_t num = 25;   // exact rate numerator
  uint32_t den = 1;    // exact rate denominator
  bool drop = false;   // drop-frame counting (only when num/den rounds to 30 or 60)

  bool operator==(const Timecode&) const = default;
};

}  // namespace media
