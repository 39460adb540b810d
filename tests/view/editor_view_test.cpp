// The editor's waveform view driven headless with synthetic pointer and wheel
// input: selection, seeking, zoom and scroll, the ruler, the navigator, the
// context menu, the selection panel and the beat markers.
#include "view/editor_view.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "../support/drawn_text.h"
#include "../support/fixtures.h"
#include "../support/gui_harness.h"
#include "base/i18n.h"
#include "base/pngfile.h"
#include "gui/screenshot.h"
#include "gui/window.h"
#include "view/beat_markers.h"
#include "view/spectrogram.h"
#include "view/wave_menu.h"

namespace {

using editor::Doc;
using editor::FrameRange;
using editor::ViewAction;
using Kind = editor::ViewAction::Kind;

audio::Buffer sound(size_t n, size_t chans = 1) {
  audio::Buffer b;
  b.rate = 44100;
  for (size_t c = 0; c < chans; ++c) {
    audio::Plane p(n);
    for (size_t i = 0; i < n; ++i) p[i] = 0.5f * float(std::sin(double(i) * 0.01));
    b.chans.push_back(std::move(p));
  }
  return b;
}

// The content area starts at (8, 8); 1046 points wide it leaves a wave area of
// 1000, so 100,000 frames fit at 100 frames per point: x = 8 + frame / 100.
class View : public harness::Gui {
 protected:
  void SetUp() override {
    harness::Gui::SetUp();
    win_w_ = 1062;
    win_h_ = 400;
    ImGui::GetIO().DisplaySize = ImVec2(1200, 600);
    doc = Doc("t", sound(100'000));
    draw();
  }
  std::function<void()> body() {
    return [this] {
      area_min = ImGui::GetCursorScreenPos();
      const ImVec2 av = ImGui::GetContentRegionAvail();
      area_max = ImVec2(area_min.x + av.x, area_min.y + av.y);
      act = editor::ui(view, doc, in, caches);
      if (act.kind != Kind::None) last = act;
    };
  }
  void draw() { frame(body()); }
  void at(float x, float y) { move(ImVec2(x, y), body()); }
  void down() { press(body()); }
  void up() { release(body()); }
  void click_at(float x, float y) { click(ImVec2(x, y), body()); }
  void drag(ImVec2 a, ImVec2 b) {
    at(a.x, a.y);
    down();
    at(b.x, b.y);
    up();
  }
  void wheel(float notches, bool alt = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyAlt = alt;
    io.MouseWheel = notches;
    draw();
    io.KeyAlt = false;
  }
  float x_of(double frame) const { return float(8 + (frame - view.view_start) / view.samples_per_px); }
  static constexpr float WAVE_Y = 200;  // inside the wave area, below the panel

  Doc doc;
  editor::View view;
  editor::ViewInput in;
  std::vector<wave::SpecCache> caches;
  ViewAction act, last;
  ImVec2 area_min, area_max;
};

TEST_F(View, FitsOnceThenClampsAndDragsSelectNormalised) {
  EXPECT_TRUE(view.fitted);
  EXPECT_DOUBLE_EQ(view.samples_per_px, 100.0);
  EXPECT_EQ(area_max.x - area_min.x, 1046);
  ASSERT_EQ(caches.size(), 1u);  // grown for the one row

  // Right to left: normalised, the cursor at the start; the drag begins where
  // the button went down.
  drag(ImVec2(608, WAVE_Y), ImVec2(308, WAVE_Y));
  ASSERT_TRUE(doc.sel);
  EXPECT_EQ(*doc.sel, (FrameRange{30'000, 60'000}));
  EXPECT_EQ(doc.cursor, 30'000u);
  EXPECT_FALSE(view.drag_anchor);
  EXPECT_EQ(last.kind, Kind::None);

  // Shift-drag: the anchor is the selection end farther from the press.
  ImGui::GetIO().KeyShift = true;
  drag(ImVec2(408, WAVE_Y), ImVec2(208, WAVE_Y));
  ImGui::GetIO().KeyShift = false;
  EXPECT_EQ(*doc.sel, (FrameRange{20'000, 60'000}));

  // A drag released where it started leaves no selection.
  at(508, WAVE_Y);
  down();
  at(700, WAVE_Y);
  EXPECT_TRUE(view.drag_anchor);
  at(508, WAVE_Y);
  up();
  EXPECT_FALSE(doc.sel);
}

TEST_F(View, AFittedViewFitsAgainWhenTheWindowWidensButAZoomStays) {
  ASSERT_DOUBLE_EQ(view.samples_per_px, 100.0);
  // The window is maximised: 2000 points of wave area.
  ImGui::GetIO().DisplaySize = ImVec2(2200, 600);
  win_w_ = 2062;
  draw();
  EXPECT_DOUBLE_EQ(view.samples_per_px, 50.0) << "the whole sound spans the wider view";
  EXPECT_EQ(view.view_start, 0.0);
  // And back.
  win_w_ = 1062;
  draw();
  EXPECT_DOUBLE_EQ(view.samples_per_px, 100.0);
  // A view the user zoomed is left as it is.
  view.samples_per_px = 40;
  view.view_start = 1000;
  win_w_ = 2062;
  draw();
  EXPECT_DOUBLE_EQ(view.samples_per_px, 40.0);
  EXPECT_DOUBLE_EQ(view.view_start, 1000.0);
}

TEST_F(View, TwoDocumentsAlikeDoNotShareASpectrogramPicture) {
  in.view_mode = editor::ViewMode::Spectral;
  draw();
  ASSERT_EQ(caches.size(), 1u);
  ASSERT_TRUE(caches[0].key);
  // A picture made for this document (headless, nothing was uploaded).
  caches[0].tex = reinterpret_cast<ImTextureID>(intptr_t(1));
  // Another document of the same sound, revision and view, as the two halves of
  // a split: its own picture is made, not this one shown.
  Doc other("u", sound(100'000));
  ASSERT_EQ(other.revision, doc.revision);
  std::swap(doc, other);
  draw();
  draw();
  EXPECT_NE(caches[0].tex, reinterpret_cast<ImTextureID>(intptr_t(1)));
  ASSERT_TRUE(caches[0].key);
  EXPECT_EQ(caches[0].key->doc, doc.id);
  caches[0].tex = nullptr;
}

TEST_F(View, EdgeScrollingWhileDraggingNearTheRightEdge) {
  view.samples_per_px = 10;  // 10,000 frames shown
  draw();
  at(500, WAVE_Y);
  down();
  at(1006, WAVE_Y);  // within 4 points of the wave area's right edge
  const double v1 = view.view_start;
  at(1005, WAVE_Y);
  EXPECT_DOUBLE_EQ(view.view_start - v1, 80.0);  // 8 points' worth per frame
  up();
  EXPECT_EQ(doc.sel->second, size_t(std::lround(view.view_start + 10 * 997)));
  EXPECT_EQ(doc.sel->first, 4'920u);  // the press, before any scrolling
}

TEST_F(View, ClicksSeekShiftClickSelectsDoubleClickSelectsAll) {
  doc.sel = FrameRange{10'000, 20'000};
  doc.cursor = 10'000;
  click_at(408, WAVE_Y);
  EXPECT_FALSE(doc.sel);
  EXPECT_EQ(doc.cursor, 40'000u);
  EXPECT_EQ(last.kind, Kind::Seek);
  EXPECT_EQ(last.frame, 40'000u);

  last = {};
  ImGui::GetIO().KeyShift = true;
  click_at(708, WAVE_Y);
  ImGui::GetIO().KeyShift = false;
  EXPECT_EQ(*doc.sel, (FrameRange{40'000, 70'000}));
  EXPECT_EQ(doc.cursor, 40'000u);
  EXPECT_EQ(last.kind, Kind::None);

  // The ruler seeks and keeps the selection.
  click_at(508, 380);
  EXPECT_EQ(doc.cursor, 50'000u);
  EXPECT_EQ(last.kind, Kind::Seek);
  EXPECT_EQ(last.frame, 50'000u);
  EXPECT_EQ(*doc.sel, (FrameRange{40'000, 70'000}));

  ImGui::GetIO().MouseDoubleClickTime = 0.5f;
  click_at(300, WAVE_Y);
  click_at(300, WAVE_Y);  // the release ending the double click clears nothing
  EXPECT_EQ(*doc.sel, (FrameRange{0, 100'000}));
}

TEST_F(View, WheelZoomsAtThePointerAndScrolls) {
  view.samples_per_px = 40;
  view.view_start = 20'000;
  at(408, WAVE_Y);
  const double under = view.view_start + view.samples_per_px * 400;
  wheel(120 / editor::WHEEL_POINTS, true);  // Alt
  EXPECT_NEAR(view.samples_per_px, 40 / std::exp(1.0), 1e-9);
  EXPECT_NEAR(view.view_start + view.samples_per_px * 400, under, 1e-6);
  wheel(-120 / editor::WHEEL_POINTS, true);
  EXPECT_NEAR(view.samples_per_px, 40, 1e-9);
  ImGui::GetIO().KeyCtrl = true;
  wheel(-10 * 120 / editor::WHEEL_POINTS);  // far out: stops fully zoomed out
  ImGui::GetIO().KeyCtrl = false;
  EXPECT_DOUBLE_EQ(view.samples_per_px, 100);
  EXPECT_DOUBLE_EQ(view.view_start, 0);

  view.samples_per_px = 10;
  view.view_start = 50'000;
  wheel(120 / editor::WHEEL_POINTS);  // plain wheel: scroll towards the start
  EXPECT_DOUBLE_EQ(view.view_start, 50'000 - 10 * 120);
  EXPECT_DOUBLE_EQ(view.samples_per_px, 10);
}

TEST_F(View, NavigatorMovesTheViewAndTheBoxFollows) {
  view.samples_per_px = 10;  // a tenth of the sound shown
  draw();
  click_at(508, 20);
  EXPECT_DOUBLE_EQ(view.view_start, 100'000 * 0.5 - 5'000);
  EXPECT_EQ(last.kind, Kind::None);
  in.show_navigator = false;  // the strip's place is wave area then
  click_at(508, 20);
  EXPECT_EQ(last.kind, Kind::Seek);
}

TEST_F(View, EmptyDocumentFitsAThousandFrames) {
  doc = Doc("e", audio::Buffer{});
  view = {};  // a new document, shown as new
  draw();
  EXPECT_DOUBLE_EQ(view.samples_per_px, 1000.0 / 1000);
  // The hint is painted, and nothing (the shade past the sound's end) covers it.
  const std::optional<drawn::Run> hint = drawn::find("Empty file — record, paste or generate sound");
  ASSERT_TRUE(hint);
  EXPECT_FALSE(drawn::painted_over(*hint));
  ImGui::GetIO().MouseDoubleClickTime = 0.5f;
  click_at(300, WAVE_Y);
  click_at(300, WAVE_Y);
  EXPECT_FALSE(doc.sel);
}

TEST_F(View, NarrowAreaKeepsOnePointAndIgnoresDrags) {
  win_w_ = 40;  // the content area is narrower than the dB margin
  doc = Doc("n", sound(1000));
  view = {};  // a new document, shown as new
  draw();
  EXPECT_FALSE(view.fitted);
  EXPECT_DOUBLE_EQ(view.samples_per_px, 100);
  const editor::ViewGeom g = editor::view_geom(area_min, area_max, true);
  EXPECT_TRUE(g.narrow);
  EXPECT_EQ(g.w, 1);
  drag(ImVec2(8.5f, WAVE_Y), ImVec2(30, WAVE_Y));
  EXPECT_FALSE(doc.sel);
  EXPECT_FALSE(view.drag_anchor);
  EXPECT_TRUE(std::isfinite(view.view_start));
}

TEST(ViewZoom, LimitsAndAnchor) {
  const Doc d("a", sound(100000));
  editor::View v;
  editor::zoom(v, d, 1e9, 0, 500);
  EXPECT_EQ(v.samples_per_px, 200.0);  // 100000 / 500
  editor::zoom(v, d, 1e-9, 0, 500);
  EXPECT_EQ(v.samples_per_px, 0.02);

  v.samples_per_px = 10.0;
  v.view_start = 5000.0;
  editor::zoom(v, d, 2.0, 100.0f, 500.0f);  // the frame under the pointer stays put
  EXPECT_EQ(v.samples_per_px, 20.0);
  EXPECT_EQ(v.view_start, 5000.0 + 100.0 * 10.0 - 100.0 * 20.0);
  editor::zoom(v, d, 1.0, 0, 500);
  v.view_start = 99999.0;
  editor::zoom(v, d, 1.0, 0, 500);
  EXPECT_EQ(v.view_start, 100000.0 - 20.0 * 500);

  const Doc shortd("s", sound(10));
  editor::View sv;
  editor::zoom(sv, shortd, 1e9, 0, 100);
  EXPECT_EQ(sv.samples_per_px, 10.0);  // max(length, 1000) / width
  editor::zoom(sv, shortd, 1e9, 0, 1e6f);
  EXPECT_EQ(sv.samples_per_px, 0.05);
  EXPECT_EQ(sv.view_start, 0.0);
}

TEST(ViewZoom, ToSelection) {
  Doc d("a", sound(100000));
  editor::View v;
  editor::zoom_sel(v, d, 500);
  EXPECT_EQ(v.samples_per_px, 100.0);  // no selection: unchanged
  d.sel = FrameRange{10000, 20000};
  editor::zoom_sel(v, d, 500);
  EXPECT_DOUBLE_EQ(v.samples_per_px, 10000.0 / 500 * 1.1);
  EXPECT_DOUBLE_EQ(v.view_start, 9500.0);
  d.sel = FrameRange{99990, 100000};
  editor::zoom_sel(v, d, 500);
  EXPECT_DOUBLE_EQ(v.samples_per_px, 0.022);
  EXPECT_DOUBLE_EQ(v.view_start, 100000.0 - v.samples_per_px * 500);
  editor::zoom_sel(v, d, 0);  // no width yet: no infinite zoom
  EXPECT_TRUE(std::isfinite(v.samples_per_px));
  EXPECT_TRUE(std::isfinite(v.view_start));
}

TEST(ViewLabels, ChannelNames) {
  EXPECT_EQ(editor::channel_label(0, 1), "M");
  EXPECT_EQ(editor::channel_label(0, 2), "L");
  EXPECT_EQ(editor::channel_label(1, 2), "R");
  for (size_t r = 0; r < 6; ++r) EXPECT_EQ(editor::channel_label(r, 6), std::to_string(r + 1));
}

TEST_F(View, SilencesAreLabelledOnlyWhenWide) {
  const ImU32 edge = widgets::rgb(220, 90, 90), text = widgets::rgb(240, 150, 150);
  doc.silences = {{10'000, 14'400}};  // exactly 44 points
  draw();
  EXPECT_TRUE(painted(edge));
  EXPECT_FALSE(painted(text));
  doc.silences = {{10'000, 14'500}};
  draw();
  EXPECT_TRUE(painted(text));
  doc.silences = {{200'000, 300'000}};  // beyond the sound's end: nothing
  draw();
  EXPECT_FALSE(painted(edge));
}

TEST_F(View, PlayheadAndCursorOnlyInsideTheWaveArea) {
  const ImU32 cursor = widgets::rgb(235, 235, 235), play = widgets::rgb(255, 96, 80);
  doc.cursor = 30'000;
  in.has_playhead = true;
  in.playhead = 30'000;
  draw();
  EXPECT_TRUE(painted(cursor));
  EXPECT_TRUE(painted(play));
  view.samples_per_px = 10;
  view.view_start = 40'000;  // both left of the view
  draw();
  EXPECT_FALSE(painted(cursor));
  EXPECT_FALSE(painted(play));
  in.follow = true;  // following brings the playhead back in view
  draw();
  EXPECT_DOUBLE_EQ(view.view_start, 30'000 - 0.1 * 10 * 1000);
  EXPECT_TRUE(painted(play));
}

// ---------------------------------------------------------------- context menu

TEST(WaveMenu, EntriesFollowSelectionAndMarkers) {
  const auto none = transcript::wave_menu_entries(false, true, false, false);
  std::vector<uint8_t> codes;
  for (const auto& e : none) codes.push_back(e.code);
  EXPECT_EQ(codes, (std::vector<uint8_t>{3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 0, 13}));
  for (const auto& e : none) {
    const bool needs_sel = e.code == 3 || e.code == 2 || e.code == 5 || e.code == 7 ||
                           e.code == 8 || e.code == 13 || e.code == 0;
    EXPECT_EQ(e.enabled, !needs_sel) << int(e.code);
  }
  EXPECT_EQ(none[7].label, "Open in Multitrack");
  EXPECT_EQ(none[8].label, "Transcribe…");
  const auto sel = transcript::wave_menu_entries(true, true, true, true);
  EXPECT_EQ(sel[7].label, "Open Selection in Multitrack");
  EXPECT_EQ(sel[9].label, "Translate Selection…");
  EXPECT_EQ(sel[12].code, 1);
  EXPECT_EQ(sel[12].label, "Remove Beat Markers in Selection");
  for (const auto& e : sel) EXPECT_TRUE(e.enabled) << int(e.code);
  std::vector<uint8_t> seps;
  for (const auto& e : sel)
    if (e.sep_after) seps.push_back(e.code);
  EXPECT_EQ(seps, (std::vector<uint8_t>{6, 9, 12, 0}));
}

// A take being recorded is painted in its own colour over exactly the frames
// it will take (at the document's rate), with a line at its growing end, and
// the view can scroll over it past the end of the sound.
TEST_F(View, TakeBeingRecordedShowsWhereItLandsAndTheViewScrollsOverIt) {
  audio::Buffer take = sound(60'000);
  take.rate = 22050;  // half the document's rate: twice as many document frames
  const wave::Peaks peaks = wave::Peaks::build(take);
  in.take = editor::LiveTake{50'000, 120'000, &take, &peaks, 0.5};
  view.view_start = 150'000;
  draw();
  EXPECT_DOUBLE_EQ(view.view_start, 70'000.0) << "held at the take's end, not the sound's";
  const ImU32 ink = widgets::rgb(236, 98, 86), head = widgets::rgb(255, 96, 80);
  std::optional<harness::Box> b = harness::painted_box(ink);
  ASSERT_TRUE(b);
  EXPECT_GE(b->mn.x, x_of(70'000) - 1);
  EXPECT_LE(b->mx.x, x_of(170'000) + 1);
  EXPECT_GT(b->w(), 900) << "the whole view is take from 70,000 on";
  std::optional<harness::Box> line = harness::painted_box(head);
  ASSERT_TRUE(line);
  EXPECT_NEAR(line->mn.x, x_of(170'000), 2);

  view.view_start = 0;
  draw();
  b = harness::painted_box(ink);
  ASSERT_TRUE(b);
  EXPECT_GE(b->mn.x, x_of(50'000) - 1) << "nothing before where it lands";

  in.take.reset();
  view.view_start = 150'000;
  draw();
  EXPECT_DOUBLE_EQ(view.view_start, 0.0);
  EXPECT_FALSE(harness::painted_box(ink));
}

TEST_F(View, RightClickMenuItemBecomesTheAction) {
  doc.sel = FrameRange{10'000, 20'000};
  at(600, WAVE_Y);
  ImGui::GetIO().MouseDown[1] = true;
  draw();
  ImGui::GetIO().MouseDown[1] = false;
  draw();
  draw();  // the pop-up takes its size on its second frame
  ImGuiContext& g = *GImGui;
  ASSERT_EQ(g.OpenPopupStack.Size, 1);
  ImGuiWindow* menu = g.OpenPopupStack[0].Window;
  ASSERT_TRUE(menu);
  EXPECT_GE(menu->Size.x, 230);
  // "Zoom to Selection", pressed where the menu placed it.
  ASSERT_TRUE(gui_test::press_item(
      menu, menu->GetID(i18n::tr("Zoom to Selection")), [&] { draw(); },
      [](ImVec2 p) { ImGui::GetIO().MousePos = p; },
      [&] {
        down();
        up();
      }));
  EXPECT_EQ(last.kind, Kind::MenuItem);
  EXPECT_EQ(last.item, 13);
  EXPECT_EQ(g.OpenPopupStack.Size, 0);
  EXPECT_EQ(*doc.sel, (FrameRange{10'000, 20'000}));  // the click went to the menu
}

// ---------------------------------------------------------------- selection panel

TEST_F(View, GainSliderDragIsOneStepAndDoubleClickRestores) {
  doc.sel = FrameRange{20'000, 50'000};
  const audio::Buffer before = doc.buf;
  draw();
  const float px = x_of(20'000), cy = 48 + 8 + 17;  // panel at the selection's left edge
  const float x0 = px + 82;
  at(x0 + 65, cy);
  down();
  at(x0 + 130, cy);  // right end
  EXPECT_FLOAT_EQ(doc.sel_gain_db, 24);
  at(x0 - 50, cy);  // past the left end
  EXPECT_FLOAT_EQ(doc.sel_gain_db, -24);
  at(x0 + 66, cy);  // within 0.4 dB of the centre
  EXPECT_EQ(doc.sel_gain_db, 0);
  at(x0 + 104, cy);
  up();
  const float db = 48 * 0.8f - 24;
  EXPECT_FLOAT_EQ(doc.sel_gain_db, db);
  EXPECT_FLOAT_EQ(doc.buf.chans[0][30'000], before.chans[0][30'000] * std::pow(10.f, db / 20));
  EXPECT_EQ(doc.history().first, std::vector<std::string>{"Selection Gain"});
  EXPECT_TRUE(doc.sel);  // the drag on the panel did not select on the waves
  EXPECT_EQ(*doc.sel, (FrameRange{20'000, 50'000}));

  ImGui::GetIO().MouseWheel = 1;  // +0.5 dB over the slider
  draw();
  EXPECT_FLOAT_EQ(doc.sel_gain_db, db + 0.5f);
  EXPECT_DOUBLE_EQ(view.samples_per_px, 100);  // and no zoom

  ImGui::GetIO().MouseDoubleClickTime = 0.5f;
  click_at(x0 + 20, cy);
  click_at(x0 + 20, cy);
  EXPECT_EQ(doc.sel_gain_db, 0);
  EXPECT_EQ(doc.buf.chans, before.chans);
  EXPECT_EQ(doc.history().first, std::vector<std::string>{"Selection Gain"});
}

TEST_F(View, PanelButtonsAndPlacement) {
  doc.sel = FrameRange{20'000, 50'000};
  draw();
  const float px = x_of(20'000), cy = 48 + 8 + 17;
  click_at(px + 18, cy);
  EXPECT_EQ(last.kind, Kind::CopySelection);
  click_at(px + 348, cy);
  EXPECT_EQ(last.kind, Kind::ZoomToSelection);

  // A selection partly left of the view: the panel sits 4 points inside, and
  // the picture is cut to the wave area.
  view.samples_per_px = 10;
  view.view_start = 30'000;
  draw();
  const editor::ViewGeom g = editor::view_geom(area_min, area_max, true);
  auto pos = editor::panel_pos(doc, view, g, editor::ViewMode::Waveform);
  ASSERT_TRUE(pos);
  EXPECT_FLOAT_EQ(pos->px, 12);
  click_at(12 + 320, cy);
  ASSERT_EQ(last.kind, Kind::Picture);
  EXPECT_EQ(last.rect, (std::array<float, 4>{8, 48, 1008, 392}));
  // Near the right edge the panel ends 4 points inside the wave area.
  view.view_start = 0;
  doc.sel = FrameRange{9'900, 9'950};
  EXPECT_FLOAT_EQ(editor::panel_pos(doc, view, g, editor::ViewMode::Waveform)->px, 1008 - 370);
  EXPECT_FALSE(editor::panel_pos(doc, view, g, editor::ViewMode::Spectral));  // spectral view
  view.drag_anchor = 9'900;
  EXPECT_FALSE(editor::panel_pos(doc, view, g, editor::ViewMode::Waveform));  // a drag-selection is going on
}

// ---------------------------------------------------------------- beat markers

struct Marks : harness::Gui {
  // Paints the markers with x = 100 + pos and lists what came out.
  void paint(std::vector<beats::Beat> list) {
    frame([&] {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      beats::draw_markers(dl, ImVec2(100, 50), ImVec2(600, 200), list,
                          [](uint64_t p) { return 100.f + float(p); });
    });
  }
  // Lowest x of the vertices painted in a colour (FLT_MAX when none).
  static float leftmost(ImU32 col) {
    float x = FLT_MAX;
    ImDrawData* dd = ImGui::GetDrawData();
    for (int i = 0; i < dd->CmdListsCount; ++i)
      for (const ImDrawVert& v : dd->CmdLists[i]->VtxBuffer)
        if (v.col == col) x = std::min(x, v.pos.x);
    return x;
  }
  static std::vector<beats::Beat> bars(uint64_t from, uint64_t step, int n) {
    std::vector<beats::Beat> l;
    for (int i = 0; i < n; ++i) l.push_back({from + step * uint64_t(i), uint8_t(i % 4 + 1)});
    return l;
  }
};

TEST_F(Marks, SpacingRulesAndTheLeftEdge) {
  const ImU32 tag = widgets::rgb(64, 150, 255), tick = widgets::premul(51, 120, 204, 204),
              bar_line = widgets::premul(38, 88, 150, 150), number = widgets::rgb(170, 205, 255);
  paint({{10, 1}});
  EXPECT_FALSE(painted(tag));  // a single marker
  paint(bars(10, 10, 16));  // beats 10 apart, bars 40: everything
  EXPECT_TRUE(painted(tag) && painted(tick) && painted(bar_line) && painted(number));
  paint(bars(10, 5, 16));  // beats 5 apart, bars 20: bar lines and tags only
  EXPECT_TRUE(painted(tag) && painted(bar_line));
  EXPECT_FALSE(painted(tick) || painted(number));
  // A bar 20 points left of the area shows its tag but no line; 31 left, nothing.
  const std::vector<beats::Beat> l = {{0, 1}, {10, 2}, {20, 3}, {30, 4}, {40, 1}};
  auto paint_from = [&](float x0) {
    frame([&] {
      beats::draw_markers(ImGui::GetWindowDrawList(), ImVec2(100, 50), ImVec2(600, 200), l,
                          [x0](uint64_t p) { return x0 + float(p); });
    });
  };
  paint_from(80);
  EXPECT_LT(leftmost(tag), 100);       // the tag of the bar at x = 80 shows at the left edge
  EXPECT_GE(leftmost(bar_line), 100);  // but only the bar at 120 has its line
  paint_from(69);
  EXPECT_GE(leftmost(tag), 100);  // the bar at 69 draws nothing
}

// ---------------------------------------------------------------- in a window

// A sox-made stereo tone in a real window: two lanes, the navigator, the ruler
// and the dB scale, a selection with its panel, and the playhead, read back
// from the saved picture.
TEST(WaveViewWindow, ToneLanesSelectionAndPlayhead) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
  if (!fixtures::on_path("sox")) GTEST_SKIP() << "no sox";
  fixtures::TempDir dir;
  const std::string wav = dir / "tone.wav";
  ASSERT_TRUE(fixtures::ok({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", wav, "synth", "2",
                            "sine", "440", "sine", "660", "gain", "-3"}));
  auto buf = audio::load(wav);
  ASSERT_TRUE(buf.ok()) << buf.error();
  ASSERT_EQ(buf->buf.chans.size(), 2u);
  Doc doc("tone.wav", std::move(buf->buf));
  editor::View view;
  doc.sel = FrameRange{22'050, 44'100};
  editor::SHOW_IDS = true;

  gui::window::Options o;
  o.focus = false;
  o.vsync = false;
  auto h = gui::window::open(o);
  ASSERT_TRUE(h.ok()) << h.error();
  auto host = std::move(*h);
  widgets::setup_style(ImGui::GetStyle());
  gui::screenshot::Shot shot;
  shot.path = dir / "view.png";
  shot.exit_on_timeout = false;
  shot.capture_frame = 5;
  std::optional<gui::screenshot::Outcome> done;
  std::vector<wave::SpecCache> caches;
  editor::ViewInput in;
  in.has_playhead = true;
  in.playhead = 66'150;  // 1.5 s
  ImVec2 rmin, rmax;
  gui::window::App app;
  app.logic = [&](gui::window::Host& hh) {
    if (done) return;
    const auto r = gui::screenshot::step(hh, shot, hh.frame());
    if (r != gui::screenshot::Outcome::Pending) done = r;
  };
  app.ui = [&](gui::window::Host&) {
    ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    rmin = ImGui::GetCursorScreenPos();
    const ImVec2 av = ImGui::GetContentRegionAvail();
    rmax = ImVec2(rmin.x + av.x, rmin.y + av.y);
    (void)editor::ui(view, doc, in, caches);
    ImGui::End();
    ImGui::PopStyleVar();
  };
  int frames = 0;
  while (gui::window::run_frame(*host, app) && frames < 300) ++frames;
  editor::SHOW_IDS = false;
  ASSERT_EQ(done, gui::screenshot::Outcome::Saved);
  if (const char* keep = std::getenv("QUILLON_KEEP_SHOT"))
    std::filesystem::copy_file(shot.path, keep, std::filesystem::copy_options::overwrite_existing);

  auto img = pngfile::read_rgba(shot.path);
  ASSERT_TRUE(img.ok()) << img.error();
  const float ppp = host->pixels_per_point();
  using Rgb = std::array<int, 3>;
  auto px = [&](float x, float y) {
    const uint8_t* p = img->px.data() + (size_t(y * ppp) * img->width + size_t(x * ppp)) * 4;
    return Rgb{p[0], p[1], p[2]};
  };
  const editor::ViewGeom g = editor::view_geom(rmin, rmax, true);
  ASSERT_GT(g.w, 800);
  const float h2 = (g.wave_bot - g.wave_top) / 2;
  // Both lanes: the band above ±0.8 of full scale, plain outside the selection and
  // tinted inside it; the tone fills each lane's middle.
  for (int lane = 0; lane < 2; ++lane) {
    const float ya = g.wave_top + float(lane) * h2, mid = ya + h2 / 2;
    const float out_x = g.x(80'000, view) + 0.5f, in_x = g.x(33'000, view) + 0.5f;
    EXPECT_EQ(px(out_x, ya + 3), (Rgb{50, 52, 51})) << lane;
    EXPECT_EQ(px(in_x, ya + h2 - 3), (Rgb{44, 64, 86})) << lane;
    EXPECT_EQ(px(out_x, mid), (Rgb{62, 170, 118})) << lane;
    EXPECT_EQ(px(in_x, mid), (Rgb{64, 160, 150})) << lane;
  }
  // The playhead, solid in its pixel column, over the band of the first lane.
  const float xp = std::floor(g.x(66'150, view)) + 0.5f;
  const Rgb play = px(xp, g.wave_top + h2 * 0.1f);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(play[i], (Rgb{255, 96, 80})[i], 3) << i;
  EXPECT_EQ(px(xp - 2, g.wave_top + h2 * 0.1f), (Rgb{50, 52, 51}));
  // The dB margin and the ruler's background, the navigator strip.
  EXPECT_EQ(px(g.right - 4, g.wave_top + h2 * 0.5f + 9), (Rgb{34, 34, 34}));
  EXPECT_EQ(px(g.x(80'000, view) + 30.5f, g.bottom - 3), (Rgb{30, 30, 30}));
  EXPECT_EQ(px(g.wave_right - 3, g.top + 2), (Rgb{32, 32, 32}));
}

}  // namespace
