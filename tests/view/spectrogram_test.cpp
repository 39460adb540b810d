// The spectrogram picture: bin rows, colour ramp, columns and their centres,
// the cache key; and, in a real window, the picture, waveform, rulers and the
// time read-out as painted.
#include "view/spectrogram.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "../support/fixtures.h"
#include "core/audio.h"
#include "base/pngfile.h"
#include "core/wave_peaks.h"
#include "gui/screenshot.h"
#include "gui/window.h"
#include "view/ruler.h"
#include "view/time_display.h"
#include "view/wave_draw.h"
#include "view/widgets.h"

namespace {

using Rgb = std::array<uint8_t, 3>;
// The two ends of the colour ramp: kBg is what level 0, negative levels and NaN give, kTop is
// level 1 and anything above it.
constexpr Rgb kBg{10, 12, 30};
constexpr Rgb kTop{255, 255, 220};

// The bin counts cycles per 512 samples, so a whole number puts the tone on the centre of that
// bin; bin 12 repeats about every 42.7 samples.
std::vector<float> tone(size_t n, double bin, float amp = 1) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = amp * float(std::sin(2 * M_PI * bin * double(i) / 512));
  return s;
}

Rgb px(const std::vector<uint8_t>& pic, uint32_t w, uint32_t col, uint32_t row) {
  const uint8_t* p = pic.data() + (size_t(wave::SPEC_ROWS - 1 - row) * w + col) * 4;
  return {p[0], p[1], p[2]};
}

TEST(Spectrogram, RowsShowBinsLowFrequenciesWidest) {
  for (uint32_t r = 0; r <= 11; ++r) EXPECT_EQ(wave::spec_bin(r), 1u) << r;
  EXPECT_EQ(wave::spec_bin(12), 2u);
  // Rows 45 and 46 share bin 12, which is why the picture tests below play bin 12 and look at
  // these two rows.
  EXPECT_EQ(wave::spec_bin(45), 12u);
  EXPECT_EQ(wave::spec_bin(46), 12u);
  EXPECT_EQ(wave::spec_bin(64), 22u);
  EXPECT_EQ(wave::spec_bin(128), 74u);
  EXPECT_EQ(wave::spec_bin(255), 254u);
}

TEST(Spectrogram, ColourRamp) {
  // Between its stops the ramp is linear: 0.15 lies halfway from 0 to 0.3, so red is (10 + 70) / 2
  // = 40, green 16 and blue 75.
  struct Case {
    float t;
    Rgb want;
  } cases[] = {{0, kBg},           {-1, kBg},          {0.3f, {70, 20, 120}}, {0.15f, {40, 16, 75}},
               {0.55f, {200, 40, 70}}, {0.8f, {250, 180, 40}}, {1, kTop},   {2, kTop},
               {NAN, kBg}};
  for (const Case& c : cases) EXPECT_EQ(wave::spec_colour(c.t), c.want) << c.t;
}

TEST(Spectrogram, FullScaleSineLightsItsRowsSilenceStaysDark) {
  const std::vector<float> s = tone(20000, 12);
  // 100 columns of 100 frames cover the first 10000 of 20000 frames, so the sampled columns lie
  // well inside the tone.
  const std::vector<uint8_t> pic = wave::spec_picture(s, 0, 100, 100);
  ASSERT_EQ(pic.size(), 100u * 256 * 4);
  for (uint32_t col : {10u, 50u, 90u}) {
    const Rgb a = px(pic, 100, col, 45), b = px(pic, 100, col, 46);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(a[i], kTop[i], 3) << col;
      EXPECT_NEAR(b[i], kTop[i], 3) << col;
    }
    EXPECT_LT(px(pic, 100, col, 128)[0], 100) << col;  // far from the tone
  }
  const std::vector<float> quiet(20000, 0.0f);
  const std::vector<uint8_t> dark = wave::spec_picture(quiet, 0, 100, 100);
  // Steps of 17 reach both the bottom row 0 and the top row 255.
  for (uint32_t r = 0; r < 256; r += 17) EXPECT_EQ(px(dark, 100, 40, r), kBg);
}

