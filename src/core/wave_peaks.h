// Waveform overview: (min, max) of every block of 256 samples, per channel.
// Kept beside every sound that is drawn; free of any GUI library so the
// document model can own one.
#pragma once
#include <cstddef>
#include <utility>
#include <vector>

#include "core/audio.h"

namespace wave {

inline constexpr size_t PEAK_BLOCK = 256;
// Blocks folded into one pair of the coarse level.
inline constexpr size_t PEAK_GROUP = 16;

struct Peaks {
  // blocks[c][k] = (min, max) of samples 256k .. 256k+255 of plane c.
  std::vector<std::vector<std::pair<float, float>>> blocks;
  // coarse[c][j] = fold of blocks[c][16j .. 16j+15], so a zoomed-out column
  // reads a sixteenth of the pairs; always derived from blocks.
  std::vector<std::vector<std::pair<float, float>>> coarse;

  static Peaks build(const audio::Buffer& buf);
  // Recomputes the blocks covering frames [a, b) after a change in place;
  // a changed channel count rebuilds everything.
  void update(const audio::Buffer& buf, size_t a, size_t b);
  // After frames [at, at + removed) of every plane were replaced by `inserted`
  // frames (`buf` is the result): the blocks before `at` stay, those after the
  // change move along when the length changed by whole blocks, and the rest is
  // recomputed; the same pairs as a fresh build. A changed channel count
  // rebuilds everything.
  void splice(const audio::Buffer& buf, size_t at, size_t removed, size_t inserted);
  // Folds the coarse pairs over blocks [lo, hi) again after those blocks were
  // set from elsewhere.
  void refold_coarse(size_t lo, size_t hi);

  bool operator==(const Peaks&) const = default;
};

// (min, max) of n samples ignoring NaN; (FLT_MAX, -FLT_MAX) when none counts.
std::pair<float, float> block_peak(const float* s, size_t n);
// (min, max) of n pairs: minimum of the minima, maximum of the maxima, ignoring
// NaN; (FLT_MAX, -FLT_MAX) for none.
std::pair<float, float> fold_pairs(const std::pair<float, float>* p, size_t n);

}  // namespace wave
