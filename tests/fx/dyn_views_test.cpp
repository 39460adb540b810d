// The dynamics views without a window, driven by synthetic pointer input.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "../support/gui_harness.h"
#include "fx/dyn_views.h"
#include "plugins/plugins.h"

using namespace dyn_views;
using plugins::Param;
using widgets::rgb;
using widgets::rgba;

namespace {

// Runs the dynamics views headless and checks them from outside, through the parameter values they
// change and the boxes painted in a given colour. The fixtures for the three units build on Views,
// load the unit's parameters by its id, and keep the view's state beside a body closure that
// redraws it. A test changes that state, draws a frame, sends pointer input at positions worked
// out from the layout, then reads values or paint back. Because handles move with the values, a
// frame is usually drawn between setting a value and aiming at its handle. The free functions for
// curves, levels and names are tested without a window.
Params unit(const char* id) {
  auto list = plugins::catalog::list();
  auto i = plugins::find_builtin(list, id);
  EXPECT_TRUE(i) << id;
  return i ? *plugins::params(list, *i) : Params{};
}

using harness::painted_box;

struct Views : harness::Gui {
  void SetUp() override {
    harness::Gui::SetUp();
    resize(1400, 1200);
    frame([] {});
  }
  // Draws body at every stage of the gesture, so the view sees the press, eight moves and the
  // release as separate frames. The last move has t = 1, so the button goes up exactly at the
  // target.
  void drag(ImVec2 from, ImVec2 to, const std::function<void()>& body) {
    move(from, body);
    press(body);
    const int steps = 8;
    for (int i = 1; i <= steps; ++i) {
      float t = float(i) / steps;
      move({from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t}, body);
    }
    release(body);
  }
};

// ---------------------------------------------------------------- shared pieces

TEST(DynShared, NamesFoldOnlyAsciiLettersAndSetClamps) {
  // After the name come minimum, maximum, value and default, so both parameters start at 0 in the
  // range -40 to 20 or -40 to 40.
  Params p{{0, "Compression Threshold", -40, 20, 0, 0, "dB"}, {1, "Pré-Gain", -40, 40, 0, 0, "dB"}};
  struct Case {
    const char* name;
    bool found;
  } cases[] = {{"compression threshold", true}, {"COMPRESSION THRESHOLD", true}, {"Compression Threshol", false},
               {"PRÉ-GAIN", false},             {"pré-gain", true},              {"Compression_Threshold", false}};
  // The É in PRÉ is outside ASCII and keeps its case, so PRÉ-GAIN misses while pré-gain, which
  // differs from the stored name just in ASCII letters, is found.
  for (auto& c : cases) EXPECT_EQ(find(p, c.name) != nullptr, c.found) << c.name;
  set(p, "compression THRESHOLD", 100);
  EXPECT_EQ(p[0].value, 20);
  set(p, "compression threshold", -100);
  EXPECT_EQ(p[0].value, -40);
  set(p, "Missing", 5);  // nothing to write
  // Setting an unknown name must not add an entry; get then hands back the fallback it was given.
  EXPECT_EQ(get(p, "Missing", 7.5f), 7.5f);
}

TEST(DynShared, CurveThroughItsReferencePoints) {
  Params p{{0, "Expansion Threshold", -120, 0, -40, 0, ""}, {1, "Expansion Ratio", 1, 50, 2, 0, ""},
           {2, "Compression Threshold", -40, 20, -20, 0, ""}, {3, "Headroom", 0.1f, 40, 5, 0, ""}};
  // Below the expansion threshold the distance is multiplied by the ratio: -50 lies 10 under -40,
  // and 10 * 2 puts the output at -60.
  EXPECT_NEAR(dyn_curve(p, -50), -60, 1e-4);
  // Between the two thresholds, -40 and -20, output equals input.
  EXPECT_NEAR(dyn_curve(p, -30), -30, 1e-4);
  EXPECT_NEAR(dyn_curve(p, -20), -20, 1e-4);
  // Far above the compression threshold the curve levels off at threshold plus headroom, -20 + 5 =
  // -15. It approaches that level, hence the wider tolerance.
  EXPECT_NEAR(dyn_curve(p, 40), -15, 0.01);
  // Without parameters: thresholds 0, headroom at least 0.1.
  EXPECT_NEAR(dyn_curve({}, 10), 0.1f, 1e-4);
}

TEST(DynShared, ReductionOfEqualLouderAndSilentSounds) {
  // A square wave that flips sign every 50 frames. Every sample has magnitude a, so peak and RMS
  // agree and the expected decibels follow directly from a.
  auto tone = [](float a, size_t n, size_t ch) {
    audio::Buffer b;
    b.chans.assign(ch, audio::Plane(n));
    for (auto& c : b.chans)
      for (size_t i = 0; i < n; ++i) c[i] = (i / 50) % 2 ? a : -a;
    return b;
  };
  audio::Buffer none;
  // A wet sound louder than the dry one counts as no reduction, not as a negative one. Silence and
  // a buffer without channels both sit at the -120 dB floor, so full scale against either gives 0
  // - (-120) = 120. Halving the amplitude gives about 6.02 dB.
  struct Case {
    audio::Buffer dry, wet;
    float expect;
  } cases[] = {{tone(0.5f, 1000, 2), tone(0.5f, 1000, 2), 0},
               {tone(0.25f, 1000, 2), tone(0.5f, 1000, 2), 0},
               {tone(1, 1000, 1), tone(0, 1000, 1), 120},
               {tone(0.5f, 1000, 1), tone(0.25f, 1000, 1), 20 * std::log10(2.f)},
               {tone(1, 1000, 1), none, 120},
               {none, none, 0}};
  for (auto& c : cases) EXPECT_NEAR(reduction(c.dry, c.wet), c.expect, 1e-3);
  EXPECT_EQ(peak_db(none), -120);
  // Values scaled in single precision must print without a trailing .0 or stray digits.
  EXPECT_EQ(short_num(0.012f * 1000), "12");
  EXPECT_EQ(short_num(0.0245f * 1000), "24.5");
  EXPECT_EQ(short_num(0.1f), "0.1");
}

TEST_F(Views, TransferCurveIsClampedToThePlot) {
  const ImVec2 mn{100, 100}, mx{420, 420};
  struct Case {
    float out;
    float y;
  } cases[] = {{300, 100}, {-500, 420}};
  for (auto& c : cases) {
    // A constant output makes the curve a flat line, so its painted box must collapse onto the top
    // or bottom edge of the plot. The 1.5-point tolerance covers the line's thickness.
    frame([&] { draw_io(ImGui::GetWindowDrawList(), mn, mx, [&](float) { return c.out; }); });
    auto b = painted_box(rgb(140, 170, 255));
    ASSERT_TRUE(b);
    EXPECT_NEAR(b->mn.y, c.y, 1.5f);
    EXPECT_NEAR(b->mx.y, c.y, 1.5f);
    ASSERT_TRUE(painted_box(rgb(18, 20, 34)));
  }
}

TEST_F(Views, KnobEndsDragsAndDoubleClick) {
  Param p{0, "Attack Time", 0, 1, 0, 0.25f, "s"};
  auto body = at_origin([&] { knob(p, "Attack Time", "x"); });
  frame(body);
  EXPECT_FALSE(painted_box(rgb(70, 110, 200)));  // at the minimum no value arc
  const ImVec2 c{o.x + 60, o.y + 60};
  // At 150 points per range, 400 points is more than two and a half ranges, so this runs well into
  // the upper limit.
  drag(c, {c.x, c.y - 400}, body);
  EXPECT_EQ(p.value, 1);  // beyond the top end: stays at the end
  frame(body);
  auto arc = painted_box(rgb(70, 110, 200));
  auto track = painted_box(rgb(50, 50, 56));
  ASSERT_TRUE(arc && track);
  EXPECT_NEAR(arc->mn.x, track->mn.x, 1);  // the whole track
  EXPECT_NEAR(arc->mx.x, track->mx.x, 1);
  drag(c, {c.x, c.y + 400}, body);
  EXPECT_EQ(p.value, 0);
  // After a 30-point-high drag of 150 per range, a fifth of it moved.
  drag(c, {c.x, c.y - 40}, body);
  // The upper bound is the full worth of 40 points, about 0.267. The lower bound is loose to leave
  // room for travel that does not count towards the value.
  EXPECT_GT(p.value, 0.1f);
  EXPECT_LE(p.value, 40.f / 150);
  p.default_ = 5;  // restored as it is, even outside the range
  double_click(c, body);
  EXPECT_EQ(p.value, 5);
}

TEST_F(Views, StripOverAShortSoundDrawsOnlyItsColumns) {
  audio::Buffer dry, wet, ragged, none;
  dry.chans.assign(2, audio::Plane(10, 0.5f));
  wet.chans.assign(1, audio::Plane(10, 0.25f));
  // The strip must cope with channels of unequal length. No paint is checked for this buffer; the
  // frame just has to complete.
  ragged.chans = {audio::Plane(10, 0.5f), audio::Plane(3, -0.5f)};  // a short second channel
  frame([&] { before_after(dry, wet); });
  auto band = painted_box(rgb(90, 90, 96));
  ASSERT_TRUE(band);
  // The count is in vertices, four to a quad, so ten frames give 40.
  EXPECT_EQ(band->count, 10 * 4);  // one quad per frame, nothing past the end
  EXPECT_LE(band->mx.x - band->mn.x, 10.f);
  frame([&] { before_after(ragged, none); });
  frame([&] { before_after(none, none); });
  EXPECT_FALSE(painted_box(rgb(90, 90, 96)));
  EXPECT_TRUE(painted_box(rgb(24, 24, 28)));
}

TEST_F(Views, DetailsTogglesAndPicksLogSliders) {
  struct Case {
    float min;
    bool log;
  } cases[] = {{0, false}, {20, true}};
  // A range starting at 0 has no logarithm and must get a linear slider, whose middle is 22050 / 2
  // = 11025. From 20 the middle of a logarithmic slider is sqrt(20 * 22050), about 664, well under
  // the 2000 checked below.
  for (auto& c : cases) {
    Params p{{0, "Frequency", c.min, 22050, 1000, 1000, "Hz"}};
    bool open = false;
    ImVec2 lo, hi;
    auto body = at_origin([&] {
      details(open, p);
      lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    });
    frame(body);
    click({o.x + 10, o.y + 8}, body);
    ASSERT_TRUE(open);
    // body stores the last item's rectangle in lo and hi on each frame. Drawing the opened panel
    // here makes them current before the click is aimed.
    frame(body);
    // A click in the middle of the slider.
    click({hi.x - 6 - 130, (lo.y + hi.y) / 2}, body);
    if (c.log)
      EXPECT_LT(p[0].value, 2000) << p[0].value;
    else
      EXPECT_NEAR(p[0].value, 11025, 1200);
  }
}

// ---------------------------------------------------------------- dynamics processor

struct Dyn : Views {
  Params p = unit("quillon.dynamics");
  bool det = false;
  float out = -12;
  // Captures the fixture itself, so a test can change p, det or out between frames and the next
  // draw uses the new values.
  std::function<void()> body = at_origin([this] { dynamics_view(p, det, out); });
  ImVec2 pl0, pl1;
  void SetUp() override {
    Views::SetUp();
    frame(body);
    // The corners of the plot, repeated from the view's layout. If the view moves its plot, these
    // offsets must follow, or the drags below miss their handles.
    pl0 = {o.x + 74, o.y + 62}, pl1 = {o.x + 480, o.y + 540 - 30};
  }
  // Maps levels to screen points: both axes run from -120 to 40 dB, so -20 lies 100/160 of the way
  // along. The output is clamped to the plot but the input is not.
  ImVec2 at(float in, float outv) const {
    return {pl0.x + (in + 120) / 160 * (pl1.x - pl0.x),
            pl1.y - std::clamp((outv + 120) / 160, 0.f, 1.f) * (pl1.y - pl0.y)};
  }
  // Dereferences the result of find, so the name must exist in p; letter case does not matter.
  float& v(const char* name) { return find(p, name)->value; }
};

// The cases share p, so each starts from what the last one left. The ratio follows the pointer's
// height above the triangle's anchor, 6 points right of and below the plot's lower left corner: 24
// points up gives 1 + 24/8 = 4, and anything below the anchor stops at 1.
TEST_F(Dyn, HandleDragsFromUnclampedPositions) {
  const ImVec2 ct = at(-20, -20);
  struct Case {
    const char* name;
    ImVec2 from, to;
    float expect;
  } cases[] = {
      {"Compression Threshold", ct, {pl1.x + 300, ct.y}, 20},   // past the plot: the range's end
      {"Expansion Ratio", {pl0.x + 6, pl1.y + 6}, {pl0.x + 6, pl1.y + 6 - 24}, 4},
      {"Expansion Ratio", {pl0.x + 6, pl1.y + 6}, {pl0.x + 6, pl1.y + 100}, 1},
  };
  for (auto& c : cases) {
    drag(c.from, c.to, body);
    EXPECT_NEAR(v(c.name), c.expect, 1e-3) << c.name;
  }
  frame(body);
  // The first case left the threshold at 20, so the handle is now found at input 20. Going 300
  // points left of the plot must stop at the range's lower end.
  drag(at(20, dyn_curve(p, 20)), {pl0.x - 300, ct.y}, body);
  EXPECT_NEAR(v("Compression Threshold"), -40, 1e-3);
  // Headroom: the output level at the pointer less the threshold and gain.
  v("Compression Threshold") = -20;
  frame(body);
  // The headroom handle sits at the right edge, input 40. Ending at output -10 with the threshold
  // at -20 and no gain leaves -10 + 20 = 10.
  drag(at(40, dyn_curve(p, 40)), at(40, -10), body);
  EXPECT_NEAR(v("Headroom"), 10, 0.3);
}

TEST_F(Dyn, PickingPrefersLowerNumbersAndTheTriangle) {
  // Both thresholds at one point: the expansion threshold (0) is dragged.
  v("Expansion Threshold") = -20;
  v("Compression Threshold") = -20;
  frame(body);
  drag(at(-20, -20), at(-60, -20), body);
  EXPECT_NEAR(v("Expansion Threshold"), -60, 0.5);
  EXPECT_EQ(v("Compression Threshold"), -20);
  // A circle nearer than the triangle's anchor still loses within 14 points of it.
  v("Expansion Threshold") = -120;
  frame(body);
  const ImVec2 a{pl0.x + 6, pl1.y + 6};
  // The press is 5 points from the anchor (3 across, 4 up) but about 3.6 from the expansion
  // circle, which sits in the plot's corner at -120.
  drag({a.x - 3, a.y - 4}, {a.x - 3, a.y - 36}, body);
  EXPECT_EQ(v("Expansion Threshold"), -120);
  // Measured from the anchor and not from the press: 36 points up gives 1 + 36/8 = 5.5.
  EXPECT_NEAR(v("Expansion Ratio"), 5.5, 0.01);
  // Away from every handle nothing moves.
  auto before = p;
  drag({pl0.x + 200, pl0.y + 40}, {pl0.x + 250, pl0.y + 80}, body);
  for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p[i].value, before[i].value) << p[i].name;
}

