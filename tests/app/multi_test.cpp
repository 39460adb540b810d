// The multitrack and session commands of the shell, with scripted panels.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

#include "app_fixture.h"
#include "core/wave_time.h"
#include "multitrack/session.h"
#include "view/bars.h"
#include "view/timeline.h"

namespace fs = std::filesystem;

namespace {

// Headless shell with a stopped player, an empty 44100 Hz session and the editor mode on. A test
// puts the session in a known state, queues the reply to each panel it expects (choose, press,
// cancel or a scripted Answer), calls the shell's command and then answer() once for each queued
// reply. What the command did is read from project, docs, status and dialog.
struct MultiCmd : app_fixture::Headless {
  void SetUp() override {
    Headless::SetUp();
    a->stop();
    a->project = multitrack::Project::empty(44100, 2, 32);
    a->sessions.multitrack = false;
  }
  // Writes a one-channel file of constant 0.25 into the home folder. The default 2205 frames are
  // 50 ms at 44100 Hz, and the tests compare that number with the length of the clip made from the
  // file.
  std::string wav(const std::string& name, size_t frames = 2205) {
    audio::Buffer b;
    b.rate = 44100;
    b.chans = {audio::Plane(frames, 0.25f)};
    const std::string p = (home / name);
    EXPECT_TRUE(audio::save_wav(b, p, false).ok());
    return p;
  }
  // The first half of history() ends with the newest step, so its last entry names the command
  // just run. With no steps it gives an empty string, because back() on an empty list is not
  // allowed.
  std::string last_undo() const {
    const auto h = a->project.history().first;
    return h.empty() ? "" : h.back();
  }
  // Null means either no dialog or a dialog of another kind. The pointer leads into a->dialog, so
  // it holds only until that dialog is replaced.
  const app::dlg::Message* shown() const {
    return a->dialog ? std::get_if<app::dlg::Message>(&*a->dialog) : nullptr;
  }
  // A session with one clip on a track, unsaved.
  void one_clip() {
    add_doc("Voice.wav", 1, 4410);
    a->send_to_multi(false);
    // A fatal assertion in a helper ends only the helper; the calling test would still go on.
    ASSERT_TRUE(a->project.unsaved());
  }
};

TEST_F(MultiCmd, SendPlacesTheWholeDocumentOrTheSelectionAtThePlayhead) {
  // The flags are the input, the three numbers the clip expected from a 4410-frame document with
  // the playhead at 5000.
  struct Case {
    bool at_playhead, select;
    uint64_t start, offset, len;
  };
  // Sent without the playhead, the selection 1000 to 2000 is ignored and the whole document lands
  // at 0. Sent to the playhead, the selection counts: offset 1000, length 1000, start 5000.
  for (const Case c : {Case{false, true, 0, 0, 4410}, Case{true, false, 0, 0, 4410}, Case{true, true, 5000, 1000, 1000}}) {
    // Each case needs an empty session again, or the track count would add up. The framework also
    // calls SetUp and TearDown around the test body, so both must stand being called several times
    // in one test.
    SetUp();
    editor::Doc& d = add_doc("Voice.wav", 2, 4410);
    if (c.select) d.sel = editor::FrameRange{1000, 2000};
    a->project.playhead = 5000;
    a->send_to_multi(c.at_playhead);
    ASSERT_EQ(a->project.tracks.size(), 1u);
    const multitrack::Track& t = a->project.tracks[0];
    EXPECT_EQ(t.name, "Voice");
    ASSERT_EQ(t.clips.size(), 1u);
    EXPECT_EQ(t.clips[0].name, "Voice");
    EXPECT_EQ(t.clips[0].start, c.at_playhead ? 5000u : 0u);
    EXPECT_EQ(t.clips[0].offset, c.offset);
    EXPECT_EQ(t.clips[0].len, c.len);
    EXPECT_TRUE(a->sessions.multitrack);
    EXPECT_EQ(a->status, "“Voice” added to the multitrack");
    EXPECT_EQ(last_undo(), "Add Clip");
    TearDown();
  }
}

TEST_F(MultiCmd, SentAndDroppedClipsKeepTheBeatsAtTheSessionRate) {
  // The document runs at 22050 Hz and the session at 44100 Hz, so each frame position has to
  // double on the way in.
  editor::Doc& d = add_doc("Loop.wav", 1, 22050, 22050);
  d.beats = {{100, 1}, {11025, 2}};
  d.tempo = 120.0f;
  a->send_to_multi(false);
  const multitrack::Clip& c = a->project.tracks.at(0).clips.at(0);
  ASSERT_EQ(c.beats.size(), 2u);
  // 100 becomes 200 and 11025 becomes 22050. The tempo counts beats per minute, not frames, so it
  // stays at 120.
  EXPECT_EQ(c.beats[0].pos, 200u);
  EXPECT_EQ(c.beats[1].pos, 22050u);
  EXPECT_EQ(c.tempo, 120.0f);

  // The arguments are the document's index, the track and the start frame. The drop adds to the
  // same track's clips, which may move them, so the reference c is not read after this.
  a->drop_doc_on_multi(0, 0, 90000);
  ASSERT_EQ(a->project.tracks.size(), 1u);
  const multitrack::Clip& dropped = a->project.tracks[0].clips.at(1);
  EXPECT_EQ(dropped.start, 90000u);
  EXPECT_EQ(dropped.beats.size(), 2u);
  EXPECT_EQ(a->status, "“Loop” → Loop");
  // No track given: a new one named after the document.
  a->drop_doc_on_multi(0, std::nullopt, 0);
  EXPECT_EQ(a->project.tracks.size(), 2u);
  EXPECT_EQ(a->project.selected_track, 1u);
  // Nothing for an index past the list or an empty document.
  add_doc("Empty.wav", 0, 0);
  // Index 1 is the empty document just added, index 9 is past the list. The track count is still 2
  // at the end, so a refused command leaves no empty track behind either.
  a->drop_doc_on_multi(1, std::nullopt, 0);
  a->drop_doc_on_multi(9, std::nullopt, 0);
  a->send_to_multi(false);
  EXPECT_EQ(a->project.tracks.size(), 2u);
}

TEST_F(MultiCmd, ImportFillsTheEmptySelectedTrackFirstThenNewTracks) {
  a->project.add_track("Track 1");
  a->project.playhead = 1000;
  // Built by hand, since one reply has to carry three paths.
  platform::panels::Answer r;
  r.cancelled = false;
  r.paths = {wav("one.wav"), wav("two.wav"), wav("three.wav")};
  a->asks.panels.script(r);
  // Set beforehand so that the import can be seen to clear it; the longer session then no longer
  // counts as fitted to the view.
  a->sessions.timeline_view.fitted = true;
  a->import_to_multi();
  answer();
  // The empty selected track takes the first file and keeps its own name. The other two files get
  // new tracks named after them, and all three clips start at the playhead, not one after another.
  ASSERT_EQ(a->project.tracks.size(), 3u);
  EXPECT_EQ(a->project.tracks[0].name, "Track 1");
  EXPECT_EQ(a->project.tracks[1].name, "two");
  EXPECT_EQ(a->project.tracks[2].name, "three");
  for (const multitrack::Track& t : a->project.tracks) {
    ASSERT_EQ(t.clips.size(), 1u);
    EXPECT_EQ(t.clips[0].start, 1000u);
    EXPECT_EQ(t.clips[0].len, 2205u);
  }
  EXPECT_EQ(a->project.tracks[0].clips[0].name, "one");
  EXPECT_FALSE(a->sessions.timeline_view.fitted);
  EXPECT_EQ(last_undo(), "Import");
  EXPECT_FALSE(a->sessions.multitrack);  // the mode stays

  // A cancelled panel does nothing.
  cancel();
  a->sessions.timeline_view.fitted = true;
  a->import_to_multi();
  answer();
  // Still set, so the cancelled import did not touch the view at all.
  EXPECT_TRUE(a->sessions.timeline_view.fitted);
  EXPECT_EQ(a->project.tracks.size(), 3u);
}

TEST_F(MultiCmd, DroppedFilesGetATrackEachAndABadFileIsReported) {
  a->project.add_track("Track 1");
  a->sessions.multitrack = true;
  // With the multitrack mode on, dropped files become clips rather than documents. Unlike the
  // import panel, a drop does not fill the empty selected track: two files make two new tracks
  // beside it.
  a->open_dropped({wav("a.wav"), wav("b.wav")});
  ASSERT_EQ(a->project.tracks.size(), 3u);
  EXPECT_TRUE(a->project.tracks[0].clips.empty());

  const std::string bad = (home / "bad.wav");
  std::ofstream(bad) << "not a sound";
  // Kept to show that a failed import changes nothing; a raised revision would make the session
  // count as changed.
  const uint64_t rev = a->project.revision;
  a->import_path_to_multi(bad, false);
  ASSERT_NE(shown(), nullptr);
  // rfind with position 0 can only match at the very start, so this checks that the message opens
  // with the path, whatever reason follows.
  EXPECT_EQ(shown()->text.rfind(bad + "\n", 0), 0u) << shown()->text;
  EXPECT_EQ(a->project.tracks.size(), 3u);
  EXPECT_EQ(a->project.revision, rev);
}

TEST_F(MultiCmd, ClipToEditorTakesThePlayedPartAndItsMarkers) {
  audio::Buffer b;
  b.rate = 44100;
  b.chans = {audio::Plane(3000, 0.0f)};
  // A ramp, so that a sample's value tells which source frame it came from.
  for (size_t i = 0; i < 3000; ++i) b.chans[0][i] = float(i) / 3000.0f;
  const size_t t = a->project.add_track("T");
  // The clip starts at 0 and plays source frames 1000 to 1500, which makes it 500 frames long.
  const uint64_t id = a->project.add_clip_part(t, "Bell", b, 0, 1000, 1500);
  // Markers count in source frames. 900 lies before the played part and 1600 after it; only 1200
  // is inside, and it becomes 1200 - 1000 = 200 in the new document.
  a->project.clip(id)->beats = {{900, 1}, {1200, 2}, {1600, 3}};
  a->project.clip(id)->tempo = 90.0f;
  a->sessions.multitrack = true;
  a->prefs.new_bits = 24;  // not what a clip taken to the editor gets
  a->clip_to_editor();
  ASSERT_EQ(a->docs.size(), 1u);
  const editor::Doc& d = a->docs[0];
  EXPECT_EQ(a->cur, 0u);
  EXPECT_EQ(d.name, "Bell (clip)");
  EXPECT_EQ(d.len(), 500u);
  // The first sample has the value of source frame 1000, so the copy starts at the clip's offset
  // and not at the start of the sound.
  EXPECT_FLOAT_EQ(d.buf.chans[0][0], 1000.0f / 3000.0f);
  ASSERT_EQ(d.beats.size(), 1u);
  EXPECT_EQ(d.beats[0].pos, 200u);
  EXPECT_EQ(d.tempo, 90.0f);
  EXPECT_FALSE(d.dirty);
  EXPECT_FALSE(d.path);
  EXPECT_EQ(d.bits, 16u);
  EXPECT_FALSE(a->sessions.multitrack);

  // The same part goes to the clipboard; the clip stays.
  a->copy_clip();
  ASSERT_TRUE(a->documents.clipboard);
  EXPECT_EQ(a->documents.clipboard->len(), 500u);
  EXPECT_EQ(a->status, "Clip copied");
  EXPECT_EQ(a->project.tracks[0].clips.size(), 1u);

  // Without a current clip the command has nothing to take, and no second document appears.
  a->project.current_clip.reset();
  a->clip_to_editor();
  EXPECT_EQ(a->docs.size(), 1u);
}

TEST_F(MultiCmd, MixToEditorNeedsASessionLength) {
  a->project.add_track("T");
  // A track without clips gives the session no length, so there is nothing to mix and no document
  // is made.
  a->mix_to_editor();
  EXPECT_TRUE(a->docs.empty());
  one_clip();
  // one_clip() also leaves its own document open; it is removed so that docs[0] can only be the
  // mix.
  a->docs.clear();
  a->sessions.multitrack = true;
  a->prefs.new_bits = 32;
  a->mix_to_editor();
  ASSERT_EQ(a->docs.size(), 1u);
  EXPECT_EQ(a->docs[0].name, "Multitrack mix");
  EXPECT_EQ(a->docs[0].bits, 16u) << "the mix keeps 16 bits, not the new-file depth";
  EXPECT_EQ(a->docs[0].buf.channels(), 2u);
  EXPECT_EQ(a->docs[0].len(), 4410u);
  // The mix opens as changed, while a clip taken to the editor opens as unchanged.
  EXPECT_TRUE(a->docs[0].dirty);
  EXPECT_FALSE(a->sessions.multitrack);
}

TEST_F(MultiCmd, AddAndDeleteTracks) {
  a->project.add_track("Track 1");
  a->project.add_track("Track 2");
  // The new track is named by its place, so the third is "Track 3", and it becomes the selected
  // one.
  a->add_track();
  ASSERT_EQ(a->project.tracks.size(), 3u);
  EXPECT_EQ(a->project.tracks[2].name, "Track 3");
  EXPECT_EQ(a->project.selected_track, 2u);
  EXPECT_EQ(last_undo(), "Add Track");

  a->project.selected_track = 7;  // past the end: the last track goes
  a->delete_track();
  EXPECT_EQ(a->status, "Deleted track “Track 3”");
  EXPECT_EQ(a->project.selected_track, 1u);
  EXPECT_EQ(last_undo(), "Delete Track");
  // These two take Track 2 and then Track 1, because after each deletion the selection moves back
  // to the last track left. With no tracks it rests at 0.
  a->delete_track();
  a->delete_track();
  EXPECT_TRUE(a->project.tracks.empty());
  EXPECT_EQ(a->project.selected_track, 0u);
  EXPECT_EQ(a->status, "Deleted track “Track 1”");
  // Cleared so that the last call can be seen to say nothing when there is no track to delete.
  a->status.clear();
  a->delete_track();
  EXPECT_EQ(a->status, "");
}

TEST_F(MultiCmd, ClipFadeNeedsAClip) {
  a->clip_fade(true);
  EXPECT_EQ(a->status, "Select a clip first");
  one_clip();
  a->status.clear();
  a->project.playhead = 1000;
  // The fade in runs from the clip's start to the playhead. The clip starts at 0 and the playhead
  // is at 1000, hence a fade of 1000 frames.
  a->clip_fade(true);
  EXPECT_EQ(a->project.tracks[0].clips[0].fade_in, 1000u);
  EXPECT_EQ(last_undo(), "Fade");
  EXPECT_EQ(a->status, "");
}

// ---------------------------------------------------------------- sessions

TEST_F(MultiCmd, SaveProposesAName_ExplainsOnce_AndCorrectsTheExtension) {
  one_clip();
  const std::string first = (home / "Untitled Session.sesx");
  choose(first);
  // The session has no path yet, so even a plain save has to ask for one.
  a->save_session(false);
  answer();
  ASSERT_FALSE(a->asks.panels.seen().empty());
  EXPECT_EQ(a->asks.panels.seen().back().name, "Untitled Session.sesx");
  EXPECT_EQ(a->asks.panels.seen().back().filters.at(0).name, "Session (.sesx)");
  ASSERT_NE(shown(), nullptr);
  // The folder for the audio is named after the session file, with " Files" in place of the
  // extension.
  EXPECT_EQ(shown()->text, "Session saved:\n" + first + "\n\nThe clips' audio is in the folder “Untitled Session Files”.");
  EXPECT_EQ(a->status, "Session saved: " + first);
  EXPECT_EQ(a->project.path, first);
  EXPECT_FALSE(a->project.unsaved());
  EXPECT_TRUE(fs::exists(home / "Untitled Session Files"));

  // A plain save of a named session: no panel, no dialog.
  a->set_dialog(std::nullopt);
  const size_t panels = a->asks.panels.seen().size();
  // Adds a clip to make the session unsaved again, so that the next save has something to write.
  a->send_to_multi(false);
  a->save_session(false);
  EXPECT_EQ(a->asks.panels.seen().size(), panels);
  EXPECT_EQ(shown(), nullptr);
  EXPECT_FALSE(a->project.unsaved());

  // Save As always asks and explains; the extension is made "sesx".
  for (const char* chosen : {"Show", "Show.xml"}) {
    choose((home / chosen));
    // The second name also ends up as Show.sesx, which the first pass has written. Were it left
    // there, the question about replacing it would come up and need an answer of its own.
    fs::remove(home / "Show.sesx");
    a->save_session(true);
    answer();
    // "Show" has the extension added, "Show.xml" has it exchanged.
    EXPECT_EQ(a->project.path, (home / "Show.sesx")) << chosen;
    EXPECT_TRUE(fs::is_regular_file(home / "Show.sesx"));
    ASSERT_NE(shown(), nullptr);
    EXPECT_NE(shown()->text.find("“Show Files”"), std::string::npos);
    // In the second pass the session already lies at Show.sesx, but the proposed name is still the
    // untitled one.
    EXPECT_EQ(a->asks.panels.seen().back().name, "Untitled Session.sesx");
  }
}

TEST_F(MultiCmd, ACorrectedNameThatExistsIsAskedAbout) {
  one_clip();
  const fs::path show = fs::path(home / "Show.sesx");
  // A known first line shows later whether the file was written over.
  std::ofstream(show) << "keep me";
  // No has to come first, since Yes writes over the marker text that both passes look for.
  for (int button : {1, 0}) {
    // The extension is corrected to lower case, so the name written differs from the one the save
    // panel saw. That is why the shell has to ask for itself.
    choose((home / "Show.SESX"));
    press(button);  // No, then Yes
    a->save_session(true);
    // The first answer is for the save panel, the second for the question about the existing file.
    answer();
    answer();
    EXPECT_EQ(a->asks.panels.seen().back().kind, platform::panels::Kind::Message);
    EXPECT_NE(a->asks.panels.seen().back().text.find(show.string()), std::string::npos);
    std::ifstream in(show);
    std::string head;
    std::getline(in, head);
    // Both sides are truth values: the marker must survive exactly when No was pressed, and the
    // session is then still unsaved.
    EXPECT_EQ(head == "keep me", button == 1) << head;
    EXPECT_EQ(a->project.unsaved(), button == 1);
  }
  // A chosen name that is already right was asked about by the panel itself.
  const size_t panels = a->asks.panels.seen().size();
  a->send_to_multi(false);
  choose(show.string());
  a->save_session(true);
  answer();
  // One more panel only, the save panel itself; a second question would make it two.
  EXPECT_EQ(a->asks.panels.seen().size(), panels + 1);
  EXPECT_FALSE(a->project.unsaved());
}

TEST_F(MultiCmd, AFailedSaveKeepsThePathAndTheChanges) {
  one_clip();
  // Nothing can be created below a regular file, so the save is sure to fail without any change of
  // access rights.
  std::ofstream(home / "plain") << "a file, not a folder";
  choose((fs::path(home / "plain") / "S.sesx").string());
  a->save_session(false);
  answer();
  ASSERT_NE(shown(), nullptr);
  EXPECT_EQ(shown()->text.rfind("Could not save the session: ", 0), 0u) << shown()->text;
  // The path may be taken over only after the files are written. Otherwise the next plain save
  // would go to the failed place without asking.
  EXPECT_FALSE(a->project.path);
  EXPECT_TRUE(a->project.unsaved());
}

TEST_F(MultiCmd, OpenReplacesTheSessionOrKeepsItOnFailure) {
  one_clip();
  const std::string path = (home / "Set.sesx");
  // Written directly and not by the shell's command, so the project does not know that it is
  // saved; the next line has to tell it.
  ASSERT_TRUE(session::save(a->project, path).ok());
  a->project.saved_revision = a->project.revision;  // nothing to ask about

  const std::string bad = (home / "bad.sesx");
  std::ofstream(bad) << "<not a session";
  // The live session now has two tracks and the file one, so the count tells which of them is
  // loaded: 2 after the failed open, 1 after the good one.
  a->add_track();
  a->project.saved_revision = a->project.revision;
  choose(bad);
  a->open_session();
  answer();
  EXPECT_NE(shown(), nullptr);
  EXPECT_EQ(a->project.tracks.size(), 2u);
  EXPECT_EQ(a->asks.panels.seen().back().filters.at(0).name, "Audition / Quillon session");

  a->set_dialog(std::nullopt);
  // Takes away the audio but leaves the session file. Such a session still opens with its track,
  // and a message lists what was not found.
  fs::remove_all(home / "Set Files");
  a->sessions.timeline_view.fitted = true;
  choose(path);
  a->open_session();
  answer();
  EXPECT_EQ(a->status, "Session opened: " + path);
  EXPECT_TRUE(a->sessions.multitrack);
  EXPECT_FALSE(a->sessions.timeline_view.fitted);
  ASSERT_EQ(a->project.tracks.size(), 1u);
  ASSERT_NE(shown(), nullptr);
  EXPECT_EQ(shown()->text.rfind("These audio files were not found:\n", 0), 0u) << shown()->text;
  EXPECT_NE(shown()->text.find("Voice"), std::string::npos) << shown()->text;
}

TEST_F(MultiCmd, ReplacingAnUnsavedSessionAsksFirst) {
  // Cancel keeps it; Don't Save replaces it; Save writes it, then replaces it.
  for (int button : {2, 1, 0}) {
    SetUp();
    one_clip();
    // The question is looked up at this index and not at the end of the list, because Save brings
    // up a save panel after it.
    const size_t seen = a->asks.panels.seen().size();
    press(button);
    // Replies are used in the order they are queued: first the button, then the path for the save
    // panel that a session without a path needs.
    if (button == 0) choose((home / "Kept.sesx"));
    a->new_session();
    answer();
    if (button == 0) answer();
    ASSERT_GT(a->asks.panels.seen().size(), seen);
    EXPECT_EQ(a->asks.panels.seen()[seen].buttons.size(), 3u);
    if (button == 2) {
      EXPECT_EQ(a->project.tracks.size(), 1u);
      EXPECT_EQ(a->project.tracks[0].name, "Voice");
    } else {
      // A new session starts with two tracks, so the count alone sets it apart from the old one
      // with its single track.
      ASSERT_EQ(a->project.tracks.size(), 2u);
      EXPECT_EQ(a->project.tracks[1].name, "Track 2");
      EXPECT_EQ(a->status, "New session");
      EXPECT_FALSE(a->project.path);
    }
    // Save is the last button tried, so the earlier passes cannot find a file left by it.
    EXPECT_EQ(fs::exists(home / "Kept.sesx"), button == 0);
    TearDown();
  }
  // Saved: replaced at once, at the preferences' rate.
  SetUp();
  // Differs from the fixture's 44100 so that the rate can only have come from the preferences.
  a->prefs.session_rate = 48000;
  a->new_session();
  EXPECT_TRUE(a->asks.panels.seen().empty());
  EXPECT_EQ(a->project.rate, 48000u);
  EXPECT_TRUE(a->sessions.multitrack);
  EXPECT_TRUE(a->project.undo_stack.empty());

  // Open asks too; a cancelled save panel keeps the session.
  one_clip();
  // Save is chosen in the question, then its save panel is cancelled. That must stop the whole
  // command: no open panel follows, so the save panel is the last one seen.
  press(0);
  cancel();
  a->open_session();
  answer();
  answer();
  EXPECT_EQ(a->asks.panels.seen().back().kind, platform::panels::Kind::Save);
  // The new session's two tracks and the one added by one_clip().
  EXPECT_EQ(a->project.tracks.size(), 3u);
}

TEST_F(MultiCmd, ASessionFileOpensAsASessionByEveryRoute) {
  // A session of its own, with a stretched clip and a looped one the message names.
  const std::string voice = wav("voice.wav", 44100);
  const std::string path = (home / "Route.sesx");
  // Both clips use the same 44100-frame sound. "Slow" spreads source frames 0 to 4000 over 8000 on
  // the timeline and opens with its 4000 source frames. "Round" fills 100000 frames by looping and
  // opens as one pass, 44100 frames.
  std::ofstream(path) << R"(<sesx><session sampleRate="44100"><tracks><audioTrack><trackParameters><name>Routed</name></trackParameters>)"
                         R"(<audioClip fileID="0" name="Slow" startPoint="0" endPoint="8000" sourceInPoint="0" sourceOutPoint="4000">)"
                         R"(<clipStretch/></audioClip>)"
                         R"(<audioClip fileID="0" name="Round" looped="true" startPoint="8000" endPoint="108000" sourceInPoint="0"/>)"
                         R"(</audioTrack></tracks></session>)"
                         R"(<files><file id="0" relativePath="voice.wav"/></files></sesx>)";
  struct Route {
    const char* what;
    // The mode set before the call. open_dropped is listed twice because a drop goes to the editor
    // or to the timeline according to it.
    bool multitrack;
    std::function<void(QuillonApp&, const std::string&)> go;
  };
  const Route routes[] = {
      {"file panel or command line", false, [](QuillonApp& a, const std::string& p) { a.open_paths({p}); }},
      {"scripted open", false, [](QuillonApp& a, const std::string& p) { a.open_path(p); }},
      {"dropped on the editor", false, [](QuillonApp& a, const std::string& p) { a.open_dropped({p}); }},
      {"dropped on the timeline", true, [](QuillonApp& a, const std::string& p) { a.open_dropped({p}); }},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.what);
    // Unsaved: the question comes first; Cancel keeps the session, Don't Save opens the file.
    for (int button : {2, 1}) {
      SetUp();
      one_clip();
      a->sessions.multitrack = r.multitrack;
      // one_clip() leaves a document open, so the count is compared with this one and not with
      // zero.
      const size_t docs = a->docs.size();
      press(button);
      r.go(*a, path);
      answer();
      EXPECT_EQ(a->docs.size(), docs) << "no document is made of it";
      ASSERT_FALSE(a->project.tracks.empty());
      if (button == 2) {
        EXPECT_EQ(a->project.tracks[0].name, "Voice");
        // The continue skips the TearDown at the end of the loop, so it is called here.
        TearDown();
        continue;
      }
      EXPECT_EQ(a->project.tracks[0].name, "Routed");
      EXPECT_EQ(a->status, "Session opened: " + path);
      EXPECT_TRUE(a->sessions.multitrack);
      ASSERT_EQ(a->project.tracks[0].clips.size(), 2u);
      EXPECT_EQ(a->project.tracks[0].clips[0].len, 4000u) << "its source range, unstretched";
      EXPECT_EQ(a->project.tracks[0].clips[1].len, 44100u) << "one pass of its sound";
      ASSERT_NE(shown(), nullptr);
      EXPECT_EQ(shown()->text, "Opened without their time stretch: Slow\n\nOpened without their loop: Round");
      TearDown();
    }
  }
  // Saved: no question; the sounds given with it still open as documents.
  SetUp();
  // A mixed list is sorted by kind: the session file replaces the session, the sound becomes a
  // document.
  a->open_paths({path, voice});
  answer();
  EXPECT_EQ(a->project.tracks.at(0).name, "Routed");
  EXPECT_TRUE(a->sessions.multitrack);
  ASSERT_FALSE(a->docs.empty());
  EXPECT_EQ(a->docs.back().name, "voice.wav");
}

}  // namespace

