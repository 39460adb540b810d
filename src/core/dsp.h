// Offline signal routines: filters, time stretch, delay family, dynamics,
// and the noise, tone and DTMF generators.
//
// Processing routines change a frame range of every channel in place in
// 32-bit float, report no errors, clamp out-of-range settings and start their
// state afresh on every call. Generators build new buffers from fixed seeds,
// so equal settings give equal sound.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/audio.h"

namespace dsp {

// ---------------------------------------------------------------- filters

enum class FilterKind : uint8_t { LowPass, HighPass, BandPass, BandStop, Peaking, LowShelf, HighShelf };
const char* name(FilterKind k);

// One second-order section, coefficients already divided by a0. Holds no
// running state: that belongs to the pass that applies it.
struct Biquad {
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;

  // Frequency clamped to [5 Hz, 0.49 x rate], Q floored at 0.05; only the
  // peaking and shelving kinds read the gain.
  static Biquad make(FilterKind kind, float freq, float q, float gain_db, float rate);

  bool operator==(const Biquad&) const = default;
};

// Runs the sections as a series cascade over frames [start, end) of every
// plane; each section covers the whole range from rest before the next one.
// A range outside a plane is a broken invariant (fatal).
void apply_filters(audio::Buffer& buf, size_t start, size_t end, std::span<const Biquad> chain);

// Peaking band per (centre, gain) pair with |gain| > 0.01 dB below 0.49 x rate,
// octave bands for up to 12 centres, third-octave bands above; then the
// output gain when it differs from unity.
void graphic_eq(audio::Buffer& buf, size_t start, size_t end, std::span<const float> centres,
                std::span<const float> gains, float out_db);

// The equaliser's centre tables.
inline constexpr float kOctaveCentres[11] = {20,  40,   80,   160,  315,  630,
                                             1250, 2500, 5000, 10000, 20000};
inline constexpr float kThirdOctaveCentres[31] = {
    20,  25,  31.5f, 40,   50,   63,   80,   100,  125,  160,  200,   250,   315,   400,   500,  630,
    800, 1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};

// ----------------------------------------------------- time stretch, pitch

// New sound of about `factor` times the length with the pitch moved by
// `semis`: WSOLA by factor x 2^(semis/12), then linear resampling back.
audio::Buffer time_pitch(audio::Buffer sound, bool speech, float factor, float semis);

// Waveform-similarity overlap-add of one plane with window `n_win`, giving
// trunc(s x length) samples (an exact copy for short planes or s close to 1).
audio::Plane wsola(std::span<const float> x, size_t n_win, float s);

// ------------------------------------------------ delay, modulation, reverb

// Settings of one delay-family effect (field order is part of the settings'
// text form).
struct DelayParams {
  float time_ms = 0;   // delay, sweep depth or room size
  float speed_hz = 0;  // sweep rate
  float feedback = 0;  // -1..1 (clamped to +-0.95 when applied)
  float decay = 0;     // 0..1, reverb comb feedback
  float blend = 0;     // wet share 0..1

  bool operator==(const DelayParams&) const = default;
};

// Effect numbers of delay_fx, in tab order.
enum DelayType : uint8_t { kDelay = 0, kFlanger = 1, kChorus = 2, kReverb = 3, kVibrato = 4 };
// "Delay", "Flanger", "Chorus", "Reverb", "Vibrato"; "" for another number.
const char* delay_label(uint8_t type);

// One of the five delay-line effects over frames [start, end) of every plane.
// Never lengthens the sound. An unknown type leaves the buffer unchanged.
// A range outside a plane is a broken invariant (fatal).
void delay_fx(audio::Buffer& buf, size_t start, size_t end, uint8_t type, const DelayParams& p);

// ---------------------------------------------------------------- dynamics

// Settings of one dynamics processor (field order is part of the settings'
// text form).
struct DynParams {
  float threshold_db = 0;
  float ratio = 1;
  float attack_ms = 0;
  float release_ms = 0;
  float gain_db = 0;  // make-up
  float knee_db = 0;
  float range_db = 0;
  float hold_ms = 0;

