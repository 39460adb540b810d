// The menus as tables over application states, what their items carry out, the
// fixed keys, and the renderer telling apart entries that share a label.
#include "app/menus/menus.h"

#include <gtest/gtest.h>
#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cmath>
#include <variant>

#include "shell/shortcuts.h"
#include "view/editor_view.h"
#include "app_fixture.h"
#include "../support/gui_headless.h"
#include "headless_app.h"
#include "../support/drawn_text.h"
#include <imgui_internal.h>

namespace {

using menus::Cmd;
using menus::Kind;
using menus::Menu;

// Builds menus from an application state and inspects them as data, without drawing. A menu is a
// snapshot, so after a change of state the tests call the builder again. The references that at
// and titled return point into the menu or bar passed in; one taken from a temporary is valid only
// within that expression.
struct Menus : app_fixture::App {
  static const menus::Item& at(const Menu& m, std::string_view label) {
    const menus::Item* it = menus::find(m.items, label);
    if (!it) {
      // The failure is recorded and a default item returned, so the caller can still read its
      // fields and the remaining rows are checked too.
      ADD_FAILURE() << "no item " << label << " in " << m.title;
      static const menus::Item none;
      return none;
    }
    return *it;
  }
  // Here a missing label is an answer, not a failure, which lets tests tell an absent item from a
  // greyed one.
  static bool has(const Menu& m, std::string_view label) { return menus::find(m.items, label) != nullptr; }
  struct Row {
    const char* label;
    bool enabled;
  };
  // Looks at the listed labels alone; further items of the menu may be in either state.
  static void expect(const Menu& m, std::initializer_list<Row> rows) {
    for (const Row& r : rows) EXPECT_EQ(at(m, r.label).enabled, r.enabled) << m.title << ": " << r.label;
  }
  static const Menu& titled(const std::vector<Menu>& bar, std::string_view title) {
    for (const Menu& m : bar)
      if (m.title == title) return m;
    // Falls back to the first menu after recording the failure, so the bar must not be empty.
    ADD_FAILURE() << "no menu " << title;
    return bar.front();
  }
  // Sends the events through the application's key dispatch, with `text` telling it that a text
  // field has the keyboard. The marks for consumed events go into this function's own copy, so the
  // test sees only the effect on the application.
  void keys(std::vector<gui::window::KeyEvent> ev, bool text = false) {
    a->dispatch_keys(ev, text, a->sessions.multitrack, [&](size_t i) { ev[i].consumed = true; });
  }
  static gui::window::KeyEvent press(int key, int mods = 0) {
    gui::window::KeyEvent e;
    e.key = key;
    e.mods = mods;
    return e;
  }
};

TEST_F(Menus, NoDocumentGreysDocumentItemsAndLeavesExportOut) {
  const std::vector<Menu> bar = menus::bar(*a);
  // Asserted first, because the loop below indexes eleven menus.
  ASSERT_EQ(bar.size(), 11u);
  const char* titles[] = {"File",  "Edit",    "View",   "Controls",   "Effects", "Quillon AI Tools",
                          "Generate", "Analyze", "Speech", "Multitrack", "Help"};
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(bar[i].title, titles[i]);
  EXPECT_FALSE(titled(bar, "Effects").enabled);
  EXPECT_FALSE(titled(bar, "Analyze").enabled);
  EXPECT_TRUE(titled(bar, "Generate").enabled);

  const Menu file = menus::file(*a);
  expect(file, {{"Close", false}, {"Close All", false}, {"Duplicate", false}, {"Save", false},
                {"Save As…", false}, {"Audio Properties…", false}, {"Save Selection…", false},
                {"New From Clipboard", false}, {"New…", true}, {"Open…", true}, {"Quit", true},
                {"Export Multitrack Mix…", true}});
  EXPECT_FALSE(has(file, "Export…")) << "absent, not greyed";

  const Menu edit = menus::edit(*a);
  expect(edit, {{"Undo", false}, {"Redo", false}, {"History", false}, {"Cut", false}, {"Copy", false},
                {"Select All", false}, {"Select None", false}, {"Delete Selection", false}, {"Trim", false},
                {"Swap Channels", false}, {"Convert To Stereo", false}, {"Convert To Mono", false},
                {"Adjust Sample Rate…", false}, {"Split at Cursor", false}});

  // Export… needs a document and the editor mode together: it appears with a.wav open and goes
  // again in multitrack mode, although the document is still there.
  add_doc("a.wav");
  EXPECT_TRUE(has(menus::file(*a), "Export…"));
  a->sessions.multitrack = true;
  EXPECT_FALSE(has(menus::file(*a), "Export…"));
}

TEST_F(Menus, MultitrackModeSavesTheSessionAndNamesItsLastStep) {
  a->sessions.multitrack = true;
  // The name of the snapshot becomes part of the Undo label, which is why the item is looked up as
  // "Undo Add Track" below.
  a->project.snapshot_as("Add Track");
  const Menu file = menus::file(*a);
  expect(file, {{"Save", true}, {"Save As…", true}});
  EXPECT_EQ(at(file, "Save").arg, 1) << "the mode read when the menu was drawn picks the session";
  const Menu edit = menus::edit(*a);
  EXPECT_EQ(at(edit, "Undo Add Track").enabled, true);
  expect(edit, {{"Split at Cursor", true}, {"Cut", false}, {"Copy", false}, {"Select All", false},
                {"Delete Selection", false}});
  // In this mode Delete Selection follows the current clip: it was greyed a moment ago and is
  // enabled as soon as one is set.
  a->project.current_clip = 7;
  EXPECT_TRUE(at(menus::edit(*a), "Delete Selection").enabled);
  const std::vector<Menu> bar = menus::bar(*a);
  for (const char* t : {"Generate", "Analyze", "Effects"}) EXPECT_FALSE(titled(bar, t).enabled) << t;
  EXPECT_TRUE(titled(bar, "Speech").enabled);
}

TEST_F(Menus, ChannelItemsFollowTheChannelCount) {
  struct Case {
    size_t chans;
    bool swap, stereo, mono;
  };
  // Swapping needs exactly two channels, conversion to stereo exactly one, and conversion to mono
  // more than one. The four-channel row separates "two" from "more than one".
  for (const Case c : {Case{1, false, true, false}, Case{2, true, false, true}, Case{4, false, false, true}}) {
    SCOPED_TRACE(c.chans);
    a->docs.clear();
    add_doc("a.wav", c.chans, 100);
    expect(menus::edit(*a), {{"Swap Channels", c.swap}, {"Convert To Stereo", c.stereo}, {"Convert To Mono", c.mono}});
  }
  // The loop left the four-channel document open, so this mixes four channels down to one.
  // poll_work comes before the result is read, while the swap below is checked directly after its
  // command.
  menus::run(*a, {Cmd::ToMono});
  a->poll_work(true);
  EXPECT_EQ(a->docs[0].buf.channels(), 1u);
  EXPECT_EQ(a->docs[0].buf.rate, 44100u);

  a->docs.clear();
  editor::Doc& d = add_doc("s.wav", 2, 10);
  // The samples are copied as values, since the command changes the buffer they come from.
  const float left = d.buf.chans[0][0], right = d.buf.chans[1][0];
  menus::run(*a, {Cmd::SwapChannels});
  EXPECT_FLOAT_EQ(a->docs[0].buf.chans[0][0], right);
  EXPECT_FLOAT_EQ(a->docs[0].buf.chans[1][0], left);
  EXPECT_EQ(at(menus::edit(*a), "Undo Swap Channels").enabled, true);
}

TEST_F(Menus, ShortcutsShowTheCurrentBinding) {
  add_doc("a.wav").push_undo("Gain");
  // The Undo item carries the name of the step, so it has to be found as "Undo Gain".
  EXPECT_EQ(at(menus::edit(*a), "Undo Gain").shortcut, "Ctrl+Z");
  a->prefs.keys[size_t(prefs::Action::Undo)].shortcut = prefs::parse_shortcut("Alt+U");
  // A changed binding is published before the menu is built again, as the shortcut text is
  // expected to follow the published keys.
  prefs::publish(a->prefs);
  EXPECT_EQ(at(menus::edit(*a), "Undo Gain").shortcut, "Alt+U");
  // An action without a binding shows an empty text; it does not fall back to the default.
  a->prefs.keys[size_t(prefs::Action::Undo)].shortcut.reset();
  prefs::publish(a->prefs);
  EXPECT_EQ(at(menus::edit(*a), "Undo Gain").shortcut, "");
  EXPECT_EQ(at(menus::file(*a), "Quit").shortcut, "Ctrl+Q") << "Quit is no bindable command";
  const Menu view = menus::view(*a);
  EXPECT_EQ(view.items[0].shortcut, "Ctrl+1");
  EXPECT_EQ(view.items[2].shortcut, "Ctrl+3");
  // Publishes the default keys again, so the removed Undo binding does not stay in force after
  // this test.
  a->prefs.reset_keys();
  prefs::publish(a->prefs);
}

// The Mac-style literals the menus were drawn with, each with the command it stands
// for: the item carries that command and its default binding reads the same.
TEST_F(Menus, LiteralShortcutsAgreeWithTheBoundCommands) {
  using A = prefs::Action;
  // The row for Export… needs an open document, because without one that item is left out of the
  // File menu.
  add_doc("a.wav");
  a->docs[0].sel = editor::FrameRange{0, 10};
  struct Row {
    const char* literal;
    A action;
    const char* menu;
    const char* label;
  };
  const Row rows[] = {
      {"⌘N", A::New, "File", "New…"},          {"⌘O", A::Open, "File", "Open…"},
      {"⌘W", A::Close, "File", "Close"},       {"⌥⌘W", A::CloseAll, "File", "Close All"},
      {"⌘S", A::Save, "File", "Save"},         {"⇧⌘S", A::SaveAs, "File", "Save As…"},
      {"⌘E", A::Export, "File", "Export…"},    {"⌘,", A::Prefs, "File", "Preferences…"},
      {"⌘I", A::Properties, "File", "Audio Properties…"},
      {"⌘Z", A::Undo, "Edit", "Undo"},         {"⇧⌘Z", A::Redo, "Edit", "Redo"},
      {"⌘X", A::Cut, "Edit", "Cut"},           {"⌘C", A::Copy, "Edit", "Copy"},
      {"⌘V", A::Paste, "Edit", "Paste"},       {"⌘A", A::SelectAll, "Edit", "Select All"},
      {"Esc", A::Deselect, "Edit", "Select None"}, {"⌫", A::Delete, "Edit", "Delete Selection"},
      {"⌘T", A::Trim, "Edit", "Trim"},         {"S", A::Split, "Edit", "Split at Cursor"},
      {"+", A::ZoomIn, "View", "Zoom In"},     {"−", A::ZoomOut, "View", "Zoom Out"},
      {"Space", A::Play, "Controls", "Play"},  {"R", A::Record, "Controls", "Record"},
      {"Home", A::Start, "Controls", "Go to Start"}, {"End", A::End, "Controls", "Go to End"},
      {"⌘M", A::Mode, "Multitrack", "Switch to Multitrack Mode"},
      {"⌘⌫", A::DeleteTrack, "Multitrack", "Delete Selected Track"},
      {"E", A::Envelope, "Multitrack", "Volume Keyframes"}, {"⌘D", A::Duplicate, "Multitrack", "Duplicate Clip"},
  };
  // ⌃⌥⇧⌘ in the Linux words, in the order the program writes modifiers.
  auto linux_form = [](std::string s) {
    // Modifiers are written in the fixed order Ctrl, Alt, Shift, whatever their order in the
    // literal: "⇧⌘S" becomes "Ctrl+Shift+S" and "⌥⌘W" becomes "Ctrl+Alt+W".
    std::string mods;
    if (s.find("⌘") != std::string::npos) mods += "Ctrl+";
    if (s.find("⌥") != std::string::npos) mods += "Alt+";
    if (s.find("⇧") != std::string::npos) mods += "Shift+";
    // Each symbol takes several bytes in UTF-8, so its whole length is erased. Key symbols such as
    // ⌫ are no modifiers and stay in the text.
    for (const char* sym : {"⌘", "⌥", "⇧"})
      for (size_t at; (at = s.find(sym)) != std::string::npos;) s.erase(at, std::string_view(sym).size());
    return mods + s;
  };
  const std::vector<Menu> bar = menus::bar(*a);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.literal);
    // The default is parsed and written out again, so that it is compared in the spelling the
    // menus use and not in the one it is stored in.
    const std::string def = prefs::shortcut_symbol(prefs::parse_shortcut(prefs::ActionInfo::of(r.action).default_));
    EXPECT_EQ(def, linux_form(r.literal));
    const menus::Item& it = at(titled(bar, r.menu), r.label);
    EXPECT_EQ(it.action, r.action);
    EXPECT_EQ(it.shortcut, def);
  }
}

