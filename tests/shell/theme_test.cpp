/*
 * Checks how dark colours are turned into light ones, first for single colours, then for a toolkit
 * draw list and a whole frame, and last how the theme is chosen from the desktop's answer. The
 * draw tests compare vertex colours copied before a call with those after it, using light_straight
 * as the reference, so they lean on the worked values of the colour tests. They share a toolkit
 * context without a window. The desktop tests put a shell script named gdbus first on PATH and
 * restore the environment afterwards, since it belongs to the whole process.
 */
#include "shell/theme.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "../support/fixtures.h"

namespace fs = std::filesystem;
using theme::Rgba;

namespace {

TEST(ThemeLight, WorkedValues) {
  struct Row {
    Rgba in, out;
  };
  // Greys are reversed, from 0 giving 255 down to 255 giving 40, so white does not become pure
  // black. The two coloured rows are scaled by roughly 0.8 instead, as 200 to 164 and 60 to 49,
  // which keeps their hue.
  const Row rows[] = {
      {{30, 30, 30, 255}, {229, 229, 229, 255}},  {{38, 38, 38, 255}, {223, 223, 223, 255}},
      {{46, 46, 46, 255}, {216, 216, 216, 255}},  {{58, 58, 58, 255}, {206, 206, 206, 255}},
      {{0, 0, 0, 255}, {255, 255, 255, 255}},     {{255, 255, 255, 255}, {40, 40, 40, 255}},
      {{150, 150, 150, 255}, {129, 129, 129, 255}}, {{40, 200, 60, 255}, {32, 164, 49, 255}},
      {{220, 40, 30, 255}, {180, 32, 24, 255}},
  };
  for (const Row& r : rows) {
    Rgba got = theme::light(r.in);
    // The channels are bytes, which a stream would print as characters, so they are widened to
    // int.
    EXPECT_EQ(got, r.out) << int(r.in.r) << "," << int(r.in.g) << "," << int(r.in.b) << " gave " << int(got.r)
                          << "," << int(got.g) << "," << int(got.b) << "," << int(got.a);
    // The toolkit's straight-alpha colours map the same way.
    EXPECT_EQ(theme::light_straight(IM_COL32(r.in.r, r.in.g, r.in.b, 255)), IM_COL32(r.out.r, r.out.g, r.out.b, 255));
  }
}

TEST(ThemeLight, TransparencyAndAlphaAreKept) {
  // Fully transparent colours come back unchanged, whatever their channels hold.
  EXPECT_EQ(theme::light({12, 34, 56, 0}), (Rgba{12, 34, 56, 0}));
  EXPECT_EQ(theme::light_straight(IM_COL32(12, 34, 56, 0)), IM_COL32(12, 34, 56, 0));
  // Half-transparent dark grey (straight 30) -> half-transparent light grey (straight 229).
  EXPECT_EQ(theme::light({15, 15, 15, 128}), (Rgba{115, 115, 115, 128}));
  // The premultiplied 15 above is 30 * 128 / 255 and 115 is 229 * 128 / 255 rounded; the straight
  // form holds 30 and 229 themselves.
  EXPECT_EQ(theme::light_straight(IM_COL32(30, 30, 30, 128)), IM_COL32(229, 229, 229, 128));
  // Alpha is never changed and premultiplied channels never exceed it.
  for (int a = 1; a < 256; a += 7)
    for (int c : {0, 60, 128, 200, 255}) {
      // Each channel is built to stay within alpha, as premultiplied input must: c = 200 with a =
      // 127 gives red 99, green 27 and blue 63.
      Rgba in{uint8_t(c * a / 255), uint8_t((255 - c) * a / 255), uint8_t(a / 2), uint8_t(a)};
      Rgba out = theme::light(in);
      EXPECT_EQ(out.a, a);
      EXPECT_LE(out.r, a);
      EXPECT_LE(out.g, a);
      EXPECT_LE(out.b, a);
      // Alpha is the top byte of the packed colour, so the shift leaves it without a mask.
      EXPECT_EQ(theme::light_straight(IM_COL32(c, 255 - c, 90, a)) >> IM_COL32_A_SHIFT, unsigned(a));
    }
}

TEST(ThemeLight, FromHsvSectorsAndPremultiply) {
  EXPECT_EQ(theme::from_hsv(255, 0.0f, 1.0f, 1.0f), (Rgba{255, 0, 0, 255}));
  // Hue is a fraction of a full turn, so a third is green and two thirds are blue.
  EXPECT_EQ(theme::from_hsv(255, 1.0f / 3.0f, 1.0f, 1.0f), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(theme::from_hsv(255, 2.0f / 3.0f, 1.0f, 1.0f), (Rgba{0, 0, 255, 255}));
  // With no saturation the hue has no effect. 0.5 * 255 is 127.5, and the half goes down to 127.
  EXPECT_EQ(theme::from_hsv(255, 0.5f, 0.0f, 0.5f), (Rgba{127, 127, 127, 255}));
  // Full white at alpha 128 is stored as 128 in every channel because the result is premultiplied;
  // at alpha 0 this leaves all zeros.
  EXPECT_EQ(theme::from_hsv(128, 0.0f, 0.0f, 1.0f), (Rgba{128, 128, 128, 128}));
  EXPECT_EQ(theme::from_hsv(0, 0.0f, 0.0f, 1.0f), (Rgba{0, 0, 0, 0}));
}

// A toolkit context without a window: the font atlas is built and given an id.
class DrawWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new context becomes current only if there is none, so the calls below reach it because
    // TearDown destroyed the one before.
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(400, 300);
    // Without a file name no window settings are read or written, so one run cannot influence the
    // next.
    io.IniFilename = nullptr;
    unsigned char* px;
    int w, h;
    // Asking for the pixels builds the font atlas, which NewFrame needs; the pixels themselves are
    // not used.
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.Fonts->SetTexID(atlas_);
  }
  void TearDown() override { ImGui::DestroyContext(ctx_); }