// Every clip and range command of the timeline's menu, carried out by the shell.
struct MenuCmd : MultiCmd {
  // Ids of the clip on the first track and the clip on the second, valid for the project made in
  // SetUp.
  uint64_t a_id = 0, b_id = 0;
  void SetUp() override {
    MultiCmd::SetUp();
    // Replaces the session made by the base fixture. At 48000 Hz the tests can write times as
    // whole seconds times 48000.
    a->project = multitrack::Project::empty(48000, 2, 32);
    a->project.add_track("Track 1");
    a->project.add_track("Track 2");
    audio::Buffer s;
    s.rate = 48000;
    // Eight seconds of a constant level, so the peak of both channels is 0.25; the normalizing
    // test counts on it.
    s.chans = {audio::Plane(48000 * 8, 0.25f), audio::Plane(48000 * 8, -0.25f)};
    a_id = a->project.add_clip(0, "Voice", s, 0);
    b_id = a->project.add_clip(1, "Music", s, 48000);
    // The first clip is trimmed to 3 s from frame 480, so a command that took the whole source
    // would show by its length. The second keeps all 8 s and lies at 1 s to 9 s.
    a->project.clip(a_id)->offset = 480;
    a->project.clip(a_id)->len = 48000 * 3;
    a->project.current_clip = a_id;
    a->project.selected_track = 0;
    a->sessions.multitrack = true;
  }
  // Goes through timeline_action, the way a menu choice does, and not straight to the command.
  void clip(multitrack::ClipCmd c) { a->timeline_action({multitrack::Action::Kind::Clip, uint8_t(c), 0}); }
  void range(multitrack::RangeCmd c) { a->timeline_action({multitrack::Action::Kind::Range, uint8_t(c), 0}); }
  const app::dlg::Ducking* ducking() const {
    return a->dialog ? std::get_if<app::dlg::Ducking>(&*a->dialog) : nullptr;
  }
};

