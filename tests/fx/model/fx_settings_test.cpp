// Effect settings: titles, processing by kind on sox-made sounds, the
// equaliser lists and curves, the text form and the plug-in identity.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "core/editor.h"
#include "fx/model/fx_ui.h"
#include "../../support/fixtures.h"

using fx_ui::FxWin;
using plugins::PluginInfo;

namespace {

// Every unit made by fake_unit carries this maker, which lets the fixture remove them all with one
// call.
constexpr uint32_t kFakeMaker = plugins::fourcc("FxSt");

// A sound made by sox: `secs` seconds of `what` ("sine 1000") at 44.1 kHz.
struct Sox : ::testing::Test {
  fixtures::TempDir dir;
  void SetUp() override {
    if (!fixtures::on_path("sox")) GTEST_SKIP() << "sox missing";
  }
  // Registered units are not owned by the test, so they are removed here to keep them out of later
  // tests.
  void TearDown() override { plugins::remove_components(kFakeMaker); }

  // Builds a sox command, runs it and loads the file. The order of arguments matters to sox:
  // format options go before the output path, effects after it. A sound that cannot be loaded is
  // reported as a failure and comes back as an empty buffer.
  audio::Buffer sound(const std::string& secs, std::vector<std::string> synth, const char* chans = "1") {
    std::string path = dir / ("s" + std::to_string(n++) + ".wav");
    std::vector<std::string> argv = {"sox", "-n", "-r", "44100", "-b", "16", "-c", chans, path, "synth", secs};
    argv.insert(argv.end(), synth.begin(), synth.end());
    argv.insert(argv.end(), {"vol", "0.5"});
    EXPECT_TRUE(fixtures::ok(argv));
    auto b = audio::load_buffer(path);
    EXPECT_TRUE(b) << b.error();
    return b ? *b : audio::Buffer{};
  }
  // Numbers the files, so a second sound in the same test does not overwrite the first.
  int n = 0;
};

// Root mean square over the half-open range [from, to). The range must not be empty, because its
// length is the divisor.
double rms(const audio::Plane& p, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += double(p[i]) * p[i];
  return std::sqrt(s / double(to - from));
}

// Level change in dB of `out` against `in`, past a settling tenth of a second.
double change_db(const audio::Buffer& in, const audio::Buffer& out) {
  // Only channel 0 is measured, over the same frames in both buffers, so both must be longer than
  // a tenth of a second: 4410 frames at 44.1 kHz. Halving the samples gives 20·log10(0.5), about
  // -6.02 dB.
  size_t from = in.rate / 10, to = std::min(in.len(), out.len());
  return 20 * std::log10(rms(out.chans[0], from, to) / rms(in.chans[0], from, to));
}

// A unit that records what it is given and multiplies by `gain`.
struct Log {
  // Calls are kept in the order they arrive, so comparing against an expected list checks the
  // order as well as the values.
  std::vector<std::pair<uint32_t, float>> params;
  std::vector<std::pair<uint32_t, uint32_t>> props;
};
struct Recorder : plugins::Effect {
  // Shared with the test, which reads the log after the unit itself is gone.
  std::shared_ptr<Log> log;
  float gain;
  Recorder(std::shared_ptr<Log> l, float g) : log(std::move(l)), gain(g) {}
  int32_t set_format(double, uint32_t) override { return 0; }
  void set_property(uint32_t id, uint32_t v) override { log->props.push_back({id, v}); }
  int32_t initialize() override { return 0; }
  std::vector<plugins::ParamInfo> param_list() override { return {}; }
  std::optional<float> get_param(uint32_t) override { return 0.0f; }
  void set_param(uint32_t id, float v) override { log->params.push_back({id, v}); }
  int32_t render(const float* const* in, float* const* out, uint32_t n, int64_t) override {
    // Only channel 0 is written, so this unit is meant for mono sounds.
    for (uint32_t i = 0; i < n; ++i) out[0][i] = in[0][i] * gain;
    return 0;
  }
};

// Lists a recording unit under `vendor: name`.
PluginInfo fake_unit(uint32_t sub, const std::string& vendor, const std::string& name,
                     std::shared_ptr<Log> log, float gain = 1.0f) {
  // Tests give every unit its own sub, since the maker and type are the same for all of them.
  plugins::UnitId d{plugins::kTypeEffect, sub, kFakeMaker, {}};
  // The factory captures log and gain by value. Each unit it creates therefore writes to the same
  // log, which stays alive as long as the component is registered.
  plugins::add_component({d, vendor + ": " + name, [log, gain]() -> Result<std::unique_ptr<plugins::Effect>> {
                            return std::unique_ptr<plugins::Effect>(std::make_unique<Recorder>(log, gain));
                          }});
  PluginInfo p;
  p.name = name;
  p.vendor = vendor;
  p.desc = d;
  return p;
}

FxWin nband_with(size_t count) {
  FxWin w = FxWin::unit_nband();
  // Writes the count directly, without any check, which makes a count above the 16 stored bands
  // possible.
  std::get<FxWin::UnitNBand>(w.v).count = count;
  return w;
}

}  // namespace