TEST(Spectrogram, ColumnCentresBeforeAndAfterTheSound) {
  const std::vector<float> s = tone(1000, 40, 0.5f);
  // A view from −500 at 10 frames per point: centres below 0 stay background.
  const std::vector<uint8_t> a = wave::spec_picture(s, -500, 10, 200);
  // A column's centre is start + (column + 0.5) × frames per column: −500 + 49.5 × 10 = −5, while
  // column 60 lies at 105, inside the sound.
  EXPECT_EQ(px(a, 200, 49, wave::spec_bin(0) + 100), kBg);  // centre −5
  EXPECT_NE(px(a, 200, 60, 112), kBg);                      // row 112 shows bin 40 … around it
  // A lane 2000 points wide gets 1600 columns, each 1.25 points of the view.
  EXPECT_EQ(wave::spec_columns(2000), 1600u);
  // A width below one point, or NaN, still yields one column, so a picture is never empty.
  EXPECT_EQ(wave::spec_columns(0.5f), 1u);
  EXPECT_EQ(wave::spec_columns(NAN), 1u);
  const std::vector<uint8_t> b = wave::spec_picture(s, 0, 1, 2000);
  ASSERT_EQ(b.size(), 1600u * 256 * 4);
  // At 1.25 frames per column, column 799 is centred on 999.375 and column 800 on 1000.625, just
  // either side of the end.
  EXPECT_NE(px(b, 1600, 799, 112), kBg);  // centre 999
  EXPECT_EQ(px(b, 1600, 800, 112), kBg);  // centre 1000, the end
}

TEST(Spectrogram, KeyIgnoresSubFrameScrollOnly) {
  const wave::SpecKey k = wave::spec_key(3, 7, 0, 1000.2, 12.5, 800);
  // The start frame is cut down, not rounded: 1000.2 and 1000.7 both count as 1000, where rounding
  // would make the second 1001.
  EXPECT_EQ(wave::spec_key(3, 7, 0, 1000.7, 12.5, 800), k);   // half a frame
  EXPECT_NE(wave::spec_key(3, 7, 0, 1001.0, 12.5, 800), k);   // a whole frame
  EXPECT_NE(wave::spec_key(3, 7, 0, 1000.2, 12.25, 800), k);  // zoom
  EXPECT_NE(wave::spec_key(3, 8, 0, 1000.2, 12.5, 800), k);   // an edit
  EXPECT_NE(wave::spec_key(3, 7, 1, 1000.2, 12.5, 800), k);   // another channel
  EXPECT_NE(wave::spec_key(4, 7, 0, 1000.2, 12.5, 800), k);   // another document
  EXPECT_NE(wave::spec_key(3, 7, 0, 1000.2, 12.5, 801), k);   // wider lane
  EXPECT_EQ(wave::spec_key(3, 7, 0, 1000.2, 12.5, 1700), wave::spec_key(3, 7, 0, 1000.2, 12.5, 1800));
}

// ---------------------------------------------------------------- in a window

namespace fs = std::filesystem;
namespace win = gui::window;

// Corners in screen points, stored by the ui callback on each frame so that the pixel checks after
// the loop know where things were drawn.
struct Lanes {
  ImVec2 spec_min, spec_max, bars_min, bars_max, tdisp_min;
};

