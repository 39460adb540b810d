// The program's window under the test display: pictures of the screenshot mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../support/fixtures.h"
#include "core/pngfile.h"
#include "shell/theme.h"
#include "view/widgets.h"

namespace {

// Runs the built program as a child process with its home, settings, data and cache folders inside
// a temporary one, so a test can tell from the folders left behind what the run wrote.
struct Window : ::testing::Test {
  fixtures::TempDir home;
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }
  platform::process::Output run(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(QUILLON_TEST_BIN_DIR) + "/quillon");
    platform::process::Options o;
    // Seconds; a run that hangs is reported through timed_out below instead of blocking the whole
    // suite.
    o.timeout_s = 240;
    o.env = {"HOME=" + home.path.string(), "XDG_CONFIG_HOME=" + (home / "cfg"),
             "XDG_DATA_HOME=" + (home / "data"), "XDG_CACHE_HOME=" + (home / "cache"),
             "QUILLON_AUDIO=null"};
    auto r = platform::process::run(args, o);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    EXPECT_FALSE(r->timed_out) << "the run must end by itself";
    return *r;
  }
  // The pixel in the middle of the picture, as straight RGB.
  static std::array<uint8_t, 3> middle(const pngfile::Rgba& img) {
    // Rows follow one another at four bytes a pixel: for 1320 x 820 this is (410 * 1320 + 660) * 4
    // = 2167440.
    const size_t i = (size_t(img.height / 2) * img.width + img.width / 2) * 4;
    return {img.px[i], img.px[i + 1], img.px[i + 2]};
  }
  static std::array<uint8_t, 3> rgb_of(ImU32 c) {
    // Each cast keeps the low eight bits, which drops the channels above the one shifted down.
    return {uint8_t(c >> IM_COL32_R_SHIFT), uint8_t(c >> IM_COL32_G_SHIFT), uint8_t(c >> IM_COL32_B_SHIFT)};
  }
};

TEST_F(Window, ScreenshotOfTheDarkWindow) {
  const std::string shot = home / "s.png";
  auto r = run({"--screenshot", shot});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("screenshot saved to " + shot + "\n"), std::string::npos) << r.err;
  auto img = pngfile::read_rgba(shot);
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->width, 1320u);
  EXPECT_EQ(img->height, 820u);
  // Holds only while nothing is drawn over the centre of the window.
  EXPECT_EQ(middle(*img), rgb_of(widgets::visuals().window_fill));
  EXPECT_FALSE(std::filesystem::exists(home / "cfg")) << "a run writes no preferences";
}

TEST_F(Window, LightThemeRecoloursTheFillAndLaterFlagsSaySo) {
  const std::string shot = home / "l.png";
  auto r = run({"--light", "--fx", "eq11", "--screenshot", shot});
  EXPECT_EQ(r.status, 0) << r.err;
  // The flag is reported on the error stream but does not stop the run: the status is still 0 and
  // the picture is still taken.
  EXPECT_NE(r.err.find("--fx: not available yet\n"), std::string::npos) << r.err;
  auto img = pngfile::read_rgba(shot);
  ASSERT_TRUE(img.ok());
  const auto fill = rgb_of(widgets::visuals().window_fill);
  const auto want = rgb_of(theme::light_straight(widgets::visuals().window_fill));
  // Without this, a mapping that left the fill unchanged would let the next check pass on a dark
  // picture.
  EXPECT_NE(want, fill);
  EXPECT_EQ(middle(*img), want);
}

TEST_F(Window, UnwritablePictureEndsWithStatusOne) {
  // A regular file stands where the picture's folder would be, so opening the path fails whatever
  // the user's rights, root included.
  fixtures::write_file(home / "plain", {1});
  auto r = run({"--screenshot", home / "plain/s.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("could not save screenshot: "), std::string::npos) << r.err;
}

TEST_F(Window, DirtyDocumentsDoNotHoldTheCaptureOpen) {
  // --beats-mark makes the demo documents dirty: the run still ends after the picture,
  // and nothing is saved.
  const std::string shot = home / "b.png";
  auto r = run({"--demo", "--beats-mark", "--screenshot", shot});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(shot));
  // The settings and data folders are created by nothing in the fixture, so finding either would
  // mean the run had saved something.
  EXPECT_FALSE(std::filesystem::exists(home / "cfg"));
  EXPECT_FALSE(std::filesystem::exists(home / "data"));
}

}  // namespace
