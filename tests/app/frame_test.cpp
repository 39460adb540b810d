// Key dispatch on synthetic key events, the level meter, the close question through
// the scripted panels, splitting into mono files and the live swap.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/audio.h"
#include "base/i18n.h"
#include "platform/audio_io.h"
#include "app/app.h"
#include "app/layout.h"
#include "app/meter.h"
#include "shell/shortcuts.h"
#include "view/widgets.h"
#include "app_fixture.h"
#include "../support/fixtures.h"

namespace {

using gui::window::KeyEvent;
using prefs::Action;

// Builds a key press as the window host would report it. `mods` is a GLFW modifier mask, so
// several modifiers are or-ed together, as in `CTRL | SHIFT`, and the default 0 means a bare key.
KeyEvent press(int key, int mods = 0) {
  KeyEvent e;
  e.kind = KeyEvent::Press;
  e.key = key;
  e.mods = mods;
  return e;
}
// Builds the separate character event that follows a press when the key produces text. Bindings to
// characters without a key code, such as ":", can only be reached through one of these.
KeyEvent typed(uint32_t cp) {
  KeyEvent e;
  e.kind = KeyEvent::Text;
  e.codepoint = cp;
  return e;
}

// Consumes as the window host does: a press takes the characters it typed with it.
struct Events {
  std::vector<KeyEvent> ev;
  // The callback keeps a pointer to this object, so the object must stay in place for as long as
  // the callback is used. Marking event i stops at the first event that is not text: for press,
  // text, press, consuming 0 marks 0 and 1 and leaves 2 for its own binding.
  shortcuts::Consume consume() {
    return [this](size_t i) {
      ev[i].consumed = true;
      if (ev[i].kind != KeyEvent::Press && ev[i].kind != KeyEvent::Repeat) return;
      for (size_t j = i + 1; j < ev.size() && ev[j].kind == KeyEvent::Text; ++j) ev[j].consumed = true;
    };
  }
};

// Runs one batch of events through the dispatcher without an application and returns the actions
// in the order they fired. Comparing the whole vector therefore also proves that no second action
// fired with the expected one. The consumed flags are lost with the local `Events`; tests that
// check them call `shortcuts::fire` themselves.
std::vector<Action> fired(std::vector<KeyEvent> ev, bool multitrack = false, bool text = false,
                          const std::vector<prefs::Binding>& keys = prefs::default_keys()) {
  Events e{std::move(ev)};
  std::vector<Action> out;
  for (const shortcuts::Fired& f : shortcuts::fire(e.ev, shortcuts::triples(keys), multitrack, text, e.consume()))
    out.push_back(f.action);
  return out;
}

const int CTRL = GLFW_MOD_CONTROL, SHIFT = GLFW_MOD_SHIFT, ALT = GLFW_MOD_ALT;

TEST(KeyDispatch, MoreModifiersWinTheSameKey) {
  EXPECT_EQ(fired({press(GLFW_KEY_Z, CTRL | SHIFT)}), std::vector<Action>{Action::Redo});
  EXPECT_EQ(fired({press(GLFW_KEY_Z, CTRL)}), std::vector<Action>{Action::Undo});
  EXPECT_EQ(fired({press(GLFW_KEY_W, CTRL | ALT)}), std::vector<Action>{Action::CloseAll});
  // Ctrl must match exactly: a plain Z is nothing, and Ctrl+S is Save, not Split.
  EXPECT_TRUE(fired({press(GLFW_KEY_Z)}).empty());
  // Runs in multitrack mode because plain S is bound to Split only there; in the editor the two
  // bindings could not collide and the check would prove nothing.
  EXPECT_EQ(fired({press(GLFW_KEY_S, CTRL)}, true), std::vector<Action>{Action::Save});
}

TEST(KeyDispatch, TextFocusLetsOnlyTheFileAndModeCommandsThrough) {
  EXPECT_EQ(fired({press(GLFW_KEY_S, CTRL)}, false, true), std::vector<Action>{Action::Save});
  // Undo and Play are held back because a text field needs Ctrl+Z and the space bar for itself.
  EXPECT_TRUE(fired({press(GLFW_KEY_Z, CTRL)}, false, true).empty());
  EXPECT_TRUE(fired({press(GLFW_KEY_SPACE)}, false, true).empty());
  EXPECT_EQ(fired({press(GLFW_KEY_M, CTRL)}, false, true), std::vector<Action>{Action::Mode});
}

TEST(KeyDispatch, ScopeFollowsTheMode) {
  struct Case {
    KeyEvent key;
    Action action;
    bool editor, multitrack;
  } cases[] = {
      {press(GLFW_KEY_A, CTRL), Action::SelectAll, true, false},
      {press(GLFW_KEY_T, CTRL), Action::Trim, true, false},
      {press(GLFW_KEY_S), Action::Split, false, true},
      {press(GLFW_KEY_E), Action::Envelope, false, true},
      {press(GLFW_KEY_SPACE), Action::Play, true, true},
  };
  // Each key is tried in both modes. A false flag asks only that the result is not exactly that
  // one action, so another binding of the same key in that mode would still pass.
  for (const Case& c : cases) {
    EXPECT_EQ(fired({c.key}, false) == std::vector<Action>{c.action}, c.editor) << int(c.action);
    EXPECT_EQ(fired({c.key}, true) == std::vector<Action>{c.action}, c.multitrack) << int(c.action);
  }
}

TEST(KeyDispatch, ClearedAndReboundBindings) {
  auto keys = prefs::default_keys();
  // The table is indexed by the action's number, so its entries have to stay in the order of the
  // enum. An entry without a shortcut remains in its place and simply matches no key.
  keys[size_t(Action::Undo)].shortcut.reset();
  EXPECT_TRUE(fired({press(GLFW_KEY_Z, CTRL)}, false, false, keys).empty());
  keys[size_t(Action::Undo)].shortcut = prefs::parse_shortcut("Ctrl+U");
  EXPECT_EQ(fired({press(GLFW_KEY_U, CTRL)}, false, false, keys), std::vector<Action>{Action::Undo});
  keys[size_t(Action::Deselect)].shortcut = prefs::parse_shortcut("Colon");
  // ":" has no key code of its own: it comes as the typed character.
  EXPECT_EQ(fired({press(GLFW_KEY_SEMICOLON, SHIFT), typed(':')}, false, false, keys),
            std::vector<Action>{Action::Deselect});
}

TEST(KeyDispatch, CtrlYRedoesUnlessABindingTakesIt) {
  const std::vector<Action> redo{Action::Redo};
  EXPECT_EQ(fired({press(GLFW_KEY_Y, CTRL)}), redo);
  EXPECT_EQ(fired({press(GLFW_KEY_Y, CTRL)}, true), redo) << "both modes";
  EXPECT_EQ(fired({press(GLFW_KEY_Z, CTRL | SHIFT)}), redo);
  EXPECT_EQ(fired({press(GLFW_KEY_R, CTRL)}), std::vector<Action>{Action::RepeatFx});
  EXPECT_EQ(fired({press(GLFW_KEY_R)}), std::vector<Action>{Action::Record});

  // A preferences file written before keeps Ctrl+Y on Repeat Last Effect.
  const prefs::Prefs older = prefs::Prefs::parse("key.repeat_fx=Ctrl+Y\n");
  // The older file gives Ctrl+Y to an editor command, so the built-in second key for Redo has to
  // give way. The next check shows that it gives way in both modes: in the multitrack the key then
  // does nothing at all instead of falling back to Redo.
  EXPECT_EQ(fired({press(GLFW_KEY_Y, CTRL)}, false, false, older.keys), std::vector<Action>{Action::RepeatFx});
  EXPECT_TRUE(fired({press(GLFW_KEY_Y, CTRL)}, true, false, older.keys).empty())
      << "an editor binding of the key keeps Redo off it in the multitrack too";
  EXPECT_FALSE(prefs::second_shortcut(older.keys, Action::Redo));

  // Ctrl+Y given to another command, or Redo cleared.
  auto keys = prefs::default_keys();
  keys[size_t(Action::Trim)].shortcut = prefs::parse_shortcut("Ctrl+Y");
  EXPECT_EQ(fired({press(GLFW_KEY_Y, CTRL)}, false, false, keys), std::vector<Action>{Action::Trim});
  // Starts again from the defaults, since Trim would otherwise still hold Ctrl+Y and fire here.
  // The edited table is then kept for the last check, where only Redo's own shortcut changes from
  // none to F5.
  keys = prefs::default_keys();
  keys[size_t(Action::Redo)].shortcut.reset();
  EXPECT_TRUE(fired({press(GLFW_KEY_Y, CTRL)}, false, false, keys).empty());
  // Redo moved to another key keeps Ctrl+Y beside it.
  keys[size_t(Action::Redo)].shortcut = prefs::parse_shortcut("F5");
  EXPECT_EQ(fired({press(GLFW_KEY_Y, CTRL)}, false, false, keys), redo);
}

TEST(KeyDispatch, ClipboardKeysAreEventsAndExtraModifiersStillMatch) {
  EXPECT_TRUE(fired({press(GLFW_KEY_C, CTRL)}).empty());
  std::vector<KeyEvent> ev{press(GLFW_KEY_C, CTRL)};
  KeyEvent copy = ev[0];
  // The clipboard event is a copy of the press with another kind, and it follows the press in the
  // queue. Ctrl+C alone fires no binding above, so Copy is recognised by this event and not by the
  // key.
  copy.kind = KeyEvent::Copy;
  ev.push_back(copy);
  const shortcuts::ClipboardEvents c = shortcuts::clipboard_events(ev);
  EXPECT_TRUE(c.copy);
  EXPECT_FALSE(c.cut || c.paste);

  // The Left binding has no Shift, yet a press with Shift fires it and reports the modifier in
  // `held`, so the action can tell a plain move from a shifted one. This is looser than Ctrl,
  // which has to match exactly.
  Events e{{press(GLFW_KEY_LEFT, SHIFT)}};
  auto f = shortcuts::fire(e.ev, shortcuts::triples(prefs::default_keys()), false, false, e.consume());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].action, Action::Left);
  EXPECT_TRUE(f[0].held.shift);
  EXPECT_TRUE(e.ev[0].consumed);

  // The shifted press comes first so that the search has to pass over it and go on to the plain
  // Delete behind it; stopping at the first Delete key would fail one of the two checks below.
  Events d{{press(GLFW_KEY_DELETE, SHIFT), press(GLFW_KEY_DELETE)}};
  EXPECT_TRUE(shortcuts::forward_delete(d.ev, d.consume()));
  EXPECT_FALSE(d.ev[0].consumed) << "Shift+Delete is Cut, not a forward delete";
  EXPECT_TRUE(d.ev[1].consumed);
}

