// The effect windows' building blocks without a window, driven by synthetic
// pointer input: rows, tab bars, graphic equalisers, the response plot and the
// footer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../support/drawn_text.h"
#include "../support/gui_harness.h"
#include "base/i18n.h"
#include "fx/fx_widgets.h"
#include "fx/fx_window.h"
#include "view/widgets.h"

using namespace fx_ui;
using widgets::rgb;

namespace {

using harness::painted_box;

// The language is global, so TearDown puts English back even when a failed assertion ends a test
// while French is set.
struct Widgets : harness::Gui {
  void SetUp() override {
    harness::Gui::SetUp();
    resize(1400, 900);
    frame([] {});
  }
  void TearDown() override {
    i18n::LANG = i18n::Lang::En;
    harness::Gui::TearDown();
  }
};

// ---------------------------------------------------------------- rows

TEST_F(Widgets, RowWidthsComeFromTheStoreElseTheDefaults) {
  float v = 0;
  // The closure reads the stored widths each time it draws, so one body serves both cases.
  auto body = at_origin([&] { row("Gain", &v, -24, 24, false, "LEFT", "RIGHT", "MID", "dB", 1); });
  struct Case {
    std::optional<std::pair<float, float>> stored;
    float label_w, slider_w;
  } cases[] = {{std::nullopt, 110, 290}, {std::pair{150.0f, 200.0f}, 150, 200}};
  for (const Case& c : cases) {
    set_row_widths(c.stored);
    frame(body);
    auto left = drawn::find("LEFT"), right = drawn::find("RIGHT"), mid = drawn::find("MID");
    ASSERT_TRUE(left && right && mid);
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    // The left caption starts where the slider does: after the label column and one item spacing.
    // With the defaults the middle caption is then centred 290 / 2 = 145 points further right.
    EXPECT_NEAR(left->min.x - o.x, c.label_w + gap, 1.5f);
    EXPECT_NEAR(right->max.x - left->min.x, c.slider_w, 1.5f) << "captions span the slider";
    EXPECT_NEAR(mid->center().x, left->min.x + c.slider_w / 2, 1.5f);
    EXPECT_LT(left->max.y - left->min.y, drawn::find("Gain")->max.y - drawn::find("Gain")->min.y)
        << "smaller than the 15-point label";
    EXPECT_EQ(left->col, CAPTION);
    EXPECT_TRUE(drawn::shows("Gain"));
  }
  // Stored widths outlast the test. Clearing them brings back 110 and 290, which the row tests
  // below count on when they work out where to click.
  set_row_widths(std::nullopt);
  EXPECT_EQ(row_widths(), (std::pair{110.0f, 290.0f}));
}

TEST_F(Widgets, RowSliderIsLogarithmicWhenAskedAndFillsItsRail) {
  float v = 25;
  bool log = true;
  auto body = at_origin([&] {
    ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, ACCENT);
    row("Speed", &v, 25, 400, log, "Slower", "Faster", "100 %", "%", 0);
    ImGui::PopStyleColor();
  });
  frame(body);
  auto left = drawn::find("Slower");
  ASSERT_TRUE(left);
  // Half of the default 290-point slider is 145, so this point is its middle; 9 points down lies
  // within the row's height.
  const float x_mid = left->min.x + 145, y = o.y + 9;
  click({x_mid, y}, body);
  // On a log scale the middle is the geometric mean, √(25 · 400) = 100, while the linear middle
  // checked further down is (25 + 400) / 2 = 212.5. The tolerances leave room for the handle's
  // width and whole-point pointer positions.
  EXPECT_NEAR(v, 100, 6) << "the middle of 25…400 on a log scale";
  auto fill = painted_box(ACCENT);
  ASSERT_TRUE(fill);
  EXPECT_NEAR(fill->mn.x, left->min.x, 1.5f);
  EXPECT_NEAR(fill->mx.x, x_mid, 8) << "filled up to the handle";
  log = false;
  click({x_mid, y}, body);
  EXPECT_NEAR(v, 212.5f, 8) << "linear";
}

