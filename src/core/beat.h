// A beat marker, as sounds, files and sessions keep them.
#pragma once
#include <cstdint>

namespace beats {

// One beat marker. `pos` is a frame of the sound that holds the list (lists
// are kept in ascending order); `beat` counts within the bar, 1 = bar line.
struct Beat {
  uint64_t pos = 0;
  uint8_t beat = 1;

  bool operator==(const Beat&) const = default;
};

}  // namespace beats
