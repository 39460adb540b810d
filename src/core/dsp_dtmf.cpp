// Telephone keypad tones.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/dsp.h"
#include "core/numeric.h"

namespace dsp {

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

audio::Buffer dtmf(std::string_view keys, const DtmfSpec& spec, uint32_t rate, size_t channels,
                   float amp) {
  const float rf = float(rate);
  const size_t T = num::sat_cast<size_t>(spec.code_ms * 0.001f * rf);
  const size_t B = num::sat_cast<size_t>(spec.break_ms * 0.001f * rf);
  const size_t P = num::sat_cast<size_t>(spec.pause_ms * 0.001f * rf);
  const size_t F = spec.fade ? std::min(num::sat_cast<size_t>(rf * 0.004f), T / 2) : 0;
  constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;

  size_t total = 0;
  for (char c : keys) {
    if (c == ',')
      total += P;
    else if (dtmf_pair(c))
      total += T + B;
  }
  audio::Plane pl;
  pl.reserve(total);
  for (char c : keys) {
    if (c == ',') {
      pl.insert(pl.end(), P, 0.0f);
      continue;
    }
    const auto pair = dtmf_pair(c);
    if (!pair) continue;
    const auto [lo, hi] = *pair;
    const size_t at = pl.size();
    for (size_t i = 0; i < T; i++) {
      const float fi = float(i);
      pl.push_back(amp * 0.5f * (std::sin(two_pi * lo * fi / rf) + std::sin(two_pi * hi * fi / rf)));
    }
    for (size_t k = 0; k < F; k++) {
      const float g = std::sin(std::numbers::pi_v<float> / 2.0f * float(k) / float(F));
      pl[at + k] *= g;
      pl[at + T - 1 - k] *= g;
    }
    pl.insert(pl.end(), B, 0.0f);
  }
  audio::Buffer out;
  out.rate = rate;
  out.chans.assign(std::max<size_t>(channels, 1), pl);
  return out;
}

}  // namespace dsp
