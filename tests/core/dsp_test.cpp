/*
 * Checks filters, equaliser, time stretch and pitch, delay effects, dynamics, noise, tones and
 * keypad tones against closed formulas, hand-worked sample values or a plain second
 * implementation. Small builders make buffers of known signals, a routine changes the buffer in
 * place or returns a new one, and the result is compared sample by sample or measured for level
 * and frequency, often after a settling time. Noise inputs come from fixed seeds, so each run sees
 * the same samples. The last groups run the routines under a progress sink and pull generators
 * block by block, where the results must equal the one-pass sound bit for bit.
 */
#include "core/dsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <numbers>
#include <string>

#include "base/progress.h"
#include "core/dsp_blocks.h"
#include "signal_probe.h"

using audio::Buffer;
using audio::Plane;
using dsp::Biquad;
using dsp::FilterKind;

namespace {

constexpr double kPi = std::numbers::pi;

Buffer mono(Plane p, uint32_t rate) {
  Buffer b;
  b.rate = rate;
  b.chans.push_back(std::move(p));
  return b;
}

// Constant at 0 Hz, alternating at Nyquist, else a sine.
Plane signal(double hz, uint32_t rate, size_t n, float amp = 1.0f) {
  Plane p(n);
  for (size_t i = 0; i < n; i++) {
    // The two special cases are needed because a sine at 0 Hz is silent and one at Nyquist is
    // sampled at its zero crossings.
    if (hz == 0)
      p[i] = amp;
    else if (hz * 2 == rate)
      p[i] = (i & 1) ? -amp : amp;
    else
      p[i] = amp * float(std::sin(2 * kPi * hz * double(i) / rate));
  }
  return p;
}

// The seed is a private copy that the generator advances, so equal seeds give equal planes and the
// caller's value stays put.
Plane white(size_t n, uint64_t seed) {
  Plane p(n);
  for (float& v : p) v = dsp::xorshift_uniform(seed);
  return p;
}

// An empty span has a peak of 0.
double peak(std::span<const float> x) {
  double m = 0;
  for (float v : x) m = std::max(m, double(std::fabs(v)));
  return m;
}

// Analog prototypes of the seven kinds, at the prewarped frequency; the
// bilinear sections match them exactly.
double analog_mag(FilterKind k, double f0, double q, double gain_db, double f, double rate) {
  // A is the square root of the linear gain. At 12 dB it is about 1.995, and the peaking form
  // reaches A x A = 3.98 at its centre.
  const double A = std::pow(10.0, gain_db / 40), sa = std::sqrt(A);
  // The frequency is scaled so that f = f0 gives s = j, and 0 Hz gives s = 0. Both tangents carry
  // the warping of the bilinear transform.
  const std::complex<double> s(0, std::tan(kPi * f / rate) / std::tan(kPi * f0 / rate));
  const std::complex<double> one(1);
  switch (k) {
    case FilterKind::LowPass: return std::abs(one / (s * s + s / q + one));
    case FilterKind::HighPass: return std::abs(s * s / (s * s + s / q + one));
    case FilterKind::BandPass: return std::abs((s / q) / (s * s + s / q + one));
    case FilterKind::BandStop: return std::abs((s * s + one) / (s * s + s / q + one));
    case FilterKind::Peaking: return std::abs((s * s + s * (A / q) + one) / (s * s + s / (A * q) + one));
    // At 0 Hz the low shelf gives A x A, the full gain, and far above f0 it tends to 1; the high
    // shelf mirrors this.
    case FilterKind::LowShelf:
      return std::abs(A * (s * s + sa / q * s + A) / (A * s * s + sa / q * s + one));
    case FilterKind::HighShelf:
      return std::abs(A * (A * s * s + sa / q * s + one) / (s * s + sa / q * s + A));
  }
  return 0;
}

}  // namespace

// ------------------------------------------------------------------ filters

TEST(Biquad, MagnitudeMatchesAnalogResponse) {
  struct Case {
    FilterKind kind;
    float f0, q, gain;
  };
  const Case cases[] = {
      {FilterKind::LowPass, 1000, 0.707f, 0},  {FilterKind::LowPass, 1000, 2.0f, 0},
      {FilterKind::HighPass, 1000, 0.707f, 0}, {FilterKind::BandPass, 2000, 5.0f, 0},
      {FilterKind::BandStop, 2000, 1.0f, 0},   {FilterKind::Peaking, 1000, 1.0f, 12},
      {FilterKind::Peaking, 1000, 1.0f, -12},  {FilterKind::LowShelf, 500, 0.707f, 6},
      {FilterKind::HighShelf, 500, 0.707f, 6},
  };
  const uint32_t rate = 48000;
  // These multiples of the corner frequency cover 0 Hz, both slopes and the corner itself; Nyquist
  // is added separately for each case.
  const double ratios[] = {0, 0.25, 0.5, 0.8, 1, 1.25, 2, 4};
  for (const Case& c : cases) {
    const Biquad bq = Biquad::make(c.kind, c.f0, c.q, c.gain, float(rate));
    std::vector<double> freqs(std::begin(ratios), std::end(ratios));
    for (double& f : freqs) f *= c.f0;
    freqs.push_back(rate / 2.0);
    for (double f : freqs) {
      // One second of signal goes in, and just the second half is measured, after the filter's
      // start-up transient has faded.
      Buffer b = mono(signal(f, rate, rate), rate);
      dsp::apply_filters(b, 0, b.len(), std::span(&bq, 1));
      const std::span<const float> tail(b.chans[0].data() + rate / 2, rate / 2);
      // At 0 Hz and Nyquist the settled output has constant magnitude, so its last sample is the
      // amplitude; other frequencies are measured as a tone.
      const double got = (f == 0 || f * 2 == rate) ? std::fabs(tail.back()) : probe::tone_amp(tail, f, rate);
      // The analog form at Nyquist is the limit s -> infinity.
      const double want = f * 2 == rate ? analog_mag(c.kind, c.f0, c.q, c.gain, rate / 2.0 - 1e-6, rate)
                                        : analog_mag(c.kind, c.f0, c.q, c.gain, f, rate);
      // The tolerance is 0.002 plus 0.2 percent of the expected value, so at a gain of 3.98 it is
      // about 0.01.
      EXPECT_NEAR(got, want, 2e-3 + 2e-3 * want)
          << dsp::name(c.kind) << " f0=" << c.f0 << " q=" << c.q << " g=" << c.gain << " at " << f;
    }
  }
  // The characteristic points, spelled out.
  EXPECT_NEAR(analog_mag(FilterKind::LowPass, 1000, 0.707, 0, 1000, rate), 0.707, 1e-9);
  EXPECT_NEAR(analog_mag(FilterKind::Peaking, 1000, 1, 12, 1000, rate), std::pow(10, 12 / 20.0), 1e-9);
}

TEST(Biquad, ClampsFrequencyAndQ) {
  const float r = 44100;
  // Frequencies below 5 Hz, zero and negative ones included, give the very coefficients of 5 Hz.
  EXPECT_EQ(Biquad::make(FilterKind::LowPass, 0, 0.7f, 0, r), Biquad::make(FilterKind::LowPass, 5, 0.7f, 0, r));
  EXPECT_EQ(Biquad::make(FilterKind::LowPass, -100, 0.7f, 0, r),
            Biquad::make(FilterKind::LowPass, 5, 0.7f, 0, r));
  // The upper bound is 0.49 x 44100 = 21609 Hz, just short of Nyquist.
  EXPECT_EQ(Biquad::make(FilterKind::HighPass, 30000, 0.7f, 0, r),
            Biquad::make(FilterKind::HighPass, 21609, 0.7f, 0, r));
  // Q has a floor of 0.05, and the NaN case below must land on it too rather than spread into the
  // coefficients.
  EXPECT_EQ(Biquad::make(FilterKind::BandPass, 1000, 0, 0, r), Biquad::make(FilterKind::BandPass, 1000, 0.05f, 0, r));
  EXPECT_EQ(Biquad::make(FilterKind::BandPass, 1000, NAN, 0, r),
            Biquad::make(FilterKind::BandPass, 1000, 0.05f, 0, r));
  // Only the peaking and shelving kinds read the gain.
  for (FilterKind k : {FilterKind::LowPass, FilterKind::HighPass, FilterKind::BandPass, FilterKind::BandStop})
    EXPECT_EQ(Biquad::make(k, 1000, 0.7f, 12, r), Biquad::make(k, 1000, 0.7f, 0, r)) << dsp::name(k);
  EXPECT_NE(Biquad::make(FilterKind::Peaking, 1000, 0.7f, 12, r), Biquad::make(FilterKind::Peaking, 1000, 0.7f, 0, r));
}

