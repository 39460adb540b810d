// The Music Source Separation and Voice Activity Detection dialogs: openers, the
// bodies drawn in a headless frame, the silence actions and the stems session.
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "app_fixture.h"
#include "../support/drawn_text.h"
#include "../support/gui_headless.h"
#include "headless_app.h"
#include "../support/screenshots.h"
#include "fx/fx_widgets.h"
#include "../speech/job_wait.h"
#include "../speech/model_builder.h"
#include "speech/vad.h"

namespace {

namespace fs = std::filesystem;
using fx_app::speech_dlg::Separate;
using fx_app::speech_dlg::Vad;
using Ranges = std::vector<std::pair<size_t, size_t>>;
using Do = fx_app::SpeechRequests::SilenceAction::Do;

// Inherits every lambda given to it and brings in all their call operators, so std::visit picks a
// branch by normal overload resolution. A lambda taking the exact type wins over a generic one,
// which makes a final [](auto&) the branch for the remaining dialog kinds.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Drives the dialogs in two ways. act() calls the silence action directly with the open dialog's
// result, while frame() draws the dialog's body and keeps the requests it records without carrying
// them out. A test can thus press a button and look at its request with the documents left as they
// were.
struct Dlgs : headless::WithGui {
  std::vector<fx_app::SpeechRequests> asked;  // every frame's requests
  // Handed to the bodies as their sign that a job is running, so the greyed states can be drawn
  // without starting one.
  bool job_runs = false;

  // A 1 s sound at 8000 Hz, louder in its second half.
  editor::Doc& interview(std::string name = "interview.wav") {
    editor::Doc& d = add_doc(std::move(name), 2, 8000, 8000);
    for (auto& ch : d.buf.chans)
      for (size_t i = 4000; i < 8000; ++i) ch[i] = 0.8f;
    // The samples were written straight into the buffer, so the peaks are built again to match
    // them.
    d.peaks = wave::Peaks::build(d.buf);
    return d;
  }
  // Opens the dialog afresh, which records the document's present id and revision, and then puts a
  // result in it as if a detection had just ended. The document must hold sound: the opener
  // refuses an empty one, and the std::get below would then find no Vad dialog.
  Vad& vad_with(size_t doc, Ranges silences) {
    a->open_vad(doc);
    Vad& v = std::get<Vad>(*a->speech.speech_dlg);
    v.silences = std::move(silences);
    return v;
  }
  // Null both when no dialog is open and when the open one is of another kind.
  Vad* vad() { return a->speech.speech_dlg ? std::get_if<Vad>(&*a->speech.speech_dlg) : nullptr; }
  // Needs an open Vad dialog, and for every action but ClearMarks a result in it, since the
  // silences are dereferenced. The ranges are copied into the request before the call, so the
  // action may drop the result or close the dialog while it works.
  void act(Do action) {
    const Vad& v = *vad();
    a->silence_action({v.doc, action, action == Do::ClearMarks ? Ranges{} : *v.silences}, a->speech.speech_dlg);
  }

  // With this set, a click is carried out by the application and can start a real job. Such frames
  // add nothing to `asked` and pay no heed to job_runs.
  bool cycle = false;  // frames run the application's own speech window