TEST_F(MenuCmd, ClipCommands) {
  using C = multitrack::ClipCmd;
  // Copy and Cut: the clip's played part on the clipboard; Cut takes every selected clip.
  clip(C::Copy);
  ASSERT_TRUE(a->documents.clipboard);
  EXPECT_EQ(a->documents.clipboard->len(), 48000u * 3);
  EXPECT_EQ(a->status, "Copied: Voice");
  // The current clip is not in this list, yet Cut takes it along with the listed one.
  a->project.selected_clips = {b_id};
  clip(C::Cut);
  EXPECT_FALSE(a->project.clip(a_id));
  EXPECT_FALSE(a->project.clip(b_id));
  // Brings back the clip that the rest of the test works on; it is then made the current one
  // again.
  a->project.undo();
  a->project.current_clip = a_id;
  const size_t docs = a->docs.size();
  clip(C::CopyToNewFile);
  ASSERT_EQ(a->docs.size(), docs + 1);
  EXPECT_EQ(a->docs.back().name, "Voice.wav");
  EXPECT_EQ(a->docs.back().len(), 48000u * 3);
  EXPECT_TRUE(a->docs.back().dirty);
  // Follows the preferences, unlike clip_to_editor(), which gives 16 bits whatever they say. The
  // multitrack mode also stays on here.
  EXPECT_EQ(a->docs.back().bits, a->prefs.new_bits);
  EXPECT_TRUE(a->sessions.multitrack);
  EXPECT_EQ(a->status, "New file: Voice.wav") << "the new document's own name";
  // Split needs the playhead over the clip.
  a->project.playhead = 48000 * 6;
  // The clip covers 0 to 3 s and the playhead is at 6 s, so there is no place to split.
  clip(C::Split);
  EXPECT_EQ(a->status, "Put the playhead over the clip to split it");
  a->project.clip(a_id)->gain_db = 4;
  clip(C::ResetVolume);
  EXPECT_EQ(a->project.clip(a_id)->gain_db, 0.0f);
  EXPECT_EQ(a->project.history().first.back(), "Reset Clip Volume");
  a->project.clip(a_id)->beats = {{1000, 1}, {25000, 2}};
  a->project.clip(a_id)->tempo = 115.0f;
  clip(C::RemoveBeats);
  EXPECT_TRUE(a->project.clip(a_id)->beats.empty());
  // Only the markers go; the tempo belongs to the clip and is kept.
  EXPECT_EQ(a->project.clip(a_id)->tempo, 115.0f);
  EXPECT_EQ(a->status, "Beat markers removed from the clip");
  // Detect Beats on a clip of 1.5 s only explains.
  a->project.clip(a_id)->len = 72000;
  clip(C::DetectBeats);
  EXPECT_EQ(a->status, "The sound is too short to find a tempo (2 seconds at least)");
  EXPECT_FALSE(a->speech.beat_dlg);
  // Nothing happens without an existing current clip.
  a->project.current_clip = 999;
  a->status.clear();
  clip(C::Copy);
  EXPECT_TRUE(a->status.empty());
}

