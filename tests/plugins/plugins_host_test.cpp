// Offline rendering and parameter lists over fake units.
#include <gtest/gtest.h>

#include <cmath>

#include "plugins/plugins.h"
#include "../support/fixtures.h"

using namespace plugins;
using fixtures::ramp;

namespace {

constexpr uint32_t kFake = fourcc("Fake");

struct Spec {
  std::optional<uint32_t> only_channels = {};  // accepts only this many
  double latency_s = 0;
  size_t delay = 0;  // frames it really delays
  int32_t fail_format = 0, fail_init = 0, fail_render = 0;
  int max_inits = 0;  // starts it allows, 0 for any
  bool garbage = false;  // frames 1, 2, 3 of every four come out NaN, infinite, subnormal
  std::vector<ParamInfo> params = {};
  std::vector<std::string>* log = nullptr;
};

// Output channel k = input k x gain x (k + 1), delayed by `delay` frames.
class Fake : public Effect {
 public:
  explicit Fake(Spec s) : s_(std::move(s)) {}
  int32_t set_format(double, uint32_t c) override {
    if (s_.fail_format) return s_.fail_format;
    if (s_.only_channels && c != *s_.only_channels) return -10868;
    lines_.assign(c, std::vector<float>(s_.delay + 1, 0.f));
    return 0;
  }
  int32_t initialize() override {
    if (s_.max_inits && ++inits_ > s_.max_inits) return -1;
    return s_.fail_init;
  }
  std::vector<ParamInfo> param_list() override { return s_.params; }
  std::optional<float> get_param(uint32_t id) override {
    if (id == 99) return std::nullopt;
    return id == 0 ? gain_ : 7.5f;
  }
  void set_param(uint32_t id, float v) override {
    if (s_.log) s_.log->push_back("param " + std::to_string(id) + "=" + std::to_string(int(v)));
    if (id == 0) gain_ = v;
  }
  bool set_state(const UnitState& st) override {
    if (s_.log) s_.log->push_back("state " + st.data);
    gain_ = std::stof(st.data);
    return true;
  }
  double latency() override { return s_.latency_s; }
  int32_t render(const float* const* in, float* const* out, uint32_t n, int64_t pos) override {
    if (s_.fail_render && pos >= 512) return s_.fail_render;
    for (size_t k = 0; k < lines_.size(); ++k)
      for (uint32_t i = 0; i < n; ++i) {
        auto& l = lines_[k];
        size_t w = l.size();
        size_t t = size_t(pos) + i;
        l[t % w] = in[k][i] * gain_ * float(k + 1);
        out[k][i] = l[(t + 1) % w];
        if (s_.garbage && t % 4) out[k][i] = t % 4 == 1 ? NAN : t % 4 == 2 ? -INFINITY : 1e-40f;
      }
    return 0;
  }

 private:
  Spec s_;
  std::vector<std::vector<float>> lines_;
  float gain_ = 1;
  int inits_ = 0;
};

UnitId add(uint32_t sub, Spec s) {
  UnitId d{kTypeEffect, sub, kFake, {}};
  add_component({d, "Fakes: Unit " + std::to_string(sub), [s]() -> Result<std::unique_ptr<Effect>> {
                   return std::unique_ptr<Effect>(std::make_unique<Fake>(s));
                 }});
  return d;
}

std::vector<PluginInfo> listing(const UnitId& d) {
  PluginInfo e;
  e.kind = plugins::PluginKind::Unit;
  e.name = "Unit";
  e.vendor = "Fakes";
  e.desc = d;
  return {e};
}

struct FakeHost : ::testing::Test {
  void TearDown() override { remove_components(kFake); }
};

}  // namespace

