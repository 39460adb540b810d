// The file list's rows as drawn: a long name of an edited document keeps its mark,
// and a name holding a line break stays on its one line.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <string>

#include "../support/drawn_text.h"
#include "headless_app.h"
#include "view/editor_view.h"
#include "view/widgets.h"

namespace {

struct SideBar : headless::WithGui {
  app_fixture::FakeFrame tf;
  void frame() {
    ImGui::NewFrame();
    a->ui(tf);
    ImGui::Render();
  }
  // The glyphs drawn in the file list's rows (right of the icons, inside the list).
  std::vector<drawn::Glyph> row_glyphs() {
    std::vector<drawn::Glyph> out;
    const ImGuiWindow* files = ImGui::FindWindowByName("files");
    if (!files) return out;
    for (const drawn::Glyph& g : drawn::glyphs())
      if (g.quad.Min.x >= files->Pos.x + 60 && g.quad.Max.x <= files->Pos.x + files->Size.x + 40 &&
          g.quad.Min.y >= files->Pos.y + 40)
        out.push_back(g);
    return out;
  }
};

// The pop-ups open (not the tooltips), each with the inner margins it was given.
std::vector<ImVec2> open_menu_paddings() {
  std::vector<ImVec2> out;
  for (const ImGuiWindow* w : GImGui->Windows)
    if (w->Active && (w->Flags & ImGuiWindowFlags_Popup) && !(w->Flags & ImGuiWindowFlags_Tooltip))
      out.push_back(w->WindowPadding);
  return out;
}

// The waveform's context menu, opened inside a panel drawn flush to its edges,
// keeps the margins of the menu bar's menus: its text does not touch its edge.
TEST_F(SideBar, ContextMenusHaveTheMenusMargins) {
  add_doc("take.wav", 1, 44100);
  frame();
  a->layout.open_menu = "Edit";
  for (int i = 0; i < 3; ++i) frame();
  const std::vector<ImVec2> bar = open_menu_paddings();
  ASSERT_EQ(bar.size(), 1u) << "the Edit menu is open";
  EXPECT_EQ(bar[0].x, widgets::menu_padding().x);
  EXPECT_EQ(bar[0].y, widgets::menu_padding().y);
  ImGui::ClosePopupToLevel(0, false);
  frame();
  editor::open_wave_menu();
  for (int i = 0; i < 3; ++i) frame();
  const std::vector<ImVec2> wave = open_menu_paddings();
  ASSERT_EQ(wave.size(), 1u) << "the waveform's menu is open";
  EXPECT_EQ(wave[0].x, bar[0].x);
  EXPECT_EQ(wave[0].y, bar[0].y);
}

TEST_F(SideBar, AClippedNameKeepsTheEditedMarkInsideTheRow) {
  add_doc("A recording with a very long name that goes on and on well past the side bar.wav").dirty = true;
  for (int i = 0; i < 3; ++i) frame();
  const ImGuiWindow* files = ImGui::FindWindowByName("files");
  ASSERT_TRUE(files);
  bool mark = false, ellipsis = false;
  for (const drawn::Glyph& g : row_glyphs()) {
    if (g.code == 0x2022) {
      mark = true;
      EXPECT_LE(g.quad.Max.x, files->Pos.x + files->Size.x - 20) << "the mark sits left of the row's buttons";
    }
    ellipsis = ellipsis || g.code == 0x2026;
  }
  EXPECT_TRUE(mark) << "the • of the edited document is drawn";
  EXPECT_TRUE(ellipsis) << "the name is cut with …";
}

TEST_F(SideBar, ANameWithALineBreakStaysOnItsLine) {
  add_doc("first line\nsecond line.wav");
  for (int i = 0; i < 3; ++i) frame();
  float top_f = 1e9f, top_s = -1e9f;
  bool shows_break = false;
  for (const drawn::Glyph& g : row_glyphs()) {
    if (std::abs(g.size - 13) > 0.5f) continue;  // the name's size, not the details below it
    if (g.code == 'f' && top_f > 1e8f) top_f = g.top;
    if (g.code == 'c') top_s = std::max(top_s, g.top);  // "second" (not in "first line")
    shows_break = shows_break || g.code == 0x23CE;
  }
  ASSERT_LT(top_f, 1e8f);
  EXPECT_NEAR(top_s, top_f, 1) << "both parts of the name share the first line of the row";
  EXPECT_TRUE(shows_break) << "the line break shows as ⏎";
}

}  // namespace

