// viewshot in a real window: the colours a user sees where the views draw them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/pngfile.h"
#include "platform/process.h"
#include "../support/fixtures.h"

namespace {

struct Rgb {
  uint8_t r, g, b;
};

struct Shot {
  pngfile::Rgba img;
  Rgb at(uint32_t x, uint32_t y) const {
    const uint8_t* p = &img.px[(size_t(y) * img.width + x) * 4];
    return {p[0], p[1], p[2]};
  }
  // Pixels of exactly this colour inside [x0, x1) × [y0, y1).
  int count(Rgb c, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) const {
    int n = 0;
    for (uint32_t y = y0; y < y1 && y < img.height; ++y)
      for (uint32_t x = x0; x < x1 && x < img.width; ++x) {
        Rgb p = at(x, y);
        n += p.r == c.r && p.g == c.g && p.b == c.b;
      }
    return n;
  }
};

bool same(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

std::optional<Shot> shoot(const std::string& view) {
  fixtures::TempDir dir;
  platform::process::Options o;
  o.timeout_s = 240;
  o.env = {"HOME=" + dir.path.string(), "XDG_CONFIG_HOME=" + (dir.path / "cfg").string(),
           "LV2_PATH=" QUILLON_FX_FIXTURES "/lv2ui"};
  const auto png = dir.path / (view + ".png");
  auto r = platform::process::run({QUILLON_TEST_BIN_DIR "/viewshot", view, png.string()}, o);
  EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error());
  auto img = pngfile::read_rgba(png);
  if (!img) return ADD_FAILURE() << img.error(), std::nullopt;
  return Shot{std::move(*img)};
}

class Viewshot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }
};

// The views are drawn from (20, 40) at one pixel per point.
TEST_F(Viewshot, DynamicsPlotAndCurve) {
  auto s = shoot("dyn");
  ASSERT_TRUE(s);
  EXPECT_TRUE(same(s->at(100, 110), {18, 20, 34}));             // plot background, top left
  EXPECT_GT(s->count({140, 170, 255}, 94, 102, 500, 550), 300);  // the curve across the plot
}

TEST_F(Viewshot, LimiterStripAndKnobArc) {
  auto s = shoot("peak");
  ASSERT_TRUE(s);
  EXPECT_TRUE(same(s->at(31, 160), {120, 150, 235}));
  EXPECT_TRUE(same(s->at(24, 60), {120, 150, 235}));
  EXPECT_GT(s->count({70, 110, 200}, 212, 40, 600, 170), 50);
}

TEST_F(Viewshot, MultibandPickedBandAndStrip) {
  auto m = shoot("multi");
  ASSERT_TRUE(m);
  // The picked band (the second) is outlined; the first is not.
  EXPECT_GT(m->count({110, 150, 255}, 214, 112, 362, 144), 30);
  EXPECT_EQ(m->count({110, 150, 255}, 52, 112, 205, 144), 0);
  auto s = shoot("strip");
  ASSERT_TRUE(s);
  EXPECT_TRUE(same(s->at(30, 150), {24, 24, 28}));
  EXPECT_GT(s->count({90, 170, 255}, 20, 40, 740, 160), 200);
}

TEST_F(Viewshot, EmbeddedInterfaceIsInTheCapture) {
  auto s = shoot("embed");
  ASSERT_TRUE(s);
  EXPECT_TRUE(same(s->at(150, 130), {200, 40, 160}));
  EXPECT_TRUE(same(s->at(339, 239), {200, 40, 160}));
  EXPECT_FALSE(same(s->at(360, 260), {200, 40, 160}));
}

}  // namespace
