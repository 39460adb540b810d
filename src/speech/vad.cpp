#include "speech/vad.h"

#include <algorithm>
#include <cmath>

namespace vad {

audio::Buffer remove_ranges(const audio::Buffer& buf, const std::vector<FrameRange>& ranges) {
  size_t len = buf.len();
  std::vector<FrameRange> keep;
  size_t cursor = 0;
  for (auto [s, e] : ranges) {
    if (cursor < s) keep.push_back({cursor, s});
    cursor = std::max(cursor, e);
  }
  if (!buf.chans.empty() && cursor < len) keep.push_back({cursor, len});

  audio::Buffer out;
  out.rate = buf.rate;
  out.chans.assign(std::max<size_t>(buf.chans.size(), 1), audio::Plane{});
  size_t fade_max = std::max<size_t>(buf.rate / 200, 1);
  for (auto [s, e] : keep) {
    size_t lo = std::min(len, std::min(s, e));
    size_t hi = std::min(len, std::max(s, e));
    audio::Buffer piece;
    piece.rate = buf.rate;
    piece.chans = audio::copy_range(buf, lo, hi);
    size_t n = hi - lo;
    if (n > 1) {
      size_t f = std::min(fade_max, n / 2);
      for (audio::Plane& p : piece.chans)
        for (size_t j = 0; j < f; j++) {
          float g = float(j) / float(f);
          p[j] *= g;
          p[n - 1 - j] *= g;
        }
    }
    out.insert(out.len(), piece);
  }
  return out;
}

std::vector<FrameRange> silences(const std::vector<std::pair<double, double>>& speech, size_t frames,
                                 uint32_t rate) {
  std::vector<FrameRange> gaps;
  auto at = [&](double secs, bool up) {
    const double f = secs * double(rate);
    if (!(f > 0)) return size_t(0);
    const double v = up ? std::ceil(f) : std::floor(f);
    return v >= double(frames) ? frames : size_t(v);
  };
  size_t pos = 0;
  for (const auto& [s, e] : speech) {
    const size_t a = at(s, false), b = at(e, true);
    if (a > pos) gaps.emplace_back(pos, a);
    pos = std::max(pos, b);
  }
  if (pos < frames) gaps.emplace_back(pos, frames);
  return gaps;
}

}  // namespace vad
