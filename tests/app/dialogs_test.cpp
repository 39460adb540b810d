// The dialog host: what confirmed dialogs carry out (against fake commands), the
// slot's put-back rule and teardown, and every dialog drawn headless.
#include "app/menus/dialogs.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/i18n.h"
#include "platform/audio_io.h"
#include "app/app.h"
#include "app_fixture.h"
#include "../support/drawn_text.h"
#include "../support/fixtures.h"
#include "../support/gui_headless.h"
#include "headless_app.h"

namespace fs = std::filesystem;
using namespace app::dlg;

namespace {

// Commands that only record what was asked; a save of a document without a file
// "shows a panel" until the test answers it.
struct FakeOps : dialogs::Ops {
  // Held by reference: the commands change the app under test directly, so the host sees their
  // effect within the same run.
  QuillonApp& a;
  explicit FakeOps(QuillonApp& app) : a(app) {}
  bool stopped = false, made_doc = false, closed = false, busy = false, exported = false;
  bool prefs_saved = false, download_started = false;
  std::vector<uint64_t> saved;
  // The document whose save waits for answer(). It is kept as an id, since positions in the list
  // can shift.
  std::optional<uint64_t> panel_for;
  size_t duck_result = 0;
  // Hooks that run inside the command, while the host is still handling the shown dialog. They let
  // a test open another dialog at that moment.
  std::function<void()> on_export, on_rescan;
  Status plugin_status;

