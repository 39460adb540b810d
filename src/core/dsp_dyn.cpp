// Level-dependent gain: compressor, expander, look-ahead limiter, noise gate,
// hard limiter. One gain for all channels, from the loudest channel.
#include <algorithm>
#include <cmath>
#include <deque>

#include "core/dsp.h"
#include "core/dsp_blocks.h"
#include "core/numeric.h"

namespace dsp {

// Computes a gain from the level of the sound and applies it in place. dynamics checks the planes,
// gathers their pointers in a Range and picks one processor. The compressor, expander and gate
// follow the loudest channel frame by frame, carrying envelope and smoothed gain across blocks.
// The limiter first works out its gains for the whole range, then applies them, while the hard
// limiter clips each sample by itself. dyn_curve stands apart: it maps one level to another and
// keeps no state.
const char* dyn_label(uint8_t type) {
  switch (type) {
    case kCompressor: return "Compressor";
    case kExpander: return "Expander";
    case kLimiter: return "Limiter";
    case kNoiseGate: return "Noise Gate";
    case kHardLimiter: return "Hard Limiter";
  }
  return "";
}

namespace {

struct Range {
  std::vector<float*> planes;
  size_t start, end;
};

// Per-frame smoothing factor: after `ms` milliseconds about 37% (1/e) of a step remains. For 10 ms
// at 44100 Hz it is exp(-1/441) = 0.9977; zero or negative times give 0, an instant jump.
float coef(float ms, float rate) { return ms > 0 ? std::exp(-1.0f / (ms * 0.001f * rate)) : 0.0f; }

// Silence reads as -140 dB, so the curves never see log(0).
float level(float v) { return 20.0f * std::log10(std::max(v, 0.0000001f)); }

float frame_peak(const Range& r, size_t n) {
  float pk = 0;
  for (float* p : r.planes) pk = std::max(pk, std::fabs(p[n]));
  return pk;
}

void scale_frame(const Range& r, size_t n, float g) {
  for (float* p : r.planes) p[n] *= g;
}

// Make-up gain M comes in only at the end, so the detector hears the sound before it.
void comp_exp(const Range& r, bool expander, const DynParams& p, float rate, float M) {
  const float T = p.threshold_db;
  const float R = num::fmax_nan(p.ratio, 1.0f);
  const float K = p.knee_db;
  const float F = num::fmax_nan(p.range_db, 0.0f);
  const float at = coef(p.attack_ms, rate), rl = coef(p.release_ms, rate), det = coef(25.0f, rate);
  float E = 0, S = 0;
  in_blocks(r.start, r.end, [&](size_t lo, size_t hi) {
    for (size_t n = lo; n < hi; n++) {
      const float P = frame_peak(r, n);
      // The envelope jumps up to a peak at once and falls with a 25 ms constant, so it does not
      // dip between the cycles of a wave.
      E = P > E ? P : det * E + (1 - det) * P;
      const float L = level(E);
      const float over = L - T;
      // The knee spans K/2 on either side of the threshold, and its parabola meets both straight
      // parts.
      const bool knee = K > 0 && std::fabs(2 * over) <= K;
      float Y;
      if (!expander) {
        if (knee) {
          const float q = over + K / 2;
          Y = L + (1 / R - 1) * (q * q) / (2 * K);
        } else {
          // With T = -20, R = 4 and no knee, a level of -8 dB comes out at -17, a reduction of 9
          // dB.
          Y = 2 * over > K ? T + over / R : L;
        }
      } else {
        if (knee) {
          // Downward across the knee: slope 1 above it, R below it.
          const float q = over - K / 2;
          Y = L - (R - 1) * (q * q) / (2 * K);
        } else {
          Y = 2 * over < -K ? T + R * over : L;
        }
      }
      float G = L - Y;
      // The range caps the cut, so a range of 0 leaves the expander with no effect beyond M.
      if (expander) G = std::min(G, F);
      // S is a reduction in dB. Attack means more reduction for the compressor but less for the
      // expander, which opens as the sound gets louder.
      const float c = expander ? (G < S ? at : rl) : (G > S ? at : rl);
      S = S * c + G * (1 - c);
      scale_frame(r, n, M * std::pow(10.0f, S / -20.0f));
    }
  });
}

void gate(const Range& r, const DynParams& p, float rate, float M) {
  const float T = p.threshold_db;
  const float F = num::fmax_nan(p.range_db, 0.0f);
  const size_t H = num::sat_cast<size_t>(num::fmax_nan(p.hold_ms, 0.0f) * 0.001f * rate);
  const float at = coef(p.attack_ms, rate), rl = coef(p.release_ms, rate), det = coef(20.0f, rate);
  // S is here a gain in dB, not a reduction. It starts fully closed, so the first sound fades in
  // with the attack.
  float E = 0, S = -F;
  bool open = false;
  size_t hold = 0;
  in_blocks(r.start, r.end, [&](size_t lo, size_t hi) {
    for (size_t n = lo; n < hi; n++) {
      const float P = frame_peak(r, n);
      E = P > E ? P : det * E + (1 - det) * P;
      const float L = level(E);
      if (L >= T) {
        open = true;
        hold = H;
      } else if (open && L < T - 4) {
        if (hold == 0)
          open = false;
        else
          hold--;
      }
      const float target = open ? 0.0f : -F;
      const float c = target > S ? at : rl;
      S = S * c + target * (1 - c);
      scale_frame(r, n, M * std::pow(10.0f, S / 20.0f));
    }
  });
}

void limiter(const Range& r, const DynParams& p, float rate, float M) {
  const float C = num::fmin_nan(p.threshold_db, 0.0f);
  const float ceil = std::pow(10.0f, C / 20.0f);
  const size_t N = std::max<size_t>(
      num::sat_cast<size_t>(num::fmax_nan(p.attack_ms, 0.1f) * 0.001f * rate), 1);
  const float rl = coef(p.release_ms, rate);
  const size_t n = r.end - r.start;

  std::vector<float> q(n), w(n), avg(n);
  // The gain in dB each frame needs, make-up included: with a ceiling of -1, a peak at +3 dB needs
  // -4. Nothing is written to the sound until the last stage, so a stop before then leaves it
  // unchanged.
  for (size_t i = 0; i < n; i++) q[i] = std::min(C - level(M * frame_peak(r, r.start + i)), 0.0f);
  if (!progress::report(0.15)) return;

  // Minimum over [i, i + N] by a monotonic queue, walking backwards.
  std::deque<size_t> dq;
  // Values in the queue rise from front to back, so the front is the window's minimum; w therefore
  // drops N frames before the peak that needs it.
  for (size_t i = n; i-- > 0;) {
    while (!dq.empty() && q[dq.back()] >= q[i]) dq.pop_back();
    dq.push_back(i);
    while (dq.front() > i + N) dq.pop_front();
    w[i] = q[dq.front()];
  }
  if (!progress::report(0.3)) return;

  float S = 0;
  for (size_t i = 0; i < n; i++) {
    // Falls at once and recovers with the release, never rising above w[i].
    S = w[i] < S ? w[i] : rl * S + (1 - rl) * w[i];
    w[i] = S;
  }
  if (!progress::report(0.4)) return;

  // Averaging the last N + 1 values turns the drop into a ramp that ends on the peak. With N = 2
  // and a lone -6 dB need at frame 10, frames 8, 9 and 10 get -2, -4 and -6. The running sum is a
  // double to keep rounding from building up.
  double sum = 0;
  for (size_t i = 0; i < n; i++) {
    sum += w[i];
    if (i > N) sum -= w[i - N - 1];
    avg[i] = float(sum / double(std::min(i + 1, N + 1)));
  }

  if (!progress::report(0.5)) return;
  // The gains are known: the frames take them in order.
  const progress::Stage applying(0.5, 1.0);
  in_blocks(0, n, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; i++) {
      const float g = std::pow(10.0f, avg[i] / 20.0f);
      for (float* pl : r.planes) {
        const float y = pl[r.start + i] * M * g;
        // The ramp already brings peaks down to the ceiling; the clamp catches what rounding
        // leaves over.
        pl[r.start + i] = std::clamp(y, -ceil, ceil);
      }
    }
  });
}