TEST_F(Dyn, DoubleClickResetsByExactName) {
  v("Headroom") = 12;
  frame(body);
  double_click(at(40, dyn_curve(p, 40)), body);
  EXPECT_EQ(v("Headroom"), find(p, "Headroom")->default_);
  v("Headroom") = 12;
  frame(body);
  // Same gesture on an empty part of the plot, which must reset nothing.
  double_click({pl0.x + 200, pl0.y + 40}, body);
  EXPECT_EQ(v("Headroom"), 12);
  // A unit spelling the name otherwise is not reset.
  find(p, "Headroom")->name = "headroom";
  frame(body);
  double_click(at(40, dyn_curve(p, 40)), body);
  // The lookup ignores case, so it still reaches the renamed parameter.
  EXPECT_EQ(v("headroom"), 12);
}

TEST_F(Dyn, ValueLabelStaysInsideThePlot) {
  const ImU32 box = rgba(9, 9, 14, 230);
  // Hovering is enough to show the label; no button is pressed.
  move(at(40, dyn_curve(p, 40)), body);  // on the right edge: drawn to its left
  auto b = painted_box(box);
  ASSERT_TRUE(b);
  EXPECT_LT(b->mx.x, pl1.x);
  v("Compression Threshold") = 20;
  v("Master Gain") = 40;
  frame(body);
  // With threshold 20 and gain 40 the curve leaves the top of the scale, and at() clamps the point
  // to the plot's top edge, where a label above the handle would not fit.
  const ImVec2 h = at(40, dyn_curve(p, 40));
  move(h, body);  // at the top: moved down
  b = painted_box(box);
  ASSERT_TRUE(b);
  EXPECT_GE(b->mn.y, pl0.y);
  move({pl0.x + 200, pl0.y + 200}, body);
  EXPECT_FALSE(painted_box(box));
}