TEST_F(Menus, HistoryEntriesJumpByTheirOwnStepCounts) {
  editor::Doc& d = add_doc("h.wav", 1, 100);
  for (const char* step : {"Gain", "Gain", "Fade In", "Reverse"}) {
    // The undo step is pushed before the sample is changed, so it holds the earlier state. Each
    // step adds 1.0 to a sample that starts at 0.1, which makes its value tell how many steps are
    // applied.
    d.push_undo(step);
    d.buf.chans[0][0] += 1.0f;
    d.changed();
  }
  d.undo();  // three undo entries, one redo entry
  const Menu edit = menus::edit(*a);
  const menus::Item& h = at(edit, "History");
  ASSERT_EQ(h.kind, Kind::Submenu);
  EXPECT_TRUE(h.enabled);
  ASSERT_EQ(h.items.size(), 5u);
  // The current state is marked ▶ and has the jump 0. Earlier rows count backwards and the redo
  // row forwards, so the two rows named Gain differ in their count alone.
  const char* labels[] = {"Opened", "   Gain", "   Gain", "▶ Fade In", "   Reverse"};
  const int jumps[] = {-3, -2, -1, 0, 1};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(h.items[i].label, labels[i]);
    EXPECT_EQ(h.items[i].cmd, Cmd::HistoryJump);
    EXPECT_EQ(h.items[i].arg, jumps[i]);
  }
  EXPECT_EQ(h.items[3].style, menus::Style::Strong);
  EXPECT_EQ(h.items[4].style, menus::Style::Dim);
  EXPECT_FALSE(h.items[4].tip.empty());

  // Each jump starts from a copy of the same state, with three undo steps and one redo step. A
  // jump of -3 leaves 0 and 4 of them and the sample at 0.1; a jump of +1 leaves 4 and 0 and the
  // sample at 4.1.
  const editor::Doc before = a->docs[0];
  for (int jump : jumps) {
    SCOPED_TRACE(jump);
    a->docs[0] = before;
    menus::run(*a, {Cmd::HistoryJump, jump});
    EXPECT_EQ(a->docs[0].undo_stack.size(), size_t(3 + jump));
    EXPECT_EQ(a->docs[0].redo_stack.size(), size_t(1 - jump));
    EXPECT_FLOAT_EQ(a->docs[0].buf.chans[0][0], 0.1f + float(3 + jump));
  }
  a->sessions.multitrack = true;
  // The first row names the starting point, which in multitrack mode is the session and not an
  // opened file.
  EXPECT_EQ(at(menus::edit(*a), "History").items.front().label, "Session start");
}