TEST(Biquad, ZeroGainKindsPassThrough) {
  const Plane in = white(20000, 7);
  for (FilterKind k : {FilterKind::Peaking, FilterKind::LowShelf, FilterKind::HighShelf}) {
    const Biquad bq = Biquad::make(k, 1200, 0.9f, 0, 44100);
    // With 0 dB, numerator and denominator are the same polynomial, scaled so that b0 is 1; output
    // then equals input up to rounding in the feedback path.
    EXPECT_EQ(bq.b0, 1.0f) << dsp::name(k);
    EXPECT_EQ(bq.b1, bq.a1) << dsp::name(k);
    EXPECT_EQ(bq.b2, bq.a2) << dsp::name(k);
    Buffer b = mono(in, 44100);
    dsp::apply_filters(b, 0, b.len(), std::span(&bq, 1));
    for (size_t i = 0; i < in.size(); i++) ASSERT_NEAR(b.chans[0][i], in[i], 1e-5) << dsp::name(k) << " " << i;
  }
}

TEST(ApplyFilters, RangeCascadeAndRest) {
  const Biquad lp = Biquad::make(FilterKind::LowPass, 3000, 0.707f, 0, 44100);
  Buffer b;
  b.rate = 44100;
  b.chans = {white(4000, 1), white(4000, 2)};
  const Buffer orig = b;

  Buffer e = b;
  // An empty range and an empty list of sections both leave the buffer exactly as it was.
  dsp::apply_filters(e, 100, 100, std::span(&lp, 1));
  dsp::apply_filters(e, 0, e.len(), std::span<const Biquad>());
  EXPECT_EQ(e, orig);

  // Only [1000, 3000) changes; the section starts from rest at 1000.
  Buffer r = b;
  dsp::apply_filters(r, 1000, 3000, std::span(&lp, 1));
  for (int c = 0; c < 2; c++) {
    for (size_t i = 0; i < 1000; i++) ASSERT_EQ(r.chans[c][i], orig.chans[c][i]);
    for (size_t i = 3000; i < 4000; i++) ASSERT_EQ(r.chans[c][i], orig.chans[c][i]);
    // With no history, the first output is just b0 times the input. State leaking in from frame
    // 999 would break this equality.
    EXPECT_EQ(r.chans[c][1000], lp.b0 * orig.chans[c][1000]);
  }

  // A chain in one call equals one call per section, bit for bit, for chain
  // lengths that the cascade runs in groups and in leftovers.
  std::vector<Biquad> chain;
  // Seven sections from 100 to 700 Hz alternate between peaking and high-pass, so running them in
  // the wrong order or with the wrong state shows in the bits.
  for (int k = 0; k < 7; k++)
    chain.push_back(Biquad::make(k % 2 ? FilterKind::HighPass : FilterKind::Peaking, 100.0f * float(k + 1), 0.9f, 4, 44100));
  for (size_t len : {2u, 4u, 7u}) {
    Buffer a = b, s = b;
    dsp::apply_filters(a, 0, 4000, std::span(chain.data(), len));
    for (size_t k = 0; k < len; k++) dsp::apply_filters(s, 0, 4000, std::span(&chain[k], 1));
    EXPECT_EQ(a, s) << len;
  }
}

TEST(GraphicEq, FlatSettingsAreBitExact) {
  Buffer b = mono(white(8000, 3), 44100);
  const Buffer orig = b;
  std::vector<float> gains(31, 0.0f);
  // Gains this close to 0 dB count as flat, as does the tiny overall gain in the second call, so
  // the samples come back untouched.
  gains[4] = 0.01f;
  gains[9] = -0.005f;
  dsp::graphic_eq(b, 0, b.len(), dsp::kThirdOctaveCentres, gains, 0.0f);
  EXPECT_EQ(b, orig);
  dsp::graphic_eq(b, 0, b.len(), dsp::kThirdOctaveCentres, gains, 0.000005f);
  EXPECT_EQ(b, orig);
}

TEST(GraphicEq, BandsQAndLimit) {
  const uint32_t rate = 44100;
  // 31 gains: third-octave Q; the 1 kHz band at +12 dB lifts a 1 kHz sine by 12 dB.
  {
    std::vector<float> gains(31, 0.0f);
    gains[17] = 12;  // 1000 Hz
    Buffer b = mono(signal(1000, rate, rate), rate);
    // The reference copy is taken before the equaliser changes the buffer in place.
    Buffer ref = b;
    dsp::graphic_eq(b, 0, b.len(), dsp::kThirdOctaveCentres, gains, 0);
    // The single expected section is written with its Q spelled out, so a change in the
    // third-octave Q fails here.
    const Biquad bq = Biquad::make(FilterKind::Peaking, 1000, 6.045862f, 12, float(rate));
    dsp::apply_filters(ref, 0, ref.len(), std::span(&bq, 1));
    for (size_t i = 0; i < b.len(); i++) ASSERT_NEAR(b.chans[0][i], ref.chans[0][i], 1e-5) << i;
    // 12 dB is a factor of 10^0.6, about 3.98, measured on the second half once the filter has
    // settled.
    EXPECT_NEAR(probe::tone_amp(std::span(b.chans[0]).subspan(rate / 2), 1000, rate), std::pow(10, 0.6), 0.01);
  }
  // 10 gains with the 11 octave centres: octave Q, first 10 bands only.
  {
    // There are fewer gains than centres, so the shorter list decides: the eleventh centre gets no
    // section.
    std::vector<float> gains(10, 6.0f);
    Buffer b = mono(white(6000, 5), rate);
    Buffer ref = b;
    dsp::graphic_eq(b, 0, b.len(), dsp::kOctaveCentres, gains, -6.0f);
    std::vector<Biquad> chain;
    for (int i = 0; i < 10; i++)
      chain.push_back(Biquad::make(FilterKind::Peaking, dsp::kOctaveCentres[i], 1.979899f, 6, float(rate)));
    dsp::apply_filters(ref, 0, ref.len(), chain);
    // The last argument is an overall gain in dB. At -6 dB the output of the whole chain is
    // multiplied by about 0.501.
    const float g = std::pow(10.0f, -6.0f / 20.0f);
    for (float& v : ref.chans[0]) v *= g;
    for (size_t i = 0; i < b.len(); i++) ASSERT_NEAR(b.chans[0][i], ref.chans[0][i], 1e-5) << i;
  }
  // At 32 kHz the 16 and 20 kHz bands lie above 0.49 x rate and are left out.
  {
    std::vector<float> gains(31, 0.0f);
    // The limit is 0.49 x 32000 = 15680 Hz, below both boosted bands, so even 12 dB has no effect.
    gains[29] = gains[30] = 12;
    Buffer b = mono(white(4000, 9), 32000);
    const Buffer orig = b;
    dsp::graphic_eq(b, 0, b.len(), dsp::kThirdOctaveCentres, gains, 0);
    EXPECT_EQ(b, orig);
    std::vector<float> oct(11, 0.0f);
    oct[10] = 12;
    dsp::graphic_eq(b, 0, b.len(), dsp::kOctaveCentres, oct, 0);
    EXPECT_EQ(b, orig);
  }
}

TEST(DspNames, EnumTexts) {
  EXPECT_STREQ(dsp::name(FilterKind::LowPass), "LowPass");
  EXPECT_STREQ(dsp::name(FilterKind::HighShelf), "HighShelf");
  EXPECT_STREQ(dsp::name(dsp::NoiseColor::Brown), "Brown");
  EXPECT_STREQ(dsp::name(dsp::Flavor::Sawtooth), "Sawtooth");
  EXPECT_STREQ(dsp::name(dsp::SweepShape::Logarithmic), "Logarithmic");
  EXPECT_STREQ(dsp::name(dsp::Movement::UpDown), "UpDown");
  EXPECT_STREQ(dsp::delay_label(3), "Reverb");
  EXPECT_STREQ(dsp::dyn_label(3), "Noise Gate");
  // An index past the last label gives an empty string, not a null pointer.
  EXPECT_STREQ(dsp::dyn_label(9), "");
}

// ------------------------------------------------------- stretch and pitch

TEST(Wsola, OutputLength) {
  struct Case {
    size_t n;
    float s;
    size_t want;
  };
  // The wanted length is the stretch times the input length, for example 44100 x 1.25 = 55125.
  const Case cases[] = {{100000, 1.5f, 150000}, {44100, 1.25f, 55125}, {44100, 0.8f, 35280}, {30000, 2.0f, 60000}};
  for (const Case& c : cases) {
    const Plane x = white(c.n, 11);
    EXPECT_EQ(dsp::wsola(x, 2646, c.s).size(), c.want) << c.n << " x " << c.s;
  }
  // Too short for the window, or a stretch within 1e-4 of 1: an exact copy.
  const Plane shortp = white(5291, 4);
  EXPECT_EQ(dsp::wsola(shortp, 2646, 1.5f), shortp);
  const Plane longp = white(20000, 4);
  EXPECT_EQ(dsp::wsola(longp, 2646, 1.00005f), longp);
}

