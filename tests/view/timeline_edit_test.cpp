// Pointer editing on the multitrack timeline, driven frame by frame without a window.
#include "view/timeline.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../support/drawn_text.h"
#include "gui/cursor.h"
#include "../support/gui_harness.h"

namespace {

using multitrack::Action;
using timeline::DragKind;
using multitrack::Project;

// Lanes 1000 points wide from x = 214, below the ruler from y = 24, 500 tall.
constexpr float L = 214, T = 24;

struct Edit : harness::Gui {
  Project p = Project::empty(48000, 2, 32);
  timeline::View view;
  Action last;
  geom::Rect region{0, 0, 1214, 524};
  void SetUp() override {
    harness::Gui::SetUp();
    ImGui::GetIO().DisplaySize = ImVec2(1300, 600);
    win_w_ = 1300;
    win_h_ = 600;
  }
  std::function<void()> body() {
    return [this] {
      const Action a = timeline::ui(view, p, region, false, 0, std::nullopt);
      if (a.kind != Action::Kind::None) last = a;
    };
  }
  void draw() { frame(body()); }
  audio::Buffer sound(double secs) {
    audio::Buffer b;
    b.rate = 48000;
    b.chans = {audio::Plane(size_t(secs * 48000), 0.5f)};
    return b;
  }
  // Tracks T1…Tn at 100 frames per point, scrolled to 0.
  void tracks(size_t n) {
    for (size_t i = 0; i < n; ++i) p.add_track("T" + std::to_string(i + 1));
    view.fitted = true;
    view.frames_per_px = 100;
    view.scroll = 0;
  }
  float x_at(double frame) const { return L + float(frame / view.frames_per_px); }
  // A primary drag from a to b through one intermediate frame, released at b.
  void drag(ImVec2 a, ImVec2 b, int button = 0, bool release = true) {
    ImGuiIO& io = ImGui::GetIO();
    move(a, body());
    move(a, body());
    io.MouseDown[button] = true;
    frame(body());
    move(ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2), body());
    move(b, body());
    if (!release) return;
    io.MouseDown[button] = false;
    frame(body());
  }
  void shift_click(ImVec2 at) {
    ImGui::GetIO().KeyShift = true;
    click(at, body());
    ImGui::GetIO().KeyShift = false;
    draw();
  }
  std::string last_undo() const {
    const auto h = p.history().first;
    return h.empty() ? "" : h.back();
  }
  // The y of a clip's volume line in row `row` at envelope level v, over the
  // wave area the pointer rules measure (row top + 20 … row bottom − 4).
  float line_at(size_t row, float v, float h = 128) const {
    const float y = T + h * float(row), wt = y + 20, wb = y + h - 4;
    return wb - (wb - wt) * std::clamp((20.0f * std::log10(v) + 40.0f) / 46.0f, 0.0f, 1.0f);
  }
};

TEST_F(Edit, ShiftClicksBuildAndShrinkTheMultiSelection) {
  tracks(2);
  const uint64_t a = p.add_clip(0, "a", sound(2), 0);
  const uint64_t b = p.add_clip(1, "b", sound(2), 0);
  draw();
  click(ImVec2(L + 300, T + 100), body());
  EXPECT_EQ(p.current_clip, a);
  EXPECT_TRUE(p.selected_clips.empty());
  EXPECT_EQ(last.kind, Action::Kind::Seek);
  EXPECT_EQ(last.frame, 30000u);
  shift_click(ImVec2(L + 300, T + 128 + 100));
  EXPECT_EQ(p.selected_clips, (std::vector<uint64_t>{a, b}));
  EXPECT_EQ(p.current_clip, b);
  EXPECT_EQ(p.selected_track, 1u);
  shift_click(ImVec2(L + 300, T + 100));
  EXPECT_EQ(p.selected_clips, (std::vector<uint64_t>{b}));
  EXPECT_EQ(p.current_clip, a);
  // A plain click on a clip outside the list empties it.
  click(ImVec2(L + 300, T + 100), body());
  EXPECT_TRUE(p.selected_clips.empty());
}