  void stop() override {
    stopped = true;
    a.playback.playing = app::Playing::Nothing;
  }
  // The new document is mono, empty and at 48 kHz, unlike the 44.1 kHz sound generated in the
  // tests, so a test can tell that the document took over the rate of what was pasted.
  void new_doc() override {
    made_doc = true;
    audio::Buffer b;
    b.rate = 48000;
    b.chans.assign(1, {});
    a.docs.emplace_back("Untitled 1", std::move(b));
    a.cur = a.docs.size() - 1;
  }
  // Saves whichever document is current, so the host has to make each unsaved document current
  // before it asks. One without a path stays dirty and leaves the panel busy until answer() is
  // called.
  void save() override {
    editor::Doc& d = a.docs[a.cur];
    if (d.path) {
      d.dirty = false;
      saved.push_back(d.id);
    } else {
      busy = true;
      panel_for = d.id;
    }
  }
  // The panel's answer: a chosen path saves the document, a cancel leaves it.
  void answer(bool chosen) {
    busy = false;
    if (!chosen) return;
    // Needs a save that opened the panel first, since panel_for is read without a check.
    auto at = app::find_doc(a.docs, *panel_for);
    a.docs[*at].dirty = false;
    saved.push_back(*panel_for);
  }
  bool session_panel = false;  // the session has no file yet: saving it asks where
  // Counts the calls, so a test can tell that the session is not asked for twice.
  int session_saves = 0;
  // A session counts as saved when saved_revision equals revision. With session_panel set, the two
  // stay apart until answer_session(true).
  void save_session() override {
    ++session_saves;
    if (session_panel)
      busy = true;
    else
      a.project.saved_revision = a.project.revision;
  }
  void answer_session(bool chosen) {
    busy = false;
    if (chosen) a.project.saved_revision = a.project.revision;
  }
  // Stays true from the save that opened the panel until its answer, which is how the host knows
  // to keep waiting.
  bool panel_busy() override { return busy; }
  void close_window() override { closed = true; }
  void run_export(const app::dlg::Export&) override {
    exported = true;
    if (on_export) on_export();
  }
  void rescan_plugins() override {
    if (on_rescan) on_rescan();
  }
  // An error put in plugin_status comes back as the result; otherwise the call succeeds.
  Result<bool> apply_plugin(size_t, const std::vector<plugins::Param>&) override {
    if (!plugin_status) return plugin_status.take_err();
    return false;
  }
  void preview(size_t, const std::vector<plugins::Param>&, bool) override {}
  void end_preview() override { a.preview.on = false; }
  size_t duck(uint64_t, const multitrack::DuckParams&, std::optional<std::pair<size_t, size_t>>) override {
    return duck_result;
  }
  // Fails every time, so the tests show what the app keeps when the preferences cannot be written.
  Status save_prefs() override {
    prefs_saved = true;
    return err("read-only");
  }
  // Hands back a fresh job without fetching anything.
  Result<speech::Job> start_download(const update::UpdateInfo&) override {
    download_started = true;
    return speech::new_job("new version");
  }
};

// Runs the dialog host without ImGui: the drawing step is a callback in which a test fills in the
// results that clicks would have given.
struct DialogHost : headless::App {
  // Adds a stereo document with a constant level of 0.25 and makes it current. The defaults give
  // 4410 / 44100 = 0.1 s. The reference points into a->docs, so a test that removes documents
  // keeps the id instead.
  editor::Doc& add_doc(std::string name, uint32_t rate = 44100, size_t frames = 4410) {
    audio::Buffer b;
    b.rate = rate;
    b.chans.assign(2, audio::Plane(frames, 0.25f));
    a->docs.emplace_back(std::move(name), std::move(b));
    a->cur = a->docs.size() - 1;
    return a->docs.back();
  }
  // One host frame whose "drawing" sets the results a user's clicks would.
  void frame(dialogs::Ops& ops, const std::function<void(app::Dialog&, dialogs::Results&)>& clicks = {}) {
    // Without `clicks` the frame passes with no input, as when the user just waits.
    dialogs::run(*a, ops, [&](app::Dialog& d, dialogs::Results& r) {
      if (clicks) clicks(d, r);
    });
  }
  // The temporary stream closes at the end of the statement, so the bytes can be read back as soon
  // as this returns.
  void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(DialogHost, RenameTable) {
  // The message names the file with its extension, although the user typed just "other": the name
  // is completed before the clash is looked for.
  const std::string taken = std::string(i18n::tr("A file named")) + " “other.wav” " + i18n::tr("already exists there");
  struct Case {
    const char* what;
    const char* typed;
    bool has_file;
    bool stays;
    const char* name_after;  // the document's name afterwards
    const char* status;      // nullptr: untouched
  };
  const Case cases[] = {
      {"spaces and no extension", "  take two  ", true, false, "take two.wav", nullptr},
      {"own extension kept", "take.flac", true, false, "take.flac", nullptr},
      {"slash refused", "a/b", true, true, "old.wav", "Please type a valid name"},
      {"blank refused", "   ", true, true, "old.wav", "Please type a valid name"},
      {"name taken", "other", true, true, "old.wav", taken.c_str()},
      {"same name", "old.wav", true, false, "old.wav", nullptr},
      {"no file: only the name", "fresh", false, false, "fresh.wav", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = home / "r";
    // Each case gets a fresh folder and document list, so a file renamed in one case cannot clash
    // in the next.
    fs::remove_all(dir);
    fs::create_directories(dir);
    write(dir / "old.wav", "OLD");
    write(dir / "other.wav", "OTHER");
    a->docs.clear();
    editor::Doc& d = add_doc("old.wav");
    // Without a path the document is just a name, although a file called old.wav lies in the
    // folder.
    if (c.has_file) d.path = (dir / "old.wav").string();
    a->status = "Ready";
    a->set_dialog(Rename{c.typed, d.id});
    FakeOps ops(*a);
    // The typed text is passed on untouched. Trimming and adding the extension is left to the
    // host, which turns "  take two  " into "take two.wav".
    frame(ops, [&](app::Dialog&, dialogs::Results& r) { r.rename = std::pair(d.id, std::string(c.typed)); });

    EXPECT_EQ(a->dialog.has_value(), c.stays);
    EXPECT_EQ(a->docs[0].name, c.name_after);
    EXPECT_EQ(a->status, c.status ? c.status : "Ready");
    EXPECT_EQ(read(dir / "other.wav"), "OTHER") << "an existing file is never replaced";
    if (c.has_file) {
      // For a refused name name_after is still "old.wav", so the same two checks also prove that
      // neither the path nor the file moved.
      EXPECT_EQ(*a->docs[0].path, (dir / c.name_after).string());
      EXPECT_EQ(read(dir / c.name_after), "OLD") << "the file on disk follows the name";
    } else {
      EXPECT_FALSE(a->docs[0].path);
      // The file that happens to have the old name stays, since the document was never tied to it.
      EXPECT_EQ(read(dir / "old.wav"), "OLD");
    }
  }
}

TEST_F(DialogHost, ATargetClosedMeanwhileEndsTheDialogWithAStatusLine) {
  const fs::path dir = home / "r";
  fs::create_directories(dir);
  write(dir / "a.wav", "A");
  write(dir / "b.wav", "B");
  editor::Doc& first = add_doc("a.wav");
  first.path = (dir / "a.wav").string();
  // Read before the list changes, because the reference does not outlive the document's removal.
  const uint64_t gone = first.id;
  add_doc("b.wav").path = (dir / "b.wav").string();
  // Three of these point to the closed document by id, and the Plugin one names a plugin that is
  // not in the list. Each must end instead of falling back on whatever else is there.
  const app::Dialog opened[] = {Rename{"renamed", gone}, ChangeFormat{gone, 22050, 8},
                                Export{{}, gone, false}, Plugin{{}, std::nullopt, {plugins::PluginKind::Vst2, "/x.so", "Gone"}}};
  a->docs.erase(a->docs.begin());  // the second document now sits at index 0
  a->cur = 0;
  for (const app::Dialog& d : opened) {
    SCOPED_TRACE(app::title(d));
    a->set_dialog(d);
    FakeOps ops(*a);
    // The drawing callback must not run at all: the host looks for the target before it draws.
    frame(ops, [&](app::Dialog&, dialogs::Results&) { ADD_FAILURE() << "a dialog without its target is not drawn"; });
    EXPECT_FALSE(a->dialog);
    EXPECT_NE(a->status, "Ready");
    EXPECT_FALSE(ops.exported);
  }
  // A dialog that went by position would now act on this document. Its name, rate and file, and
  // the absence of renamed.wav, show that none did.
  EXPECT_EQ(a->docs[0].name, "b.wav");
  EXPECT_EQ(a->docs[0].buf.rate, 44100u);
  EXPECT_EQ(read(dir / "b.wav"), "B");
  EXPECT_FALSE(fs::exists(dir / "renamed.wav"));
}

TEST(RenameNoReplace, NeverOverwritesAndReportsTheSystemText) {
  fixtures::TempDir t;
  std::ofstream(t / "a") << "A";
  std::ofstream(t / "b") << "B";
  // The target exists, so the call must fail and leave both files as they were.
  Status s = dialogs::rename_no_replace((t / "a"), (t / "b"));
  ASSERT_FALSE(s);
  // Looks for a word of the system's own text, "File exists", so an error without the reason would
  // not pass.
  EXPECT_NE(s.error().find("exists"), std::string::npos) << s.error();
  std::ifstream b(t / "b");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), "B");
  EXPECT_TRUE(fs::exists(t / "a"));
  // With a free target the same call moves the file: the new name exists and the old one is gone.
  EXPECT_TRUE(dialogs::rename_no_replace((t / "a"), (t / "c")));
  EXPECT_TRUE(fs::exists(t / "c"));
  EXPECT_FALSE(fs::exists(t / "a"));
}

TEST_F(DialogHost, ADialogOpenedDuringTheRunGivesWayWhenTheShownOneStays) {
  FakeOps ops(*a);
  // Manage Plugins stays open after a rescan: the newcomer is dropped.
  ops.on_rescan = [&] { a->message("from the rescan"); };
  a->set_dialog(ManagePlugins{});
  frame(ops, [](app::Dialog&, dialogs::Results& r) { r.rescan = true; });
  ASSERT_TRUE(a->dialog);
  EXPECT_TRUE(std::holds_alternative<ManagePlugins>(*a->dialog));

  // Export closes: the message of its run shows from the next frame.
  ops.on_export = [&] { a->message("Export failed: disk full"); };
  a->set_dialog(Export{{}, 0, true});
  // The dialog's settings are copied into the results before closing, so the export runs from the
  // copy. As the shown dialog closes this time, the message opened during the run takes the slot.
  frame(ops, [](app::Dialog& d, dialogs::Results& r) {
    r.export_ = std::get<Export>(d);
    r.close = true;
  });
  EXPECT_TRUE(ops.exported);
  ASSERT_TRUE(a->dialog);
  ASSERT_TRUE(std::holds_alternative<Message>(*a->dialog));
  EXPECT_EQ(std::get<Message>(*a->dialog).text, "Export failed: disk full");
}

TEST_F(DialogHost, TheOutgoingDialogIsTornDown) {
  FakeOps ops(*a);
  // Which action is being captured does not matter; the test looks at whether a capture is still
  // pending.
  a->asks.capture = prefs::Action(3);
  a->set_dialog(Preferences{});
  // Clearing `open` is a second way out beside `close`, and it has to tear the dialog down as
  // well.
  frame(ops, [](app::Dialog&, dialogs::Results& r) { r.open = false; });  // the title bar's close button
  EXPECT_FALSE(a->dialog);
  EXPECT_FALSE(a->asks.capture) << "closing Preferences ends a key capture";

  a->asks.capture = prefs::Action(3);
  a->set_dialog(Preferences{});
  // Here nothing closes Preferences and no host frame runs: the new message takes its place
  // directly, and the capture must end all the same.
  a->message("replaced");
  EXPECT_FALSE(a->asks.capture) << "replacing Preferences ends a key capture";

  // The preview's three parts are filled by hand, so the test sees each of them cleared and not
  // just the switch turned off.
  a->preview.on = true;
  a->preview.sig = "sig";
  a->preview.dry = std::make_shared<const audio::Buffer>();
  a->plugin_list.plugins.push_back({plugins::PluginKind::Vst2, "Echo", "Maker", "/x/echo.so", std::nullopt});
  a->set_dialog(Plugin{{}, std::nullopt, app::plugin_id(a->plugin_list.plugins[0])});
  a->set_dialog(About{});
  EXPECT_FALSE(a->preview.on) << "a replaced Plugin dialog stops its preview";
  EXPECT_TRUE(a->preview.sig.empty());
  EXPECT_FALSE(a->preview.dry);
}

TEST_F(DialogHost, TheExportOpenersTearTheOutgoingDialogDownToo) {
  add_doc("t.wav");
  // A short clip, so the mix and the tracks have something to export.
  a->project.add_clip(0, "c", audio::Buffer{{audio::Plane(100, 0.25f)}, a->project.rate}, 0);
  for (int opener = 0; opener < 3; ++opener) {
    SCOPED_TRACE(opener);
    a->asks.capture = prefs::Action(3);  // a key being captured in Preferences
    a->set_dialog(Preferences{});
    // The openers put an Export dialog in the slot themselves. Each must still end the capture
    // that belonged to the dialog it pushes out.
    if (opener == 0) a->export_doc(0);
    if (opener == 1) a->export_mix();
    if (opener == 2) a->export_tracks();
    ASSERT_TRUE(a->dialog);
    EXPECT_TRUE(std::holds_alternative<Export>(*a->dialog));
    EXPECT_FALSE(a->asks.capture) << "the capture ends with Preferences";
  }
}

TEST_F(DialogHost, PluginKeepsItsTargetAcrossARescanAndShowsAFailedApply) {
  a->plugin_list.plugins = {{plugins::PluginKind::Vst2, "A", "v", "/a.so", std::nullopt}, {plugins::PluginKind::Vst2, "B", "v", "/b.so", std::nullopt}};
  add_doc("t.wav");
  FakeOps ops(*a);
  // The dialog remembers which plugin it is for by its identity, not by its position 1 in the
  // list.
  a->set_dialog(Plugin{{}, std::nullopt, app::plugin_id(a->plugin_list.plugins[1])});
  // After this, position 1 no longer exists and B is at 0, so a stored index would miss it.
  a->plugin_list.plugins.erase(a->plugin_list.plugins.begin());  // B is now first
  ops.plugin_status = err("render failed");
  frame(ops, [](app::Dialog&, dialogs::Results& r) { r.plugin_apply = std::vector<plugins::Param>{}; });
  ASSERT_TRUE(a->dialog);
  // A failed apply keeps the dialog open and shows the error inside it, so the user can try again.
  EXPECT_EQ(std::get<Plugin>(*a->dialog).error, "render failed");
  // A default Status counts as success, so the second apply goes through and closes the dialog.
  // The status line then names B, which proves the right plugin was found.
  ops.plugin_status = {};
  frame(ops, [](app::Dialog&, dialogs::Results& r) { r.plugin_apply = std::vector<plugins::Param>{}; });
  EXPECT_FALSE(a->dialog);
  EXPECT_EQ(a->status, std::string(i18n::tr("Plugin applied")) + ": B");
}

TEST_F(DialogHost, SaveAllWaitsForThePanelAndStaysOpenWhenItIsCancelled) {
  // The cancelled round comes first, then the one with an answer. Documents, host flag and fake
  // commands are set up anew for both.
  for (bool chosen : {false, true}) {
    SCOPED_TRACE(chosen ? "panel answered" : "panel cancelled");
    a->docs.clear();
    a->host.may_close = false;
    editor::Doc& on_disk = add_doc("a.wav");
    // One dirty document with a file, one dirty without, and a clean one that is current. The save
    // has to switch to the others, so putting the current one back can be seen.
    on_disk.path = (home / "a.wav");
    on_disk.dirty = true;
    add_doc("Untitled 1").dirty = true;
    add_doc("clean.wav");
    a->cur = 2;
    FakeOps ops(*a);
    a->set_dialog(Quit{});
    frame(ops, [](app::Dialog&, dialogs::Results& r) { r.quit = dialogs::Results::Quit::SaveAll; });
    EXPECT_FALSE(a->docs[0].dirty) << "a document with a file is saved at once";
    EXPECT_TRUE(ops.busy) << "the untitled one asks for a place";
    ASSERT_TRUE(a->dialog);
    // No clicks are given here: the host carries on from its own state and must neither close the
    // dialog nor the window while the panel is busy.
    frame(ops);  // the panel is still showing
    ASSERT_TRUE(a->dialog);
    EXPECT_FALSE(ops.closed);

    // The answer alone changes only the documents; the host notices it in the next frame, by the
    // panel no longer being busy and the document being clean or still dirty.
    ops.answer(chosen);
    frame(ops);
    EXPECT_EQ(a->cur, 2u) << "the current document comes back";
    EXPECT_EQ(ops.closed, chosen);
    EXPECT_EQ(a->host.may_close, chosen);
    EXPECT_EQ(a->dialog.has_value(), !chosen) << "a cancelled panel leaves the question open";
    if (!chosen) {
      // The run has ended: a later save elsewhere does not close the window.
      a->docs[1].dirty = false;
      frame(ops);
      EXPECT_FALSE(ops.closed);
    }
  }
}

TEST_F(DialogHost, SaveAllQuitsOnceTheSessionsPanelHasSavedIt) {
  for (bool chosen : {true, false}) {
    SCOPED_TRACE(chosen ? "panel answered" : "panel cancelled");
    a->docs.clear();
    a->host.may_close = false;
    // A fresh project, so the revisions and tracks of the first round do not carry over.
    a->project = multitrack::Project{};
    editor::Doc& d = add_doc("a.wav");
    d.path = (home / "a.wav");
    d.dirty = true;
    audio::Buffer b;
    b.rate = 44100;
    b.chans.assign(1, audio::Plane(4410, 0.1f));
    a->project.add_clip_part(a->project.add_track("T"), "c", b, 0, 0, 4410);
    // One revision ahead of the saved one marks the session as unsaved, for example 1 against 0.
    a->project.revision = a->project.saved_revision + 1;
    FakeOps ops(*a);
    ops.session_panel = true;
    a->set_dialog(Quit{});
    frame(ops, [](app::Dialog&, dialogs::Results& r) { r.quit = dialogs::Results::Quit::SaveAll; });
    // The document has a path and is saved at once; what remains is the session, whose panel now
    // holds up the quit.
    EXPECT_FALSE(a->docs[0].dirty);
    EXPECT_TRUE(ops.busy) << "the session asks for a place";
    // While the panel is busy the host has to wait, without asking again or closing.
    frame(ops);
    EXPECT_FALSE(ops.closed);
    ops.answer_session(chosen);
    frame(ops);
    EXPECT_EQ(ops.closed, chosen) << "no second Quit is needed";
    EXPECT_EQ(a->dialog.has_value(), !chosen);
    // One more frame after the end: a run that had not finished would ask for the session a second
    // time or change the outcome.
    frame(ops);
    EXPECT_EQ(ops.session_saves, 1) << "the session is asked for once";
    EXPECT_EQ(ops.closed, chosen);
  }
}

TEST_F(DialogHost, DontSaveClosesWithUnsavedWork) {
  add_doc("a.wav").dirty = true;
  FakeOps ops(*a);
  a->set_dialog(Quit{});
  frame(ops, [](app::Dialog&, dialogs::Results& r) { r.quit = dialogs::Results::Quit::DontSave; });
  EXPECT_TRUE(a->host.may_close);
  EXPECT_TRUE(ops.closed);
  EXPECT_FALSE(a->dialog);
  // The changes are dropped without being marked as saved, and no save was asked for.
  EXPECT_TRUE(a->docs[0].dirty);
  EXPECT_TRUE(ops.saved.empty());
}

TEST_F(DialogHost, GeneratedSound) {
  // The fields are the frequency, the level, the length in seconds and the wave. With no document
  // to follow, the sound is stereo at 44.1 kHz, so 0.5 s gives 22050 samples.
  Generate g{440, 0.5f, 0.5f, audio::Wave::Sine};
  audio::Buffer b = dialogs::generated_sound(g, *a);
  EXPECT_EQ(b.len(), 22050u) << "0.5 s at 44.1 kHz without a document";
  EXPECT_EQ(b.channels(), 2u);
  // A length that is not a number has to give an empty sound, not a huge or undefined count.
  g.secs = NAN;
  EXPECT_EQ(dialogs::generated_sound(g, *a).len(), 0u);

  add_doc("mono.wav", 8000);
  // Cut down to one channel, since add_doc() makes two. The sound now follows the current
  // document: mono at 8000 Hz, so 0.25 s gives 2000 samples.
  a->docs.back().buf.chans.resize(1);
  g = Generate{440, 0.8f, 0.25f, audio::Wave::Noise};
  const audio::Buffer n1 = dialogs::generated_sound(g, *a);
  EXPECT_EQ(n1.rate, 8000u);
  EXPECT_EQ(n1.channels(), 1u);
  EXPECT_EQ(n1.len(), 2000u);
  EXPECT_EQ(n1, dialogs::generated_sound(g, *a)) << "the noise starts from the same seed every time";
  float peak = 0;
  // The noise has to use its range: it must pass half of the level 0.8 somewhere and never go
  // beyond it.
  for (float s : n1.chans[0]) peak = std::max(peak, std::fabs(s));
  EXPECT_GT(peak, 0.4f);
  EXPECT_LE(peak, 0.8f);
}

TEST_F(DialogHost, GeneratePastesAndStopsOnlyTheEditorsPlayback) {
  struct Case {
    app::Playing playing;
    bool with_doc;
    bool stops;
  };
  // The stop is expected when the editor itself is playing. Multitrack playback runs on, and with
  // nothing playing there is nothing to stop; that last case also has no document, so one must be
  // made.
  for (const Case c : {Case{app::Playing::Editor, true, true}, Case{app::Playing::Multitrack, true, false},
                       Case{app::Playing::Nothing, false, false}}) {
    SCOPED_TRACE(int(c.playing));
    a->docs.clear();
    // The cursor sits inside the 100 samples, so the paste lands in the middle.
    if (c.with_doc) add_doc("t.wav", 44100, 100).cursor = 50;
    a->playback.playing = c.playing;
    FakeOps ops(*a);
    a->set_dialog(Generate{440, 0.5f, 0.5f, audio::Wave::Square});
    frame(ops, [&](app::Dialog& d, dialogs::Results& r) {
      r.generated = dialogs::generated_sound(std::get<Generate>(d), *a);
      r.close = true;
    });
    EXPECT_EQ(ops.stopped, c.stops);
    EXPECT_EQ(ops.made_doc, !c.with_doc);
    ASSERT_EQ(a->docs.size(), 1u);
    const editor::Doc& d = a->docs[0];
    // The paste inserts without overwriting: 100 + 22050 = 22150 samples.
    EXPECT_EQ(d.len(), c.with_doc ? 100u + 22050u : 22050u) << "an empty new document takes the sound as it is";
    // The fake's new document starts at 48 kHz, so 44100 here shows that the rate came from the
    // generated sound.
    EXPECT_EQ(d.buf.rate, 44100u);
    EXPECT_EQ(d.undo_stack.back().label, "Generate");
    EXPECT_FALSE(a->dialog);
  }
}

TEST_F(DialogHost, FormatChangeDuckingAndUpdate) {
  editor::Doc& d = add_doc("t.wav", 44100, 44100);
  // The view is kept apart from the document's sound, so it has to be converted along with the
  // rate; the values set here make that visible.
  editor::View& view = a->view_of(d);
  view.view_start = 1000;
  view.samples_per_px = 10;
  FakeOps ops(*a);
  a->set_dialog(ChangeFormat{d.id, 22050, 24});
  frame(ops, [](app::Dialog& dl, dialogs::Results& r) {
    r.format = std::get<ChangeFormat>(dl);
    r.close = true;
  });
  // Converted behind the progress window; the sound changes when it lands, as one step.
  ASSERT_TRUE(a->long_work.work);
  // The old sound stays in place while the work runs; nothing changes until poll_work() takes in
  // the result.
  EXPECT_EQ(a->docs[0].buf.rate, 44100u);
  ASSERT_TRUE(a->poll_work(true));
  EXPECT_EQ(a->docs[0].buf.rate, 22050u);
  EXPECT_EQ(a->docs[0].len(), 22050u);
  EXPECT_EQ(a->docs[0].bits, 24);
  ASSERT_EQ(a->docs[0].undo_stack.size(), 1u);
  EXPECT_EQ(a->docs[0].undo_stack[0].label, "Convert");
  EXPECT_EQ(a->docs[0].undo_stack[0].buf.rate, 44100u) << "undo brings the sound as it was";
  // The rate halves, 22050 / 44100, so the start goes from 1000 to 500 and the zoom from 10 to 5
  // samples per pixel.
  EXPECT_EQ(view.view_start, 500.0) << "the same stretch in view at the new rate";
  EXPECT_EQ(view.samples_per_px, 5.0);
  EXPECT_EQ(a->status, std::string(i18n::tr("Format changed")) + ": 22.0 kHz · 24-bit");

  a->project.range = multitrack::Range{0, 1, 2};
  multitrack::DuckParams p;
  p.level_db = -9;
  // duck_result is still 0, which stands for nothing ducked. The parameters are remembered even
  // so, as the check of -9 shows.
  a->set_dialog(Ducking{std::nullopt, p, 7});
  frame(ops, [](app::Dialog& dl, dialogs::Results& r) { r.duck = std::get<Ducking>(dl); });
  EXPECT_EQ(a->status, i18n::tr("Nothing to duck: the listened track is silent under this clip"));
  EXPECT_FALSE(a->project.range) << "the range selection is cleared either way";
  EXPECT_EQ(a->sessions.duck_params.level_db, -9.0f);
  // The dialog was not asked to close, so the same one can be applied again, now with three parts
  // ducked.
  ops.duck_result = 3;
  frame(ops, [](app::Dialog& dl, dialogs::Results& r) { r.duck = std::get<Ducking>(dl); });
  EXPECT_EQ(a->status, std::string(i18n::tr("Ducked")) + ": 3 " + i18n::tr("parts"));

  update::UpdateInfo info{"2.0.0", "q.deb", "https://x/q.deb", 10, "", ""};
  a->set_dialog(Update{info});
  // A transcription already fills the one slot for background jobs, so the download must be turned
  // down before start_download() is called.
  a->speech.job.emplace(fx_app::job::Transcribe{"t"}, speech::new_job("transcribing"));
  frame(ops, [&](app::Dialog&, dialogs::Results& r) { r.download = info; });
  EXPECT_FALSE(ops.download_started) << "a running job is never dropped for a download";
  EXPECT_TRUE(std::holds_alternative<fx_app::job::Transcribe>(a->speech.job->first));
  a->speech.job.reset();
  frame(ops, [&](app::Dialog&, dialogs::Results& r) { r.download = info; });
  EXPECT_TRUE(ops.download_started);
  ASSERT_TRUE(a->speech.job);
  EXPECT_TRUE(std::holds_alternative<fx_app::job::UpdateDownload>(a->speech.job->first));
  EXPECT_TRUE(a->dialog) << "the dialog stays to show the download";
  // Skipping is remembered in memory although the fake's save_prefs() returns an error, and the
  // dialog still closes.
  frame(ops, [&](app::Dialog&, dialogs::Results& r) {
    r.skip_version = info.version;
    r.close = true;
  });
  EXPECT_TRUE(ops.prefs_saved);
  EXPECT_EQ(a->prefs.skip_version, "2.0.0") << "the skip holds even when the write fails";
  EXPECT_FALSE(a->dialog);
}

TEST(FormatTexts, BitsAndRates) {
  // A depth without a label of its own, such as 12, gets the float label.
  const std::pair<uint16_t, const char*> bits[] = {
      {8, "8 bits"}, {16, "16 bits (CD)"}, {24, "24 bits (studio)"}, {32, "32 bits (float)"}, {12, "32 bits (float)"}};
  for (auto [b, t] : bits) EXPECT_STREQ(menus::bits_label(b), t) << b;
  // One decimal is shown, and 22050 Hz gives 22.0, not 22.1: the half is not rounded up.
  const std::pair<uint32_t, const char*> rates[] = {
      {22050, "22.0 kHz"}, {11025, "11.0 kHz"}, {44100, "44.1 kHz"}, {37800, "37.8 kHz"}, {192000, "192.0 kHz"}};
  for (auto [r, t] : rates) EXPECT_EQ(menus::rate_text(r), t) << r;
}

// The parameter list is as wide as its longest name and its sliders: the dialog
// grows to hold them instead of cutting them at its edge.
TEST_F(DialogHost, PluginSlidersStayInsideTheDialog) {
  ImGuiContext* ctx = gui_test::make_context(ImVec2(1320, 820));
  add_doc("t.wav");
  a->plugin_list.plugins.push_back({plugins::PluginKind::Vst2, "Echo", "Maker", "/x/echo.so", std::nullopt});
  const std::string long_name = "Feedback of the second delay line, before the filter";
  // One long and one short name: the long one sets the width of the name column, and both sliders
  // begin after it.
  a->set_dialog(Plugin{{{0, long_name, 0, 1, 0.5f, 0.5f, "%"}, {1, "Mix", 0, 1, 0.2f, 0.2f, ""}},
                       std::nullopt, app::plugin_id(a->plugin_list.plugins[0])});
  // Slider frames are told apart by their background colour, which is looked up the same way ImGui
  // does when it draws them.
  const ImU32 frame_bg = ImGui::GetColorU32(ImGuiCol_FrameBg);
  // ImGui sizes a window from the content of the frame before, so the dialog needs a few frames to
  // reach its final width.
  for (int f = 0; f < 4; ++f) {
    ImGui::NewFrame();
    a->dialogs();
    ImGui::Render();
  }
  const ImGuiWindow* w = ImGui::FindWindowByName(i18n::tr("Plugin"));
  ASSERT_TRUE(w);
  // Stays at -1 when no vertex has the colour, which the assertion below turns into a clear
  // failure.
  float right = -1;
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int i = 0; i < dd->CmdListsCount; ++i)
    for (const ImDrawVert& v : dd->CmdLists[i]->VtxBuffer)
      if (v.col == frame_bg) right = std::max(right, v.pos.x);
  ASSERT_GT(right, 0) << "the sliders are drawn";
  // The right edge has to leave room for the name and at least 250 points of slider beside it, so
  // shrinking the sliders to fit would fail.
  EXPECT_GT(right, w->Pos.x + ImGui::CalcTextSize(long_name.c_str()).x + 250) << "beside the long name";
  EXPECT_LE(right, w->InnerClipRect.Max.x) << "inside the dialog";
  ImGui::DestroyContext(ctx);
}