void hard_limit(const Range& r, const DynParams& p, float M) {
  const float c = std::pow(10.0f, p.threshold_db / 20.0f);
  in_blocks(r.start, r.end, [&](size_t lo, size_t hi) {
    for (float* pl : r.planes)
      for (size_t n = lo; n < hi; n++) pl[n] = std::clamp(pl[n] * M, -c, c);
  });
}

}  // namespace

void dynamics(audio::Buffer& buf, size_t start, size_t end, uint8_t type, const DynParams& p) {
  const size_t len = buf.len();
  for (const audio::Plane& pl : buf.chans)
    if (pl.size() < len) audio::fatal("dynamics: plane shorter than plane 0");
  // An end past the sound is cut back, and a start at or beyond it means nothing to do.
  end = std::min(end, len);
  if (end <= start) return;
  Range r{{}, start, end};
  for (audio::Plane& pl : buf.chans) r.planes.push_back(pl.data());
  const float rate = buf.rate ? float(buf.rate) : 1.0f;
  const float M = std::pow(10.0f, p.gain_db / 20.0f);
  switch (type) {
    case kCompressor: comp_exp(r, false, p, rate, M); break;
    case kExpander: comp_exp(r, true, p, rate, M); break;
    case kLimiter: limiter(r, p, rate, M); break;
    case kNoiseGate: gate(r, p, rate, M); break;
    case kHardLimiter: hard_limit(r, p, M); break;
    default: break;
  }
}

float dyn_curve(const DynCurve& c, float x) {
  const float ct = c.comp_threshold, h = std::max(c.headroom, 0.1f);
  const float r = c.exp_ratio, et = c.exp_threshold;
  float y;
  // Expansion is tested first, so it wins if the thresholds overlap; ratios below 1 count as 1,
  // which leaves the level as it is.
  if (x < et)
    y = et + std::max(r, 1.f) * (x - et);
  else if (x > ct)
    y = ct + h * (1 - std::exp(-(x - ct) / h));
  else
    y = x;
  return y + c.gain;
}

}  // namespace dsp
