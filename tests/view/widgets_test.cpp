// Headless tests of the widget kit: a toolkit context without a window, fed
// synthetic pointer, key and text input frame by frame.
#include "view/widgets.h"

#include <cmath>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <imgui_internal.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "../support/drawn_text.h"
#include "../support/gui_harness.h"
#include "gui/fonts.h"

namespace {

namespace fonts = gui::fonts;

using harness::Gui;

ImVec2 mid(const widgets::Response& r) { return r.center(); }

// ---------------------------------------------------------------- style and buttons

TEST_F(Gui, StyleSetsTheProgramsLook) {
  const ImGuiStyle& s = ImGui::GetStyle();
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.Colors[ImGuiCol_Text]), widgets::rgb(225, 225, 225));
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.Colors[ImGuiCol_FrameBg]), widgets::rgb(34, 34, 34));
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.Colors[ImGuiCol_WindowBg]), widgets::rgb(44, 44, 44));
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.Colors[ImGuiCol_Header]), widgets::SELECTION);
  EXPECT_EQ(s.ItemSpacing.x, 6);
  EXPECT_EQ(s.ItemSpacing.y, 4);
  EXPECT_EQ(s.FramePadding.x, 8);
  EXPECT_EQ(s.FramePadding.y, 3);
  EXPECT_EQ(s.FrameRounding, 6);
  EXPECT_EQ(widgets::visuals().hovered.border, widgets::rgb(120, 120, 128));
  // Text without its own colour comes out in the style's text colour.
  frame([] { ImGui::TextUnformatted("Hello"); });
  EXPECT_TRUE(painted(widgets::rgb(225, 225, 225)));
}

TEST_F(Gui, PremultipliedColoursBecomeStraight) {
  EXPECT_EQ(widgets::premul(64, 32, 0, 128), IM_COL32(128, 64, 0, 128));
  EXPECT_EQ(widgets::premul(10, 10, 10, 0), 0u);
  EXPECT_EQ(widgets::premul(255, 255, 255, 255), IM_COL32(255, 255, 255, 255));
}

TEST_F(Gui, ButtonsKeepTheirMinimumSizeAndGrowWithTheLabel) {
  widgets::Response small, prim, wide;
  const std::string long_label = "A much longer label than ninety points";
  frame([&] {
    small = widgets::add(widgets::button("OK"));
    prim = widgets::add(widgets::primary("Go"));
    wide = widgets::add(widgets::button(long_label));
  });
  EXPECT_FLOAT_EQ(small.size().x, 90);
  EXPECT_FLOAT_EQ(small.size().y, 30);
  EXPECT_FLOAT_EQ(prim.size().x, 96);
  EXPECT_FLOAT_EQ(prim.size().y, 30);
  const float tw = widgets::text_size(long_label, 14).x;
  EXPECT_GT(tw, 90);
  EXPECT_FLOAT_EQ(wide.size().x, tw + 16);
  EXPECT_TRUE(painted(widgets::ACCENT));  // the accent fill
}

// ---------------------------------------------------------------- click versus drag

TEST_F(Gui, ClickIsAReleaseWithoutDrag) {
  widgets::Response r;
  int clicks = 0, starts = 0, stops = 0;
  auto body = [&] {
    r = widgets::allocate(ImVec2(100, 40), widgets::ClickAndDrag, ImGui::GetID("box"));
    clicks += r.clicked;
    starts += r.drag_started;
    stops += r.drag_stopped;
  };
  frame(body);
  const ImVec2 c = mid(r);
  move(c, body);
  EXPECT_TRUE(r.hovered);
  press(body);
  EXPECT_TRUE(r.held);
  EXPECT_EQ(clicks, 0);  // not on the press
  release(body);
  EXPECT_EQ(clicks, 1);
  ASSERT_TRUE(r.pointer.has_value());

  // A drag past the threshold never ends in a click, even when released in place.
  clicks = 0;
  press(body);
  move(ImVec2(c.x + 20, c.y), body);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(r.dragged);
  EXPECT_FLOAT_EQ(r.drag_delta.x, 20);
  move(c, body);
  EXPECT_EQ(starts, 1);
  release(body);
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(stops, 1);

  // A small wobble below the threshold is still a click.
  press(body);
  move(ImVec2(c.x + 3, c.y + 2), body);
  release(body);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(starts, 1);

  // Pressed inside, released outside: nothing.
  clicks = 0;
  move(c, body);
  press(body);
  ImGui::GetIO().MouseDown[0] = false;
  move(ImVec2(c.x + 300, c.y + 200), body);
  EXPECT_EQ(clicks, 0);
}