// Every kind of dialog, drawn by the real host for three frames without a window.
struct ModalDialog : headless::WithGui {
  app_fixture::FakeFrame f;
  // Draws the app's whole window with the dialog on top, unlike the fixture above, whose frames
  // run the dialog host alone.
  void frame() {
    ImGui::NewFrame();
    a->ui(f);
    ImGui::Render();
  }
};

TEST_F(ModalDialog, NothingBehindAnOpenDialogTakesAClick) {
  audio::Buffer b;
  b.rate = 44100;
  b.chans.assign(1, audio::Plane(100000, 0.25f));
  a->docs.emplace_back("t.wav", std::move(b));
  a->cur = 0;
  const ImVec2 behind(700, 700);  // on the waveform, beside the dialog
  // Two clicks on one spot, a few frames apart: single clicks, not a double click.
  ImGui::GetIO().MouseDoubleClickTime = 0.0f;
  for (int i = 0; i < 3; ++i) frame();
  headless::click_at(behind, [&] { frame(); });
  // The control: it proves that the spot takes clicks at all, without which the check under the
  // dialog would mean nothing.
  const size_t moved = a->docs[0].cursor;
  ASSERT_GT(moved, 0u) << "without a dialog the click moves the cursor";

  // Back to 0, so a click that got through would show as a moved cursor.
  a->docs[0].cursor = 0;
  a->message("Look at me");
  for (int i = 0; i < 3; ++i) frame();
  headless::click_at(behind, [&] { frame(); });
  EXPECT_EQ(a->docs[0].cursor, 0u);
  ASSERT_TRUE(a->dialog) << "the dialog stays";
  EXPECT_TRUE(std::holds_alternative<Message>(*a->dialog));
}