TEST_F(Menus, FrenchLabelsAreTranslatedPieceByPiece) {
  editor::Doc& d = add_doc("f.wav", 1, 100);
  d.sel = editor::FrameRange{10, 20};
  // The deletion leaves an undo step behind. Its name and the word Undo are translated separately
  // and joined, and the name appears again alone in the history.
  d.delete_();
  i18n::LANG = i18n::Lang::Fr;
  const Menu edit = menus::edit(*a);
  EXPECT_TRUE(has(edit, "Annuler Supprimer"));
  EXPECT_EQ(at(edit, "Historique").items.back().label, "▶ Supprimer");
  const Menu view = menus::view(*a);
  // The tick and the indent are put in front of the translated text, so they are not part of the
  // key that is looked up.
  EXPECT_EQ(view.items[0].label, std::string("✔ ") + i18n::tr("Waveform View"));
  EXPECT_EQ(view.items[1].label, std::string("    ") + i18n::tr("Spectral View"));
  // If tr returned the English text unchanged, the two checks above would still pass; this one
  // would not.
  EXPECT_NE(view.items[0].label, "✔ Waveform View");
}

TEST_F(Menus, CloseLeavesTheLastRemainingDocumentCurrent) {
  for (const char* n : {"a.wav", "b.wav", "c.wav"}) add_doc(n);
  // Adding a document makes it the current one, so Close acts on c.wav.
  ASSERT_EQ(a->cur, 2u);
  menus::run(*a, {Cmd::Close});
  ASSERT_EQ(a->docs.size(), 2u);
  EXPECT_EQ(a->cur, 1u);
  EXPECT_EQ(a->docs[a->cur].name, "b.wav");
  a->docs.erase(a->docs.begin());
  // Erasing from the list directly bypasses the command, so the index is set by hand to stay
  // within the list.
  a->cur = 0;
  menus::run(*a, {Cmd::Close});
  EXPECT_TRUE(a->docs.empty());
  // With no document left the index is 0 all the same, so it may be used only after checking that
  // the list is not empty.
  EXPECT_EQ(a->cur, 0u);

  editor::Doc& dirty = add_doc("d.wav");
  dirty.dirty = true;
  menus::run(*a, {Cmd::Close});
  EXPECT_EQ(a->docs.size(), 1u) << "unsaved work is asked about, not dropped";
}