namespace {

// A toolbar button's tooltip opens under the button, clear of the row of buttons.
TEST_F(SideBar, ToolbarTooltipsLeaveTheNeighbouringButtonsFree) {
  add_doc("a.wav");
  frame();
  const ImGuiWindow* bar = ImGui::FindWindowByName("topbar");
  ASSERT_TRUE(bar);
  const float y = bar->Pos.y + bar->Size.y * 0.5f;
  int tips = 0;
  for (float x = bar->Pos.x + 10; x < bar->Pos.x + 400; x += 7) {
    ImGui::GetIO().MousePos = ImVec2(x, y);
    frame();
    frame();
    const ImGuiWindow* tip = nullptr;
    for (const ImGuiWindow* w : GImGui->Windows)
      if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active) tip = w;
    if (!tip) continue;
    ++tips;
    EXPECT_GE(tip->Pos.y, bar->Pos.y + bar->Size.y - 12) << "at x " << x << ": below the buttons";
  }
  EXPECT_GT(tips, 3) << "the bar's buttons have tooltips";
}

}  // namespace

namespace {

// The clip gain slider's knob never passes over its value.
TEST_F(SideBar, TheSliderKnobLeavesItsValueReadable) {
  audio::Buffer b;
  b.rate = a->project.rate;
  b.chans.assign(1, audio::Plane(4410, 0.1f));
  a->project.add_clip_part(0, "c", b, 0, 0, 4410);  // the current clip, at 0.0 dB
  a->sessions.multitrack = true;
  for (int i = 0; i < 3; ++i) frame();
  const std::optional<drawn::Run> value = drawn::find("0.0 dB");
  ASSERT_TRUE(value) << "the clip gain is shown";
  const ImU32 grab = ImGui::GetColorU32(ImGuiCol_SliderGrab);
  int knobs = 0;
  ImDrawData* dd = ImGui::GetDrawData();
  for (int l = 0; l < dd->CmdListsCount; ++l)
    for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
      if (v.col == grab && std::fabs(v.pos.y - value->center().y) < 12) {
        ++knobs;
        EXPECT_FALSE(v.pos.x > value->min.x && v.pos.x < value->max.x) << "a knob corner at x " << v.pos.x;
      }
  EXPECT_GT(knobs, 0) << "the knob is drawn on the value's line";
}

}  // namespace

namespace {

// At the largest font scale the default window is 825 points wide: the top bar's
// row still ends inside the bar, its name shortened, and so does the edit bar's,
// its icons moved left, with the mode switch in view.
TEST_F(SideBar, TheTopBarsFitTheDefaultWindowAtTheLargestFontScale) {
  add_doc("A recording with a long name.wav");
  for (float scale : {1.0f, 1.6f})
    for (bool sidebar : {true, false}) {
      SCOPED_TRACE(std::to_string(scale) + (sidebar ? ", side bar" : ", no side bar"));
      a->layout.show_sidebar = sidebar;
      ImGui::GetIO().DisplaySize = ImVec2(1320 / scale, 820 / scale);
      for (int i = 0; i < 4; ++i) frame();
      for (const char* name : {"topbar", "editbar"}) {
        const ImGuiWindow* bar = ImGui::FindWindowByName(name);
        ASSERT_TRUE(bar) << name;
        EXPECT_LE(bar->DC.CursorMaxPos.x, bar->Pos.x + bar->Size.x) << name << ": the row ends inside the bar";
      }
    }
}

}  // namespace