// ---------------------------------------------------------------- the application

struct Frame : ::testing::Test {
  // Declared before the application so that it is destroyed after it: members go in reverse order,
  // and the application may use its home directory until its own end.
  fixtures::TempDir home;
  std::unique_ptr<QuillonApp> a;
  void SetUp() override {
    app_fixture::use_temp_home(home);
    a = app_fixture::make_app();
    // Answers come from the test's script.
    a->asks.panels.~Panels();
    // The new object is built in the storage of the one just destroyed, because `panels` is a
    // member of the application. The two steps belong together: the application's destructor will
    // destroy whatever is there, so the storage must hold a live object again.
    new (&a->asks.panels) platform::panels::Panels(platform::panels::Backend::Scripted);
  }
  // Makes a document at 8 kHz in which each channel holds one constant value and the last holds
  // `v`. With the default 0.25, a mono file is 0.25 throughout and a stereo file is 0.125 on the
  // left and 0.25 on the right, so swapped or mixed-up channels show in a comparison.
  static editor::Doc doc(std::string name, size_t chans, size_t frames, float v = 0.25f) {
    audio::Buffer b;
    b.rate = 8000;
    for (size_t c = 0; c < chans; ++c) b.chans.push_back(audio::Plane(frames, v * float(c + 1) / float(chans)));
    return editor::Doc(std::move(name), std::move(b));
  }
  // Sends events through the application's own dispatch in the mode it is in at that moment, so a
  // test switches modes by setting `sessions.multitrack` before the call.
  void keys(std::vector<KeyEvent> ev, bool text = false) {
    Events e{std::move(ev)};
    a->dispatch_keys(e.ev, text, a->sessions.multitrack, e.consume());
  }
  // Hands the pending panel answers over as the frame does.
  void answer() {
    while (auto ans = a->asks.panels.poll()) a->panel_answer(*ans);
  }
};

