// Gain curves shared by the mixdown and normalising (internal to the module).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "multitrack/multitrack.h"

namespace multitrack {

inline constexpr float HALF_PI = 1.5707964f;

inline float sin2(float x) {
  const float s = std::sin(x);
  return s * s;
}

// A clip's own sine-squared fades; the + 0.5 centres each frame in its step.
struct Fades {
  uint64_t len = 0, in = 0, out = 0;

  float factor(uint64_t j) const {
    float f = 1.0f;
    if (j < in) f = sin2((float(j) + 0.5f) * HALF_PI / float(in));
    if (out > 0 && out >= len - j) {  // j + out >= len without overflow
      const float b = std::clamp((float(len - j) - 0.5f) * HALF_PI / float(out), 0.0f, HALF_PI);
      f *= sin2(b);
    }
    return f;
  }
};

// Equal-power cross-fade lengths of each clip of a track, where a clip begins
// inside another and ends after it: `xi` fading in, `xo` fading out.
void crossfades(const std::vector<Clip>& clips, std::vector<uint64_t>& xi, std::vector<uint64_t>& xo);

}  // namespace multitrack