namespace {

// What the side bar and the meter show follows what they show it of, frame by frame
// as the loop runs them: the session's playing position, the peak mark after
// playback, and a status line about a document that is no longer the one shown.
TEST_F(SideBar, PlayheadPeakMarkAndStatusFollowWhatTheyShow) {
  app_fixture::FakeFrame tf;
  // Frames while the logic asks for the next one, at most `most`; how many ran.
  auto run = [&](int most) {
    int n = 0;
    do {
      tf.repaints = 0;
      ImGui::NewFrame();
      a->logic(tf);
      a->ui(tf);
      ImGui::Render();
      ++n;
    } while (tf.repaints > 0 && n < most);
    return n;
  };
  // Texts drawn inside the panel `window`.
  auto drawn_in = [](const char* window, std::string_view text) {
    const ImGuiWindow* w = ImGui::FindWindowByName(window);
    if (!w) return false;
    const ImRect r = w->Rect();
    for (const drawn::Run& run : drawn::runs())
      if (r.Contains(run.center()) && run.text.find(drawn::squeeze(text)) != std::string::npos) return true;
    return false;
  };
  // The white peak marks over the meter's bars.
  auto peak_marks = [] {
    const ImGuiWindow* w = ImGui::FindWindowByName("meter");
    if (!w) return -1;
    int n = 0;
    for (const ImDrawVert& v : w->DrawList->VtxBuffer)
      n += v.col == IM_COL32_WHITE && v.pos.x >= w->Pos.x + 15 && v.pos.x <= w->Pos.x + 35 &&
           v.pos.y < w->Pos.y + w->Size.y - 54;
    return n;
  };
  const std::string meeting = home.write("会議の録音.wav", fixtures::pcm_wav(std::vector<int32_t>(4410, 1000), 1, 44100, 16));

  struct Case {
    const char* what;
    std::function<void()> setup;
    int most;  // frames at most
    std::function<void()> check;
  };
  const Case cases[] = {
      {"the session's playhead while it plays",
       [&] {
         audio::Buffer b;
         b.rate = a->project.rate;
         b.chans.assign(1, audio::Plane(size_t(b.rate) * 10, 0.1f));
         a->project.add_clip_part(0, "c", b, 0, 0, b.len());
         a->sessions.multitrack = true;
         app_fixture::hold_audio(*a);
         a->start_play();
         ASSERT_EQ(a->playback.playing, app::Playing::Multitrack);
         a->seek(size_t(2.37 * a->project.rate));
       },
       3,
       [&] {
         EXPECT_TRUE(drawn_in("files", "00:00:02.370")) << "the side bar's Playhead";
         a->stop();
       }},
      {"the peak mark after playback",
       [&] {
         a->sessions.multitrack = false;
         add_doc("tone.wav", 2, 44100 * 5);
         app_fixture::hold_audio(*a);
         a->start_play();
         ASSERT_EQ(a->playback.playing, app::Playing::Editor);
         {
           std::lock_guard lk(a->engine.shared->mu);
           a->engine.shared->st.peak = {0.5f, 0.25f};
         }
         run(1);
         ASSERT_GT(peak_marks(), 0) << "the peaks are marked while it plays";
         a->stop();
       },
       2000,
       [&] {
         EXPECT_EQ(peak_marks(), 0) << "the marks fell with frames of their own";
         EXPECT_EQ(tf.repaints, 0) << "and then the frames stop";
       }},
      {"a status line about another document",
       [&] {
         a->open_path(meeting);
         ASSERT_EQ(a->cur, a->docs.size() - 1);
         run(3);
         ASSERT_TRUE(drawn_in("files", "Opened:")) << "the status line names it while it is shown";
         add_doc("other.wav");
       },
       3,
       [&] {
         EXPECT_FALSE(drawn_in("files", "Opened:")) << "the other document is the one shown: " << a->status;
         EXPECT_TRUE(drawn_in("files", "Ready"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    if (::testing::Test::HasFatalFailure()) return;
    const int frames = run(c.most);
    EXPECT_LT(frames, 2000) << "frames are not asked for without end";
    c.check();
  }
}

}  // namespace