  // One frame of the open dialog's body in a window, its requests kept.
  void frame() {
    fx_app::SpeechRequests rq;
    ImGui::NewFrame();
    if (cycle) {
      a->speech_windows();
      ImGui::Render();
      return;
    }
    // The place is set on every frame, so a text found in one frame is still there when the next
    // frames click on it.
    ImGui::SetNextWindowPos(ImVec2(20, 20));
    ImGui::Begin("speechwin", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
    // With no dialog open the window is drawn empty, and the frame still adds a record without
    // requests to `asked`.
    if (a->speech.speech_dlg)
      std::visit(Overload{[&](Separate& s) { a->separate_body(s, job_runs, rq); },
                          [&](Vad& v) { a->vad_body(v, job_runs, rq); }, [](auto&) {}},
                 *a->speech.speech_dlg);
    ImGui::End();
    ImGui::Render();
    asked.push_back(std::move(rq));
  }
  // A click is spread over several frames and the request turns up in only some of their records,
  // so the whole list is searched. Tests clear `asked` before a click to leave out older requests.
  template <class P>
  bool any_asked(P pred) const {
    return std::any_of(asked.begin(), asked.end(), pred);
  }
  // Two frames: a window takes its new size one frame late.
  std::optional<drawn::Run> shown(std::string_view text) {
    frame();
    frame();
    return drawn::find(text);
  }
  // The run that is exactly `text` (a button's label, not a note that names it).
  std::optional<drawn::Run> label(std::string_view text) {
    frame();
    frame();
    // The drawn runs hold their text squeezed, so the wanted text is squeezed too before the two
    // are compared.
    const std::string want = drawn::squeeze(text);
    for (const drawn::Run& r : drawn::runs())
      if (r.text == want) return r;
    return std::nullopt;
  }
  // False means only that the text is not drawn. A greyed button still has its label, so a press
  // on it returns true, and the test has to look at the requests to learn whether anything
  // happened.
  bool click_text(std::string_view text) {
    std::optional<drawn::Run> r = label(text);
    if (!r) return false;
    headless::click_at(r->center(), [&] { frame(); });
    // The pointer is parked outside the window and one more frame drawn, so no hover is left over
    // for the next lookup.
    ImGui::GetIO().MousePos = ImVec2(-1, -1);
    frame();
    return true;
  }
  // Drags a row's slider, found by its left caption, far to one side.
  bool drag_slider(std::string_view left_caption, bool to_right) {
    std::optional<drawn::Run> cap = label(left_caption);
    if (!cap) return false;
    ImGuiIO& io = ImGui::GetIO();
    // The caption stands below its slider. The point is 30 to the right of the caption's left edge
    // and, going up, one item spacing plus 10 above its top, which lands on the slider itself.
    const ImVec2 at(cap->min.x + 30, cap->min.y - ImGui::GetStyle().ItemSpacing.y - 10);
    io.MousePos = at;
    // Hover, press, move and release each get a frame of their own, because ImGui reads the mouse
    // once a frame and must see the press over the slider before it follows the drag.
    frame();
    io.MouseDown[0] = true;
    frame();
    // 600 points is far past either end of the slider, so the value stops at its limit and the
    // tests can expect exact numbers.
    io.MousePos = ImVec2(to_right ? at.x + 600 : at.x - 600, at.y);
    frame();
    io.MouseDown[0] = false;
    frame();
    io.MousePos = ImVec2(-1, -1);
    return true;
  }
};

// ---------------------------------------------------------------- openers

TEST_F(Dlgs, OpenersNeedASoundAndStartFresh) {
  // Another dialog is open beforehand, to show that an opener which fails does not close or
  // replace it.
  a->speech.speech_dlg = fx_app::speech_dlg::Models{};
  a->open_vad(0);
  a->dialog.reset();  // dismissed: failures that come together share one message
  a->open_separation(0);
  ASSERT_TRUE(a->dialog);
  EXPECT_EQ(std::get<app::dlg::Message>(*a->dialog).text, "Open a song first.");
  EXPECT_TRUE(std::holds_alternative<fx_app::speech_dlg::Models>(*a->speech.speech_dlg)) << "the open dialog stays";
  // A document with a channel but no frames counts as no sound, and the voice dialog then asks for
  // a sound where the separation asks for a song.
  add_doc("empty.wav", 1, 0);
  i18n::LANG = i18n::Lang::Fr;
  a->dialog.reset();
  a->open_vad(0);
  EXPECT_EQ(std::get<app::dlg::Message>(*a->dialog).text, "Ouvrez ou enregistrez d’abord un son.");
  i18n::LANG = i18n::Lang::En;

  editor::Doc& d = interview();
  // The empty document keeps index 0, so the dialogs open for index 1. This uneven choice of stems
  // must come back in the dialog, which starts from the application's kept choice.
  a->speech.stems = {false, true, false, true};
  a->open_separation(1);
  const Separate& s = std::get<Separate>(*a->speech.speech_dlg);
  EXPECT_EQ(s.doc, 1u);
  EXPECT_EQ(s.method, speech::Separator::BuiltIn) << "Demucs is not installed here";
  EXPECT_EQ(s.stems, a->speech.stems);
  EXPECT_TRUE(s.new_session);

  vad_with(1, Ranges{{0, 10}});
  a->open_vad(1);
  const Vad& v = std::get<Vad>(*a->speech.speech_dlg);
  EXPECT_FALSE(v.silences) << "a new opening forgets the last result";
  // The id and the revision are what later tells whether a detection still belongs to the sound,
  // so they are taken at the opening.
  EXPECT_EQ(v.doc_id, d.id);
  EXPECT_EQ(v.revision, d.revision);
  EXPECT_FLOAT_EQ(v.settings.threshold, 0.5f);
  EXPECT_EQ(v.settings.min_silence_ms, 300);
  EXPECT_EQ(v.settings.min_speech_ms, 250);
  EXPECT_EQ(v.settings.pad_ms, 80);
}

// ---------------------------------------------------------------- silence actions

TEST_F(Dlgs, SilenceActionsOnTheFile) {
  editor::Doc& d = interview();
  // Two silences of 1000 frames each: of the 8000 frames a deletion leaves 6000.
  const Ranges sil{{0, 1000}, {6000, 7000}};
  vad_with(0, sil);
  // The current index points at no document and the multitrack is showing, so marking has to bring
  // both back to the dialog's file.
  a->cur = 5;
  a->sessions.multitrack = true;
  act(Do::Mark);
  EXPECT_EQ(a->docs[0].silences, sil);
  EXPECT_EQ(a->cur, 0u);
  EXPECT_FALSE(a->sessions.multitrack);

  act(Do::ClearMarks);
  EXPECT_TRUE(a->docs[0].silences.empty());
  EXPECT_TRUE(vad()->silences) << "Clear Marks keeps the dialog's result";

  editor::View& view = a->view_of(d);
  // The view starts deep in the sound with `fitted` set, so that both resets after the deletion
  // can be seen.
  view = {5000, 10, true};
  // Playback is started so that the deletion has something to stop.
  a->start_play();
  act(Do::DeleteAll);
  EXPECT_EQ(a->playback.playing, app::Playing::Nothing);
  EXPECT_EQ(d.len(), 6000u);
  EXPECT_EQ(view.view_start, 0.0) << "the shorter sound is shown whole";
  EXPECT_FALSE(view.fitted);
  ASSERT_EQ(d.undo_stack.size(), 1u);
  EXPECT_EQ(d.undo_stack.back().label, "Delete Silences");
  EXPECT_FALSE(vad()->silences) << "back to Detect Speech";
  EXPECT_EQ(a->status, "Silences deleted");
  EXPECT_TRUE(label("Detect Speech"));
  EXPECT_TRUE(drawn::shows("Press Detect Speech to find the silences"));
  // Kept as the reference for the second half of the test, where the same silences are deleted on
  // the work thread.
  const audio::Buffer without = d.buf;
  d.undo();
  EXPECT_EQ(d.len(), 8000u);

  // A long sound's silences are taken out on the work thread, to the same samples.
  a->long_work.land_bytes = 0;
  // The first deletion took the result away and the undo changed the sound again, so the dialog is
  // opened anew for the sound as it is now.
  vad_with(0, sil);
  view = {5000, 10, true};
  act(Do::DeleteAll);
  ASSERT_TRUE(a->long_work.work) << "behind the progress window";
  EXPECT_TRUE(vad()->silences) << "kept until the result lands";
  // One poll with true is enough for the result to land; until then the document and the dialog
  // keep their state.
  a->poll_work(true);
  EXPECT_TRUE(d.buf == without);
  EXPECT_TRUE(d.peaks == wave::Peaks::build(without));
  EXPECT_EQ(view.view_start, 0.0);
  EXPECT_FALSE(view.fitted);
  EXPECT_EQ(d.undo_stack.back().label, "Delete Silences");
  EXPECT_FALSE(vad()->silences);
  EXPECT_EQ(a->status, "Silences deleted");
  d.undo();
  EXPECT_EQ(d.len(), 8000u);
}

// Both ways of making a copy leave the source document alone. They differ in the dialog: it stays
// open after a copy goes to the editor and closes after one goes to the multitrack.
TEST_F(Dlgs, TrimmedCopyInTheEditorAndTheMultitrack) {
  interview();
  const Ranges sil{{0, 1000}, {6000, 7000}};
  vad_with(0, sil);
  act(Do::OpenInEditor);
  ASSERT_EQ(a->docs.size(), 2u);
  EXPECT_EQ(a->docs[1].name, "interview (trimmed).wav");
  EXPECT_EQ(a->docs[1].len(), 6000u);
  EXPECT_EQ(a->docs[1].buf.rate, 8000u);
  EXPECT_FALSE(a->docs[1].path);
  EXPECT_EQ(a->docs[1].peaks, wave::Peaks::build(a->docs[1].buf));
  EXPECT_EQ(a->cur, 1u);
  EXPECT_EQ(a->docs[0].len(), 8000u) << "the file itself is untouched";
  ASSERT_TRUE(vad()) << "the dialog stays open";

  // The selected track is taken only when it is empty.
  struct Case {
    bool selected_empty;
    size_t tracks_after;
    size_t target;
  };
  // Two tracks exist and index 1 is selected. Empty, it takes the clip and the count stays at 2.
  // With a clip on it, a third track is added at index 2 and gets the copy's name.
  for (const Case& c : {Case{true, 2, 1}, Case{false, 3, 2}}) {
    a->project = multitrack::Project::empty(44100, 2, 32);
    a->project.add_track("Track 1");
    a->project.add_track("Track 2");
    a->project.selected_track = 1;
    if (!c.selected_empty) a->project.add_clip(1, "busy", a->docs[0].buf, 0);
    // The playhead stands away from zero, so the clip's start shows that the copy goes in at the
    // playhead and not at the beginning.
    a->project.playhead = 44100;
    a->sessions.timeline_view.fitted = true;
    a->sessions.multitrack = false;
    // The action closes the dialog, so each round opens it again.
    vad_with(0, sil);
    act(Do::AddToMultitrack);
    ASSERT_EQ(a->project.tracks.size(), c.tracks_after) << c.selected_empty;
    const multitrack::Track& t = a->project.tracks[c.target];
    if (!c.selected_empty) {
      EXPECT_EQ(t.name, "interview (trimmed)");
    }
    ASSERT_EQ(t.clips.size(), 1u);
    EXPECT_EQ(t.clips[0].name, "interview (trimmed)");
    EXPECT_EQ(t.clips[0].start, 44100u);
    // The copy is resampled to the session's rate: 6000 × 44100 / 8000 = 33075 frames, which is
    // 0.75 s at either rate.
    EXPECT_EQ(t.clips[0].len, 6000u * 44100 / 8000);
    EXPECT_EQ(a->project.history().first.back(), "Add Trimmed Copy");
    EXPECT_TRUE(a->sessions.multitrack);
    EXPECT_FALSE(a->sessions.timeline_view.fitted);
    EXPECT_EQ(a->status, "Trimmed copy added to the multitrack");
    EXPECT_FALSE(a->speech.speech_dlg) << "the dialog closes";
  }
}

TEST_F(Dlgs, SaveAsWritesASixteenBitTrimmedCopy) {
  interview();
  const Ranges sil{{0, 1000}, {6000, 7000}};
  vad_with(0, sil);
  // The reply is set before the action asks for its panel, and answer() lets it arrive. Between
  // the two, the test can look at the panel that was asked for.
  cancel();
  act(Do::SaveAs);
  ASSERT_EQ(a->asks.panels.seen().size(), 1u);
  EXPECT_EQ(a->asks.panels.seen()[0].kind, platform::panels::Kind::Save);
  EXPECT_EQ(a->asks.panels.seen()[0].name, "interview (trimmed).wav");
  EXPECT_EQ(a->asks.panels.seen()[0].filters.at(0).exts, std::vector<std::string>{"wav"});
  answer();
  EXPECT_TRUE(vad()) << "a cancelled panel changes nothing";

  // A folder that does not exist: the error is shown and the dialog stays.
  choose(home / "nowhere/x.wav");
  act(Do::SaveAs);
  answer();
  ASSERT_TRUE(a->dialog);
  EXPECT_TRUE(std::holds_alternative<app::dlg::Message>(*a->dialog));
  EXPECT_TRUE(vad());

  const std::string out = home / "out.wav";
  choose(out);
  act(Do::SaveAs);
  answer();
  EXPECT_EQ(a->status, "Saved: " + out);
  EXPECT_FALSE(a->speech.speech_dlg) << "the dialog closes";
  const std::vector<uint8_t> bytes = fixtures::read_file(out);
  // A plain PCM WAV header takes 44 bytes, so a longer file also holds samples. Bytes 34 and 35 of
  // that header are the bits per sample, low byte first.
  ASSERT_GT(bytes.size(), 44u);
  EXPECT_EQ(bytes[34], 16) << "16-bit samples";
  auto back = audio::load_buffer(out);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->len(), 8000u - 2000u);
  EXPECT_EQ(back->channels(), 2u);
  EXPECT_EQ(a->docs[0].len(), 8000u);
}

// A long sound's trimmed copies are made, and saved, on the work thread behind the
// progress window: stopped there, nothing is opened, offered, added or written.
TEST_F(Dlgs, LongTrimmedCopiesAreMadeBehindTheProgressWindow) {
  interview();
  const Ranges sil{{0, 1000}, {6000, 7000}};
  // The expected samples are made directly here, for comparison with what the work thread
  // delivers.
  const audio::Buffer want = audio::remove_ranges(a->docs[0].buf, sil);
  const std::string out = home / "long.wav";
  // With a limit of zero even this one-second sound is handled as a long one.
  a->long_work.land_bytes = 0;
  for (Do action : {Do::OpenInEditor, Do::SaveAs, Do::AddToMultitrack}) {
    SCOPED_TRACE(int(action));
    // Holds the work at its first step until the test lets it go. Without the gate so short a job
    // could end before the stop reaches it, and the test would pass or fail by chance.
    std::promise<void> pressed;
    // A shared future can be copied into the stored hook, which a plain future cannot. Once the
    // promise is set, each further wait returns at once, so later steps run through.
    std::shared_future<void> gate = pressed.get_future().share();
    a->long_work.work_step = [gate](double) { gate.wait(); };
    vad_with(0, sil);
    act(action);
    ASSERT_TRUE(a->long_work.work) << "off the interface thread";
    // The order matters: the stop is asked for while the work is held, then the gate opens, and
    // only then is the result polled. Opening the gate first could let the work finish, and
    // waiting for it while the gate is shut would never end.
    a->stop_work();
    pressed.set_value();
    a->poll_work(true);
    EXPECT_EQ(a->status, "Stopped");
    EXPECT_EQ(a->docs.size(), 1u);
    EXPECT_TRUE(a->asks.panels.seen().empty());
    // The session may start with no track at all or with one empty track, and both count as
    // nothing added.
    EXPECT_TRUE(a->project.tracks.empty() || a->project.tracks[0].clips.empty());
    EXPECT_TRUE(vad());
  }
  a->long_work.work_step = nullptr;

  vad_with(0, sil);
  act(Do::OpenInEditor);
  ASSERT_TRUE(a->long_work.work);
  a->poll_work(true);
  ASSERT_EQ(a->docs.size(), 2u);
  EXPECT_EQ(a->docs[1].name, "interview (trimmed).wav");
  EXPECT_TRUE(a->docs[1].buf == want);
  EXPECT_TRUE(a->docs[1].peaks == wave::Peaks::build(want));
  // The copy exists only in memory, so it counts as having unsaved changes from the start.
  EXPECT_TRUE(a->docs[1].dirty);
  EXPECT_EQ(a->cur, 1u);

  choose(out);
  vad_with(0, sil);
  // Saving takes two pieces of work. The first poll lands the trimmed copy and asks for the panel;
  // poll_panels takes the chosen path and starts the writing; the second poll ends it. Before that
  // last poll there is no file.
  act(Do::SaveAs);
  ASSERT_TRUE(a->long_work.work);
  a->poll_work(true);
  ASSERT_EQ(a->asks.panels.seen().size(), 1u) << "the panel once the copy is made";
  a->poll_panels();
  ASSERT_TRUE(a->long_work.work) << "written off the interface thread";
  EXPECT_FALSE(fs::exists(out));
  a->poll_work(true);
  EXPECT_EQ(a->status, "Saved: " + out);
  EXPECT_FALSE(a->speech.speech_dlg);
  auto back = audio::load_buffer(out);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->len(), want.len());