TEST_F(FakeHost, LatencyIsRemovedCappedAtOneSecondAndIgnoredWhenUnusable) {
  // A three-second sound at 1,000 Hz. A latency that is not a number of frames,
  // or longer than the sound, counts as none (the unit then delays nothing) and
  // leaves a note; a usable one is taken off, at most one second of it.
  struct Case {
    double latency;
    size_t delay;
    bool noted;
  } cases[] = {{0.01, 10, false}, {1.5, 1000, false}, {-1, 0, false},      {NAN, 0, true},
               {INFINITY, 0, true}, {-INFINITY, 0, true}, {1e30, 0, true}, {3.5, 0, true}};
  uint32_t sub = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.latency);
    auto d = add(sub++, Spec{.latency_s = c.latency, .delay = c.delay});
    auto in = ramp(1, 3000, 1000);
    ::testing::internal::CaptureStderr();
    auto out = catalog::process(d, {}, {}, in);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->chans, in.chans);
    EXPECT_EQ(said.find("it is taken as none") != std::string::npos, c.noted) << said;
  }
}

TEST_F(FakeHost, WhatIsNotASampleComesBackAsSilence) {
  auto d = add(1, Spec{.garbage = true});
  auto in = ramp(2, 1500, 48000);
  auto out = catalog::process(d, {}, {}, in);
  ASSERT_TRUE(out) << out.error();
  for (size_t k = 0; k < 2; ++k)
    for (size_t i = 0; i < in.len(); ++i)
      ASSERT_EQ(out->chans[k][i], i % 4 ? 0.f : in.chans[k][i] * float(k + 1)) << k << " " << i;
}

TEST_F(FakeHost, ChannelCountsAndMonoRetry) {
  auto any = add(1, Spec{});
  auto stereo_only = add(2, Spec{.only_channels = 2});

  // Mono through a stereo-only unit: rendered as two equal channels, averaged back.
  auto mono = ramp(1, 1500, 44100);
  auto r = process_props(listing(stereo_only), 0, {}, {}, mono);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->channels(), 1u);
  for (size_t i = 0; i < mono.len(); ++i) EXPECT_FLOAT_EQ(r->chans[0][i], 1.5f * mono.chans[0][i]);

  // Eight channels are rendered as they are.
  auto eight = ramp(8, 700, 44100);
  auto r8 = process_props(listing(any), 0, {}, {}, eight);
  ASSERT_TRUE(r8) << r8.error();
  ASSERT_EQ(r8->channels(), 8u);
  EXPECT_FLOAT_EQ(r8->chans[7][5], 8 * eight.chans[7][5]);

  // Ten channels: eight through the unit, then the last two in a second run of
  // it (where they are its channels 1 and 2).
  auto ten = ramp(10, 700, 44100);
  auto r10 = process_props(listing(any), 0, {}, {}, ten);
  ASSERT_TRUE(r10) << r10.error();
  ASSERT_EQ(r10->channels(), 10u);
  EXPECT_EQ(r10->len(), ten.len());
  for (size_t i = 0; i < ten.len(); i += 7) {
    ASSERT_FLOAT_EQ(r10->chans[7][i], 8 * ten.chans[7][i]) << i;
    ASSERT_FLOAT_EQ(r10->chans[8][i], 1 * ten.chans[8][i]) << i;
    ASSERT_FLOAT_EQ(r10->chans[9][i], 2 * ten.chans[9][i]) << i;
  }
  // One that cannot start a second time refuses the sound, saying why.
  auto once = add(3, Spec{.max_inits = 1});
  EXPECT_EQ(process_props(listing(once), 0, {}, {}, ten).error(),
            "The plugin cannot be run twice, so it cannot process more than 8 channel(s) "
            "(The plugin could not start (error -1))");
  EXPECT_TRUE(process_props(listing(once), 0, {}, {}, eight)) << "eight at once need one start";
}

