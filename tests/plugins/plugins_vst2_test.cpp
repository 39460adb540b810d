// VST 2 hosting over fixture libraries built with the tests (one per case).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "plugins/plugins.h"
#include "../support/fixtures.h"

using namespace plugins;

namespace {

std::string fixture(const char* name) { return std::string(QUILLON_FX_FIXTURES "/vst2/") + name + ".so"; }

audio::Buffer ramp(size_t ch, size_t len) { return fixtures::ramp(ch, len, 44100); }

}  // namespace

TEST(Vst2, ParameterList) {
  auto p = vst2::params(fixture("params100"));
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->size(), 64u);
  EXPECT_EQ((*p)[0].name, "Parameter 1");
  EXPECT_EQ((*p)[0].value, 1.f);
  EXPECT_EQ((*p)[0].default_, 1.3f);
  EXPECT_EQ((*p)[5].name, "Knob 5");  // trimmed
  EXPECT_EQ((*p)[5].unit, "dB");
  EXPECT_EQ((*p)[63].id, 63u);
  EXPECT_EQ(vst2::cstr("  ab\xff  \0zz", 10), "ab\xEF\xBF\xBD");
}

TEST(Vst2, ChannelMappingAndDelay) {
  // Outputs of the fixtures are input x (1 + output). By input and output count, on
  // a mono and a stereo sound: the factor each channel comes out with, and whether
  // the right channel hears the left one.
  auto mono = ramp(1, 1500);
  auto st = ramp(2, 1500);
  struct Case {
    const char* name;
    size_t channels;
    float left, right;
    bool right_from_left;
  } cases[] = {
      {"stereo_in", 1, 1.5f, 0, false},       // both inputs hear it; the two outputs averaged
      {"one_out", 2, 1, 1, false},            // a mono plug-in runs once per channel
      {"one_out", 1, 1, 0, false},
      {"mono_to_stereo", 1, 1.5f, 0, false},  // its two outputs averaged back to one
      {"mono_to_stereo", 2, 1, 2, false},     // hears both channels mixed, gives both
      {"stereo_to_mono", 1, 1, 0, false},
      {"stereo_to_mono", 2, 1, 1, true},      // its one output on both channels
  };
  for (const Case& c : cases) {
    const audio::Buffer& in = c.channels == 1 ? mono : st;
    auto r = vst2::process(fixture(c.name), {}, in);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    ASSERT_EQ(r->channels(), c.channels) << c.name;
    const bool mixed = std::string(c.name) == "mono_to_stereo" && c.channels == 2;
    for (size_t i = 0; i < in.len(); i += 37) {
      const float l = mixed ? 0.5f * (in.chans[0][i] + in.chans[1][i]) : in.chans[0][i];
      ASSERT_FLOAT_EQ(r->chans[0][i], c.left * l) << c.name << " " << c.channels << " @" << i;
      if (c.channels == 2) {
        const float src = c.right_from_left ? in.chans[0][i] : mixed ? l : in.chans[1][i];
        ASSERT_FLOAT_EQ(r->chans[1][i], c.right * src) << c.name << " @" << i;
      }
    }
  }
  // The initial delay is taken off.
  auto d = vst2::process(fixture("delay64"), {}, mono);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->chans[0], mono.chans[0]);
  // A plug-in exported as "main" loads too.
  auto mm = vst2::process(fixture("main_entry"), {}, st);
  ASSERT_TRUE(mm) << mm.error();
  EXPECT_FLOAT_EQ(mm->chans[1][9], 2 * st.chans[1][9]);
}

TEST(Vst2, ChannelsThroughOneSharedRecordGoInTurnNotMixed) {
  // A mono plug-in with a delay line whose entry gives its one record again: the
  // channels share the line. Rendered in turn, with a suspend and resume between
  // them, each comes back as it went in; interleaved, each would hear the other.
  PluginInfo e;
  e.kind = PluginKind::Vst2;
  e.name = "delay64";
  e.bundle = e.exec = fixture("delay64");
  const std::vector<PluginInfo> list{e};
  for (size_t ch : {2, 3}) {
    SCOPED_TRACE(ch);
    auto in = ramp(ch, 3000);
    auto here = vst2::process(fixture("delay64"), {}, in);
    ASSERT_TRUE(here) << here.error();
    EXPECT_EQ(here->chans, in.chans) << "in this process";
    auto there = process_props(list, 0, {}, {}, in);
    ASSERT_TRUE(there) << there.error();
    EXPECT_EQ(there->chans, in.chans) << "in the plug-in host";
  }
}

TEST(Vst2, OldRecordsRunThroughWhatTheyHave) {
  // Only the accumulating process function: each block still comes out once.
  auto st = ramp(2, 1500);
  auto a = vst2::process(fixture("adding_only"), {}, st);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->chans[0], st.chans[0]);
  for (size_t i = 0; i < st.len(); ++i) ASSERT_FLOAT_EQ(a->chans[1][i], 2 * st.chans[1][i]) << i;
  // No parameter functions: nothing is offered, and the sound still runs through.
  auto p = vst2::params(fixture("no_param_fns"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->empty());
  auto r = vst2::process(fixture("no_param_fns"), {}, st);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->chans[0], st.chans[0]);
}

TEST(Vst2, ErrorTexts) {
  auto in = ramp(1, 100);
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {fixture("no_entry"), "Not a VST 2 plugin"},
      {fixture("shell"), "The plugin did not start (it may be a shell or need a licence)"},
      {fixture("no_out"), "The plugin has no audio output"},
  };
  for (auto& c : cases) EXPECT_EQ(vst2::process(c.path, {}, in).error(), c.text) << c.path;
  // Records with missing functions: an error, never a call through a null pointer.
  const std::string lacks = "The plugin lacks a function Quillon needs ";
  EXPECT_EQ(vst2::process(fixture("no_process"), {}, in).error(), lacks + "(processReplacing)");
  EXPECT_EQ(vst2::process(fixture("no_dispatcher"), {}, in).error(), lacks + "(dispatcher)");
  EXPECT_EQ(vst2::params(fixture("no_dispatcher")).error(), lacks + "(dispatcher)");
  EXPECT_EQ(vst2::process(fixture("no_param_fns"), {{0, "Gain", 0, 1, 0.5f, 0.5f, ""}}, in).error(),
            lacks + "(setParameter)");
  auto missing = vst2::process(fixture("not_there"), {}, in);
  EXPECT_EQ(missing.error().rfind("Could not load the plugin: ", 0), 0u) << missing.error();
  EXPECT_EQ(vst2::params(fixture("no_entry")).error(), "Not a VST 2 plugin");
}

TEST(Vst2, InstalledReverbRendersOneSecond) {
  const std::string path = "/usr/lib/lxvst/DragonflyRoomReverb-vst.so";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "dragonfly-reverb-vst not installed";
  audio::Buffer in;
  in.rate = 48000;
  in.chans.assign(2, audio::Plane(48000, 0.f));
  in.chans[0][100] = in.chans[1][100] = 1.f;
  auto out = vst2::process(path, {}, in);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->channels(), 2u);
  ASSERT_EQ(out->len(), 48000u);
  double tail = 0;
  for (size_t i = 4800; i < 48000; ++i) {
    ASSERT_TRUE(std::isfinite(out->chans[0][i]));
    tail += std::fabs(out->chans[0][i]);
  }
  EXPECT_GT(tail, 1e-3);  // the reverberation of the click
}