  // A session with no tracks: the action has to add the one that takes the clip, and does so only
  // when the work lands.
  a->project = multitrack::Project::empty(44100, 2, 32);
  vad_with(0, sil);
  act(Do::AddToMultitrack);
  ASSERT_TRUE(a->long_work.work);
  EXPECT_TRUE(a->project.tracks.empty());
  a->poll_work(true);
  ASSERT_EQ(a->project.tracks.size(), 1u);
  ASSERT_EQ(a->project.tracks[0].clips.size(), 1u);
  const multitrack::Clip& c = a->project.tracks[0].clips[0];
  EXPECT_EQ(c.name, "interview (trimmed)");
  // The clip's source is at the session's 44100 Hz while `want` is at 8000 Hz, so `want` goes
  // through make_source before the samples are compared.
  EXPECT_TRUE(c.source->buf == a->project.make_source(want)->buf);
  EXPECT_EQ(a->project.history().first.back(), "Add Trimmed Copy");
  EXPECT_EQ(a->status, "Trimmed copy added to the multitrack");
  EXPECT_TRUE(a->sessions.multitrack);
  EXPECT_FALSE(a->speech.speech_dlg) << "the dialog closes";
}

// A name typed without an extension gets ".wav"; the panel asked about the name as
// typed, so a file that the added extension names is asked about before it goes.
TEST_F(Dlgs, SaveAsAddsTheExtensionAndAsksBeforeReplacing) {
  interview();
  // Takes out 1000 frames, so the first file holds 7000. The rounds below take out 3000, so the
  // length of the file, 5000 or 7000, tells which version is on the disk.
  vad_with(0, {{0, 1000}});
  choose(home / "cut");
  act(Do::SaveAs);
  answer();
  const std::string out = home / "cut.wav";
  EXPECT_FALSE(fs::exists(home / "cut"));
  ASSERT_TRUE(fs::exists(out));
  EXPECT_EQ(a->status, "Saved: " + out);
  const std::vector<uint8_t> first = fixtures::read_file(out);

  // No comes first, while the file still has its first bytes. The Yes round replaces it, after
  // which the comparison with `first` could no longer hold.
  for (int button : {1, 0}) {
    SCOPED_TRACE(button == 0 ? "Yes" : "No");
    vad_with(0, {{0, 3000}});
    // Cleared so that an empty status after No shows that nothing was reported as saved.
    a->status.clear();
    choose(home / "cut");
    // Two replies wait in turn: the path for the save panel, then the button for the question that
    // the added extension brings up.
    press(button);
    act(Do::SaveAs);
    answer();  // the save panel
    ASSERT_EQ(a->asks.panels.seen().back().kind, platform::panels::Kind::Message);
    EXPECT_EQ(a->asks.panels.seen().back().text, out + "\nalready exists. Replace it?");
    EXPECT_EQ(fixtures::read_file(out), first) << "nothing is written while the question shows";
    answer();  // the question
    auto back = audio::load_buffer(out);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->len(), button == 0 ? 5000u : 7000u);
    EXPECT_EQ(a->status, button == 0 ? "Saved: " + out : "");
    EXPECT_EQ(vad() != nullptr, button == 1) << "No leaves the dialog open";
  }
  EXPECT_FALSE(a->asks.panel_ask);
}

