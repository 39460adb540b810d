// The Generate dialog's basic waveforms and the built-in demo material.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/audio.h"
#include "core/dsp.h"
#include "core/numeric.h"

namespace audio {

// Fills buffers with synthesised samples, computing nearly every sample from its frame index. The
// Buffer form of generate turns seconds into a frame count, has the Plane form make one plane and
// copies that to the channels. demo allocates two equal zeroed planes and hands them to one of
// four small synths chosen by name, which write both in place. Those synths loop over the left
// plane's length, so the right must be at least as long.
const char* name(Wave w) {
  switch (w) {
    case Wave::Sine: return "Sine";
    case Wave::Square: return "Square";
    case Wave::Saw: return "Saw";
    case Wave::Triangle: return "Triangle";
    case Wave::Noise: return "Noise";
    case Wave::Silence: return "Silence";
  }
  return "";
}

// The caller's noise state advances one draw per frame, and only for Noise, so a later call with
// the same state carries on the sequence.
Plane generate(Wave w, float freq, float amp, uint32_t rate, size_t n, NoiseState& noise) {
  constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;
  Plane out(n, 0.0f);
  if (w == Wave::Silence) return out;
  for (size_t i = 0; i < n; i++) {
    // In double: a single-precision product loses the fraction on long, high tones.
    const double x = rate ? double(freq) * double(i) / double(rate) : 0.0;
    // Only the fraction of a cycle is kept: 0.25 gives 1 for Sine, -0.5 for Saw and 0 for
    // Triangle. A zero rate holds the phase at 0.
    const float ph = float(x - std::floor(x));
    float v;
    switch (w) {
      case Wave::Sine: v = std::sin(two_pi * ph); break;
      case Wave::Square: v = ph < 0.5f ? 1.0f : -1.0f; break;
      case Wave::Saw: v = 2.0f * ph - 1.0f; break;
      case Wave::Triangle: v = 1.0f - 4.0f * std::fabs(ph - 0.5f); break;
      case Wave::Noise: v = dsp::xorshift_uniform(noise.x); break;
      default: v = 0.0f; break;
    }
    out[i] = amp * v;
  }
  return out;
}

Buffer generate(Wave w, float freq, float amp, float secs, uint32_t rate, size_t channels) {
  const size_t n = num::sat_cast<size_t>(float(rate) * num::fmax_nan(secs, 0.0f));
  NoiseState state;
  Buffer b;
  b.rate = rate;
  // One plane is copied, so noise is identical across channels; a request for zero channels still
  // gets one.
  b.chans.assign(std::max<size_t>(channels, 1), generate(w, freq, amp, rate, n, state));
  return b;
}

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// Equal temperament counted from 440 Hz: 12 gives 880, -12 gives 220.
float note_hz(int semis) { return 440.0f * std::exp2(float(semis) / 12.0f); }

void pad(Plane& l, Plane& r, float rate) {
  static constexpr int chords[4][3] = {{0, 3, 7}, {-4, 0, 3}, {3, 7, 10}, {-2, 2, 5}};
  for (size_t i = 0; i < l.size(); i++) {
    const float t = float(i) / rate;
    // Two seconds per chord, repeating after eight: t = 5 picks chord 2.
    const int c = int(num::to_i64(t / 2.0f) % 4);
    float sum = 0;
    for (int j = 0; j < 3; j++) {
      const float wt = kTwoPi * note_hz(chords[c][j] - 9) * t;
      sum += std::sin(wt) + 0.3f * std::sin(2.003f * wt + float(j));
    }
    const float d = std::fmod(t, 2.0f);
    const float q = d / 2.0f;
    // Rises over the first quarter second and reaches zero as the chord ends. Phase comes from
    // absolute time and jumps at a chord change, which this silence hides.
    const float e = std::min(4.0f * d, 1.0f) * (1.0f - q * q * q * q);
    const float s = 0.11f * e * sum;
    const float p = 0.3f * std::sin(0.7f * t);
    l[i] = (1.0f + p) * s;
    r[i] = (1.0f - p) * s;
  }
}

void bass(Plane& l, Plane& r, float rate) {
  static constexpr int notes[8] = {0, 0, 7, 5, 3, 3, 5, 7};
  for (size_t i = 0; i < l.size(); i++) {
    const float t = float(i) / rate;
    // Half a second per note: t = 1.2 picks index 2, so 7 - 33 = -26 semitones, about 98 Hz.
    const float f = note_hz(notes[num::to_i64(2.0f * t) % 8] - 33);
    const float x = t * f;
    const float ph = x - std::floor(x);
    const float v = std::exp(-3.0f * std::fmod(t, 0.5f)) *
                    (0.6f * (2.0f * ph - 1.0f) + 0.4f * std::sin(kTwoPi * ph)) * 0.55f;
    l[i] = v;
    r[i] = v;
  }
}

void drums(Plane& l, Plane& r, float rate) {
  // A fixed seed makes the drums repeat exactly from call to call.
  uint64_t state = 0x123456789ABCDEF1ull;
  for (size_t i = 0; i < l.size(); i++) {
    const float t = float(i) / rate;
    const float v = std::fmod(t, 0.5f);
    // The frequency factor falls from 140 towards 50, so the pitch drops within each beat.
    const float kick =
        0.9f * std::exp(-9.0f * v) * std::sin(kTwoPi * v * (50.0f + 90.0f * std::exp(-30.0f * v)));
    float snare = 0;
    // Odd half-seconds only, such as 0.5 to 1.0. The snare draws before the hat from the same
    // state, so changing this condition also changes the hat's noise.
    if (num::to_i64(2.0f * t) % 2 == 1)
      snare = 0.45f * std::exp(-18.0f * v) * dsp::xorshift_uniform(state);
    const float hat = 0.18f * std::exp(-60.0f * std::fmod(t, 0.25f)) * dsp::xorshift_uniform(state);
    const float s = 0.8f * (kick + snare + hat);
    l[i] = s;
    r[i] = s;
  }
}

void melody(Plane& l, Plane& r, uint32_t rate_u) {
  static constexpr int notes[16] = {12, 15, 19, 17, 15, 12, 10, 12, 15, 19, 22, 19, 17, 15, 17, 12};
  const float rate = float(rate_u);
  for (size_t i = 0; i < l.size(); i++) {
    const float t = float(i) / rate;
    // Every other four-second run of the 16 notes plays two semitones lower: the first note is 523
    // Hz, then 466 Hz.
    const int shift = num::to_i64(t / 4.0f) % 2 == 1 ? 11 : 9;
    const float f = note_hz(notes[num::to_i64(4.0f * t) % 16] - shift);
    const float wt = kTwoPi * f * t;
    const float tone = std::sin(wt) + 0.5f * std::sin(2.0f * wt) + 0.25f * std::sin(3.0f * wt);
    const float w = std::fmod(t, 0.25f);
    // A 5 ms rise from zero softens the start of each quarter-second note.
    const float env = std::min(200.0f * w, 1.0f) * std::exp(-5.0f * w);
    const float trem = 0.55f + 0.45f * std::fabs(std::sin(0.45f * t));
    const float v = 0.42f * trem * env * tone;
    l[i] = v;
    r[i] = 0.92f * v;
  }
  // Cross-fed echo; each step reads what earlier steps wrote, so in order.
  const size_t D = num::sat_cast<size_t>(rate * 0.375f);
  // Sounds shorter than the delay get no echo, as the loop never starts.
  for (size_t i = D; i < l.size(); i++) {
    l[i] += 0.35f * r[i - D];
    r[i] += 0.3f * l[i - D];
  }
}

}  // namespace

Buffer demo(std::string_view name, uint32_t rate, float secs) {
  const size_t n = num::sat_cast<size_t>(num::fmax_nan(secs, 0.0f) * float(rate));
  Buffer b;
  b.rate = rate;
  b.chans.assign(2, Plane(n, 0.0f));
  Plane& l = b.chans[0];
  Plane& r = b.chans[1];
  // A zero rate or length ends here with two empty channels.
  if (n == 0) return b;
  const float rf = float(rate);
  if (name == "pad")
    pad(l, r, rf);
  else if (name == "bass")
    bass(l, r, rf);
  else if (name == "drums")
    drums(l, r, rf);
  else
    melody(l, r, rate);
  return b;
}

}  // namespace audio