TEST_F(Menus, ZoomToSelectionHasAFloorAndSurvivesAZeroWidth) {
  editor::Doc& d = add_doc("z.wav", 1, 100000);
  d.sel = editor::FrameRange{1000, 1010};
  a->layout.view_width = 1000;
  EXPECT_TRUE(at(menus::view(*a), "Zoom to Selection").enabled);
  menus::run(*a, {Cmd::ZoomToSelection});
  // Ten samples with a margin of 5 percent on each side over 1000 pixels would be 0.011 samples
  // per pixel, which the floor raises to 0.02. The view starts half a sample before the selection,
  // at 1000 - 0.5 = 999.5.
  EXPECT_DOUBLE_EQ(a->view_of(a->docs[0]).samples_per_px, 0.02);
  EXPECT_DOUBLE_EQ(a->view_of(a->docs[0]).view_start, 999.5);
  a->docs[0].sel = editor::FrameRange{0, 50000};
  a->layout.view_width = 0;
  menus::run(*a, {Cmd::ZoomToSelection});
  EXPECT_TRUE(std::isfinite(a->view_of(a->docs[0]).samples_per_px));
  // A width of zero counts as one pixel, so 50000 samples with both margins give 55000 samples per
  // pixel instead of a division by zero. The start would be -2500 and is held at 0.
  EXPECT_DOUBLE_EQ(a->view_of(a->docs[0]).samples_per_px, 55000.0);
  EXPECT_DOUBLE_EQ(a->view_of(a->docs[0]).view_start, 0.0);
}