  // Copies the colours of vertices from up to, but not including, to; recolouring works in place,
  // so the old values must be saved first.
  static std::vector<ImU32> colours(const ImDrawList& l, int from, int to) {
    std::vector<ImU32> c;
    for (int i = from; i < to; ++i) c.push_back(l.VtxBuffer[i].col);
    return c;
  }
  // Takes its argument by value, so the caller's colours stay as they were.
  static std::vector<ImU32> mapped(std::vector<ImU32> c) {
    for (ImU32& x : c) x = theme::light_straight(x);
    return c;
  }

  ImGuiContext* ctx_ = nullptr;
  // No renderer runs, so the two ids are never followed as pointers; they only have to differ.
  ImTextureID atlas_ = reinterpret_cast<ImTextureID>(intptr_t(1));
  ImTextureID picture_ = reinterpret_cast<ImTextureID>(intptr_t(2));
};

TEST_F(DrawWalk, HandBuiltListRecoloursAtlasCommandsOnly) {
  ImDrawList dl(ImGui::GetDrawListSharedData());
  dl._ResetForNewFrame();
  // The list is filled outside a window, so it needs a clip rectangle and a texture of its own.
  // AddText also requires the font's atlas to be the current texture.
  dl.PushClipRect(ImVec2(0, 0), ImVec2(400, 300));
  dl.PushTextureID(atlas_);

  // The text and the picture have the same white, so nothing but the texture can tell them apart.
  const ImU32 panel = IM_COL32(30, 30, 30, 255), text = IM_COL32(255, 255, 255, 255),
              img = IM_COL32(255, 255, 255, 255), wave = IM_COL32(40, 200, 60, 128);
  // The sizes noted along the way split the vertices: a0 to a1 are atlas shapes, a1 to b1 the
  // picture, b1 to c1 the line.
  int a0 = dl.VtxBuffer.Size;
  dl.AddRectFilled(ImVec2(0, 0), ImVec2(100, 100), panel);
  dl.AddRectFilled(ImVec2(0, 0), ImVec2(100, 100), panel);  // the same shape painted twice
  dl.AddText(ImGui::GetIO().Fonts->Fonts[0], 13.0f, ImVec2(5, 5), text, "Hello");
  int a1 = dl.VtxBuffer.Size;
  dl.AddImage(picture_, ImVec2(10, 10), ImVec2(60, 60), ImVec2(0, 0), ImVec2(1, 1), img);
  int b1 = dl.VtxBuffer.Size;
  // A callback takes a command without triangles, which the walk has to pass to reach the line
  // after it.
  dl.AddCallback([](const ImDrawList*, const ImDrawCmd*) {}, nullptr);
  dl.AddLine(ImVec2(0, 50), ImVec2(100, 60), wave, 2.0f);
  int c1 = dl.VtxBuffer.Size;
  ASSERT_GE(dl.CmdBuffer.Size, 3);

  auto before_atlas = colours(dl, a0, a1), before_img = colours(dl, a1, b1), before_line = colours(dl, b1, c1);
  // Two empty ranges would compare equal, so the picture must really have added vertices.
  ASSERT_FALSE(before_img.empty());

  // The list appears twice in the frame's lists: it must still be mapped once.
  ImDrawList* lists[] = {&dl, &dl};
  ImDrawData dd;
  dd.Valid = true;
  dd.CmdLists = lists;
  dd.CmdListsCount = 2;
  theme::recolour(&dd, atlas_);

  // Mapping twice is not the same as mapping once: 0 becomes 255, and 255 would go on to 40. A
  // list walked twice would fail here.
  EXPECT_EQ(colours(dl, a0, a1), mapped(before_atlas));
  EXPECT_EQ(colours(dl, a1, b1), before_img);  // a picture keeps its colours
  EXPECT_EQ(colours(dl, b1, c1), mapped(before_line));
  EXPECT_EQ(dl.VtxBuffer[a0].col, IM_COL32(229, 229, 229, 255));
  // A filled rectangle without rounding has four vertices, so a0 + 4 is the first of the second
  // one.
  EXPECT_EQ(dl.VtxBuffer[a0 + 4].col, IM_COL32(229, 229, 229, 255));  // second copy, mapped once too
  dd.CmdLists = nullptr;  // not owned
}

