// The built-in units, measured on real signals.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "core/dsp.h"
#include "fx/dyn_views.h"
#include "plugins/plugins.h"

using namespace plugins;

namespace {

// Holds one catalog listing per test. gtest builds a new fixture for each test, and the indexes
// that at() returns are positions in this list only.
struct Builtins : ::testing::Test {
  std::vector<PluginInfo> list = catalog::list();
  // Finds a built-in unit by id. A failed lookup is recorded without stopping the test, which then
  // goes on with index 0.
  size_t at(const char* id) {
    auto i = find_builtin(list, id);
    EXPECT_TRUE(i) << id;
    return i.value_or(0);
  }
  // The unit's parameters with the named ones changed.
  std::vector<Param> with(size_t i, std::vector<std::pair<std::string, float>> set) {
    auto p = params(list, i);
    EXPECT_TRUE(p) << p.error();
    // Names must match exactly. One that matches no parameter fails the test, so a renamed
    // parameter can't quietly leave its old value in the measurement.
    for (auto& [name, v] : set) {
      bool found = false;
      for (auto& q : *p)
        if (q.name == name) q.value = v, found = true;
      EXPECT_TRUE(found) << name;
    }
    return *p;
  }
};

// Every channel gets the same tone. The phase is computed from the sample index in double
// precision, so no rounding error builds up along the buffer; amp is the peak, not the RMS.
audio::Buffer sine(float freq, float amp, size_t len, uint32_t rate, size_t ch = 1) {
  audio::Buffer b;
  b.rate = rate;
  b.chans.assign(ch, audio::Plane(len));
  for (auto& c : b.chans)
    for (size_t i = 0; i < len; ++i) c[i] = amp * float(std::sin(2 * std::numbers::pi * freq * double(i) / rate));
  return b;
}

// Measures from sample `from` on, so that a filter's settling can be left out. `from` must be
// below the length, since the sum is divided by the count of samples left.
double rms(const audio::Plane& p, size_t from) {
  double s = 0;
  for (size_t i = from; i < p.size(); ++i) s += double(p[i]) * p[i];
  return std::sqrt(s / double(p.size() - from));
}

// Largest absolute sample from `from` on; an empty range gives 0.
float peak(const audio::Plane& p, size_t from) {
  float m = 0;
  for (size_t i = from; i < p.size(); ++i) m = std::max(m, std::fabs(p[i]));
  return m;
}

}  // namespace

TEST_F(Builtins, ListedUnderTheProgramsName) {
  size_t i = at("quillon.parametric_eq");
  EXPECT_EQ(list[i].name, "Parametric Equalizer");
  EXPECT_EQ(list[i].vendor, kBuiltinVendor);
  EXPECT_FALSE(find_builtin(list, "AUSoundIsolation"));
}

TEST_F(Builtins, ParametricBoostAtItsCentre) {
  size_t i = at("quillon.parametric_eq");
  auto p = with(i, {{"Center Freq", 2000}, {"Q", 1}, {"Gain", 6}});
  auto in = sine(2000, 0.25f, 48000, 48000);
  auto out = process_props(list, i, p, {}, in);
  ASSERT_TRUE(out) << out.error();
  // Leaves out the first 4800 samples (0.1 s at 48 kHz) of both signals, so the filter's settling
  // doesn't blur the ratio.
  double db = 20 * std::log10(rms(out->chans[0], 4800) / rms(in.chans[0], 4800));
  EXPECT_NEAR(db, 6.0, 0.1);
}

TEST_F(Builtins, PeakLimiterHoldsTheCeilingWithoutShiftingTime) {
  size_t i = at("quillon.peak_limiter");
  // 12 dB is a factor of about 3.98, which lifts the noise below, with its deviation of 0.3, far
  // over full scale.
  auto p = with(i, {{"Pre-Gain", 12}});
  // The fixed seed gives the same noise on every run.
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0, 0.3f);
  audio::Buffer in;
  in.rate = 44100;
  in.chans.assign(2, audio::Plane(44100));
  for (auto& c : in.chans)
    for (auto& s : c) s = std::clamp(n(rng), -1.f, 1.f);
  auto out = process_props(list, i, p, {}, in);
  ASSERT_TRUE(out) << out.error();
  for (auto& c : out->chans) EXPECT_LE(peak(c, 0), 1.0f + 1e-6f);

  audio::Buffer imp;
  imp.rate = 48000;
  imp.chans.assign(1, audio::Plane(8000, 0.f));
  // With the pre-gain the impulse reaches about 1.99, so it has to be limited. Its peak must still
  // come out at index 3000: a delay left in by the limiter would move it.
  imp.chans[0][3000] = 0.5f;
  auto o = process_props(list, i, p, {}, imp);
  ASSERT_TRUE(o) << o.error();
  auto& c = o->chans[0];
  EXPECT_EQ(size_t(std::max_element(c.begin(), c.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
                   c.begin()),
            3000u);
  EXPECT_LE(peak(c, 0), 1.0f + 1e-6f);
  // The lower bound catches a limiter that keeps under the ceiling by turning the impulse down too
  // far.
  EXPECT_GT(peak(c, 0), 0.9f);
}

