// Saturating float-to-integer casts, NaN-ignoring min/max and the cleaning of samples.
// Plain casts of out-of-range floats are undefined behaviour; these give the
// saturating result (NaN becomes 0).
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace num {

template <typename I, typename F>
constexpr I sat_cast(F f) {
  static_assert(std::is_integral_v<I> && std::is_floating_point_v<F>);
  if (f != f) return 0;
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  // max()+1 is an exact power of two in F; compare against it to avoid rounding up.
  constexpr F hi_excl = static_cast<F>(std::numeric_limits<I>::max() / 2 + 1) * F(2);
  if (f <= lo) return std::numeric_limits<I>::min();
  if (f >= hi_excl) return std::numeric_limits<I>::max();
  return static_cast<I>(f);
}

inline int32_t to_i32(double f) { return sat_cast<int32_t>(f); }
inline int64_t to_i64(double f) { return sat_cast<int64_t>(f); }
inline uint32_t to_u32(double f) { return sat_cast<uint32_t>(f); }
inline uint64_t to_u64(double f) { return sat_cast<uint64_t>(f); }
inline size_t to_usize(double f) { return sat_cast<size_t>(f); }

// min/max that ignore a NaN argument (return the other one).
template <typename F>
constexpr F fmin_nan(F a, F b) {
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}
template <typename F>
constexpr F fmax_nan(F a, F b) {
  if (a != a) return b;
  if (b != b) return a;
  return b > a ? b : a;
}
template <typename F>
constexpr F clamp_nan(F v, F lo, F hi) {
  return fmin_nan(fmax_nan(v, lo), hi);
}

// Round half away from zero, as a saturating unsigned/signed value.
inline uint64_t round_u64(double f) { return to_u64(std::round(f)); }
inline int64_t round_i64(double f) { return to_i64(std::round(f)); }

// Samples a document must not hold: NaN and infinities become 0, and so do
// subnormal values (every later step over them runs slowly).
inline void clean_samples(float* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!std::isnormal(p[i])) p[i] = 0.0f;
}

}  // namespace num