TEST_F(Dyn, MeterFollowsTheLivePeakElseTheOutputLevel) {
  const ImU32 bar = rgba(88, 120, 204, 204);
  const float top = pl0.y, hgt = pl1.y - pl0.y;
  // The bar's top falls by 0.01 of the height per decibel from +20, so -12 gives 32/100 and -80
  // leaves no bar. In the last case a live peak of -100 wins over an output level of 0, so nothing
  // is drawn.
  struct Case {
    std::optional<float> live;
    float out;
    std::optional<float> frac;
  } cases[] = {{{}, -12, 0.32f}, {-6.f, -12, 0.26f}, {{}, -80, {}}, {-100.f, 0, {}}};
  for (auto& c : cases) {
    out = c.out;
    frame([&] {
      set_live_peak(c.live);
      body();
    });
    auto b = painted_box(bar);
    if (!c.frac) {
      EXPECT_FALSE(b);
      continue;
    }
    ASSERT_TRUE(b);
    EXPECT_NEAR(b->mn.y, top + hgt * *c.frac, 0.5f);
  }
  // The live peak is held outside the fixture, so it is cleared here to keep the last case's -100
  // out of later tests.
  frame([] { set_live_peak(std::nullopt); });
}

// ---------------------------------------------------------------- multiband compressor