TEST_F(Widgets, PercentRowEditsTheFractionThroughItsPercentage) {
  float blend = 0.5f;
  auto body = at_origin([&] { percent_row("Blend", &blend, 0, 100, "Dry", "Wet", ""); });
  frame(body);
  bool fifty = false;
  // Compares whole runs of text, so a longer number that merely contains 50 would not pass.
  for (const drawn::Run& r : drawn::runs()) fifty |= r.text == "50";
  EXPECT_TRUE(fifty) << "shown as percent";
  auto dry = drawn::find("Dry");
  ASSERT_TRUE(dry);
  // A quarter of the way along the 290-point slider is 25 %, which has to come back as the
  // fraction 0.25.
  click({dry->min.x + 290 * 0.25f, o.y + 9}, body);
  EXPECT_NEAR(blend, 0.25f, 0.03f);
  const float kept = blend;
  frame(body);
  // Compared exactly: the row shows a rounded percentage but may write it back only on an edit.
  // Otherwise a stored 0.2534 would turn into 0.25 just by being displayed.
  EXPECT_EQ(blend, kept) << "drawing alone does not round the stored value";
}

// ---------------------------------------------------------------- tab bars

// A segment is as wide as its English label gives (9 points a letter, and 22),
// or wider when the label shown is longer ("Réverbération"), so every label
// fits inside its own segment.
TEST_F(Widgets, SegmentsFitTheirLabelsInBothLanguages) {
  const std::vector<std::vector<const char*>> bars = {
      {"Compressor", "Expander", "Limiter", "Noise Gate", "Hard Limiter"},
      {"Delay", "Flanger", "Chorus", "Reverb", "Vibrato"}};
  for (const std::vector<const char*>& labels : bars)
    for (i18n::Lang lang : {i18n::Lang::En, i18n::Lang::Fr}) {
      i18n::LANG = lang;
      SCOPED_TRACE(std::string(labels[0]) + (lang == i18n::Lang::Fr ? ", French" : ", English"));
      size_t tab = 0;
      auto body = at_origin([&] { seg_tabs(labels, tab); });
      std::vector<float> widths;
      float total = 0;
      for (const char* l : labels) {
        // Each width is worked out independently of seg_tabs. "Delay" has five letters, so it gets
        // at least 5 · 9 + 22 = 67 points, and more only if the translated text at size 14 is
        // wider than 45. The letter count comes from the English label in both languages.
        widths.push_back(std::max(9.0f * float(std::strlen(l)), widgets::text_size(i18n::tr(l), 14).x) + 22);
        EXPECT_GE(widths.back(), 9.0f * float(std::strlen(l)) + 22);
        total += widths.back();
      }
      frame(body);
      const float avail = 1400 - 2 * ImGui::GetStyle().WindowPadding.x;
      // The bar is centred by the sum of its segment widths alone, without the 1-point gaps, and
      // its start is rounded to 1/32 of a point. The edge clicks below depend on this exact start.
      const float start = o.x + std::round((avail - total) / 2 * 32) / 32;
      // Each segment takes the pointer exactly over its own width; the point
      // between two segments belongs to neither. The toolkit puts the pointer on
      // whole points.
      float x = start;
      for (size_t t = 0; t < labels.size(); ++t) {
        const float w = widths[t];
        // These are the first and last whole points inside the segment. Taking off 0.001 keeps the
        // right edge exclusive: a segment that ends exactly at 200 is last hit at 199.
        for (float at : {std::ceil(x), std::floor(x + w - 0.001f)}) {
          tab = labels.size() - 1 - t;
          click({at, o.y + 13}, body);
          EXPECT_EQ(tab, t) << labels[t] << " at " << at - x;
        }
        tab = t;
        // The gap is 1 point wide, so rounding the segment's right edge up always lands inside it.
        // With tab already at t, a click taken by the next segment would show as a change.
        click({std::ceil(x + w), o.y + 13}, body);
        EXPECT_EQ(tab, t) << "the gap after " << labels[t];
        click({x + 2, std::ceil(o.y + 26)}, body);
        EXPECT_EQ(tab, t) << "below the bar";
        // The label's letters lie inside the segment, clear of its edges.
        const std::optional<drawn::Run> r = drawn::find(i18n::tr(labels[t]));
        ASSERT_TRUE(r) << labels[t];
        EXPECT_GE(r->min.x, x + 4) << labels[t];
        EXPECT_LE(r->max.x, x + w - 4) << labels[t];
        // Steps over the segment and the 1-point gap to the next one's left edge.
        x += w + 1;
      }
    }
  // The inner loop ends on French, so the translation is still active here. This makes sure the
  // French passes measured a different label and did not merely repeat the English ones.
  EXPECT_STRNE(i18n::tr("Reverb"), "Reverb") << "the French label differs";
  i18n::LANG = i18n::Lang::En;
}