namespace {

// The search and overlap-add written out plainly, one candidate at a time.
Plane wsola_plain(const Plane& x, size_t N, float s) {
  const size_t n = x.size();
  const size_t g = size_t(s * float(n));
  // The extra 2N gives the last segment room: it starts before g but runs up to N samples past it.
  // The surplus is cut off at the end.
  Plane out(g + 2 * N, 0.0f), wt(g + 2 * N, 0.0f), w(N);
  for (size_t i = 0; i < N; i++) w[i] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * float(i) / float(N));
  const size_t H = N / 2;
  const float a = std::max(float(H) / s, 1.0f);
  // R is how far a segment may move from its nominal place, and L is the last start that leaves a
  // full window of input. The input must hold at least N samples, or L would not be valid.
  const int64_t R = int64_t(N / 4), L = int64_t(n - N);
  size_t prev = 0;
  for (size_t j = 0; j * H < g; j++) {
    const int64_t nominal = int64_t(a * float(j));
    int64_t t = std::clamp<int64_t>(nominal, 0, L);
    // The first segment has no predecessor to match, so it is taken from the start of the input
    // without a search.
    if (j > 0) {
      const int64_t hi = std::min(nominal + R, L);
      int64_t lo = nominal - R;
      // Near the end the nominal place can lie more than R past L. No candidate is left then, and
      // the clamped position stands.
      if (lo <= hi) {
        // The lower bound is clamped after that test and before the loop, so near the start the
        // steps of two count from 0. Changing this would try other positions and break the bitwise
        // match.
        lo = std::max<int64_t>(lo, 0);
        float best = std::numeric_limits<float>::lowest();
        for (int64_t k = lo; k <= hi; k += 2) {
          float c = 0;
          // Each candidate is scored against the samples that followed the first half of the
          // previous segment, its natural continuation. Every fourth sample is enough for the
          // score.
          for (size_t l = 0; l < H; l += 4) c += x[prev + H + l] * x[size_t(k) + l];
          // The strict comparison keeps the earliest of equally good candidates, which matters for
          // a bit-for-bit match.
          if (c > best) best = c, t = k;
        }
      }
    }
    // The window weights are summed alongside the samples, so the division below can undo uneven
    // overlap.
    for (size_t i = 0; i < N; i++) out[j * H + i] += x[size_t(t) + i] * w[i], wt[j * H + i] += w[i];
    prev = size_t(t);
  }
  // At the very start the window is nearly zero; dividing by such a weight would blow up rounding
  // noise, so those samples stay as they are.
  for (size_t i = 0; i < g; i++)
    if (wt[i] > 0.001f) out[i] /= wt[i];
  out.resize(g);
  return out;
}

}  // namespace

TEST(Wsola, MatchesPlainSearchBitForBit) {
  Plane x = white(30000, 21);
  for (size_t i = 0; i < x.size(); i++) x[i] = 0.3f * x[i] + 0.6f * float(std::sin(0.031 * double(i)));
  // The half windows are 128, 551 and 1323 samples. Two are not multiples of four, so leftover
  // samples in the scoring sum are covered as well.
  for (size_t N : {256u, 1102u, 2646u})
    for (float s : {0.5f, 0.83f, 1.25f, 2.0f}) EXPECT_EQ(dsp::wsola(x, N, s), wsola_plain(x, N, s)) << N << " " << s;
}

TEST(Wsola, SineKeepsLevelAndPitch) {
  const uint32_t rate = 44100;
  const Plane x = signal(440, rate, 2 * rate, 0.5f);
  for (float s : {0.7f, 1.25f, 1.6f}) {
    const Plane y = dsp::wsola(x, 2646, s);
    // Misaligned segments would cancel; aligned ones keep the level.
    const size_t from = 8192, n = 16384;
    double sq = 0;
    for (size_t i = from; i < from + n; i++) sq += double(y[i]) * y[i];
    // A sine of amplitude 0.5 has an RMS level of 0.354, which must survive the stretch within
    // 0.02.
    EXPECT_NEAR(std::sqrt(sq / n), 0.5 / std::sqrt(2.0), 0.02) << s;
    // Stretching changes the duration but must leave the spectral peak at 440 Hz.
    EXPECT_NEAR(probe::peak_hz(y, from, n, rate), 440, 1.0) << s;
  }
}

TEST(TimePitch, IdentityAndEmpty) {
  Buffer b;
  b.rate = 44100;
  b.chans = {white(30000, 1), white(30000, 2)};
  EXPECT_EQ(dsp::time_pitch(b, false, 1.0f, 0.0f), b);
  EXPECT_EQ(dsp::time_pitch(b, true, 1.0f, 0.001f), b);  // |p - 1| < 1e-4 skips resampling
  // A buffer without channels comes back without channels, but keeps its sample rate.
  Buffer none;
  none.rate = 48000;
  const Buffer r = dsp::time_pitch(none, false, 1.5f, 3.0f);
  EXPECT_TRUE(r.chans.empty());
  EXPECT_EQ(r.rate, 48000u);
}

TEST(TimePitch, LengthAndPitch) {
  const uint32_t rate = 44100;
  const size_t n = 2 * rate;
  struct Case {
    float factor, semis;
    double want_hz;
  };
  const Case cases[] = {
      {1.25f, 0, 440}, {1.0f, 12, 880}, {1.0f, 7, 440 * std::pow(2, 7 / 12.0)}, {0.8f, -5, 440 * std::pow(2, -5 / 12.0)}};
  for (const Case& c : cases) {
    Buffer b = mono(signal(440, rate, n, 0.5f), rate);
    b.chans.push_back(b.chans[0]);
    const Buffer r = dsp::time_pitch(b, false, c.factor, c.semis);
    ASSERT_EQ(r.chans.size(), 2u);
    EXPECT_EQ(r.rate, rate);
    // A pitch change is a stretch by factor x p followed by resampling by p. For 12 semitones p is
    // 2: 88200 frames become 176400, then 88200 again, an octave higher.
    const float p = std::exp2(c.semis / 12.0f);
    const size_t g = size_t(c.factor * p * float(n));
    // The resampling ratio uses p x rate cut to a whole number, so the expected length repeats
    // that cut instead of dividing by p.
    const size_t want_len = std::abs(p - 1) < 1e-4f ? g
                                                    : size_t(std::round(g / (double(uint32_t(p * float(rate))) / rate)));
    EXPECT_EQ(r.len(), want_len) << c.factor << " " << c.semis;
    EXPECT_NEAR(double(r.len()), c.factor * n, c.factor * n * 0.001);
    // The second channel is the one measured, so a routine that handled just the first would fail.
    EXPECT_NEAR(probe::peak_hz(r.chans[1], 8192, 32768, rate), c.want_hz, 1.0) << c.factor << " " << c.semis;
  }
  // Exactly the input length for one octave up at unchanged duration.
  Buffer b = mono(white(n, 3), rate);
  EXPECT_EQ(dsp::time_pitch(b, true, 1.0f, 12).len(), n);
}

TEST(TimePitch, TapeSpeedAndShortSounds) {
  const uint32_t rate = 44100;
  // s = 0.5 x 2 = 1: copied, then resampled to half the length.
  Buffer b = mono(white(40000, 8), rate);
  Buffer tape = b;
  // Calling the same samples 88200 Hz and resampling to 44100 halves 40000 frames to 20000, which
  // raises pitch and speed together like a faster tape.
  tape.rate = 2 * rate;
  Buffer want;
  want.rate = rate;
  want.chans = tape.resample(rate);
  EXPECT_EQ(dsp::time_pitch(b, false, 0.5f, 12), want);
  EXPECT_EQ(want.len(), 20000u);

  // 4,410 samples are below two music windows: only the pitch resampling applies.
  Buffer s = mono(signal(440, rate, 4410), rate);
  const Buffer r = dsp::time_pitch(s, false, 1.0f, 3);
  // Three semitones give a ratio of about 1.1892 and a rate cut to 52444, so 4410 frames shrink to
  // 3708.
  const uint32_t rp = uint32_t(std::exp2(3 / 12.0f) * float(rate));
  EXPECT_EQ(r.len(), size_t(std::round(4410 / (double(rp) / rate))));
  Buffer t = s;
  t.rate = rp;
  EXPECT_EQ(r.chans, t.resample(rate));
}

// ------------------------------------------------------------ delay family

namespace {

// A ramp read through a delay line gives back the delay exactly: y = k - d.
Plane ramp(size_t n) {
  Plane p(n);
  for (size_t i = 0; i < n; i++) p[i] = float(i);
  return p;
}

}  // namespace

