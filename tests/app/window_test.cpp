// The program's window under the test display: pictures of the screenshot mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "../support/fixtures.h"
#include "base/pngfile.h"
#include "multitrack/multitrack.h"
#include "shell/theme.h"
#include "view/widgets.h"

namespace {

constexpr ImU32 EMPTY_VIEW = IM_COL32(28, 28, 28, 255);

struct Window : ::testing::Test {
  fixtures::TempDir home;
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }
  platform::process::Output run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), std::string(QUILLON_TEST_BIN_DIR) + "/quillon");
    platform::process::Options o;
    o.timeout_s = 240;
    o.env = {"HOME=" + home.path.string(), "XDG_CONFIG_HOME=" + (home / "cfg"),
             "XDG_DATA_HOME=" + (home / "data"), "XDG_CACHE_HOME=" + (home / "cache"),
             "QUILLON_AUDIO=null"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    auto r = platform::process::run(args, o);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    EXPECT_FALSE(r->timed_out) << "the run must end by itself";
    return *r;
  }
  // The pixel in the middle of the picture, as straight RGB.
  static std::array<uint8_t, 3> middle(const pngfile::Rgba& img) {
    const size_t i = (size_t(img.height / 2) * img.width + img.width / 2) * 4;
    return {img.px[i], img.px[i + 1], img.px[i + 2]};
  }
  static std::array<uint8_t, 3> rgb_of(ImU32 c) {
    return {uint8_t(c >> IM_COL32_R_SHIFT), uint8_t(c >> IM_COL32_G_SHIFT), uint8_t(c >> IM_COL32_B_SHIFT)};
  }
  using Px = std::array<uint8_t, 3>;
  static Px at(const pngfile::Rgba& img, size_t x, size_t y) {
    const size_t i = (y * img.width + x) * 4;
    return Px{img.px[i], img.px[i + 1], img.px[i + 2]};
  }
  // The length of the longest run of `c` along the column x (rows) or the row y,
  // and where it starts.
  static size_t run_down(const pngfile::Rgba& img, size_t x, Px c, size_t* first = nullptr) {
    return longest(img.height, [&](size_t y) { return at(img, x, y) == c; }, first);
  }
  static size_t run_across(const pngfile::Rgba& img, size_t y, Px c, size_t* first = nullptr) {
    return longest(img.width, [&](size_t x) { return at(img, x, y) == c; }, first);
  }
  static size_t longest(size_t n, const std::function<bool(size_t)>& match, size_t* first) {
    size_t best = 0, len = 0, start = 0;
    for (size_t i = 0; i < n; ++i) {
      len = match(i) ? len + 1 : 0;
      if (len == 1) start = i;
      if (len > best) {
        best = len;
        if (first) *first = start;
      }
    }
    return best;
  }
  // Pixels inside a rectangle that are exactly `c`, or that pass a test.
  static size_t count(const pngfile::Rgba& img, size_t x0, size_t y0, size_t x1, size_t y1,
                      const std::function<bool(Px)>& ok) {
    size_t n = 0;
    for (size_t y = y0; y < y1 && y < img.height; ++y)
      for (size_t x = x0; x < x1 && x < img.width; ++x) n += ok(at(img, x, y));
    return n;
  }
  static size_t count(const pngfile::Rgba& img, size_t x0, size_t y0, size_t x1, size_t y1, Px c) {
    return count(img, x0, y0, x1, y1, [c](Px p) { return p == c; });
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
  EXPECT_EQ(middle(*img), rgb_of(EMPTY_VIEW)) << "the central view without a document";
  EXPECT_FALSE(std::filesystem::exists(home / "cfg")) << "a run writes no preferences";
}