TEST_F(Widgets, ClickingASegmentSelectsIt) {
  const char* labels[] = {"Delay", "Flanger", "Chorus", "Reverb", "Vibrato"};
  size_t tab = 1;
  auto body = at_origin([&] { seg_tabs(labels, tab); });
  frame(body);
  auto chorus = drawn::find("Chorus");
  ASSERT_TRUE(chorus);
  click(chorus->center(), body);
  EXPECT_EQ(tab, 2u);
  EXPECT_EQ(drawn::find("Chorus")->col, widgets::ON_FILL) << "the chosen label stays white on the accent in the light theme";
  auto on = painted_box(ACCENT);
  // The label's box was taken before the click, which works because choosing a segment does not
  // move it. The accent fill has to reach past the label on both sides.
  ASSERT_TRUE(on);
  EXPECT_LT(on->mn.x, chorus->min.x);
  EXPECT_GT(on->mx.x, chorus->max.x);
  EXPECT_TRUE(painted_box(SEG_OFF)) << "the other segments";
}

// ---------------------------------------------------------------- group

TEST_F(Widgets, GroupFillsTheWidthAndGrowsWithItsContent) {
  // The second argument is a minimum content height. With 0 the 40-point content decides, and with
  // 130 the minimum wins over the same 40 points.
  auto body = at_origin([&] {
    group([] { ImGui::Dummy(ImVec2(100, 40)); }, 0);
    group([] { ImGui::Dummy(ImVec2(100, 40)); }, 130);
  });
  frame(body);
  auto fill = painted_box(PANEL_FILL);
  ASSERT_TRUE(fill);
  const float avail = 1400 - 2 * ImGui::GetStyle().WindowPadding.x;
  // The painted box lies half a point inside the frame on each side, hence the 1 added to its
  // width and height and the 0.5 taken from its top.
  EXPECT_NEAR(fill->w() + 1, avail, 0.01f);
  EXPECT_NEAR(fill->mn.y - 0.5f, o.y, 0.01f);
  // Two frames: 40 + 28 high, then 130 + 28, one item spacing apart.
  EXPECT_NEAR(fill->h() + 1, 68 + ImGui::GetStyle().ItemSpacing.y + 158, 0.01f);
  EXPECT_TRUE(painted_box(PANEL_LINE));
}

// ---------------------------------------------------------------- equalisers

TEST(FmtHz, ShortLabels) {
  struct Case {
    float hz;
    const char* text;
  } cases[] = {{20, "20"},        {31.5f, "31.5"}, {125, "125"},  {999.97f, "1000"}, {1000, "1k"},
               {1250, "1.25k"},   {1600, "1.6k"},  {3150, "3.15k"}, {10000, "10k"},  {12500, "12.5k"},
               {16000, "16k"},    {630, "630"}};
  // The k form begins at exactly 1000 and goes by the value before rounding: 999.97 rounds to 1000
  // but is still written out in full, while 1250 keeps two decimals as 1.25k.
  for (const Case& c : cases) EXPECT_EQ(fmt_hz(c.hz), c.text) << c.hz;
}

TEST_F(Widgets, GraphicColumnsResetOnDoubleClickIncludingGain) {
  for (size_t n : {11u, 31u}) {
    std::vector<float> gains(n, 6.0f);
    // The overall gain is a separate value with its own column, so a reset there has to work
    // without touching the bands.
    float band = -4;
    auto body = at_origin([&] { vertical_eq(gains, band); });
    frame(body);
    EXPECT_EQ(drawn::shows("31.5"), n == 31) << "labels follow the band count";
    EXPECT_TRUE(drawn::shows("20k"));
    auto label = drawn::find(n == 31 ? "25" : "40");  // the second band
    ASSERT_TRUE(label);
    // The label gives the column's x position, and 100 points down lies on its slider. The first
    // band must keep its 6 dB, which shows that only the column under the pointer is reset.
    double_click({label->center().x, o.y + 100}, body);
    EXPECT_EQ(gains[1], 0.0f) << n;
    EXPECT_EQ(gains[0], 6.0f);
    auto gain = drawn::find("Gain");
    ASSERT_TRUE(gain);
    double_click({gain->center().x, o.y + 60}, body);
    EXPECT_EQ(band, 0.0f);
    // One click at the top of a slider is +20 dB.
    click({label->center().x, o.y + 1}, body);
    EXPECT_NEAR(gains[1], 20, 0.5f);
  }
}

