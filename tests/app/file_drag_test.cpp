// Dragging a document from the file list onto the multitrack timeline, with a
// synthetic pointer and keys.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app_fixture.h"
#include "../support/drawn_text.h"
#include "../support/gui_headless.h"

namespace {

// Lanes from x 100 to 900 and y 200 to 500, rows 60 points high, the view from
// 10 s at 441.5 frames per point; two tracks.
struct FileDrag : app_fixture::App {
  ImGuiContext* ctx = nullptr;
  app_fixture::FakeFrame f;
  void SetUp() override {
    App::SetUp();
    if (ctx) ImGui::DestroyContext(ctx);
    ctx = gui_test::make_context(ImVec2(1200, 800));
    a->stop();
    a->project = multitrack::Project::empty(44100, 2, 32);
    a->project.add_track("A");
    a->project.add_track("B");
    a->sessions.timeline_view.lanes = timeline::LanesGeometry{{100, 200, 900, 500}, 200, 60, 0, 100};
    a->sessions.timeline_view.scroll = 441000;
    a->sessions.timeline_view.frames_per_px = 441.5;
    a->sessions.multitrack = true;
    add_doc("Voice.wav", 2, 4410);
    a->documents.drag_doc = 0;
  }
  void TearDown() override {
    ImGui::DestroyContext(ctx);
    App::TearDown();
  }
  // One frame of the drag; what it painted.
  std::vector<drawn::Run> step(std::optional<std::pair<float, float>> ptr, bool down,
                               std::vector<gui::window::KeyEvent> keys = {}) {
    f.ptr = ptr;
    f.down = down;
    f.keys = std::move(keys);
    ImGui::NewFrame();
    a->file_drag(f);
    ImGui::Render();
    return drawn::runs();
  }
  // The label's first run when it reads "♪ Voice.wav" and then `where` on the same
  // line (the gap of three spaces parts them into two runs).
  static std::optional<drawn::Run> label(const std::vector<drawn::Run>& rs, std::string_view where) {
    const auto name = drawn::find("♪ Voice.wav", rs), dest = drawn::find(where, rs);
    if (!name || !dest || std::fabs(name->center().y - dest->center().y) > 2 || dest->min.x <= name->max.x)
      return std::nullopt;
    return name;
  }
  size_t clips() const {
    size_t n = 0;
    for (const multitrack::Track& t : a->project.tracks) n += t.clips.size();
    return n;
  }
};

TEST_F(FileDrag, DropsOnTheRowAndFrameUnderThePointer) {
  struct Case {
    float x, y, vscroll;
    const char* label;
    size_t track;  // 2: a new third track
    uint64_t at;
  };
  for (const Case c : {Case{150, 230, 0, "→ T1 · 0:10.5", 0, 463075},
                       Case{900, 230, 30, "→ T2 · 0:18.0", 1, 794200},
                       Case{101, 260, 0, "→ T2 · 0:10.0", 1, 441441},
                       Case{100, 290, 30, "→ new track", 2, 441000},
                       Case{300, 500, 0, "→ new track", 2, 529300}}) {
    SCOPED_TRACE(c.label);
    SetUp();
    a->sessions.timeline_view.lanes->vscroll = c.vscroll;
    const auto rs = step(std::pair{c.x, c.y}, true);
    const auto label = FileDrag::label(rs, c.label);
    ASSERT_TRUE(label);
    // The text sits 14 + 8 points right of and 10 + 5 points below the pointer.
    EXPECT_NEAR(label->min.x, c.x + 22, 3);
    EXPECT_GE(label->min.y, c.y + 15);
    EXPECT_LE(label->max.y, c.y + 15 + 16);
    EXPECT_EQ(clips(), 0u);
    EXPECT_TRUE(a->documents.drag_doc);

    step(std::pair{c.x, c.y}, false);
    EXPECT_FALSE(a->documents.drag_doc);
    ASSERT_EQ(a->project.tracks.size(), c.track == 2 ? 3u : 2u);
    ASSERT_EQ(clips(), 1u);
    const multitrack::Track& t = a->project.tracks[c.track];
    ASSERT_EQ(t.clips.size(), 1u);
    EXPECT_EQ(t.clips[0].start, c.at);
    EXPECT_EQ(t.clips[0].len, 4410u);
    EXPECT_EQ(a->project.selected_track, c.track);
  }
}

TEST_F(FileDrag, NoTargetDropsNothing) {
  struct Case {
    const char* what;
    bool multitrack, lanes;
    std::optional<std::pair<float, float>> ptr;
    const char* label;  // none: nothing painted
  };
  for (const Case& c : {Case{"left of the lanes", true, true, std::pair{99.f, 300.f}, "Drop on a track"},
                        Case{"above the lanes", true, true, std::pair{500.f, 199.f}, "Drop on a track"},
                        Case{"right of the lanes", true, true, std::pair{901.f, 300.f}, "Drop on a track"},
                        Case{"lanes never drawn", true, false, std::pair{500.f, 300.f}, "Drop on a track"},
                        Case{"editor mode", false, true, std::pair{500.f, 300.f},
                             "Switch to Multitrack to drop it there"},
                        Case{"pointer unknown", true, true, std::nullopt, nullptr}}) {
    SCOPED_TRACE(c.what);
    SetUp();
    a->sessions.multitrack = c.multitrack;
    if (!c.lanes) a->sessions.timeline_view.lanes.reset();
    const auto rs = step(c.ptr, true);
    if (c.label)
      EXPECT_TRUE(label(rs, c.label));
    else
      EXPECT_TRUE(rs.empty());
    EXPECT_TRUE(a->documents.drag_doc);
    step(c.ptr, false);
    EXPECT_FALSE(a->documents.drag_doc);
    EXPECT_EQ(clips(), 0u);
    EXPECT_EQ(a->project.tracks.size(), 2u);
    EXPECT_TRUE(a->project.history().first.empty());
  }
}

TEST_F(FileDrag, EscapeCancelsTheDrag) {
  step(std::pair{150.f, 230.f}, true);
  gui::window::KeyEvent esc;
  esc.key = GLFW_KEY_ESCAPE;
  const auto rs = step(std::pair{150.f, 230.f}, true, {esc});
  EXPECT_FALSE(a->documents.drag_doc);
  EXPECT_TRUE(rs.empty());
  // Taken by the drag, so the key does not also clear the selection.
  EXPECT_TRUE(f.keys[0].consumed);
  step(std::pair{150.f, 230.f}, false);
  EXPECT_EQ(clips(), 0u);
}

TEST_F(FileDrag, AFrenchLabelAndAStaleRowAreHandled) {
  i18n::LANG = i18n::Lang::Fr;
  EXPECT_TRUE(label(step(std::pair{150.f, 400.f}, true), "→ nouvelle piste"));
  // The document went away while it was dragged: no label, no drop.
  a->docs.clear();
  EXPECT_TRUE(step(std::pair{150.f, 230.f}, true).empty());
  step(std::pair{150.f, 230.f}, false);
  EXPECT_EQ(clips(), 0u);
  EXPECT_FALSE(a->documents.drag_doc);
}

}  // namespace