// The silences belong to the sound they were found in.
TEST_F(Dlgs, SilencesOfAChangedSoundAreDropped) {
  const Ranges sil{{0, 1000}};
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The two ways a result goes stale. An edit keeps the document's id but changes its revision.
  // Closing an earlier document keeps the index valid but puts another document there, of the same
  // length and with an id that does not match.
  const Case cases[] = {
      {"edited", [&] { a->docs[1].apply(0, 0.5f); }},
      {"an earlier document closed", [&] {
         a->cur = 0;
         a->close_doc();  // "c.wav" moves to the dialog's index
       }},
  };
  for (const Case& c : cases) {
    for (Do action : {Do::Mark, Do::DeleteAll, Do::OpenInEditor, Do::SaveAs, Do::AddToMultitrack}) {
      // Each round starts from three new documents, since the change made in the last one edited
      // or closed some of them.
      a->docs.clear();
      for (const char* n : {"a.wav", "b.wav", "c.wav"}) interview(n);
      vad_with(1, sil);
      c.change();
      // Taken after the change and before the action, so that only what the action itself does
      // would show up as a difference.
      const size_t docs = a->docs.size(), len = a->docs[1].len(), steps = a->docs[1].undo_stack.size();
      const size_t tracks = a->project.tracks.size();
      act(action);
      const std::string at = fmt::format("{}, action {}", c.what, int(action));
      EXPECT_EQ(a->docs.size(), docs) << at;
      EXPECT_EQ(a->docs[1].len(), len) << at;
      EXPECT_EQ(a->docs[1].undo_stack.size(), steps) << at;
      EXPECT_TRUE(a->docs[1].silences.empty()) << at;
      EXPECT_EQ(a->project.tracks.size(), tracks) << at;
      EXPECT_TRUE(a->asks.panels.seen().empty()) << at;
      ASSERT_TRUE(vad()) << at;
      EXPECT_FALSE(vad()->silences) << at << ": back to Detect Speech";
      EXPECT_EQ(a->status, "The sound has changed since the detection: detect the silences again.") << at;
    }
  }
  // Clear Marks still works: it only takes marks away.
  vad_with(1, sil);
  // The marks are put on by hand and the revision raised, so the result is as stale as in the
  // rounds above, and still the marks go and the result stays.
  a->docs[1].silences = sil;
  a->docs[1].revision++;
  act(Do::ClearMarks);
  EXPECT_TRUE(a->docs[1].silences.empty());
  EXPECT_TRUE(vad()->silences);

  i18n::LANG = i18n::Lang::Fr;
  // Clearing the marks left the result in the dialog, so act() can read the ranges again. The
  // raised revision then makes this deletion refuse with the French text.
  act(Do::DeleteAll);
  EXPECT_EQ(a->status, "Le son a changé depuis la détection : détectez de nouveau les silences.");
}