// The closure works on the fixture's own b31 and gains, so tests change them between frames and
// read back what the panel wrote to them.
struct UnitGraphic : Widgets {
  bool b31 = true;
  std::vector<float> gains;
  std::function<void()> body = at_origin([this] { unit_graphic(b31, gains); });
  // Band positions and the plot's vertical span for the allocated area at o.
  float band_x(size_t i) const {
    const size_t n = b31 ? 31 : 10;
    // The plot runs from 60 to 660 points, so P is 600, and the bands spread over the inner 580,
    // from 70 to 650. With ten bands they stand 580 / 9 ≈ 64.4 apart, which puts band 3 near 263.
    // These numbers must follow the layout in unit_graphic.
    const float P = (o.x + 680 - 20) - (o.x + 60);
    return o.x + 70 + (P - 20) * float(i) / float(n - 1);
  }
};

TEST_F(UnitGraphic, LengthIsCorrectedEveryFrame) {
  // The list starts too short for 31 bands and is later too long for 10. Growing keeps the
  // existing gains and fills up with zeros, while shrinking cuts the list to the band count.
  gains = {3, 3};
  frame(body);
  EXPECT_EQ(gains.size(), 31u);
  EXPECT_EQ(gains[1], 3.0f);
  EXPECT_EQ(gains[2], 0.0f);
  b31 = false;
  gains.assign(40, 1.0f);
  frame(body);
  EXPECT_EQ(gains.size(), 10u);
  EXPECT_TRUE(painted(rgb(40, 70, 180))) << "the knobs";
}

TEST_F(UnitGraphic, ClicksSetTheNearestBandClampedToTwentyDb) {
  b31 = false;
  gains.assign(10, 0);
  frame(body);
  const float half = (band_x(3) + band_x(4)) / 2;
  const float top = o.y + 50, bottom = o.y + 300 - 10, mid = (top + bottom) / 2;
  // The 240 points from top to bottom stand for +20 down to -20 dB, so a quarter of the way down
  // is 60 points, or +10 dB. One point is about 0.17 dB, which the tolerance of 0.2 covers.
  click({half, top + (bottom - top) / 4}, body);
  EXPECT_NEAR(gains[3], 10, 0.2f) << "halfway: the left band";
  EXPECT_EQ(gains[4], 0.0f);
  // The plot starts 50 points down, so a click at 20 is above it yet still sets the band, held at
  // the limit. The one at 296 does the same below the bottom edge at 290.
  click({band_x(6), o.y + 20}, body);
  EXPECT_EQ(gains[6], 20.0f) << "above the plot";
  click({band_x(7), o.y + 296}, body);
  EXPECT_EQ(gains[7], -20.0f) << "below the plot";
  click({band_x(0), mid}, body);
  EXPECT_NEAR(gains[0], 0, 0.2f);
  // Pointer positions are whole points, so a click may miss the exact midpoint between two bands.
  // The tie is therefore checked directly: 5 goes to the lower index and 5.01 to the next.
  EXPECT_EQ(nearest_band(std::vector<float>{0, 10, 20}, 5), 0u);
  EXPECT_EQ(nearest_band(std::vector<float>{0, 10, 20}, 5.01f), 1u);
}

