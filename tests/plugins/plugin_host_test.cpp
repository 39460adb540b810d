// Third-party plug-ins in their host process: faulty fixture plug-ins that crash,
// spin or grow in each entry point end their render with a message and a crash
// mark, and never this process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/i18n.h"
#include "base/progress.h"
#include "plugins/plugin_host.h"
#include "plugins/plugins.h"
#include "../support/fixtures.h"

extern char** environ;

using namespace plugins;

namespace {

std::string vst(const char* name) { return std::string(QUILLON_FX_FIXTURES "/vst2/") + name + ".so"; }

struct Host : ::testing::Test {
  fixtures::TempDir tmp;
  host::Limits saved = host::limits();
  std::vector<PluginInfo> list;
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (tmp.path / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp.path / "cache").c_str(), 1);
    ::setenv("LV2_PATH", QUILLON_FX_FIXTURES "/lv2faulty:" QUILLON_FX_FIXTURES "/lv2", 1);
    list = catalog::list();
  }
  void TearDown() override {
    host::set_limits(saved);
    ::unsetenv("QUILLON_FIXTURE_CHILDREN");
  }
  size_t lv2(const std::string& name) {
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].name == name) return i;
    ADD_FAILURE() << name << " not listed";
    return 0;
  }
  size_t add_vst(const char* name) {
    PluginInfo e;
    e.kind = plugins::PluginKind::Vst2;
    e.name = name;
    e.vendor = "Other";
    e.bundle = e.exec = vst(name);
    list.push_back(e);
    return list.size() - 1;
  }
  bool marked(size_t i) {
    const auto keys = crashed_keys();
    return std::find(keys.begin(), keys.end(), crash_key(list[i])) != keys.end();
  }
};

std::string stopped_working(const std::string& name) {
  return "The plugin " + name + " stopped working; nothing was changed";
}

}  // namespace

TEST_F(Host, RendersAsThisProcessDoesAcrossChunks) {
  // Small chunks: the latency of 480 frames spans several of them, and the sound
  // does not end on a chunk's border.
  host::Limits l = host::limits();
  l.chunk = 1024;
  host::set_limits(l);
  const auto in = fixtures::ramp(2, 5000, 48000);
  for (const char* name : {"Test Latency", "Test Gain", "Test Stereo"}) {
    const size_t i = lv2(name);
    auto there = process_props(list, i, {}, {}, in);
    ASSERT_TRUE(there) << name << ": " << there.error();
    auto here = catalog::process(*list[i].desc, {}, {}, in);
    ASSERT_TRUE(here) << here.error();
    EXPECT_EQ(there->chans, here->chans) << name;
  }
  // A parameter's value crosses exactly.
  const size_t g = lv2("Test Gain");
  auto p = params(list, g);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->size(), 1u);
  (*p)[0].value = 0.1f;
  auto there = process_props(list, g, *p, {}, in);
  auto here = catalog::process(*list[g].desc, *p, {}, in);
  ASSERT_TRUE(there && here);
  EXPECT_EQ(there->chans, here->chans);
  EXPECT_FALSE(marked(g));
}

TEST_F(Host, TenChannelsGoThroughInTwoGroupsAsInThisProcess) {
  host::Limits l = host::limits();
  l.chunk = 1024;
  host::set_limits(l);
  const auto in = fixtures::ramp(10, 3000, 48000);
  for (const char* name : {"Test Gain", "Test Latency"}) {
    SCOPED_TRACE(name);
    const size_t i = lv2(name);
    auto p = params(list, i);
    ASSERT_TRUE(p) << p.error();
    for (Param& q : *p) q.value = q.min + 0.25f * (q.max - q.min);
    auto there = process_props(list, i, *p, {}, in);
    ASSERT_TRUE(there) << there.error();
    auto here = catalog::process(*list[i].desc, *p, {}, in);
    ASSERT_TRUE(here) << here.error();
    ASSERT_EQ(there->channels(), 10u);
    EXPECT_EQ(there->chans, here->chans);
    if (std::string(name) == "Test Gain")
      for (size_t k : {0, 7, 8, 9}) EXPECT_NE(there->chans[k], in.chans[k]) << "channel " << k << " processed";
  }
}

TEST_F(Host, RatesRelativePortsAreListedAtTheSoundsRate) {
  auto at48 = params(list, lv2("Test Rate"));
  auto at44 = params(list, lv2("Test Rate"), 44100);
  ASSERT_TRUE(at48 && at44) << at48.error() << at44.error();
  EXPECT_EQ((*at48)[0].max, 24000.f);
  EXPECT_EQ((*at44)[0].max, 22050.f);
  EXPECT_EQ((*at44)[0].default_, 11025.f);
}