// The title depends on more than the kind of settings: delay and dynamics take it from the
// selected tab, the graphic equaliser puts its band count in it, and a plug-in uses its own name.
TEST(FxSettings, Titles) {
  using K = dsp::FilterKind;
  FxWin::Plugin plug;
  plug.name = "Tape Echo";
  struct Case {
    FxWin w;
    const char* title;
  } cases[] = {
      {FxWin::filter(K::LowPass), "Lowpass Filter"},
      {FxWin::filter(K::HighPass), "Highpass Filter"},
      {FxWin::filter(K::BandPass), "Bandpass Filter"},
      {FxWin::filter(K::BandStop), "Bandstop Filter"},
      {FxWin::graphic(31), "31-Band Graphic Equalizer"},
      {FxWin::graphic(11), "11-Band Graphic Equalizer"},
      {FxWin::unit_graphic(), "Graphic Equalizer"},
      {FxWin::unit_nband(), "N-Band Equalizer"},
      {FxWin{FxWin::UnitParametric{}}, "Parametric Equalizer"},
      {FxWin::delay(0), "Delay"},
      {FxWin::delay(4), "Vibrato"},
      {FxWin::dyn(1), "Expander"},
      {FxWin::dyn(4), "Hard Limiter"},
      {FxWin{FxWin::TimePitch{}}, "Time and Pitch"},
      {FxWin::unit_dynamics(1, {}, 0, {}), "Peak Limiter"},
      {FxWin::unit_dynamics(2, {}, 0, {}), "Multiband Compressor"},
      {FxWin::normalize(-1), "Normalize"},
      {FxWin{FxWin::Gain{}}, "Gain"},
      {FxWin{FxWin::Speed{}}, "Change Speed"},
      {FxWin{FxWin::Ai{ai::AiMode::NoiseRemoval}}, "Background Noise Removal"},
      {FxWin{FxWin::Ai{ai::AiMode::SpeechEnhance}}, "Speech Enhancement"},
      {FxWin{plug}, "Tape Echo"},
  };
  for (auto& c : cases) EXPECT_EQ(c.w.title(), c.title) << c.w.text();
}

TEST(FxSettings, OpeningDefaults) {
  auto lp = std::get<FxWin::Filter>(FxWin::filter(dsp::FilterKind::LowPass).v);
  EXPECT_EQ(lp.freq, 2000.0f);
  EXPECT_EQ(lp.q, 0.707f);
  EXPECT_FALSE(lp.steep);
  EXPECT_EQ(std::get<FxWin::Filter>(FxWin::filter(dsp::FilterKind::HighPass).v).freq, 200.0f);
  EXPECT_EQ(std::get<FxWin::Filter>(FxWin::filter(dsp::FilterKind::BandStop).v).freq, 1000.0f);

  auto nb = std::get<FxWin::UnitNBand>(FxWin::unit_nband().v);
  EXPECT_EQ(nb.count, 8u);
  // All 16 bands are stored although only 8 are in use, so raising count later uncovers bands that
  // already hold sensible values.
  ASSERT_EQ(nb.bands.size(), 16u);
  EXPECT_EQ(nb.bands[15], (fx_ui::NBand{false, 0, 1000, 0.5f, 0}));

  // Every tab keeps its own settings, from the one shared table.
  auto d = std::get<FxWin::Delay>(FxWin::delay(3).v);
  EXPECT_EQ(d.tab, 3u);
  // Tab 3 is the one opened, yet tabs 1 and 4 are filled in as well.
  EXPECT_EQ(d.p[1], (dsp::DelayParams{5, 0.4f, 0.6f, 0.8f, 0.5f}));
  EXPECT_EQ(d.p[4].blend, 1.0f);
  auto y = std::get<FxWin::Dyn>(FxWin::dyn(0).v);
  EXPECT_EQ(y.p[0], (dsp::DynParams{-20, 4, 10, 120, 3.4f, 6, 60, 50}));
  EXPECT_EQ(y.p[3].range_db, 80.0f);
  EXPECT_EQ(std::get<FxWin::UnitGraphic>(FxWin::unit_graphic().v).gains, std::vector<float>(31, 0.0f));
}

// Tabs run from 0 to 4 and the dynamics rows from 0 to 2, so 5 and 3 are the first values past the
// end. dyn(9) already dies while the settings are being made, before a title is asked for.
TEST(FxSettingsDeathTest, BrokenTabOrRowIsFatal) {
  FxWin::Delay d;
  d.tab = 5;
  EXPECT_DEATH((void)FxWin{d}.title(), "tab");
  FxWin::UnitDynamics a;
  a.kind = 3;
  EXPECT_DEATH((void)FxWin{a}.title(), "row");
  EXPECT_DEATH((void)FxWin::dyn(9), "tab");
}