struct Multi : Views {
  Params p = unit("quillon.multiband_compressor");
  uint8_t band = 0;
  bool det = false;
  float red = 0;
  std::function<void()> body = at_origin([this] { multiband_view(p, band, det, red); });
  float x0 = 0, x1 = 0;
  void SetUp() override {
    Views::SetUp();
    set(p, "Crossover 1", 200), set(p, "Crossover 2", 1000), set(p, "Crossover 3", 5000);
    frame(body);
    x0 = o.x + 30, x1 = o.x + 600 - 30;
  }
  // The axis is logarithmic from 12 Hz at x0 to 24600 Hz at x1, and lower frequencies are held at
  // x0. For 1000 Hz, ln(83.3) / ln(2050) is about 0.58, some 313 of the 540 points.
  float xf(float f) const { return x0 + (x1 - x0) * std::log(std::max(f, 12.f) / 12) / std::log(24600.f / 12); }
  float& v(const std::string& name) { return find(p, name)->value; }
};

TEST_F(Multi, CrossoversStayInsideTheirNeighbours) {
  const float y = o.y + 90;
  // A crossover keeps a factor of 1.1 from its neighbours: with 200 and 5000 on either side, the
  // middle one stops at 220 and about 4545. The outer ones stop at their own range, 20 and 22000.
  struct Case {
    int i;
    float to_x;
    std::optional<float> max;
    float expect;
  } cases[] = {{2, x0 - 200, {}, 220},      {2, x1 + 200, {}, 5000 / 1.1f},
               {1, x0, {}, 20},             {3, x1 + 50, {}, 22000},
               {3, x1 + 50, 20000.f, 20000}};
  for (auto& c : cases) {
    set(p, "Crossover 1", 200), set(p, "Crossover 2", 1000), set(p, "Crossover 3", 5000);
    // The lowered maximum stays in p for the rest of the loop, so the case that uses it comes
    // last.
    if (c.max) find(p, "Crossover 3")->max = *c.max;
    frame(body);
    const std::string name = "Crossover " + std::to_string(c.i);
    drag({xf(v(name)), y}, {c.to_x, y}, body);
    EXPECT_NEAR(v(name), c.expect, c.expect * 1e-3) << name << " to " << c.to_x;
  }
}

