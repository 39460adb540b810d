// LV2 plug-ins: the fixture bundle built with the tests, and swh-lv2's amplifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "plugins/plugin_host.h"
#include "plugins/plugins.h"
#include "../support/fixtures.h"

using namespace plugins;

namespace {

// Runs LV2 plug-ins over a ramp and compares the result with a known multiple of it, or with the
// ramp itself. SetUp lists the fixture bundle before each test; load() sets LV2_PATH and then
// lists again, so an index from at() holds only until the next load(). Most tests pass that index
// to params() and process_props(), while others go through catalog, a live host or the
// command-line tool. Environment variables and stored unit state belong to the process, not to the
// fixture object.
struct Lv2 : ::testing::Test {
  std::vector<PluginInfo> list;
  void load(const char* path) {
    setenv("LV2_PATH", path, 1);
    list = catalog::list();
  }
  void SetUp() override { load(QUILLON_FX_FIXTURES "/lv2"); }
  // The maker is compared as well as the name, so a plug-in of another format with the same name
  // is not picked. A miss records a failure without ending the test and returns list.size(), which
  // is not a valid index.
  size_t at(const std::string& name) {
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].name == name && list[i].desc && list[i].desc->manufacturer == kLv2Maker) return i;
    ADD_FAILURE() << name << " not listed";
    return list.size();
  }
};

audio::Buffer ramp(size_t ch, size_t len) { return fixtures::ramp(ch, len, 48000); }

}  // namespace

TEST_F(Lv2, ListedWithNamesVendorsAndParameters) {
  size_t g = at("Test Gain");
  ASSERT_LT(g, list.size());
  EXPECT_EQ(list[g].vendor, "Fixture Works");
  EXPECT_EQ(list[g].desc->uri, "urn:quillon:test:gain");
  EXPECT_EQ(list[at("Test Latency")].vendor, "Other");

  auto gp = params(list, g);
  ASSERT_TRUE(gp) << gp.error();
  ASSERT_EQ(gp->size(), 1u);
  EXPECT_EQ((*gp)[0].name, "Gain");
  EXPECT_EQ((*gp)[0].unit, "dB");
  EXPECT_EQ((*gp)[0].min, -24.f);
  EXPECT_EQ((*gp)[0].max, 24.f);

  auto np = params(list, at("Test Nameless"));
  ASSERT_TRUE(np);
  ASSERT_EQ(np->size(), 1u);
  EXPECT_EQ((*np)[0].name, "Parameter 0");
  EXPECT_EQ((*np)[0].value, 1.f);

  // Ranges given as fractions of the rate are listed at 48 kHz.
  auto rp = params(list, at("Test Rate"));
  // The listed values are the fractions times 48000: 0.5 gives the maximum of 24000 and 0.25 the
  // default of 12000.
  ASSERT_TRUE(rp);
  ASSERT_EQ(rp->size(), 1u);
  EXPECT_EQ((*rp)[0].max, 24000.f);
  EXPECT_EQ((*rp)[0].default_, 12000.f);
}

TEST_F(Lv2, GainLatencyAndChannelRules) {
  auto in = ramp(2, 3000);
  // One instance per channel of a mono plug-in.
  auto gp = *params(list, at("Test Gain"));
  // A gain of 6.0206 dB is 10^(6.0206/20), very nearly 2, so each output sample is expected at
  // twice its input.
  gp[0].value = 6.0206f;
  auto doubled = process_props(list, at("Test Gain"), gp, {}, in);
  ASSERT_TRUE(doubled) << doubled.error();
  for (size_t k = 0; k < 2; ++k)
    for (size_t i = 0; i < in.len(); i += 97) EXPECT_NEAR(doubled->chans[k][i], 2 * in.chans[k][i], 1e-4);

  // The 480 frames it reports once every port is connected and it has processed
  // frames are taken off again.
  auto late = process_props(list, at("Test Latency"), {}, {}, in);
  ASSERT_TRUE(late) << late.error();
  // Whole vectors are compared, so length counts too: a delay left in would shift the samples by
  // 480, and cutting it without running extra frames would leave 2520 of the 3000.
  EXPECT_EQ(late->chans, in.chans);

  // Stereo only: stereo passes, mono is retried as stereo and averaged back.
  size_t st = at("Test Stereo");
  auto s = process_props(list, st, {}, {}, in);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->chans[0], in.chans[0]);
  // The fixture passes the left channel and triples the right. That is why a mono sound fed to
  // both inputs and averaged comes back as (1 + 3) / 2 = 2 times itself in the checks below.
  EXPECT_FLOAT_EQ(s->chans[1][10], 3 * in.chans[1][10]);
  // In this process too: both inputs hear the mono channel, the outputs are averaged.
  auto here = catalog::process(*list[st].desc, {}, {}, ramp(1, 100));
  ASSERT_TRUE(here) << here.error();
  EXPECT_FLOAT_EQ(here->chans[0][10], 2 * ramp(1, 100).chans[0][10]);
  EXPECT_EQ(catalog::process(*list[st].desc, {}, {}, ramp(3, 100)).error(),
            "The plugin does not accept 3 channel(s) at 48000 Hz (error -50)");
  auto mono = ramp(1, 1000);
  auto m = process_props(list, st, {}, {}, mono);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->channels(), 1u);
  for (size_t i = 0; i < mono.len(); i += 7) EXPECT_FLOAT_EQ(m->chans[0][i], 2 * mono.chans[0][i]);
}