TEST_F(Dlgs, DetectionResultsGoOnlyToTheirDocumentsDialog) {
  interview("a.wav");
  interview("b.wav");
  // Speech from 0.25 s to 0.5 s is frames 2000 to 4000 at 8000 Hz. The silences are what lies
  // around it: 0 to 2000 and 4000 to 8000.
  const std::any speech_at = speech::result::Ranges{{{0.25, 0.5}}};
  // Hands in a result as if a job begun at this revision of the document had ended, without
  // running a detection.
  auto finish = [&](const editor::Doc& d, uint64_t revision) {
    a->apply_job(fx_app::job::Vad{1, d.id, revision}, std::nullopt, speech_at);
  };
  const Ranges want{{0, 2000}, {4000, 8000}};

  a->open_vad(0);
  finish(a->docs[1], a->docs[1].revision);
  EXPECT_FALSE(vad()->silences) << "the dialog is another document's";

  a->open_vad(1);
  // The revision is read before the edit, as a job notes it when it starts. The edit raises the
  // document's own, so the two differ when the result comes in.
  const uint64_t at_start = a->docs[1].revision;
  a->docs[1].apply(0, 0.5f);  // edited while the job ran
  finish(a->docs[1], at_start);
  EXPECT_FALSE(vad()->silences);
  EXPECT_EQ(a->status, "The sound has changed since the detection: detect the silences again.");

  a->open_vad(1);
  finish(a->docs[1], a->docs[1].revision);
  ASSERT_TRUE(vad()->silences);
  EXPECT_EQ(*vad()->silences, want);
  EXPECT_EQ(vad()->doc_id, a->docs[1].id);
  EXPECT_EQ(vad()->revision, a->docs[1].revision);
  // The silences cover 2000 + 4000 of the 8000 frames, so only the 2000 frames of speech are left.
  act(Do::DeleteAll);
  EXPECT_EQ(a->docs[1].len(), 2000u) << "the fresh result acts";
}

// ---------------------------------------------------------------- the Vad body