TEST_F(Edit, ABandedGroupMovesTogetherAndStopsAtTheTopTrackAndFrameZero) {
  tracks(3);
  const uint64_t c0 = p.add_clip(0, "c0", sound(0.5), 48000);
  const uint64_t c1 = p.add_clip(1, "c1", sound(0.5), 72000);
  const uint64_t c2 = p.add_clip(2, "c2", sound(0.5), 60000);
  p.current_clip.reset();
  draw();
  drag(ImVec2(L + 80, T + 6), ImVec2(1190, T + 384 - 5));
  EXPECT_EQ(p.selected_clips, (std::vector<uint64_t>{c0, c1, c2}));
  EXPECT_EQ(p.current_clip, c0);
  EXPECT_FALSE(view.band_origin);
  // c1 dragged up a row and far left: the group keeps its tracks and its spacing.
  drag(ImVec2(1000, T + 128 + 100), ImVec2(300, T + 100));
  EXPECT_EQ(last_undo(), "Move Clip");
  EXPECT_EQ(p.find(c0)->first, 0u);
  EXPECT_EQ(p.find(c1)->first, 1u);
  EXPECT_EQ(p.find(c2)->first, 2u);
  EXPECT_EQ(p.clip(c0)->start, 0u);
  EXPECT_EQ(p.clip(c1)->start, 24000u);
  EXPECT_EQ(p.clip(c2)->start, 12000u);
  EXPECT_FALSE(view.moving);
  EXPECT_FALSE(view.move_origin_track);
}

TEST_F(Edit, MovesSnapToThePlayheadAndToZeroAndChangeTracks) {
  tracks(2);
  const uint64_t id = p.add_clip(0, "c", sound(1), 0);
  p.playhead = 48000;
  draw();
  struct Case {
    double to;
    uint64_t start;
  };
  // Grabbed 10000 frames into the clip; 6 points are 600 frames.
  for (const Case c : {Case{48450, 48000}, Case{48700, 48700}, Case{47300, 47300}, Case{500, 0}}) {
    const double grab_at = double(p.clip(id)->start) + 10000;
    drag(ImVec2(x_at(grab_at), T + 120), ImVec2(x_at(c.to + 10000), T + 120));
    EXPECT_EQ(p.clip(id)->start, c.start) << c.to;
  }
  drag(ImVec2(x_at(10000), T + 120), ImVec2(x_at(10000), T + 128 + 110));
  EXPECT_EQ(p.find(id)->first, 1u);
  EXPECT_EQ(p.selected_track, 1u);
}

TEST_F(Edit, TrimsStayInsideTheSourceAndKeep64Frames) {
  tracks(1);
  const uint64_t id = p.add_clip(0, "c", sound(60000.0 / 48000), 10000);
  p.clip(id)->len = 50000;
  draw();
  // Left edge at 314: out to the left stops at the source's first frame.
  drag(ImVec2(x_at(10000) + 1, T + 120), ImVec2(L + 6, T + 120));
  EXPECT_EQ(last_undo(), "Trim Clip");
  EXPECT_EQ(p.clip(id)->start, 10000u);
  EXPECT_EQ(p.clip(id)->len, 50000u);
  drag(ImVec2(x_at(10000) + 1, T + 120), ImVec2(1200, T + 120));
  EXPECT_EQ(p.clip(id)->start, 59936u);
  EXPECT_EQ(p.clip(id)->offset, 49936u);
  EXPECT_EQ(p.clip(id)->len, 64u);
  p.undo();
  p.undo();
  // The end runs out with the source, even past where the clip was cut before.
  p.clip(id)->len = 30000;
  draw();
  drag(ImVec2(x_at(40000) - 1, T + 120), ImVec2(1210, T + 120));
  EXPECT_EQ(p.clip(id)->len, 60000u);
  // A clip shorter than the shortest trim stays as it is.
  view.frames_per_px = 1;
  view.scroll = 0;
  const uint64_t tiny = p.add_clip(0, "tiny", sound(50.0 / 48000), 200);
  draw();
  drag(ImVec2(L + 201, T + 120), ImVec2(L + 230, T + 120));
  EXPECT_EQ(p.clip(tiny)->start, 200u);
  EXPECT_EQ(p.clip(tiny)->len, 50u);
}