TEST_F(Gui, SecondaryClickAndHoverOnly) {
  widgets::Response a, b;
  int secondary = 0, primary = 0, hover_clicks = 0;
  auto body = [&] {
    a = widgets::allocate(ImVec2(100, 40), widgets::Click, ImGui::GetID("a"));
    b = widgets::allocate(ImVec2(100, 40), widgets::Hover, ImGui::GetID("b"));
    primary += a.clicked;
    secondary += a.secondary_clicked;
    hover_clicks += b.clicked + b.secondary_clicked;
  };
  frame(body);
  move(mid(a), body);
  ImGui::GetIO().MouseDown[1] = true;
  frame(body);
  EXPECT_EQ(secondary, 0);  // on the release
  ImGui::GetIO().MouseDown[1] = false;
  frame(body);
  EXPECT_EQ(secondary, 1);
  EXPECT_EQ(primary, 0);
  click(mid(b), body);
  EXPECT_EQ(hover_clicks, 0);  // hover sensing never clicks
  EXPECT_TRUE(b.hovered);
}

// ---------------------------------------------------------------- switch

TEST_F(Gui, SwitchReportsTheClickedHalf) {
  bool side = false;
  std::optional<bool> got;
  widgets::Response area;
  auto body = [&] {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    area.min = p;
    area.max = ImVec2(p.x + 168, p.y + 24);
    if (auto r = widgets::switch_("Editor", "Multitrack", side, "Mode")) got = r;
  };
  frame(body);
  const float midx = (area.min.x + area.max.x) / 2, y = (area.min.y + area.max.y) / 2;
  struct Case {
    float x;
    bool side;
    bool want;
  } cases[] = {
      {area.min.x + 10, false, false},  // the chosen half again
      {area.max.x - 10, false, true},
      {midx, false, true},              // the middle counts as the right half
      {midx - 0.5f, true, false},
      {area.max.x - 10, true, true},
  };
  for (const Case& c : cases) {
    side = c.side;
    got.reset();
    click(ImVec2(c.x, y), body);
    ASSERT_TRUE(got.has_value()) << c.x;
    EXPECT_EQ(*got, c.want) << c.x;
  }
  // Only hovering: no result, but the tooltip shows.
  got.reset();
  move(ImVec2(area.min.x + 20, y), body);
  move(ImVec2(area.min.x + 21, y), body);
  EXPECT_FALSE(got.has_value());
  bool tip_open = false;
  for (ImGuiWindow* w : GImGui->Windows)
    if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active) tip_open = true;
  EXPECT_TRUE(tip_open);
}

// A pop-up menu opened low and right in the window (a right-click there) stays inside it.
TEST_F(Gui, PopUpsAreKeptInsideTheWindow) {
  for (bool keep : {false, true}) {
    bool asked = true;
    ImRect menu;
    auto body = [&] {
      if (std::exchange(asked, false)) ImGui::OpenPopup("menu");
      // Placed where it was asked for every frame, as the context menus are.
      ImGui::SetNextWindowPos(ImVec2(W - 40, H - 30), ImGuiCond_Always);
      if (ImGui::BeginPopup("menu")) {
        if (keep) widgets::keep_inside_window();
        for (int i = 0; i < 12; ++i) ImGui::MenuItem(("Item " + std::to_string(i)).c_str());
        menu = ImGui::GetCurrentWindow()->Rect();
        ImGui::EndPopup();
      }
    };
    for (int i = 0; i < 4; ++i) frame(body);
    ASSERT_GT(menu.GetHeight(), 100) << "the menu is open";
    const bool inside = menu.Min.x >= 0 && menu.Min.y >= 0 && menu.Max.x <= W && menu.Max.y <= H;
    EXPECT_EQ(inside, keep) << menu.Min.x << "," << menu.Min.y << " " << menu.Max.x << "," << menu.Max.y;
  }
}

