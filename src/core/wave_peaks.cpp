/*
 * Reduces each channel to (min, max) pairs per block of samples and folds those into a coarser
 * level. build measures everything, on several threads when the sound is large; update and splice
 * measure again only what an edit touched where they can. All of them end by folding coarse pairs
 * from the fine ones, so the fine level must be correct first. block_peak and fold_pairs do the
 * measuring, with vector code where SSE2 is available and a scalar loop for the remainder.
 */
#include "core/wave_peaks.h"

#include "base/parallel.h"

#include <algorithm>
#include <cfloat>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wave {

namespace {

// Rounds up without adding to len first, so it cannot overflow: 257 samples make 2 blocks.
size_t block_count(size_t len) { return len / PEAK_BLOCK + (len % PEAK_BLOCK != 0); }

void build_plane(const audio::Plane& p, std::vector<std::pair<float, float>>& out) {
  size_t n = block_count(p.size());
  out.resize(n);
  for (size_t k = 0; k < n; k++) {
    size_t at = k * PEAK_BLOCK;
    // The last block may be short, so its count is cut at the end of the plane.
    out[k] = block_peak(p.data() + at, std::min(PEAK_BLOCK, p.size() - at));
  }
}

using Pairs = std::vector<std::pair<float, float>>;

// Re-folds the coarse pairs over blocks [lo, hi) after resizing to the blocks.
void refold(const Pairs& fine, Pairs& coarse, size_t lo, size_t hi) {
  const size_t n = fine.size() / PEAK_GROUP + (fine.size() % PEAK_GROUP != 0);
  coarse.resize(n);
  // lo rounds down and hi rounds up to whole groups: blocks [17, 33) refold coarse pairs 1 and 2.
  // With hi = 0 nothing is folded and only the size is adjusted.
  const size_t end = std::min(n, hi / PEAK_GROUP + (hi % PEAK_GROUP != 0));
  for (size_t j = lo / PEAK_GROUP; j < end; j++) {
    const size_t at = j * PEAK_GROUP;
    coarse[j] = fold_pairs(fine.data() + at, std::min(PEAK_GROUP, fine.size() - at));
  }
}

}  // namespace

