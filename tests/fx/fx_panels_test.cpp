// Every kind's panel of the effect window without a window: the rows each
// kind shows, the equaliser editors' edge cases and Reset to defaults.
#include "fx/fx_panels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "../support/drawn_text.h"
#include "base/i18n.h"
#include "../support/gui_harness.h"
#include "fx/plugin_view.h"
#include "fx/fx_widgets.h"
#include "fx/fx_window.h"

using namespace fx_ui;
using FW = FxWin;

namespace {

// Drives every panel through one closure: body reads s and in afresh at each call, so a test
// switches panels by assigning s and drawing again, and act holds what the latest frame returned.
struct Panels : harness::Gui {
  FxWin s = FxWin::filter(dsp::FilterKind::LowPass);
  FxBodyIn in;
  FxActions act;
  std::function<void()> body = [this] { act = fx_window(s, in); };
  void SetUp() override {
    harness::Gui::SetUp();
    resize(1400, 1000);
  }
  bool has(std::string_view t) { return drawn::shows(t); }
};

TEST_F(Panels, DynTabsShowTheirRows) {
  struct Case {
    size_t tab;
    std::vector<const char*> shown, hidden;
  } cases[] = {
      {0, {"Threshold", "Ratio", "Knee", "Attack", "Release", "Gain"}, {"InputGain", "Look-ahead"}},
      {2, {"Ceiling", "Look-ahead", "InputGain"}, {"Attack", "Threshold"}},
      {4, {"Threshold", "Attack", "Release", "InputGain"}, {"Look-ahead"}},
  };
  for (const Case& c : cases) {
    s = FxWin::dyn(c.tab);
    // The rows are read from the second frame after the switch, so anything drawn for the previous
    // tab has been replaced by then.
    frame(body);
    frame(body);
    for (const char* t : c.shown) EXPECT_TRUE(has(t)) << c.tab << " " << t;
    for (const char* t : c.hidden) EXPECT_FALSE(has(t)) << c.tab << " " << t;
  }
  // Hard Limiter: Attack and Release are greyed and cannot be moved.
  s = FxWin::dyn(4);
  frame(body);
  // InputGain stays active on this tab, so its text colour is the reference the greyed Attack
  // label must differ from.
  auto attack = drawn::find("Attack"), input = drawn::find("InputGain");
  ASSERT_TRUE(attack && input);
  EXPECT_NE(attack->col, input->col) << "greyed";
  const float before = std::get<FW::Dyn>(s.v).p[4].attack_ms;
  // The click aims 200 points right of the label's left edge, past the label and onto the slider.
  // The value must then match exactly, since a disabled row may not write at all.
  click({attack->min.x + 200, attack->center().y - 5}, body);
  EXPECT_EQ(std::get<FW::Dyn>(s.v).p[4].attack_ms, before);
  // Limiter's look-ahead goes down to 0.1 ms: a click at the far left.
  s = FxWin::dyn(2);
  frame(body);
  auto look = drawn::find("Look-ahead");
  ASSERT_TRUE(look);
  click({look->min.x + 117, look->center().y - 5}, body);
  // The Limiter's look-ahead lives in the attack_ms field of its own set, the same field that
  // serves as attack time on tabs with an Attack row.
  EXPECT_NEAR(std::get<FW::Dyn>(s.v).p[2].attack_ms, 0.1f, 0.01f);
}

TEST_F(Panels, DelayTabsLeaveOutFeedbackAndBlendWhereTheyDoNotApply) {
  struct Case {
    size_t tab;
    bool feedback, blend;
  } cases[] = {{0, true, true}, {1, true, true}, {2, false, true}, {3, false, true}, {4, false, false}};
  for (const Case& c : cases) {
    s = FxWin::delay(c.tab);
    frame(body);
    EXPECT_EQ(has("Feedback"), c.feedback) << c.tab;
    EXPECT_EQ(has("Blend"), c.blend) << c.tab;
  }
}

TEST_F(Panels, SpeedNoteInShortestForm) {
  // The note gives the new length as 100 / speed: 200 % gives 50 and 150 % gives 66.66667, with no
  // padding zeros. A speed of 0 would divide by zero, so it reads as 100 %.
  EXPECT_TRUE(speed_note(200).ends_with(" 50 %"));
  EXPECT_TRUE(speed_note(150).ends_with(" 66.66667 %")) << speed_note(150);
  EXPECT_TRUE(speed_note(0).ends_with(" 100 %"));
  s = FW{FW::Speed{200}};
  frame(body);
  EXPECT_TRUE(has("New length: 50 %"));
}

TEST_F(Panels, NarrowPluginViewIsCentredInItsArea) {
  FW::Plugin p;
  p.name = "Fake";
  s = FW{p};
  for (float w : {300.0f, 600.0f}) {
    // The view size is state outside the window's data and outlives a frame, so each pass clears
    // it again before the next panel is drawn.
    plugin_view::set_view_size(std::pair{w, 200.0f});
    frame(body);
    auto r = plugin_view::view_rect();
    ASSERT_TRUE(r);
    // The area is at least 440 points wide. A 300-point view therefore gets a margin of (440 -
    // 300) / 2 = 70 on the left, while a 600-point view widens the area to 600 and gets none.
    const float area = std::max(w, 440.0f);
    auto fill = painted(widgets::rgb(30, 30, 32));
    EXPECT_TRUE(fill);
    EXPECT_NEAR(r->x0 - ImGui::GetStyle().WindowPadding.x, (area - w) / 2, 0.5f) << w;
    EXPECT_NEAR(r->x1 - r->x0, w, 0.01f);
    EXPECT_NEAR(r->y1 - r->y0, 200, 0.01f);
    plugin_view::set_view_size(std::nullopt);
  }
  frame(body);
  EXPECT_TRUE(has("Fake"));
}

TEST_F(Panels, GenericPluginListHeadsWithTheMakerAtTheRightAndReadableValues) {
  FW::Plugin p;
  p.name = "Parametric Equalizer";
  p.vendor = "Quillon";
  p.params = {{0, "Center Freq", 20, 22050, 2000, 2000, "Hz"}, {1, "Q", 0.1f, 20, 1, 1, ""},
              {2, "Attack", 0.0001f, 0.2f, 0.001f, 0.001f, "s"}};
  s = FW{p};
  frame(body);
  frame(body);
  const auto title = drawn::find("Plugin: Parametric Equalizer"), maker = drawn::find("Manufacturer: Quillon");
  ASSERT_TRUE(title && maker);
  EXPECT_NEAR(maker->cy(), title->cy(), 1) << "one line";
  // The body is 460 points wide: the maker's text ends at its right edge.
  const float left = ImGui::GetStyle().WindowPadding.x;
  EXPECT_NEAR(maker->max.x, left + 460, 2);
  EXPECT_TRUE(has("2000 Hz"));
  EXPECT_TRUE(has("0.001 s"));
  // A short general number format would turn 2000 into exponent form, so the test rules that text
  // out as well as asking for the plain one.
  EXPECT_FALSE(has("2e+03"));

  // In French the colon after the maker's label stands a space apart.
  i18n::LANG = i18n::Lang::Fr;
  frame(body);
  frame(body);
  // The language is global. Going back to English before the first assertion that can leave the
  // test keeps French from leaking into later ones, and the glyphs read below still belong to the
  // French frame.
  i18n::LANG = i18n::Lang::En;
  const std::vector<drawn::Glyph> gs = drawn::glyphs();
  const auto word = drawn::find_all("Fabricant", gs);
  ASSERT_EQ(word.size(), 1u);
  // Looks for the first colon on the word's own line, within 3 points vertically, and to its
  // right, so colons in other rows don't count.
  const auto after = std::find_if(gs.begin(), gs.end(), [&](const drawn::Glyph& g) {
    return g.code == ':' && std::fabs(g.quad.GetCenter().y - word[0].GetCenter().y) < 3 && g.quad.Min.x > word[0].Max.x;
  });
  ASSERT_NE(after, gs.end());
  EXPECT_GT(after->quad.Min.x - word[0].Max.x, 2.0f) << "a space before the colon";
}

TEST_F(Panels, NBandDotsFollowBandsInUse) {
  s = FxWin::unit_nband();
  // This reference points into the variant held by s, so it stays valid only while s keeps the
  // same kind.
  auto& nb = std::get<FW::UnitNBand>(s.v);
  const ImU32 DOT = widgets::rgb(110, 110, 110);
  frame(body);
  EXPECT_FALSE(painted(DOT)) << "all bands off";
  EXPECT_TRUE(painted(widgets::rgb(150, 160, 255)));
  nb.bands[0].on = true;
  frame(body);
  EXPECT_TRUE(painted(DOT));
  // Band 0 is still switched on here, so its dot can vanish only because the count no longer
  // covers it.
  nb.count = 0;
  nb.bands[5].gain = 7;
  frame(body);
  EXPECT_FALSE(painted(DOT)) << "bands beyond the count are hidden";
  EXPECT_EQ(nb.bands[5].gain, 7.0f) << "and kept";
}

TEST_F(Panels, ParametricDragAndWheel) {
  s = FW{FW::UnitParametric{}};
  frame(body);
  const ImVec2 o = ImGui::GetStyle().WindowPadding;
  auto& p = std::get<FW::UnitParametric>(s.v);
  // Past the plot's right edge and above its top.
  move({o.x + 200, o.y + 100}, body);
  press(body);
  move({o.x + 559, o.y + 1}, body);
  release(body);
  EXPECT_EQ(p.freq, 20000.0f);
  EXPECT_EQ(p.gain, 20.0f);
  p.q = 1;
  move({o.x + 200, o.y + 100}, body);
  // ImGui clears the wheel at the end of each frame, so it is set again before every frame that
  // should scroll. The pointer was moved back over the plot first.
  ImGui::GetIO().MouseWheel = 1;
  frame(body);
  EXPECT_NEAR(p.q, 1.1f, 1e-5);
  p.q = 19.9f;
  ImGui::GetIO().MouseWheel = 5;
  frame(body);
  EXPECT_EQ(p.q, 20.0f);
}

// Works on the window's data alone and draws no frame. A reset restores the values of every set
// but leaves the chosen tab as it was.
TEST(Reset, ByKind) {
  FW d = FxWin::delay(2);
  std::get<FW::Delay>(d.v).p[0].time_ms = 900;
  std::get<FW::Delay>(d.v).p[2].blend = 0.1f;
  reset_defaults(d);
  EXPECT_EQ(std::get<FW::Delay>(d.v).tab, 2u);
  EXPECT_EQ(std::get<FW::Delay>(d.v).p[0].time_ms, 100.0f) << "every set, not only the shown tab";
  EXPECT_EQ(std::get<FW::Delay>(d.v).p[2].blend, 0.5f);

  // The band flag and the number of gains have to change together: ten gains of 3 become 31 zeros
  // once the flag returns to 31 bands.
  FW g{FW::UnitGraphic{false, std::vector<float>(10, 3.0f)}};
  reset_defaults(g);
  EXPECT_TRUE(std::get<FW::UnitGraphic>(g.v).bands31);
  EXPECT_EQ(std::get<FW::UnitGraphic>(g.v).gains, std::vector<float>(31, 0.0f));

  FW f = FxWin::filter(dsp::FilterKind::HighPass);
  std::get<FW::Filter>(f.v).steep = true;
  std::get<FW::Filter>(f.v).freq = 50;
  reset_defaults(f);
  EXPECT_EQ(std::get<FW::Filter>(f.v).freq, 200.0f);
  EXPECT_EQ(std::get<FW::Filter>(f.v).q, 0.707f);
  EXPECT_FALSE(std::get<FW::Filter>(f.v).steep);

  FW gain{FW::Gain{}}, speed{FW::Speed{}};
  reset_defaults(gain);
  reset_defaults(speed);
  EXPECT_EQ(std::get<FW::Gain>(gain.v).db, 0.0f);
  EXPECT_EQ(std::get<FW::Speed>(speed.v).percent, 100.0f);

  FW::Plugin p;
  // The range is 0 to 1, the current value 0.3 and the default 5. Resetting takes the default and
  // limits it to the range, which gives 1 rather than 5.
  p.params = {{1, "a", 0, 1, 0.3f, 5, ""}};
  FW pl{p};
  reset_defaults(pl);
  EXPECT_EQ(std::get<FW::Plugin>(pl.v).params[0].value, 1.0f) << "default limited to the range";
}

}  // namespace