TEST_F(Edit, TheVolumeLineIsGrabbedWithinFivePoints) {
  tracks(1);
  const uint64_t id = p.add_clip(0, "c", sound(4), 0);
  draw();
  const float line = line_at(0, 1.0f);
  struct Case {
    float off;
    DragKind kind;
  };
  for (const Case c : {Case{4.9f, DragKind::Volume}, Case{6.1f, DragKind::Move}}) {
    drag(ImVec2(L + 300, line + c.off), ImVec2(L + 300, line + c.off + 20), 0, false);
    ASSERT_TRUE(view.moving) << c.off;
    EXPECT_EQ(view.moving->kind, c.kind) << c.off;
    ImGui::GetIO().MouseDown[0] = false;
    draw();
    p.undo();
  }
  // Grabbed at level 1 and dragged to the height of level 0.5: about −6 dB; back
  // within 0.3 dB of the grab it is exactly 0.
  drag(ImVec2(L + 300, line), ImVec2(L + 300, line_at(0, 0.5f)));
  EXPECT_NEAR(p.clip(id)->gain_db, -6.02f, 0.45f);  // the toolkit floors pointer positions
  EXPECT_EQ(last_undo(), "Clip Volume");
  p.clip(id)->gain_db = 0.0f;
  ImGuiIO& io = ImGui::GetIO();
  move(ImVec2(L + 300, line + 3), body());
  move(ImVec2(L + 300, line + 3), body());
  io.MouseDown[0] = true;
  frame(body());
  move(ImVec2(L + 320, line + 3), body());
  EXPECT_LT(p.clip(id)->gain_db, -1.0f);
  move(ImVec2(L + 320, line - 0.5f), body());
  EXPECT_EQ(p.clip(id)->gain_db, 0.0f);
  io.MouseDown[0] = false;
  draw();
}

TEST_F(Edit, KeyframesAreAddedMovedAndDeleted) {
  tracks(1);
  const uint64_t id = p.add_clip(0, "c", sound(8), 0);
  view.keyframe_mode = true;
  draw();
  const float bottom = T + 128 - 4, top_ = T + 20;
  click(ImVec2(L + 200, bottom), body());
  ASSERT_EQ(p.clip(id)->keyframes.size(), 1u);
  EXPECT_EQ(p.clip(id)->keyframes[0].pos, 20000u);
  EXPECT_EQ(p.clip(id)->keyframes[0].factor, 0.0f);
  EXPECT_EQ(last_undo(), "Add Keyframe");
  click(ImVec2(L + 600, top_), body());
  ASSERT_EQ(p.clip(id)->keyframes.size(), 2u);
  EXPECT_NEAR(p.clip(id)->keyframes[1].factor, std::pow(10.0f, 6.0f / 20.0f), 1e-3);
  EXPECT_EQ(p.selected_key, (std::pair<uint64_t, size_t>{id, 1}));
  // The same source frame, below the handle, replaces the value; a clip gain is divided out.
  p.clip(id)->gain_db = 6.0f;
  click(ImVec2(L + 600, top_ + 30), body());
  ASSERT_EQ(p.clip(id)->keyframes.size(), 2u);
  const float level = std::pow(10.0f, (46.0f * (104.0f - 30.0f) / 104.0f - 40.0f) / 20.0f);
  EXPECT_NEAR(p.clip(id)->keyframes[1].factor, level / std::pow(10.0f, 6.0f / 20.0f), 1e-3);
  p.clip(id)->gain_db = 0.0f;
  // A keyframe cannot pass its neighbour.
  const ImVec2 k1(L + 600, line_at(0, p.clip(id)->keyframes[1].factor));
  drag(k1, ImVec2(L + 50, line_at(0, 1.0f)));
  EXPECT_EQ(last_undo(), "Move Keyframe");
  EXPECT_EQ(p.clip(id)->keyframes[1].pos, 20001u);
  EXPECT_NEAR(p.clip(id)->keyframes[1].factor, 1.0f, 0.05f);
  // A double click deletes it, one step.
  const size_t steps = p.history().first.size();
  ImGui::GetIO().MouseDoubleClickTime = 0.3f;
  const ImVec2 k1b(L + 200.01f, line_at(0, 1.0f));
  click(k1b, body());
  click(k1b, body());
  EXPECT_EQ(p.clip(id)->keyframes.size(), 1u);
  EXPECT_EQ(last_undo(), "Delete Keyframe");
  EXPECT_EQ(p.history().first.size(), steps + 1);
  EXPECT_FALSE(p.selected_key);
}

TEST_F(Edit, AFadeHandleStopsAtTheOtherFade) {
  tracks(1);
  const uint64_t id = p.add_clip(0, "c", sound(2), 0);
  p.clip(id)->fade_out = 48000;
  draw();
  drag(ImVec2(L + 2, T + 10), ImVec2(L + 900, T + 10));
  EXPECT_EQ(last_undo(), "Fade");
  EXPECT_EQ(p.clip(id)->fade_in, 48000u);
  EXPECT_EQ(view.fade_drag.which, timeline::FadeDrag::Which::None);
}