TEST_F(MenuCmd, DuckingListensToAnotherTrackThanTheClips) {
  using C = multitrack::ClipCmd;
  struct Case {
    uint64_t last;
    uint64_t clip;
    uint64_t listened;
  };
  // The last used track, unless it is the clip's own or gone.
  for (const Case c : {Case{1, 0, 1}, Case{0, 0, 1}, Case{7, 0, 1}, Case{1, 1, 0}}) {
    // Track 1 is kept for a clip on track 0. Track 0 is that clip's own and track 7 does not
    // exist, so both give way to 1. For the clip on track 1 the choice falls to 0.
    a->sessions.duck_params.listen_track = c.last;
    a->sessions.duck_params.auto_level = true;
    a->project.current_clip = c.clip == 0 ? a_id : b_id;
    clip(C::Ducking);
    ASSERT_TRUE(ducking());
    EXPECT_EQ(ducking()->params.listen_track, c.listened) << c.last << " " << c.clip;
    EXPECT_TRUE(ducking()->params.auto_level);
    // No region means that the whole clip is ducked.
    EXPECT_FALSE(ducking()->region);
  }
}

TEST_F(MenuCmd, RangeCommands) {
  using R = multitrack::RangeCmd;
  // Track index 1 from 5 s to 6 s, inside the second clip.
  a->project.range = multitrack::Range{1, 48000 * 5, 48000 * 6};
  const size_t docs = a->docs.size();
  range(R::ToNewFile);
  ASSERT_EQ(a->docs.size(), docs + 1);
  // The name is made of the track's name and the start of the range.
  EXPECT_EQ(a->docs.back().name, "Track 2 (0:05.0).wav");
  EXPECT_EQ(a->docs.back().len(), 48000u);
  EXPECT_EQ(a->status, "The selected part is a new file in the editor");
  // Ducking a part: the first clip of the range's track, the level set by hand.
  a->project.current_clip.reset();
  // Turned on so that the dialog for a part can be seen to turn it off.
  a->sessions.duck_params.auto_level = true;
  range(R::Duck);
  ASSERT_TRUE(ducking());
  EXPECT_EQ(ducking()->clip, b_id);
  EXPECT_FALSE(ducking()->params.auto_level);
  // The region is in session frames, the same numbers as the range, and is not moved by the clip's
  // start at 48000.
  EXPECT_EQ(ducking()->region, (std::pair<size_t, size_t>{48000 * 5, 48000 * 6}));
  // Counts over all tracks, so the check does not depend on which track the new clip goes to.
  auto clips = [&] {
    size_t n = 0;
    for (const multitrack::Track& t : a->project.tracks) n += t.clips.size();
    return n;
  };
  const size_t before = clips();
  range(R::ToNewClip);
  EXPECT_EQ(clips(), before + 1);
  range(R::Delete);
  EXPECT_EQ(a->playback.playing, app::Playing::Nothing);
  // Range and marks are both set so that Clear has to remove all of them. A mark left behind could
  // form a range again with the next key press.
  a->project.range = multitrack::Range{1, 0, 100};
  a->project.mark_in = 0;
  a->project.mark_out = 100;
  range(R::Clear);
  EXPECT_FALSE(a->project.range);
  EXPECT_FALSE(a->project.mark_in);
  EXPECT_FALSE(a->project.mark_out);
  // Without a range nothing happens.
  const size_t now = a->docs.size();
  range(R::ToNewFile);
  EXPECT_EQ(a->docs.size(), now);
}