// Which centres a graphic equaliser uses: a boost on entry 6 is 1250 Hz in
// the octave table but 63 Hz in the third-octave one.
TEST_F(Sox, GraphicPicksCentresByCount) {
  // The tone sits on the octave table's entry 6, so it rises by the full 12 dB there and stays put
  // when entry 6 means 63 Hz. The count of 20 shows that the octave table is also used for sizes
  // other than 11.
  audio::Buffer in = sound("1", {"sine", "1250"});
  struct Case {
    size_t bands;
    double gain;
  } cases[] = {{31, 0.0}, {11, 12.0}, {20, 12.0}};
  for (auto& c : cases) {
    FxWin w = FxWin::graphic(c.bands);
    std::get<FxWin::Graphic>(w.v).gains[6] = 12;
    audio::Buffer out = in;
    auto r = w.apply(out, 0, out.len(), {});
    ASSERT_TRUE(r);
    // apply returns the frame where the processed range now ends; an equaliser does not change the
    // length.
    EXPECT_EQ(*r, out.len());
    EXPECT_NEAR(change_db(in, out), c.gain, 0.6) << c.bands;
  }
  // The overall gain goes with the bands.
  FxWin w = FxWin::graphic(31);
  std::get<FxWin::Graphic>(w.v).band = -6;
  audio::Buffer out = in;
  ASSERT_TRUE(w.apply(out, 0, out.len(), {}));
  EXPECT_NEAR(change_db(in, out), -6.0, 0.01);
}

TEST_F(Sox, SteepLowPassRunsTwoSections) {
  // 8000 Hz lies two octaves above the default 2000 Hz corner. A second-order section loses about
  // 24 dB there, and the digital filter's warping towards half the sample rate brings that to 26.
  // Two sections in a row double it to 52.
  audio::Buffer in = sound("1", {"sine", "8000"});
  struct Case {
    bool steep;
    double drop;
  } cases[] = {{false, 26}, {true, 52}};
  for (auto& c : cases) {
    FxWin w = FxWin::filter(dsp::FilterKind::LowPass);
    std::get<FxWin::Filter>(w.v).steep = c.steep;
    audio::Buffer out = in;
    ASSERT_TRUE(w.apply(out, 0, out.len(), {}));
    EXPECT_NEAR(-change_db(in, out), c.drop, 1.5) << c.steep;
  }
}

TEST_F(Sox, TimePitchReplacesTheRangeAndKeepsTheTail) {
  audio::Buffer in = sound("30", {"sine", "440"}, "2");
  // A 10 s range in a 30 s sound: at 200 percent it becomes about 20 s, and the whole sound about
  // 40 s.
  const size_t r = in.rate, start = 5 * r, end = 15 * r;
  for (bool hq : {false, true}) {
    FxWin w{FxWin::TimePitch{200, 0, hq, false}};
    audio::Buffer out = in;
    auto res = w.apply(out, start, end, {});
    ASSERT_TRUE(res);
    EXPECT_NEAR(double(*res - start) / r, 20.0, 0.05);
    // The stretched length is only near 20 s, so the total is worked out from the end that apply
    // returned.
    ASSERT_EQ(out.len(), in.len() + (*res - start) - (end - start));
    for (size_t c = 0; c < 2; ++c) {
      EXPECT_TRUE(std::equal(in.chans[c].begin(), in.chans[c].begin() + start, out.chans[c].begin()));
      // The tail must be the same samples, moved to start at the new end.
      EXPECT_TRUE(std::equal(in.chans[c].begin() + end, in.chans[c].end(), out.chans[c].begin() + *res));
    }
    // The new material is the same tone, held.
    EXPECT_NEAR(rms(out.chans[0], start + r, *res - r), rms(in.chans[0], start, end), 0.03);
  }
}