TEST_F(Multi, PressesAwayFromACrossoverDragNothing) {
  struct Case {
    ImVec2 from;
  } cases[] = {{{xf(1000), o.y + 60}}, {{xf(1000) + 11, o.y + 90}}};
  for (auto& c : cases) {
    drag(c.from, {c.from.x - 100, c.from.y}, body);
    EXPECT_EQ(v("Crossover 2"), 1000);
  }
  // Neighbours closer than 1.21 apart leave the crossover where it is.
  set(p, "Crossover 1", 1000), set(p, "Crossover 2", 1050), set(p, "Crossover 3", 1100);
  frame(body);
  // With neighbours at 1000 and 1100 the lower limit would be 1100 and the upper one 1000, so no
  // position is allowed.
  drag({xf(1050), o.y + 90}, {xf(1050) - 40, o.y + 90}, body);
  EXPECT_EQ(v("Crossover 2"), 1050);
}

TEST_F(Multi, BandPickingAndTheBandPanel) {
  const float y = o.y + 88;
  struct Case {
    float x;
    uint8_t band;
  // The toolkit keeps the pointer on whole points: the line's own pixel.
  } cases[] = {{std::ceil(xf(200)), 1}, {xf(3000), 2}, {x1, 3}, {x0, 0}, {xf(1000) - 2, 1}};
  for (auto& c : cases) {
    click({c.x, y}, body);
    EXPECT_EQ(band, c.band) << c.x;
  }
  click({xf(3000), y}, body);
  ASSERT_EQ(band, 2);
  frame(body);
  EXPECT_TRUE(painted_box(rgb(110, 150, 255)));
  // Band panel: plot from (L + 64, T + 144) to (L + 394, T + 528).
  const ImVec2 pm{o.x + 64, o.y + 144}, px{o.x + 394, o.y + 528};
  // Band 2 is the third band, so its parameters end in 3. These copies show that a drag leaves the
  // other handle's value and the neighbouring band alone.
  const float t2 = v("Threshold 2"), h3 = v("Headroom 3");
  // Half of the plot's width is the middle of -120 to 40, hence the threshold of -40.
  drag({pm.x + 100, pm.y + 100}, {pm.x + (px.x - pm.x) * 0.5f, pm.y + 100}, body);
  EXPECT_NEAR(v("Threshold 3"), -40, 0.5);
  EXPECT_EQ(v("Headroom 3"), h3);
  drag({px.x - 10, pm.y + 100}, {px.x - 10, pm.y + (px.y - pm.y) * 0.5f}, body);  // output −40
  EXPECT_NEAR(v("Headroom 3"), 0.1f, 1e-3);  // −40 − (−40), clamped up to the minimum
  EXPECT_EQ(v("Threshold 2"), t2);
}