TEST_F(Dlgs, VadBodyShowsTheSummaryAndRecordsItsButtons) {
  // The sound is 15 s long. The demonstration silences last 1 s, 1.5 s and 1 s, together 3.5 s or
  // 23.3 % of it, which the summary rounds to 23 %.
  editor::Doc& d = add_doc("s15.wav", 1, 15 * 8000, 8000);
  a->open_vad(0);
  frame();
  frame();
  EXPECT_TRUE(drawn::shows("Press Detect Speech to find the silences"));
  EXPECT_FALSE(drawn::shows("Mark Silences"));
  ASSERT_TRUE(click_text("Detect Speech"));
  ASSERT_TRUE(any_asked([&](const auto& rq) { return rq.detect && rq.detect->first == 0; }));

  a->demo_silences();
  const std::optional<drawn::Run> sum = shown("3 silences found — 3.5 s (23 %). Red: silences.");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->col, IM_COL32(120, 220, 150, 255));
  EXPECT_TRUE(drawn::shows("Detect Again"));
  const std::pair<const char*, Do> buttons[] = {{"Mark Silences", Do::Mark},
                                                {"Clear Marks", Do::ClearMarks},
                                                {"Delete All Silences", Do::DeleteAll},
                                                {"Open in the Editor", Do::OpenInEditor},
                                                {"Add to Multitrack", Do::AddToMultitrack},
                                                {"Save As…", Do::SaveAs}};
  for (auto [label, action] : buttons) {
    // The requests are only recorded, never carried out, so the result stays in the dialog and all
    // the buttons can be pressed one after another.
    asked.clear();
    ASSERT_TRUE(click_text(label)) << label;
    ASSERT_TRUE(any_asked([&](const auto& rq) { return rq.silence.has_value(); })) << label;
    const auto& rq = *std::find_if(asked.begin(), asked.end(), [](const auto& r) { return r.silence.has_value(); });
    EXPECT_EQ(rq.silence->action, action) << label;
    EXPECT_EQ(rq.silence->ranges, action == Do::ClearMarks ? Ranges{} : *vad()->silences) << label;
  }
  // While a job runs, Detect Again records nothing.
  job_runs = true;
  asked.clear();
  ASSERT_TRUE(click_text("Detect Again"));
  EXPECT_FALSE(any_asked([](const auto& rq) { return rq.detect.has_value(); }));
  job_runs = false;
  asked.clear();
  ASSERT_TRUE(click_text("Close"));
  EXPECT_TRUE(any_asked([](const auto& rq) { return rq.close; }));
  EXPECT_EQ(d.len(), 15u * 8000) << "drawing changes nothing";
  // The row widths are the dialog's own only while it draws.
  EXPECT_EQ(fx_ui::row_widths(), (std::pair{110.0f, 290.0f}));
}

// The slider shows a sensitivity while the setting holds a threshold, and the one is 1 less the
// other: 90 % gives 0.10 and 5 % gives 0.95. These are the ends of the slider, so the threshold
// stays between them.
TEST_F(Dlgs, SensitivityMapsToTheThreshold) {
  add_doc("talk.wav", 1, 8000, 8000);
  a->open_vad(0);
  frame();
  frame();
  EXPECT_TRUE(drawn::shows("Loud speech"));
  ASSERT_TRUE(drag_slider("Loud speech", true));
  EXPECT_NEAR(vad()->settings.threshold, 0.1f, 1e-6) << "90 %";
  ASSERT_TRUE(drag_slider("Loud speech", false));
  EXPECT_NEAR(vad()->settings.threshold, 0.95f, 1e-6) << "5 %";
  // "None" is the left caption of the padding row, whose far right end is 500 ms.
  ASSERT_TRUE(drag_slider("None", true));
  EXPECT_EQ(vad()->settings.pad_ms, 500);
}

TEST_F(Dlgs, AnEmptySoundSummarisesAsNothing) {
  add_doc("talk.wav", 1, 8000, 8000);
  vad_with(0, Ranges{{0, 0}});
  // The opener refuses a sound without frames, so the samples are taken away once the dialog is
  // open. The summary then has a length of zero to divide by, and must still say 0 %.
  a->docs[0].buf.chans[0].clear();  // emptied after the detection
  EXPECT_TRUE(shown("1 silences found — 0.0 s (0 %)."));
}

// ---------------------------------------------------------------- the Separate body

TEST_F(Dlgs, SeparationTilesAndFooter) {
  add_doc("song.wav", 2, 8000, 8000);
  a->open_separation(0);
  frame();
  frame();
  // One click on each tile leaves all four off, which also shows that they were all on at the
  // start.
  for (const char* t : {"Vocals", "Drums", "Bass", "Other"}) {
    ASSERT_TRUE(click_text(t)) << t;
  }
  EXPECT_EQ(std::get<Separate>(*a->speech.speech_dlg).stems, (std::array<bool, 4>{false, false, false, false}));
  asked.clear();
  ASSERT_TRUE(click_text("Separate"));
  EXPECT_FALSE(any_asked([](const auto& rq) { return rq.separate.has_value(); })) << "no stem chosen";

  ASSERT_TRUE(click_text("Drums"));
  job_runs = true;
  ASSERT_TRUE(click_text("Bass"));
  job_runs = false;
  EXPECT_EQ(std::get<Separate>(*a->speech.speech_dlg).stems, (std::array<bool, 4>{false, true, false, false}))
      << "a tile ignores clicks while a job runs";

  // Switched off so that it can be seen passing from the dialog to the application.
  std::get<Separate>(*a->speech.speech_dlg).new_session = false;
  asked.clear();
  ASSERT_TRUE(click_text("Separate"));
  // Pressing Separate also copies the chosen stems and the session choice into the application's
  // state, where the next opening finds them.
  ASSERT_TRUE(any_asked([](const auto& rq) { return rq.separate == std::pair{size_t(0), speech::Separator::BuiltIn}; }));
  EXPECT_EQ(a->speech.stems, (std::array<bool, 4>{false, true, false, false}));
  EXPECT_FALSE(a->speech.stems_to_session);

  // Demucs chosen while it is absent: the footer installs it.
  std::get<Separate>(*a->speech.speech_dlg).method = speech::Separator::Demucs;
  EXPECT_TRUE(shown("Demucs is not installed yet: Install Demucs… downloads it once."));
  asked.clear();
  ASSERT_TRUE(click_text("Install Demucs…"));
  EXPECT_TRUE(any_asked([](const auto& rq) { return rq.install_demucs && !rq.separate; }));

  EXPECT_FALSE(drawn::shows("New Multitrack Session with the Stems"));
  // The session button shows only once there are stem documents, so an id is put in the list by
  // hand.
  a->speech.stem_docs = {a->docs[0].id};
  asked.clear();
  ASSERT_TRUE(click_text("New Multitrack Session with the Stems"));
  EXPECT_TRUE(any_asked([](const auto& rq) { return rq.stems_to_session; }));
  job_runs = true;
  EXPECT_FALSE(shown("New Multitrack Session with the Stems")) << "hidden while a job runs";
  EXPECT_TRUE(drawn::shows("This runs on this computer and can take a few minutes for a whole song."));
}