  bool operator==(const DynParams&) const = default;
};

enum DynType : uint8_t { kCompressor = 0, kExpander = 1, kLimiter = 2, kNoiseGate = 3, kHardLimiter = 4 };
// "Compressor", "Expander", "Limiter", "Noise Gate", "Hard Limiter"; "" otherwise.
const char* dyn_label(uint8_t type);

// One gain for all channels, driven by the loudest channel of each frame.
// The range is clamped to plane 0; planes shorter than plane 0 are fatal.
// An unknown type leaves the buffer unchanged.
void dynamics(audio::Buffer& buf, size_t start, size_t end, uint8_t type, const DynParams& p);

// The static curve of the built-in dynamics processor (input dB -> output dB): a
// soft knee of `headroom` dB over the compression threshold, expansion below
// the expansion threshold, then the master gain.
struct DynCurve {
  float comp_threshold = 0, headroom = 0.1f, exp_ratio = 0, exp_threshold = 0, gain = 0;
};
float dyn_curve(const DynCurve& c, float x_db);

// ---------------------------------------------------------------- generators

enum class NoiseColor : uint8_t { Black, White, Pink, Brown };
enum class Flavor : uint8_t { Sine, Square, Triangle, Sawtooth };
enum class SweepShape : uint8_t { Linear, Exponential, Logarithmic };
enum class Movement : uint8_t { Up, UpDown };
const char* name(NoiseColor v);
const char* name(Flavor v);
const char* name(SweepShape v);
const char* name(Movement v);

struct ToneSpec {
  float start_hz = 400;
  float end_hz = 400;
  Flavor flavor = Flavor::Sine;
  bool log_scale = false;
  SweepShape shape = SweepShape::Linear;
  Movement movement = Movement::Up;
  bool fade_borders = true;

  bool operator==(const ToneSpec&) const = default;
};

// One xorshift64 step (13, 7, 17); returns the top 24 bits of the new state
// as a uniform value in -1..1.
float xorshift_uniform(uint64_t& state);

// Noise of trunc(max(secs, 0) x rate) frames; each channel is normalised to
// peak exactly at `amp` (a silent plane stays silent).
audio::Buffer noise(NoiseColor color, bool gaussian, uint32_t rate, size_t channels, uint64_t seed,
                    float amp, float secs);

// A steady tone or sweep; one plane computed, copied into every channel.
audio::Buffer tone(const ToneSpec& spec, uint32_t rate, size_t channels, float amp, float secs);

// A generated sound made a block at a time, in order: its blocks together
// are the very samples of the whole sound. Every channel holds `len` frames.
struct GenStream {
  uint32_t rate = 44100;
  size_t channels = 1, len = 0, at = 0;  // at: frames made so far
  std::function<void(size_t n, audio::Buffer& out)> fill;  // frames [at, at + n) into `out`
};
// The next n frames (fewer at the end) of the stream, which moves on by them.
audio::Buffer next(GenStream& s, size_t n);

// noise() a block at a time. Its level comes from the peak of each channel,
// found first by a pass that keeps nothing (it ends early when a stop is asked).
GenStream noise_stream(NoiseColor color, bool gaussian, uint32_t rate, size_t channels, uint64_t seed,
                       float amp, float secs);
GenStream tone_stream(const ToneSpec& spec, uint32_t rate, size_t channels, float amp, float secs);

// ---------------------------------------------------------------- DTMF

struct DtmfSpec {
  float code_ms = 100;
  float break_ms = 40;
  float pause_ms = 500;
  bool fade = true;

  bool operator==(const DtmfSpec&) const = default;
};

// (row, column) frequencies of a keypad key; letters match case-insensitively.
std::optional<std::pair<float, float>> dtmf_pair(char c);

// The key sequence as tones, breaks and comma pauses; other characters are
// skipped. Every channel holds the same plane.
audio::Buffer dtmf(std::string_view keys, const DtmfSpec& spec, uint32_t rate, size_t channels,
                   float amp);
GenStream dtmf_stream(std::string_view keys, const DtmfSpec& spec, uint32_t rate, size_t channels, float amp);

}  // namespace dsp