TEST(WaveViewWindow, PaintsPictureWaveRulersAndReadout) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
  win::Options o;
  o.focus = false;
  o.vsync = false;
  auto h = win::open(o);
  ASSERT_TRUE(h.ok()) << h.error();
  auto host = std::move(*h);
  widgets::setup_style(ImGui::GetStyle());

  // Long enough for the widest view that is checked: 1000 points at 150 frames each use 150000
  // frames.
  const std::vector<float> s = tone(200'000, 12);
  const wave::Peaks pk = wave::Peaks::build(audio::Buffer{{audio::Plane(s.begin(), s.end())}, 44100});
  wave::SpecCache cache;
  fixtures::TempDir dir;
  gui::screenshot::Shot shot;
  shot.path = dir / "view.png";
  shot.exit_on_timeout = false;
  shot.capture_frame = 5;
  Lanes l;
  std::optional<gui::screenshot::Outcome> done;
  ImTextureID first_tex = nullptr;
  win::App app;
  app.logic = [&](win::Host& hh) {
    // Once there is an outcome no further step is taken, so the first result stands.
    if (done) return;
    const auto r = gui::screenshot::step(hh, shot, hh.frame());
    if (r != gui::screenshot::Outcome::Pending) done = r;
  };
  app.ui = [&](win::Host&) {
    ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::Begin("v", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 o0 = ImGui::GetCursorScreenPos();
    time_display::Shown shown{3723.4567, 44100, 2, false, false, "Decimal"};
    l.tdisp_min = o0;
    time_display::draw(260, shown);
    // The items are stacked by fixed offsets from o0 without overlapping, so each pixel read later
    // belongs to one item.
    l.bars_min = ImVec2(o0.x, o0.y + 50);
    l.bars_max = ImVec2(o0.x + 1000, o0.y + 170);
    dl->AddRectFilled(l.bars_min, l.bars_max, widgets::rgb(20, 20, 20));
    // The 150 frames under each point hold about 3.5 cycles of the tone, so every point spans its
    // full swing and the band is solid. The highlight is given in screen x, here 300 to 500 points
    // into the lane.
    wave::draw_channel(dl, l.bars_min, l.bars_max, s, pk.blocks[0], widgets::rgb(90, 200, 140),
                       std::pair{o0.x + 300.f, o0.x + 500.f}, 0, 150, 1, widgets::rgb(240, 240, 240));
    editor::draw_bottom_ruler(0, 150, dl, ImVec2(o0.x, o0.y + 170), ImVec2(o0.x + 1000, o0.y + 194),
                              44100);
    const ImVec2 line_min(o0.x, o0.y + 200), line_max(o0.x + 1000, o0.y + 280);
    dl->AddRectFilled(line_min, line_max, widgets::rgb(20, 20, 20));
    // At 0.1 frames per point samples lie ten points apart, the opposite extreme to the bars
    // above.
    wave::draw_channel(dl, line_min, line_max, s, pk.blocks[0], widgets::rgb(90, 200, 140),
                       std::nullopt, 0, 0.1, 1, widgets::rgb(240, 240, 240));
    l.spec_min = ImVec2(o0.x, o0.y + 300);
    // 256 points tall, one for each row of the picture.
    l.spec_max = ImVec2(o0.x + 1000, o0.y + 556);
    wave::draw_spectrogram(dl, cache, l.spec_min, l.spec_max, s, 1, 1, 0, 0, 100);
    if (!first_tex) first_tex = cache.tex;
    wave::draw_ruler(dl, ImVec2(o0.x, o0.y + 570), ImVec2(o0.x + 1000, o0.y + 594), 44100,
                     widgets::rgb(30, 30, 30), widgets::rgb(200, 200, 200), 0, 441);
    ImGui::End();
  };
  int frames = 0;
  while (win::run_frame(*host, app) && frames < 300) ++frames;
  ASSERT_EQ(done, gui::screenshot::Outcome::Saved);
  EXPECT_TRUE(first_tex);
  EXPECT_EQ(cache.tex, first_tex);  // an unchanged view paints the cached picture
  // Copied before the pixel checks, so the picture is kept even when one of them fails.
  if (const char* keep = std::getenv("QUILLON_KEEP_SHOT")) fs::copy_file(shot.path, keep, fs::copy_options::overwrite_existing);

  auto img = pngfile::read_rgba(shot.path);
  ASSERT_TRUE(img.ok()) << img.error();
  const float ppp = host->pixels_per_point();
  auto at = [&](float x, float y) {
    // Points become pixels through the window's scale. Unlike px, y runs downwards from the top
    // here.
    const uint8_t* p = img->px.data() + (size_t(y * ppp) * img->width + size_t(x * ppp)) * 4;
    return Rgb{p[0], p[1], p[2]};
  };
  // Rows 45 and 46 of the picture (bin 12) are the brightest colour; the top is dark.
  const float lane_h = l.spec_max.y - l.spec_min.y;
  // Row 45 spans 45 to 46 rows up from the lane's bottom edge, so 45.5 hits its middle.
  const Rgb lit = at(l.spec_min.x + 500, l.spec_max.y - 45.5f * lane_h / 256);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(lit[i], kTop[i], 12) << i;
  EXPECT_LT(at(l.spec_min.x + 500, l.spec_min.y + 3)[0], 120);
  // The full-scale tone fills the bar lane's band; the highlight is lighter.
  const float mid = (l.bars_min.y + l.bars_max.y) / 2;
  // 100.5 lies outside the highlight and 400.5 inside it; the half aims at the middle of a point.
  EXPECT_EQ(at(l.bars_min.x + 100.5f, mid), (Rgb{90, 200, 140}));
  EXPECT_EQ(at(l.bars_min.x + 400.5f, mid), (Rgb{240, 240, 240}));
  EXPECT_EQ(at(l.bars_min.x + 100.5f, l.bars_min.y + 1), (Rgb{20, 20, 20}));  // above the band
  // The read-out's box.
  EXPECT_EQ(at(l.tdisp_min.x + 3, l.tdisp_min.y + 18), (Rgb{26, 30, 28}));
}

}  // namespace
