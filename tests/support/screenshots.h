// Running the program for one screenshot and finding colours in the PNG.
#pragma once
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/pngfile.h"
#include "fixtures.h"
#include "platform/process.h"

namespace shots {

struct Box {
  size_t x0 = SIZE_MAX, y0 = SIZE_MAX, x1 = 0, y1 = 0;
  bool empty() const { return x1 < x0; }
  double cx() const { return (x0 + x1) / 2.0; }
};

// The bounding box of the pixels of one of `colours`, right of `min_x` and below `min_y`.
inline Box box_of(const pngfile::Rgba& img, const std::vector<ImU32>& colours, size_t min_x = 0,
                  size_t min_y = 0) {
  Box b;
  for (size_t y = min_y; y < img.height; ++y)
    for (size_t x = min_x; x < img.width; ++x) {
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

// The program run with `args` and "--screenshot" under a home of its own, with
// `env` ("NAME=value") added; an empty image when it failed. `err` receives
// what it wrote on standard error.
inline pngfile::Rgba shot(const fixtures::TempDir& home, std::vector<std::string> args,
                          const std::vector<std::string>& env = {}, std::string* err = nullptr) {
  const std::string png = home / "s.png";
  args.insert(args.begin(), std::string(QUILLON_TEST_BIN_DIR) + "/quillon");
  args.insert(args.end(), {"--screenshot", png});
  platform::process::Options o;
  o.timeout_s = 240;
  o.env = {"HOME=" + home.path.string(), "XDG_CONFIG_HOME=" + (home / "cfg"),
           "XDG_DATA_HOME=" + (home / "data"), "QUILLON_AUDIO=null"};
  o.env.insert(o.env.end(), env.begin(), env.end());
  auto r = platform::process::run(args, o);
  EXPECT_TRUE(r.ok() && r->status == 0) << (r.ok() ? r->err : r.error());
  if (err && r.ok()) *err = r->err;
  auto img = pngfile::read_rgba(png);
  EXPECT_TRUE(img.ok()) << img.error();
  return img.ok() ? *img : pngfile::Rgba{};
}

}  // namespace shots