TEST_F(Sox, SpeedGainNormalizeDelayDynAsTheirRoutines) {
  audio::Buffer in = sound("2", {"sine", "300"});
  const size_t a = 4410, b = 70000;
  struct Case {
    FxWin w;
    // Does the same work by calling the routine directly and returns the expected end. The
    // routines that keep the length use the comma operator to return b; the speed change returns
    // its own result.
    std::function<size_t(audio::Buffer&)> direct;
  } cases[] = {
      {FxWin{FxWin::Speed{125}}, [&](audio::Buffer& x) { return audio::apply(x, a, b, audio::OP_CHANGE_SPEED, 1.25f); }},
      {FxWin{FxWin::Gain{6}}, [&](audio::Buffer& x) { return audio::apply(x, a, b, audio::OP_GAIN, 6), b; }},
      {FxWin::normalize(-1.5f), [&](audio::Buffer& x) { return audio::apply(x, a, b, audio::OP_NORMALIZE, -1.5f), b; }},
      {FxWin::delay(3), [&](audio::Buffer& x) { return dsp::delay_fx(x, a, b, 3, fx_ui::kDelayDefaults[3]), b; }},
      {FxWin::dyn(2), [&](audio::Buffer& x) { return dsp::dynamics(x, a, b, 2, fx_ui::kDynDefaults[2]), b; }},
  };
  for (auto& c : cases) {
    audio::Buffer want = in, got = in;
    size_t end = c.direct(want);
    auto r = c.w.apply(got, a, b, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, end) << c.w.title();
    // The samples must be identical, not just close, because both sides should run the same
    // routine with the same numbers.
    EXPECT_TRUE(got == want) << c.w.title();
    // Without this check, two calls that both did nothing would pass.
    EXPECT_FALSE(got == in) << c.w.title();
  }
  // Speed's end is the one the speed change reports, not the old end.
  audio::Buffer x = in;
  // The 65,590 frames of the range become 52,472 at 125 percent, which puts the end near 56,882.
  EXPECT_NEAR(double(*FxWin{FxWin::Speed{125}}.apply(x, a, b, {})), a + (b - a) / 1.25, 2.0);
}