TEST_F(Builtins, DynamicsProcessorFollowsItsCurve) {
  size_t i = at("quillon.dynamics");
  auto p = with(i, {{"Compression Threshold", -20}, {"Headroom", 5}});
  // The defaults trace the curve's reference points.
  EXPECT_NEAR(dyn_views::dyn_curve(p, -50), -60, 1e-4);
  // At -30 dB, under the -20 dB threshold, the level passes unchanged, while -50 dB above is
  // pushed 10 dB lower.
  EXPECT_NEAR(dyn_views::dyn_curve(p, -30), -30, 1e-4);
  // Far over the threshold the curve levels out at threshold plus headroom: -20 + 5 = -15 dB.
  EXPECT_NEAR(dyn_views::dyn_curve(p, 40), -15, 0.01);
  auto in = sine(1000, std::pow(10.f, -10.f / 20), 48000, 48000);
  auto out = process_props(list, i, p, {}, in);
  ASSERT_TRUE(out) << out.error();
  // The tone peaks at -10 dB, so about 5.7 dB is taken off. Only the second half second is
  // measured, once the gain has settled.
  EXPECT_NEAR(20 * std::log10(peak(out->chans[0], 24000)), -15.7, 0.5);
}

TEST_F(Builtins, MultibandAtZeroThresholdsIsFlat) {
  size_t i = at("quillon.multiband_compressor");
  auto p = with(i, {{"Threshold 1", 0}, {"Threshold 2", 0}, {"Threshold 3", 0}, {"Threshold 4", 0}});
  // Pink noise (Kellet's filter over white noise) around -20 dB.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  audio::Buffer in;
  in.rate = 48000;
  in.chans.assign(1, audio::Plane(48000 * 4));
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (auto& s : in.chans[0]) {
    double w = u(rng);
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    s = float((b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362) * 0.02);
    // Set after the sum on purpose: b6 carries the previous sample's white noise into the next
    // sum.
    b6 = w * 0.115926;
  }
  auto out = process_props(list, i, p, {}, in);
  ASSERT_TRUE(out) << out.error();
  for (float f : {63.f, 125.f, 250.f, 500.f, 1000.f, 2000.f, 4000.f, 8000.f, 16000.f}) {
    dsp::Biquad band[2] = {dsp::Biquad::make(dsp::FilterKind::BandPass, f, 1.41f, 0, 48000),
                           dsp::Biquad::make(dsp::FilterKind::BandPass, f, 1.41f, 0, 48000)};
    // Copies, because the filters work in place. Input and output pass the same two band-pass
    // sections, so their ratio shows the unit's gain in that band alone.
    audio::Buffer a = in, b = *out;
    dsp::apply_filters(a, 0, a.len(), band);
    dsp::apply_filters(b, 0, b.len(), band);
    EXPECT_NEAR(20 * std::log10(rms(b.chans[0], 9600) / rms(a.chans[0], 9600)), 0.0, 0.2) << f << " Hz";
  }
}