TEST_F(Menus, ModeItemsStopPlaybackOnlyOnARealChange) {
  // Only the application's record of what is playing is set; the engine is not started. The checks
  // below therefore concern that record.
  a->playback.playing = app::Playing::Editor;
  menus::run(*a, {Cmd::EditorMode});
  EXPECT_EQ(a->playback.playing, app::Playing::Editor) << "already in editor mode";
  EXPECT_FALSE(a->sessions.multitrack);
  menus::run(*a, {Cmd::MultitrackMode});
  EXPECT_EQ(a->playback.playing, app::Playing::Nothing);
  EXPECT_TRUE(a->sessions.multitrack);
  a->playback.playing = app::Playing::Multitrack;
  menus::run(*a, {Cmd::MultitrackMode});
  EXPECT_EQ(a->playback.playing, app::Playing::Multitrack);
  const Menu view = menus::view(*a);
  EXPECT_TRUE(at(view, "Multitrack Mode").checked);
  EXPECT_FALSE(at(view, "Editor Mode").checked);
}

TEST_F(Menus, ControlsReadTheEngineAndTheRecording) {
  a->playback.playing = app::Playing::Editor;  // the shell thinks so; the engine has stopped
  // engine_plays asks the engine and not the record set above, so the item reads Play. The answer
  // is passed in as a plain flag, so the next check gets the Pause label without any sound.
  Menu c = menus::controls(*a, menus::engine_plays(*a));
  EXPECT_TRUE(has(c, "Play"));
  EXPECT_TRUE(has(menus::controls(*a, true), "Pause"));
  // A default Recording is enough: its mere presence renames the record item and greys Record to
  // New.
  a->playback.recording = app::Recording{};
  c = menus::controls(*a, false);
  EXPECT_TRUE(has(c, "Stop Recording"));
  EXPECT_FALSE(at(c, "Record to New").enabled);

  a->playback.recording.reset();
  editor::Doc& d = add_doc("g.wav");
  // Selection, cursor and view start are all moved away from the beginning first, so that each
  // check below can fail on its own.
  d.sel = editor::FrameRange{5, 50};
  d.cursor = 40;
  a->view_of(d).view_start = 30;
  menus::run(*a, {Cmd::GoToStart});
  EXPECT_FALSE(a->docs[0].sel);
  EXPECT_EQ(a->docs[0].cursor, 0u);
  EXPECT_EQ(a->view_of(a->docs[0]).view_start, 0.0);
}