TEST_F(MenuCmd, DeleteTakesTheRangeThenTheKeyframeThenTheClips) {
  // Range, keyframe and clip are all selected at once, and each delete may take only the first of
  // them in that order. The keyframe count shows that the earlier steps left the clip alone.
  a->project.clip(a_id)->keyframes = {{1000, 0.5f}, {2000, 1.0f}};
  a->project.selected_key = std::pair<uint64_t, size_t>{a_id, 0};
  a->project.range = multitrack::Range{1, 48000, 96000};
  a->multi_delete();
  EXPECT_FALSE(a->project.range);
  EXPECT_EQ(a->project.clip(a_id)->keyframes.size(), 2u);
  a->multi_delete();
  EXPECT_EQ(a->project.clip(a_id)->keyframes.size(), 1u);
  a->project.current_clip = a_id;
  a->multi_delete();
  EXPECT_FALSE(a->project.clip(a_id));
}

TEST_F(MenuCmd, SelectNoneLeavesNothingForDeleteAndTheMarkKeysSelectARange) {
  // A keyframe, the current clip and a further selected clip: whatever Deselect forgot would be
  // lost to the Delete that follows.
  a->project.clip(a_id)->keyframes = {{1000, 0.5f}, {2000, 1.0f}};
  a->project.selected_key = std::pair<uint64_t, size_t>{a_id, 0};
  a->project.selected_clips = {b_id};
  a->key_action(prefs::Action::Deselect);
  EXPECT_FALSE(a->project.current_clip);
  EXPECT_TRUE(a->project.selected_clips.empty());
  EXPECT_FALSE(a->project.selected_key);
  a->key_action(prefs::Action::Delete);
  // Fatal, because the clip is read through this pointer just below.
  ASSERT_TRUE(a->project.clip(a_id));
  EXPECT_TRUE(a->project.clip(b_id));
  EXPECT_EQ(a->project.clip(a_id)->keyframes.size(), 2u) << "nothing was left selected to delete";

  // In and Out at the playhead make the range on the selected track.
  a->project.selected_track = 1;
  a->project.playhead = 48000;
  a->key_action(prefs::Action::MarkIn);
  a->project.playhead = 96000;
  // The second mark completes the range, on the selected track. 96000 frames at 48000 Hz are the 2
  // s that the status shows.
  a->key_action(prefs::Action::MarkOut);
  ASSERT_TRUE(a->project.range);
  EXPECT_EQ(a->project.range->track, 1u);
  EXPECT_EQ(a->project.range->start, 48000u);
  EXPECT_EQ(a->project.range->end, 96000u);
  EXPECT_EQ(a->status, "Out: " + wave::fmt_time(2.0));
}