TEST_F(Sox, NoiseRemovalCleansTheRange) {
  // Where the AI part is not available, the call must fail with its fixed message, and the rest of
  // the test does not apply.
  if (!ai::available()) {
    audio::Buffer x = sound("1", {"whitenoise"});
    auto r = FxWin{FxWin::Ai{}}.apply(x, 0, x.len(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ai::UNAVAILABLE);
    return;
  }
  audio::Buffer in = sound("1", {"whitenoise"});
  audio::Buffer out = in;
  auto r = FxWin{FxWin::Ai{ai::AiMode::NoiseRemoval, 1.0f}}.apply(out, 0, out.len(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, in.len());
  EXPECT_LT(change_db(in, out), -6.0);
}

// What the built-in equaliser units are handed, read back by a recording
// unit listed in their place.
TEST_F(Sox, EqualiserUnitsReceiveTheirLists) {
  auto log = std::make_shared<Log>();
  // The unit from the other vendor comes first and has a gain of 0. Matching by name alone would
  // pick it and silence the sound, which the comparison with the input would catch.
  std::vector<PluginInfo> list = {fake_unit(1, "Other", "N-Band Equalizer", log, 0.0f),
                                  fake_unit(2, plugins::kBuiltinVendor, "N-Band Equalizer", log),
                                  fake_unit(3, plugins::kBuiltinVendor, "Graphic Equalizer", log),
                                  fake_unit(4, plugins::kBuiltinVendor, "Parametric Equalizer", log)};
  audio::Buffer in = sound("0.5", {"sine", "1000"});
  using Params = std::vector<std::pair<uint32_t, float>>;
  using Props = std::vector<std::pair<uint32_t, uint32_t>>;

  // Parameter 0 is the overall gain. Band k then uses 1000 + k for its switch, where 1 means off,
  // 2000 + k for type, 3000 + k for frequency, 4000 + k for gain and 5000 + k for width.
  Params eight = {{0, 0}};
  for (uint32_t k = 0; k < 8; ++k) eight.insert(eight.end(), {{1000 + k, 1}, {2000 + k, 0}, {3000 + k, 1000}, {4000 + k, 0}, {5000 + k, 0.5f}});
  // With count at 20, the bands stop at the 16 that exist, while property 2200 is still given 20.
  Params sixteen = {{0, 0}};
  for (uint32_t k = 0; k < 16; ++k) sixteen.insert(sixteen.end(), {{1000 + k, 1}, {2000 + k, 0}, {3000 + k, 1000}, {4000 + k, 0}, {5000 + k, 0.5f}});
  FxWin tenband = FxWin::unit_graphic();
  std::get<FxWin::UnitGraphic>(tenband.v) = {false, {1, 2, 3}};
  // Parameter 10000 goes first and is 0 for the false flag; the gains follow, numbered from 0, as
  // many as the list holds.
  Params graphic = {{10000, 0}, {0, 1}, {1, 2}, {2, 3}};
  FxWin param{FxWin::UnitParametric{500, 2, -4}};
  FxWin::UnitNBand one;
  one.count = 1;
  one.global = -2;
  // The band's fields are on, type, frequency, width and gain, but the unit is sent gain before
  // width. Being on is sent as 0.
  one.bands[0] = {true, 7, 120, 1, 5};

  struct Case {
    FxWin w;
    Params params;
    Props props;
  } cases[] = {
      {FxWin::unit_nband(), eight, {{2200, 8}}},
      {nband_with(20), sixteen, {{2200, 20}}},  // the shorter bound wins for the bands only
      {FxWin{one}, {{0, -2}, {1000, 0}, {2000, 7}, {3000, 120}, {4000, 5}, {5000, 1}}, {{2200, 1}}},
      {tenband, graphic, {}},
      {param, {{0, 500}, {1, 2}, {2, -4}}, {}},
  };
  // All the units share one log, so it is emptied before each case.
  for (auto& c : cases) {
    *log = {};
    audio::Buffer out = in;
    auto r = c.w.apply(out, 0, out.len(), list);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(log->params, c.params) << c.w.title();
    EXPECT_EQ(log->props, c.props) << c.w.title();
    EXPECT_TRUE(out == in) << "rendered by the unit of another vendor: " << c.w.title();
    auto call = c.w.eq_call();
    ASSERT_TRUE(call);
    for (auto& p : call->params) {
      // The call carries very wide bounds and uses each value as its own default, instead of the
      // unit's real ranges.
      EXPECT_EQ(p.min, -1e9f);
      EXPECT_EQ(p.max, 1e9f);
      EXPECT_EQ(p.default_, p.value);
    }
  }
  // Settings that are not an equaliser have no such call.
  EXPECT_FALSE(FxWin{FxWin::Gain{}}.eq_call());
}

TEST_F(Sox, MissingUnitOrPluginFailsAndLeavesTheSound) {
  audio::Buffer in = sound("0.2", {"sine", "1000"});
  auto log = std::make_shared<Log>();
  // Same name, another vendor: not ours.
  std::vector<PluginInfo> other = {fake_unit(5, "Other", "Graphic Equalizer", log)};
  struct Case {
    FxWin w;
    std::vector<PluginInfo> list;
    const char* error;
  } cases[] = {
      {FxWin::unit_graphic(), {}, "Quillon Graphic Equalizer is not available on this computer"},
      {FxWin::unit_graphic(), other, "Quillon Graphic Equalizer is not available on this computer"},
      {FxWin::unit_nband(), {}, "Quillon N-Band Equalizer is not available on this computer"},
      {FxWin{FxWin::UnitParametric{}}, {}, "Quillon Parametric Equalizer is not available on this computer"},
      {FxWin{FxWin::Plugin{}}, {}, "Unknown plugin"},
      {FxWin::unit_dynamics(0, {}, 0, {}), {}, "Unknown plugin"},
  };
  for (auto& c : cases) {
    audio::Buffer out = in;
    auto r = c.w.apply(out, 0, out.len(), c.list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(out == in);
  }
  // The other vendor's unit was never even given parameters.
  EXPECT_TRUE(log->params.empty());
}

// A rescan that moves or drops the plug-in: the record follows its identity.
TEST_F(Sox, PluginFoundAgainAfterARescan) {
  auto log = std::make_shared<Log>();
  PluginInfo a = fake_unit(6, "Acme", "Half", log, 0.5f), b = fake_unit(7, "Acme", "Double", log, 2.0f);
  // The record is made from entry 0, so it starts with index 0 and the identity of "Half".
  FxWin w = FxWin::plugin({a, b}, 0, {});
  EXPECT_EQ(std::get<FxWin::Plugin>(w.v).name, "Half");
  audio::Buffer in = sound("0.2", {"sine", "1000"});
  struct Case {
    std::vector<PluginInfo> list;
    // An empty db means the call must fail. In the list {b, a}, the old index 0 would run "Double"
    // and give +6.02 dB, so -6.02 proves that the identity decides.
    std::optional<double> db;
  } cases[] = {{{a, b}, -6.02}, {{b, a}, -6.02}, {{b}, std::nullopt}};
  for (auto& c : cases) {
    audio::Buffer out = in;
    auto r = w.apply(out, 0, out.len(), c.list);
    if (!c.db) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Unknown plugin");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_NEAR(change_db(in, out), *c.db, 0.05);
  }
  // The window's own record moves with it.
  FxWin moved = w;
  // The lookup updates the stored index from 0 to 1. When the plug-in is no longer listed, it
  // returns false.
  ASSERT_TRUE(moved.refind({b, a}));
  EXPECT_EQ(std::get<FxWin::Plugin>(moved.v).idx, 1u);
  EXPECT_FALSE(moved.refind({b}));
  // A record made without the identity learns it on the first look.
  FxWin bare{FxWin::Plugin{1, {}, {}, {}, {}}};
  ASSERT_TRUE(bare.refind({a, b}));
  EXPECT_EQ(std::get<FxWin::Plugin>(bare.v).plug.name, "Double");
}

// The rule the plug-in kinds copy their render back by: a tail past the range
// is cut, a short result leaves the rest of the range.
TEST(FxSettings, CopyBackCutsTailsAndKeepsTheRest) {
  // The range holds 50 frames. A result of 30 replaces frames 20 to 49 and leaves 50 onwards
  // alone; a result of 100 is cut to 50, so frame 70 keeps its old value.
  for (size_t got : {size_t(30), size_t(100)}) {
    audio::Buffer b;
    b.chans = {audio::Plane(100, 0.5f)};
    auto step = editor::copy_back([&](const audio::Buffer&) -> Result<audio::Buffer> {
      audio::Buffer r;
      r.chans = {audio::Plane(got, -1.0f)};
      return r;
    });
    ASSERT_TRUE(step(b, 20, 70));
    EXPECT_EQ(b.len(), 100u);
    EXPECT_EQ(b.chans[0][19], 0.5f);
    EXPECT_EQ(b.chans[0][20 + std::min<size_t>(got, 50) - 1], -1.0f);
    EXPECT_EQ(b.chans[0][20 + std::min<size_t>(got, 50)], 0.5f);
  }
}

// Time stretch and speed move the range's end: the document's beats and
// selection follow it, inside the one undo step.
TEST_F(Sox, DocumentFollowsTheNewEnd) {
  editor::Doc d("t", sound("6", {"sine", "440"}));
  const size_t r = d.buf.rate;
  d.sel = editor::FrameRange{r, 3 * r};
  // The selection runs from 1 s to 3 s, with a beat before it at 0.5 s, one inside at 2 s and one
  // after it at 4 s.
  d.beats = {{r / 2, 1}, {2 * r, 2}, {4 * r, 3}};
  auto before = d.beats;
  ASSERT_TRUE(fx_ui::apply_to(d, FxWin{FxWin::TimePitch{200, 0, false, false}}, {}));
  ASSERT_TRUE(d.sel);
  EXPECT_EQ(d.sel->first, r);
  // The 2 s selection doubles to 4 s, so its end moves from 3 s to about 5 s.
  EXPECT_NEAR(double(d.sel->second), 5.0 * r, 0.01 * r);
  const size_t c = d.sel->second;
  EXPECT_EQ(d.len(), 6 * r + (c - 3 * r));
  EXPECT_EQ(d.beats[0].pos, r / 2);
  // A beat inside the range keeps its relative place: halfway through 1 to 3 s becomes halfway
  // through 1 to 5 s, which is 3 s.
  EXPECT_NEAR(double(d.beats[1].pos), 3.0 * r, 0.01 * r);
  // A beat behind the range moves by the amount the range grew, about 2 s here.
  EXPECT_EQ(d.beats[2].pos, 4 * r + (c - 3 * r));
  EXPECT_EQ(d.history().first, std::vector<std::string>{"Time and Pitch"});
  d.undo();
  EXPECT_EQ(d.len(), 6 * r);
  EXPECT_EQ(d.sel, (editor::FrameRange{r, 3 * r}));
  EXPECT_EQ(d.beats[2].pos, before[2].pos);

  // A failure leaves the document as it was.
  auto st = fx_ui::apply_to(d, FxWin::unit_graphic(), {});
  EXPECT_FALSE(st);
  EXPECT_EQ(d.sel, (editor::FrameRange{r, 3 * r}));
  // The earlier undo emptied the stack, and a failed change must not add a step to it.
  EXPECT_EQ(d.undo_stack.size(), 0u);
}

TEST(FxSettings, ParametricResponse) {
  FxWin w{FxWin::UnitParametric{2000, 1, 6}};
  EXPECT_NEAR(w.response(2000), 6.0, 0.01);
  EXPECT_LT(w.response(200), 0.5);
  // Past the design's top the curve is read at 23,520 Hz.
  EXPECT_EQ(w.response(30000), w.response(23520));
  // Shows that 20,000 Hz is still read from its own place on the curve, so the limit does not
  // start too early.
  EXPECT_NE(w.response(20000), w.response(23520));
  EXPECT_EQ(FxWin{FxWin::Gain{}}.response(1000), 0.0f);
}

TEST(FxSettings, NBandResponseAtDefaultsIsFlat) {
  FxWin w = FxWin::unit_nband();
  // The default bands are all off, so the result is exactly 0 and not merely close to it.
  for (float f : {20.f, 1000.f, 19000.f}) EXPECT_EQ(w.response(f), 0.0f);
  auto& k = std::get<FxWin::UnitNBand>(w.v);
  k.global = -3;
  k.bands[10] = {true, 0, 1000, 1, 12};  // beyond `count`: not counted
  EXPECT_EQ(w.response(1000), -3.0f);
  k.count = 11;
  // Count 11 now takes in band 10: its +12 dB at the centre and the overall -3 dB give 9.
  EXPECT_NEAR(w.response(1000), 9.0, 0.01);
}

// The curve the editor draws is what the built-in unit renders.
TEST(FxSettings, NBandUnitRendersItsResponse) {
  // The real catalogue is used here, so the built-in equaliser does the rendering instead of a
  // recorder.
  std::vector<PluginInfo> list = plugins::catalog::list();
  auto band = [](size_t ty, float f, float width, float g) { return fx_ui::NBand{true, ty, f, width, g}; };
  std::vector<std::vector<fx_ui::NBand>> sets = {
      {band(0, 1000, 1, 6)},
      {band(7, 150, 1, -6), band(0, 2500, 0.5f, 4), band(8, 8000, 1, 3)},
      {band(2, 60, 1, 0), band(0, 300, 2, -5), band(0, 5000, 1.5f, 6), band(1, 16000, 1, 0)},
  };
  for (auto& set : sets) {
    FxWin w = FxWin::unit_nband();
    auto& k = std::get<FxWin::UnitNBand>(w.v);
    k.global = 1;
    // Only the first slots are overwritten; the others stay off, but the count of 8 still covers
    // them.
    std::copy(set.begin(), set.end(), k.bands.begin());
    for (float f : {100.f, 1000.f, 10000.f}) {
      audio::Buffer in;
      in.rate = 48000;
      in.chans = {audio::Plane(48000)};
      // The amplitude of 0.25 leaves headroom: the +6 dB band with the overall +1 dB brings it to
      // about 0.56.
      for (size_t i = 0; i < 48000; ++i) in.chans[0][i] = 0.25f * float(std::sin(2 * M_PI * f * double(i) / 48000));
      audio::Buffer out = in;
      auto r = w.apply(out, 0, out.len(), list);
      ASSERT_TRUE(r) << r.error();
      // Measures one steady tone at a time against the drawn curve, with half a decibel allowed
      // for the difference.
      EXPECT_NEAR(change_db(in, out), w.response(f), 0.5) << f << " Hz, " << set.size() << " bands";
    }
  }
}

TEST(FxSettings, TextFormChangesWithEveryField) {
  std::vector<PluginInfo> list(1);
  list[0].name = "X";
  list[0].vendor = "V";
  list[0].exec = "/p/x.so";
  std::vector<plugins::Param> ps = {{1, "Mix", 0, 1, 0.5f, 0.5f, "%"}};
  struct Case {
    FxWin w;
    // Each pair is a field path and a new value. Numbers in a path pick a list entry, including
    // entries of tabs that are not open, and "gains" on its own replaces the whole list, so "0,0"
    // also changes its length.
    std::vector<std::pair<const char*, const char*>> changes;
  } cases[] = {
      {FxWin::filter(dsp::FilterKind::LowPass), {{"kind", "HighPass"}, {"freq", "2000.5"}, {"q", "1"}, {"steep", "true"}}},
      {FxWin::graphic(11), {{"gains.3", "0.1"}, {"gains", "0,0"}, {"band", "-1"}}},
      {FxWin::unit_graphic(), {{"bands31", "false"}, {"gains.30", "2"}}},
      {FxWin::unit_nband(),
       {{"count", "9"}, {"global", "1"}, {"bands.0.on", "true"}, {"bands.15.ty", "3"}, {"bands.1.freq", "999"},
        {"bands.2.width", "1"}, {"bands.3.gain", "-1"}}},
      {FxWin{FxWin::UnitParametric{}}, {{"freq", "2001"}, {"q", "0.5"}, {"gain", "3"}}},
      {FxWin::delay(0),
       {{"tab", "2"}, {"p.4.time_ms", "11"}, {"p.0.speed_hz", "3"}, {"p.1.feedback", "-0.5"}, {"p.2.decay", "0.7"},
        {"p.3.blend", "0.25"}}},
      {FxWin::dyn(0),
       {{"tab", "4"}, {"p.0.threshold_db", "-21"}, {"p.1.ratio", "3"}, {"p.2.attack_ms", "2"},
        {"p.3.release_ms", "151"}, {"p.4.gain_db", "1"}, {"p.0.knee_db", "5"}, {"p.1.range_db", "41"},
        {"p.2.hold_ms", "49"}}},
      {FxWin{FxWin::TimePitch{}}, {{"stretch", "100.25"}, {"semis", "-1"}, {"hq", "true"}, {"speech", "true"}}},
      {FxWin::unit_dynamics(0, list, 0, ps),
       {{"kind", "2"}, {"idx", "3"}, {"params.0.value", "0.75"}, {"params.0.name", "Wet"}, {"band", "1"},
        {"details", "true"}, {"plug.path", "/q"}}},
      {FxWin::normalize(-3), {{"level_db", "-1.5"}}},
      {FxWin{FxWin::Gain{}}, {{"db", "3.0001"}}},
      {FxWin{FxWin::Speed{}}, {{"percent", "80"}}},
      {FxWin{FxWin::Ai{}}, {{"mode", "SpeechEnhance"}, {"amount", "0.5"}}},
      {FxWin::plugin(list, 0, ps),
       {{"idx", "2"}, {"name", "Y"}, {"vendor", "\"quoted\""}, {"params.0.id", "2"}, {"params.0.unit", "dB"},
        {"plug.name", "Z"}}},
  };
  // Holds every text produced so far. insert reports false for a repeat, so no two settings in
  // this test, even of different kinds, may share a text.
  std::set<std::string> seen;
  for (auto& c : cases) {
    const std::string base = c.w.text();
    EXPECT_EQ(FxWin(c.w).text(), base);
    EXPECT_TRUE(seen.insert(base).second) << base;
    for (auto& [field, value] : c.changes) {
      // Each change starts from a fresh copy, so the difference in text comes from that one field.
      FxWin changed = c.w;
      ASSERT_TRUE(changed.set_field(field, value)) << c.w.kind_name() << "." << field;
      EXPECT_NE(changed.text(), base) << c.w.kind_name() << "." << field;
      EXPECT_TRUE(seen.insert(changed.text()).second) << changed.text();
    }
  }
  // Floats in their shortest exact form.
  FxWin g{FxWin::Gain{0.1f}};
  // 0.1f prints as 0.1 because that is the shortest text that reads back to the same float.
  EXPECT_EQ(g.text(), "Gain{db=0.1}");
  EXPECT_EQ(FxWin::filter(dsp::FilterKind::LowPass).text(), "Filter{kind=LowPass,freq=2000,q=0.707,steep=false}");
}

TEST(FxSettings, SetFieldRefusesWhatTheEditorsNeverMake) {
  FxWin w = FxWin::delay(1);
  const std::string before = w.text();
  // In order: a tab past the last one, a list index past the end, an unknown field, a field
  // without its path, a value that is not a number, and a path that stops at a list.
  for (auto [field, value] : std::vector<std::pair<const char*, const char*>>{
           {"tab", "5"}, {"p.5.blend", "1"}, {"p.1.nope", "1"}, {"blend", "1"}, {"p.1.blend", "x"}, {"p", "1"}})
    EXPECT_FALSE(w.set_field(field, value)) << field;
  // One comparison covers all the refused calls: any of them that had changed something would show
  // here.
  EXPECT_EQ(w.text(), before);
  FxWin f = FxWin::filter(dsp::FilterKind::LowPass);
  EXPECT_FALSE(f.set_field("kind", "Peaking"));
  // A kind can be given by number as well as by name; 3 is the band-stop filter.
  EXPECT_TRUE(f.set_field("kind", "3"));
  EXPECT_EQ(std::get<FxWin::Filter>(f.v).kind, dsp::FilterKind::BandStop);
}

// The test-tree tool runs the same settings from the command line.
TEST_F(Sox, ToolAppliesNamedSettings) {
  const std::string tool = QUILLON_TEST_BIN_DIR "/fxtool";
  std::string in = dir / "in.wav", out = dir / "out.wav";
  // Two seconds at 44.1 kHz make 88,200 frames, so the range 0 to 44100 used below is the first
  // half.
  ASSERT_TRUE(fixtures::ok({"sox", "-n", "-r", "44100", "-c", "1", in, "synth", "2", "sine", "8000", "vol", "0.5"}));
  auto src = audio::load_buffer(in);
  ASSERT_TRUE(src);

  auto r = fixtures::run({tool, "apply", "filter", in, out, "steep=true", "--range", "0", "44100"});
  ASSERT_EQ(r.status, 0);
  // The tool prints the new end of the range, the same number that apply returns.
  EXPECT_EQ(r.out, "44100\n");
  auto got = audio::load_buffer(out);
  ASSERT_TRUE(got);
  audio::Buffer want = *src;
  FxWin lp = FxWin::filter(dsp::FilterKind::LowPass);
  ASSERT_TRUE(lp.set_field("steep", "true"));
  ASSERT_TRUE(lp.apply(want, 0, 44100, {}));
  // The tool's file must match the result computed here exactly, so writing and reading it back
  // may not round the filtered samples.
  EXPECT_TRUE(*got == want);

  r = fixtures::run({tool, "apply", "speed", in, out, "percent=200"});
  ASSERT_EQ(r.status, 0);
  // Without a range the whole sound is processed: 88,200 frames at 200 percent end at 44,100.
  EXPECT_EQ(r.out, "44100\n");
  r = fixtures::run({tool, "apply", "gain", in, out, "db=-6"});
  ASSERT_EQ(r.status, 0);
  got = audio::load_buffer(out);
  ASSERT_TRUE(got);
  EXPECT_NEAR(change_db(*src, *got), -6.0, 0.01);

  EXPECT_NE(fixtures::run({tool, "apply", "nosuch", in, out}).status, 0);
  EXPECT_NE(fixtures::run({tool, "apply", "gain", in, out, "nosuch=1"}).status, 0);
  // The start lies after the end, which must give a failing exit status, as must an unknown kind
  // or field name.
  EXPECT_NE(fixtures::run({tool, "apply", "gain", in, out, "--range", "5", "1"}).status, 0);
}