TEST_F(Host, ItsMessagesComeInTheLanguageShown) {
  i18n::LANG = i18n::Lang::Fr;
  EXPECT_EQ(process_props(list, lv2("Test Stereo"), {}, {}, fixtures::ramp(3, 100, 48000)).error(),
            "Le plug-in n’accepte pas 3 canal(aux) à 48000 Hz (erreur -50)");
  EXPECT_TRUE(params(list, lv2("Test No Library")).error().starts_with("Impossible de charger le plug-in\u00a0: "));
  i18n::LANG = i18n::Lang::En;
  EXPECT_TRUE(params(list, lv2("Test No Library")).error().starts_with("Could not load the plugin: "));
}

TEST_F(Host, ACrashInAnyEntryPointEndsTheRenderAndMarksThePlugin) {
  const auto in = fixtures::ramp(2, 3000, 44100);
  const auto copy = in;
  std::vector<size_t> faulty = {lv2("Faulty crash-instantiate"), lv2("Faulty crash-activate"),
                                lv2("Faulty crash-run"), lv2("Faulty abort-run"), add_vst("crash"),
                                add_vst("crash_entry"), add_vst("crash_open")};
  for (size_t i : faulty) {
    SCOPED_TRACE(list[i].name);
    EXPECT_FALSE(marked(i));
    auto r = process_props(list, i, {}, {}, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), stopped_working(list[i].name));
    EXPECT_TRUE(marked(i)) << "the next start knows it";
  }
  EXPECT_EQ(in.chans, copy.chans);
  // Listing the parameters of one that crashes as it opens: the same, here alive.
  const size_t v = add_vst("crash_entry");
  EXPECT_EQ(params(list, v).error(), stopped_working("crash_entry"));
  // The next discovery shows them as crashed.
  auto d = discover();
  size_t shown = 0;
  for (const PluginInfo& p : d.list)
    if (p.name.starts_with("Faulty crash") || p.name == "Faulty abort-run") {
      EXPECT_TRUE(p.crashed) << p.name;
      EXPECT_STREQ(status(p).text, "Crashed last time");
      ++shown;
    }
  EXPECT_EQ(shown, 4u);
}