TEST_F(MenuCmd, TheEditBarNormalizesAClipToThePreferredLevelAsItsMenuDoes) {
  a->prefs.normalize_db = -3.0f;
  a->edit_bar_cmd(bars::Cmd::Normalize);
  const float from_bar = a->project.clip(a_id)->gain_db;
  // Back to 0 so that the menu's command starts from the same state as the bar's did.
  a->project.clip(a_id)->gain_db = 0;
  clip(multitrack::ClipCmd::Normalize);
  EXPECT_FLOAT_EQ(a->project.clip(a_id)->gain_db, from_bar);
  // The peak of 0.25 is about -12.04 dB, so reaching -3 dB takes a gain of about 9.04 dB.
  EXPECT_NEAR(from_bar, -3.0f - 20.0f * std::log10(0.25f), 1e-4);
}

// A long clip's source is made on the work thread from the clipboard where it
// is, and lands as the paste of a short one does, at the command's playhead.
TEST_F(MultiCmd, ALongClipIsPastedFromBehindTheProgressWindowAsAShortOneIs) {
  a->sessions.multitrack = true;
  const audio::Buffer clip = fixtures::ramp(3, 30000, 48000);  // to the session's rate and two channels
  // The expected result, built by direct calls on a copy of the project, to be compared with what
  // the background paste lands.
  multitrack::Project want = a->project;
  want.add_track("Track 1");
  // Taken after the track is added, so undoing the paste removes the clip and leaves the track, as
  // the end of the test checks.
  want.snapshot_as("Paste");
  want.add_clip_part(0, "Pasted", clip, 700, 0, clip.len());
  a->project.playhead = 700;
  a->documents.clipboard = clip;
  // Lowered to 4096 bytes so that this sound counts as long; one channel of 30000 floats is
  // already 120000 bytes.
  a->long_work.land_bytes = 1 << 12;
  // The same address afterwards shows that the samples stayed where they were; comparing values
  // alone could not tell them from a copy.
  const float* planes = a->documents.clipboard->chans[0].data();
  a->paste();
  ASSERT_TRUE(a->long_work.work) << "the sound is made off the interface thread";
  EXPECT_TRUE(a->project.tracks.empty()) << "nothing lands before the work is over";
  // The clip enters the project here, when the finished work is collected, and not in paste().
  ASSERT_TRUE(a->poll_work(true));
  ASSERT_TRUE(a->documents.clipboard);
  EXPECT_EQ(a->documents.clipboard->chans[0].data(), planes) << "the clipboard was not copied to be read";
  EXPECT_TRUE(*a->documents.clipboard == clip);
  ASSERT_EQ(a->project.tracks.size(), 1u);
  ASSERT_EQ(a->project.tracks[0].clips.size(), 1u);
  const multitrack::Clip &got = a->project.tracks[0].clips[0], &ref = want.tracks[0].clips[0];
  EXPECT_EQ(std::tie(got.name, got.start, got.offset, got.len), std::tie(ref.name, ref.start, ref.offset, ref.len));
  EXPECT_TRUE(got.source->buf == ref.source->buf);
  EXPECT_TRUE(got.source->peaks == ref.source->peaks);
  EXPECT_EQ(a->project.current_clip, got.id);
  EXPECT_EQ(last_undo(), "Paste");
  a->undo();
  EXPECT_TRUE(a->project.tracks[0].clips.empty());
}