TEST_F(UnitGraphic, FlattenAndBandCountChoice) {
  gains.assign(31, 5);
  frame(body);
  auto flat = drawn::find("Flatten EQ");
  ASSERT_TRUE(flat);
  click(flat->center(), body);
  EXPECT_EQ(gains, std::vector<float>(31, 0.0f));
  // Gains are raised again so that the zeros at the end can come only from changing the band
  // count, not from the button pressed before.
  gains.assign(31, 5);
  // Choosing the shown value changes nothing; the other one flattens.
  for (const char* pick : {"31 Bands", "10 Bands"}) {
    frame(body);
    // Both passes look for "31 Bands" as the shown value, so the second also requires that picking
    // the same entry left the count alone.
    auto shown = drawn::find("31 Bands");
    ASSERT_TRUE(shown);
    click(shown->center(), body);  // opens the list
    frame(body);
    std::optional<drawn::Run> item;
    // The closed box and its list can show the same text, so only a run below the box counts as
    // the entry to click.
    for (const drawn::Run& r : drawn::runs())
      if (r.text == drawn::squeeze(pick) && r.min.y > shown->max.y) item = r;
    ASSERT_TRUE(item) << pick;
    click(item->center(), body);
    frame(body);
  }
  EXPECT_FALSE(b31);
  EXPECT_EQ(gains, std::vector<float>(10, 0.0f));
}

// ---------------------------------------------------------------- response plot

TEST_F(Widgets, GraphDrawsOnePointPerColumnOverItsBackground) {
  Plot p;
  p.l = 100, p.t = 50, p.r = 671, p.b = 350;
  // Frequency is placed on a log axis: 10 to 100000 Hz is four decades, so 1000 Hz falls exactly
  // halfway, at 100 + 571 / 2 = 385.5.
  p.x_min = 10, p.x_max = 100000, p.y_min = -24, p.y_max = 12;
  p.ticks = {12, 0, -4};
  p.freq_labels = {{10, "10"}, {1000, "1,000"}, {100000, "100 kHz"}};
  int calls = 0;
  p.response = [&](float f) {
    // Counts the samples taken in a single frame. The plot is 571 points wide, and one point per
    // column with both ends included makes 572.
    ++calls;
    return f > 24000 ? -200.0f : 0.0f;
  };
  frame([&] { draw_graph(ImGui::GetWindowDrawList(), p); });
  EXPECT_EQ(calls, 572) << "⌊W⌋ + 1 points";
  auto bg = painted_box(PLOT_BG);
  ASSERT_TRUE(bg);
  EXPECT_EQ(bg->mn.x, 100);
  EXPECT_EQ(bg->mx.y, 350);
  // The response drops at 24000 Hz, which lies near x = 583. The range 100 to 500 therefore sees
  // only the 0 dB part of the curve, and 660 to 671 only the part at -200 dB.
  auto curve = painted_box(rgb(150, 160, 255), 100, 500);
  ASSERT_TRUE(curve);
  // 0 dB is 24 of the 36 dB above the bottom, so 200 of the 300 points up, at y = 150.
  const float zero = 350 - 24.0f / 36.0f * 300;
  EXPECT_NEAR(curve->mn.y, zero, 1.5f);
  EXPECT_NEAR(curve->mx.y, zero, 1.5f);
  auto high = painted_box(rgb(150, 160, 255), 660, 671);
  ASSERT_TRUE(high);
  EXPECT_NEAR(high->mx.y, 350, 1.5f) << "-200 dB rests on the bottom edge";
  EXPECT_TRUE(painted(widgets::premul(48, 52, 120, 200))) << "the fill under the curve";
  for (const char* t : {"12dB", "0dB", "-4dB", "1,000", "100kHz"}) EXPECT_TRUE(drawn::shows(t)) << t;
  auto tick = drawn::find("-4dB");
  ASSERT_TRUE(tick);
  EXPECT_NEAR(tick->max.x, 94, 2) << "right-aligned 6 left of the plot";
  EXPECT_EQ(tick->col, AXIS_TEXT);
  EXPECT_NEAR(plot_x(p, 1000), 100 + 571 * 0.5f, 0.01f);
  // Values above y_max are held at the top edge, just as those below y_min rest on the bottom one.
  EXPECT_EQ(plot_y(p, 100), 50.0f);
}

// ---------------------------------------------------------------- footer