// A NaN never wins a comparison, so `s < m ? s : m` keeps m; _mm_min_ps(s, m)
// has exactly that rule, which keeps the vector and scalar paths identical.
std::pair<float, float> block_peak(const float* s, size_t n) {
  float lo = FLT_MAX, hi = -FLT_MAX;
  size_t i = 0;
#if defined(__SSE2__)
  if (n >= 4) {
    __m128 mn[4], mx[4];
    // Four separate accumulators let the 16 samples of a round be compared without each step
    // waiting for the one before.
    for (int j = 0; j < 4; j++) mn[j] = _mm_set1_ps(FLT_MAX), mx[j] = _mm_set1_ps(-FLT_MAX);
    for (; i + 16 <= n; i += 16)
      for (int j = 0; j < 4; j++) {
        __m128 v = _mm_loadu_ps(s + i + 4 * j);
        mn[j] = _mm_min_ps(v, mn[j]);
        mx[j] = _mm_max_ps(v, mx[j]);
      }
    // Remaining fours go into accumulator 0; the up to three samples after them are left to the
    // scalar loop.
    for (; i + 4 <= n; i += 4) {
      __m128 v = _mm_loadu_ps(s + i);
      mn[0] = _mm_min_ps(v, mn[0]);
      mx[0] = _mm_max_ps(v, mx[0]);
    }
    // No accumulator can hold a NaN by now, so the order of merging does not affect the result.
    __m128 a = _mm_min_ps(_mm_min_ps(mn[0], mn[1]), _mm_min_ps(mn[2], mn[3]));
    __m128 b = _mm_max_ps(_mm_max_ps(mx[0], mx[1]), _mm_max_ps(mx[2], mx[3]));
    alignas(16) float la[4], lb[4];
    _mm_store_ps(la, a);
    _mm_store_ps(lb, b);
    for (int j = 0; j < 4; j++) {
      lo = la[j] < lo ? la[j] : lo;
      hi = lb[j] > hi ? lb[j] : hi;
    }
  }
#endif
  for (; i < n; i++) {
    float v = s[i];
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  return {lo, hi};
}

// fold_pairs reads an array of pairs as one flat run of floats, which needs pairs without padding.
static_assert(sizeof(std::pair<float, float>) == 2 * sizeof(float));

// Two pairs per vector, four vectors at a time: minima in the even lanes,
// maxima in the odd ones.
std::pair<float, float> fold_pairs(const std::pair<float, float>* p, size_t n) {
  float lo = FLT_MAX, hi = -FLT_MAX;
  size_t i = 0;
#if defined(__SSE2__)
  if (n >= 2) {
    const float* f = reinterpret_cast<const float*>(p);
    __m128 mn[4], mx[4];
    for (int j = 0; j < 4; j++) mn[j] = _mm_set1_ps(FLT_MAX), mx[j] = _mm_set1_ps(-FLT_MAX);
    for (; i + 8 <= n; i += 8)
      for (int j = 0; j < 4; j++) {
        const __m128 v = _mm_loadu_ps(f + 2 * i + 4 * j);
        mn[j] = _mm_min_ps(v, mn[j]);
        mx[j] = _mm_max_ps(v, mx[j]);
      }
    for (; i + 2 <= n; i += 2) {
      const __m128 v = _mm_loadu_ps(f + 2 * i);
      mn[0] = _mm_min_ps(v, mn[0]);
      mx[0] = _mm_max_ps(v, mx[0]);
    }
    alignas(16) float a[4], b[4];
    _mm_store_ps(a, _mm_min_ps(_mm_min_ps(mn[0], mn[1]), _mm_min_ps(mn[2], mn[3])));
    _mm_store_ps(b, _mm_max_ps(_mm_max_ps(mx[0], mx[1]), _mm_max_ps(mx[2], mx[3])));
    // Only lanes 0 and 2 of a are minima of minima, and only lanes 1 and 3 of b are maxima of
    // maxima; the other lanes mix in the wrong half of the pairs and are ignored.
    for (int j : {0, 2}) {
      lo = a[j] < lo ? a[j] : lo;
      hi = b[j + 1] > hi ? b[j + 1] : hi;
    }
  }
#endif
  for (; i < n; i++) {
    lo = p[i].first < lo ? p[i].first : lo;
    hi = p[i].second > hi ? p[i].second : hi;
  }
  return {lo, hi};
}

Peaks Peaks::build(const audio::Buffer& buf) {
  Peaks pk;
  const size_t ch = buf.chans.size();
  pk.blocks.resize(ch);
  pk.coarse.resize(ch);
  size_t bytes = 0;
  for (const audio::Plane& p : buf.chans) bytes += p.size() * sizeof(float);
  const size_t threads = parallel::threads_for(bytes);
  if (threads <= 1) {
    for (size_t c = 0; c < ch; c++) {
      build_plane(buf.chans[c], pk.blocks[c]);
      refold(pk.blocks[c], pk.coarse[c], 0, pk.blocks[c].size());
    }
    return pk;
  }
  // A long sound is measured in stretches of whole coarse pairs across the
  // cores: every pair is the one a pass in order gives.
  constexpr size_t kStretch = PEAK_BLOCK * PEAK_GROUP * 64;
  // Running totals that number the stretches across all planes: two planes of 600000 samples take
  // 3 stretches of 262144 each, giving 0, 3, 6.
  std::vector<size_t> first(ch + 1, 0);  // stretches before plane c
  for (size_t c = 0; c < ch; c++) {
    const size_t n = buf.chans[c].size();
    // Both levels get their final size before the threads start, so the jobs write to existing
    // elements and nothing is reallocated under them.
    pk.blocks[c].resize(block_count(n));
    const size_t nb = pk.blocks[c].size();
    pk.coarse[c].resize(nb / PEAK_GROUP + (nb % PEAK_GROUP != 0));
    first[c + 1] = first[c] + (n + kStretch - 1) / kStretch;
  }
  parallel::each_block(first[ch], threads, [&](size_t j) {
    // The last plane whose total is at most j: with 0, 3, 6, stretch 3 belongs to plane 1. An
    // empty plane repeats its neighbour's total and is passed over.
    const size_t c = size_t(std::upper_bound(first.begin(), first.end(), j) - first.begin()) - 1;
    const audio::Plane& p = buf.chans[c];
    const size_t lo = (j - first[c]) * kStretch, hi = std::min(p.size(), lo + kStretch);
    Pairs& fine = pk.blocks[c];
    for (size_t k = lo / PEAK_BLOCK; k * PEAK_BLOCK < hi; k++) {
      const size_t at = k * PEAK_BLOCK;
      fine[k] = block_peak(p.data() + at, std::min(PEAK_BLOCK, p.size() - at));
    }
    // A stretch begins on a coarse pair's boundary, so this job folds only fine pairs it has just
    // written and shares no output with another job.
    const size_t b0 = lo / PEAK_BLOCK, b1 = block_count(hi);
    for (size_t g = b0 / PEAK_GROUP; g * PEAK_GROUP < b1; g++) {
      const size_t at = g * PEAK_GROUP;
      pk.coarse[c][g] = fold_pairs(fine.data() + at, std::min(PEAK_GROUP, fine.size() - at));
    }
  });
  return pk;
}

void Peaks::update(const audio::Buffer& buf, size_t a, size_t b) {
  if (buf.chans.size() != blocks.size() || coarse.size() != blocks.size()) {
    *this = build(buf);
    return;
  }
  for (size_t c = 0; c < blocks.size(); c++) {
    const audio::Plane& p = buf.chans[c];
    auto& out = blocks[c];
    const size_t old_n = out.size();
    size_t n = block_count(p.size());
    out.resize(n, {0.0f, 0.0f});
    // The range may reach past the end of the plane, so it is capped at the blocks that exist.
    size_t end = std::min(n, block_count(b));
    size_t lo = a / PEAK_BLOCK, hi = end;
    for (size_t k = lo; k < end; k++) {
      size_t at = k * PEAK_BLOCK;
      out[k] = block_peak(p.data() + at, std::min(PEAK_BLOCK, p.size() - at));
    }
    // A length change alters the last coarse pair (shrinking) or adds new
    // blocks (growing) outside the recomputed range.
    if (n != old_n) {
      // Shrinking from 40 blocks to 35 leaves coarse pair 2 folded over blocks that are gone, so
      // folding starts no later than block 34.
      lo = std::min(lo, n < old_n ? (n > 0 ? n - 1 : 0) : old_n);
      hi = std::max(hi, n);
    }
    // An empty range passes 0 as the end, so the coarse level is only resized.
    refold(out, coarse[c], lo, lo < hi ? hi : 0);
  }
}

// The fine pairs must already be set and sized, since the coarse length is taken from them.
void Peaks::refold_coarse(size_t lo, size_t hi) {
  for (size_t c = 0; c < blocks.size() && c < coarse.size(); c++) refold(blocks[c], coarse[c], lo, hi);
}

void Peaks::splice(const audio::Buffer& buf, size_t at, size_t removed, size_t inserted) {
  if (buf.chans.size() != blocks.size() || coarse.size() != blocks.size()) {
    *this = build(buf);
    return;
  }
  for (size_t c = 0; c < blocks.size(); c++) {
    const audio::Plane& p = buf.chans[c];
    Pairs& out = blocks[c];
    const size_t n = block_count(p.size());
    // Capped by both the old and the new length, so every pair before it exists in both and can
    // stay.
    const size_t first = std::min(at / PEAK_BLOCK, std::min(out.size(), n));
    // Samples after the change moved by whole blocks: their pairs move with them,
    // and only the blocks the change touched are read again.
    const bool whole = inserted >= removed ? (inserted - removed) % PEAK_BLOCK == 0
                                           : (removed - inserted) % PEAK_BLOCK == 0;
    // Unless the later pairs can be moved, everything from first to the end is read again.
    size_t redo_end = n;
    if (whole) {
      // Replacing 100 frames at 300 with 612 adds two whole blocks: old block 1 becomes blocks 1
      // to 3, and old block 2 moves to 4.
      const size_t old_end = std::min(block_count(at + removed), out.size());
      const size_t new_end = std::min(block_count(at + inserted), n);
      // If the stored pairs do not add up to the new length, moving them would misplace them, so
      // the full read stays in force.
      if (first <= old_end && first <= new_end && out.size() - old_end + new_end == n) {
        // Pairs [first, old_end) become [first, new_end), read again below.
        if (new_end > old_end)
          out.insert(out.begin() + ptrdiff_t(old_end), new_end - old_end, {0.0f, 0.0f});
        else
          out.erase(out.begin() + ptrdiff_t(new_end), out.begin() + ptrdiff_t(old_end));
        redo_end = new_end;
      }
    }
    out.resize(n, {0.0f, 0.0f});
    for (size_t k = first; k < redo_end; k++) {
      const size_t from = k * PEAK_BLOCK;
      out[k] = block_peak(p.data() + from, std::min(PEAK_BLOCK, p.size() - from));
    }
    // Moved pairs can land in other groups, so coarse pairs are folded again up to the end, not
    // just to redo_end.
    refold(out, coarse[c], first, n);
  }
}

}  // namespace wave
