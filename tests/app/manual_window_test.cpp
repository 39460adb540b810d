// The manual window in the program's window under the test display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../support/fixtures.h"
#include "base/pngfile.h"

namespace {

using Px = std::array<uint8_t, 3>;

struct ManualShot : ::testing::Test {
  fixtures::TempDir home;
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }
  pngfile::Rgba shot(std::vector<std::string> args) {
    const std::string png = home / "m.png";
    args.insert(args.begin(), std::string(QUILLON_TEST_BIN_DIR) + "/quillon");
    args.insert(args.end(), {"--screenshot", png});
    platform::process::Options o;
    o.timeout_s = 240;
    o.env = {"HOME=" + home.path.string(), "XDG_CONFIG_HOME=" + (home / "cfg"), "XDG_DATA_HOME=" + (home / "data"),
             "XDG_CACHE_HOME=" + (home / "cache"), "QUILLON_AUDIO=null"};
    auto r = platform::process::run(args, o);
    EXPECT_TRUE(r.ok() && r->status == 0) << (r.ok() ? r->err : r.error());
    auto img = pngfile::read_rgba(png);
    EXPECT_TRUE(img.ok()) << img.error();
    return img.ok() ? *img : pngfile::Rgba{};
  }
  struct Box {
    size_t n = 0, y0 = SIZE_MAX, y1 = 0;
    double cy() const { return (double(y0) + double(y1)) / 2; }
  };
  static Box find(const pngfile::Rgba& img, Px c) {
    Box b;
    for (size_t y = 0; y < img.height; ++y)
      for (size_t x = 0; x < img.width; ++x) {
        const uint8_t* p = &img.px[(y * img.width + x) * 4];
        if (Px{p[0], p[1], p[2]} != c) continue;
        ++b.n;
        b.y0 = std::min(b.y0, y), b.y1 = std::max(b.y1, y);
      }
    return b;
  }
};

TEST_F(ManualShot, ThePageAndTheMarksOfASearch) {
  const pngfile::Rgba page = shot({"--manual"});
  ASSERT_GT(page.width, 0u);
  // The white body of the page, below the cover's dark band.
  EXPECT_GT(find(page, {255, 255, 255}).n, 100'000u);
  EXPECT_GT(find(page, {31, 43, 37}).n, 50'000u) << "the cover";
  EXPECT_EQ(find(page, {255, 214, 90}).n, 0u) << "no search, no marks";

  const pngfile::Rgba marked = shot({"--manual", "export"});
  ASSERT_GT(marked.width, 0u);
  const Box hits = find(marked, {255, 214, 90}), cur = find(marked, {255, 150, 50});
  EXPECT_GT(hits.n, 300u) << "the other hits in view";
  ASSERT_GT(cur.n, 100u) << "the current hit";
  // The current hit is centred in the page area, which is centred in the window
  // below the window's title, search row and separator.
  EXPECT_NEAR(cur.cy(), marked.height / 2.0 + 27, 30);
}

}  // namespace
