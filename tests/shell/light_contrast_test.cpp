// Pictures of the program in the light theme: every text on a strong fill (the
// selected tab and font-size button, the mode switch, dialog titles, the accent
// button) reads with at least 4.5:1 contrast against it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../support/fixtures.h"
#include "../support/screenshots.h"
#include "shell/theme.h"
#include "view/widgets.h"

namespace {

double luminance(const uint8_t* p) {
  auto lin = [](uint8_t c) {
    const double s = c / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(p[0]) + 0.7152 * lin(p[1]) + 0.0722 * lin(p[2]);
}

double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

struct Patch {
  shots::Box box;
  size_t fill = 0;   // pixels of the fill colour
  size_t other = 0;  // pixels of anything else inside its box: the text on it
  double best = 1;   // the strongest contrast of those against the fill
};

// The areas of one exact colour (4-connected, at least 14 x 10 pixels), each with
// the contrast of what is drawn on it.
std::vector<Patch> patches(const pngfile::Rgba& img, ImU32 colour) {
  const size_t w = img.width, h = img.height;
  auto is = [&](size_t x, size_t y) {
    const uint8_t* p = &img.px[(y * w + x) * 4];
    return p[0] == uint8_t(colour >> IM_COL32_R_SHIFT) && p[1] == uint8_t(colour >> IM_COL32_G_SHIFT) &&
           p[2] == uint8_t(colour >> IM_COL32_B_SHIFT);
  };
  std::vector<uint8_t> seen(w * h, 0);
  std::vector<Patch> out;
  for (size_t y0 = 0; y0 < h; ++y0)
    for (size_t x0 = 0; x0 < w; ++x0) {
      if (seen[y0 * w + x0] || !is(x0, y0)) continue;
      Patch p;
      std::vector<std::pair<size_t, size_t>> todo{{x0, y0}};
      seen[y0 * w + x0] = 1;
      while (!todo.empty()) {
        auto [x, y] = todo.back();
        todo.pop_back();
        ++p.fill;
        p.box.x0 = std::min(p.box.x0, x), p.box.x1 = std::max(p.box.x1, x);
        p.box.y0 = std::min(p.box.y0, y), p.box.y1 = std::max(p.box.y1, y);
        const std::pair<long, long> next[] = {{long(x) + 1, long(y)}, {long(x) - 1, long(y)}, {long(x), long(y) + 1},
                                              {long(x), long(y) - 1}};
        for (auto [nx, ny] : next)
          if (nx >= 0 && ny >= 0 && size_t(nx) < w && size_t(ny) < h && !seen[size_t(ny) * w + size_t(nx)] &&
              is(size_t(nx), size_t(ny))) {
            seen[size_t(ny) * w + size_t(nx)] = 1;
            todo.push_back({size_t(nx), size_t(ny)});
          }
      }
      if (p.box.x1 - p.box.x0 < 14 || p.box.y1 - p.box.y0 < 10) continue;
      const uint8_t fill_px[3] = {uint8_t(colour >> IM_COL32_R_SHIFT), uint8_t(colour >> IM_COL32_G_SHIFT),
                                  uint8_t(colour >> IM_COL32_B_SHIFT)};
      const double lf = luminance(fill_px);
      // Inside the patch's box, away from its rounded edges.
      for (size_t y = p.box.y0 + 3; y + 3 <= p.box.y1; ++y)
        for (size_t x = p.box.x0 + 3; x + 3 <= p.box.x1; ++x) {
          if (is(x, y)) continue;
          ++p.other;
          p.best = std::max(p.best, contrast(lf, luminance(&img.px[(y * w + x) * 4])));
        }
      out.push_back(p);
    }
  return out;
}

std::string where(const Patch& p) {
  return "patch at " + std::to_string(p.box.x0) + "," + std::to_string(p.box.y0) + " " +
         std::to_string(p.box.x1 - p.box.x0 + 1) + "x" + std::to_string(p.box.y1 - p.box.y0 + 1);
}

// Each fill with text on it in the picture reads at 4.5:1 or more; returns how
// many patches with text there were.
size_t check_fill(const pngfile::Rgba& img, ImU32 dark_fill) {
  const ImU32 fill = theme::light_straight(dark_fill);
  size_t with_text = 0;
  for (const Patch& p : patches(img, fill)) {
    if (p.other < 20) continue;  // a bare fill: nothing written on it
    ++with_text;
    EXPECT_GE(p.best, 4.5) << where(p);
  }
  return with_text;
}

TEST(LightTheme, TextsOnStrongFillsReadInPictures) {
  for (const char* lang : {"", "--fr"}) {
    SCOPED_TRACE(*lang ? "French" : "English");
    fixtures::TempDir home;
    std::vector<std::string> args = {"--light", "--prefs", "2"};
    if (*lang) args.push_back(lang);
    const pngfile::Rgba prefs = shots::shot(home, args);
    ASSERT_GT(prefs.width, 0u);
    // The selected tab, the selected font size and the mode switch's chosen side.
    EXPECT_GE(check_fill(prefs, widgets::rgb(52, 140, 96)), 3u);
    // The active dialog's title bar (the toolkit's own colour).
    EXPECT_GE(check_fill(prefs, ImGui::ColorConvertFloat4ToU32(ImVec4(0.16f, 0.29f, 0.48f, 1.00f))), 1u);

    args = {"--light", "--demo", "--transcribe"};
    if (*lang) args.push_back(lang);
    const pngfile::Rgba transcribe = shots::shot(home, args);
    ASSERT_GT(transcribe.width, 0u);
    EXPECT_GE(check_fill(transcribe, widgets::rgb(30, 120, 230)), 1u) << "the Transcribe button";
  }
}

}  // namespace