TEST(DelayFx, EchoTapsAndFeedback) {
  // At 1000 Hz one frame is one millisecond, so delay times in the parameters read directly as
  // frame offsets.
  const uint32_t rate = 1000;
  Plane imp(600, 0.0f);
  imp[10] = 1.0f;
  Buffer b = mono(imp, rate);
  // The fields used here are the time in ms, the feedback in third place and the blend in last
  // place.
  dsp::DelayParams p{100, 0, 0.5f, 0, 0.5f};
  dsp::delay_fx(b, 0, b.len(), dsp::kDelay, p);
  const Plane& y = b.chans[0];
  for (size_t i = 0; i < y.size(); i++) {
    float want = 0;
    if (i == 10) want = 0.5f;                    // dry share
    if (i == 110) want = 0.5f;                   // first echo
    if (i == 210) want = 0.25f;                  // fed back once
    if (i == 310) want = 0.125f;
    if (i == 410) want = 0.0625f;
    if (i == 510) want = 0.03125f;
    ASSERT_NEAR(y[i], want, 1e-6) << i;
  }

  // Feedback beyond +-0.95 acts as +-0.95.
  for (float fb : {2.0f, -2.0f}) {
    // A feedback of 1 or more would grow without end, so the results must equal those at the
    // limit, sign included.
    Buffer a = mono(imp, rate), c = mono(imp, rate);
    dsp::delay_fx(a, 0, a.len(), dsp::kDelay, {50, 0, fb, 0, 0.7f});
    dsp::delay_fx(c, 0, c.len(), dsp::kDelay, {50, 0, fb > 0 ? 0.95f : -0.95f, 0, 0.7f});
    EXPECT_EQ(a, c) << fb;
  }

  // A zero delay is raised to one sample.
  Buffer z = mono(white(500, 2), 44100);
  const Plane in = z.chans[0];
  // With a blend of 1 only the delayed signal is heard: the first output comes from the empty
  // line, and the others are the previous input.
  dsp::delay_fx(z, 0, z.len(), dsp::kDelay, {0, 0, 0, 0, 1});
  EXPECT_EQ(z.chans[0][0], 0.0f);
  for (size_t i = 1; i < in.size(); i++) ASSERT_EQ(z.chans[0][i], in[i - 1]);
}

TEST(DelayFx, RangeOnlyAndEmpty) {
  Buffer b = mono(white(3000, 5), 44100);
  const Buffer orig = b;
  // An empty range must change nothing for each of the five effect types.
  for (uint8_t t = 0; t < 5; t++) dsp::delay_fx(b, 1000, 1000, t, {10, 1, 0.5f, 0.5f, 0.5f});
  EXPECT_EQ(b, orig);
  // The reverb's tail is cut at the end of the range; it neither spills into frame 2000 nor
  // lengthens the buffer.
  dsp::delay_fx(b, 1000, 2000, dsp::kReverb, {50, 0, 0, 0.8f, 0.5f});
  for (size_t i = 0; i < 1000; i++) ASSERT_EQ(b.chans[0][i], orig.chans[0][i]);
  for (size_t i = 2000; i < 3000; i++) ASSERT_EQ(b.chans[0][i], orig.chans[0][i]);
  EXPECT_EQ(b.len(), orig.len());
}

TEST(DelayFx, SweepDelays) {
  const uint32_t rate = 8000;
  const size_t n = 16000;
  const float rf = float(rate);
  // Measured delay in samples from a ramp, past the start-up where the ring is still empty.
  auto delays = [&](uint8_t type, const dsp::DelayParams& p, size_t chans) {
    Buffer b;
    b.rate = rate;
    b.chans.assign(chans, ramp(n));
    dsp::delay_fx(b, 0, n, type, p);
    return b;
  };
  // 800 frames are 100 ms, longer than the largest delay measured here, the chorus's 22 ms or 176
  // frames.
  const size_t from = 800;
  {
    // Chorus: 12 ms + T x (0.5 sin + 0.5); stereo right channel a quarter cycle ahead.
    const dsp::DelayParams p{10, 2, 0.9f, 0, 1};
    const Buffer st = delays(dsp::kChorus, p, 2);
    const Buffer mo = delays(dsp::kChorus, p, 1);
    // The quarter-cycle lead belongs to the second channel, so mono must equal the left channel of
    // stereo exactly.
    EXPECT_EQ(mo.chans[0], st.chans[0]);
    for (size_t k = from; k < n; k += 37) {
      for (int c = 0; c < 2; c++) {
        const double u = 2.0 * k / rate + 0.25 * c;
        // The delay swings between 12 and 22 ms, which is 96 to 176 frames at 8 kHz.
        const double want = (10 * (0.5 * std::sin(2 * kPi * u) + 0.5) + 12) * 0.001 * rate;
        ASSERT_NEAR(double(k) - st.chans[c][k], want, 0.02) << k << " ch " << c;
      }
    }
  }
  {
    // Vibrato: 1 ms + T x sine, no feedback written even when asked.
    const Buffer v = delays(dsp::kVibrato, {4, 3, 0.9f, 0, 1}, 1);
    for (size_t k = from; k < n; k += 41) {
      const double want = (4 * (0.5 * std::sin(2 * kPi * 3.0 * k / rate) + 0.5) + 1) * 0.001 * rate;
      ASSERT_NEAR(double(k) - v.chans[0][k], want, 0.02) << k;
    }
  }
  {
    // Flanger: triangle between 0.05 ms and T, starting at its midpoint rising.
    const Buffer f = delays(dsp::kFlanger, {5, 0.5f, 0, 0, 1}, 1);
    for (size_t k = from; k < n; k += 43) {
      const double u = 0.5 * k / rate + 0.25;
      // This triangle is 0.5 at the start, reaches 1 a quarter cycle later and falls to 0 at three
      // quarters.
      const double tri = 1 - std::fabs(2 * (u - std::floor(u)) - 1);
      const double want = ((5 - 0.05) * tri + 0.05) * 0.001 * rate;
      // The shortest sweep delay, 0.05 ms, is just 0.4 frames at 8 kHz, so the expected value is
      // raised to the one-frame minimum.
      ASSERT_NEAR(double(k) - f.chans[0][k], std::max(want, 1.0), 0.02) << k;
    }
    // Maximum sweep at a quarter cycle (0.5 s at 0.5 Hz): T = 5 ms = 40 samples.
    EXPECT_NEAR(4000.0 - f.chans[0][4000], 5 * 0.001 * rf, 0.02);
  }
}

TEST(DelayFx, ReverbLinesAndBlend) {
  // The first output after an impulse comes when the shortest comb has been
  // filled once: its length is trunc(size x scale x (1116 + 23c)) + 1.
  struct Case {
    uint32_t rate;
    float time_ms;
    size_t ch0, ch1;
  };
  // The expected figures fit a size of 1 at 50 ms, 0.3 at 5 ms and 3 at 1000 ms. For 5 ms, 0.3 x
  // 1116 = 334.8 gives 334 + 1 = 335; at 48 kHz, 1116 x 48000 / 44100 = 1214.7 gives 1215.
  const Case cases[] = {{44100, 50, 1117, 1140}, {44100, 5, 335, 342}, {44100, 1000, 3349, 3418}, {48000, 50, 1215, 1240}};
  for (const Case& c : cases) {
    Buffer b;
    b.rate = c.rate;
    Plane imp(4000, 0.0f);
    imp[0] = 1.0f;
    b.chans = {imp, imp};
    // Full blend keeps the dry impulse at frame 0 out of the output, which would otherwise be
    // found as the first sound.
    dsp::delay_fx(b, 0, b.len(), dsp::kReverb, {c.time_ms, 0, 0, 0.8f, 1});
    for (int ch = 0; ch < 2; ch++) {
      const Plane& y = b.chans[ch];
      const size_t first = size_t(std::find_if(y.begin(), y.end(), [](float v) { return v != 0; }) - y.begin());
      EXPECT_EQ(first, ch ? c.ch1 : c.ch0) << c.rate << " " << c.time_ms << " ch " << ch;
    }
  }
  // Blend 0 is the dry signal bit for bit.
  Buffer d = mono(white(5000, 3), 44100);
  const Buffer orig = d;
  dsp::delay_fx(d, 0, d.len(), dsp::kReverb, {50, 0, 0, 0.8f, 0});
  EXPECT_EQ(d, orig);
  // Higher decay rings longer.
  auto tail_energy = [](float decay) {
    Plane imp(44100, 0.0f);
    imp[0] = 1;
    Buffer b = mono(imp, 44100);
    dsp::delay_fx(b, 0, b.len(), dsp::kReverb, {50, 0, 0, decay, 1});
    double e = 0;
    // Just the second half of the one-second sound is summed, where the early reflections are over
    // and the decay setting dominates.
    for (size_t i = 22050; i < 44100; i++) e += double(b.chans[0][i]) * b.chans[0][i];
    return e;
  };
  EXPECT_GT(tail_energy(1.0f), 10 * tail_energy(0.0f));
}

// ---------------------------------------------------------------- dynamics

namespace {

Buffer constant(float v, size_t n, uint32_t rate = 44100) { return mono(Plane(n, v), rate); }

// One-pole smoothing factor for a time in ms. For 10 ms at 44.1 kHz it is exp(-1 / 441), so 441
// frames cover about 63 percent of a step.
float coef(float ms, float rate) { return std::exp(-1.0f / (ms * 0.001f * rate)); }

}  // namespace