// ---------------------------------------------------------------- stems to a new session

TEST_F(Dlgs, StemsBecomeTracksOfANewSession) {
  struct Stem {
    const char* name;
    uint8_t kind;
    const char* track;
    const char* clip;
  };
  // The clip's name is the document's without its ".wav" endings. They are taken off as often as
  // they come, so "x.wav.wav" becomes "x", but only in lower case, so "X.WAV" stays. A document
  // with kind 0 goes on a track called "Other", just like kind 4.
  const Stem stems[] = {{"x.wav.wav", 1, "Vocals", "x"},
                        {"X.WAV", 2, "Drums", "X.WAV"},
                        {"song - bass.wav", 3, "Bass", "song - bass"},
                        {"song - other", 4, "Other", "song - other"},
                        {"plain.wav", 0, "Other", "plain"}};
  add_doc("gone.wav");
  for (const Stem& s : stems) add_doc(s.name).stem = editor::Stem(s.kind);
  // The list holds six ids, the first being that of the document closed below, so five tracks are
  // expected.
  for (const editor::Doc& d : a->docs) a->speech.stem_docs.push_back(d.id);
  a->cur = 0;
  a->close_doc();  // a stem document closed since is skipped
  a->stems_to_new_session();
  EXPECT_TRUE(a->asks.panels.seen().empty()) << "an unchanged session is replaced without a question";
  ASSERT_EQ(a->project.tracks.size(), std::size(stems));
  for (size_t i = 0; i < std::size(stems); ++i) {
    EXPECT_EQ(a->project.tracks[i].name, stems[i].track);
    ASSERT_EQ(a->project.tracks[i].clips.size(), 1u);
    EXPECT_EQ(a->project.tracks[i].clips[0].name, stems[i].clip);
    EXPECT_EQ(a->project.tracks[i].clips[0].start, 0u);
  }
  EXPECT_TRUE(a->sessions.multitrack);
  EXPECT_FALSE(a->sessions.timeline_view.fitted);
  EXPECT_EQ(a->status, "The stems are in a new multitrack session");

  i18n::LANG = i18n::Lang::Fr;
  // The session just made from the stems is itself replaced without a question, and the track
  // names follow the language in use now.
  a->stems_to_new_session();
  EXPECT_EQ(a->project.tracks[0].name, "Voix");
}

// Unsaved multitrack work is asked about before the stems replace it.
TEST_F(Dlgs, StemsAskBeforeReplacingAnUnsavedSession) {
  add_doc("song - vocals.wav").stem = editor::Stem::Vocals;
  a->speech.stem_docs = {a->docs[0].id};
  auto unsaved_session = [&] {
    a->project = multitrack::Project::empty(44100, 2, 32);
    a->project.add_track("Mine");
    // The step is recorded before the clip goes in, which leaves the session with a change that no
    // file has.
    a->project.snapshot_as("Add Clip");
    a->project.add_clip(0, "take", a->docs[0].buf, 0);
    ASSERT_TRUE(a->project.unsaved());
  };

  unsaved_session();
  // The replies are button positions in the question: 0 is Save, 1 is Don't Save and 2 is Cancel.
  press(2);  // Cancel
  a->stems_to_new_session();
  ASSERT_EQ(a->asks.panels.seen().size(), 1u);
  const platform::panels::Request& q = a->asks.panels.seen()[0];
  EXPECT_EQ(q.kind, platform::panels::Kind::Message);
  EXPECT_EQ(q.buttons, (std::vector<std::string>{"Save", "Don't Save", "Cancel"}));
  answer();
  EXPECT_EQ(a->project.tracks.at(0).name, "Mine") << "Cancel keeps the session";
  EXPECT_EQ(a->docs.size(), 1u);
  EXPECT_EQ(a->speech.stem_docs.size(), 1u) << "and the stems can still go to a session";

  press(1);  // Don't Save
  a->stems_to_new_session();
  answer();
  ASSERT_EQ(a->project.tracks.size(), 1u);
  EXPECT_EQ(a->project.tracks[0].name, "Vocals");

  unsaved_session();
  const std::string file = home / "mine.sesx";
  // Save brings up two panels, the question and then the save panel, so two replies are set and
  // answer() runs twice. The stems go in only after the file is written.
  press(0);  // Save, then the save panel
  choose(file);
  a->stems_to_new_session();
  answer();
  answer();
  EXPECT_TRUE(fs::exists(file)) << "the session was saved first";
  EXPECT_EQ(a->project.tracks.at(0).name, "Vocals");
}

// ---------------------------------------------------------------- a real detection

