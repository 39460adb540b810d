// Pictures of the program in the light theme: every text on a strong fill (the
// selected tab and font-size button, the mode switch, dialog titles, the accent
// button) reads with at least 4.5:1 contrast against it, and so do the coloured
// texts on the window itself (the shortcuts of the key-binding list).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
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

// The colour that covers most of the box (the whole picture by default): the
// window's own fill.
ImU32 commonest(const pngfile::Rgba& img, shots::Box b = {0, 0, SIZE_MAX, SIZE_MAX}) {
  std::map<ImU32, size_t> n;
  for (size_t y = b.y0; y <= std::min<size_t>(b.y1, img.height - 1); ++y)
    for (size_t x = b.x0; x <= std::min<size_t>(b.x1, img.width - 1); ++x) {
      const uint8_t* p = &img.px[(y * img.width + x) * 4];
      ++n[IM_COL32(p[0], p[1], p[2], 255)];
    }
  return std::max_element(n.begin(), n.end(), [](auto& l, auto& r) { return l.second < r.second; })->first;
}

TEST(LightTheme, ShortcutTextsReadOnTheWindow) {
  for (const char* lang : {"", "--fr"}) {
    SCOPED_TRACE(*lang ? "French" : "English");
    fixtures::TempDir home;
    std::vector<std::string> args = {"--light", "--prefs", "3"};
    if (*lang) args.push_back(lang);
    const pngfile::Rgba img = shots::shot(home, args);
    ASSERT_GT(img.width, 0u);
    // Below the tabs (whose selected one is a green fill), the green pixels are
    // the shortcut texts; the darkest of them is their own colour, the others the
    // edges blended with the fill.
    size_t top = 0;
    for (const Patch& p : patches(img, theme::light_straight(widgets::SELECTION))) top = std::max(top, p.box.y1);
    ASSERT_GT(top, 0u) << "the selected tab";
    const ImU32 bg = commonest(img);
    const uint8_t bg_px[3] = {uint8_t(bg >> IM_COL32_R_SHIFT), uint8_t(bg >> IM_COL32_G_SHIFT),
                              uint8_t(bg >> IM_COL32_B_SHIFT)};
    size_t green = 0;
    double darkest = 1, lum_bg = luminance(bg_px);
    for (size_t y = top + 10; y < img.height; ++y)
      for (size_t x = 0; x < img.width; ++x) {
        const uint8_t* px = &img.px[(y * img.width + x) * 4];
        if (px[1] < px[0] + 40 || px[1] < px[2] + 30) continue;
        ++green;
        darkest = std::min(darkest, luminance(px));
      }
    EXPECT_GT(green, 500u) << "the shortcut texts are drawn";
    EXPECT_GE(contrast(darkest, lum_bg), 4.5);
  }
}

// The shades the walk gives the texts the mapping would leave pale, against the
// mapped window fill.
TEST(LightTheme, PinnedTextShadesReadOnTheWindowFill) {
  const ImU32 window = theme::light_straight(ImGui::ColorConvertFloat4ToU32(ImVec4(0.06f, 0.06f, 0.06f, 1)));
  auto lum = [](ImU32 c) {
    const uint8_t p[3] = {uint8_t(c >> IM_COL32_R_SHIFT), uint8_t(c >> IM_COL32_G_SHIFT),
                          uint8_t(c >> IM_COL32_B_SHIFT)};
    return luminance(p);
  };
  auto ch = [](ImU32 c, int shift) { return int((c >> shift) & 0xFF); };
  const ImU32 green = theme::light_straight(widgets::GOOD_TEXT), amber = theme::light_straight(widgets::WAIT_TEXT);
  EXPECT_GE(contrast(lum(green), lum(window)), 4.5);
  EXPECT_GE(contrast(lum(amber), lum(window)), 4.5);
  // The speech windows' notes.
  EXPECT_GE(contrast(lum(theme::light_straight(widgets::rgb(230, 200, 120))), lum(window)), 4.5);
  // The time readout's figures on its own box.
  const ImU32 figures = theme::light_straight(theme::READOUT_TEXT);
  EXPECT_GE(contrast(lum(figures), lum(theme::light_straight(theme::READOUT_BOX))), 4.5);
  EXPECT_GT(ch(figures, IM_COL32_G_SHIFT), ch(figures, IM_COL32_B_SHIFT));
  // Each keeps its hue's order of channels.
  EXPECT_GT(ch(green, IM_COL32_G_SHIFT), ch(green, IM_COL32_B_SHIFT));
  EXPECT_GT(ch(green, IM_COL32_B_SHIFT), ch(green, IM_COL32_R_SHIFT));
  EXPECT_GT(ch(amber, IM_COL32_R_SHIFT), ch(amber, IM_COL32_G_SHIFT));
  EXPECT_GT(ch(amber, IM_COL32_G_SHIFT), ch(amber, IM_COL32_B_SHIFT));
  const ImU32 half = (widgets::GOOD_TEXT & ~IM_COL32_A_MASK) | (128u << IM_COL32_A_SHIFT);
  EXPECT_EQ(theme::light_straight(half) >> IM_COL32_A_SHIFT, 128u) << "alpha is kept";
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
    EXPECT_GE(check_fill(prefs, widgets::SELECTION), 3u);
    // The active dialog's title bar (the toolkit's own colour).
    EXPECT_GE(check_fill(prefs, ImGui::ColorConvertFloat4ToU32(ImVec4(0.16f, 0.29f, 0.48f, 1.00f))), 1u);

    args = {"--light", "--demo", "--transcribe"};
    if (*lang) args.push_back(lang);
    const pngfile::Rgba transcribe = shots::shot(home, args);
    ASSERT_GT(transcribe.width, 0u);
    EXPECT_GE(check_fill(transcribe, widgets::ACCENT), 1u) << "the Transcribe button";
    // The amber download note, between the dialog's title bar and its buttons.
    const std::vector<Patch> title =
        patches(transcribe, theme::light_straight(ImGui::ColorConvertFloat4ToU32(ImVec4(0.16f, 0.29f, 0.48f, 1))));
    const std::vector<Patch> button = patches(transcribe, theme::light_straight(widgets::ACCENT));
    ASSERT_FALSE(title.empty() || button.empty());
    auto widest = [](const std::vector<Patch>& ps) {
      return std::max_element(ps.begin(), ps.end(), [](const Patch& l, const Patch& r) {
               return l.box.x1 - l.box.x0 < r.box.x1 - r.box.x0;
             })->box;
    };
    const shots::Box bar = widest(title), go = widest(button);
    const shots::Box dlg{bar.x0, bar.y1 + 1, bar.x1, go.y0};
    const ImU32 bg = commonest(transcribe, dlg);
    const uint8_t bg_px[3] = {uint8_t(bg >> IM_COL32_R_SHIFT), uint8_t(bg >> IM_COL32_G_SHIFT),
                              uint8_t(bg >> IM_COL32_B_SHIFT)};
    size_t amber = 0;
    double darkest = 1;
    for (size_t y = dlg.y0; y < dlg.y1; ++y)
      for (size_t x = dlg.x0; x <= dlg.x1; ++x) {
        const uint8_t* px = &transcribe.px[(y * transcribe.width + x) * 4];
        if (px[0] < px[1] || px[1] < px[2] + 40 || px[0] < px[2] + 80) continue;
        ++amber;
        darkest = std::min(darkest, luminance(px));
      }
    EXPECT_GT(amber, 300u) << "the note is drawn";
    EXPECT_GE(contrast(darkest, luminance(bg_px)), 4.5) << "the download note";
  }
}

}  // namespace
