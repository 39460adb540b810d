#include "core/audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>
#include <unistd.h>

#include "core/i18n.h"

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

size_t resampled_len(size_t len, uint32_t from, uint32_t to) {
  if (from == to) return len;
  if (from == 0 || to == 0) return 0;
  double ratio = double(from) / double(to);
  double n = std::round(double(len) / ratio);
  return n >= double(SIZE_MAX) ? SIZE_MAX : size_t(n);
}

uint64_t memory_budget() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  uint64_t budget = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : UINT64_MAX;
  struct rlimit lim {};
  if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    // The room left under the limit: the limit less the address space in use.
    uint64_t used = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      unsigned long long vm = 0;
      if (std::fscanf(f, "%llu", &vm) == 1) used = vm * uint64_t(page > 0 ? page : 4096);
      std::fclose(f);
    }
    const uint64_t cap = uint64_t(lim.rlim_cur);
    budget = std::min(budget, cap > used ? cap - used : 0);
  }
  return budget;
}

Status check_memory(uint64_t bytes) {
  if (bytes <= memory_budget()) return {};
  const double gb = double(bytes) / 1e9;
  return errf("{} ({:.1f} {})", i18n::tr("Not enough memory to open this file"), gb, i18n::tr("GB needed"));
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
  size_t new_len = resampled_len(len(), rate, new_rate);
  for (const Plane& p : chans) out.push_back(resample_plane(p, ratio, new_len));
  return out;
}

Buffer Buffer::conform(size_t want, uint32_t new_rate) const {
  Buffer out;
  out.rate = rate;
  size_t c = chans.size();
  if (new_rate != rate && c > 0 && (want != 1 || c == 1)) {
    // Each output plane is interpolated straight from its source plane: one pass,
    // no intermediate copy.
    out.rate = new_rate;
    out.chans.reserve(want);
    if (new_rate == 0 || rate == 0) {
      out.chans.assign(want, Plane{});
      return out;
    }
    const double ratio = double(rate) / double(new_rate);
    const size_t new_len = resampled_len(len(), rate, new_rate);
    for (size_t i = 0; i < want; i++) out.chans.push_back(resample_plane(chans[std::min(i, c - 1)], ratio, new_len));
    return out;
  }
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