// A session with long sounds is written behind the progress window from a copy
// that shares them, and counts as saved at the revision it was written at.
TEST_F(MultiCmd, ALongSessionIsSavedFromBehindTheProgressWindow) {
  one_clip();
  // 1024 bytes, far less than the 4410 frames of the clip, so the save goes to the work thread.
  a->long_work.land_bytes = 1 << 10;
  const std::string dest = home / "long.sesx";
  // With a path set a plain save opens no panel and goes straight to writing.
  a->project.path = dest;
  const size_t steps = a->project.undo_stack.size();
  a->save_session(false);
  ASSERT_TRUE(a->long_work.work) << "the files are written off the interface thread";
  // Starting the work is not saving: the session counts as unsaved until the finished work is
  // collected.
  EXPECT_TRUE(a->project.unsaved());
  ASSERT_TRUE(a->poll_work(true));
  EXPECT_FALSE(a->project.unsaved());
  EXPECT_EQ(a->status, "Session saved: " + dest);
  EXPECT_EQ(a->project.undo_stack.size(), steps) << "the history stays";
  // Read back from the disk, since the status and the saved mark alone would not prove that the
  // audio was written.
  Result<session::Opened> back = session::load(dest, 44100);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->project.tracks.size(), a->project.tracks.size());
  ASSERT_EQ(back->project.tracks[0].clips.size(), 1u);
  EXPECT_TRUE(back->project.tracks[0].clips[0].source->buf == a->project.tracks[0].clips[0].source->buf);
}