TEST_F(Window, LightThemeRecoloursTheFillAndLaterFlagsSaySo) {
  const std::string shot = home / "l.png";
  auto r = run({"--light", "--beats", "--screenshot", shot});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("--beats: no document is open\n"), std::string::npos) << r.err;
  auto img = pngfile::read_rgba(shot);
  ASSERT_TRUE(img.ok());
  const auto fill = rgb_of(EMPTY_VIEW);
  const auto want = rgb_of(theme::light_straight(EMPTY_VIEW));
  EXPECT_NE(want, fill);
  EXPECT_EQ(middle(*img), want);
}

TEST_F(Window, PluginFlagOpensTheUnitInTheEffectWindowOrSaysItIsMissing) {
  struct Case {
    const char* name;
    const char* line;
  };
  const Case cases[] = {{"Parametric Equalizer", "plugin window: open (own interface: false)\n"},
                        {"none", "plugin not found: none\n"}};
  for (const Case& c : cases) {
    const std::string shot = home / "p.png";
    auto r = run({"--demo", "--plugin", c.name, "--screenshot", shot});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
  // A VST 2 plug-in without an editor of its own: its parameters open in the plug-in dialog.
  const std::string vst = std::string(QUILLON_TEST_BIN_DIR) + "/../fx_fixtures/vst2";
  if (!std::filesystem::exists(vst + "/one_out.so")) GTEST_SKIP() << "the VST 2 fixtures are not built";
  auto r = run({"--demo", "--plugin", "one_out", "--screenshot", home / "v.png"}, {"VST_PATH=" + vst});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("plugin window: plain controls\n"), std::string::npos) << r.err;
}

TEST_F(Window, UnwritablePictureEndsWithStatusOne) {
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
  EXPECT_FALSE(std::filesystem::exists(home / "cfg"));
  EXPECT_FALSE(std::filesystem::exists(home / "data"));
}

// The fixed panels at their sizes, read back from the picture: runs of one fill down
// a column and along a row (separator and stroke lines are a point or two).
TEST_F(Window, PanelsAtTheirSizes) {
  const Px menu{38, 38, 38}, top{46, 46, 46}, edit{30, 30, 30}, files{58, 58, 58}, view{28, 28, 28};

  const std::string shot = home / "p.png";
  auto r = run({"--screenshot", shot});
  ASSERT_EQ(r.status, 0) << r.err;
  auto img = pngfile::read_rgba(shot);
  ASSERT_TRUE(img.ok());
  // A column right of the bars' buttons.
  const size_t x = 1150;
  size_t menu_y = 0, top_y = 0, edit_y = 0;
  const size_t menu_h = run_down(*img, x, menu, &menu_y);
  EXPECT_EQ(menu_y, 0u);
  EXPECT_GE(menu_h, 19u);
  EXPECT_NEAR(double(run_down(*img, x, top, &top_y)), 52, 1.0) << "54 high, a stroke point at each edge";
  EXPECT_NEAR(double(top_y), double(menu_h) + 2, 1.0);
  EXPECT_NEAR(double(run_down(*img, x, edit, &edit_y)), 39, 1.0) << "40 high, a separator at its foot";
  EXPECT_NEAR(double(edit_y), double(top_y) + 53, 1.0);
  size_t files_x = 9, view_x = 0, meter_x = 0;
  EXPECT_NEAR(double(run_across(*img, 600, files, &files_x)), 299, 1.0) << "below the drop hint";
  EXPECT_EQ(files_x, 0u);
  // The central view without a document starts 6 points in; its centre line leaves 46
  // points at the right for the scale.
  EXPECT_NEAR(double(run_across(*img, 300, view, &view_x)), 1320 - 300 - 86 - 6, 1.0);
  EXPECT_NEAR(double(view_x), 306, 1.0);
  size_t line_y = 0;
  for (size_t y = 0; y < img->height && !line_y; ++y)
    if (at(*img, x, y) == Px{20, 110, 20}) line_y = y;
  ASSERT_GT(line_y, 0u);
  EXPECT_NEAR(double(run_across(*img, line_y, Px{20, 110, 20})), 1320 - 300 - 86 - 6 - 46, 1.0);
  // The meter: 86 wide at the right, its well from 5 points in; its bottom strip shows the fill.
  EXPECT_NEAR(double(run_across(*img, 779, edit, &meter_x)), 85, 1.0) << "between the well and the buttons";
  EXPECT_NEAR(double(meter_x), 1320 - 85, 1.0);
  EXPECT_EQ(at(*img, 1320 - 86 + 5 + 2, 400), (Px{24, 24, 24})) << "the meter's well";
  // Full-scale segments are unlit at silence: the top segment is a dim red.
  const Px dim_red = at(*img, 1320 - 86 + 15 + 4, 820 - 54 - size_t((820 - 54 - (double(edit_y) + 40 + 30)) * 59.5 / 60));
  EXPECT_LT(dim_red[0], 220 / 2);
  EXPECT_GT(dim_red[0], dim_red[1]);

  // In the multitrack mode the central panel starts with its 34-point toolbar strip.
  const std::string multi = home / "m.png";
  r = run({"--demo", "--multitrack", "--screenshot", multi});
  ASSERT_EQ(r.status, 0) << r.err;
  img = pngfile::read_rgba(multi);
  ASSERT_TRUE(img.ok());
  // The timeline's lanes below share the strip's fill: measure the first run.
  size_t strip_y = 0;
  while (strip_y < img->height && at(*img, 1200, strip_y) != Px{40, 40, 40}) ++strip_y;
  size_t strip_h = 0;
  while (strip_y + strip_h < img->height && at(*img, 1200, strip_y + strip_h) == Px{40, 40, 40}) ++strip_h;
  EXPECT_NEAR(double(strip_h), 34, 1.0) << "right of the toolbar's buttons";
  EXPECT_NEAR(double(strip_y), double(edit_y) + 40 + 4, 1.0) << "inside the central panel's top margin";
}

