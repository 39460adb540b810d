/*
 * Turns a stretch of samples and a view into screen geometry, then into draw-list primitives.
 * draw_channel picks the regime by spp: bars asks column_range for the extremes of each point
 * column, while line_points places samples one by one. Both map values to y through YMap. Nothing
 * is kept between calls, so samples, peaks and coarse must describe the same sound each time.
 */
#include "view/wave_draw.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <imgui_internal.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/numeric.h"
#include "core/wave_peaks.h"

namespace wave {

namespace {

bool lit(std::optional<std::pair<float, float>> h, float x) {
  return h && h->first <= x && x < h->second;
}

void merge(PeakPair& into, PeakPair p) {
  // A NaN in p fails both comparisons, so into keeps what it had.
  into.first = p.first < into.first ? p.first : into.first;
  into.second = p.second > into.second ? p.second : into.second;
}

}  // namespace

std::optional<PeakPair> column_range(std::span<const float> samples,
                                     std::span<const PeakPair> peaks, double s, double spp,
                                     std::span<const PeakPair> coarse) {
  const size_t n = samples.size();
  // Written as negations so that a NaN position or zoom also yields nothing.
  if (!(s < double(n)) || !(s + spp > 0)) return std::nullopt;
  const size_t a = num::to_usize(std::max(s, 0.0));
  // The end is raised to a + 1 so a column narrower than a frame still reads one, then capped at
  // the sound's end.
  const size_t e = std::min(std::max(std::min(num::to_usize(s + spp), n), a + 1), n);
  PeakPair r{FLT_MAX, -FLT_MAX};
  if (e - a <= SAMPLE_COLUMN_MAX) {
    r = block_peak(samples.data() + a, e - a);
  } else {
    // Rounds up to the first whole block and down for the last; the partial blocks at the ends
    // come from samples. Were PEAK_BLOCK 256, frames 300 to 999 would read samples 300 to 511,
    // block 2, then samples 768 to 999.
    const size_t first_block = (a + PEAK_BLOCK - 1) / PEAK_BLOCK;
    const size_t last_block = e / PEAK_BLOCK;
    const size_t head_end = std::min(first_block * PEAK_BLOCK, e);
    merge(r, block_peak(samples.data() + a, head_end - a));
    const size_t end_block = std::min(last_block, peaks.size());
    const size_t groups = peaks.size() / PEAK_GROUP + (peaks.size() % PEAK_GROUP != 0);
    // The whole groups inside the blocks from the coarse level (exact, as the
    // min of minima), the blocks at either side from the fine one.
    const size_t g0 = (first_block + PEAK_GROUP - 1) / PEAK_GROUP;
    // With groups of 16, blocks 5 to 39 give g0 = 1 and g1 = 2: fine pairs 5 to 15, coarse group
    // 1, fine pairs 32 to 39.
    const size_t g1 = end_block / PEAK_GROUP;
    if (coarse.size() == groups && end_block > first_block && g1 > g0) {
      merge(r, fold_pairs(peaks.data() + first_block, g0 * PEAK_GROUP - first_block));
      merge(r, fold_pairs(coarse.data() + g0, g1 - g0));
      merge(r, fold_pairs(peaks.data() + g1 * PEAK_GROUP, end_block - g1 * PEAK_GROUP));
    } else if (end_block > first_block) {
      merge(r, fold_pairs(peaks.data() + first_block, end_block - first_block));
    }
    // In a column inside one block the head has already read everything; starting at a repeats it,
    // which leaves a minimum and maximum unchanged.
    const size_t tail = std::max(a, last_block * PEAK_BLOCK);
    merge(r, block_peak(samples.data() + tail, e - tail));
  }
  if (r.first > r.second) return std::nullopt;  // nothing but NaN
  return r;
}

// A lane from 0 to 100 gives mid 50 and half 47, so full scale spans y 3 to 97.
YMap::YMap(float top, float bottom, float g)
    : mid((top + bottom) / 2), half((bottom - top) / 2 * 0.94f), gain(g) {}

std::vector<Bar> bars(std::span<const float> samples, std::span<const PeakPair> peaks,
                      ImVec2 min, ImVec2 max, double view_start, double spp, float gain,
                      std::optional<std::pair<float, float>> highlight,
                      std::span<const PeakPair> coarse) {
  std::vector<Bar> out;
  if (!std::isfinite(view_start) || !(spp > 0) || !std::isfinite(spp)) return out;
  const YMap ym(min.y, max.y, gain);
  const size_t cols = num::to_usize(max.x - min.x);
  out.reserve(std::min<size_t>(cols, 1 << 16));
  for (size_t c = 0; c < cols; ++c) {
    const auto r = column_range(samples, peaks, view_start + spp * double(c), spp, coarse);
    if (!r) continue;
    const float x = min.x + float(c);
    const float y0 = ym.y(r->second);
    float y1 = ym.y(r->first);
    // Silence maps both ends to the same y; this keeps it visible as a thin line.
    if (!(y1 > y0 + 1)) y1 = y0 + 1;
    out.push_back({x, y0, y1, lit(highlight, x)});
  }
  return out;
}

std::vector<LinePoint> line_points(std::span<const float> samples, ImVec2 min, ImVec2 max,
                                   double view_start, double spp, float gain,
                                   std::optional<std::pair<float, float>> highlight) {
  std::vector<LinePoint> out;
  if (!std::isfinite(view_start) || !(spp > 0)) return out;
  const YMap ym(min.y, max.y, gain);
  const size_t a = num::to_usize(std::max(std::floor(view_start), 0.0));
  // Reaches past the right edge so the line leaves the lane instead of stopping short. With
  // view_start 10.5, spp 0.5 and width 4, samples 10 to 13 land at x offsets -1 to 5.
  const double last = std::ceil(view_start + spp * double(max.x - min.x)) + 1;
  const size_t e = std::min(num::to_usize(last), samples.size());
  for (size_t i = a; i < e; ++i) {
    // Subtracts in double before narrowing, since float cannot hold large frame numbers exactly.
    const float x = float(double(min.x) + (double(i) - view_start) / spp);
    out.push_back({ImVec2(x, ym.y(samples[i])), lit(highlight, x)});
  }
  return out;
}

void draw_channel(ImDrawList* dl, ImVec2 min, ImVec2 max, std::span<const float> samples,
                  std::span<const PeakPair> peaks, ImU32 colour,
                  std::optional<std::pair<float, float>> highlight, double view_start, double spp,
                  float gain, ImU32 highlight_colour, std::span<const PeakPair> coarse) {
  dl->PushClipRect(min, max, true);
  if (spp >= BARS_FROM) {
    const std::vector<Bar> bs = bars(samples, peaks, min, max, view_start, spp, gain, highlight, coarse);
    const ImVec2 uv = dl->_Data->TexUvWhitePixel;
    // One shape for the lane; reserved in chunks so 16-bit indices never overflow.
    constexpr size_t CHUNK = 8192;
    for (size_t at = 0; at < bs.size(); at += CHUNK) {
      const size_t n = std::min(CHUNK, bs.size() - at);
      // The counts must match the writes below exactly: four corners and two triangles per bar.
      dl->PrimReserve(int(n * 6), int(n * 4));
      for (size_t i = at; i < at + n; ++i) {
        const Bar& b = bs[i];
        const ImU32 col = b.lit ? highlight_colour : colour;
        // Read before the corners are written, because each PrimWriteVtx advances the current
        // index.
        const ImDrawIdx base = ImDrawIdx(dl->_VtxCurrentIdx);
        dl->PrimWriteVtx(ImVec2(b.x, b.y0), uv, col);
        dl->PrimWriteVtx(ImVec2(b.x + 1, b.y0), uv, col);
        dl->PrimWriteVtx(ImVec2(b.x, b.y1), uv, col);
        dl->PrimWriteVtx(ImVec2(b.x + 1, b.y1), uv, col);
        for (int k : {0, 1, 2, 2, 1, 3}) dl->PrimWriteIdx(ImDrawIdx(base + k));
      }
    }
  } else {
    const std::vector<LinePoint> pts = line_points(samples, min, max, view_start, spp, gain, highlight);
    // A segment takes the colour of its left point.
    for (size_t i = 1; i < pts.size(); ++i)
      dl->AddLine(pts[i - 1].p, pts[i].p, pts[i - 1].lit ? highlight_colour : colour, 1.2f);
    if (spp < 0.12)
      for (const LinePoint& q : pts) dl->AddCircleFilled(q.p, 2, q.lit ? highlight_colour : colour);
  }
  dl->PopClipRect();
}

}  // namespace wave
