// The multitrack timeline driven frame by frame without a window.
#include "view/timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "../support/drawn_text.h"
#include "../support/gui_harness.h"

namespace {

using multitrack::Action;
using multitrack::Project;

// Lanes 1000 points wide and 500 tall below the ruler, right of the headers.
constexpr geom::Rect REGION{0, 0, 1214, 524};

// Keeps one project and one view alive across frames, so what a click or the wheel changes in one
// frame is there for the next. Tests prepare `p` and `view`, run frames through draw() or hand
// body() to the harness's click, then read both back.
struct Timeline : harness::Gui {
  Project p = Project::empty(48000, 2, 32);
  timeline::View view;
  // Holds the action of the latest frame only. Each call of body() overwrites it, so a test that
  // must see an action from an earlier frame has to look inside its own callback.
  Action last;
  void SetUp() override {
    harness::Gui::SetUp();
    // Display and window are both larger than REGION, so the whole timeline fits inside them. The
    // harness sets up first because GetIO needs an ImGui context.
    ImGui::GetIO().DisplaySize = ImVec2(1300, 600);
    win_w_ = 1300;
    win_h_ = 600;
  }
  std::function<void()> body() {
    return [this] { last = timeline::ui(view, p, REGION, false, 0, std::nullopt); };
  }
  void draw() { frame(body()); }
  // One channel at a constant 0.5. sound(2) holds 96000 samples, which is 960 points wide at 100
  // frames per point.
  audio::Buffer sound(double secs) {
    audio::Buffer b;
    b.rate = 48000;
    b.chans = {audio::Plane(size_t(secs * 48000), 0.5f)};
    return b;
  }
  void tracks(size_t n) {
    for (size_t i = 0; i < n; ++i) p.add_track("T" + std::to_string(i + 1));
  }
};

TEST_F(Timeline, TheFirstFrameFitsTheSessionOnce) {
  draw();
  EXPECT_DOUBLE_EQ(view.frames_per_px, 480.0);  // an empty session shows 10 s
  // Clearing the flag makes the next frame fit again; the scroll set below must then be thrown
  // away.
  view.fitted = false;
  tracks(1);
  p.add_clip(0, "long", sound(60), 0);
  view.scroll = 5000;
  draw();
  // 60 s are 2880000 frames. With 8 % of room added that is 3110400 frames over 1000 points.
  EXPECT_NEAR(view.frames_per_px, 3110.4, 1e-9);
  EXPECT_EQ(view.scroll, 0.0);
  EXPECT_TRUE(view.fitted);
  // The flag is set by now, so a zoom chosen afterwards must survive the next frame.
  view.frames_per_px = 100;
  draw();
  EXPECT_EQ(view.frames_per_px, 100.0);
  ASSERT_TRUE(view.lanes);
  // These two offsets, 214 and 24, are what the other tests add to turn lane positions into
  // pointer positions.
  EXPECT_EQ(view.lanes->left, 214.0f);
  EXPECT_EQ(view.lanes->top, 24.0f);
}

TEST_F(Timeline, RowsShareTheLanesWithinTheirLimits) {
  struct Case {
    size_t n;
    float h, vrange;
  };
  // Two rows could have 250 points each but stop at 128; five share 500 evenly at 100; ten would
  // get 50 but stay at 74. Those ten need 740 points, 240 more than the lanes have, which is the
  // scroll range. No tracks at all still give a height of 100.
  for (const Case c : {Case{0, 100, 0}, Case{2, 128, 0}, Case{5, 100, 0}, Case{10, 74, 240}}) {
    p = Project::empty(48000, 2, 32);
    view = {};
    tracks(c.n);
    // Far beyond any range, so the value left after the frame is the largest scroll allowed.
    view.vscroll = 1e6f;
    draw();
    ASSERT_TRUE(view.lanes);
    EXPECT_EQ(view.lanes->track_h, c.h) << c.n;
    EXPECT_EQ(view.vscroll, c.vrange) << c.n;
  }
}

TEST_F(Timeline, TheWheelScrollsOrZoomsByItsKeys) {
  struct Case {
    size_t n;
    bool shift, ctrl, alt;
    float dy, dx;
    double scroll, fpp, vscroll;
  };
  // 100 frames per point; 10 rows do not fit, 5 fill the 500 points exactly, 2 fit.
  const double e1 = 100 * std::exp(-1.0);
  // One notch moves 120 points: 12000 frames sideways at 100 frames per point, or 120 points down
  // when the rows overflow. Rows that fit pass the plain wheel on to the time axis, but ten rows
  // already at the top do not. Ctrl or Alt scales the zoom by e per notch. A scroll of -1 means
  // the value is not checked.
  for (const Case c : {Case{2, false, false, false, -1, 0, 10000 + 12000, 100, 0},
                       Case{5, false, false, false, -1, 0, 10000 + 12000, 100, 0},
                       Case{10, false, false, false, -1, 0, 10000, 100, 120},
                       Case{10, false, false, false, 1, 0, 10000, 100, 0},  // already at the top
                       Case{2, true, false, false, -1, 0, 10000 + 12000, 100, 0},
                       Case{5, true, false, false, 1, 0, 0, 100, 0},  // clamped at frame 0
                       Case{10, true, false, false, -1, 0, 10000 + 12000, 100, 0},
                       Case{10, false, false, false, 0, -1, 10000 + 12000, 100, 0},  // a horizontal wheel
                       Case{2, false, true, false, 1, 0, -1, e1, 0},
                       Case{5, false, true, false, -1, 0, -1, 100 * std::exp(1.0), 0},
                       Case{10, false, true, false, 1, 0, -1, e1, 0},
                       Case{2, false, false, true, 1, 0, -1, e1, 0},
                       Case{10, false, false, true, 1, 0, -1, e1, 0}}) {
    p = Project::empty(48000, 2, 32);
    view = {};
    tracks(c.n);
    p.add_clip(0, "c", sound(30), 0);
    // Marked as fitted, so that the first frame does not replace the zoom and scroll set below.
    view.fitted = true;
    view.frames_per_px = 100;
    view.scroll = 10000;
    ImGuiIO& io = ImGui::GetIO();
    // The pointer is over the lanes, 500 points from their left edge, when the wheel turns.
    io.MousePos = ImVec2(714, 100);
    draw();
    io.KeyShift = c.shift;
    io.KeyCtrl = c.ctrl;
    io.KeyAlt = c.alt;
    io.MouseWheel = c.dy;
    io.MouseWheelH = c.dx;
    draw();
    io.MouseWheelH = 0;
    io.KeyShift = io.KeyCtrl = io.KeyAlt = false;
    // One more frame without keys. The expected values allow for a single step, so this frame must
    // not repeat it.
    draw();
    if (c.scroll >= 0) {
      EXPECT_NEAR(view.scroll, c.scroll, 1e-6) << c.n << c.shift << c.dx;
    }
    EXPECT_NEAR(view.frames_per_px, c.fpp, 1e-9) << c.n << c.ctrl << c.alt;
    EXPECT_EQ(view.vscroll, float(c.vscroll)) << c.n << c.shift << c.dx;
  }
}

TEST_F(Timeline, AClickSelectsTheClipUnderItAndSeeks) {
  tracks(2);
  const uint64_t a = p.add_clip(0, "a", sound(2), 0);
  const uint64_t b = p.add_clip(1, "b", sound(2), 48000);
  view.fitted = true;
  view.frames_per_px = 100;
  // Starts with no current clip, so the selection checked below can only come from the click.
  p.current_clip.reset();
  draw();
  // Row 1 starts at 24 + 128; clip b spans 480 … 1440 points after the lanes' left.
  click(ImVec2(214 + 600, 24 + 128 + 60), body());
  EXPECT_EQ(p.current_clip, b);
  EXPECT_EQ(p.selected_track, 1u);
  // 600 points at 100 frames each. body() merely stores the returned action, so the playhead was
  // moved inside timeline::ui.
  EXPECT_EQ(p.playhead, 60000u);
  click(ImVec2(214 + 100, 24 + 60), body());
  EXPECT_EQ(p.current_clip, a);
  EXPECT_EQ(p.selected_track, 0u);
  // Empty lane space drops the selection and seeks there.
  int seeks = 0;
  // Looks at every frame of the click, since `last` alone would show just the final one. This
  // proves that one click gives one seek, not one per frame.
  auto counting = [&] {
    last = timeline::ui(view, p, REGION, false, 0, std::nullopt);
    if (last.kind != Action::Kind::Seek) return;
    ++seeks;
    EXPECT_EQ(last.frame, 30000u);
  };
  // 300 points are frame 30000, before clip b starts at 48000, so row 1 is empty here. The row is
  // still selected.
  click(ImVec2(214 + 300, 24 + 128 + 60), counting);
  EXPECT_FALSE(p.current_clip);
  EXPECT_EQ(p.selected_track, 1u);
  EXPECT_EQ(seeks, 1);
  // The ruler seeks too.
  click(ImVec2(214 + 50, 10), body());
  EXPECT_EQ(p.playhead, 5000u);
}

TEST_F(Timeline, PaintsTheTrackColoursAndThePlayhead) {
  tracks(2);
  p.add_clip(0, "a", sound(2), 0);
  p.selected_track = 1;
  p.playhead = 48000;
  draw();
  for (ImU32 c : {widgets::rgb(30, 30, 30), widgets::rgb(48, 48, 48), widgets::rgb(70, 70, 70),
                  widgets::rgb(40, 40, 40), widgets::rgb(58, 58, 58), widgets::rgb(255, 96, 80)})
    EXPECT_TRUE(painted(c)) << std::hex << c;
  const multitrack::Color strip = p.tracks[1].color;
  EXPECT_TRUE(painted(widgets::rgb(strip[0], strip[1], strip[2])));
  // The playhead left of the lanes is not drawn.
  view.frames_per_px = 10;
  // The playhead at 48000 is now (48000 - 96000) / 10, or 4800 points left of the lanes' edge.
  view.scroll = 96000;
  draw();
  EXPECT_FALSE(painted(widgets::rgb(255, 96, 80)));
}

TEST_F(Timeline, ZoomedOutWavesKeepTheirPeaksInTheirColumns) {
  tracks(1);
  audio::Buffer b = sound(60);
  // A flat, quiet sound gives neighbouring columns the same extent, so they can share quads and
  // the single peak stands out.
  for (float& v : b.chans[0]) v = 0.1f;
  b.chans[0][1440000] = 1.0f;  // 30 s in
  // Falls in the same column as the peak at both zooms, so a NaN that spoiled the column's maximum
  // would hide the peak.
  b.chans[0][1440001] = std::nanf("");
  p.add_clip(0, "c", std::move(b), 0);
  view.fitted = true;
  view.scroll = 0;
  const multitrack::Color base = p.tracks[0].color;
  // The wave is the track colour brightened by 15 % and capped at 255. It must match exactly,
  // because the bars are picked out of the vertices by colour alone.
  auto up = [](uint8_t v) { return uint8_t(std::min(std::lround(float(v) * 1.15f), 255L)); };
  const ImU32 wave = widgets::premul(up(base[0]), up(base[1]), up(base[2]), up(base[3]));
  // Whole peak blocks at 8192 frames per point, samples and blocks at 3000.
  for (const double fpp : {8192.0, 3000.0}) {
    view.frames_per_px = fpp;
    draw();
    float top_y = 1e9f, top_x = 0, top_w = 0;
    // Bars are quads of 4 vertices; neighbouring columns of one extent share a quad.
    std::vector<const ImDrawVert*> bars;
    for (const ImDrawVert& v : ImGui::GetDrawData()->CmdLists[0]->VtxBuffer)
      if (v.col == wave) bars.push_back(&v);
    ASSERT_EQ(bars.size() % 4, 0u) << fpp;
    std::vector<std::pair<float, float>> spans;
    for (size_t q = 0; q < bars.size(); q += 4) {
      // The first two vertices of a quad are its top left and top right corners, so their x values
      // give the columns it covers.
      const float x0 = bars[q]->pos.x, x1 = bars[q + 1]->pos.x;
      spans.emplace_back(x0, x1);
      // Screen y grows downwards, so the smallest y belongs to the tallest bar.
      if (bars[q]->pos.y < top_y) top_y = bars[q]->pos.y, top_x = x0, top_w = x1 - x0;
    }
    // 1440000 / 8192 is 175.8, so column 175; at 3000 it is exactly column 480.
    const float column = std::floor(float(1440000 / fpp));
    EXPECT_EQ(top_x, 214 + column) << fpp;
    EXPECT_EQ(top_w, 1) << fpp;
    // Every column drawn once, left to right without gaps, in fewer quads than columns.
    const size_t columns = size_t(std::floor(60 * 48000 / fpp));
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans.front().first, 214) << fpp;
    for (size_t k = 1; k < spans.size(); ++k) EXPECT_EQ(spans[k].first, spans[k - 1].second) << fpp << " " << k;
    EXPECT_EQ(spans.back().second, 214 + float(columns)) << fpp;
    EXPECT_LT(spans.size(), columns) << fpp;
  }
}