TEST_F(FakeHost, EachErrorAtItsStep) {
  auto in = ramp(2, 2000, 48000);
  struct Case {
    Spec spec;
    std::string text;
  } cases[] = {
      {Spec{.fail_format = -7}, "The plugin does not accept 2 channel(s) at 48000 Hz (error -7)"},
      {Spec{.fail_init = -3}, "The plugin could not start (error -3)"},
      {Spec{.fail_render = -9}, "The plugin stopped while processing (error -9)"},
  };
  uint32_t sub = 10;
  for (auto& c : cases) EXPECT_EQ(catalog::process(add(sub++, c.spec), {}, {}, in).error(), c.text);
  EXPECT_EQ(catalog::process(UnitId{kTypeEffect, 999, kFake, {}}, {}, {}, in).error(), "The plugin is no longer installed");
  UnitId broken{kTypeEffect, 77, kFake, {}};
  add_component({broken, "Fakes: Broken", [] { return Result<std::unique_ptr<Effect>>(err("Could not open the plugin (error 4)")); }});
  EXPECT_EQ(catalog::params(broken).error(), "Could not open the plugin (error 4)");

  // Dispatch by entry.
  std::vector<PluginInfo> list(4);
  list[0].kind = plugins::PluginKind::Vst3;  // VST3 without a unit
  list[1].kind = plugins::PluginKind::Vst2;  // VST 2 without a library
  list[2].kind = plugins::PluginKind::Unit;  // unit without a description
  list[3] = listing(add(20, Spec{}))[0];
  EXPECT_EQ(process_props(list, 4, {}, {}, in).error(), "Unknown plugin");
  EXPECT_EQ(params(list, 4).error(), "Unknown plugin");
  EXPECT_EQ(process_props(list, 0, {}, {}, in).error(), "This VST3 plugin has no LV2 version installed.");
  EXPECT_EQ(params(list, 1).error(), "Plugin bundle not readable");
  EXPECT_EQ(process_props(list, 2, {}, {}, in).error(), "Missing plugin description");
  // The parameter list comes first, so it says what the missing version means.
  EXPECT_EQ(params(list, 0).error(), "This VST3 plugin has no LV2 version installed, so Quillon cannot run it yet.");
  list[0].unit_match = 3;
  EXPECT_TRUE(process_props(list, 0, {}, {}, in));
}

TEST_F(FakeHost, ParameterListRules) {
  std::vector<ParamInfo> p{
      {0, "Gain", 0, 4, 1, true, "dB"},  {1, "Fixed", 2, 2, 2, true, ""},  {7, "", -1, 1, 0, true, ""},
      {3, "Hidden", 0, 1, 0, false, ""}, {99, "Unread", 0, 10, 3, true, "Hz"},
  };
  for (uint32_t i = 0; i < 70; ++i) p.push_back({100 + i, "Extra", 0, 1, 0, true, ""});
  auto d = add(1, Spec{.params = p});
  auto list = catalog::params(d);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u + 59u);  // 64 examined: 2 of them left out
  EXPECT_EQ((*list)[0].name, "Gain");
  EXPECT_EQ((*list)[0].unit, "dB");
  EXPECT_EQ((*list)[1].name, "Parameter 7");
  EXPECT_EQ((*list)[1].value, 1.f);  // 7.5 clamped into -1..1
  EXPECT_EQ((*list)[2].value, 3.f);  // unreadable: the default
  EXPECT_EQ(list->back().id, 100u + 58u);
  auto empty = catalog::params(add(2, Spec{}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(FakeHost, SavedStateThenParameters) {
  std::vector<std::string> log;
  auto d = add(1, Spec{.log = &log});
  set_unit_state(d, UnitState{"5"});
  auto in = ramp(1, 600, 44100);
  auto only_state = catalog::process(d, {}, {}, in);
  ASSERT_TRUE(only_state);
  EXPECT_FLOAT_EQ(only_state->chans[0][3], 5 * in.chans[0][3]);
  log.clear();
  Param g{0, "Gain", 0, 10, 2, 1, ""};
  auto both = catalog::process(d, {g}, {}, in);
  ASSERT_TRUE(both);
  EXPECT_EQ(log, (std::vector<std::string>{"state 5", "param 0=2"}));
  EXPECT_FLOAT_EQ(both->chans[0][3], 2 * in.chans[0][3]);
  set_unit_state(d, std::nullopt);
  EXPECT_EQ(unit_state(d), nullptr);
}