// The demonstration session's timeline: the ruler, the selected track's lane and
// header (the last track), the others, the palette strips in track order, the playhead.
TEST_F(Window, TimelineColours) {
  const std::string shot = home / "t.png";
  auto r = run({"--demo", "--multitrack", "--screenshot", shot});
  ASSERT_EQ(r.status, 0) << r.err;
  auto img = pngfile::read_rgba(shot);
  ASSERT_TRUE(img.ok());
  // Rows of 128 from y = 179; headers from x = 307, lanes from 521.
  EXPECT_EQ(at(*img, 1210, 158), (Px{30, 30, 30})) << "ruler";
  EXPECT_EQ(at(*img, 1200, 600), (Px{48, 48, 48})) << "selected lane";
  EXPECT_EQ(at(*img, 500, 663), (Px{70, 70, 70})) << "selected header";
  EXPECT_EQ(at(*img, 1200, 250), (Px{40, 40, 40})) << "lane";
  EXPECT_EQ(at(*img, 500, 279), (Px{58, 58, 58})) << "header";
  for (size_t t = 0; t < 4; ++t) {
    const multitrack::Color c = multitrack::PALETTE[t];
    EXPECT_EQ(at(*img, 309, 243 + 128 * t), (Px{c[0], c[1], c[2]})) << "strip " << t;
  }
  size_t head = 0;
  for (size_t x = 521; x < 1234 && !head; ++x)
    if (at(*img, x, 750) == Px{255, 96, 80}) head = x;
  EXPECT_GT(head, 521u) << "playhead";
}