TEST_F(Builtins, NBandCascadeMatchesSampleBySampleSections) {
  size_t i = at("quillon.nband_eq");
  // Seven bands in use (groups and leftovers of the cascade) over slices of the
  // host; the reference runs every band on each sample in turn.
  std::vector<std::pair<std::string, float>> set{{"Global Gain", -2}};
  std::vector<dsp::Biquad> ref;
  for (uint32_t k = 0; k < 7; ++k) {
    const std::string b = std::to_string(k + 1);
    // Bands sit at 150, 300, up to 1050 Hz, with gains alternating between -4 and +6 dB.
    const float f = 150.0f * float(k + 1), g = k % 2 ? 6.0f : -4.0f;
    const uint32_t ty = k == 3 ? 7u : 0u;
    set.insert(set.end(), {{"Bypass Band " + b, 0}, {"Filter Type " + b, float(ty)}, {"Frequency " + b, f},
                           {"Gain " + b, g}, {"Bandwidth " + b, 1}});
    // The reference takes its coefficients from the unit's own filter function, so this test
    // checks how the bands are run, not how they are designed.
    ref.push_back(plugins::builtin::nband_filter(ty, f, 1, g, 44100));
  }
  auto in = sine(440, 0.3f, 3000, 44100, 2);
  // Makes the second channel a reordered, half-level copy of the first, so swapped channels or
  // shared filter state would show.
  for (size_t j = 0; j < in.len(); ++j) in.chans[1][j] = 0.5f * in.chans[0][(j * 7) % in.len()];
  auto out = process_props(list, i, with(i, set), {{kPropBandCount, 8}}, in);
  ASSERT_TRUE(out) << out.error();
  const float gain = std::pow(10.f, -2 / 20.f);
  for (size_t c = 0; c < 2; ++c) {
    std::vector<double> z1(ref.size()), z2(ref.size());
    for (size_t j = 0; j < in.len(); ++j) {
      float x = in.chans[c][j];
      for (size_t k = 0; k < ref.size(); ++k) {
        const dsp::Biquad& q = ref[k];
        // Each section keeps its two state values in double, but its output is rounded to float
        // before the next section. The exact comparison below depends on this rounding and on the
        // band order.
        const double y = q.b0 * x + z1[k];
        z1[k] = q.b1 * x - q.a1 * y + z2[k];
        z2[k] = q.b2 * x - q.a2 * y;
        x = float(y);
      }
      ASSERT_EQ(out->chans[c][j], x * gain) << c << " " << j;
    }
  }
}

TEST_F(Builtins, NBandBandsAreTheEditorsBiquads) {
  size_t i = at("quillon.nband_eq");
  // Band 1 a peak of +9 dB at 500 Hz; the others bypassed; -3 dB global.
  auto p = with(i, {{"Global Gain", -3}, {"Bypass Band 1", 0}, {"Frequency 1", 500}, {"Gain 1", 9},
                    {"Bandwidth 1", 1}});
  auto in = sine(500, 0.1f, 44100, 44100);
  auto out = process_props(list, i, p, {{kPropBandCount, 8}}, in);
  ASSERT_TRUE(out) << out.error();
  // +9 dB from the band and -3 dB global give 6 dB at the centre.
  EXPECT_NEAR(20 * std::log10(rms(out->chans[0], 4410) / rms(in.chans[0], 4410)), 6.0, 0.1);
  // With no bands in use only the global gain is left.
  auto none = process_props(list, i, p, {{kPropBandCount, 0}}, in);
  // Band 1 is still switched on in p here; the band count of 0 alone takes it out.
  ASSERT_TRUE(none);
  EXPECT_NEAR(20 * std::log10(rms(none->chans[0], 4410) / rms(in.chans[0], 4410)), -3.0, 0.01);
}

// Ids stored before the units took quillon.* ids still find them.
TEST(BuiltinIds, OldIdsFindTheSameUnits) {
  const std::vector<PluginInfo> list = catalog::list();
  for (auto [old_id, id] : std::initializer_list<std::pair<const char*, const char*>>{
           {"AUGraphicEQ", "quillon.graphic_eq"},
           {"AUNBandEQ", "quillon.nband_eq"},
           {"AUParametricEQ", "quillon.parametric_eq"},
           {"AUDynamicsProcessor", "quillon.dynamics"},
           {"AUPeakLimiter", "quillon.peak_limiter"},
           {"AUMultibandCompressor", "quillon.multiband_compressor"},
           {"AUBandpass", "quillon.bandpass"},
           {"AUFilter", "quillon.multimode_filter"},
           {"AUHipass", "quillon.highpass"},
           {"AUHighShelfFilter", "quillon.high_shelf"},
           {"AULowpass", "quillon.lowpass"},
           {"AULowShelfFilter", "quillon.low_shelf"},
           {"AUDelay", "quillon.delay"},
           {"AUMatrixReverb", "quillon.matrix_reverb"},
           {"AUReverb2", "quillon.room_reverb"},
           {"AUSampleDelay", "quillon.sample_delay"},
           {"AUPitch", "quillon.pitch"},
           {"AUNewPitch", "quillon.pitch_hq"},
       }) {
    const auto by_new = find_builtin(list, id);
    // Must hold before the comparison, since two failed lookups would compare equal.
    ASSERT_TRUE(by_new) << id;
    EXPECT_EQ(find_builtin(list, old_id), by_new) << old_id;
  }
  EXPECT_FALSE(find_builtin(list, "quillon.voice_isolation"));
}