TEST_F(Host, StopEndsASpinningRenderWithinASecond) {
  // Stop is pressed once the host is busy; the bound is the promise of Stop.
  for (size_t i : {lv2("Faulty spin-run"), lv2("Faulty spin-instantiate"), add_vst("spin_process"),
                   add_vst("spin_entry")}) {
    SCOPED_TRACE(list[i].name);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> asked_ns{0}, ended_ns{0};
    Result<audio::Buffer> r = err("not run");
    std::thread t([&] {
      progress::Scope scope([&](double) { return !stop.load(); });
      r = process_props(list, i, {}, {}, fixtures::ramp(2, 48000, 48000));
      ended_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    asked_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    stop = true;
    t.join();
    EXPECT_EQ(r.error(), progress::STOPPED);
    EXPECT_LT(double(ended_ns - asked_ns) / 1e9, 1.0);
    EXPECT_FALSE(marked(i)) << "stopped by the user, not crashed";
  }
}

TEST_F(Host, ARenderThatStallsOrGrowsIsEndedByItsLimits) {
  host::Limits l = host::limits();
  l.stall_ui_s = 0.3;  // nobody listens here: the interface thread's limit
  l.memory_mb = 300;
  host::set_limits(l);
  for (size_t i : {lv2("Faulty spin-run"), lv2("Faulty grow-run"), add_vst("spin_entry")}) {
    SCOPED_TRACE(list[i].name);
    auto r = process_props(list, i, {}, {}, fixtures::ramp(1, 2000, 48000));
    EXPECT_EQ(r.error(), stopped_working(list[i].name));
    EXPECT_TRUE(marked(i));
  }
}

TEST_F(Host, OutsizedDeclarationsAreRefusedOrBounded) {
  // Reading 4,101 port declarations is slow in a checked build on a busy machine:
  // this is about the refusal, not the stall limit.
  host::Limits l = host::limits();
  l.stall_ui_s = l.stall_s;
  host::set_limits(l);
  const size_t many = lv2("Faulty many-ports");
  const std::string too_many = "The plugin has too many ports (4101 ports; at most 4096)";
  EXPECT_EQ(process_props(list, many, {}, {}, fixtures::ramp(1, 100, 48000)).error(), too_many);
  EXPECT_EQ(params(list, many).error(), too_many);
  EXPECT_FALSE(marked(many));
  // Names written far past the format's bound land in the room given and are cut.
  const size_t names = add_vst("long_names");
  auto p = params(list, names);
  ASSERT_TRUE(p) << p.error();
  ASSERT_FALSE(p->empty());
  EXPECT_EQ((*p)[0].name, std::string(256, 'n'));
  auto direct = vst2::params(vst("long_names"));
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ((*direct)[1].name, std::string(256, 'n'));
  // Past the room a plug-in meets a page it cannot write: the host faults, not the program.
  const size_t overlong = add_vst("overlong_names");
  EXPECT_EQ(params(list, overlong).error(), "The plugin overlong_names stopped working; nothing was changed");
  EXPECT_TRUE(marked(overlong));
}

TEST_F(Host, APluginsOutputReachesThisProcessOnlyUpToItsBound) {
  // A megabyte to each stream on every call: about a hundred megabytes in all.
  const size_t i = lv2("Faulty flood-run");
  const auto in = fixtures::ramp(1, 24000, 48000);
  ::testing::internal::CaptureStderr();
  auto r = process_props(list, i, {}, {}, in);
  const std::string passed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->chans, in.chans) << "the render is not held up by what it prints";
  EXPECT_LE(passed.size(), size_t(1) << 20);
  EXPECT_GT(passed.size(), size_t(900) << 10) << "what it said is passed on up to the bound";
  EXPECT_NE(passed.find("the last output of the plugin host for Faulty flood-run"), std::string::npos);
  EXPECT_FALSE(marked(i));
}

TEST_F(Host, WhatAPluginForksEndsWithItsHost) {
  const auto pids = tmp.path / "children";
  ::setenv("QUILLON_FIXTURE_CHILDREN", pids.c_str(), 1);
  // A render that ends well, one that stalls and one the user stops: none leaves a child.
  const auto in = fixtures::ramp(2, 4000, 48000);
  auto done = process_props(list, lv2("Faulty fork-run"), {}, {}, in);
  EXPECT_TRUE(done) << done.error();
  if (done) EXPECT_EQ(done->chans, in.chans);
  host::Limits l = host::limits();
  l.stall_ui_s = 0.5;
  host::set_limits(l);
  EXPECT_EQ(process_props(list, lv2("Faulty fork-spin-run"), {}, {}, in).error(),
            stopped_working("Faulty fork-spin-run"));
  const size_t before_stop = fixtures::pids_in(pids).size();
  {
    std::atomic<bool> stop{false};
    std::thread t([&] {
      progress::Scope scope([&](double) { return !stop.load(); });
      EXPECT_EQ(process_props(list, lv2("Faulty fork-spin-run"), {}, {}, in).error(), progress::STOPPED);
    });
    // Stopped once it has forked and spins.
    EXPECT_TRUE(fixtures::wait_until([&] { return fixtures::pids_in(pids).size() > before_stop; }, 60));
    stop = true;
    t.join();
  }
  ::unsetenv("QUILLON_FIXTURE_CHILDREN");
  const std::vector<long> children = fixtures::pids_in(pids);
  // Both channels' instances fork in the render that ends well; a spinning one
  // forks, then spins before the other channel's turn (the stalled one may be
  // ended before it gets so far on a loaded machine).
  EXPECT_GE(children.size(), 3u);
  for (long c : children)
    EXPECT_TRUE(fixtures::wait_until([&] { return !fixtures::running(c); }, 10)) << "child " << c << " survived";
}

TEST_F(Host, WhatAPluginForksEndsWhenTheProgramDies) {
  const auto pids = tmp.path / "children";
  fixtures::write_pcm_wav(tmp.path / "in.wav", std::vector<int16_t>(48000, 100), 1, 48000);
  platform::process::ChildSpec spec;
  spec.argv = {QUILLON_TEST_BIN_DIR "/fxtool", "render", "Faulty fork-spin-run", (tmp.path / "in.wav").string(),
               (tmp.path / "out.wav").string()};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("QUILLON_FIXTURE_CHILDREN=")) spec.env.emplace_back(*e);
  spec.env.push_back("QUILLON_FIXTURE_CHILDREN=" + pids.string());
  auto tool = platform::process::Child::start(spec);
  ASSERT_TRUE(tool) << tool.error();
  ASSERT_TRUE(fixtures::wait_until([&] { return !fixtures::pids_in(pids).empty(); }, 60)) << (*tool)->tail();
  const long child = fixtures::pids_in(pids)[0];
  // Its parent is the host, which spins now.
  long host_pid = 0;
  {
    std::ifstream f("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    std::getline(f, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state;
    rest >> state >> host_pid;
  }
  ASSERT_TRUE(fixtures::running(host_pid));
  // The program is killed outright: nothing of it runs any more to end the host.
  (*tool)->end();
  EXPECT_TRUE(fixtures::wait_until([&] { return !fixtures::running(host_pid); }, 10)) << "the host survived";
  EXPECT_TRUE(fixtures::wait_until([&] { return !fixtures::running(child); }, 10)) << "its child survived";
}