// ---------------------------------------------------------------- layout helpers

TEST_F(Gui, SeparatorTakesElevenPointsPlusSpacing) {
  widgets::Response a, b;
  frame([&] {
    widgets::begin_row(28);
    a = widgets::icon_btn_sized(widgets::Icon::Play, "Play", false, true, 26);
    widgets::sep();
    b = widgets::icon_btn_sized(widgets::Icon::Stop, "Stop", false, true, 26);
    widgets::end_row();
  });
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  EXPECT_FLOAT_EQ(b.min.x - a.max.x, gap + 11 + gap);
  EXPECT_FLOAT_EQ(a.min.y, b.min.y);  // one row
}

// ---------------------------------------------------------------- long text

// The lines a text wraps into, as text.
std::vector<std::string> wrapped(std::string_view t, float width) {
  std::vector<std::string> out;
  for (const widgets::TextLine& l : widgets::wrap_lines(ImGui::GetFont(), ImGui::GetFontSize(), t, width))
    out.emplace_back(t.substr(l.begin, l.end - l.begin));
  return out;
}

TEST_F(Gui, LongTextWrapsAtWordsAndLineEnds) {
  using V = std::vector<std::string>;
  const float word = ImGui::CalcTextSize("alpha beta").x + 1;
  struct Case {
    std::string text;
    float width;
    V lines;
  };
  const Case cases[] = {
      {"", 500, {""}},
      {"one", 500, {"one"}},
      {"a\n\nb\n", 500, {"a", "", "b", ""}},
      {"dos\r\nline", 500, {"dos", "line"}},
      {"alpha beta alpha beta", word, {"alpha beta", "alpha beta"}},
      // The blanks a line breaks at start no line and end none.
      {"alpha beta      gamma", word, {"alpha beta", "gamma"}},
      // A word wider than the width still shows, broken where it must be.
      {"abcdefghijklmnopqrstuvwxyz", ImGui::CalcTextSize("abcdefgh").x, {"abcdefgh", "ijklmnop", "qrstuvwx", "yz"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrapped(c.text, c.width), c.lines) << c.text;

  // However wide the region, no line is long enough to overflow a draw call, and
  // no line is cut inside a character.
  std::string wide;
  for (int i = 0; i < 3000; i++) wide += "\xC3\xA9";
  const V lines = wrapped(wide, 1e9f);
  ASSERT_GT(lines.size(), 1u);
  std::string joined;
  for (const std::string& l : lines) {
    EXPECT_LE(l.size(), 2000u);
    EXPECT_EQ(l.size() % 2, 0u) << "cut inside a character";
    joined += l;
  }
  EXPECT_EQ(joined, wide);
}

// A wrapped line that reads right to left ends at the wrap width's right edge (as
// the transcript's right-to-left words do); one that reads left to right starts at
// the left.
TEST_F(Gui, RightToLeftWrappedLinesEndAtTheRightEdge) {
  struct Case {
    const char* text;
    bool right;
  };
  for (const Case& c : {Case{"שלום עולם", true},
                        Case{"مرحبا بكم Quillon", true},
                        Case{"Hello שלום", false}, Case{"Hello world", false}}) {
    SCOPED_TRACE(c.text);
    frame(at_origin([&] { widgets::wrapped_text(c.text, 400); }));
    float lo = 1e9f, hi = -1e9f;
    for (const drawn::Glyph& g : drawn::glyphs()) lo = std::min(lo, g.quad.Min.x), hi = std::max(hi, g.quad.Max.x);
    ASSERT_LT(lo, hi) << "drawn";
    if (c.right) {
      EXPECT_NEAR(hi, o.x + 400, 3);
      EXPECT_GT(lo, o.x + 200);
    } else {
      EXPECT_LT(lo, o.x + 3);
      EXPECT_LT(hi, o.x + 200);
    }
  }
}

// A wrapped line takes its paragraph's direction, whatever its first word: the
// English words that wrap onto an Arabic paragraph's next line still end at the
// right edge, and Arabic ones that wrap in an English paragraph start at the left.
TEST_F(Gui, WrappedLinesReadInTheirParagraphsDirection) {
  struct Case {
    std::string first, second;
    bool right;
  };
  for (const Case& c : {Case{"مرحبا بكم جميعا في العرض", "Apple Music now", true},
                        Case{"Hello there my good friends", "مرحبا بكم", false}}) {
    SCOPED_TRACE(c.first);
    const std::string text = c.first + " " + c.second;
    const float width = ImGui::CalcTextSize(c.first.c_str()).x + 5;
    const auto lines = widgets::wrap_lines(ImGui::GetFont(), ImGui::GetFontSize(), text, width);
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_EQ(text.substr(lines[1].begin, lines[1].end - lines[1].begin), c.second);
    frame(at_origin([&] { widgets::wrapped_text(text, width); }));
    const float line_h = ImGui::GetTextLineHeight();
    float lo = 1e9f, hi = -1e9f;
    for (const drawn::Glyph& g : drawn::glyphs())
      if (g.quad.Min.y > o.y + line_h) lo = std::min(lo, g.quad.Min.x), hi = std::max(hi, g.quad.Max.x);
    ASSERT_LT(lo, hi) << "the second line is drawn";
    if (c.right) {
      EXPECT_NEAR(hi, o.x + width, 3);
      EXPECT_GT(lo, o.x + 10);
    } else {
      EXPECT_LT(lo, o.x + 3);
      EXPECT_LT(hi, o.x + width - 10);
    }
  }
}

// A text far longer than one draw call can carry draws in a scrolling box, only
// its visible lines, and scrolling shows its end.
TEST_F(Gui, LongTextBoxDrawsOnlyWhatIsInView) {
  std::string text;
  for (int i = 0; i < 20000; i++) text += "Line " + std::to_string(i) + " of the notes that go on and on\n";
  text += "THE END";
  ASSERT_GT(text.size(), 600000u);
  auto body = [&] { widgets::text_box("notes", text, 400, 160); };
  frame(body);
  frame(body);
  EXPECT_TRUE(drawn::shows("Line 0 of")) << "the first line shows";
  EXPECT_FALSE(drawn::shows("THE END"));
  size_t vertices = 0;
  for (int i = 0; i < ImGui::GetDrawData()->CmdListsCount; i++) vertices += ImGui::GetDrawData()->CmdLists[i]->VtxBuffer.Size;
  EXPECT_LT(vertices, 20000u) << "only the lines in view are drawn";

  ImGui::SetScrollY(ImGui::FindWindowByName("test")->DC.ChildWindows[0], 1e9f);
  frame(body);
  frame(body);
  EXPECT_TRUE(drawn::shows("THE END"));

  // A box that follows the end shows it from the start, a short text a short box.
  frame([&] { widgets::text_box("log", text, 400, 160, true); });
  frame([&] { widgets::text_box("log", text, 400, 160, true); });
  EXPECT_TRUE(drawn::shows("THE END"));
  ImVec2 size;
  frame([&] {
    widgets::text_box("short", "two\nlines", 400, 160);
    size = ImGui::GetItemRectSize();
  });
  EXPECT_FLOAT_EQ(size.y, 2 * ImGui::GetTextLineHeight());
}

// ---------------------------------------------------------------- numeric box

struct BoxFixture : Gui {
  float value = 0, other = 5;
  float lo = 0, hi = 100;
  unsigned decimals = 2;
  bool changed = false;
  int changes = 0;
  ImVec2 field_min, field_max;
  std::string unit = "dB";
  float width = 120;

  void body() {
    changed = widgets::num_box(&value, lo, hi, decimals, unit, width);
    field_min = ImGui::GetItemRectMin();
    field_max = ImGui::GetItemRectMax();
    changes += changed;
    widgets::num_box(&other, 0, 10, 1, "", 80);
    ImGui::Dummy(ImVec2(10, 10));
  }
  std::function<void()> fn() {
    return [this] { body(); };
  }
  ImVec2 field_center() const { return {(field_min.x + field_max.x) / 2, (field_min.y + field_max.y) / 2}; }
  // Clicks into the box, types, and ends with Enter.
  void enter(const char* text) {
    click(field_center(), fn());
    type(text, fn());
    key(GLFW_KEY_ENTER, fn());
  }
};

TEST_F(BoxFixture, EnterCommitsTheTypedNumber) {
  value = 3;
  frame(fn());
  struct Case {
    const char* typed;
    float want;
    bool change;
  } cases[] = {
      {"1,5", 1.5f, true},        // a comma is a decimal point
      {"2.25 dB", 2.25f, true},   // letters and blanks dropped
      {"abc", 2.25f, false},      // not a number: unchanged
      {"250", 100.f, true},       // clamped to the range
      {"100", 100.f, false},      // the same number: no change
      {"-7", 0.f, true},
      {"1.2.3", 0.f, false},
  };
  for (const Case& c : cases) {
    changes = 0;
    enter(c.typed);
    EXPECT_FLOAT_EQ(value, c.want) << c.typed;
    EXPECT_EQ(changes > 0, c.change) << c.typed;
    EXPECT_EQ(other, 5);  // the neighbouring box is untouched
  }
}

TEST_F(BoxFixture, FocusSelectsAllAndFocusLossCommits) {
  value = 12.5f;
  frame(fn());
  click(field_center(), fn());
  type("7", fn());  // replaces the whole selected text
  EXPECT_EQ(value, 12.5f);  // untouched while editing
  changes = 0;
  // A click elsewhere ends the edit.
  click(ImVec2(W - 20, H - 20), fn());
  EXPECT_FLOAT_EQ(value, 7);
  EXPECT_EQ(changes, 1);
  // Focusing again starts from the shown value, not the old typed text.
  click(field_center(), fn());
  type("5", fn());
  key(GLFW_KEY_ENTER, fn());
  EXPECT_FLOAT_EQ(value, 5);
}

TEST_F(BoxFixture, NearlyEqualNumberIsNoChange) {
  value = 1.0f;
  frame(fn());
  changes = 0;
  enter("1.0000001");
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(value, 1.0f);
}

TEST_F(BoxFixture, WheelStepsByTheShownDecimals) {
  struct Case {
    unsigned dec;
    float start;
    float wheel;
    float want;
  } cases[] = {{1, 2, 1, 2.1f}, {3, 2, 1, 2.01f}, {0, 2, 1, 3}, {0, 2, -1, 1}, {2, 100, 1, 100}};
  for (const Case& c : cases) {
    decimals = c.dec;
    value = c.start;
    frame(fn());
    move(field_center(), fn());
    changes = 0;
    ImGui::GetIO().MouseWheel = c.wheel;
    frame(fn());
    EXPECT_FLOAT_EQ(value, c.want) << c.dec;
    EXPECT_EQ(changes, 1);  // also at the maximum, where the value stays
    frame(fn());
    EXPECT_EQ(changes, 1);  // one step per frame with a delta
  }
}

TEST_F(BoxFixture, UnitTakesItsShareOfTheWidth) {
  struct Case {
    const char* unit;
    float width;
    float field;
  } cases[] = {{"dB", 100, 76}, {"", 100, 100}, {" ms ", 100, 76}, {"Hz/s", 50, 40}};
  for (const Case& c : cases) {
    unit = c.unit;
    width = c.width;
    frame(fn());
    EXPECT_FLOAT_EQ(field_max.x - field_min.x, c.field) << c.unit;
    EXPECT_FLOAT_EQ(field_max.y - field_min.y, 28) << c.unit;
  }
}

TEST(NumText, TrailingZerosGo) {
  struct Case {
    float v;
    unsigned d;
    const char* want;
  } cases[] = {{2.5f, 2, "2.5"}, {3.0f, 1, "3"}, {100.0f, 2, "100"}, {12.0f, 0, "12"},
               {0.1f, 3, "0.1"}, {-1.25f, 2, "-1.25"}, {1234.5678f, 2, "1234.57"}};
  for (const Case& c : cases) EXPECT_EQ(widgets::num_text(c.v, c.d), c.want) << c.v;
}

TEST(ParseNum, KeepsOnlyNumberCharacters) {
  EXPECT_EQ(widgets::parse_num("1,5"), 1.5f);
  EXPECT_EQ(widgets::parse_num(" +2.5 kHz"), 2.5f);
  EXPECT_EQ(widgets::parse_num("nan"), std::nullopt);
  EXPECT_EQ(widgets::parse_num("inf"), std::nullopt);
  EXPECT_EQ(widgets::parse_num(""), std::nullopt);
  EXPECT_EQ(widgets::parse_num("-"), std::nullopt);
  EXPECT_EQ(widgets::parse_num("+-1"), std::nullopt);
  EXPECT_EQ(widgets::parse_num("1e3"), 13.f);  // the letter goes, the digits stay
  auto huge = widgets::parse_num(std::string(60, '9'));
  ASSERT_TRUE(huge.has_value());
  EXPECT_TRUE(std::isinf(*huge));  // then clamped by the box
}

// ---------------------------------------------------------------- time

TEST(ParseTime, FieldsFoldBaseSixty) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"90", 90},          {"1:30", 90},      {"1:02:03,5", 3723.5}, {"2:00:00", 7200},
      {"", std::nullopt},  {"1:", std::nullopt}, {"1:x", std::nullopt}, {"0:90", 90},
      {"1:-30", 30},       {" 1 : 05 ", 65},  {"nan", std::nullopt}, {"inf", std::nullopt},
      {"1:inf", std::nullopt}, {"-infinity", std::nullopt}, {"+5", 5}, {"0x10", std::nullopt},
      {"--5", std::nullopt}, {"1e999", std::nullopt}, {".5", 0.5},
  };
  for (const Case& c : cases) EXPECT_EQ(widgets::parse_time(c.text), c.want) << '"' << c.text << '"';
}

