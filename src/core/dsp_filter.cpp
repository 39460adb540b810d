// Biquad sections, their cascade and the graphic equaliser.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/dsp.h"
#include "core/numeric.h"

namespace dsp {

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
  const float limit = 0.49f * rate;
  float f = num::fmax_nan(freq, 5.0f);
  f = num::fmin_nan(f, limit);
  const float w0 = 2.0f * std::numbers::pi_v<float> * f / rate;
  const float s = std::sin(w0);
  const float c = std::cos(w0);
  const float qq = num::fmax_nan(q, 0.05f);
  const float alpha = s / (2.0f * qq);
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
  return Biquad{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

void apply_filters(audio::Buffer& buf, size_t start, size_t end, std::span<const Biquad> chain) {
  for (audio::Plane& p : buf.chans) {
    if (start > end || end > p.size()) audio::fatal("filter range outside the buffer");
    float* d = p.data();
    for (const Biquad& q : chain) {
      const float b0 = q.b0, b1 = q.b1, b2 = q.b2, a1 = q.a1, a2 = q.a2;
      float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
      for (size_t n = start; n < end; n++) {
        const float x = d[n];
        const float y = ((b2 * x2 + (b1 * x1 + b0 * x)) - a1 * y1) - a2 * y2;
        d[n] = y;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
      }
    }
  }
}

void graphic_eq(audio::Buffer& buf, size_t start, size_t end, std::span<const float> centres,
                std::span<const float> gains, float out_db) {
  const float r = centres.size() > 12 ? 1.2599211f : 2.0f;
  const float q = std::sqrt(r) / (r - 1) * 1.4f;
  const float rate = float(buf.rate);
  const size_t pairs = std::min(centres.size(), gains.size());
  std::vector<Biquad> chain;
  chain.reserve(pairs);
  for (size_t i = 0; i < pairs; i++) {
    if (std::fabs(gains[i]) > 0.01f && centres[i] < 0.49f * rate)
      chain.push_back(Biquad::make(FilterKind::Peaking, centres[i], q, gains[i], rate));
  }
  apply_filters(buf, start, end, chain);

  const float g = std::pow(10.0f, out_db / 20.0f);
  if (std::fabs(g - 1.0f) > 0.000001f) {
    for (audio::Plane& p : buf.chans) {
      float* d = p.data();
      for (size_t n = start; n < end; n++) d[n] *= g;
    }
  }
}

}  // namespace dsp