TEST(Dynamics, CompressorFollowsItsCurve) {
  const float rate = 44100;
  // Hard knee, -20 dB, 4:1, fed 0 dB: 15 dB of reduction, reached with the attack coefficient.
  Buffer b = constant(1.0f, 44100);
  dsp::dynamics(b, 0, b.len(), dsp::kCompressor, {-20, 4, 10, 100, 0, 0, 0, 0});
  const double a = coef(10, rate);
  for (size_t k : {0u, 100u, 441u, 2000u, 44099u}) {
    // The input is 20 dB over the threshold, and 4:1 removes three quarters of that. Frame k has
    // already had k + 1 smoothing steps, hence the exponent.
    const double S = 15 * (1 - std::pow(a, double(k + 1)));
    EXPECT_NEAR(b.chans[0][k], std::pow(10, -S / 20), 2e-4) << k;
  }
  EXPECT_NEAR(b.chans[0].back(), 0.1778, 1e-3);

  // Soft knee of 6 dB, input exactly at the threshold: 0.75 x 3^2 / 12 = 0.5625 dB.
  Buffer s = constant(0.1f, 44100);
  dsp::dynamics(s, 0, s.len(), dsp::kCompressor, {-20, 4, 1, 1, 0, 6, 0, 0});
  EXPECT_NEAR(20 * std::log10(s.chans[0].back() / 0.1), -0.5625, 0.01);

  // Ratio 1 (or below) never reduces: only the make-up gain remains.
  Buffer w = mono(white(20000, 4), 44100);
  const Plane in = w.chans[0];
  // A ratio of 0.5 would raise loud parts if taken literally; it acts as 1, which leaves the 6 dB
  // of make-up, a factor of about 1.995.
  dsp::dynamics(w, 0, w.len(), dsp::kCompressor, {-40, 0.5f, 1, 50, 6, 0, 0, 0});
  const float M = std::pow(10.0f, 6 / 20.0f);
  for (size_t i = 0; i < in.size(); i++) ASSERT_NEAR(w.chans[0][i], in[i] * M, 1e-6);
}

TEST(Dynamics, ExpanderReductionAndRange) {
  // -60 dB under a -40 dB threshold at 2:1 wants 20 dB more; the range 40 allows it.
  Buffer b = constant(0.001f, 44100);
  dsp::dynamics(b, 0, b.len(), dsp::kExpander, {-40, 2, 1, 10, 0, 0, 40, 0});
  // The input of -60 dB less the 20 dB of reduction gives -80 dB.
  EXPECT_NEAR(20 * std::log10(b.chans[0].back()), -80, 0.05);
  // Capped by a range of 12 dB.
  Buffer c = constant(0.001f, 44100);
  dsp::dynamics(c, 0, c.len(), dsp::kExpander, {-40, 2, 1, 10, 0, 0, 12, 0});
  EXPECT_NEAR(20 * std::log10(c.chans[0].back()), -72, 0.05);
  // Soft knee of 6 dB at 2:1, input at the threshold: 1 x 3^2 / 12 = 0.75 dB down,
  // on the way from no reduction above the knee to the 2:1 slope below it.
  Buffer k = constant(0.01f, 44100);
  dsp::dynamics(k, 0, k.len(), dsp::kExpander, {-40, 2, 1, 1, 0, 6, 40, 0});
  EXPECT_NEAR(20 * std::log10(k.chans[0].back() / 0.01), -0.75, 0.01);
  // The curve is continuous at the knee's lower edge (-43 dB in, -46 dB out).
  Buffer e = constant(std::pow(10.0f, -43.0f / 20), 44100);
  dsp::dynamics(e, 0, e.len(), dsp::kExpander, {-40, 2, 1, 1, 0, 6, 40, 0});
  // At the lower edge the knee formula gives 6^2 / 12 = 3 dB, the same as the straight 2:1 slope 3
  // dB below the threshold, so no step appears.
  EXPECT_NEAR(20 * std::log10(e.chans[0].back()), -46, 0.01);
  // A range of 0 never reduces.
  Buffer w = mono(white(10000, 6), 44100);
  const Buffer orig = w;
  dsp::dynamics(w, 0, w.len(), dsp::kExpander, {-10, 4, 1, 10, 0, 6, 0, 0});
  EXPECT_EQ(w, orig);
}

TEST(Dynamics, GateHysteresisAndHold) {
  const uint32_t rate = 44100;
  // 0.2 s at -20 dB, 0.5 s at -32 dB (between T - 4 and T), then -40 dB.
  Plane x;
  x.insert(x.end(), rate / 5, 0.1f);
  x.insert(x.end(), rate / 2, 0.0251f);
  const size_t drop = x.size();
  x.insert(x.end(), rate / 2, 0.01f);
  Buffer b = mono(x, rate);
  // With zero attack the gate opens on the first loud frame, and with zero release it drops at
  // once, so the checks below can compare single samples.
  dsp::dynamics(b, 0, b.len(), dsp::kNoiseGate, {-30, 1, 0, 0, 0, 0, 80, 50});
  const Plane& y = b.chans[0];
  for (size_t i = 0; i < drop; i++) ASSERT_EQ(y[i], x[i]) << i;  // open, also between the thresholds
  // The envelope needs ~8.5 ms to fall below -34 dB, then 50 ms of hold.
  EXPECT_EQ(y[drop + 2000], x[drop + 2000]);
  const float closed = std::pow(10.0f, -80 / 20.0f);
  EXPECT_NEAR(y[drop + 3500], x[drop + 3500] * closed, 1e-9);
  EXPECT_NEAR(y.back(), x.back() * closed, 1e-9);

  // Starting below the threshold, even inside the hysteresis band, the gate is closed.
  Buffer c = constant(0.0251f, 2000);
  dsp::dynamics(c, 0, c.len(), dsp::kNoiseGate, {-30, 1, 0, 0, 0, 0, 80, 50});
  // A closed gate reduces by its range instead of muting: 80 dB is a factor of 0.0001.
  EXPECT_NEAR(c.chans[0][0], 0.0251f * closed, 1e-9);
  EXPECT_NEAR(c.chans[0].back(), 0.0251f * closed, 1e-9);

  // With a release time the closed gate fades down instead of jumping.
  Buffer r = mono(x, rate);
  dsp::dynamics(r, 0, r.len(), dsp::kNoiseGate, {-30, 1, 0, 100, 0, 0, 80, 50});
  // Frame 6000 lies about 78 ms after closing, within the 100 ms release scale, so the gain must
  // be strictly between open and fully reduced.
  const double mid = 20 * std::log10(r.chans[0][drop + 6000] / x[drop + 6000]);
  EXPECT_LT(mid, -1);
  EXPECT_GT(mid, -79);
}

TEST(Dynamics, LimiterCeilingAndLookAhead) {
  const uint32_t rate = 44100;
  Buffer b;
  b.rate = rate;
  b.chans = {white(30000, 1), white(30000, 2)};
  // This lifts the second channel's peaks to about 1.8, so the limiter has work to do at all three
  // thresholds.
  for (float& v : b.chans[1]) v *= 1.8f;
  for (float thr : {-6.0f, -1.0f, 3.0f}) {
    Buffer l = b;
    dsp::dynamics(l, 0, l.len(), dsp::kLimiter, {thr, 1, 1.5f, 100, 3.4f, 0, 60, 50});
    // A threshold above 0 dB still means a ceiling of 1.0, and the 3.4 dB of make-up gain must not
    // push the output past it.
    const double ceil = std::pow(10.0, std::min(thr, 0.0f) / 20);
    for (const Plane& p : l.chans) EXPECT_LE(peak(p), ceil + 1e-7) << thr;
    // The output must also come near the ceiling, which rules out a limiter that passes by turning
    // everything down too far.
    EXPECT_GT(peak(l.chans[1]), 0.9 * ceil);
  }
  // A lone peak: the gain starts falling N = trunc(1.5 ms x rate) = 66 frames before it.
  Plane x(4000, 0.1f);
  x[2000] = 1.0f;
  Buffer s = mono(x, rate);
  dsp::dynamics(s, 0, s.len(), dsp::kLimiter, {-6, 1, 1.5f, 100, 0, 0, 0, 0});
  const Plane& y = s.chans[0];
  // Frame 1933 is still untouched and frame 1934 is the first one reduced, which pins the
  // look-ahead to exactly 66 frames.
  EXPECT_EQ(y[2000 - 67], 0.1f);
  EXPECT_LT(y[2000 - 66], 0.1f);
  EXPECT_LE(y[2000], std::pow(10.0f, -6 / 20.0f));
  // The peak should end near the ceiling of 0.501, not far below it.
  EXPECT_GT(y[2000], 0.45f);
}