TEST_F(Widgets, IconToggleBackgroundByStateAndClick) {
  bool on = false, clicked = false;
  // A click is reported only in the frame where it happens, and body is drawn several times, so
  // the results are gathered with |= to keep a later frame from erasing it.
  auto body = at_origin([&] { clicked |= icon_toggle("Loop the preview", on, loop_icon); });
  const ImU32 ON = rgb(52, 70, 96), HOVER = rgb(66, 66, 66), ICON = rgb(220, 220, 220);
  struct Case {
    bool on, hovered;
    std::optional<ImU32> bg;
  } cases[] = {{false, false, std::nullopt}, {false, true, HOVER}, {true, false, ON}, {true, true, ON}};
  for (const Case& c : cases) {
    on = c.on;
    move(c.hovered ? ImVec2(o.x + 17, o.y + 15) : ImVec2(-100, -100), body);
    frame(body);
    // An empty bg equals neither colour, so the idle case requires both backgrounds to be absent,
    // while the icon itself is drawn in every state.
    EXPECT_EQ(painted(ON), c.bg == ON) << c.on << c.hovered;
    EXPECT_EQ(painted(HOVER), c.bg == HOVER) << c.on << c.hovered;
    EXPECT_TRUE(painted(ICON));
  }
  auto b = painted_box(ON);
  ASSERT_TRUE(b);
  EXPECT_NEAR(b->w() + 1, 34, 0.01f);
  EXPECT_NEAR(b->h() + 1, 30, 0.01f);
  click({o.x + 17, o.y + 15}, body);
  EXPECT_TRUE(clicked);
}

TEST_F(Widgets, FooterReportsEachControl) {
  // One act serves all the clicks and is not cleared between them, so each check that a control
  // was not reported comes before that control is clicked.
  FxActions act;
  bool reset = false;
  auto body = at_origin([&] { bottom_bar(false, false, false, act, reset); });
  frame(body);
  auto apply = drawn::find("Apply"), close = drawn::find("Close");
  ASSERT_TRUE(apply && close);
  EXPECT_LT(close->max.x, apply->min.x) << "Close left of Apply";
  EXPECT_GT(apply->max.x, 1300) << "at the right";
  click(apply->center(), body);
  EXPECT_TRUE(act.apply);
  EXPECT_FALSE(act.close);
  click(close->center(), body);
  EXPECT_TRUE(act.close);
  const float y = apply->center().y;
  // The three icon buttons are 34 points wide and one item spacing apart, so their centres lie at
  // 17 + i · (34 + spacing). They are clicked at the height of the Apply label.
  click({o.x + 17, y}, body);
  EXPECT_TRUE(act.preview);
  click({o.x + 17 + 34 + ImGui::GetStyle().ItemSpacing.x, y}, body);
  EXPECT_TRUE(act.before_after_toggle);
  EXPECT_FALSE(act.loop_toggle);
  click({o.x + 17 + 2 * (34 + ImGui::GetStyle().ItemSpacing.x), y}, body);
  EXPECT_TRUE(act.loop_toggle);
  auto gear = drawn::find("⚙▾");
  ASSERT_TRUE(gear);
  click(gear->center(), body);
  // Draws the opened menu once more so that its entry can be found in the text of the latest
  // frame. Choosing it sets the separate reset flag rather than a field of act.
  frame(body);
  auto item = drawn::find("Reset to defaults");
  ASSERT_TRUE(item);
  click(item->center(), body);
  EXPECT_TRUE(reset);
}

TEST_F(Widgets, BeforeAfterSectionWithoutAPairSaysWhatItWouldShow) {
  bool sel = false;
  // Null buffers mean there is nothing to compare, so the section draws its hint instead. The sel
  // flag is captured by reference and picks whether the legend speaks of the next 10 seconds or of
  // the selection.
  auto body = at_origin([&] { before_after_section(nullptr, nullptr, sel); });
  frame(body);
  EXPECT_TRUE(drawn::shows("Open a sound to see how the effect changes its waveform."));
  EXPECT_TRUE(drawn::shows("Grey: the next 10 seconds now. Blue: with the effect."));
  sel = true;
  // Each buffer holds one channel of 4410 samples at 44100 Hz, a tenth of a second, at different
  // levels. Once both are given, the hint has to go while the legend stays.
  audio::Buffer dry{{audio::Plane(4410, 0.5f)}, 44100}, wet{{audio::Plane(4410, 0.25f)}, 44100};
  frame([&] { before_after_section(&dry, &wet, sel); });
  EXPECT_FALSE(drawn::shows("Open a sound"));
  EXPECT_TRUE(drawn::shows("Grey: the selection now. Blue: with the effect."));
  EXPECT_TRUE(painted(rgb(90, 170, 255))) << "the processed waveform";
}

}  // namespace
