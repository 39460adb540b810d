// Delay-line effects: delay, flanger, chorus, vibrato and a comb/all-pass reverb.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "core/dsp.h"
#include "core/dsp_blocks.h"
#include "core/numeric.h"

namespace dsp {

// Runs a sound through delay lines in place, each channel with lines of its own. delay_fx checks
// the range, then hands it to modulated (one ring with a fixed or swept read point) or to reverb
// (eight combs in parallel, then four all-passes in series). Both allocate their lines silent
// before the walk and keep them outside the block callback, so sound and sweep run on across block
// edges. Frames after a stop stay dry, and echoes still ringing at the end of the range are
// dropped.
const char* delay_label(uint8_t type) {
  switch (type) {
    case kDelay: return "Delay";
    case kFlanger: return "Flanger";
    case kChorus: return "Chorus";
    case kReverb: return "Reverb";
    case kVibrato: return "Vibrato";
  }
  return "";
}

namespace {

void modulated(audio::Buffer& buf, size_t start, size_t end, uint8_t type, const DelayParams& p) {
  const float rate = float(buf.rate);
  const float T = p.time_ms;
  // Headroom for every delay the sweeps can ask for.
  const int64_t ring = std::max<int64_t>(num::to_i64((T * 2.5f + 40.0f) * 0.001f * rate) + 4, 8);
  const size_t A = size_t(ring);
  const float Af = float(ring);
  // Feedback held below 1 in size makes the repeats die away; chorus and vibrato use none.
  const float g =
      (type == kDelay || type == kFlanger) ? num::clamp_nan(p.feedback, -0.95f, 0.95f) : 0.0f;
  const float blend = p.blend;
  const bool stereo_chorus = type == kChorus && buf.chans.size() > 1;
  constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;

  // Each plane's delay line and its write index, carried from block to block.
  std::vector<std::vector<float>> rings(buf.chans.size(), std::vector<float>(A, 0.0f));
  std::vector<size_t> at(buf.chans.size(), 0);
  in_blocks(start, end, [&](size_t lo, size_t hi) {
    for (size_t c = 0; c < buf.chans.size(); c++) {
      float* d = buf.chans[c].data();
      // Later channels run a quarter cycle further on in the sweep, so left and right differ.
      const float offset = stereo_chorus ? float(c) / 4.0f : 0.0f;
      std::vector<float>& r = rings[c];
      size_t i = at[c];
      for (size_t k = lo - start; k < hi - start; k++) {
        // Sweep position in cycles, counted from the start of the range and not of the block, or
        // the sweep would jump at each block edge.
        const float u = p.speed_hz * (float(k) / rate);
        float v;
        switch (type) {
          case kFlanger: {
            // The quarter cycle starts the triangle halfway up: with T = 5 ms the delay begins at
            // 4.95 x 0.5 + 0.05 = 2.525 ms.
            const float w = u + 0.25f;
            const float tri = 1.0f - std::fabs(2.0f * (w - std::trunc(w)) - 1.0f);
            v = std::max(T - 0.05f, 0.0f) * tri + 0.05f;
            break;
          }
          case kChorus:
          case kVibrato: {
            // The sine is moved to 0..1, so chorus sweeps from 12 to T + 12 ms and vibrato from 1
            // to T + 1 ms.
            const float sn = 0.5f * std::sin(two_pi * (offset + u)) + 0.5f;
            v = T * sn + (type == kChorus ? 12.0f : 1.0f);
            break;
          }
          default:
            v = T;
            break;
        }
        // Slot i is written only after the read, so a delay under one frame would mix in the
        // oldest sample.
        const float dl = num::fmax_nan(v * 0.001f * rate, 1.0f);
        float pos = std::fmod(float(i) - dl, Af);
        if (pos < 0) pos += Af;
        const float fl = std::floor(pos);
        size_t j0 = num::sat_cast<size_t>(fl);
        // A tiny negative pos plus Af can round to Af itself, one past the last slot.
        if (j0 >= A) j0 %= A;
        const size_t j1 = j0 + 1 == A ? 0 : j0 + 1;
        const float y = r[j0] + (r[j1] - r[j0]) * (pos - fl);
        const float x = d[start + k];
        r[i] = x + y * g;
        d[start + k] = (1.0f - blend) * x + blend * y;
        if (++i == A) i = 0;
      }
      at[c] = i;
    }
  });
}

// A ring whose slot `idx` is read, then overwritten, so the delay equals its size. `store` is the
// memory of a comb's low-pass; the all-passes leave it alone.
struct Line {
  std::vector<float> buf;
  size_t idx = 0;
  float store = 0;
};

void reverb(audio::Buffer& buf, size_t start, size_t end, const DelayParams& p) {
  static constexpr float comb_base[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
  static constexpr float ap_base[4] = {556, 441, 341, 225};
  const float sc = float(buf.rate) / 44100.0f;
  const float z = num::clamp_nan(p.time_ms / 50.0f, 0.3f, 3.0f);
  // Comb feedback runs from 0.7 to 0.98, below 1 so that the tail fades.
  const float f = num::clamp_nan(p.decay, 0.0f, 1.0f) * 0.28f + 0.7f;
  const float blend = p.blend;

  // Each plane's combs and all-passes, carried from block to block.
  struct Lines {
    Line comb[8], ap[4];
  };
  std::vector<Lines> lines(buf.chans.size());
  for (size_t c = 0; c < buf.chans.size(); c++) {
    const float spread = 23.0f * float(c);
    for (int k = 0; k < 8; k++)
      lines[c].comb[k].buf.assign(num::sat_cast<size_t>(z * (sc * (comb_base[k] + spread))) + 1, 0.0f);
    for (int k = 0; k < 4; k++)
      lines[c].ap[k].buf.assign(num::sat_cast<size_t>(sc * (ap_base[k] + spread)) + 1, 0.0f);
  }
  in_blocks(start, end, [&](size_t lo, size_t hi) {
    for (size_t c = 0; c < buf.chans.size(); c++) {
      Line* comb = lines[c].comb;
      Line* ap = lines[c].ap;
      float* d = buf.chans[c].data();
      for (size_t n = lo; n < hi; n++) {
        const float x = d[n];
        const float in = x * 0.015f;
        float sum = 0;
        for (int k = 0; k < 8; k++) {
          Line& l = comb[k];
          const float o = l.buf[l.idx];
          // Smoothing inside the loop makes high frequencies fade sooner than low ones.
          l.store = o * 0.8f + l.store * 0.2f;
          l.buf[l.idx] = in + f * l.store;
          if (++l.idx == l.buf.size()) l.idx = 0;
          sum = sum + o;
        }
        for (int k = 0; k < 4; k++) {
          Line& l = ap[k];
          const float o = l.buf[l.idx];
          l.buf[l.idx] = sum + o * 0.5f;
          if (++l.idx == l.buf.size()) l.idx = 0;
          sum = o - sum;
        }
        // At decay 0 a steady input of 1 settles at 0.015 / 0.3 = 0.05 per comb, 0.4 for the
        // eight, and 1.2 after the factor 3.
        d[n] = (1.0f - blend) * x + (blend * sum) * 3.0f;
      }
    }
  });
}

}  // namespace

void delay_fx(audio::Buffer& buf, size_t start, size_t end, uint8_t type, const DelayParams& p) {
  // Checked for every plane before any is touched, since the effects index raw pointers.
  for (const audio::Plane& pl : buf.chans)
    if (start > end || end > pl.size()) audio::fatal("delay range outside the buffer");
  if (start == end) return;
  switch (type) {
    case kDelay:
    case kFlanger:
    case kChorus:
    case kVibrato: modulated(buf, start, end, type, p); break;
    case kReverb: reverb(buf, start, end, p); break;
    default: break;
  }
}

}  // namespace dsp