TEST_F(Menus, MultitrackItemsFollowTheSession) {
  // With no track and no chosen clip the items that need one are greyed, but Split Clip at
  // Playhead and Export Mix… stay enabled.
  a->project.tracks.clear();
  a->project.current_clip.reset();
  Menu m = menus::multi(*a);
  expect(m, {{"Delete Selected Track", false}, {"Export Tracks as Separate Files…", false},
             {"Clear Clip Keyframes", false}, {"Duplicate Clip", false}, {"Delete Clip", false},
             {"Open Clip in Editor", false}, {"Split Clip at Playhead", true}, {"Export Mix…", true},
             {"Send Current File to a New Track", false}, {"Send Selection to the Playhead", false}});
  size_t entries = 0;
  // Separators are left out of the count, so regrouping the menu does not change it, while adding
  // or dropping an entry does.
  for (const menus::Item& it : m.items) entries += it.kind != Kind::Separator;
  EXPECT_EQ(entries, 19u);
  a->project.add_track("T");
  // Run from the editor, the command also switches to multitrack mode. The tick is part of the
  // label, so the item is looked up with it afterwards.
  menus::run(*a, {Cmd::Keyframes});
  EXPECT_TRUE(a->sessions.multitrack);
  m = menus::multi(*a);
  expect(m, {{"Delete Selected Track", true}, {"Export Tracks as Separate Files…", true}});
  EXPECT_TRUE(has(m, "✔ Volume Keyframes"));
  EXPECT_TRUE(has(m, "Back to Editor"));
}

TEST_F(Menus, ToolMenusOpenTheirWindowsFromDefaults) {
  // A generator window is already open on another tab, so this shows that the command chooses the
  // tab itself: argument 0 gives Noise.
  a->effects.gen_win = gen_ui::GenWin{gen_ui::GenTab::Tones};
  menus::run(*a, {Cmd::GenWindow, 0});
  ASSERT_TRUE(a->effects.gen_win);
  EXPECT_EQ(a->effects.gen_win->tab, gen_ui::GenTab::Noise);
  menus::run(*a, {Cmd::GenSilence});
  ASSERT_TRUE(a->dialog);
  const auto* g = std::get_if<app::dlg::Generate>(&*a->dialog);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->wave, audio::Wave::Silence);
  EXPECT_FLOAT_EQ(g->freq, 440.0f);
  EXPECT_FLOAT_EQ(g->secs, 1.0f);

  // Another speech dialog with a result is open, and the command has to replace it.
  a->speech.speech_dlg = fx_app::speech_dlg::Vad{0, std::vector<std::pair<size_t, size_t>>{{1, 2}}};
  menus::run(*a, {Cmd::SpeechModels});
  EXPECT_TRUE(std::holds_alternative<fx_app::speech_dlg::Models>(*a->speech.speech_dlg));

  auto count = [](const Menu& m, Kind k) {
    size_t n = 0;
    // Asked for Separator it counts separators; asked for another kind it counts all entries that
    // are not separators, so a submenu would count under Button too.
    for (const menus::Item& it : m.items) n += k == Kind::Separator ? it.kind == k : it.kind != Kind::Separator;
    return n;
  };
  Menu ai = menus::ai(*a);
  EXPECT_EQ(count(ai, Kind::Button), 7u);
  EXPECT_EQ(count(ai, Kind::Separator), 3u);
  EXPECT_EQ(ai.min_width, 300);

  EXPECT_FALSE(at(menus::speech(*a), "Show Transcript").enabled) << "no transcript yet";
  // The item depends on a transcript being there, not on its window being open: it is enabled
  // while `open` is false, and running it sets the flag.
  a->speech.transcript = std::make_unique<transcript::Transcript>(
      transcript::Transcript::new_("t.wav", 0, 0, 44100, {speech::Segment{"Hi.", 0, 1, {}}}, "en"));
  a->speech.transcript->open = false;  // closed earlier
  EXPECT_TRUE(at(menus::speech(*a), "Show Transcript").enabled);
  menus::run(*a, {Cmd::ShowTranscript});
  EXPECT_TRUE(a->speech.transcript->open);
  a->sessions.multitrack = true;
  add_doc("t.wav");
  menus::run(*a, {Cmd::Transcribe});
  EXPECT_FALSE(a->sessions.multitrack) << "speech tools switch back to the editor";
}

