#include "core/audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace audio {

void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

size_t Buffer::bytes() const {
  size_t n = 0;
  for (const Plane& p : chans) n += p.size() * sizeof(float);
  return n;
}

std::vector<Plane> copy_range(const Buffer& b, size_t lo, size_t hi) {
  std::vector<Plane> out;
  out.reserve(b.chans.size());
  for (const Plane& p : b.chans) {
    if (p.size() < hi || lo > hi) fatal("buffer plane shorter than its range");
    out.emplace_back(p.begin() + lo, p.begin() + hi);
  }
  return out;
}

Buffer Buffer::slice(size_t a, size_t b) const {
  size_t n = len();
  size_t lo = std::min(std::min(a, b), n);
  size_t hi = std::min(std::max(a, b), n);
  Buffer out;
  out.rate = rate;
  out.chans = copy_range(*this, lo, hi);
  return out;
}

void Buffer::insert(size_t at, const Buffer& other) {
  Buffer conv = other.conform(chans.size(), rate);
  size_t pos = chans.empty() ? 0 : std::min(at, len());
  size_t n = std::min(chans.size(), conv.chans.size());
  for (size_t i = 0; i < n; i++) {
    Plane& p = chans[i];
    const Plane& src = conv.chans[i];
    p.insert(p.begin() + pos, src.begin(), src.end());
  }
}

Plane resample_plane(const Plane& src, double ratio, size_t new_len) {
  Plane out(new_len);
  size_t n = src.size();
  for (size_t i = 0; i < new_len; i++) {
    double p = ratio * double(i);
    double fl = std::floor(p);
    size_t k = fl >= double(SIZE_MAX) ? SIZE_MAX : size_t(fl);
    float s0 = k < n ? src[k] : 0.0f;
    float s1 = (k < n && k + 1 < n) ? src[k + 1] : s0;
    float f = float(p - double(k));
    out[i] = s0 + (s1 - s0) * f;
  }
  return out;
}

std::vector<Plane> Buffer::resample(uint32_t new_rate) const {
  std::vector<Plane> out;
  out.reserve(chans.size());
  if (new_rate == 0 || rate == 0) {
    // Nothing meaningful to interpolate: keep the plane count, no frames.
    for (size_t i = 0; i < chans.size(); i++) out.emplace_back();
    return out;
  }
  double ratio = double(rate) / double(new_rate);
  size_t new_len = size_t(std::round(double(len()) / ratio));
  for (const Plane& p : chans) out.push_back(resample_plane(p, ratio, new_len));
  return out;
}

Buffer Buffer::conform(size_t want, uint32_t new_rate) const {
  Buffer out;
  out.rate = rate;
  size_t c = chans.size();
  if (want == c) {
    out.chans = chans;
  } else if (want == 1) {
    size_t n = len();
    Plane mono(n, 0.0f);
    float div = float(c);
    for (const Plane& p : chans) {
      if (p.size() > n) fatal("buffer plane longer than plane 0");
      for (size_t i = 0; i < p.size(); i++) mono[i] += p[i] / div;
    }
    out.chans.push_back(std::move(mono));
  } else if (c == 0) {
    // No source to copy from: the requested number of empty planes.
    out.chans.assign(want, Plane{});
  } else {
    out.chans.reserve(want);
    for (size_t i = 0; i < want; i++) out.chans.push_back(chans[std::min(i, c - 1)]);
  }
  if (new_rate != rate) {
    out.chans = out.resample(new_rate);
    out.rate = new_rate;
  }
  return out;
}

}  // namespace audio