TEST_F(Lv2, ASidechainHearsTheChannelItsInputHears) {
  // A mono plug-in with a key input: one instance per channel, keyed by it, so
  // no channel is lost to another's key.
  const size_t sc = at("Test Sidechain");
  for (size_t ch : {1u, 2u}) {
    auto in = ramp(ch, 2000);
    auto out = process_props(list, sc, {}, {}, in);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->chans, in.chans) << ch;
  }
}

TEST_F(Lv2, TheWorkerServesTheInstanceThatAskedAndAnswersAfterItsRun) {
  // A stereo sound through a mono plug-in: two instances, each asking once.
  auto in = ramp(2, 3000);
  auto out = process_props(list, at("Test Worker"), {}, {}, in);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->chans, in.chans);
}

TEST_F(Lv2, APluginThatCannotStartSaysWhy) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"Test Needs Feature", "The plugin needs a feature Quillon does not provide (urn:quillon:test:feature)"},
      {"Test No Library", "Could not load the plugin: "},
  };
  for (const Case& c : cases) {
    const size_t i = at(c.name);
    ASSERT_LT(i, list.size());
    auto r = process_props(list, i, {}, {}, ramp(2, 600));
    ASSERT_FALSE(r) << c.name;
    // Only the start is compared, because the text after "Could not load the plugin: " comes from
    // the failed load; the last check looks for the library's name in it.
    EXPECT_TRUE(r.error().starts_with(c.text)) << r.error();
    EXPECT_EQ(params(list, i).error(), r.error()) << "the window says so before Apply";
  }
  EXPECT_NE(process_props(list, at("Test No Library"), {}, {}, ramp(1, 10)).error().find("no_such_library"),
            std::string::npos);
}

TEST_F(Lv2, APluginInstalledInTwoFoldersIsListedOnceFromTheFirst) {
  fixtures::TempDir tmp;
  for (const char* d : {"a", "b"}) {
    std::filesystem::create_directories(tmp.path / d);
    std::filesystem::create_directory_symlink(QUILLON_FX_FIXTURES "/lv2/quillon-test.lv2", tmp.path / d / "test.lv2");
  }
  // LV2_PATH is a colon-separated list and its order decides which copy wins, so "a" must come
  // first.
  load(((tmp.path / "a").string() + ":" + (tmp.path / "b").string()).c_str());
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const PluginInfo& p) { return p.name == "Test Gain"; }), 1);
  auto where = lv2::bundle_of("urn:quillon:test:gain");
  ASSERT_TRUE(where);
  // The path expected is that of the link inside "a", not the fixture folder it points to.
  EXPECT_EQ(where->first, (tmp.path / "a" / "test.lv2").string());
}