TEST_F(Multi, MetersShowTheReductionFromTheTop) {
  const ImU32 bar = rgba(88, 120, 204, 204);
  const float top = o.y + 114 + 36;
  // The meter is 330 points tall for 20 dB, so 10 dB reaches 165 and 35 dB stops at the full
  // height. The 2 points are the bar's inset, and no reduction draws no bar.
  struct Case {
    float red;
    std::optional<float> bottom;
  } cases[] = {{10, top + 165 - 2}, {20, top + 330 - 2}, {35, top + 330 - 2}, {0, {}}};
  for (auto& c : cases) {
    red = c.red;
    frame(body);
    auto b = painted_box(bar);
    if (!c.bottom) {
      EXPECT_FALSE(b);
      continue;
    }
    ASSERT_TRUE(b);
    EXPECT_NEAR(b->mx.y, *c.bottom, 0.5f);
    EXPECT_NEAR(b->mn.y, top + 2, 0.5f);
    EXPECT_EQ(b->count, 4 * 4);  // all four meters
  }
}

// ---------------------------------------------------------------- peak limiter

struct Limiter : Views {
  Params p = unit("quillon.peak_limiter");
  float red = 0;
  std::function<void()> body = at_origin([this] { peak_limiter_view(p, red); });
};

TEST_F(Limiter, KnobsOnlyForParametersTheUnitHas) {
  frame(body);
  auto all = painted_box(rgb(10, 10, 12));
  ASSERT_TRUE(all);
  EXPECT_TRUE(painted_box(rgb(120, 150, 235)));
  std::erase_if(p, [](const Param& q) { return q.name == "Pre-Gain"; });
  frame(body);
  auto two = painted_box(rgb(10, 10, 12));
  ASSERT_TRUE(two);
  // Three knobs become two, so the vertex counts must stand 3 to 2. Cross-multiplying avoids
  // depending on how many vertices one knob takes.
  EXPECT_EQ(two->count * 3, all->count * 2);
  p.clear();
  frame(body);
  EXPECT_FALSE(painted_box(rgb(10, 10, 12)));
  EXPECT_TRUE(painted_box(rgb(14, 14, 22)));  // the meter is always there
}

