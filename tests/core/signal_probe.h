// Measurement helpers for the signal tests: Goertzel amplitude, FFT peak, sample peak.
#pragma once
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "core/audio.h"

namespace probe {

// Amplitude of the component at `hz` (a sine of amplitude a reads ~a when the
// window holds many cycles).
inline double tone_amp(std::span<const float> x, double hz, double rate) {
  const double w = 2 * std::numbers::pi * hz / rate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double re = s1 - s2 * std::cos(w), im = s2 * std::sin(w);
  return 2 * std::sqrt(re * re + im * im) / double(x.size());
}

// In-place radix-2 FFT (size a power of two).
inline void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; i++) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double ang = -2 * std::numbers::pi / double(len);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t k = 0; k < len / 2; k++) {
        const auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

// Power spectrum of the first 2^k samples (Hann window).
inline std::vector<double> power(std::span<const float> x, size_t n) {
  std::vector<std::complex<double>> a(n);
  for (size_t i = 0; i < n; i++)
    a[i] = x[i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n)));
  fft(a);
  std::vector<double> p(n / 2);
  for (size_t i = 0; i < n / 2; i++) p[i] = std::norm(a[i]);
  return p;
}

// Frequency of the largest FFT bin of `n` samples starting at `from`, refined
// by parabolic interpolation.
inline double peak_hz(std::span<const float> x, size_t from, size_t n, double rate) {
  auto p = power(x.subspan(from), n);
  size_t best = 1;
  for (size_t i = 1; i + 1 < p.size(); i++)
    if (p[i] > p[best]) best = i;
  const double l = std::log(p[best - 1] + 1e-300), c = std::log(p[best]), r = std::log(p[best + 1] + 1e-300);
  const double d = 0.5 * (l - r) / (l - 2 * c + r);
  return (double(best) + d) * rate / double(n);
}

// The largest magnitude of any sample in any channel.
inline float peak(const audio::Buffer& b) {
  float p = 0;
  for (const auto& pl : b.chans)
    for (float x : pl) p = std::max(p, std::fabs(x));
  return p;
}

// Equal to the bit: NaN payloads and the sign of zero count.
inline ::testing::AssertionResult same_bits(const audio::Buffer& got, const audio::Buffer& want) {
  if (got.rate != want.rate) return ::testing::AssertionFailure() << "rate " << got.rate << " != " << want.rate;
  if (got.chans.size() != want.chans.size())
    return ::testing::AssertionFailure() << got.chans.size() << " planes, not " << want.chans.size();
  for (size_t c = 0; c < got.chans.size(); c++) {
    const audio::Plane &g = got.chans[c], &w = want.chans[c];
    if (g.size() != w.size())
      return ::testing::AssertionFailure() << "plane " << c << ": " << g.size() << " frames, not " << w.size();
    for (size_t i = 0; i < g.size(); i++)
      if (std::memcmp(&g[i], &w[i], sizeof(float)) != 0)
        return ::testing::AssertionFailure() << "plane " << c << " frame " << i << ": " << g[i] << " != " << w[i];
  }
  return ::testing::AssertionSuccess();
}

}  // namespace probe
