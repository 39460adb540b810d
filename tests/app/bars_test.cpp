// The bars' and the side bar's rules as tables (enabled, selected, tooltips, menus),
// the side bar's texts, and the selection and clip boxes driven through the toolkit.
#include "view/bars.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <map>

#include "core/editor.h"
#include "core/wave_time.h"
#include "multitrack/multitrack.h"
#include "shell/prefs.h"
#include "view/panels.h"
#include "../support/gui_harness.h"
#include "app_fixture.h"

namespace {

using bars::Cmd;
using bars::Facts;

// Publishes the default bindings (and restores them at the end).
struct Bindings : ::testing::Test {
  void SetUp() override { prefs::publish(prefs::Prefs{}); }
  // Runs even when an assertion ends the test early, so the Alt+U binding published by the tooltip
  // test does not leak into later tests that expect the defaults.
  void TearDown() override { prefs::publish(prefs::Prefs{}); }
};

// A command missing from the bar has no entry, and the caller's `on[c]` then reads as false, so an
// EXPECT_TRUE on it also fails when the button is gone.
std::map<Cmd, bool> enabled(const std::vector<bars::Button>& bs) {
  std::map<Cmd, bool> m;
  for (const bars::Button& b : bs) m[b.cmd] = b.enabled;
  return m;
}
// The result points into the vector passed in. Callers hand over a temporary, so the reference
// holds only until the end of that full expression: read a member at once and do not keep it.
const bars::Button& find(const std::vector<bars::Button>& bs, Cmd c) {
  for (const bars::Button& b : bs)
    if (b.cmd == c) return b;
  // There is no button to return a reference to. The exception fails the calling test instead of
  // letting it read something invalid.
  throw std::runtime_error("no such button");
}

Facts no_doc() { return Facts{}; }
Facts one_doc(bool sel) {
  Facts f;
  f.has_docs = f.has_current = true;
  f.has_selection = sel;
  return f;
}
Facts multi(bool clip) {
  Facts f = one_doc(true);  // the editor's selection counts for nothing there
  f.multitrack = true;
  f.has_tracks = true;
  f.has_clip = clip;
  return f;
}

// Each row's flags stand in the bar's own order and are compared by index, so adding or moving a
// button means changing every row along with the column names.
TEST_F(Bindings, EditBarEnableTable) {
  struct Row {
    const char* state;
    Facts f;
    // undo redo cut copy paste delete trim fadein fadeout normalize reverse zin zout zsel zfit
    std::vector<bool> on;
  };
  // A clipboard with no document differs from the plain empty state in one flag only, paste at
  // index 4.
  Facts clip_board = no_doc();
  clip_board.clipboard = true;
  // Built on the selection state, and its row holds the same flags: recording by itself does not
  // grey out any edit button.
  Facts recording = one_doc(true);
  recording.recording = true;
  const std::vector<Row> rows = {
      {"no document", no_doc(), {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1}},
      {"no document, a clipboard", clip_board, {1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1}},
      {"a document", one_doc(false), {1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 1}},
      {"a selection", one_doc(true), {1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"recording", recording, {1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"multitrack, no clip", multi(false), {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1}},
      {"multitrack, a clip", multi(true), {1, 1, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1}},
  };
  for (const Row& r : rows) {
    const std::vector<bars::Button> bs = bars::edit_buttons(r.f);
    // Must stop the test on a mismatch, since `r.on[i]` below is unchecked and each row holds
    // exactly 15 flags.
    ASSERT_EQ(bs.size(), 15u);
    for (size_t i = 0; i < bs.size(); ++i) {
      EXPECT_EQ(bs[i].enabled, r.on[i]) << r.state << ", button " << i << " (" << bs[i].tip << ")";
      EXPECT_FALSE(bs[i].selected);
      EXPECT_EQ(bs[i].width, 26);
    }
  }
}

TEST_F(Bindings, TopBarEnableAndSelectedTable) {
  struct Row {
    const char* state;
    Facts f;
    // Expected states of the four things that vary between rows. The remaining commands are
    // checked as enabled in each state, even with no document open.
    bool stats, spectral, record_on, play_on;
  };
  Facts rec = one_doc(false);
  rec.recording = true;
  Facts play = one_doc(false);
  play.playing = true;
  const std::vector<Row> rows = {
      {"no document", no_doc(), false, true, false, false},
      {"a document", one_doc(false), true, true, false, false},
      {"recording", rec, true, true, true, false},
      {"playing", play, true, true, false, true},
      {"multitrack", multi(true), false, false, false, false},
  };
  for (const Row& r : rows) {
    const auto bs = bars::top_buttons(r.f);
    // Not const, because the map's operator[] is used for the lookups and may insert.
    auto on = enabled(bs);
    EXPECT_EQ(on[Cmd::Stats], r.stats) << r.state;
    EXPECT_EQ(on[Cmd::Spectral], r.spectral) << r.state;
    for (Cmd c : {Cmd::Sidebar, Cmd::Record, Cmd::PlayPause, Cmd::Stop, Cmd::GoStart, Cmd::GoEnd, Cmd::Loop})
      EXPECT_TRUE(on[c]) << r.state;
    EXPECT_EQ(find(bs, Cmd::Record).selected, r.record_on) << r.state;
    EXPECT_EQ(find(bs, Cmd::PlayPause).selected, r.play_on) << r.state;
    // One button serves both actions: its command stays PlayPause while the icon turns to Pause
    // during playback.
    EXPECT_EQ(find(bs, Cmd::PlayPause).icon, r.play_on ? icons::Icon::Pause : icons::Icon::Play) << r.state;
  }
  Facts f = one_doc(false);
  f.looping = true;
  // View mode 2 is what marks the Spectral button as selected. The rows above leave the mode at
  // its default and check only whether that button is enabled.
  f.view_mode = 2;
  EXPECT_TRUE(find(bars::top_buttons(f), Cmd::Loop).selected);
  EXPECT_TRUE(find(bars::top_buttons(f), Cmd::Spectral).selected);
}

TEST_F(Bindings, TooltipsNameTheCurrentBinding) {
  Facts f = one_doc(true);
  EXPECT_EQ(find(bars::edit_buttons(f), Cmd::Undo).tip, "Undo (Ctrl+Z)");
  EXPECT_EQ(find(bars::edit_buttons(f), Cmd::Redo).tip, "Redo (Ctrl+Shift+Z)");
  EXPECT_EQ(find(bars::edit_buttons(f), Cmd::Delete).tip, "Delete selection (⌫)");
  EXPECT_EQ(find(bars::edit_buttons(f), Cmd::ZoomIn).tip, "Zoom in (+)");
  EXPECT_EQ(find(bars::edit_buttons(f), Cmd::ZoomOut).tip, "Zoom out (−)");
  EXPECT_EQ(find(bars::edit_buttons(f), Cmd::Normalize).tip, "Normalize to -3.0 dB");
  // The same command gets another text in the multitrack view, where it acts on the selected clip.
  // The level in both texts comes from the preferences, which are at their defaults here.
  EXPECT_EQ(find(bars::edit_buttons(multi(true)), Cmd::Normalize).tip, "Normalize the selected clip to -3.0 dB");
  EXPECT_EQ(find(bars::top_buttons(f), Cmd::PlayPause).tip, "Play / Pause (Space)");
  EXPECT_EQ(find(bars::top_buttons(f), Cmd::Stop).tip, "Stop");

  prefs::Prefs p;
  for (prefs::Binding& b : p.keys) {
    if (b.action == prefs::Action::Undo) b.shortcut = prefs::parse_shortcut("Alt+U");
    // An action without a shortcut loses the whole bracketed part, so the tip becomes "Play /
    // Pause" with no empty parentheses.
    if (b.action == prefs::Action::Play) b.shortcut.reset();
    if (b.action == prefs::Action::Split) b.shortcut = prefs::parse_shortcut("Ctrl+Shift+K");
  }
  // The bars get no preferences as an argument. They read the published ones, so the new bindings
  // show only after this call.
  prefs::publish(p);
  EXPECT_EQ(find(bars::edit_buttons(f), Cmd::Undo).tip, "Undo (Alt+U)");
  EXPECT_EQ(find(bars::top_buttons(f), Cmd::PlayPause).tip, "Play / Pause");
  multitrack::Project s;
  for (const bars::ToolButton& b : bars::toolbar_buttons(s, false))
    if (b.cmd == bars::ToolCmd::Split) EXPECT_EQ(b.tip, "Split the clip at the playhead (Ctrl+Shift+K)");
}

TEST_F(Bindings, MultitrackToolbarTable) {
  audio::Buffer b;
  b.rate = 44100;
  b.chans.assign(2, audio::Plane(4410, 0.1f));
  multitrack::Project empty;
  multitrack::Project no_clip;
  no_clip.add_track("Track 1");
  multitrack::Project with_clip = no_clip;
  // add_clip returns the new clip's id, and making it current is what turns the clip items on. The
  // track comes from the copy of `no_clip`.
  with_clip.current_clip = with_clip.add_clip(0, "c", b, 0);
  struct Row {
    const char* state;
    const multitrack::Project* p;
    bool del_track, clip_items, keyframes_on;
  };
  for (const Row& r : {Row{"no tracks", &empty, false, false, false}, Row{"no clip", &no_clip, true, false, false},
                       Row{"a clip", &with_clip, true, true, true}}) {
    const auto bs = bars::toolbar_buttons(*r.p, r.keyframes_on);
    ASSERT_EQ(bs.size(), 12u);
    size_t seps = 0;
    for (const bars::ToolButton& t : bs) {
      // sep_before is a bool, so the sum counts the buttons that have a separator in front of
      // them.
      seps += t.sep_before;
      using T = bars::ToolCmd;
      // Deleting a track needs a track, and the three clip commands need a current clip.
      // Everything else is expected to be enabled even in a session without tracks.
      const bool want = t.cmd == T::DeleteTrack                                                  ? r.del_track
                        : t.cmd == T::Duplicate || t.cmd == T::DeleteClip || t.cmd == T::EditClip ? r.clip_items
                                                                                                  : true;
      EXPECT_EQ(t.enabled, want) << r.state << ": " << t.label;
      EXPECT_EQ(t.selected, t.cmd == T::Keyframes && r.keyframes_on) << r.state << ": " << t.label;
    }
    EXPECT_EQ(seps, 2u);
  }
  // A current clip id that names no clip enables nothing.
  multitrack::Project stale = no_clip;
  stale.current_clip = 99;
  for (const bars::ToolButton& t : bars::toolbar_buttons(stale, false))
    if (t.cmd == bars::ToolCmd::EditClip) EXPECT_FALSE(t.enabled);
}

TEST(FileMenu, EntriesFollowTheDocument) {
  audio::Buffer st;
  st.rate = 44100;
  st.chans.assign(2, audio::Plane(100, 0.0f));
  editor::Doc stereo("a.wav", st);
  stereo.path = "/tmp/a.wav";
  stereo.beats = {{10, 1}, {20, 2}};
  audio::Buffer mo;
  mo.rate = 44100;
  // One channel holding no frames: a document with a channel layout but no sound in it.
  mo.chans.assign(1, audio::Plane());
  editor::Doc empty_mono("b", mo);

  // Keeps the menu's order, so the comparisons below check the sequence of entries as well as
  // their states. Code 8, for example, comes after 11 or 12, not after 7.
  auto table = [](const editor::Doc& d) {
    std::vector<std::pair<uint8_t, bool>> t;
    for (const bars::MenuEntry& e : bars::file_menu(d)) t.push_back({e.code, e.enabled});
    return t;
  };
  using V = std::vector<std::pair<uint8_t, bool>>;
  // Code 12 appears in this list only. For the empty mono document the entry is left out
  // altogether, not shown disabled, giving 14 entries against 15.
  EXPECT_EQ(table(stereo), (V{{0, true}, {1, false}, {2, true}, {3, true}, {4, true}, {5, true}, {6, true},
                              {7, true}, {9, true}, {10, true}, {11, true}, {12, true}, {8, true}, {13, true},
                              {14, true}}));
  // One empty channel: stereo conversion only, no sound items, no file, no markers.
  EXPECT_EQ(table(empty_mono), (V{{0, false}, {1, true}, {2, false}, {3, true}, {4, false}, {5, true}, {6, false},
                                  {7, true}, {9, false}, {10, false}, {11, false}, {8, true}, {13, false},
                                  {14, true}}));
  size_t seps = 0;
  for (const bars::MenuEntry& e : bars::file_menu(stereo)) seps += e.sep_before;
  EXPECT_EQ(seps, 3u);
}

TEST(SideBarTexts, FormatLabelsAndChannelNames) {
  audio::Buffer b;
  b.rate = 48000;
  b.chans.assign(2, audio::Plane(10, 0.0f));
  editor::Doc d("x", b);
  struct Case {
    std::optional<std::string> path;
    std::string want;
  };
  // The label follows the path's extension whatever its case, as .WAV and .Mp3 show. A path
  // without an extension reads the same as no path: the rate of 48000 gives "48.0 kHz" and the
  // bits give "24-bit".
  for (const Case& c : {Case{"/m/take.WAV", "WAV / Linear PCM"}, Case{"/m/clip.mxf", "MXF"},
                        Case{"/m/s.Mp3", "MP3 / MPEG Layer 3"}, Case{"/m/s.aiff", "AIFF / Linear PCM"},
                        Case{"/m/s.m4a", "AAC / MPEG-4"}, Case{"/m/noext", "Not saved · 48.0 kHz · 24-bit"},
                        Case{std::nullopt, "Not saved · 48.0 kHz · 24-bit"}}) {
    d.path = c.path;
    d.bits = 24;
    EXPECT_EQ(panels::format_label(d), c.want) << c.path.value_or("(none)");
  }
  EXPECT_EQ(editor::chan_name(1), "Mono");
  EXPECT_EQ(editor::chan_name(2), "Stereo");
  EXPECT_EQ(editor::chan_name(8), "8 channels");
  EXPECT_EQ(editor::chan_name(0), "0 channels");
  // The time fields' text.
  EXPECT_EQ(wave::fmt_time(-3.5), "00:00:00.000");
  // 65.25 s is one minute, five seconds and 250 ms. The negative time above is shown as zero.
  EXPECT_EQ(wave::fmt_time(65.25), "00:01:05.250");
}

TEST(SideBarTexts, SelectionTimesWriteBack) {
  audio::Buffer b;
  // At 1000 frames a second one frame is one millisecond, so 5000 frames last 5.0 s and the
  // expected positions can be read straight from the times.
  b.rate = 1000;
  b.chans.assign(1, audio::Plane(5000, 0.0f));
  editor::Doc d("x", b);
  d.cursor = 1500;
  // With no selection, start and end both stand at the cursor, 1500 / 1000 = 1.5 s, while the
  // total is the length of the whole document.
  panels::SelTimes t = panels::sel_times(d);
  EXPECT_DOUBLE_EQ(t.start, 1.5);
  EXPECT_DOUBLE_EQ(t.end, 1.5);
  EXPECT_DOUBLE_EQ(t.total, 5.0);
  // 1.0 s becomes frame 1000, and 9.0 s would be frame 9000, which is cut to the document's 5000.
  // The cursor moves to the new start.
  panels::set_sel_times(d, 1.0, 9.0);  // past the end: up to the end
  EXPECT_EQ(d.sel, (editor::FrameRange{1000, 5000}));
  EXPECT_EQ(d.cursor, 1000u);
  panels::set_sel_times(d, 3.0, 2.0);  // an end before the start: no selection, cursor at the start
  EXPECT_FALSE(d.sel);
  EXPECT_EQ(d.cursor, 3000u);
}

multitrack::Project one_clip_session() {
  audio::Buffer b;
  b.rate = 44100;
  b.chans.assign(2, audio::Plane(44100, 0.1f));
  multitrack::Project p;
  p.add_track("Track 1");
  p.current_clip = p.add_clip(0, "c", b, 0);
  // Marks the session as saved in its present state, so that unsaved() turns true only through a
  // test's own edits. Adding the track and the clip leaves no undo step either, and the histories
  // checked later rely on that.
  p.saved_revision = p.revision;
  return p;
}

TEST(ClipEdits, OneUndoStepPerGestureAndTheSessionIsUnsaved) {
  multitrack::Project p = one_clip_session();
  ASSERT_FALSE(p.unsaved());
  // A drag: the first change takes the step, the later ones only move the revision.
  EXPECT_TRUE(panels::clip_edit(p, panels::ClipField::ClipGain, -2.0, true));
  // The last argument is false for a change that continues a gesture, so no second step is taken
  // and one undo goes from -4.5 past -2.0 back to 0.
  EXPECT_TRUE(panels::clip_edit(p, panels::ClipField::ClipGain, -4.5, false));
  EXPECT_TRUE(p.unsaved());
  ASSERT_EQ(p.history().first, std::vector<std::string>{"Clip Gain"});
  EXPECT_FLOAT_EQ(p.clip(*p.current_clip)->gain_db, -4.5f);
  // The gain is already -4.5, so the call returns false and takes no step, although the flag asks
  // for one.
  EXPECT_FALSE(panels::clip_edit(p, panels::ClipField::ClipGain, -4.5, true)) << "no change, no step";
  p.undo();
  EXPECT_FLOAT_EQ(p.clip(*p.current_clip)->gain_db, 0.0f);

  EXPECT_TRUE(panels::clip_edit(p, panels::ClipField::ClipStart, 0.5, true));
  // 0.5 s at 44100 frames a second is frame 22050.
  EXPECT_EQ(p.clip(*p.current_clip)->start, 22050u);
  EXPECT_TRUE(panels::clip_edit(p, panels::ClipField::Master, 3.0, true));
  EXPECT_EQ(p.history().first, (std::vector<std::string>{"Move Clip", "Master Volume"}));
  p.undo();
  EXPECT_FLOAT_EQ(p.master_db, 0.0f) << "the master volume comes back with the undo";
  p.redo();
  EXPECT_FLOAT_EQ(p.master_db, 3.0f);
  // Two steps are left, undone newest first: this call takes back the master volume, the next one
  // the clip's move.
  p.undo();
  p.undo();
  EXPECT_EQ(p.clip(*p.current_clip)->start, 0u);

  // The playhead is not part of the session's edits.
  const uint64_t rev = p.revision;
  EXPECT_TRUE(panels::clip_edit(p, panels::ClipField::Playhead, 2.0, true));
  // 2.0 s is frame 88200, past the end of the one-second clip: the playhead is not held to the
  // sound's length. The edit returns true yet leaves the revision alone, so it cannot make the
  // session unsaved.
  EXPECT_EQ(p.playhead, 88200u);
  EXPECT_EQ(p.revision, rev);
  // Without a clip, the clip fields change nothing.
  p.current_clip.reset();
  EXPECT_FALSE(panels::clip_edit(p, panels::ClipField::ClipGain, -1.0, true));
}

// The side bar's boxes drawn by the toolkit, with a pointer and keys.
struct Boxes : harness::Gui {
  // Must stay declared before `app`, whose initializer uses it. Members are destroyed in reverse
  // order, so the directory also outlives the app.
  fixtures::TempDir home;
  std::unique_ptr<QuillonApp> app = [this] {
    app_fixture::use_temp_home(home);
    return app_fixture::make_app();
  }();

  // The widgets under a column of pointer positions, top to bottom: the middle
  // y of each distinct hovered widget.
  std::vector<float> widgets_down(float x, const std::function<void()>& body) {
    // Moves the pointer down one pixel per frame and watches the hovered id, where 0 means none.
    // When the id changes, the run just ended is recorded: a widget hovered from y = 10 to 29 is
    // noted at y = 30 with the middle 19.5. A run is recorded only once it ends, so the box has to
    // finish above y = 199.
    std::vector<float> mids;
    ImGuiID last = 0;
    float first = 0;
    for (float y = 0; y < 200; y += 1) {
      move(ImVec2(x, y), body);
      const ImGuiID id = GImGui->HoveredId;
      if (id != last) {
        if (last) mids.push_back((first + y - 1) * 0.5f);
        first = y;
        last = id;
      }
    }
    return mids;
  }
};

TEST_F(Boxes, TypedLengthMakesASelectionAtTheCursor) {
  audio::Buffer b;
  b.rate = 44100;
  b.chans.assign(2, audio::Plane(44100 * 10, 0.0f));
  app->docs.emplace_back("tone.wav", b);
  app->cur = 0;
  app->docs[0].cursor = 44100;
  auto body = [&] { app->selection_box(); };
  const std::vector<float> rows = widgets_down(120, body);
  ASSERT_EQ(rows.size(), 3u) << "Start, End and Length";
  // rows[2] is the Length field, the third from the top. The frames drawn after the click let the
  // toolkit take it in before the text is typed.
  click(ImVec2(120, rows[2]), body);
  frame(body);
  frame(body);
  type("2", body);
  key(GLFW_KEY_ENTER, body);
  frame(body);
  frame(body);
  // The typed 2 s counts from the cursor at 1 s, so the selection runs from frame 44100 to 132300
  // and the cursor stays where it was.
  EXPECT_EQ(app->docs[0].sel, (editor::FrameRange{44100, 3 * 44100}));
  EXPECT_EQ(app->docs[0].cursor, 44100u);
}

TEST_F(Boxes, ClipGainDragIsOneUndoStepAndUnsaved) {
  app->project = one_clip_session();
  app->sessions.multitrack = true;
  auto body = [&] { app->clip_box(); };
  const std::vector<float> rows = widgets_down(130, body);
  ASSERT_EQ(rows.size(), 4u) << "Playhead, Master, Clip start, Clip gain";
  ASSERT_FALSE(app->project.unsaved());
  // Cleared after the session is set up, so that finding it true below shows that the drag set it.
  app->project.mix_changed = false;
  move(ImVec2(130, rows[3]), body);
  press(body);
  // Two moves under one press change the gain more than once in a single gesture, which must still
  // leave one "Clip Gain" entry.
  move(ImVec2(150, rows[3]), body);
  move(ImVec2(165, rows[3]), body);
  release(body);
  frame(body);
  multitrack::Project& p = app->project;
  EXPECT_GT(p.clip(*p.current_clip)->gain_db, 0.0f);
  EXPECT_EQ(p.history().first, std::vector<std::string>{"Clip Gain"});
  EXPECT_TRUE(p.unsaved());
  EXPECT_TRUE(p.mix_changed);
  app->sessions.multitrack = true;
  // In multitrack mode the app's undo acts on the session, and a single call brings the gain back
  // to where it was before the whole drag.
  app->undo();
  EXPECT_FLOAT_EQ(p.clip(*p.current_clip)->gain_db, 0.0f);
  // Another drag is another step.
  move(ImVec2(130, rows[3]), body);
  press(body);
  move(ImVec2(170, rows[3]), body);
  release(body);
  // The first drag was undone, so only the new one is listed. Its own press began a new gesture
  // and so took a step of its own.
  EXPECT_EQ(p.history().first, std::vector<std::string>{"Clip Gain"});
  EXPECT_EQ(p.history().second.size(), 0u) << "a new step clears the redo list";
}

}  // namespace