TEST_F(ModalDialog, ChangeAudioFormatShowsTheFormatOfItsDocumentOnly) {
  // Gives the first drawn text that begins with "Now:", or an empty string when there is none.
  auto now_line = [] {
    for (const drawn::Run& r : drawn::runs())
      if (r.text.rfind("Now:", 0) == 0) return r.text;
    return std::string();
  };
  a->set_dialog(ChangeFormat{0, 44100, 16});  // as --format shows it without a document
  for (int i = 0; i < 3; ++i) frame();
  // Makes sure the dialog was drawn, so the missing line below is not just an empty screen.
  ASSERT_TRUE(drawn::shows("Convert"));
  EXPECT_EQ(now_line(), "") << "no format of a document that is not there";

  editor::Doc& d = add_doc("t.wav", 1, 1000, 48000);
  d.bits = 24;
  // The dialog offers 44.1 kHz and 16 bits while the document has 48 kHz and 24 bits, so the line
  // can only match if it is read from the document.
  a->set_dialog(ChangeFormat{d.id, 44100, 16});
  for (int i = 0; i < 3; ++i) frame();
  // The expected text goes through squeeze() to have the same form as the drawn runs.
  EXPECT_EQ(now_line(), drawn::squeeze("Now: 48.0 kHz · 24-bit · Mono"));
}