TEST_F(Gui, TimeFieldDragsAndParsesTypedText) {
  double v = 2, max = 10;
  widgets::Response r;
  int changes = 0;
  auto body = [&] {
    r = widgets::time_field(&v, max, 120);
    changes += r.changed;
  };
  frame(body);
  const ImVec2 c = mid(r);
  // Dragging: 0.01 s per point, clamped to the range.
  move(c, body);
  press(body);
  move(ImVec2(c.x + 10, c.y), body);  // passes the threshold: 10 points
  move(ImVec2(c.x + 60, c.y), body);
  release(body);
  EXPECT_NEAR(v, 2.6, 1e-9);
  EXPECT_GT(changes, 0);

  // Clicking switches to typing (the text field has the focus two frames later); a
  // time beyond the maximum is clamped.
  click(c, body);
  frame(body);
  frame(body);
  type("1:00", body);
  EXPECT_NEAR(v, 2.6, 1e-9);
  key(GLFW_KEY_ENTER, body);
  EXPECT_EQ(v, 10);

  // Text that is not a time leaves the value.
  v = 3;
  frame(body);
  click(c, body);
  frame(body);
  frame(body);
  type("abc", body);
  key(GLFW_KEY_ENTER, body);
  EXPECT_EQ(v, 3);

  // Clicking in and out without typing does not round the value to the display.
  v = 1.23456;
  frame(body);
  click(c, body);
  frame(body);
  frame(body);
  key(GLFW_KEY_ENTER, body);
  EXPECT_EQ(v, 1.23456);
}