TEST_F(Lv2, StateAsTurtleThenParametersOnTop) {
  size_t g = at("Test Gain");
  // A live instance runs in its host, never here.
  EXPECT_FALSE(catalog::open_live(*list[g].desc));
  auto u = host::Live::open(list[g], {}, nullptr);
  ASSERT_TRUE(u) << u.error();
  (*u)->set_param(0, -6.0206f);
  (*u)->ask_state();
  // The outer optional stays empty until an answer arrives; the inner one may be empty in an
  // answer without state, which the assertion after the wait refuses.
  std::optional<std::optional<UnitState>> got;
  ASSERT_TRUE(fixtures::wait_until([&] {
    (*u)->poll();
    got = (*u)->take_state();
    // A failure ends the wait too, so a host that died is reported at once instead of after the
    // full wait.
    return got || (*u)->failure();
  }, 60));
  ASSERT_TRUE(got && *got) << (*u)->failure().value_or("");
  const UnitState* st = &**got;
  EXPECT_NE(st->data.find("pset:value -6.02"), std::string::npos) << st->data;
  // From here process_props finds this state through the descriptor: with no parameters given, the
  // saved -6.0206 dB halves the sound.
  set_unit_state(*list[g].desc, *st);
  auto in = ramp(1, 800);
  auto halved = process_props(list, g, {}, {}, in);
  ASSERT_TRUE(halved) << halved.error();
  EXPECT_NEAR(halved->chans[0][10], 0.5f * in.chans[0][10], 1e-5);
  auto p = *params(list, g);
  p[0].value = 6.0206f;
  // The parameter replaces the gain in the state rather than adding to it: the result is 2 times
  // the input, where a sum of the two would give 1.
  auto doubled = process_props(list, g, p, {}, in);
  ASSERT_TRUE(doubled);
  EXPECT_NEAR(doubled->chans[0][10], 2 * in.chans[0][10], 1e-5);
  // The state is held outside the fixture, so it is cleared to keep later tests in this process
  // from running Test Gain at half level.
  set_unit_state(*list[g].desc, std::nullopt);
}

TEST_F(Lv2, SimpleAmplifierDoublesEverySample) {
  load("/usr/lib/lv2");
  size_t i = at("Simple amplifier");
  ASSERT_LT(i, list.size());
  auto p = params(list, i);
  ASSERT_TRUE(p) << p.error();
  ASSERT_FALSE(p->empty());
  (*p)[0].value = 6.0206f;
  auto in = ramp(2, 48000);
  auto out = process_props(list, i, *p, {}, in);
  ASSERT_TRUE(out) << out.error();
  for (size_t k = 0; k < 2; ++k)
    for (size_t j = 0; j < in.len(); ++j) ASSERT_NEAR(out->chans[k][j], 2 * in.chans[k][j], 1e-4) << j;
}

TEST_F(Lv2, FxToolListsAndRenders) {
  const std::string tool = QUILLON_TEST_BIN_DIR "/fxtool";
  auto dir = std::filesystem::temp_directory_path() / ("fxtool" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The tool inherits this environment: both VST paths lead to an empty folder, while LV2_PATH
  // still names the fixtures from SetUp.
  setenv("VST_PATH", dir.c_str(), 1);
  setenv("VST3_PATH", dir.c_str(), 1);
  auto listing = fixtures::output_of({tool, "plugins"});
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->find("unit\tFixture Works\tTest Gain\n"), std::string::npos) << *listing;
  auto ps = fixtures::output_of({tool, "params", "Test Gain"});
  ASSERT_TRUE(ps);
  EXPECT_EQ(*ps, "0\tGain\t-24\t24\t0\tdB\n");

  auto in = ramp(2, 4000);
  std::string a = (dir / "in.wav").string(), b = (dir / "out.wav").string();
  // Float samples keep the rounding of an integer format out of the comparison below.
  ASSERT_TRUE(audio::write_wav_samples(in, a, audio::WavSample::F32));
  ASSERT_TRUE(fixtures::ok({tool, "render", "Test Gain", a, b, "0=6.0206"}));
  auto out = audio::load_buffer(b);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->len(), in.len());
  for (size_t i = 0; i < in.len(); i += 31) EXPECT_NEAR(out->chans[1][i], 2 * in.chans[1][i], 1e-4);
  // Test Gain has a single parameter, number 0, so setting number 9 must make the tool fail.
  EXPECT_FALSE(fixtures::ok({tool, "render", "Test Gain", a, b, "9=1"}));
  EXPECT_FALSE(fixtures::ok({tool, "params", "No Such Plugin"}));
  std::filesystem::remove_all(dir);
}