TEST_F(DrawWalk, WholeFrameFollowsTheResolvedTheme) {
  // Draws a window with a text and a picture. The returned data belongs to the context and holds
  // until the next NewFrame, so snapshots are taken before another frame starts.
  auto frame = [&] {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(300, 200));
    ImGui::Begin("w");
    ImGui::TextUnformatted("Spectrogram");
    ImGui::Image(picture_, ImVec2(64, 32));
    ImGui::End();
    ImGui::Render();
    return ImGui::GetDrawData();
  };
  // Pairs a command's texture with the colour of each vertex its indices name. A corner shared by
  // two triangles is listed twice, so a plain rectangle gives six entries.
  auto snapshot = [](ImDrawData* d) {
    std::vector<std::pair<ImTextureID, ImU32>> v;
    for (int n = 0; n < d->CmdListsCount; ++n) {
      const ImDrawList* l = d->CmdLists[n];
      for (const ImDrawCmd& c : l->CmdBuffer)
        for (unsigned e = 0; e < c.ElemCount; ++e)
          v.emplace_back(c.TextureId, l->VtxBuffer[c.VtxOffset + l->IdxBuffer[c.IdxOffset + e]].col);
    }
    return v;
  };

  for (prefs::Theme t : {prefs::Theme::Dark, prefs::Theme::System}) {
    ImDrawData* d = frame();
    auto before = snapshot(d);
    theme::apply(d, t);  // only a resolved Light recolours
    EXPECT_EQ(snapshot(d), before);
  }

  ImDrawData* d = frame();
  auto before = snapshot(d);
  theme::apply(d, prefs::Theme::Light);
  auto after = snapshot(d);
  // Recolouring may change colours but not the number or order of entries, which lets the loop
  // compare them by position.
  ASSERT_EQ(after.size(), before.size());
  size_t images = 0, changed = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i].first == picture_) {
      ++images;
      EXPECT_EQ(after[i].second, before[i].second);
    } else {
      EXPECT_EQ(after[i].second, theme::light_straight(before[i].second));
      // Some colours may map to themselves, so real changes are counted apart from the comparison.
      changed += after[i].second != before[i].second;
    }
  }
  // Without a picture and a changed colour in the frame, the loop above would prove nothing.
  EXPECT_GT(images, 0u);
  EXPECT_GT(changed, 0u);
}