TEST_F(Menus, QuitAsksAboutUnsavedWorkFromTheMenuAndFromCtrlQ) {
  add_doc("u.wav").dirty = true;
  for (bool by_key : {false, true}) {
    SCOPED_TRACE(by_key ? "Ctrl+Q" : "Quit");
    // The first pass leaves the Quit dialog open. Without clearing it the second pass would find
    // that dialog and pass even if Ctrl+Q did nothing.
    a->set_dialog(std::nullopt);
    if (by_key)
      keys({press(GLFW_KEY_Q, GLFW_MOD_CONTROL)});
    else
      menus::run(*a, {Cmd::Quit});
    // A new frame object per pass, so the flags set in the first pass cannot satisfy the checks of
    // the second.
    app_fixture::FakeFrame f;
    a->logic(f);
    EXPECT_TRUE(f.close_asked) << "the window is asked to close";
    f.close = true;  // the close request arrives in the next frame
    a->logic(f);
    EXPECT_TRUE(f.cancelled);
    ASSERT_TRUE(a->dialog);
    EXPECT_TRUE(std::holds_alternative<app::dlg::Quit>(*a->dialog));
  }
}

TEST_F(Menus, CtrlDigitsChooseTheViewModeOutsideTextFields) {
  const int digits[] = {GLFW_KEY_2, GLFW_KEY_3, GLFW_KEY_1};
  // The order 1, 2, 0 makes each press after the first change the mode the press before it left,
  // so a key without effect is noticed.
  const uint8_t modes[] = {1, 2, 0};
  for (size_t i = 0; i < 3; ++i) {
    keys({press(digits[i], GLFW_MOD_CONTROL)});
    EXPECT_EQ(a->layout.view_mode, modes[i]);
  }
  keys({press(GLFW_KEY_2, GLFW_MOD_CONTROL)}, true);
  EXPECT_EQ(a->layout.view_mode, 0) << "a text field keeps its keys";
  keys({press(GLFW_KEY_2)});
  EXPECT_EQ(a->layout.view_mode, 0) << "Ctrl is needed";
  // A user binding on the same keys wins.
  a->prefs.keys[size_t(prefs::Action::Stop)].shortcut = prefs::parse_shortcut("Ctrl+2");
  // Something has to be playing for the Stop action to leave a trace. The view mode staying 0 then
  // shows that the fixed key did not act as well.
  a->playback.playing = app::Playing::Editor;
  keys({press(GLFW_KEY_2, GLFW_MOD_CONTROL)});
  EXPECT_EQ(a->playback.playing, app::Playing::Nothing);
  EXPECT_EQ(a->layout.view_mode, 0);
}

// ---------------------------------------------------------------- the renderer

struct Renderer : ::testing::Test {
  ImGuiContext* ctx = nullptr;
  void SetUp() override { ctx = gui_test::make_context(ImVec2(400, 400)); }
  void TearDown() override { ImGui::DestroyContext(ctx); }
  // One frame with the items in an open pop-up at the top left corner.
  std::optional<menus::Click> frame(const std::vector<menus::Item>& items) {
    ImGui::NewFrame();
    // Asked for in each frame, because choosing an entry closes the pop-up. EndPopup may be called
    // only after BeginPopup has returned true.
    ImGui::OpenPopup("m");
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    std::optional<menus::Click> c;
    if (ImGui::BeginPopup("m")) {
      c = menus::draw_items(items);
      ImGui::EndPopup();
    }
    ImGui::Render();
    return c;
  }
};

// An entry in italics (History's opening) is drawn from the oblique face when one
// is installed, in the same colour as the others; else it is tinted.
TEST_F(Renderer, AnItalicEntryUsesTheObliqueFace) {
  using gui::fonts::Family;
  std::vector<menus::Item> items = {menus::button("Opened", true, Cmd::HistoryJump, -1),
                                    menus::button("Gain", true, Cmd::HistoryJump, 0)};
  items[0].style = menus::Style::Italic;
  // A pop-up that sizes itself is hidden in its first frame while ImGui measures it, so a few
  // frames pass before the drawn text is examined.
  for (int i = 0; i < 3; ++i) frame(items);
  const std::optional<drawn::Run> opened = drawn::find("Opened"), gain = drawn::find("Gain");
  ASSERT_TRUE(opened && gain);
  EXPECT_EQ(gain->font, gui::fonts::get(ImGui::GetFontSize()));
  // The branch depends on the fonts installed on the machine. In both exactly one property sets
  // the entry apart: the face or the colour.
  if (gui::fonts::has_face(Family::Italic)) {
    EXPECT_EQ(opened->font, gui::fonts::get(ImGui::GetFontSize(), Family::Italic));
    EXPECT_NE(opened->font, gain->font);
    EXPECT_EQ(opened->col, gain->col);
  } else {
    EXPECT_EQ(opened->font, gain->font);
    EXPECT_NE(opened->col, gain->col);
  }
}