// ---------------------------------------------------------------- footer

TEST_F(Gui, FooterPlacesButtonsAtTheRight) {
  widgets::Response extra;
  std::pair<bool, bool> res;
  bool extra_clicked = false;
  auto body_with = [&](std::optional<widgets::Primary> p, std::optional<std::string> c) {
    return [&, p, c] {
      res = widgets::bottom_bar(p, c, [&] {
        extra = widgets::add(widgets::button("Reset"));
        extra_clicked |= extra.clicked;
      });
    };
  };
  auto body = body_with(widgets::Primary{"OK", true}, std::string("Cancel"));
  frame(body);
  ImGuiWindow* win = ImGui::FindWindowByName("test");
  const float left = win->DC.CursorStartPos.x;
  const float right = left + win->ContentRegionRect.GetWidth();
  EXPECT_FLOAT_EQ(extra.min.x, left);

  // Find the buttons by their draw rects through clicks: the primary is flush right.
  const float y = (extra.min.y + extra.max.y) / 2;
  click(ImVec2(right - 5, y), body);
  EXPECT_TRUE(res.first);
  EXPECT_FALSE(res.second);
  click(ImVec2(right - 96 - 6 - 5, y), body);
  EXPECT_TRUE(res.second);
  EXPECT_FALSE(res.first);
  click(ImVec2(extra.min.x + 5, y), body);
  EXPECT_TRUE(extra_clicked);

  // Only a cancel button: it sits at the far right.
  auto only_cancel = body_with(std::nullopt, std::string("Close"));
  click(ImVec2(right - 5, y), only_cancel);
  EXPECT_TRUE(res.second);
  EXPECT_FALSE(res.first);

  // A disabled primary never reports a click.
  auto disabled = body_with(widgets::Primary{"Download", false}, std::string("Later"));
  click(ImVec2(right - 5, y), disabled);
  EXPECT_FALSE(res.first);
}

