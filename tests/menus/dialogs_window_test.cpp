// Dialogs in the program's window under the test display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../support/fixtures.h"
#include "../support/gui_headless.h"
#include "core/pngfile.h"

namespace {

// Runs the built program as a child process with a flag that opens a dialog, has it save a
// screenshot, and checks the picture's pixels. shot() hands each test a decoded image, box_of()
// reduces it to the bounds of exactly matching colours, and the tests compare those bounds with
// the picture's centre and the expected sizes. Bounds are inclusive and begin inverted, so a Box
// that no pixel has widened stays empty; each test asserts against that before it uses the
// numbers.
struct Box {
  size_t x0 = SIZE_MAX, y0 = SIZE_MAX, x1 = 0, y1 = 0;
  bool empty() const { return x1 < x0; }
  double cx() const { return (x0 + x1) / 2.0; }
};

// The bounding box of the pixels of one of `colours`, right of `min_x`.
Box box_of(const pngfile::Rgba& img, std::vector<ImU32> colours, size_t min_x = 0) {
  Box b;
  for (size_t y = 0; y < img.height; ++y)
    for (size_t x = min_x; x < img.width; ++x) {
      // Four bytes per pixel, rows without padding. Alpha is ignored, and blended edge pixels
      // don't match because the comparison is exact.
      const uint8_t* p = &img.px[(y * img.width + x) * 4];
      for (ImU32 c : colours)
        if (p[0] == uint8_t(c >> IM_COL32_R_SHIFT) && p[1] == uint8_t(c >> IM_COL32_G_SHIFT) &&
            p[2] == uint8_t(c >> IM_COL32_B_SHIFT)) {
          b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x);
          b.y0 = std::min(b.y0, y), b.y1 = std::max(b.y1, y);
        }
    }
  return b;
}

struct DialogWindow : ::testing::Test {
  fixtures::TempDir home;
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no program is started without a
    // display.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }
  pngfile::Rgba shot(std::vector<std::string> args) {
    const std::string png = home / "s.png";
    args.insert(args.begin(), std::string(QUILLON_TEST_BIN_DIR) + "/quillon");
    args.insert(args.end(), {"--screenshot", png});
    platform::process::Options o;
    o.timeout_s = 240;
    // Home, settings and data all point into the fixture's temporary directory, so the user's own
    // files don't affect the picture.
    o.env = {"HOME=" + home.path.string(), "XDG_CONFIG_HOME=" + (home / "cfg"),
             "XDG_DATA_HOME=" + (home / "data"), "QUILLON_AUDIO=null"};
    auto r = platform::process::run(args, o);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a
    // failure the caller gets an empty image, which its width check catches.
    EXPECT_TRUE(r.ok() && r->status == 0) << (r.ok() ? r->err : r.error());
    auto img = pngfile::read_rgba(png);
    EXPECT_TRUE(img.ok()) << img.error();
    return img.ok() ? *img : pngfile::Rgba{};
  }
};

TEST_F(DialogWindow, ChangeAudioFormatIsCentredOverTheWindow) {
  const pngfile::Rgba img = shot({"--demo", "--format"});
  ASSERT_GT(img.width, 0u);
  // The framed box of the format grid spans the dialog's content width.
  const Box frame = box_of(img, {widgets::rgb(52, 52, 54)});
  ASSERT_FALSE(frame.empty()) << "the format grid's frame is drawn";
  EXPECT_NEAR(frame.cx(), img.width / 2.0, 3);
  EXPECT_GE(frame.x1 - frame.x0, 400u) << "the dialog is 420 points wide";
  // The frame has to straddle the middle row; only the horizontal centre is checked closely.
  EXPECT_LT(frame.y0, img.height / 2);
  EXPECT_GT(frame.y1, img.height / 2);
  // "Convert" sits at the right, under the box.
  const Box convert = box_of(img, {widgets::rgb(30, 120, 230)});
  ASSERT_FALSE(convert.empty());
  EXPECT_GT(convert.x0, frame.cx());
  EXPECT_GT(convert.y0, frame.y1);
}

TEST_F(DialogWindow, AboutShowsItsFrame) {
  ImGuiContext* ctx = gui_test::make_context(ImVec2(100, 100));
  const ImGuiStyle& st = ImGui::GetStyle();
  // Both title bar colours are accepted, so the test doesn't depend on the window having focus.
  // They are computed before the context is destroyed because st refers into it.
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

TEST_F(DialogWindow, AboutLogoSitsOnTheCentreLine) {
  const pngfile::Rgba img = shot({"--about"});
  ASSERT_GT(img.width, 0u);
  // The logo's inner green, away from the edit bar's small logo at the left.
  const Box logo = box_of(img, {widgets::rgb(62, 170, 118)}, 200);
  ASSERT_FALSE(logo.empty());
  EXPECT_NEAR(logo.cx(), img.width / 2.0, 2);
  // 0.92 * 80 is 73.6, so widths from 69.6 to 77.6 pixels pass.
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
  // In a picture 1320 pixels wide the links must lie between columns 280 and 660. One pixel of the
  // link colour elsewhere would widen the box and fail this.
  EXPECT_GT(links.x0, img.width / 2 - 380);
  EXPECT_LT(links.x1, img.width / 2);
}

}  // namespace
