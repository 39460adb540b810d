// The menu bar in the program's window: a picture with the File menu opened by
// the --menu flag.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "../support/fixtures.h"
#include "core/pngfile.h"
#include "view/widgets.h"

namespace {

// Starts the program twice, with and without the flag that opens the File menu, and tells the two
// screenshots apart by counting pixels in fixed rectangles. shot() produces each image and area()
// counts the pixels equal to the menu's fill and those clearly brighter, which stand for text. The
// rectangles are absolute pixel positions, so they hold only for the window width the test asserts
// first.
struct MenuWindow : ::testing::Test {
  fixtures::TempDir home;
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }
  pngfile::Rgba shot(std::vector<std::string> args) {
    const std::string path = home / "s.png";
    args.insert(args.begin(), std::string(QUILLON_TEST_BIN_DIR) + "/quillon");
    args.insert(args.end(), {"--screenshot", path});
    platform::process::Options o;
    o.timeout_s = 240;
    o.env = {"HOME=" + home.path.string(), "XDG_CONFIG_HOME=" + (home / "cfg"), "XDG_DATA_HOME=" + (home / "data"),
             "XDG_CACHE_HOME=" + (home / "cache"), "QUILLON_AUDIO=null"};
    auto r = platform::process::run(args, o);
    EXPECT_TRUE(r.ok() && r->status == 0);
    auto img = pngfile::read_rgba(path);
    EXPECT_TRUE(img.ok());
    return img.ok() ? *img : pngfile::Rgba{};
  }
  // Does no bounds check; area() keeps x and y inside the image before calling.
  static std::array<uint8_t, 3> px(const pngfile::Rgba& img, uint32_t x, uint32_t y) {
    const size_t i = (size_t(y) * img.width + x) * 4;
    return {img.px[i], img.px[i + 1], img.px[i + 2]};
  }
  static std::array<uint8_t, 3> rgb_of(ImU32 c) {
    return {uint8_t(c >> IM_COL32_R_SHIFT), uint8_t(c >> IM_COL32_G_SHIFT), uint8_t(c >> IM_COL32_B_SHIFT)};
  }
  struct Area {
    size_t fill = 0, bright = 0, total = 0;
  };
  // Pixels of the menu's fill and pixels much brighter than it (text) in a box.
  static Area area(const pngfile::Rgba& img, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                   std::array<uint8_t, 3> fill) {
    Area a;
    for (uint32_t y = y0; y < y1 && y < img.height; ++y)
      for (uint32_t x = x0; x < x1 && x < img.width; ++x) {
        const auto p = px(img, x, y);
        ++a.total;
        if (p == fill) ++a.fill;
        // The sums are done in int, so adding 50 to a bright fill can't wrap round. All three
        // channels must be brighter, which leaves out saturated colours.
        if (p[0] > fill[0] + 50 && p[1] > fill[1] + 50 && p[2] > fill[2] + 50) ++a.bright;
      }
    return a;
  }
};

TEST_F(MenuWindow, FileMenuOpensWithItsLabelsAndShortcuts) {
  const auto fill = rgb_of(widgets::Visuals{}.window_fill);  // the open menu's fill
  const pngfile::Rgba open = shot({"--menu", "File"});
  // Also stops the test on the empty image that a failed run returns.
  ASSERT_EQ(open.width, 1320u);
  // Below the bar, over the side bar: the menu covers it.
  const Area body = area(open, 12, 30, 280, 360, fill);
  // The rectangle holds 268 * 330 = 88440 pixels, so more than 53064 must be fill; text and
  // highlights take the rest.
  EXPECT_GT(body.fill, body.total * 6 / 10) << "the menu's own fill";
  const Area labels = area(open, 12, 30, 150, 360, fill), keys = area(open, 190, 30, 280, 360, fill);
  EXPECT_GT(labels.bright, 400u) << "labels at the left";
  EXPECT_GT(keys.bright, 60u) << "shortcut texts at the right";

  const pngfile::Rgba closed = shot({});
  const Area bare = area(closed, 12, 30, 280, 360, fill);
  // At most a tenth may match by chance. An empty image fails here too, since 0 is not less than
  // 0.
  EXPECT_LT(bare.fill, bare.total / 10) << "without the flag no menu is open";
}

}  // namespace