// The bars and the side bar in both modes, read back from the pictures by their
// fills: the current file's row, the time read-out, the mode switch, the boxes.
TEST_F(Window, BarsAndSideBarInBothModes) {
  const std::string ed = home / "e.png", mt = home / "mt.png";
  auto r = run({"--demo", "--screenshot", ed});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"--demo", "--multitrack", "--screenshot", mt});
  ASSERT_EQ(r.status, 0) << r.err;
  auto e = pngfile::read_rgba(ed), m = pngfile::read_rgba(mt);
  ASSERT_TRUE(e.ok() && m.ok());
  const Px top{46, 46, 46}, edit{30, 30, 30}, row_fill{68, 68, 68}, white{255, 255, 255};
  size_t top_y = 0, edit_y = 0;
  run_down(*e, 1150, top, &top_y);
  run_down(*e, 1150, edit, &edit_y);

  // The current document's row: 66 high, the white mark at its left 8 shorter.
  size_t row_y = 0;
  EXPECT_NEAR(double(run_down(*e, 250, row_fill, &row_y)), 66, 1.0);
  EXPECT_GT(row_y, edit_y + 40 + 28) << "below the list's header";
  size_t mark_y = 0;
  EXPECT_NEAR(double(run_down(*e, 1, white, &mark_y)), 58, 1.0);
  EXPECT_NEAR(double(mark_y), double(row_y) + 4, 1.0);
  // In the multitrack mode no row is current.
  EXPECT_LT(run_down(*m, 250, row_fill), 10u);

  // The time read-out in the top bar: at most 380 wide at this window width.
  size_t box_y = 0;
  for (size_t y = top_y; y < top_y + 54 && !box_y; ++y)
    if (at(*e, 700, y) == Px{26, 30, 28}) box_y = y;
  ASSERT_GT(box_y, top_y);
  EXPECT_NEAR(double(run_across(*e, box_y + 1, Px{26, 30, 28})), 376, 5.0);

  // The mode switch's lit half moves from "Editor" to "Multitrack".
  const Px lit{44, 124, 84};
  size_t ed_x = 0, mt_x = 0;
  // Along a row above the labels.
  EXPECT_GT(run_across(*e, edit_y + 12, lit, &ed_x), 70u);
  EXPECT_GT(run_across(*m, edit_y + 12, lit, &mt_x), 70u);
  EXPECT_NEAR(double(mt_x), double(ed_x) + 84, 2.0);

  // The multitrack toolbar's "− Track" label has its own colour (255, 150, 140),
  // blended with the button's fill at the glyphs' edges; the other labels are grey.
  auto reddish = [](Px p) { return p[0] > 150 && p[0] - p[1] > 50 && p[0] - p[2] > 50; };
  EXPECT_GT(count(*m, 306, edit_y + 44, 1234, edit_y + 44 + 34, reddish), 20u);
  EXPECT_EQ(count(*e, 306, edit_y + 44, 1234, edit_y + 44 + 34, reddish), 0u) << "no toolbar in the editor";

  // The properties area: the selection box's time fields, the clip box's sliders.
  const size_t props = 820 - 188;
  EXPECT_GT(count(*e, 0, props, 300, 820, Px{68, 68, 72}), 1000u) << "time fields";
  EXPECT_GT(count(*m, 0, props, 300, 820, Px{34, 34, 34}), 1000u) << "sliders";
}

}  // namespace

// ------------------------------------------------ beat and video windows

// The window whose title bar is the first run of the active title colour from
// the top, inside the central view: its left edge and the title's row.
struct Found {
  size_t x = 0, y = 0, w = 0;
};
static std::optional<Found> titled_window(const pngfile::Rgba& img) {
  const std::array<uint8_t, 3> title{41, 74, 122};
  for (size_t y = 120; y < img.height; ++y) {
    size_t first = 0, len = 0;
    for (size_t x = 300; x < img.width; ++x) {
      const size_t i = (y * img.width + x) * 4;
      if (std::array<uint8_t, 3>{img.px[i], img.px[i + 1], img.px[i + 2]} == title) {
        if (len++ == 0) first = x;
      } else if (len >= 200) {
        break;
      } else {
        len = 0;
      }
    }
    if (len >= 200) return Found{first, y, len};
  }
  return std::nullopt;
}