TEST_F(DialogHost, EveryDialogDrawsHeadless) {
  ImGuiContext* ctx = gui_test::make_context(ImVec2(1320, 820));
  editor::Doc& d = add_doc("t.wav");
  a->plugin_list.plugins.push_back({plugins::PluginKind::Vst2, "Echo", "Maker", "/x/echo.so", std::nullopt});
  // The Ducking dialog below refers to this clip by its id, so the project must hold it.
  const uint64_t clip = a->project.add_clip(0, "Bed", a->docs[0].buf, 0);
  // One dialog of each kind, in the order of the variant. Several texts hold "{}", "%s" or "%d",
  // which must be drawn as they are and not taken as format codes; the format dialog gets a depth
  // that has no label of its own.
  std::vector<app::Dialog> all = {
      Generate{},
      About{},
      Statistics{{{"Peak", "-3 dB"}}},
      FftAnalysis{std::vector<float>(2048, -60.0f), 44100},
      Plugin{{{0, "Mix", 0, 1, 0.5f, 0.5f, "%"}}, std::string("no view"), app::plugin_id(a->plugin_list.plugins[0])},
      ManagePlugins{},
      Export{{}, d.id, false},
      Preferences{},
      Rename{"t.wav", d.id},
      ChangeFormat{d.id, 37800, 12},
      Update{{"2.0.0", "q.deb", "https://x/q.deb", 10, "Line one\nLine {two} %s", ""}},
      Quit{},
      Ducking{std::pair<size_t, size_t>(0, 100), {}, clip},
      Message{"Path\n{}error %d"},
  };
  // A new kind of dialog fails here until it is added to the list above, at its place in the
  // variant.
  ASSERT_EQ(all.size(), std::variant_size_v<app::Dialog>);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].index(), i) << "kinds in tag order";
  for (const app::Dialog& dl : all) {
    SCOPED_TRACE(app::title(dl));
    a->set_dialog(dl);
    for (int f = 0; f < 3; ++f) {
      ImGui::NewFrame();
      a->dialogs();
      ImGui::Render();
    }
    ASSERT_TRUE(a->dialog) << "nothing was clicked, so the dialog is still open";
    // Drawing alone must neither close the dialog nor put another in its place.
    EXPECT_EQ(a->dialog->index(), dl.index());
    const ImGuiWindow* w = ImGui::FindWindowByName(i18n::tr(app::title(dl)));
    ASSERT_NE(w, nullptr);
    // However little a body holds, the dialog's content is at least 320 points wide.
    EXPECT_GE(w->Size.x - 2 * w->WindowPadding.x, 320.0f);
  }
  ImGui::DestroyContext(ctx);
}

}  // namespace