TEST_F(Timeline, ClipsOfOneSourceDrawTheirOwnColumns) {
  // Clips of one source on two rows, starting in it at the same or other frames:
  // the lower row's bars are the same whatever the upper row holds.
  tracks(2);
  audio::Buffer b = sound(20);
  // The sine swells along the sound, so columns taken from the wrong place in the source would
  // have other heights.
  for (size_t i = 0; i < b.chans[0].size(); ++i) b.chans[0][i] = float(std::sin(double(i) * 0.001) * double(i) / 1e6);
  const multitrack::SourceRef src = p.make_source(b);
  view.fitted = true;
  view.scroll = 0;
  view.frames_per_px = 3000;
  const multitrack::Color base = p.tracks[1].color;
  // The lower row's bars are told apart by colour only, so the two tracks must differ.
  ASSERT_NE(base, p.tracks[0].color);
  auto up = [](uint8_t v) { return uint8_t(std::min(std::lround(float(v) * 1.15f), 255L)); };
  const ImU32 wave = widgets::premul(up(base[0]), up(base[1]), up(base[2]), up(base[3]));
  auto lower_bars = [&] {
    draw();
    std::vector<std::pair<float, float>> out;
    for (const ImDrawVert& v : ImGui::GetDrawData()->CmdLists[0]->VtxBuffer)
      if (v.col == wave) out.emplace_back(v.pos.x, v.pos.y);
    return out;
  };
  for (const auto [upper, lower] : {std::pair<uint64_t, uint64_t>{0, 0}, {0, 300000}, {300000, 0}, {123457, 123457}}) {
    for (auto& t : p.tracks) t.clips.clear();
    multitrack::Clip& c1 = *p.clip(p.add_clip_over(1, "b", src, 0));
    c1.offset = lower;
    c1.len = 700000 - lower;  // both clips end at one source frame
    // Taken before the upper clip exists, as the picture to compare with. Once that clip is added,
    // the lower bars must match it vertex by vertex.
    const auto alone = lower_bars();
    ASSERT_FALSE(alone.empty());
    multitrack::Clip& c0 = *p.clip(p.add_clip_over(0, "a", src, 0));
    c0.offset = upper;
    c0.len = 700000 - upper;
    EXPECT_EQ(lower_bars(), alone) << upper << " " << lower;
  }
}

