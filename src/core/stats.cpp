/*
 * Measures the document's range and gives the results as text rows or as an averaged spectrum in
 * dB. For the table, each channel's slice goes through measure, and its peak and RMS through db,
 * before formatting. For the spectrum, the range is mixed to mono and transformed at the offsets
 * from spectrum_starts, and the magnitudes are averaged before the change to dB. Nothing is kept
 * between calls.
 */
#include "core/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "core/wave_fft.h"
#include "core/wave_time.h"

namespace stats {

Level measure(std::span<const float> s) {
  Level l;
  double sum = 0, sq = 0;
  float peak = 0;
  for (float v : s) {
    const float a = std::fabs(v);
    peak = a > peak ? a : peak;  // NaN never wins
    sum += v;
    // The product of two floats is exact in double, so only the addition rounds.
    sq += double(v) * double(v);
  }
  // A NaN sample would make the sums NaN; it counts as silence instead.
  if (std::isnan(sum) || std::isnan(sq)) {
    sum = sq = 0;
    for (float v : s)
      if (!std::isnan(v)) sum += v, sq += double(v) * double(v);
  }
  // An empty span divides by 1 and yields zeros throughout.
  const double n = double(std::max<size_t>(s.size(), 1));
  l.peak = peak;
  l.rms = std::sqrt(sq / n);
  l.mean = sum / n;
  return l;
}

float db(float v) { return v > 0.000001f ? 20.0f * std::log10(v) : -120.0f; }
float db(double v) { return v > double(0.000001f) ? 20.0f * std::log10(float(v)) : -120.0f; }

std::string chan_name(size_t c, size_t chans) {
  if (chans == 1) return "Mono";
  if (chans == 2) return c == 0 ? "Left" : "Right";
  return fmt::format("Ch {}", c + 1);
}

Rows rows(const editor::Doc& d) {
  const auto [a, b] = d.range();
  const size_t n = b - a;
  const uint32_t rate = d.buf.rate;
  const auto secs = [rate](size_t frames) { return rate ? double(frames) / rate : 0.0; };
  Rows r;
  r.emplace_back("Range", d.selection() ? "Selection" : "Whole file");
  r.emplace_back("Duration", wave::fmt_time(secs(n)));
  r.emplace_back("Samples", fmt::format("{}", n));
  r.emplace_back("Sample rate", fmt::format("{} Hz", rate));
  const size_t chans = d.buf.chans.size();
  for (size_t c = 0; c < chans; ++c) {
    const audio::Plane& p = d.buf.chans[c];
    // A plane shorter than the range is clamped at both ends; one that ends before a gives an
    // empty span, which reads as -120 dB.
    const size_t lo = std::min(a, p.size()), hi = std::min(b, p.size());
    const Level l = measure(std::span<const float>(p.data() + lo, hi - lo));
    const std::string name = chan_name(c, chans);
    r.emplace_back(name + " peak", fmt::format("{:.2f} dB", db(l.peak)));
    r.emplace_back(name + " RMS", fmt::format("{:.2f} dB", db(l.rms)));
    // An offset that rounds to zero reads 0.00000, not -0.00000.
    r.emplace_back(name + " DC offset", fmt::format("{:.5f}", std::fabs(l.mean) < 0.000005 ? 0.0 : l.mean));
  }
  r.emplace_back("Tempo", d.tempo ? fmt::format("{:.1f} BPM", *d.tempo) : "—  (Detect Beats…)");
  if (!d.beats.empty()) {
    // Bars are counted by their first beats, so beats 3 4 1 2 3 4 1 give 7 markers but 2 bars.
    const size_t bars = size_t(std::count_if(d.beats.begin(), d.beats.end(),
                                             [](const beats::Beat& x) { return x.beat == 1; }));
    r.emplace_back("Beat markers",
                   fmt::format("{} ({} bars of {})", d.beats.size(), bars, d.beats_per_bar));
  }
  if (d.timecode) {
    r.emplace_back("Timecode (start)",
                   fmt::format("{} @ {}", d.timecode->at(0), d.timecode->rate_label()));
    if (auto s = d.selection())
      r.emplace_back("Timecode (selection)", fmt::format("{} → {}", d.timecode->at(secs(s->first)),
                                                         d.timecode->at(secs(s->second))));
  }
  return r;
}

size_t spectrum_hop(size_t n, size_t size) {
  const size_t h = n / SPECTRUM_FRAMES;
  return h > size / 2 ? h : size / 2;
}

std::vector<size_t> spectrum_starts(size_t n, size_t size) {
  std::vector<size_t> v{0};
  if (n < size) return v;
  // With n = 10000 and size 4096 the hop is 2048 and the starts are 0, 2048 and 4096; a transform
  // at 6144 would run past the end.
  const size_t hop = spectrum_hop(n, size);
  for (size_t p = hop; v.size() < SPECTRUM_FRAMES && p + size <= n; p += hop) v.push_back(p);
  return v;
}

std::vector<float> spectrum(const audio::Buffer& buf, size_t a, size_t b, size_t size) {
  // wave::fft needs a power of two, and size / 4, a divisor below, must not be zero.
  if (size < 4 || !std::has_single_bit(size)) return {};
  audio::Buffer range;
  range.rate = buf.rate;
  for (const audio::Plane& p : buf.chans) {
    // Raising hi to lo turns a reversed range into an empty plane.
    const size_t lo = std::min(a, p.size()), hi = std::max(lo, std::min(b, p.size()));
    range.chans.emplace_back(p.begin() + ptrdiff_t(lo), p.begin() + ptrdiff_t(hi));
  }
  const audio::Plane mono =
      range.chans.empty() ? audio::Plane{} : range.conform(1, range.rate).chans[0];
  const size_t n = mono.size(), half = size / 2;

  std::vector<float> win(size), re(size), im(size);
  for (size_t i = 0; i < size; ++i)
    win[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(size)));
  std::vector<double> sums(half, 0.0);
  // A full-scale sine on a bin leaves half its amplitude there, times the window's sum of size /
  // 2: 1024 for 4096 points, which has to come out as 1.
  const float scale = float(size / 4);
  const std::vector<size_t> starts = spectrum_starts(n, size);
  for (size_t p : starts) {
    for (size_t i = 0; i < size; ++i) re[i] = p + i < n ? mono[p + i] * win[i] : 0.0f;
    // The previous transform left its output in im.
    std::fill(im.begin(), im.end(), 0.0f);
    wave::fft(re.data(), im.data(), size);
    for (size_t k = 0; k < half; ++k) sums[k] += std::sqrt(re[k] * re[k] + im[k] * im[k]) / scale;
  }
  // Never zero, since spectrum_starts returns at least offset 0.
  const size_t frames = starts.size();
  std::vector<float> levels(half);
  for (size_t k = 0; k < half; ++k) {
    const double m = sums[k] / double(frames);
    levels[k] = m > 0.000001 ? float(20.0 * std::log10(m)) : -120.0f;
  }
  return levels;
}

std::vector<float> spectrum(const editor::Doc& d) {
  const auto [a, b] = d.range();
  return spectrum(d.buf, a, b);
}

}  // namespace stats
