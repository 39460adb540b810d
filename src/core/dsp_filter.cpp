// Biquad sections, their cascade and the graphic equaliser.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "core/dsp.h"
#include "core/dsp_blocks.h"
#include "core/numeric.h"

namespace dsp {

// Turns filter descriptions into normalised biquad coefficients and runs chains of them in place
// over a frame range of a buffer. Both public entry points hand their chain to filter_blocks,
// which checks the range, then works block by block and plane by plane, with an optional gain
// after the last section. Section state is kept for one call only, one entry per section and
// plane, so the result does not depend on where blocks end, while a new call starts from silence.
const char* name(FilterKind k) {
  switch (k) {
    case FilterKind::LowPass: return "LowPass";
    case FilterKind::HighPass: return "HighPass";
    case FilterKind::BandPass: return "BandPass";
    case FilterKind::BandStop: return "BandStop";
    case FilterKind::Peaking: return "Peaking";
    case FilterKind::LowShelf: return "LowShelf";
    case FilterKind::HighShelf: return "HighShelf";
  }
  return "";
}

Biquad Biquad::make(FilterKind kind, float freq, float q, float gain_db, float rate) {
  // Staying under half the rate keeps w0 below pi, so s and alpha stay positive. The upper limit
  // is applied last and wins over the 5 Hz floor; at 44100 it is 21609 Hz.
  const float limit = 0.49f * rate;
  float f = num::fmax_nan(freq, 5.0f);
  f = num::fmin_nan(f, limit);
  const float w0 = 2.0f * std::numbers::pi_v<float> * f / rate;
  const float s = std::sin(w0);
  const float c = std::cos(w0);
  const float qq = num::fmax_nan(q, 0.05f);
  const float alpha = s / (2.0f * qq);
  // Dividing by 40 makes A the square root of the linear gain, because the peaking numerator and
  // denominator each contribute one factor of A. For 12 dB, A is about 2 and the gain at the
  // centre about 4.
  const float A = std::pow(10.0f, gain_db / 40.0f);
  const float sa = std::sqrt(A);

  float b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
  switch (kind) {
    case FilterKind::LowPass:
      b0 = (1 - c) / 2; b1 = 1 - c; b2 = (1 - c) / 2;
      a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha;
      break;
    case FilterKind::HighPass:
      b0 = (1 + c) / 2; b1 = -(1 + c); b2 = (1 + c) / 2;
      a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha;
      break;
    case FilterKind::BandPass:
      b0 = alpha; b1 = 0; b2 = -alpha;
      a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha;
      break;
    case FilterKind::BandStop:
      b0 = 1; b1 = -2 * c; b2 = 1;
      a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha;
      break;
    case FilterKind::Peaking:
      b0 = 1 + alpha * A; b1 = -2 * c; b2 = 1 - alpha * A;
      a0 = 1 + alpha / A; a1 = -2 * c; a2 = 1 - alpha / A;
      break;
    case FilterKind::LowShelf:
      b0 = A * ((A + 1) - (A - 1) * c + 2 * sa * alpha);
      b1 = 2 * A * ((A - 1) - (A + 1) * c);
      b2 = A * ((A + 1) - (A - 1) * c - 2 * sa * alpha);
      a0 = (A + 1) + (A - 1) * c + 2 * sa * alpha;
      a1 = -2 * ((A - 1) + (A + 1) * c);
      a2 = (A + 1) + (A - 1) * c - 2 * sa * alpha;
      break;
    case FilterKind::HighShelf:
      b0 = A * ((A + 1) + (A - 1) * c + 2 * sa * alpha);
      b1 = -2 * A * ((A - 1) + (A + 1) * c);
      b2 = A * ((A + 1) + (A - 1) * c - 2 * sa * alpha);
      a0 = (A + 1) - (A - 1) * c + 2 * sa * alpha;
      a1 = 2 * ((A - 1) - (A + 1) * c);
      a2 = (A + 1) - (A - 1) * c - 2 * sa * alpha;
      break;
  }
  // Dividing through by a0 lets run_sections leave it out of the recurrence.
  return Biquad{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

namespace {

// The running values of one section over one plane, carried from block to block.
struct SectionState {
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

// K sections over the range in one pass. Each section still sees its input
// sample by sample with the same arithmetic, so the output is unchanged; the
// K recurrences are independent from one sample to the next and overlap.
template <size_t K>
void run_sections(float* d, size_t start, size_t end, const Biquad* q, SectionState* st) {
  // Local copies cannot alias the samples written through d; the state must therefore be stored
  // back after the loop.
  float b0[K], b1[K], b2[K], a1[K], a2[K], x1[K], x2[K], y1[K], y2[K];
  for (size_t k = 0; k < K; k++) {
    b0[k] = q[k].b0, b1[k] = q[k].b1, b2[k] = q[k].b2, a1[k] = q[k].a1, a2[k] = q[k].a2;
    x1[k] = st[k].x1, x2[k] = st[k].x2, y1[k] = st[k].y1, y2[k] = st[k].y2;
  }
  for (size_t n = start; n < end; n++) {
    float x = d[n];
    for (size_t k = 0; k < K; k++) {
      // The brackets fix the order of the float additions; regrouping them would change the
      // rounding.
      const float y = ((b2[k] * x2[k] + (b1[k] * x1[k] + b0[k] * x)) - a1[k] * y1[k]) - a2[k] * y2[k];
      // The older value moves first, or x1 would be lost before x2 took it.
      x2[k] = x1[k];
      x1[k] = x;
      y2[k] = y1[k];
      y1[k] = y;
      // One section's output is the next one's input, so the order of the chain is kept.
      x = y;
    }
    d[n] = x;
  }
  for (size_t k = 0; k < K; k++) st[k] = {x1[k], x2[k], y1[k], y2[k]};
}

// The cascade over [lo, hi) of one plane, from the state `st` (one per section) left by the block before.
void run_chain(float* d, size_t lo, size_t hi, std::span<const Biquad> chain, SectionState* st) {
  size_t i = 0;
  // Seven sections run as four, two and one. At most three remain after this loop, so one test
  // each for two and one is enough.
  for (; i + 4 <= chain.size(); i += 4) run_sections<4>(d, lo, hi, chain.data() + i, st + i);
  if (i + 2 <= chain.size()) run_sections<2>(d, lo, hi, chain.data() + i, st + i), i += 2;
  if (i < chain.size()) run_sections<1>(d, lo, hi, chain.data() + i, st + i);
}

// The cascade, then a gain when it is not unity, a block of every plane at a time.
void filter_blocks(audio::Buffer& buf, size_t start, size_t end, std::span<const Biquad> chain, float gain) {
  for (const audio::Plane& p : buf.chans)
    if (start > end || end > p.size()) audio::fatal("filter range outside the buffer");
  // States lie plane after plane: with 2 planes and 10 sections, plane 1 starts at entry 10.
  std::vector<SectionState> st(chain.size() * buf.chans.size());
  const bool scaled = std::fabs(gain - 1.0f) > 0.000001f;
  // The carried state relies on blocks arriving in ascending order without gaps.
  in_blocks(start, end, [&](size_t lo, size_t hi) {
    for (size_t c = 0; c < buf.chans.size(); c++) {
      float* d = buf.chans[c].data();
      run_chain(d, lo, hi, chain, st.data() + c * chain.size());
      if (scaled)
        for (size_t n = lo; n < hi; n++) d[n] *= gain;
    }
  });
}

}  // namespace

void apply_filters(audio::Buffer& buf, size_t start, size_t end, std::span<const Biquad> chain) {
  filter_blocks(buf, start, end, chain, 1.0f);
}

void graphic_eq(audio::Buffer& buf, size_t start, size_t end, std::span<const float> centres,
                std::span<const float> gains, float out_db) {
  // The ratio between neighbouring centres: a third of an octave for more than 12 bands, else a
  // whole octave. The q below comes to about 6.05 or 1.98.
  const float r = centres.size() > 12 ? 1.2599211f : 2.0f;
  const float q = std::sqrt(r) / (r - 1) * 1.4f;
  const float rate = float(buf.rate);
  const size_t pairs = std::min(centres.size(), gains.size());
  std::vector<Biquad> chain;
  chain.reserve(pairs);
  for (size_t i = 0; i < pairs; i++) {
    // Bands too high for the rate are dropped, as make would otherwise pull them down to its limit
    // and boost the wrong place. At 22050 Hz a 16 kHz band is skipped.
    if (std::fabs(gains[i]) > 0.01f && centres[i] < 0.49f * rate)
      chain.push_back(Biquad::make(FilterKind::Peaking, centres[i], q, gains[i], rate));
  }
  filter_blocks(buf, start, end, chain, std::pow(10.0f, out_db / 20.0f));
}

}  // namespace dsp