TEST_F(Limiter, MeterFillsByTheReduction) {
  // The full width of 536 points stands for 20 dB: 5 dB fills a quarter and 25 dB stops at the
  // end.
  struct Case {
    float red;
    std::optional<float> width;
  } cases[] = {{5, 536 / 4.f}, {0, {}}, {25, 536}};
  for (auto& c : cases) {
    red = c.red;
    frame(body);
    auto b = painted_box(rgb(110, 150, 255));
    if (!c.width) {
      EXPECT_FALSE(b);
      continue;
    }
    ASSERT_TRUE(b);
    EXPECT_NEAR(b->mx.x - b->mn.x, *c.width, 0.5f);
  }
}

TEST_F(Limiter, SideTitleIsTurnedToReadUpward) {
  frame(body);
  auto strip = painted_box(rgb(120, 150, 235));
  ASSERT_TRUE(strip);
  // Limits the search to what lies left of the strip's right edge, so white text elsewhere in the
  // view does not widen the box.
  auto text = painted_box(rgb(255, 255, 255), -1e9f, strip->mx.x);
  ASSERT_TRUE(text);
  // Taller than wide, inside the 22-point strip.
  EXPECT_LE(text->mx.x - text->mn.x, 22);
  EXPECT_GT(text->mx.y - text->mn.y, 40);
}

}  // namespace