// A letter typed while a zenity box is still opening, or just as it closes, was
// meant for the box: no plain-key binding acts on it then; Ctrl shortcuts do.
TEST_F(Frame, PlainKeysAreHeldWhileAZenityBoxOpensAndJustAfter) {
  namespace fs = std::filesystem;
  const fs::path bin = home / "bin", go = home / "go";
  fs::create_directories(bin);
  // This script plays the part of zenity: it waits until the file `go` exists and then exits with
  // 1, which the application takes as a cancelled box. The test thus decides exactly when the box
  // closes.
  const std::string script = "#!/bin/sh\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.01; done\nexit 1\n";
  fixtures::write_file(bin / "zenity", std::vector<uint8_t>(script.begin(), script.end()));
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  // Copied into a string because `setenv` may invalidate the pointer that `getenv` returned. The
  // new directory goes in front so that its zenity is found first, while the rest of the path
  // still lets the script find `sleep`.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  a->asks.panels.~Panels();
  new (&a->asks.panels) platform::panels::Panels(platform::panels::Backend::Zenity);
  app::Clock::time_point now{std::chrono::seconds(100)};
  // The application reads this variable by reference, so adding to `now` moves its time forward
  // with no real waiting. Real sleeps, as in the loop further down, leave it unchanged.
  a->host.clock = [&] { return now; };
  a->docs.push_back(doc("a.wav", 1, 1000));
  a->cur = 0;
  a->docs[0].cursor = 300;

  a->open_files();
  ASSERT_TRUE(a->asks.panels.busy());
  keys({press(GLFW_KEY_I), typed('i')});
  EXPECT_FALSE(a->docs[0].mark_in) << "the box is opening";
  fixtures::write_file(go, {'x'});
  // Waits at most 500 times 10 ms, about five seconds, for the script to end. Polling is what lets
  // the application notice the closed box, and as `now` stands still meanwhile, the hold is
  // measured from 100 s.
  for (int i = 0; i < 500 && a->asks.panels.busy(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    a->poll_panels();
  }
  ASSERT_FALSE(a->asks.panels.busy()) << "the box was cancelled";
  now += std::chrono::milliseconds(400);
  keys({press(GLFW_KEY_I)});
  EXPECT_FALSE(a->docs[0].mark_in) << "0.4 s after the box closed";
  keys({press(GLFW_KEY_Z, CTRL)});
  // The two steps add up to 0.6 s after the box closed. Together with the check at 0.4 s this
  // places the end of the hold between those two times without fixing its exact length.
  now += std::chrono::milliseconds(200);
  keys({press(GLFW_KEY_I)});
  EXPECT_EQ(a->docs[0].mark_in, std::optional<size_t>(300)) << "0.6 s after: the key is the window's again";
  a->asks.panels.~Panels();
  new (&a->asks.panels) platform::panels::Panels(platform::panels::Backend::Scripted);
  setenv("PATH", old_path.c_str(), 1);
}

TEST_F(Frame, RedoFiresAloneAndTextFocusHoldsUndoBack) {
  a->docs.push_back(doc("a.wav", 1, 100));
  editor::Doc& d = a->docs[0];
  // The undo step has to be taken before the samples are overwritten, since it keeps the old
  // sound. Undoing then brings back 0.25 and leaves 0.5 on the redo stack, two values that tell
  // the states apart in every check below.
  d.push_undo("Gain");
  d.buf.chans[0].assign(100, 0.5f);
  d.undo();
  ASSERT_EQ(d.redo_stack.size(), 1u);
  // If Ctrl+Shift+Z fired Redo and then Undo as well, the sample would be back at 0.25 and the
  // undo stack empty; the two checks below catch both signs.
  keys({press(GLFW_KEY_Z, CTRL | SHIFT)});
  EXPECT_FLOAT_EQ(a->docs[0].buf.chans[0][0], 0.5f) << "redone";
  EXPECT_EQ(a->docs[0].undo_stack.size(), 1u) << "and not undone again";
  keys({press(GLFW_KEY_Z, CTRL)}, true);
  EXPECT_FLOAT_EQ(a->docs[0].buf.chans[0][0], 0.5f) << "a text field keeps Ctrl+Z";
  keys({press(GLFW_KEY_Z, CTRL)});
  EXPECT_FLOAT_EQ(a->docs[0].buf.chans[0][0], 0.25f);
}

// While a take records the read-out counts it, the view reads it in where it
// will land, and both Space and the Record key end it (Space never starts
// playback then); the take is selected and in view once it landed, and in the
// multitrack the new clip is in view.
TEST_F(Frame, SpaceAndTheRecordKeyEndARecordingThatTheReadOutCounts) {
  platform::audio_io::NullSetup s = platform::audio_io::null_default();
  s.pace = 0;
  s.frame_limit = 72000;  // a second and a half at 48 kHz, then silence
  // Fills n frames of `ch` interleaved samples, hence n * ch values. The constant 0.5 differs from
  // the document's 0.125 and 0.25, so recorded sound can be told from what was there before.
  s.signal = [](float* buf, size_t n, uint16_t ch, uint64_t) { std::fill(buf, buf + n * ch, 0.5f); };
  platform::audio_io::set_null(s);
  a->docs.push_back(doc("long.wav", 2, 8000 * 600));  // ten minutes at 8 kHz
  a->layout.view_width = 1000;
  // 72000 frames at 48 kHz last 1.5 s, and 1.5 s at the document's 8 kHz are 12000 frames.
  const size_t lands = 12000;  // the take at the document's rate
  struct Case {
    int key;
    size_t cursor;
    double spp;
    const char* what;
  } cases[] = {
      {GLFW_KEY_SPACE, 8000 * 300, 100, "Space, the take fits the view"},
      {GLFW_KEY_R, 8000 * 100, 5, "Record key, the take wider than the view"},
  };
  for (const Case& k : cases) {
    editor::Doc& d = a->docs[0];
    editor::View& v = a->view_of(d);
    // Each round starts without the selection that the previous take left behind and with the view
    // back at the start, so the take's place comes from the cursor and the view has to move by
    // itself.
    d.sel.reset();
    d.cursor = k.cursor;
    v.view_start = 0;
    v.samples_per_px = k.spp;
    a->toggle_record();
    ASSERT_TRUE(a->playback.recording) << k.what;
    ASSERT_TRUE(fixtures::wait_until([&] { return a->engine.rec_status().first >= 1.5; })) << k.what;
    const time_display::Shown shown = a->time_shown();
    EXPECT_DOUBLE_EQ(shown.pos, 1.5) << k.what;
    EXPECT_EQ(shown.status, "REC") << k.what;
    EXPECT_DOUBLE_EQ(a->current_pos(), double(k.cursor) / 8000) << "the cursor stays the position elsewhere";

    a->follow_take();
    const std::optional<editor::LiveTake> t = a->take_overlay(d);
    ASSERT_TRUE(t && t->buf && t->peaks) << k.what;
    EXPECT_EQ(t->at, k.cursor) << k.what;
    EXPECT_EQ(t->frames, lands) << k.what;
    // The overlay keeps the sound at the device's rate, 72000 frames, while `frames` above counts
    // the 12000 it will fill in the document. Mixing up the two would draw the take six times too
    // long.
    EXPECT_EQ(t->buf->len(), 72000u) << k.what;
    EXPECT_EQ(*t->peaks, wave::Peaks::build(*t->buf)) << k.what;
    EXPECT_LE(v.view_start, double(k.cursor + lands)) << "the growing end in view: " << k.what;
    EXPECT_GE(v.view_start + v.samples_per_px * a->layout.view_width, double(k.cursor + lands)) << k.what;

    keys({press(k.key)});
    EXPECT_FALSE(a->playback.recording) << k.what;
    EXPECT_EQ(a->playback.playing, app::Playing::Nothing) << k.what;
    EXPECT_FALSE(a->engine.is_playing()) << k.what;
    EXPECT_EQ(a->status, "Saved: 0:01.5") << k.what;
    ASSERT_EQ(d.sel, (editor::FrameRange{k.cursor, k.cursor + lands})) << k.what;
    EXPECT_EQ(d.buf.chans[1][k.cursor + lands - 1], 0.5f) << k.what;
    EXPECT_EQ(d.history().first.back(), "Record") << k.what;
    // In the second case the view spans 5 * 1000 = 5000 frames, fewer than the 12000 of the take.
    // Both bounds can then hold only if the view was zoomed out to at least 12 samples per pixel,
    // not merely scrolled.
    EXPECT_LE(v.view_start, double(k.cursor)) << "the take in view: " << k.what;
    EXPECT_GE(v.view_start + v.samples_per_px * a->layout.view_width, double(k.cursor + lands)) << k.what;
  }

  // The multitrack plays along while it records; Space ends both.
  a->sessions.multitrack = true;
  a->project.rate = 8000;
  a->project.tracks.clear();
  a->project.add_track("Track 1");
  a->project.add_track("Bed");
  a->project.add_clip(1, "bed", doc("bed", 2, 8000 * 60).buf, 0);
  a->project.selected_track = 0;
  a->project.playhead = 8000 * 30;
  // The view shows frames 0 to 10 * 1000 = 10000, while the playhead stands at 240000. The clip
  // can therefore be in view at the end only if the timeline was moved to it.
  a->sessions.timeline_view.scroll = 0;
  a->sessions.timeline_view.frames_per_px = 10;
  a->toggle_record();
  ASSERT_TRUE(a->playback.recording);
  EXPECT_EQ(a->playback.playing, app::Playing::Multitrack);
  ASSERT_TRUE(fixtures::wait_until([&] { return a->engine.rec_status().first >= 1.5; }));
  EXPECT_DOUBLE_EQ(a->time_shown().pos, 1.5);
  keys({press(GLFW_KEY_SPACE)});
  EXPECT_FALSE(a->playback.recording);
  EXPECT_EQ(a->playback.playing, app::Playing::Nothing);
  EXPECT_FALSE(a->engine.is_playing());
  ASSERT_EQ(a->project.tracks[0].clips.size(), 1u);
  const multitrack::Clip& c = a->project.tracks[0].clips[0];
  EXPECT_EQ(c.start, 8000u * 30);
  EXPECT_LE(a->sessions.timeline_view.scroll, double(c.start)) << "the clip in view";
  EXPECT_GE(a->sessions.timeline_view.scroll + a->sessions.timeline_view.frames_per_px * a->layout.view_width, double(c.end()));
}

TEST_F(Frame, EditorOnlyBindingDoesNothingInMultitrackMode) {
  a->docs.push_back(doc("a.wav", 1, 100));
  a->sessions.multitrack = true;
  keys({press(GLFW_KEY_A, CTRL)});
  EXPECT_FALSE(a->docs[0].selection());
  a->sessions.multitrack = false;
  keys({press(GLFW_KEY_A, CTRL)});
  EXPECT_EQ(a->docs[0].selection(), (editor::FrameRange{0, 100}));
  keys({press(GLFW_KEY_ESCAPE)});
  EXPECT_FALSE(a->docs[0].selection());
}

TEST_F(Frame, DroppedFilesOpenInTheOrderGiven) {
  std::vector<std::string> paths;
  for (const char* n : {"c.wav", "a.wav", "b.wav"}) {
    paths.push_back(home / n);
    fixtures::write_pcm_wav(paths.back(), std::vector<int16_t>(64, 100), 1, 8000);
  }
  // The list becomes c, empty, a, b. With the empty entry in the middle, the test shows that
  // skipping it neither ends the list nor changes the order of the others.
  paths.insert(paths.begin() + 1, "");  // an empty entry is skipped
  a->open_dropped(paths);
  a->poll_work(true);  // read behind the progress window
  ASSERT_EQ(a->docs.size(), 3u);
  EXPECT_EQ(a->docs[0].name, "c.wav");
  EXPECT_EQ(a->docs[1].name, "a.wav");
  EXPECT_EQ(a->docs[2].name, "b.wav");
  EXPECT_EQ(a->cur, 2u) << "the last one dropped is current";
}

TEST(Meter, SegmentsAndDecay) {
  // Counts the lit segments by colour and checks on the way that each unlit one shows its own
  // colour at a quarter of the opacity. Whatever is neither the green nor the yellow is counted as
  // red.
  auto count = [](float v) {
    std::array<int, 3> n{0, 0, 0};  // green, yellow, red
    const float f = app::meter_fraction(v);
    for (size_t k = 0; k < app::METER_SEGMENTS; ++k) {
      if (!app::meter_segment_lit(k, f)) {
        EXPECT_EQ(app::meter_segment_colour(k, f), widgets::fade(app::meter_segment_base(k), 0.25f));
        continue;
      }
      const ImU32 c = app::meter_segment_base(k);
      n[c == widgets::rgb(40, 200, 60) ? 0 : c == widgets::rgb(220, 210, 30) ? 1 : 2]++;
    }
    return n;
  };
  EXPECT_EQ(count(1.0f), (std::array<int, 3>{43, 12, 5}));
  EXPECT_EQ(count(0.5f), (std::array<int, 3>{43, 11, 0}));  // -6.02 dB
  EXPECT_EQ(count(0.0f), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(app::meter_fraction(0.000001f), 0.0f);
  EXPECT_EQ(app::meter_fraction(2.0f), 1.0f);
  // A quarter of 255 is 63.75, so 64 shows that the alpha is rounded and not cut off.
  EXPECT_EQ(widgets::fade(widgets::rgb(40, 200, 60), 0.25f) >> IM_COL32_A_SHIFT, 64u);

  std::array<float, 2> level{0, 0}, hold{0, 0};
  app::meter_step(level, hold, {1.0f, 0.5f});
  EXPECT_EQ(level, (std::array<float, 2>{1.0f, 0.5f}));
  // Level and hold rise at once but fall by factors of 0.85 and 0.99 a step. On the left the level
  // goes 1, 0.85, then 0.9, because the input beats 0.85 * 0.85 = 0.7225; the hold goes 1, 0.99,
  // 0.9801 and stays above that input.
  app::meter_step(level, hold, {0.0f, 0.0f});
  EXPECT_FLOAT_EQ(level[0], 0.85f);
  EXPECT_FLOAT_EQ(hold[0], 0.99f);
  app::meter_step(level, hold, {0.9f, 0.0f});
  EXPECT_FLOAT_EQ(level[0], 0.9f) << "a louder input takes over";
  EXPECT_FLOAT_EQ(hold[0], 0.99f * 0.99f);
  EXPECT_FLOAT_EQ(level[1], 0.5f * 0.85f * 0.85f);
}

// Behind a modal dialog the keys are the dialog's: no binding acts on the document
// or the session behind it, and Escape is the dialog's Cancel.
TEST_F(Frame, KeysBehindAModalDialogLeaveTheDocumentAndSessionAlone) {
  a->docs.push_back(doc("a.wav", 2, 1000));
  a->cur = 0;
  {
    editor::Doc& d = a->docs[0];
    // The document is set up so that each key has something to spoil: an undo step for Undo, a
    // selection for Cut and Delete, and below a filled clipboard for Paste. Without these a key
    // that got through could go unnoticed.
    d.push_undo("Gain");
    d.buf.chans[0].assign(1000, 0.5f);
    d.dirty = true;
    d.sel = editor::FrameRange{100, 400};
    d.cursor = 100;
  }
  a->documents.clipboard = a->docs[0].buf.slice(0, 10);
  // A full copy, taken after the set-up, so the checks compare against the state before the first
  // key. The cases share one document, and damage done by one of them would also show in those
  // that follow.
  const editor::Doc before = a->docs[0];
  const uint64_t session = a->project.revision;
  // The clipboard keys come with their own events, as the window host sends them.
  auto clip = [](int key, KeyEvent::Kind kind) {
    KeyEvent e = press(key, CTRL);
    e.kind = kind;
    return std::vector<KeyEvent>{press(key, CTRL), e};
  };
  const struct {
    const char* what;
    std::vector<KeyEvent> ev;
  } cases[] = {
      {"Close (a second close question)", {press(GLFW_KEY_W, CTRL)}},
      {"Close All", {press(GLFW_KEY_W, CTRL | ALT)}},
      {"Select All", {press(GLFW_KEY_A, CTRL)}},
      {"Undo", {press(GLFW_KEY_Z, CTRL)}},
      {"Forward delete", {press(GLFW_KEY_DELETE)}},
      {"Cut", clip(GLFW_KEY_X, KeyEvent::Cut)},
      {"Paste", clip(GLFW_KEY_V, KeyEvent::Paste)},
      {"Play", {press(GLFW_KEY_SPACE)}},
      {"Mark In", {press(GLFW_KEY_I)}},
      {"Mode", {press(GLFW_KEY_M, CTRL)}},
      {"New", {press(GLFW_KEY_N, CTRL)}},
      {"Open", {press(GLFW_KEY_O, CTRL)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Opened again for every case, so that each key meets the close question even if an earlier
    // key had closed or replaced it.
    a->set_dialog(app::dlg::Quit{});
    keys(c.ev);
    ASSERT_EQ(a->docs.size(), 1u);
    const editor::Doc& d = a->docs[0];
    EXPECT_TRUE(d.buf == before.buf);
    EXPECT_EQ(d.sel, before.sel);
    EXPECT_EQ(d.cursor, before.cursor);
    EXPECT_FALSE(d.mark_in);
    EXPECT_EQ(d.history(), before.history());
    EXPECT_EQ(a->project.revision, session);
    EXPECT_FALSE(a->sessions.multitrack);
    EXPECT_EQ(a->playback.playing, app::Playing::Nothing);
    EXPECT_TRUE(a->asks.panels.seen().empty()) << "no question or panel opened behind it";
    ASSERT_TRUE(a->dialog);
    EXPECT_TRUE(std::holds_alternative<app::dlg::Quit>(*a->dialog)) << "the question stays, alone";
  }

  // Escape cancels whichever dialog is open, and only that.
  const std::vector<app::Dialog> dialogs = {app::dlg::Quit{}, app::dlg::About{}, app::dlg::Message{"Hello"},
                                            app::dlg::Rename{"a.wav", before.id}};
  for (const app::Dialog& dlg : dialogs) {
    SCOPED_TRACE(app::title(dlg));
    a->set_dialog(dlg);
    keys({press(GLFW_KEY_ESCAPE)});
    EXPECT_FALSE(a->dialog) << "Escape is the dialog's Cancel";
    EXPECT_EQ(a->docs[0].sel, before.sel) << "and no Select None behind it";
    EXPECT_FALSE(a->host.close_window);
  }
  // Quit still asks to close the window behind another dialog; behind the close
  // question itself it asks nothing more.
  a->set_dialog(app::dlg::Quit{});
  keys({press(GLFW_KEY_Q, CTRL)});
  EXPECT_FALSE(a->host.close_window);
  a->set_dialog(app::dlg::About{});
  keys({press(GLFW_KEY_Q, CTRL)});
  EXPECT_TRUE(a->host.close_window);
  a->host.close_window = false;

  // With the dialog gone the same keys act again.
  a->set_dialog(std::nullopt);
  keys({press(GLFW_KEY_ESCAPE)});
  EXPECT_FALSE(a->docs[0].sel);
}

TEST_F(Frame, CloseAsksForEachDirtyDocument) {
  using platform::panels::Answer;
  a->docs.push_back(doc("clean.wav", 1, 10));
  a->docs.push_back(doc("dirty.wav", 1, 10));
  a->docs[1].dirty = true;
  a->cur = 0;

  // A clean document closes at once, without a question.
  keys({press(GLFW_KEY_W, CTRL)});
  ASSERT_EQ(a->docs.size(), 1u);
  EXPECT_TRUE(a->asks.panels.seen().empty());

  // Cancel keeps it.
  a->asks.panels.script(Answer{0, false, {}, 2});
  keys({press(GLFW_KEY_W, CTRL)});
  ASSERT_EQ(a->asks.panels.seen().size(), 1u);
  const platform::panels::Request& q = a->asks.panels.seen()[0];
  EXPECT_EQ(q.kind, platform::panels::Kind::Message);
  EXPECT_EQ(q.buttons, (std::vector<std::string>{"Save", "Don't Save", "Cancel"}));
  EXPECT_NE(q.text.find("dirty.wav"), std::string::npos);
  answer();
  ASSERT_EQ(a->docs.size(), 1u);

  // Don't Save drops it.
  a->asks.panels.script(Answer{0, false, {}, 1});
  keys({press(GLFW_KEY_W, CTRL)});
  answer();
  EXPECT_TRUE(a->docs.empty());
  EXPECT_EQ(a->cur, 0u);
}

TEST_F(Frame, SaveWritesBeforeClosingAndCloseAllAsksInTurn) {
  using platform::panels::Answer;
  const std::string kept = home / "kept.wav";
  a->docs.push_back(doc("one.wav", 2, 64));
  a->docs.push_back(doc("two.wav", 1, 32));
  a->docs.push_back(doc("three.wav", 1, 16));
  a->docs[0].dirty = true;
  a->docs[0].path = kept;
  a->docs[2].dirty = true;
  a->cur = 2;
  // one.wav has a path: Save writes it there. three.wav has none: Save asks where.
  a->asks.panels.script(Answer{0, false, {}, 0});
  a->asks.panels.script(Answer{0, false, {}, 0});
  // The third answer is for the file panel and carries a path instead of a button. The order
  // matters: the question for one.wav, the question for three.wav, then its panel. The name has no
  // extension, and the file is found below as new.wav.
  a->asks.panels.script(Answer{0, false, {home / "new"}, -1});
  keys({press(GLFW_KEY_W, CTRL | ALT)});
  EXPECT_EQ(a->docs.size(), 2u) << "two.wav was clean and went at once";
  answer();
  EXPECT_TRUE(a->docs.empty());
  ASSERT_EQ(a->asks.panels.seen().size(), 3u);
  EXPECT_EQ(a->asks.panels.seen()[2].kind, platform::panels::Kind::Save);
  EXPECT_EQ(a->asks.panels.seen()[2].name, "three.wav");
  auto one = audio::load(kept);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->buf.chans.size(), 2u);
  EXPECT_EQ(one->buf.len(), 64u);
  auto three = audio::load(home / "new.wav");
  ASSERT_TRUE(three.ok()) << three.error();
  EXPECT_EQ(three->buf.len(), 16u);
}

TEST_F(Frame, SplitKeepsEightChannelsAtMost) {
  a->docs.push_back(doc("multi.wav", 12, 20));
  a->docs[0].path = home / "take.wav";
  a->file_menu_item(0, 2);
  ASSERT_EQ(a->docs.size(), 9u);
  // The names come from the stem of the path, take.wav, and not from the document's name,
  // multi.wav. The first two channels are called L and R, and numbering starts at 3 with the
  // third.
  const char* names[] = {"take L.wav", "take R.wav", "take 3.wav", "take 4.wav",
                         "take 5.wav", "take 6.wav", "take 7.wav", "take 8.wav"};
  for (size_t i = 0; i < 8; ++i) {
    const editor::Doc& d = a->docs[i + 1];
    EXPECT_EQ(d.name, names[i]);
    EXPECT_TRUE(d.dirty);
    ASSERT_EQ(d.buf.chans.size(), 1u);
    // The twelve channels hold different constants, 0.25 * (c + 1) / 12, so this also proves that
    // the channels were taken in order and not only that their number is right.
    EXPECT_EQ(d.buf.chans[0], a->docs[0].buf.chans[i]);
  }
  EXPECT_EQ(a->cur, 1u);
  EXPECT_EQ(a->status, "Split into 8 mono files");
  a->docs.resize(1);
  a->docs.push_back(doc("m.wav", 1, 5));
  a->file_menu_item(1, 2);
  EXPECT_EQ(a->docs.size(), 2u);
  EXPECT_EQ(a->status, "This file is already mono");
}

TEST_F(Frame, LiveSwapKeepsThePositionAndPlaysMonoOnBothSides) {
  a->docs.push_back(doc("m.wav", 1, 50, 0.25f));
  a->playback.playing = app::Playing::Editor;
  // Marking the current revision as already played makes the first `live_swap` do nothing. The
  // frames set below are silent, unlike the document's 0.25, so an unwanted swap would show in the
  // first sample.
  a->playback.played_revision = a->docs[0].revision;
  {
    // The playback state is shared with the engine, so it is written under the engine's mutex.
    // Position 17 and end 40 are neither zero nor the full length, which makes a reset during the
    // swap visible.
    std::lock_guard lk(a->engine.shared->mu);
    a->engine.shared->st.data = std::make_shared<const engine::Frames>(engine::Frames(50, {0.f, 0.f}));
    a->engine.shared->st.pos = 17;
    a->engine.shared->st.end = 40;
  }
  a->live_swap();
  EXPECT_EQ(a->engine.shared->st.data->at(0)[0], 0.f) << "nothing changed, nothing swapped";
  a->docs[0].apply(0, 6.0f);  // gain: a new revision
  a->live_swap();
  const auto& st = a->engine.shared->st;
  ASSERT_EQ(st.data->size(), 50u);
  EXPECT_EQ((*st.data)[10][0], a->docs[0].buf.chans[0][10]);
  EXPECT_EQ((*st.data)[10][1], a->docs[0].buf.chans[0][10]);
  EXPECT_GT((*st.data)[10][0], 0.25f);
  EXPECT_EQ(st.pos, 17.0);
  EXPECT_EQ(st.end, 40.0);
  EXPECT_EQ(a->playback.played_revision, a->docs[0].revision);
}

// A long sound's new frames are made off the interface thread while the old ones
// play on; what plays once they are swapped in is the last edit, where it was.
TEST_F(Frame, LiveSwapOfALongSoundIsMadeWhileTheOldFramesPlayOn) {
  a->long_work.land_bytes = 64;  // every sound here counts as long
  a->docs.push_back(doc("s.wav", 2, 3000));
  // A ramp gives every frame of the right channel its own value, so a shift by even one frame
  // would fail the comparison below. The planes are written directly, hence the call to
  // `changed()` before the revision is noted as played.
  for (size_t i = 0; i < 3000; ++i) a->docs[0].buf.chans[1][i] = float(i) / 4096.0f;
  a->docs[0].changed();
  a->playback.playing = app::Playing::Editor;
  a->playback.played_revision = a->docs[0].revision;
  const auto old = std::make_shared<const engine::Frames>(engine::Frames(3000, {0.f, 0.f}));
  {
    std::lock_guard lk(a->engine.shared->mu);
    a->engine.shared->st.data = old;
    a->engine.shared->st.pos = 1234;
    a->engine.shared->st.end = 2900;
  }
  // A reference to the live state and not a copy, so every later check through `st` sees the
  // frames that are in place at that moment.
  const auto& st = a->engine.shared->st;
  a->docs[0].apply(0, 6.0f);
  a->live_swap();
  EXPECT_EQ(st.data, old) << "the old frames play on while the new ones are made";
  ASSERT_TRUE(a->playback.swap_build.made.valid());
  // Another edit meanwhile: the build for the first one is of no use.
  a->docs[0].apply(0, -2.0f);
  a->live_swap();
  EXPECT_EQ(st.data, old);
  ASSERT_TRUE(a->playback.swap_build.made.valid());
  // The build has to belong to the newest revision. If the one started for the first edit were
  // kept, the frames swapped in would lack the second gain change.
  EXPECT_EQ(a->playback.swap_build.revision, a->docs[0].revision);
  // Waiting only finishes the making of the frames; the next `live_swap` call is what puts them in
  // place, so both steps are needed before the checks.
  a->playback.swap_build.made.wait();
  a->live_swap();
  const editor::Doc& d = a->docs[0];
  ASSERT_NE(st.data, old);
  ASSERT_EQ(st.data->size(), 3000u);
  for (size_t i = 0; i < 3000; ++i) {
    ASSERT_EQ((*st.data)[i][0], d.buf.chans[0][i]) << i;
    ASSERT_EQ((*st.data)[i][1], d.buf.chans[1][i]) << i;
  }
  EXPECT_EQ(st.pos, 1234.0);
  EXPECT_EQ(st.end, 2900.0);
  EXPECT_EQ(a->playback.played_revision, d.revision);
  EXPECT_EQ(a->playback.played_frames.frames, st.data) << "playing it again starts at once";
  EXPECT_FALSE(d.read_by.r) << "the planes are let go";

  // The document closed while its frames are made: the build stops, nothing swaps.
  a->docs[0].apply(0, 1.0f);
  a->live_swap();
  ASSERT_TRUE(a->playback.swap_build.reading);
  const engine::FramesRef before = st.data;
  // From here the reference `d` no longer refers to a live document, so the checks that follow use
  // only the playback state and the frames saved in `before`.
  a->docs.clear();
  a->live_swap();
  EXPECT_FALSE(a->playback.swap_build.reading);
  EXPECT_EQ(st.data, before);
}

TEST(Layout, PanelsTakeTheirSizesInOrder) {
  // The arguments are the width, the height, the top edge below the menu bar and whether the file
  // list and the meter are shown. The bars stack from 24: 54 points, then 40. The side panels take
  // 300 and 86 points, and the centre gets what is left, or the full width when both are hidden.
  app::PanelLayout p = app::panel_layout(1320, 820, 24, true, true);
  EXPECT_EQ(p.topbar.y0, 24);
  EXPECT_EQ(p.editbar.y0, 24 + 54);
  EXPECT_EQ(p.editbar.y1, 24 + 54 + 40);
  ASSERT_TRUE(p.files && p.meter);
  EXPECT_EQ(p.files->x1, 300);
  EXPECT_EQ(p.meter->x0, 1320 - 86);
  EXPECT_EQ(p.central.x0, 300);
  EXPECT_EQ(p.central.x1, 1320 - 86);
  p = app::panel_layout(1320, 820, 24, false, false);
  EXPECT_FALSE(p.files || p.meter);
  EXPECT_EQ(p.central.x0, 0);
  EXPECT_EQ(p.central.x1, 1320);

  // Following playback moves the view a tenth before the position, within the sound.
  EXPECT_EQ(app::follow_start(100, 50, 120, 1000), 100);
  // The view spans 50, so a tenth is 5: position 400 gives 395. For 990 the result 985 is limited
  // to 1000 - 50 = 950, and for 2 the result -3 becomes 0. Position 120 already lies within 100 to
  // 150, so that view stays where it is.
  EXPECT_EQ(app::follow_start(100, 50, 400, 1000), 395);
  EXPECT_EQ(app::follow_start(100, 50, 990, 1000), 950);
  EXPECT_EQ(app::follow_start(100, 50, 2, 1000), 0);
}

}  // namespace