TEST_F(Edit, ASecondaryDragSelectsARangeAndOpensNoMenu) {
  tracks(2);
  p.add_clip(1, "c", sound(4), 0);
  draw();
  drag(ImVec2(x_at(96000), T + 128 + 100), ImVec2(x_at(48000), T + 128 + 100), 1);
  ASSERT_TRUE(p.range);
  EXPECT_EQ(*p.range, (multitrack::Range{1, 48000, 96000}));
  EXPECT_EQ(p.mark_in, 48000u);
  EXPECT_EQ(p.mark_out, 96000u);
  EXPECT_FALSE(view.range_anchor);
  draw();
  EXPECT_FALSE(ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId));
}

TEST_F(Edit, TheMenuFollowsTheRangeAndTheMarkers) {
  using multitrack::MenuLine;
  const std::vector<MenuLine> plain = multitrack::clip_menu_lines(false, false);
  EXPECT_EQ(plain.back().label, "Detect Beats…");
  EXPECT_EQ(multitrack::clip_menu_lines(false, true).back().label, "Remove Beat Markers");
  EXPECT_EQ(multitrack::clip_menu_lines(true, true).front().label, "Selected part");
  // Through the pointer: a secondary click opens it, an item returns its code.
  tracks(1);
  const uint64_t id = p.add_clip(0, "c", sound(4), 0);
  p.current_clip.reset();
  draw();
  auto open_at = [&](float x) {
    move(ImVec2(x, T + 100), body());
    ImGui::GetIO().MouseDown[1] = true;
    frame(body());
    ImGui::GetIO().MouseDown[1] = false;
    frame(body());
    frame(body());
  };
  auto item = [&](std::string_view label) -> std::optional<ImVec2> {
    for (const drawn::Run& r : drawn::runs())
      if (r.text == drawn::squeeze(label)) return r.center();
    return std::nullopt;
  };
  open_at(L + 300);
  EXPECT_EQ(p.current_clip, id);
  ASSERT_TRUE(item("Detect Beats…"));
  EXPECT_FALSE(item("Selected part"));
  const ImVec2 copy = *item("Copy");
  last = {};
  click(copy, body());
  EXPECT_EQ(last.kind, Action::Kind::Clip);
  EXPECT_EQ(last.cmd, uint8_t(multitrack::ClipCmd::Copy));
  // Inside a range on the clip's track the range commands are offered.
  p.range = multitrack::Range{0, 20000, 40000};
  open_at(L + 300);
  ASSERT_TRUE(item("Selected part"));
  EXPECT_FALSE(item("Cut"));
  const ImVec2 dup = *item("Delete Selection");
  last = {};
  click(dup, body());
  EXPECT_EQ(last.kind, Action::Kind::Range);
  EXPECT_EQ(last.cmd, uint8_t(multitrack::RangeCmd::Delete));
}

TEST_F(Edit, TheCurrentClipsMenuOpensWhenAsked) {
  tracks(1);
  const uint64_t id = p.add_clip(0, "c", sound(4), 0);
  auto shown = [](std::string_view label) {
    for (const drawn::Run& r : drawn::runs())
      if (r.text == drawn::squeeze(label)) return true;
    return false;
  };
  // Without a current clip the request lapses with the frame.
  p.current_clip.reset();
  multitrack::open_clip_menu();
  draw();
  p.current_clip = id;
  draw();
  draw();
  EXPECT_FALSE(shown("Detect Beats…"));
  multitrack::open_clip_menu();
  draw();
  draw();
  EXPECT_TRUE(shown("Detect Beats…"));
  EXPECT_TRUE(ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId));
}

TEST_F(Edit, PanRowFromEightyOnePoints) {
  for (const float h : {80.0f, 81.0f}) {
    p = Project::empty(48000, 2, 32);
    view = {};
    tracks(5);
    region = geom::Rect{0, 0, 1214, T + 5 * h};
    p.tracks[0].pan = 0.5f;
    draw();
    ASSERT_EQ(view.lanes->track_h, h);
    bool readout = false;
    for (const drawn::Run& r : drawn::runs()) readout = readout || r.text == "R50";
    EXPECT_EQ(readout, h > 80) << h;
  }
  EXPECT_EQ(multitrack::pan_label(0.015f), "C");
  EXPECT_EQ(multitrack::pan_label(0.5f), "R50");
  EXPECT_EQ(multitrack::pan_label(-0.5f), "L50");
}

