// Dialogs and menus in the program's window under the test display.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "../support/fixtures.h"
#include "../support/gui_headless.h"
#include "../support/screenshots.h"
#include "base/pngfile.h"
#include "view/widgets.h"

namespace {

using shots::Box;
using shots::box_of;

struct DialogWindow : ::testing::Test {
  fixtures::TempDir home;
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }
  pngfile::Rgba shot(std::vector<std::string> args) { return shots::shot(home, std::move(args)); }
};

TEST_F(DialogWindow, ChangeAudioFormatIsCentredOverTheWindow) {
  const pngfile::Rgba img = shot({"--demo", "--format"});
  ASSERT_GT(img.width, 0u);
  // The framed box of the format grid spans the dialog's content width.
  const Box frame = box_of(img, {widgets::rgb(52, 52, 54)});
  ASSERT_FALSE(frame.empty()) << "the format grid's frame is drawn";
  EXPECT_NEAR(frame.cx(), img.width / 2.0, 3);
  EXPECT_GE(frame.x1 - frame.x0, 400u) << "the dialog is 420 points wide";
  EXPECT_LT(frame.y0, img.height / 2);
  EXPECT_GT(frame.y1, img.height / 2);
  // "Convert" sits at the right, under the box.
  const Box convert = box_of(img, {widgets::ACCENT});
  ASSERT_FALSE(convert.empty());
  EXPECT_GT(convert.x0, frame.cx());
  EXPECT_GT(convert.y0, frame.y1);
}

TEST_F(DialogWindow, ExportOfAnOpenedFile) {
  std::vector<int32_t> samples(44100);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = int32_t(i % 200) * 100 - 10000;
  const std::string wav = home.write("take.wav", fixtures::pcm_wav(samples, 1, 44100, 16));
  const pngfile::Rgba img = shot({"--open", wav, "--export"});
  ASSERT_GT(img.width, 0u);
  const Box summary = box_of(img, {widgets::rgb(120, 220, 150)});
  const Box button = box_of(img, {widgets::ACCENT});
  ASSERT_FALSE(summary.empty()) << "the summary line is drawn";
  ASSERT_FALSE(button.empty()) << "Export… is drawn";
  EXPECT_LT(summary.y1, button.y0) << "the summary sits above the footer";
  EXPECT_GT(button.cx(), summary.cx()) << "Export… sits at the right";
  EXPECT_LT(summary.y1 - summary.y0, 20u) << "the summary is one line";
}

TEST_F(DialogWindow, AboutShowsItsFrame) {
  ImGuiContext* ctx = gui_test::make_context(ImVec2(100, 100));
  const ImGuiStyle& st = ImGui::GetStyle();
  const std::vector<ImU32> title = {ImGui::ColorConvertFloat4ToU32(st.Colors[ImGuiCol_TitleBgActive]),
                                    ImGui::ColorConvertFloat4ToU32(st.Colors[ImGuiCol_TitleBg])};
  ImGui::DestroyContext(ctx);
  const pngfile::Rgba img = shot({"--about"});
  ASSERT_GT(img.width, 0u);
  const Box bar = box_of(img, title);
  ASSERT_FALSE(bar.empty()) << "the About window's title bar is drawn";
  EXPECT_NEAR(bar.cx(), img.width / 2.0, 3);
  EXPECT_GE(bar.x1 - bar.x0, 320u);
}

TEST_F(DialogWindow, FftOfASinePeaksAtOneKilohertz) {
  if (!fixtures::on_path("sox")) GTEST_SKIP() << "sox missing";
  const std::string wav = home / "sine.wav";
  ASSERT_TRUE(fixtures::ok({"sox", "-n", "-r", "44100", "-b", "16", "-c", "1", wav, "synth", "1", "sine", "1000", "vol", "0.5"}));
  const pngfile::Rgba img = shot({"--open", wav, "--fft"});
  ASSERT_GT(img.width, 0u);
  // The plot's fill, looked for around the centre where the dialog is (the
  // window's panels use the same dark elsewhere).
  Box plot;
  const size_t cx = img.width / 2, cy = img.height / 2;
  for (size_t y = cy - 150; y <= cy + 150; ++y)
    for (size_t x = cx - 280; x <= cx + 280; ++x) {
      const uint8_t* p = &img.px[(y * img.width + x) * 4];
      if (p[0] == 28 && p[1] == 28 && p[2] == 28) {
        plot.x0 = std::min(plot.x0, x), plot.x1 = std::max(plot.x1, x);
        plot.y0 = std::min(plot.y0, y), plot.y1 = std::max(plot.y1, y);
      }
    }
  ASSERT_FALSE(plot.empty());
  // A plot placed at half a pixel shows one edge row blended.
  EXPECT_NEAR(double(plot.x1 - plot.x0 + 1), 520, 1);
  EXPECT_NEAR(double(plot.y1 - plot.y0 + 1), 260, 1);
  // The line's pixels: the plot colour blended over the fill. Its top is the peak.
  size_t peak_x = 0, peak_y = SIZE_MAX, line_px = 0;
  for (size_t y = plot.y0; y <= plot.y1; ++y)
    for (size_t x = plot.x0; x <= plot.x1; ++x) {
      const uint8_t* p = &img.px[(y * img.width + x) * 4];
      if (p[1] > p[0] + 60 && p[1] > p[2] + 20) {
        ++line_px;
        if (y < peak_y) peak_y = y, peak_x = x;
      }
    }
  ASSERT_GT(line_px, 400u) << "the spectrum line is drawn across the plot";
  const double left = double(plot.x0) + 40, width = 470;
  EXPECT_NEAR(double(peak_x), left + width * std::log(1000.0 / 20) / std::log(22050.0 / 20), 2);
  // Half scale reads about -6 dB, 6/100 of the plot area's height below its top
  // line; the sharp peak's joint reaches a few points above its vertex.
  const double top = double(plot.y0) + 10;
  EXPECT_GT(double(peak_y), top);
  EXPECT_LT(double(peak_y), top + 226 * 8.0 / 100);
}