// A session of two empty tracks at 1000 Hz; `with_clip` adds 100 s of sound to the first.
Project thousand_hertz(bool with_clip) {
  // At this rate a frame is a millisecond, which keeps the limits in the tests below easy to read.
  Project p = Project::empty(1000, 2, 32);
  p.add_track("Track 1");
  p.add_track("Track 2");
  if (with_clip) {
    audio::Buffer b;
    b.rate = 1000;
    b.chans = {audio::Plane(100000, 0.5f)};
    p.add_clip(0, "c", b, 0);
  }
  return p;
}

TEST(TimelineView, ZoomKeepsTheAnchorAndStopsAtItsLimits) {
  const Project p = thousand_hertz(true);
  timeline::View v;
  v.scroll = 5000;
  v.frames_per_px = 10;
  // Frame 5000 + 10 * 200 = 7000 lies under the anchor. Halving the frames per point must
  // therefore move the scroll to 6000.
  const double under = v.scroll + v.frames_per_px * 200;
  timeline::zoom(v, p, 0.5, 200, 800);
  EXPECT_DOUBLE_EQ(v.frames_per_px, 5);
  EXPECT_DOUBLE_EQ(v.scroll + v.frames_per_px * 200, under);
  // Zooming in stops at one frame per point.
  timeline::zoom(v, p, 1e-9, 200, 800);
  EXPECT_DOUBLE_EQ(v.frames_per_px, 1);
  timeline::zoom(v, p, 1e9, 0, 800);
  EXPECT_DOUBLE_EQ(v.frames_per_px, 2000) << "two seconds per pixel";
  EXPECT_DOUBLE_EQ(v.scroll, 0) << "the whole session fits: no scrolling";
}