TEST(Dynamics, HardLimiterAndRanges) {
  Buffer b = mono(white(1000, 3), 44100);
  b.chans[0][10] = 1.0f;
  b.chans[0][11] = -1.0f;
  const Buffer orig = b;
  // A threshold of 6 dB leaves full-scale samples alone, so planted values of 1 and -1 pass
  // unchanged.
  dsp::dynamics(b, 0, b.len(), dsp::kHardLimiter, {6, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(b, orig);
  dsp::dynamics(b, 0, b.len(), dsp::kHardLimiter, {-6, 1, 0, 0, 0, 0, 0, 0});
  const float c = std::pow(10.0f, -6 / 20.0f);
  EXPECT_EQ(b.chans[0][10], c);
  EXPECT_EQ(b.chans[0][11], -c);
  // Below the ceiling the samples are kept bit for bit; this is plain clipping with no gain
  // smoothing.
  for (size_t i = 0; i < 1000; i++) EXPECT_EQ(b.chans[0][i], std::clamp(orig.chans[0][i], -c, c));

  // A range starting at the end changes nothing; one running past it stops there.
  Buffer r = orig;
  dsp::dynamics(r, 1000, 5000, dsp::kHardLimiter, {-20, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(r, orig);
  // The end of 5000 is cut to the 1000 frames there are, so just the last 100 are limited, to 0.1
  // for -20 dB.
  dsp::dynamics(r, 900, 5000, dsp::kHardLimiter, {-20, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(r.len(), 1000u);
  for (size_t i = 0; i < 900; i++) ASSERT_EQ(r.chans[0][i], orig.chans[0][i]);
  EXPECT_LE(peak(std::span(r.chans[0]).subspan(900)), 0.1 + 1e-7);
}

TEST(Dynamics, OneGainForAllChannels) {
  // A loud left channel pulls the quiet right channel down with it.
  Buffer b;
  b.rate = 44100;
  b.chans = {Plane(20000, 1.0f), Plane(20000, 0.01f)};
  dsp::dynamics(b, 0, b.len(), dsp::kCompressor, {-20, 4, 1, 100, 0, 0, 0, 0});
  // The left input is 1.0, so its output is the gain itself; the right channel divided by its
  // input must give the same figure.
  EXPECT_NEAR(b.chans[1].back() / 0.01f, b.chans[0].back(), 1e-5);
  EXPECT_LT(b.chans[0].back(), 0.2f);
}

// --------------------------------------------------------- noise and tones

TEST(Noise, DeterministicNormalisedAndDistinct) {
  using dsp::NoiseColor;
  const float amp = std::pow(10.0f, -6 / 20.0f);
  for (NoiseColor c : {NoiseColor::White, NoiseColor::Pink, NoiseColor::Brown}) {
    for (bool gauss : {false, true}) {
      const Buffer a = dsp::noise(c, gauss, 44100, 2, 0x515EED, amp, 0.5f);
      const Buffer b = dsp::noise(c, gauss, 44100, 2, 0x515EED, amp, 0.5f);
      EXPECT_EQ(a, b) << dsp::name(c);
      ASSERT_EQ(a.chans.size(), 2u);
      EXPECT_EQ(a.len(), 22050u);
      // Channels come from one seed but must not carry the same noise.
      EXPECT_NE(a.chans[0], a.chans[1]);
      // Each channel is scaled by its own peak, so both reach the asked amplitude whatever the
      // colour.
      for (const Plane& p : a.chans) EXPECT_NEAR(peak(p), amp, 1e-6) << dsp::name(c) << gauss;
      EXPECT_NE(a, dsp::noise(c, gauss, 44100, 2, 0x515EEE, amp, 0.5f));
    }
  }
  const Buffer black = dsp::noise(NoiseColor::Black, true, 48000, 3, 99, 1.0f, 0.1f);
  ASSERT_EQ(black.chans.size(), 3u);
  // Black noise is silence: the channels exist, but each sample is 0.
  for (const Plane& p : black.chans) EXPECT_EQ(peak(p), 0.0);

  // Channel 0 starts from seed ^ 0x9E3779B9.
  uint64_t x = 0x515EED ^ 0x9E3779B9ull;
  // 1000 Hz for 0.05 s gives 50 frames, which the raw generator values must match once divided by
  // their peak.
  const Buffer w = dsp::noise(NoiseColor::White, false, 1000, 1, 0x515EED, 1.0f, 0.05f);
  Plane raw(50);
  for (float& v : raw) v = dsp::xorshift_uniform(x);
  const double pk = peak(raw);
  for (size_t i = 0; i < 50; i++) EXPECT_NEAR(w.chans[0][i], raw[i] / pk, 1e-6);

  // Zero channels are raised to one, and a negative or NaN duration gives an empty sound instead
  // of a huge length.
  EXPECT_EQ(dsp::noise(NoiseColor::White, false, 44100, 0, 1, 1, 1).chans.size(), 1u);
  EXPECT_EQ(dsp::noise(NoiseColor::White, false, 44100, 1, 1, 1, -1).len(), 0u);
  EXPECT_EQ(dsp::noise(NoiseColor::White, false, 44100, 1, 1, 1, NAN).len(), 0u);
}

TEST(Noise, ColourSlopes) {
  // Power in 2-4 kHz over power in 1-2 kHz: 2 for white, 1 for pink, 1/2 for brown.
  using dsp::NoiseColor;
  const size_t n = 1 << 16;
  const double rate = 44100;
  auto ratio = [&](NoiseColor c) {
    const Buffer b = dsp::noise(c, false, 44100, 1, 12345, 1.0f, 2.0f);
    double lo = 0, hi = 0;
    // Two seconds are 88200 frames, so of the half-overlapping windows of 65536 just the first
    // fits.
    for (size_t off = 0; off + n <= b.len(); off += n / 2) {
      const auto p = probe::power(std::span(b.chans[0]).subspan(off), n);
      for (size_t i = 0; i < p.size(); i++) {
        // Bin i stands for i x 44100 / 65536 Hz, about 0.67 Hz a bin. White noise has equal power
        // in each, and the upper band has twice as many bins.
        const double f = i * rate / n;
        if (f >= 1000 && f < 2000) lo += p[i];
        if (f >= 2000 && f < 4000) hi += p[i];
      }
    }
    return hi / lo;
  };
  EXPECT_NEAR(ratio(NoiseColor::White), 2.0, 0.3);
  EXPECT_NEAR(ratio(NoiseColor::Pink), 1.0, 0.15);
  EXPECT_NEAR(ratio(NoiseColor::Brown), 0.5, 0.08);
}

TEST(Noise, GaussianShape) {
  // Kurtosis: 3 for a normal distribution, 1.8 for a uniform one.
  auto kurt = [](bool gauss) {
    const Buffer b = dsp::noise(dsp::NoiseColor::White, gauss, 44100, 1, 77, 1.0f, 2.0f);
    double m2 = 0, m4 = 0;
    for (float v : b.chans[0]) m2 += double(v) * v, m4 += double(v) * v * v * v;
    m2 /= b.len(), m4 /= b.len();
    // Dividing by the squared variance removes the scale, so normalising the noise to its peak
    // does not affect the figure.
    return m4 / (m2 * m2);
  };
  EXPECT_NEAR(kurt(false), 1.8, 0.05);
  EXPECT_NEAR(kurt(true), 3.0, 0.15);
}

TEST(Tone, LengthFirstSampleAndWaves) {
  dsp::ToneSpec t{1000, 1000, dsp::Flavor::Sine, false, dsp::SweepShape::Linear, dsp::Movement::Up, false};
  EXPECT_EQ(dsp::tone(t, 44100, 2, 1, 1).len(), 44100u);
  EXPECT_EQ(dsp::tone(t, 44100, 2, 1, -1).len(), 0u);
  EXPECT_EQ(dsp::tone(t, 44100, 0, 1, 1).chans.size(), 1u);
  const Buffer s = dsp::tone(t, 48000, 2, 0.5f, 0.1f);
  // The phase steps before the first sample is taken, so the sound starts at sin(2 pi / 48) rather
  // than at 0.
  EXPECT_NEAR(s.chans[0][0], 0.5 * std::sin(2 * kPi / 48), 1e-6);
  EXPECT_EQ(s.chans[0], s.chans[1]);
  EXPECT_NEAR(probe::tone_amp(s.chans[0], 1000, 48000), 0.5, 1e-3);

  // Square, triangle, saw at rate / 8: phases 1/8, 2/8, ...
  t.start_hz = t.end_hz = 6000;
  // 6000 Hz at 48 kHz is an eighth of a cycle per frame, and the first phase is 1/8. The sawtooth
  // is 2 x phase - 1, so it starts at -0.75 and wraps to -1 on the eighth frame.
  const float want[3][8] = {{1, 1, 1, -1, -1, -1, -1, 1},
                            {-0.5f, 0, 0.5f, 1, 0.5f, 0, -0.5f, -1},
                            {-0.75f, -0.5f, -0.25f, 0, 0.25f, 0.5f, 0.75f, -1}};
  const dsp::Flavor fl[3] = {dsp::Flavor::Square, dsp::Flavor::Triangle, dsp::Flavor::Sawtooth};
  for (int k = 0; k < 3; k++) {
    t.flavor = fl[k];
    const Buffer b = dsp::tone(t, 48000, 1, 1, 0.01f);
    for (int i = 0; i < 8; i++) EXPECT_NEAR(b.chans[0][i], want[k][i], 1e-5) << dsp::name(fl[k]) << i;
  }
}

TEST(Tone, SweepsAndFades) {
  // The sawtooth gives the phase back, so its steps are the frequency.
  auto freq_at = [](const Plane& p, size_t i, float rate) {
    // The sawtooth rises by 2 per cycle, so half the step between samples is the phase advance. A
    // negative step means the wave wrapped, and adding 1 restores the advance.
    double d = (p[i] - p[i - 1]) / 2.0;
    if (d < 0) d += 1;
    return d * rate;
  };
  dsp::ToneSpec t{100, 1100, dsp::Flavor::Sawtooth, false, dsp::SweepShape::Linear, dsp::Movement::UpDown, false};
  const Buffer b = dsp::tone(t, 44100, 1, 1, 1);
  // Up and down puts the top frequency at the middle of the second, the start frequency at its
  // end, and halfway between, 600 Hz, at a quarter.
  EXPECT_NEAR(freq_at(b.chans[0], 22050, 44100), 1100, 0.5);
  EXPECT_NEAR(freq_at(b.chans[0], 44099, 44100), 100, 0.5);
  EXPECT_NEAR(freq_at(b.chans[0], 11025, 44100), 600, 0.5);

  // Exponential shape: a quarter of the way along, p' = 1/16.
  t.movement = dsp::Movement::Up;
  t.shape = dsp::SweepShape::Exponential;
  EXPECT_NEAR(freq_at(dsp::tone(t, 44100, 1, 1, 1).chans[0], 11025, 44100), 100 + 1000 / 16.0, 0.5);

  // Geometric sweep from 0 Hz starts at 1 Hz and passes sqrt(1 x 1000) at the middle.
  t = {0, 1000, dsp::Flavor::Sawtooth, true, dsp::SweepShape::Linear, dsp::Movement::Up, false};
  const Buffer g = dsp::tone(t, 44100, 1, 1, 1);
  // At 1 Hz the first phase is 1 / 44100. Starting from a true 0 Hz would leave a geometric sweep
  // stuck at zero.
  EXPECT_FLOAT_EQ(g.chans[0][0], 2.0f / 44100 - 1);
  EXPECT_NEAR(freq_at(g.chans[0], 22050, 44100), std::sqrt(1000.0), 0.05);

  // Fades on a 6 ms tone at 44.1 kHz (264 frames): 132 frames each side.
  t = {440, 440, dsp::Flavor::Sine, false, dsp::SweepShape::Linear, dsp::Movement::Up, true};
  dsp::ToneSpec nf = t;
  nf.fade_borders = false;
  const Plane f = dsp::tone(t, 44100, 1, 1, 0.006f).chans[0];
  const Plane r = dsp::tone(nf, 44100, 1, 1, 0.006f).chans[0];
  ASSERT_EQ(f.size(), 264u);
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(f[263], 0.0f);
  // The fade gain i frames from an edge is sin(pi / 2 x i / 132). Frame 132 is 131 frames from the
  // end, so both middle frames share one gain.
  EXPECT_NEAR(f[131], r[131] * std::sin(kPi / 2 * 131 / 132), 1e-6);
  EXPECT_NEAR(f[132], r[132] * std::sin(kPi / 2 * 131 / 132), 1e-6);
  EXPECT_EQ(f[1], r[1] * std::sin(std::numbers::pi_v<float> / 2 * 1.0f / 132));
  // 1 s tone: the fade is 5 ms (220 frames); the middle is untouched.
  const Plane l = dsp::tone(t, 44100, 1, 1, 1).chans[0];
  const Plane lr = dsp::tone(nf, 44100, 1, 1, 1).chans[0];
  // 0.005 x 44100 is 220.5, cut to 220, so frame 219 is the last one faded at the start and frame
  // 220 is already at full level.
  EXPECT_EQ(l[220], lr[220]);
  EXPECT_NE(l[219], lr[219]);
  EXPECT_EQ(l[44099 - 220], lr[44099 - 220]);
}

// ------------------------------------------------------------------- DTMF

TEST(Dtmf, KeypadPairs) {
  EXPECT_EQ(dsp::dtmf_pair('1'), std::pair(697.0f, 1209.0f));
  EXPECT_EQ(dsp::dtmf_pair('#'), std::pair(941.0f, 1477.0f));
  EXPECT_EQ(dsp::dtmf_pair('a'), std::pair(697.0f, 1633.0f));
  EXPECT_EQ(dsp::dtmf_pair('A'), dsp::dtmf_pair('a'));
  EXPECT_EQ(dsp::dtmf_pair('d'), std::pair(941.0f, 1633.0f));
  EXPECT_EQ(dsp::dtmf_pair('0'), std::pair(941.0f, 1336.0f));
  // Letters beyond d, separators and a byte outside ASCII, negative where char is signed, have no
  // pair.
  for (char c : std::string("eE ,x/\xC3"))
    EXPECT_FALSE(dsp::dtmf_pair(c)) << int(c);
}

TEST(Dtmf, TonesByGoertzel) {
  const float freqs[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
  const dsp::DtmfSpec spec{100, 50, 200, false};
  const std::string keys = "123A456B789C*0#D";
  const Buffer b = dsp::dtmf(keys, spec, 8000, 1, 0.8f);
  // Each key takes 100 ms of tone and 50 ms of gap, 800 + 400 frames at 8 kHz.
  ASSERT_EQ(b.len(), keys.size() * 1200);
  for (size_t k = 0; k < keys.size(); k++) {
    const std::span<const float> tone(b.chans[0].data() + k * 1200, 800);
    const std::span<const float> gap(b.chans[0].data() + k * 1200 + 800, 400);
    EXPECT_EQ(peak(gap), 0.0);
    // The two sines share the amplitude, 0.4 each for 0.8, so their sum cannot exceed what was
    // asked for.
    EXPECT_LE(peak(tone), 0.8 + 1e-6);
    const auto [lo, hi] = *dsp::dtmf_pair(keys[k]);
    // Each of the eight keypad frequencies is measured, so a wrong or extra tone shows as well as
    // a missing one.
    for (float f : freqs) {
      const double a = probe::tone_amp(tone, f, 8000);
      if (f == lo || f == hi)
        EXPECT_NEAR(a, 0.4, 0.01) << keys[k] << " " << f;
      else
        EXPECT_LT(a, 0.03) << keys[k] << " " << f;
    }
  }
}

TEST(Dtmf, LengthsPausesAndFades) {
  const dsp::DtmfSpec spec{100, 50, 200, false};
  EXPECT_EQ(dsp::dtmf("1", spec, 8000, 1, 1).len(), 1200u);
  // The comma adds a 200 ms pause of 1600 frames between two keys of 1200.
  EXPECT_EQ(dsp::dtmf("1,2", spec, 8000, 1, 1).len(), 1200u + 1600 + 1200);
  // A space is skipped and adds no time.
  EXPECT_EQ(dsp::dtmf("1 2", spec, 8000, 2, 1), dsp::dtmf("12", spec, 8000, 2, 1));
  EXPECT_EQ(dsp::dtmf("a", spec, 8000, 1, 1), dsp::dtmf("A", spec, 8000, 1, 1));
  // A text without a valid key gives no frames, yet the zero channel count is still raised to one.
  const Buffer e = dsp::dtmf("e", spec, 8000, 0, 1);
  ASSERT_EQ(e.chans.size(), 1u);
  EXPECT_EQ(e.len(), 0u);
  const Buffer pz = dsp::dtmf("1,2", spec, 8000, 1, 1);
  // The silence runs from frame 800 to 2800: 400 frames of gap after the first key and 1600 of
  // pause.
  EXPECT_EQ(peak(std::span(pz.chans[0]).subspan(800, 2000)), 0.0);
  const Buffer st = dsp::dtmf("5", spec, 8000, 3, 1);
  ASSERT_EQ(st.chans.size(), 3u);
  EXPECT_EQ(st.chans[0], st.chans[2]);

  // A 5 ms tone at 8 kHz (40 frames) fades over 20 frames each side.
  const dsp::DtmfSpec f{5, 0, 0, true};
  const Plane fd = dsp::dtmf("7", f, 8000, 1, 1).chans[0];
  const Plane raw = dsp::dtmf("7", {5, 0, 0, false}, 8000, 1, 1).chans[0];
  ASSERT_EQ(fd.size(), 40u);
  EXPECT_EQ(fd[0], 0.0f);
  EXPECT_EQ(fd[39], 0.0f);
  EXPECT_NEAR(fd[10], raw[10] * std::sin(kPi / 2 * 10 / 20), 1e-6);
  // Frame 29 is 10 frames from the last one, so it has the same fade gain as frame 10.
  EXPECT_NEAR(fd[29], raw[29] * std::sin(kPi / 2 * 10 / 20), 1e-6);
}

// ------------------------------------------------------------- in blocks

namespace {

struct InOrderCase {
  const char* name;
  std::function<void(Buffer&)> run;
};

// The lambdas copy their settings, because they are run after this function's locals are gone.
std::vector<InOrderCase> in_order_cases() {
  const Biquad lp = Biquad::make(FilterKind::LowPass, 300, 4, 0, 48000);
  const float gains[11] = {6, -4, 0, 3, 0, 0, -8, 0, 2, 0, 0};
  dsp::DelayParams echo{180, 0, 0.9f, 0, 0.5f}, room{60, 0, 0, 0.9f, 0.4f}, sweep{4, 0.5f, 0.6f, 0, 0.5f};
  dsp::DynParams comp{-20, 4, 5, 120, 3, 6, 0, 0}, gate{-30, 1, 2, 200, 0, 0, 40, 50};
  return {
      {"filter", [=](Buffer& b) { dsp::apply_filters(b, 0, b.len(), std::span(&lp, 1)); }},
      {"equaliser", [=](Buffer& b) { dsp::graphic_eq(b, 0, b.len(), dsp::kOctaveCentres, gains, -2); }},
      {"echo", [=](Buffer& b) { dsp::delay_fx(b, 0, b.len(), dsp::kDelay, echo); }},
      {"flanger", [=](Buffer& b) { dsp::delay_fx(b, 0, b.len(), dsp::kFlanger, sweep); }},
      {"reverb", [=](Buffer& b) { dsp::delay_fx(b, 0, b.len(), dsp::kReverb, room); }},
      {"compressor", [=](Buffer& b) { dsp::dynamics(b, 0, b.len(), dsp::kCompressor, comp); }},
      {"gate", [=](Buffer& b) { dsp::dynamics(b, 0, b.len(), dsp::kNoiseGate, gate); }},
      {"hard limiter", [=](Buffer& b) { dsp::dynamics(b, 0, b.len(), dsp::kHardLimiter, comp); }},
  };
}

Buffer stereo_noise(size_t n) {
  Buffer b;
  b.rate = 48000;
  b.chans = {white(n, 7), white(n, 8)};
  // Unequal channel levels let a mix-up between channels show in the comparison.
  for (float& v : b.chans[1]) v *= 0.3f;
  return b;
}

}  // namespace

// The routines walk time in blocks carrying their state: the result is the same
// sound, the share they report rises, and every frame before it is final, which
// is what lets a preview play a render while it is being made.
TEST(InBlocks, RoutinesReportInOrderAndFinishFramesBeforeTheirShare) {
  // Three full blocks and a remainder make four reports, and the short last block tests a length
  // that is not a multiple of the block size.
  const size_t n = dsp::kBlockFrames * 3 + 1234;
  const Buffer dry = stereo_noise(n);
  for (const InOrderCase& c : in_order_cases()) {
    // The reference is made before any sink is installed, so the later comparison also shows that
    // reporting does not alter the sound.
    Buffer whole = dry;
    c.run(whole);
    EXPECT_NE(whole, dry) << c.name;
    Buffer live = dry;
    std::vector<double> shares;
    bool final_before = true;
    {
      progress::Scope scope([&](double f) {
        shares.push_back(f);
        // The sink looks into the buffer while the routine is still writing it. Frames below the
        // reported share must already equal the finished sound.
        const size_t done = size_t(f * double(n));
        for (size_t ch = 0; ch < 2; ch++)
          for (size_t i = 0; i < done; i++)
            if (live.chans[ch][i] != whole.chans[ch][i]) final_before = false;
        return true;
      });
      c.run(live);
    }
    EXPECT_EQ(live, whole) << c.name << ": a sink changes nothing";
    EXPECT_TRUE(final_before) << c.name;
    ASSERT_EQ(shares.size(), 4u) << c.name;
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end())) << c.name;
    EXPECT_DOUBLE_EQ(shares.back(), 1.0) << c.name;
  }
}

TEST(InBlocks, AStopLeavesTheRestAsItWas) {
  const size_t n = dsp::kBlockFrames * 3;
  const Buffer dry = stereo_noise(n);
  for (const InOrderCase& c : in_order_cases()) {
    Buffer b = dry;
    int asked = 0;
    {
      // The sink agrees to the first report and refuses the second, so two of the three blocks are
      // processed and the third keeps its dry samples.
      progress::Scope scope([&](double) { return ++asked < 2; });
      c.run(b);
    }
    // Two calls exactly: after a refusal the routine must not ask again.
    EXPECT_EQ(asked, 2) << c.name;
    EXPECT_NE(b.chans[0][100], dry.chans[0][100]) << c.name;
    EXPECT_EQ(b.chans[0][n - 1], dry.chans[0][n - 1]) << c.name << ": the last block is not made";
  }
}

// The stretch and the look-ahead limiter need all of their input: they report
// as they go all the same.
TEST(InBlocks, StretchAndLimiterReportRisingShares) {
  const Buffer dry = stereo_noise(dsp::kBlockFrames * 2);
  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"stretch", [&] { (void)dsp::time_pitch(dry, false, 1.3f, 2.0f); }},
      {"limiter", [&] {
         // The limiter works in place, so it gets its own copy; the stretch returns a new buffer
         // and leaves the input alone.
         Buffer b = dry;
         dsp::dynamics(b, 0, b.len(), dsp::kLimiter, dsp::DynParams{-6, 1, 5, 50, 0, 0, 0, 0});
       }},
  };
  for (const Case& c : cases) {
    std::vector<double> shares;
    {
      progress::Scope scope([&](double f) { return shares.push_back(f), true; });
      c.run();
    }
    ASSERT_GE(shares.size(), 3u) << c.name;
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end())) << c.name;
    // The first report must come early in the work, not near the end after a long silent stretch.
    EXPECT_LE(shares.front(), 0.3) << c.name;
    EXPECT_DOUBLE_EQ(shares.back(), 1.0) << c.name;
  }
}

// A generator made a block at a time, in blocks of uneven sizes, gives the very
// samples of the whole sound: phase, filters and the seeded generator carry on.
TEST(GenStream, BlocksAreTheWholeSound) {
  dsp::ToneSpec sweep;
  sweep.start_hz = 100;
  sweep.end_hz = 5000;
  sweep.log_scale = true;
  sweep.flavor = dsp::Flavor::Sawtooth;
  sweep.movement = dsp::Movement::UpDown;
  dsp::DtmfSpec keys;
  keys.code_ms = 70;
  struct Case {
    const char* name;
    std::function<Buffer()> whole;
    std::function<dsp::GenStream()> stream;
  } cases[] = {
      {"white gaussian", [] { return dsp::noise(dsp::NoiseColor::White, true, 8000, 2, 9, 0.5f, 3); },
       [] { return dsp::noise_stream(dsp::NoiseColor::White, true, 8000, 2, 9, 0.5f, 3); }},
      {"white uniform", [] { return dsp::noise(dsp::NoiseColor::White, false, 8000, 2, 9, 0.5f, 3); },
       [] { return dsp::noise_stream(dsp::NoiseColor::White, false, 8000, 2, 9, 0.5f, 3); }},
      {"pink", [] { return dsp::noise(dsp::NoiseColor::Pink, true, 8000, 2, 4, 0.7f, 3); },
       [] { return dsp::noise_stream(dsp::NoiseColor::Pink, true, 8000, 2, 4, 0.7f, 3); }},
      {"brown", [] { return dsp::noise(dsp::NoiseColor::Brown, false, 8000, 1, 4, 0.7f, 3); },
       [] { return dsp::noise_stream(dsp::NoiseColor::Brown, false, 8000, 1, 4, 0.7f, 3); }},
      {"black", [] { return dsp::noise(dsp::NoiseColor::Black, false, 8000, 2, 4, 0.7f, 1); },
       [] { return dsp::noise_stream(dsp::NoiseColor::Black, false, 8000, 2, 4, 0.7f, 1); }},
      {"sweep", [&] { return dsp::tone(sweep, 8000, 2, 0.8f, 2.5f); },
       [&] { return dsp::tone_stream(sweep, 8000, 2, 0.8f, 2.5f); }},
      {"dtmf", [&] { return dsp::dtmf("1,#x9A", keys, 8000, 2, 0.8f); },
       [&] { return dsp::dtmf_stream("1,#x9A", keys, 8000, 2, 0.8f); }},
  };
  for (const Case& c : cases) {
    const Buffer whole = c.whole();
    dsp::GenStream s = c.stream();
    // The stream knows its full length before any block is made, and it must agree with the whole
    // sound.
    ASSERT_EQ(s.len, whole.len()) << c.name;
    ASSERT_GT(s.len, 0u) << c.name;
    Buffer got;
    got.chans.resize(whole.chans.size());
    // Block sizes run 1, 10, 37, 118 and so on, so borders fall at irregular places. The last
    // request may ask for more than is left and must return just the rest.
    for (size_t step = 1; s.at < s.len; step = step * 3 + 7) {
      const Buffer b = dsp::next(s, step);
      ASSERT_EQ(b.chans.size(), whole.chans.size()) << c.name;
      for (size_t k = 0; k < b.chans.size(); k++)
        got.chans[k].insert(got.chans[k].end(), b.chans[k].begin(), b.chans[k].end());
    }
    // A finished stream can still be asked: it hands back an empty block.
    EXPECT_EQ(dsp::next(s, 10).len(), 0u) << c.name << ": nothing past the end";
    for (size_t k = 0; k < whole.chans.size(); k++) EXPECT_TRUE(got.chans[k] == whole.chans[k]) << c.name << " " << k;
  }
}