TEST_F(Edit, ADoubleClickOnThePanSliderCentresIt) {
  tracks(2);
  p.tracks[0].pan = 0.25f;
  p.tracks[1].pan = -0.5f;
  draw();
  auto run_at = [](std::string_view text) -> std::optional<drawn::Run> {
    for (const drawn::Run& r : drawn::runs())
      if (r.text == text) return r;
    return std::nullopt;
  };
  const std::optional<drawn::Run> pan = run_at("Pan");
  ASSERT_TRUE(pan);
  ASSERT_LT(pan->center().y, T + 128);  // row 0's
  ASSERT_TRUE(run_at("R25"));
  EXPECT_FALSE(run_at("C"));
  // Row 0's slider, three quarters along: a single click moves the pan right, the
  // second click of a double click centres it, and both count as changes.
  const ImVec2 at(19 + 34 + 112 * 0.75f, pan->center().y);
  ImGui::GetIO().MouseDoubleClickTime = 0.3f;
  const uint64_t rev = p.revision;
  click(at, body());
  EXPECT_GT(p.tracks[0].pan, 0.3f);
  EXPECT_GT(p.revision, rev);
  click(at, body());
  EXPECT_EQ(p.tracks[0].pan, 0.0f);
  EXPECT_EQ(p.tracks[1].pan, -0.5f);
  draw();
  EXPECT_TRUE(run_at("C"));
  EXPECT_TRUE(p.history().first.empty());
}

TEST_F(Edit, KeyframeModeShowsTheCrosshairOverTheVolumeLine) {
  using gui::cursor::Shape;
  tracks(1);
  const uint64_t id = p.add_clip(0, "c", sound(4), 0);
  p.clip(id)->keyframes = {{96000, 1.0f}};
  const float line = line_at(0, 1.0f);
  struct Case {
    bool keyframes;
    float x;
    ImGuiMouseCursor cursor;
    Shape shape;
  };
  // On the line away from the handle, then on the keyframe handle at 960 points.
  for (const Case c : {Case{false, 300, ImGuiMouseCursor_ResizeNS, Shape::Toolkit},
                       Case{true, 300, ImGuiMouseCursor_Arrow, Shape::Crosshair},
                       Case{true, 960, ImGuiMouseCursor_Hand, Shape::Toolkit},
                       Case{false, 960, ImGuiMouseCursor_Hand, Shape::Toolkit}}) {
    view.keyframe_mode = c.keyframes;
    move(ImVec2(L + c.x, line), body());
    move(ImVec2(L + c.x, line), body());
    EXPECT_EQ(ImGui::GetMouseCursor(), c.cursor) << c.keyframes << " " << c.x;
    EXPECT_EQ(gui::cursor::requested(), c.shape) << c.keyframes << " " << c.x;
  }
  // Alt held also adds keyframes, with the crosshair.
  view.keyframe_mode = false;
  ImGui::GetIO().KeyAlt = true;
  move(ImVec2(L + 500, T + 100), body());
  EXPECT_EQ(gui::cursor::requested(), Shape::Crosshair);
  ImGui::GetIO().KeyAlt = false;
  draw();
  EXPECT_EQ(gui::cursor::requested(), Shape::Toolkit);
}

TEST_F(Edit, AGripMovesATrackToTheRowUnderThePointer) {
  tracks(3);
  p.selected_track = 1;
  draw();
  drag(ImVec2(11, T + 60), ImVec2(11, T + 2 * 128 + 60), 0, false);
  EXPECT_TRUE(painted(widgets::rgb(90, 170, 255)));
  ImGui::GetIO().MouseDown[0] = false;
  draw();
  EXPECT_EQ(p.tracks[0].name, "T2");
  EXPECT_EQ(p.tracks[1].name, "T3");
  EXPECT_EQ(p.tracks[2].name, "T1");
  EXPECT_EQ(p.selected_track, 0u);
  EXPECT_EQ(last_undo(), "Move Track");
  // Released over its own row: nothing changes, no step.
  const size_t steps = p.history().first.size();
  drag(ImVec2(11, T + 60), ImVec2(11, T + 90));
  EXPECT_EQ(p.history().first.size(), steps);
  EXPECT_EQ(p.tracks[0].name, "T2");
}

TEST_F(Edit, HeaderEditsCountAsChangesAndTheLastTrackCanGo) {
  tracks(1);
  draw();
  const uint64_t rev = p.revision;
  auto find = [](std::string_view text) {
    for (const drawn::Run& r : drawn::runs())
      if (r.text == text) return r.center();
    ADD_FAILURE() << text;
    return ImVec2();
  };
  click(find("M"), body());
  EXPECT_TRUE(p.tracks[0].mute);
  EXPECT_GT(p.revision, rev);
  EXPECT_TRUE(p.history().first.empty());
  click(find("×"), body());
  EXPECT_TRUE(p.tracks.empty());
  EXPECT_EQ(p.selected_track, 0u);
  EXPECT_FALSE(p.current_clip);
  EXPECT_EQ(last_undo(), "Delete Track");
}

}  // namespace