TEST_F(Gui, FooterIsAtLeastThreeHundredWide) {
  struct Case {
    float win_w;
    float row_w;
  } cases[] = {{200, 300}, {500, 500 - 16}};  // 16: the window's inner margins
  for (const Case& c : cases) {
    win_w_ = c.win_w;
    ImVec2 start, last_max;
    auto body = [&] {
      start = ImGui::GetCursorScreenPos();
      widgets::bottom_bar(widgets::Primary{"OK", true}, std::nullopt);
      last_max = ImGui::GetItemRectMax();  // the primary button, flush right
    };
    frame(body);
    frame(body);
    EXPECT_FLOAT_EQ(last_max.x, start.x + c.row_w) << c.win_w;
    EXPECT_GE(ImGui::FindWindowByName("test")->ContentSize.x, c.row_w) << c.win_w;
  }
}

TEST_F(Gui, FooterGrowsPastItsExtrasInsteadOfCoveringThem) {
  // Two extras and both standard buttons do not fit the 300-point least width.
  win_w_ = 200;
  widgets::Response preview, reset;
  ImVec2 start, cancel_min, cancel_max;
  auto body = [&] {
    start = ImGui::GetCursorScreenPos();
    widgets::bottom_bar(widgets::Primary{"Apply", true}, std::string("Cancel"), [&] {
      preview = widgets::add(widgets::button("▶ Preview"));
      reset = widgets::add(widgets::button("Reset"));
    });
    cancel_min = ImGui::GetItemRectMin();  // the cancel button is placed last
    cancel_max = ImGui::GetItemRectMax();
  };
  frame(body);
  frame(body);
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  EXPECT_GE(reset.min.x, preview.max.x);
  EXPECT_FLOAT_EQ(cancel_min.x, reset.max.x + gap);
  EXPECT_FLOAT_EQ(cancel_max.x - cancel_min.x, 90);
  // The primary button follows the cancel one; the row counts all of it.
  EXPECT_GE(ImGui::FindWindowByName("test")->ContentSize.x, cancel_max.x + gap + 96 - start.x);
}