struct BeatShots : Window {
  void SetUp() override {
    Window::SetUp();
    if (IsSkipped()) return;
    if (!fixtures::on_path("sox")) GTEST_SKIP() << "no sox";
    clicks = home / "c.wav";
    ASSERT_TRUE(fixtures::ok({"sox", "-n", "-r", "44100", clicks, "synth", "0.01", "sine", "1000", "pad", "0",
                              "0.49", "repeat", "29"}));
  }
  std::string clicks;
};

TEST_F(BeatShots, DetectBeatsWindowOverTheFile) {
  const std::string shot = home / "b.png";
  auto r = run({"--open", clicks, "--beats", "--screenshot", shot});
  ASSERT_EQ(r.status, 0) << r.err;
  auto img = pngfile::read_rgba(shot);
  ASSERT_TRUE(img.ok());
  auto w = titled_window(*img);
  ASSERT_TRUE(w) << "no window over the view";
  // Its Apply button is enabled: the confirm blue inside the window.
  EXPECT_GT(count(*img, w->x, w->y, w->x + w->w, w->y + 400, Px{24, 106, 210}), 1000u);
}

// Bar tags along the top of the waveform: one blue tag per bar, every 2 s.
TEST_F(BeatShots, MarkedFileShowsBarTags) {
  const std::string shot = home / "m.png", plain = home / "p.png";
  auto r = run({"--open", clicks, "--beats-mark", "--screenshot", shot});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run({"--open", clicks, "--screenshot", plain}).status, 0);
  auto img = pngfile::read_rgba(shot), before = pngfile::read_rgba(plain);
  ASSERT_TRUE(img.ok() && before.ok());
  const Px tag{64, 150, 255};
  // The row through the tags' square part, just under the waveform's top edge.
  size_t row = 0, best = 0;
  for (size_t y = 120; y < 300; ++y) {
    size_t n = count(*img, 300, y, 1200, y + 1, tag);
    if (n > best) best = n, row = y;
  }
  EXPECT_EQ(count(*before, 300, 120, 1200, 300, tag), 0u);
  // Tags 11 px wide, one per bar: runs of the tag colour along the row.
  size_t tags = 0, len = 0;
  for (size_t x = 300; x < 1200; ++x) {
    len = at(*img, x, row) == tag ? len + 1 : 0;
    tags += len == 8;
  }
  EXPECT_EQ(tags, 8u) << "row " << row;
}

TEST_F(Window, VideoWithThreeTracksShowsItsWindow) {
  if (!fixtures::on_path("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const std::string mov = home / "three.mov";
  std::vector<std::string> v = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=32x32:d=3:r=25"};
  for (int f : {300, 400, 500}) v.insert(v.end(), {"-f", "lavfi", "-i", fmt::format("sine=f={}:r=48000:d=3", f)});
  v.insert(v.end(), {"-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:a", "-c:v", "mpeg4", "-c:a",
                     "pcm_s24le", "-timecode", "01:00:00:00", mov});
  ASSERT_TRUE(fixtures::ok(v));
  const std::string shot = home / "v.png";
  auto r = run({"--open", mov, "--screenshot", shot});
  ASSERT_EQ(r.status, 0) << r.err;
  auto img = pngfile::read_rgba(shot);
  ASSERT_TRUE(img.ok());
  auto w = titled_window(*img);
  ASSERT_TRUE(w) << "no window over the view";
  // Ticked boxes and the chosen radio button carry the check colour: three
  // boxes stacked, then the choice below them.
  const Px check{66, 150, 250};
  size_t marks = 0;
  bool in = false;
  for (size_t y = w->y; y < w->y + 300 && y < img->height; ++y) {
    bool hit = count(*img, w->x, y, w->x + 60, y + 1, check) > 0;
    marks += hit && !in;
    in = hit;
  }
  EXPECT_EQ(marks, 4u);
  // The timecode line in its green (text is smoothed: green well above the rest).
  EXPECT_GT(count(*img, w->x, w->y, w->x + w->w, w->y + 100,
                  [](Px p) { return p[1] > p[0] + 60 && p[1] > p[2] + 40; }),
            100u);
}
