/*
 * Draws a channel's spectrogram through a one-picture cache. draw_spectrogram builds a key from
 * the document, revision, channel and view; on a mismatch spec_picture computes new pixels, which
 * are uploaded as a texture owned by the SpecCache. spec_picture runs one FFT per column, maps
 * rows to bins with spec_bin and levels to colours with spec_colour. Edited samples show up only
 * if the caller's revision changes with them.
 */
#include "view/spectrogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/numeric.h"
#include "core/wave_fft.h"
#include "gui/texture.h"

namespace wave {

namespace {

// Equal to the ramp's first stop, so silence and the area outside the sound look the same.
constexpr std::array<uint8_t, 3> BG{10, 12, 30};

struct Stop {
  float t;
  float r, g, b;
};
// Stops must rise strictly from 0 to 1: spec_colour searches them in order and divides by the
// distance between neighbours.
constexpr Stop RAMP[] = {{0.0f, 10, 12, 30},   {0.3f, 70, 20, 120},  {0.55f, 200, 40, 70},
                         {0.8f, 250, 180, 40}, {1.0f, 255, 255, 220}};

}  // namespace

// spp is compared by its bits, so a NaN equals itself and does not force a rebuild on each frame.
bool SpecKey::operator==(const SpecKey& o) const {
  return doc == o.doc && revision == o.revision && start == o.start &&
         std::bit_cast<uint64_t>(spp) == std::bit_cast<uint64_t>(o.spp) && cols == o.cols &&
         chan == o.chan;
}

// The source gives up its texture, otherwise both destructors would release it.
SpecCache::SpecCache(SpecCache&& o) noexcept : key(o.key), tex(o.tex) {
  o.key.reset();
  o.tex = nullptr;
}
SpecCache& SpecCache::operator=(SpecCache&& o) noexcept {
  if (this != &o) {
    gui::texture::release(tex);
    key = o.key;
    tex = o.tex;
    o.key.reset();
    o.tex = nullptr;
  }
  return *this;
}
SpecCache::~SpecCache() { gui::texture::release(tex); }

uint32_t spec_columns(float lane_width) {
  return std::max<uint32_t>(1, std::min(num::sat_cast<uint32_t>(lane_width), SPEC_MAX_COLS));
}

// The power gives low frequencies more rows, and the + 1 skips the constant part in bin 0. Row 0
// maps to bin 1, the middle row to 74, and the last to at most 255. These index colour_of, so
// SPEC_FRAME / 2 must stay above them.
uint32_t spec_bin(uint32_t row) {
  return uint32_t(std::pow(double(row) / SPEC_ROWS, 1.8) * 255.0) + 1;
}

std::array<uint8_t, 3> spec_colour(float t) {
  t = num::clamp_nan(t, 0.0f, 1.0f);
  // Finds the stop that ends t's segment: 0.4 lies between 0.3 and 0.55, so f = 0.4 and the colour
  // is about (122, 28, 100).
  size_t i = 1;
  while (i + 1 < std::size(RAMP) && t > RAMP[i].t) ++i;
  const Stop& a = RAMP[i - 1];
  const Stop& b = RAMP[i];
  const float f = (t - a.t) / (b.t - a.t);
  auto ch = [f](float x, float y) { return uint8_t(std::min(255.0f, x + f * (y - x))); };
  return {ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b)};
}

std::vector<uint8_t> spec_picture(std::span<const float> samples, double view_start, double spp,
                                  float lane_width) {
  const uint32_t W = spec_columns(lane_width);
  std::vector<uint8_t> px(size_t(W) * SPEC_ROWS * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = BG[0], px[i + 1] = BG[1], px[i + 2] = BG[2], px[i + 3] = 255;
  }
  const double width = std::isfinite(lane_width) ? std::max(double(lane_width), 0.0) : 0.0;
  // A lane wider than the column limit makes each column span more frames: at twice the limit,
  // step is 2 * spp.
  const double step = width <= SPEC_MAX_COLS ? spp : spp * width / SPEC_MAX_COLS;
  if (!std::isfinite(view_start) || !std::isfinite(step)) return px;

  std::array<float, SPEC_FRAME> win, re, im;
  // A Hann window: fading the frame out at its ends keeps a tone from smearing across distant
  // bins.
  for (uint32_t k = 0; k < SPEC_FRAME; ++k)
    win[k] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * double(k) / SPEC_FRAME));
  std::array<uint32_t, SPEC_ROWS> bin_of;
  for (uint32_t r = 0; r < SPEC_ROWS; ++r) bin_of[r] = spec_bin(r);
  // Each shown bin's colour is worked out once per column, whatever rows share it.
  std::array<std::array<uint8_t, 3>, SPEC_FRAME / 2> colour_of;

  const int64_t n = int64_t(samples.size());
  for (uint32_t col = 0; col < W; ++col) {
    const int64_t c = num::to_i64(std::trunc(view_start + step * (double(col) + 0.5)));
    if (c < 0 || c >= n) continue;
    for (int64_t k = 0; k < int64_t(SPEC_FRAME); ++k) {
      // The frame is centred on c, with zeros where it reaches past either end of the samples.
      const int64_t at = c - int64_t(SPEC_FRAME / 2) + k;
      re[size_t(k)] = at >= 0 && at < n ? samples[size_t(at)] * win[size_t(k)] : 0.0f;
    }
    // Needed for each column, because fft leaves its result in re and im.
    im.fill(0.0f);
    fft(re.data(), im.data(), SPEC_FRAME);
    for (uint32_t b = bin_of[0]; b <= bin_of[SPEC_ROWS - 1]; ++b) {
      const float mag = std::sqrt(re[b] * re[b] + im[b] * im[b]) / 128.0f;
      // The floor avoids the logarithm of zero. Levels from -90 to 0 dB span the ramp, so -45 dB
      // lands at 0.5.
      const float level = 20.0f * std::log10(std::max(mag, 1e-7f));
      colour_of[b] = spec_colour((level + 90.0f) / 90.0f);
    }
    for (uint32_t r = 0; r < SPEC_ROWS; ++r) {
      // Image rows run downwards, so row 0, the lowest frequency, goes to the bottom line.
      uint8_t* p = px.data() + (size_t(SPEC_ROWS - 1 - r) * W + col) * 4;
      const auto& rgb = colour_of[bin_of[r]];
      p[0] = rgb[0], p[1] = rgb[1], p[2] = rgb[2];
    }
  }
  return px;
}

SpecKey spec_key(uint64_t doc, uint64_t revision, uint32_t chan, double view_start, double spp,
                 float lane_width) {
  return SpecKey{doc, revision, num::to_i64(view_start), spp, spec_columns(lane_width), chan};
}

void draw_spectrogram(ImDrawList* dl, SpecCache& cache, ImVec2 min, ImVec2 max,
                      std::span<const float> samples, uint64_t doc, uint64_t revision, uint32_t chan,
                      double view_start, double spp) {
  const float width = max.x - min.x;
  const SpecKey key = spec_key(doc, revision, chan, view_start, spp, width);
  // A null texture also counts as a miss, so an upload that returned null is tried again at the
  // next drawing.
  if (!(cache.tex && cache.key == key)) {
    const std::vector<uint8_t> px = spec_picture(samples, view_start, spp, width);
    gui::texture::release(cache.tex);
    cache.tex = gui::texture::upload(key.cols, SPEC_ROWS, px.data());
    cache.key = key;
  }
  if (cache.tex) dl->AddImage(cache.tex, min, max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE);
}

}  // namespace wave