// ---------------------------------------------------------------- icon buttons

TEST_F(Gui, DisabledIconButtonNeverClicks) {
  widgets::Response r;
  int clicks = 0;
  bool enabled = false, selected = false;
  widgets::Icon icon = widgets::Icon::Stop;
  auto body = [&] {
    r = widgets::icon_btn_sized(icon, "Stop", selected, enabled, 36);
    clicks += r.clicked;
  };
  frame(body);
  EXPECT_FLOAT_EQ(r.size().x, 36);
  EXPECT_FLOAT_EQ(r.size().y, 28);
  click(mid(r), body);
  EXPECT_EQ(clicks, 0);
  EXPECT_TRUE(r.hovered);
  EXPECT_FALSE(painted(widgets::rgb(66, 66, 66)));  // no hover background
  EXPECT_TRUE(painted(widgets::rgb(92, 92, 92)));   // the dimmed glyph

  enabled = true;
  click(mid(r), body);
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(painted(widgets::rgb(66, 66, 66)));
  EXPECT_TRUE(painted(widgets::rgb(196, 196, 196)));

  // Selected and hovered: the selected background wins.
  selected = true;
  move(mid(r), body);
  EXPECT_TRUE(painted(widgets::rgb(64, 84, 72)));
  EXPECT_FALSE(painted(widgets::rgb(66, 66, 66)));
}