// The File menu opened by the --menu flag: its fill over the side bar, labels at
// the left and shortcut texts at the right.
TEST_F(DialogWindow, FileMenuOpensWithItsLabelsAndShortcuts) {
  const ImU32 fill = widgets::Visuals{}.window_fill;  // the open menu's fill
  // Pixels of the fill, and pixels much brighter than it (text), in a box.
  auto count = [&](const pngfile::Rgba& img, size_t x0, size_t y0, size_t x1, size_t y1) {
    const uint8_t f[3] = {uint8_t(fill >> IM_COL32_R_SHIFT), uint8_t(fill >> IM_COL32_G_SHIFT),
                          uint8_t(fill >> IM_COL32_B_SHIFT)};
    std::array<size_t, 3> n{0, 0, 0};  // fill, bright, all
    for (size_t y = y0; y < std::min<size_t>(y1, img.height); ++y)
      for (size_t x = x0; x < std::min<size_t>(x1, img.width); ++x) {
        const uint8_t* p = &img.px[(y * img.width + x) * 4];
        n[0] += p[0] == f[0] && p[1] == f[1] && p[2] == f[2];
        n[1] += p[0] > f[0] + 50 && p[1] > f[1] + 50 && p[2] > f[2] + 50;
        ++n[2];
      }
    return n;
  };
  const pngfile::Rgba open = shot({"--menu", "File"});
  ASSERT_EQ(open.width, 1320u);
  const auto body = count(open, 12, 30, 280, 360);
  EXPECT_GT(body[0], body[2] * 6 / 10) << "the menu's own fill covers the side bar";
  EXPECT_GT(count(open, 12, 30, 150, 360)[1], 400u) << "labels at the left";
  EXPECT_GT(count(open, 190, 30, 280, 360)[1], 60u) << "shortcut texts at the right";

  const auto bare = count(shot({}), 12, 30, 280, 360);
  EXPECT_LT(bare[0], bare[2] / 10) << "without the flag no menu is open";
}

TEST_F(DialogWindow, PreferencesOpensOnTheKeyBindings) {
  for (const bool fr : {false, true}) {
    SCOPED_TRACE(fr ? "French" : "English");
    std::vector<std::string> args{"--prefs"};
    if (fr) args.insert(args.begin(), "--fr");
    const pngfile::Rgba img = shot(args);
    ASSERT_GT(img.width, 0u);
    // The open tab is the fourth of the row, filled; the shortcuts are listed below it.
    // Below the bars, whose mode switch is lit in the same green.
    const Box tab = box_of(img, {widgets::SELECTION}, 0, 120);
    ASSERT_FALSE(tab.empty());
    EXPECT_NEAR(double(tab.x1 - tab.x0), 104, 3);
    EXPECT_NEAR(double(tab.y1 - tab.y0), 58, 3);
    EXPECT_GT(tab.cx(), img.width / 2.0) << "Key Bindings is right of the middle";
    const Box keys = box_of(img, {widgets::rgb(120, 220, 150)}, 0, 120);
    ASSERT_FALSE(keys.empty());
    EXPECT_GT(keys.y0, tab.y1);
    EXPECT_GT(keys.y1 - keys.y0, 200u) << "many rows of shortcuts";
  }
}

TEST_F(DialogWindow, AboutLogoSitsOnTheCentreLine) {
  const pngfile::Rgba img = shot({"--about"});
  ASSERT_GT(img.width, 0u);
  // The logo's inner green, away from the edit bar's small logo at the left.
  const Box logo = box_of(img, {widgets::rgb(62, 170, 118)}, 200);
  ASSERT_FALSE(logo.empty());
  EXPECT_NEAR(logo.cx(), img.width / 2.0, 2);
  EXPECT_NEAR(double(logo.x1 - logo.x0), 0.92 * 80, 4) << "painted at 80 points";
  EXPECT_LT(logo.y1, img.height / 2) << "the logo heads the dialog";
}

TEST_F(DialogWindow, CreditsWindowShowsTheComponents) {
  const pngfile::Rgba img = shot({"--credits"});
  ASSERT_GT(img.width, 0u);
  // The components' names are links, in the link colour, inside a centred window.
  const Box links = box_of(img, {widgets::rgb(90, 170, 255)});
  ASSERT_FALSE(links.empty());
  EXPECT_GT(links.y1 - links.y0, 300u) << "a column of eighteen names";
  EXPECT_GT(links.x0, img.width / 2 - 380);
  EXPECT_LT(links.x1, img.width / 2);
}

}  // namespace
