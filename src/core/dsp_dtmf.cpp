// Telephone keypad tones.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "core/dsp.h"
#include "core/numeric.h"

namespace dsp {

// Turns a key sequence into a list of parts, tone or silence, and renders them block by block.
// dtmf_stream looks each key up with dtmf_pair and fixes the total length up front. The fill
// function then keeps its own place in the list, so blocks must be asked for in order. dtmf draws
// the whole stream as one block.
std::optional<std::pair<float, float>> dtmf_pair(char c) {
  static constexpr const char* rows[4] = {"123A", "456B", "789C", "*0#D"};
  static constexpr float low[4] = {697, 770, 852, 941};
  static constexpr float high[4] = {1209, 1336, 1477, 1633};
  if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  for (int r = 0; r < 4; r++)
    for (int k = 0; k < 4; k++)
      if (rows[r][k] == c) return std::pair{low[r], high[k]};
  return std::nullopt;
}

GenStream dtmf_stream(std::string_view keys, const DtmfSpec& spec, uint32_t rate, size_t channels, float amp) {
  const float rf = float(rate);
  const size_t T = num::sat_cast<size_t>(spec.code_ms * 0.001f * rf);
  const size_t B = num::sat_cast<size_t>(spec.break_ms * 0.001f * rf);
  const size_t P = num::sat_cast<size_t>(spec.pause_ms * 0.001f * rf);
  // Capped at half the tone so that the two fades never overlap and T - F cannot wrap.
  const size_t F = spec.fade ? std::min(num::sat_cast<size_t>(rf * 0.004f), T / 2) : 0;
  // The sequence as parts: a key's tone (its pair), a break or a pause (silence).
  struct Part {
    size_t len;
    float lo = 0, hi = 0;  // no tone when 0
  };
  std::vector<Part> parts;
  GenStream s;
  s.rate = rate;
  // The fill function writes plane 0 unconditionally, so there is at least one.
  s.channels = std::max<size_t>(channels, 1);
  for (char c : keys) {
    if (c == ',') {
      parts.push_back({P});
    } else if (const auto pair = dtmf_pair(c)) {
      parts.push_back({T, pair->first, pair->second});
      parts.push_back({B});
    }
  }
  // With the default times at 8000 Hz, "1,2" gives 2 x (800 + 320) + 4000 = 6240 frames.
  for (const Part& p : parts) s.len += p.len;
  s.fill = [parts = std::move(parts), T, F, rf, amp, at = size_t(0), in = size_t(0)](size_t n,
                                                                                     audio::Buffer& out) mutable {
    constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;
    audio::Plane& pl = out.chans[0];
    // Each turn takes the rest of the part or of the block, whichever is shorter. Parts of zero
    // length are stepped over first, since they would not move j on.
    for (size_t j = 0; j < n;) {
      while (at < parts.size() && in >= parts[at].len) at++, in = 0;
      if (at == parts.size()) break;
      const Part& p = parts[at];
      const size_t m = std::min(n - j, p.len - in);
      // Silence writes nothing and relies on `out` arriving zeroed.
      if (p.lo > 0) {
        for (size_t q = 0; q < m; q++) {
          const size_t i = in + q;
          const float fi = float(i);
          // Phase counts from the key's own start, so block edges leave no step; the half keeps
          // the two sines together within `amp`.
          float v = amp * 0.5f * (std::sin(two_pi * p.lo * fi / rf) + std::sin(two_pi * p.hi * fi / rf));
          // The tone's fades: its first and last F frames.
          const size_t k = i < F ? i : i >= T - F ? T - 1 - i : F;
          if (k < F) v *= std::sin(std::numbers::pi_v<float> / 2.0f * float(k) / float(F));
          pl[j + q] = v;
        }
      }
      j += m;
      in += m;
    }
    for (size_t c = 1; c < out.chans.size(); c++) out.chans[c] = pl;
  };
  return s;
}

audio::Buffer dtmf(std::string_view keys, const DtmfSpec& spec, uint32_t rate, size_t channels,
                   float amp) {
  GenStream s = dtmf_stream(keys, spec, rate, channels, amp);
  return next(s, s.len);
}

}  // namespace dsp