TEST_F(Renderer, EntriesSharingALabelAreChosenApart) {
  std::vector<menus::Item> items;
  // The three entries share label and command and differ only in their arguments -2, -1 and 0.
  for (int k = 0; k < 3; ++k) items.push_back(menus::button("Gain", true, Cmd::HistoryJump, k - 2));
  items.push_back(menus::button("Off", false, Cmd::Stop));
  for (int i = 0; i < 3; ++i) frame(items);  // the pop-up sizes itself
  const ImGuiStyle& st = ImGui::GetStyle();
  const float row = ImGui::GetFontSize() + st.ItemSpacing.y;
  auto click_row = [&](int r) {
    ImGuiIO& io = ImGui::GetIO();
    // Aims at the middle of the text in row r: the window padding, r rows of font size plus
    // spacing, and half a font size.
    io.MousePos = ImVec2(st.WindowPadding.x + 10, st.WindowPadding.y + row * float(r) + ImGui::GetFontSize() * 0.5f);
    for (int i = 0; i < 3; ++i) frame(items);  // reopened after the last choice
    io.MouseDown[0] = true;
    std::optional<menus::Click> c = frame(items);
    io.MouseDown[0] = false;
    // Press and release go into separate frames, since ImGui tells a click from the change between
    // them. The choice may be returned in either one, so both results are looked at.
    if (auto up = frame(items)) c = up;
    return c;
  };
  // Counting from 0, row 1 has the argument 1 - 2 = -1. Were the entries told apart by label
  // alone, a row could return the argument of another.
  EXPECT_EQ(click_row(1), (menus::Click{Cmd::HistoryJump, -1}));
  EXPECT_EQ(click_row(2), (menus::Click{Cmd::HistoryJump, 0}));
  EXPECT_EQ(click_row(3), std::nullopt) << "a greyed entry is inert";
}

}  // namespace

namespace {

TEST_F(Menus, AddTrackAndImportStopTheEditorsPlaybackFirst) {
  app_fixture::script_panels(*a);
  for (Cmd c : {Cmd::AddTrack, Cmd::ImportToTrack}) {
    add_doc("a.wav", 2, 44100);
    // The pass before ended in multitrack mode, so the editor mode is restored; each command then
    // starts from a playing editor.
    a->sessions.multitrack = false;
    a->start_play();
    ASSERT_EQ(a->playback.playing, app::Playing::Editor);
    menus::run(*a, {c});
    EXPECT_EQ(a->playback.playing, app::Playing::Nothing) << int(c);
    // The application's record and the engine are checked separately, because one could change
    // without the other.
    EXPECT_FALSE(a->engine.is_playing()) << int(c);
    EXPECT_TRUE(a->sessions.multitrack) << int(c);
  }
}

}  // namespace

namespace {

// Escape with a menu open closes the menu and leaves the selection; with no menu
// open it is Select None again.
struct MenuKeys : headless::WithGui {
  app_fixture::FakeFrame tf;
  // Draws the whole interface once, with no key sent in between.
  void frame() {
    ImGui::NewFrame();
    a->ui(tf);
    ImGui::Render();
  }
  // Starts no frame itself: the test calls it between NewFrame and a->ui, so the key is handled
  // before the menus of that frame are drawn.
  void escape() {
    std::vector<gui::window::KeyEvent> ev(1);
    ev[0].key = GLFW_KEY_ESCAPE;
    a->dispatch_keys(ev, false, a->sessions.multitrack, [&](size_t i) { ev[i].consumed = true; });
  }
};

TEST_F(MenuKeys, EscapeWithAMenuOpenClosesOnlyTheMenu) {
  add_doc("a.wav").sel = editor::FrameRange{100, 200};
  a->layout.open_menu = "Edit";
  frame();
  frame();
  // Without this the test could pass with no menu ever opened, and the first Escape would prove
  // nothing.
  ASSERT_TRUE(ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel));
  // The frame is written out by hand because frame() leaves no place for a key between NewFrame
  // and the drawing.
  ImGui::NewFrame();
  escape();
  a->ui(tf);
  ImGui::Render();
  frame();
  EXPECT_TRUE(a->docs[0].sel) << "the selection stays";
  EXPECT_FALSE(ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel))
      << "the menu is closed";
  // The same key again with the menu gone: that the selection now goes shows the first Escape was
  // used up by the menu and not ignored altogether.
  ImGui::NewFrame();
  escape();
  a->ui(tf);
  ImGui::Render();
  EXPECT_FALSE(a->docs[0].sel) << "no menu open: Escape selects nothing";
}

}  // namespace
