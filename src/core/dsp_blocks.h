// The time blocks the in-place signal routines walk, with their progress.
#pragma once
#include <algorithm>
#include <cstddef>

#include "base/progress.h"

namespace dsp {

// Frames per block: long enough that the report costs nothing, short enough
// that the bar moves and a stop is heard within a few milliseconds.
inline constexpr size_t kBlockFrames = size_t(1) << 15;

// Runs `fn(lo, hi)` over [start, end) a block at a time, in order, and reports
// the share done after each block. A routine that carries its state from one
// block to the next has every frame before a reported share final in every
// plane. False when the work is asked to stop (the rest is left as it was).
template <class Fn>
bool in_blocks(size_t start, size_t end, Fn&& fn) {
  for (size_t lo = start; lo < end;) {
    const size_t hi = std::min(end, lo + kBlockFrames);
    fn(lo, hi);
    lo = hi;
    if (!progress::report(lo - start, end - start)) return false;
  }
  return true;
}

}  // namespace dsp