// ---------------------------------------------------------------- logo and file glyphs

TEST_F(Gui, LogoAndFileGlyphsPaintTheirShapes) {
  // The extent and the largest alpha of what `paint` adds to the window.
  ImVec2 lo, hi;
  int alpha = 0;
  auto paint = [&](const std::function<void(ImDrawList*)>& draw) {
    frame([&] {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const int start = dl->VtxBuffer.Size;
      draw(dl);
      lo = ImVec2(1e9f, 1e9f), hi = ImVec2(-1e9f, -1e9f);
      alpha = 0;
      for (int i = start; i < dl->VtxBuffer.Size; ++i) {
        const ImDrawVert& v = dl->VtxBuffer[i];
        const int a = int((v.col >> IM_COL32_A_SHIFT) & 0xff);
        if (a == 0) continue;
        lo = ImMin(lo, v.pos), hi = ImMax(hi, v.pos);
        alpha = std::max(alpha, a);
      }
    });
  };
  paint([](ImDrawList* dl) { widgets::wave_logo(dl, ImVec2(200, 150), 64); });
  EXPECT_TRUE(painted(widgets::rgb(28, 96, 68)));
  EXPECT_TRUE(painted(widgets::rgb(62, 170, 118)));
  EXPECT_TRUE(painted(widgets::rgb(255, 255, 255)));
  EXPECT_NEAR(lo.x, 168, 0.6f);
  EXPECT_NEAR(hi.y, 182, 0.6f);

  const ImU32 white = widgets::rgb(255, 255, 255), dark = widgets::rgb(40, 40, 40);
  for (uint8_t kind = 0; kind < 6; ++kind) {
    paint([&](ImDrawList* dl) { widgets::file_icon(dl, white, kind, ImVec2(100, 100), 30); });
    EXPECT_TRUE(painted(white)) << int(kind);
    EXPECT_EQ(painted(dark), kind == 1 || kind >= 3) << int(kind);
    EXPECT_GE(lo.x, 100 - 17.f) << int(kind);
    EXPECT_LE(hi.x, 100 + 17.f) << int(kind);
    EXPECT_GE(lo.y, 100 - 17.f) << int(kind);
    EXPECT_LE(hi.y, 100 + 17.f) << int(kind);
  }
  // The given colour's alpha carries over to the whole glyph.
  paint([](ImDrawList* dl) { widgets::file_icon(dl, widgets::rgba(255, 255, 255, 128), 3, ImVec2(100, 100), 30); });
  EXPECT_LE(alpha, 128);
  EXPECT_GT(alpha, 100);
}

// ---------------------------------------------------------------- fonts

TEST_F(Gui, AtlasHoldsTheGlyphsOfTheTexts) {
  if (!fonts::find_file("DejaVu Sans")) GTEST_SKIP() << "DejaVu Sans not installed";
  const char* text = "éèêàâçôûùœŒ’«»€ ⌫◀▶■»×•—→←↑↓·…✔−⇧⌘⌥";
  for (float pt : {11.5f, 14.f, 24.f}) {
    ImFont* f = fonts::get(pt);
    ASSERT_NE(f, nullptr);
    const char* s = text;
    while (*s) {
      unsigned int c = 0;
      s += ImTextCharFromUtf8(&c, s, nullptr);
      EXPECT_NE(f->FindGlyphNoFallback(ImWchar(c)), nullptr) << std::hex << c << " at " << pt;
    }
  }
  // The nearest baked size is used.
  EXPECT_EQ(fonts::get(14.2f), fonts::get(14));
  EXPECT_NE(fonts::get(14), fonts::get(24));
  EXPECT_NE(fonts::get(14, fonts::Family::Mono), fonts::get(14));
}

}  // namespace