TEST(ThemeSystem, ParseAndResolve) {
  using theme::Scheme;
  struct Row {
    const char* out;
    Scheme want;
  };
  // The value may sit in one or two variant layers. 21 starts with a 2 but must not be read as 2,
  // and text without a number gives Unknown.
  const Row rows[] = {
      {"(<<uint32 2>>,)\n", Scheme::Light}, {"(<<uint32 1>>,)\n", Scheme::Dark}, {"(<uint32 2>,)\n", Scheme::Light},
      {"(<<uint32 0>>,)\n", Scheme::Unknown}, {"(<<uint32 21>>,)\n", Scheme::Unknown}, {"", Scheme::Unknown},
      {"Error: GDBus.Error:org.freedesktop.portal.Error.NotFound", Scheme::Unknown},
  };
  for (const Row& r : rows) EXPECT_EQ(theme::parse_color_scheme(r.out), r.want) << r.out;

  using prefs::Theme;
  EXPECT_EQ(theme::resolve(Theme::System, Scheme::Light), Theme::Light);
  EXPECT_EQ(theme::resolve(Theme::System, Scheme::Dark), Theme::Dark);
  // An unknown desktop scheme falls back to dark; an explicit choice, below, ignores the desktop
  // altogether.
  EXPECT_EQ(theme::resolve(Theme::System, Scheme::Unknown), Theme::Dark);
  EXPECT_EQ(theme::resolve(Theme::Dark, Scheme::Light), Theme::Dark);
  EXPECT_EQ(theme::resolve(Theme::Light, Scheme::Dark), Theme::Light);
}

// A stand-in gdbus on PATH that answers only the exact portal call.
class FakePortal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("quillon-theme-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The optional tells an unset variable from an empty one, so TearDown can put back either
    // state.
    old_bus_ = bus ? std::optional<std::string>(bus) : std::nullopt;
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    if (old_bus_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_bus_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::remove_all(dir_);
  }
  void gdbus(const std::string& body) {
    fs::path p = dir_ / "bin" / "gdbus";
    // The stream is a temporary, closed at the end of the statement, so the script is complete
    // before it is run. A later call replaces it.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path dir_;
  std::string old_path_;
  std::optional<std::string> old_bus_;
};

constexpr const char* EXPECTED_ARGS =
    "call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop "
    "--method org.freedesktop.portal.Settings.Read org.freedesktop.appearance color-scheme";

TEST_F(FakePortal, AsksThePortalWithAnArgumentVector) {
  // Answers that come, however slowly a loaded machine starts the stand-in.
  const double patient = 300;
  // "$*" joins the arguments with spaces and would hide a wrong split, so their number is checked
  // as well: the expected text has ten words.
  gdbus(std::string("[ \"$*\" = \"") + EXPECTED_ARGS + "\" ] && [ $# -eq 10 ] && echo '(<<uint32 2>>,)' && exit 0\nexit 3");
  EXPECT_EQ(theme::query_scheme(patient), theme::Scheme::Light);
  gdbus("echo '(<<uint32 1>>,)'");
  EXPECT_EQ(theme::query_scheme(patient), theme::Scheme::Dark);
  gdbus("echo 'Error: no portal' >&2; exit 1");
  EXPECT_EQ(theme::query_scheme(patient), theme::Scheme::Unknown);
  // The script would say Light after a minute, so Unknown has to come from the 0.3 second limit.
  gdbus("sleep 60; echo '(<<uint32 2>>,)'");
  EXPECT_EQ(theme::query_scheme(0.3), theme::Scheme::Unknown);  // too slow: dark
}

TEST_F(FakePortal, NoSessionBusMeansUnknown) {
  // The script would answer Light, so an Unknown below cannot come from its answer.
  gdbus("echo '(<<uint32 2>>,)'");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::string old_run = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);  // holds no bus socket
  EXPECT_EQ(theme::query_scheme(), theme::Scheme::Unknown);
  if (old_run.empty()) ::unsetenv("XDG_RUNTIME_DIR");
  else ::setenv("XDG_RUNTIME_DIR", old_run.c_str(), 1);
}

TEST_F(FakePortal, SystemSchemeAnswersInTheBackground) {
  gdbus("echo '(<<uint32 2>>,)'");
  theme::Scheme s = theme::system_scheme();  // never waits: may still be Unknown here
  // The predicate stores what it last saw in s, which the check after the wait then reports.
  fixtures::wait_until([&] { return (s = theme::system_scheme()) == theme::Scheme::Light; }, 300,
                       std::chrono::milliseconds(20));
  EXPECT_EQ(s, theme::Scheme::Light);
}

}  // namespace