TEST_F(Dlgs, RealDetectionFillsTheDialog) {
  const std::string model = testmodel::models_dir() + "/" + vad::MODEL_FILE;
  if (!fs::exists(model)) GTEST_SKIP() << "voice model missing";
  if (!fixtures::on_path("espeak-ng") || !fixtures::on_path("sox")) GTEST_SKIP() << "espeak-ng or sox missing";
  // The model is copied into the test's own folder and the variable points there, so the test does
  // not depend on what the user has installed.
  const fs::path models = home / "models";
  fs::create_directories(models);
  fs::copy_file(model, models / vad::MODEL_FILE);
  setenv("QUILLON_MODEL_DIR", models.c_str(), 1);
  // The destructor also runs when an ASSERT leaves the test early. Otherwise the variable would
  // stay set for later tests in this process.
  struct Unset {
    ~Unset() { unsetenv("QUILLON_MODEL_DIR"); }
  } unset;
  const std::string raw = home / "raw.wav", said = home / "said.wav";
  ASSERT_TRUE(fixtures::ok({"espeak-ng", "-w", raw, "This is a test of voice activity."}));
  // Converts the speech to 16000 Hz mono and puts 1.5 s of silence before and after it, which
  // gives the detection two silences with known places.
  ASSERT_TRUE(fixtures::ok({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", said, "pad", "1.5", "1.5"}));
  a->open_path(said);
  ASSERT_EQ(a->docs.size(), 1u);
  ASSERT_TRUE(vad::installed());
  a->open_vad(0);
  const editor::Doc& d = a->docs[0];
  // From here the click goes through the application's own window, which starts the real job.
  cycle = true;
  ASSERT_TRUE(click_text("Detect Speech"));
  ASSERT_TRUE(a->speech.job);
  ASSERT_TRUE(std::holds_alternative<fx_app::job::Vad>(a->speech.job->first));
  // The worker runs on its own, so the test waits for it to end and then lets one poll take the
  // result, as the application's frames would.
  ASSERT_TRUE(wait_done(a->speech.job->second));
  a->poll_job();
  EXPECT_FALSE(a->dialog) << (a->dialog ? std::get<app::dlg::Message>(*a->dialog).text : "");
  ASSERT_TRUE(vad());
  ASSERT_TRUE(vad()->silences);
  const Ranges& sil = *vad()->silences;
  ASSERT_EQ(sil.size(), 2u) << "before and after the sentence";
  EXPECT_EQ(sil[0].first, 0u);
  // The speech is widened by the 80 ms padding, so the first silence ends near 1.42 s. The
  // tolerance leaves room for the voice's own start and for the detector.
  EXPECT_NEAR(double(sil[0].second) / d.buf.rate, 1.5 - 0.08, 0.25);
  EXPECT_EQ(sil[1].second, d.len());
  EXPECT_NEAR(double(d.len() - sil[1].first) / d.buf.rate, 1.5 - 0.08, 0.35);
}

// ---------------------------------------------------------------- in the program's window

// Pixels within 2 of a colour in every channel.
shots::Box near_box(const pngfile::Rgba& img, std::array<int, 3> c) {
  shots::Box b;
  for (size_t y = 0; y < img.height; ++y)
    for (size_t x = 0; x < img.width; ++x) {
      // Four bytes a pixel, row after row, of which the fourth is not compared.
      const uint8_t* p = &img.px[(y * img.width + x) * 4];
      if (std::abs(p[0] - c[0]) > 2 || std::abs(p[1] - c[1]) > 2 || std::abs(p[2] - c[2]) > 2) continue;
      b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x);
      b.y0 = std::min(b.y0, y), b.y1 = std::max(b.y1, y);
    }
  return b;
}

// Two boxes that share an edge count as inside. An empty box holds no usable corners, so it gives
// false on either side and a colour that was not found cannot pass the check.
bool inside(const shots::Box& in, const shots::Box& out) {
  return !in.empty() && !out.empty() && in.x0 >= out.x0 && in.x1 <= out.x1 && in.y0 >= out.y0 && in.y1 <= out.y1;
}

// Takes pictures of the program's real window and measures areas by their colours, so it needs a
// display and is skipped without one.
TEST(SpeechDialogShots, SilencesInRedAndChosenStemTiles) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  if (!fixtures::on_path("sox")) GTEST_SKIP() << "sox missing";
  fixtures::TempDir home;
  const std::string tone = home / "s15.wav", song = home / "song.wav";
  ASSERT_TRUE(fixtures::ok({"sox", "-n", "-r", "44100", "-c", "1", "-b", "16", tone, "synth", "15", "sine", "440",
                            "vol", "0.5"}));
  ASSERT_TRUE(fixtures::ok({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", song, "synth", "4", "sine", "220",
                            "vol", "0.5"}));

  const pngfile::Rgba v = shots::shot(home, {"--open", tone, "--vad", "--silences"});
  ASSERT_GT(v.width, 0u);
  // The translucent red over the strip's background and over the overview's lines,
  // the strip's full height, from its start to its end.
  const shots::Box red_bg = near_box(v, {97, 44, 43}), red_wave = near_box(v, {126, 119, 90});
  ASSERT_FALSE(red_bg.empty());
  EXPECT_TRUE(inside(red_wave, red_bg));
  EXPECT_GE(red_bg.y1 - red_bg.y0, 40u);
  EXPECT_LE(red_bg.y1 - red_bg.y0, 46u);
  // The demonstration silences lie at 2–3 s, 6–7.5 s and 11–12 s of the 15 s sound:
  // red from a seventh into the strip to four fifths of it.
  EXPECT_GT(red_bg.x1 - red_bg.x0, 300u) << "from the first silence to the last";
  // From 2 s to 12 s is 10 of 15 seconds, two thirds of the strip. Red that reached both ends of
  // the sound would be half as wide again.
  EXPECT_LT(red_bg.x1 - red_bg.x0, 450u) << "no red over the sound's ends";
  // The search starts at the strip's lower edge, so pixels of this colour higher up in the window
  // do not count.
  const shots::Box summary = shots::box_of(v, {widgets::rgb(120, 220, 150)}, 0, red_bg.y1);
  ASSERT_FALSE(summary.empty()) << "the summary line";
  EXPECT_LT(summary.y0, red_bg.y1 + 30) << "just under the strip";

  const pngfile::Rgba st = shots::shot(home, {"--open", song, "--stems"});
  ASSERT_GT(st.width, 0u);
  const shots::Box fill = shots::box_of(st, {widgets::rgb(36, 64, 110)});
  const shots::Box line = shots::box_of(st, {widgets::ACCENT});
  EXPECT_TRUE(inside(fill, line)) << "chosen tiles are outlined";
  EXPECT_GT(fill.x1 - fill.x0, 400u) << "all four tiles chosen";
  EXPECT_GT(fill.y1 - fill.y0, 80u);
}

}  // namespace