TEST(TimelineView, ClampViewAllowsTenSecondsOrFifteenPercentPastTheEnd) {
  for (const bool with_clip : {false, true}) {
    const Project p = thousand_hertz(with_clip);
    // 300 points show 3000 frames. The last allowed scroll puts the view's right edge at 115000,
    // the 100000 frames plus 15 %, or at 10000 for an empty session.
    const double limit = with_clip ? 115000 - 3000 : 10000 - 3000;
    timeline::View v;
    v.frames_per_px = 10;
    v.scroll = 1e9;
    timeline::clamp_view(v, p, 300);
    EXPECT_DOUBLE_EQ(v.scroll, limit) << with_clip;
    v.scroll = -5;
    timeline::clamp_view(v, p, 300);
    EXPECT_DOUBLE_EQ(v.scroll, 0) << with_clip;
  }
}

TEST(TimelineText, RangeLabelsAndAudibleTracks) {
  EXPECT_EQ(multitrack::range_label(uint64_t(75.3 * 48000), 48000), "1:15.3");
  EXPECT_EQ(multitrack::range_label(5 * 48000, 48000), "0:05.0");
  // A rate of 0 counts as 1, so 100 frames read as 100 seconds.
  EXPECT_EQ(multitrack::range_label(100, 0), "1:40.0");
  Project p = Project::empty(48000, 2, 32);
  p.add_track("a");
  p.add_track("b");
  EXPECT_TRUE(multitrack::audible(p, 0));
  // A solo on one track silences the others; a mute on the soloed track itself still wins.
  p.tracks[1].solo = true;
  EXPECT_FALSE(multitrack::audible(p, 0));
  EXPECT_TRUE(multitrack::audible(p, 1));
  p.tracks[1].mute = true;
  EXPECT_FALSE(multitrack::audible(p, 1));
}

}  // namespace

TEST_F(Timeline, AnOfflineClipIsDrawnAsMissingWithItsFileName) {
  tracks(1);
  p.add_clip(0, "here", sound(2), 0);
  const uint64_t id = p.add_clip_over(0, "gone", nullptr, 3 * 48000);
  multitrack::Clip& c = *p.clip(id);
  // There is no source to take a length from, so it is set by hand.
  c.len = 2 * 48000;
  c.offline = std::make_shared<const multitrack::OfflineFile>(
      multitrack::OfflineFile{"/media/usb/S Files/take 2.wav", "S Files/take 2.wav", 2});
  draw();
  draw();
  // The label takes the last part of the file's path, not the clip's name "gone".
  EXPECT_TRUE(drawn::shows("Missing file: take 2.wav"));
  EXPECT_FALSE(drawn::shows("Missing file: here"));
}
