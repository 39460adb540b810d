// The Detect Beats window, the beat-marker commands, and videos with one or
// several sound tracks, on click tracks and videos made by sox and ffmpeg.
#include <gtest/gtest.h>

#include <imgui.h>

#include "app_fixture.h"
#include "../support/drawn_text.h"
#include "../support/gui_headless.h"
#include "core/audio.h"
#include "speech_ui/beats_ui.h"

namespace {

using app_fixture::App;
using beats::Beat;

// 30 clicks half a second apart (120 BPM), made once per rate.
const std::string& click_track(uint32_t rate) {
  // Static, so each rate is synthesised once and later calls return the same path; tests can call
  // click_track again and compare it with the path a document was opened from.
  static fixtures::TempDir dir;
  static std::map<uint32_t, std::string> made;
  auto it = made.find(rate);
  if (it != made.end()) return it->second;
  const std::string path = dir / fmt::format("c{}.wav", rate);
  // sox makes 0.01 s of tone followed by 0.49 s of silence, a period of 0.5 s, and "repeat 29"
  // plays it 29 more times: 30 clicks in 15 s, and 60 / 0.5 = 120 BPM. The first click starts at
  // frame 0.
  EXPECT_TRUE(fixtures::ok({"sox", "-n", "-r", std::to_string(rate), path, "synth", "0.01", "sine", "1000",
                            "pad", "0", "0.49", "repeat", "29"}));
  return made[rate] = path;
}

audio::Buffer silence(uint32_t rate, double secs) {
  audio::Buffer b;
  b.rate = rate;
  // One channel of zeros, its length cut to whole frames: 48000 Hz for 1.5 s gives 72000.
  b.chans.assign(1, audio::Plane(size_t(double(rate) * secs), 0.0f));
  return b;
}

size_t bars_of(const std::vector<Beat>& l) {
  // A bar is counted by its first beat, so an unfinished bar at the end counts as well.
  return size_t(std::count_if(l.begin(), l.end(), [](const Beat& b) { return b.beat == 1; }));
}

struct Beats : App {
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, and the test body is then not run.
    if (!fixtures::on_path("sox")) GTEST_SKIP() << "no sox";
    App::SetUp();
  }
  // The reference points into a->docs, so fetch the document again after adding to or erasing from
  // that list.
  editor::Doc& open_clicks(uint32_t rate) {
    a->open_path(click_track(rate));
    EXPECT_EQ(a->docs.back().path, click_track(rate));
    return a->docs.back();
  }
};

TEST_F(Beats, DocumentWindowAtBothRates) {
  a->prefs.convert_opened = false;  // analyse each rate as recorded
  for (uint32_t rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    // Drops the document of the previous rate, so that index 0 is the one opened in this round.
    a->docs.clear();
    ASSERT_EQ(open_clicks(rate).buf.rate, rate);
    a->open_beats_for_doc(0);
    ASSERT_TRUE(a->speech.beat_dlg);
    beats_ui::BeatDlg& d = *a->speech.beat_dlg;
    ASSERT_TRUE(d.found);
    const float t0 = d.found->tempo;
    EXPECT_EQ(t0, 120.0f);
    // One marker per click, on the click, the one at 0 s included.
    ASSERT_EQ(d.found->beats.size(), 30u);
    // Click k lies at k * rate / 2 frames: click 3 at 44100 Hz is frame 66150. The tolerance is 10
    // ms, 441 frames at that rate.
    for (size_t k = 0; k < 30; ++k)
      EXPECT_NEAR(double(d.found->beats[k].pos), double(k * rate / 2), 0.01 * rate) << k;
    EXPECT_EQ(d.tempo, t0);
    EXPECT_FALSE(d.target.clip);
    EXPECT_EQ(d.target.id, a->docs[0].id);
    EXPECT_EQ(d.end, a->docs[0].len());
    EXPECT_FALSE(d.can_reset());  // nothing changed yet
    // redetect() answers whether it had to run again; with the settings unchanged since the last
    // result it returns false.
    EXPECT_FALSE(d.redetect());
    // 30 beats in bars of four make 7.5, so 7 or 8 bars pass, depending on which beat is taken as
    // the first of a bar.
    const size_t bars4 = bars_of(d.result->beats);
    EXPECT_NEAR(double(bars4), 30.0 / 4, 1.0);

    d.beats_per_bar = 3;  // the meter re-detects at once
    EXPECT_TRUE(d.redetect());
    EXPECT_NEAR(double(bars_of(d.result->beats)), 10.0, 1.0);
    d.beats_per_bar = 4;
    EXPECT_TRUE(d.redetect());
    // Going back to four must give the first bar count again: the result follows from the current
    // settings, not from the ones tried in between.
    EXPECT_EQ(bars_of(d.result->beats), bars4);

    d.twice();
    // Twice the tempo, rounded to a tenth: round(120 * 20) / 10 = 240.
    EXPECT_FLOAT_EQ(d.tempo, std::round(t0 * 20) / 10);
    EXPECT_TRUE(d.can_reset());
    EXPECT_TRUE(d.redetect());
    // Reset restores the shown tempo and drops the hint at once, but the beats still belong to the
    // doubled tempo until redetect() runs, which is why that call returns true.
    d.reset();
    EXPECT_EQ(d.tempo, t0);
    EXPECT_FALSE(d.hint);
    EXPECT_TRUE(d.redetect());  // back to no hint
  }
}

TEST_F(Beats, TooShortDocumentsAndClips) {
  // 1.9 s at 44100 Hz, just under the two-second minimum.
  add_doc("short.wav", 1, size_t(44100 * 1.9));
  // Emptied first, so the message checked below can come only from this call.
  a->status.clear();
  a->open_beats_for_doc(0);
  EXPECT_FALSE(a->speech.beat_dlg);
  EXPECT_EQ(a->status, "The sound is too short to find a tempo (2 seconds at least)");
  a->open_beats_for_doc(7);  // past the end
  EXPECT_FALSE(a->speech.beat_dlg);

  a->project = multitrack::Project::empty(48000, 2, 32);
  a->project.add_track("T");
  // Clips are opened by the id that add_clip returns, not by an index, and are held to the same
  // minimum length.
  const uint64_t id = a->project.add_clip(0, "short", silence(48000, 1.5), 0);
  a->status.clear();
  a->open_beats(id);
  EXPECT_FALSE(a->speech.beat_dlg);
  EXPECT_EQ(a->status, "The sound is too short to find a tempo (2 seconds at least)");
}

TEST_F(Beats, ApplyToDocumentWithAndWithoutMarkers) {
  editor::Doc& doc = open_clicks(44100);
  // Markers at frames 5 and 9 look nothing like half-second clicks, so a detected set written over
  // them would show.
  doc.beats = {{5, 1}, {9, 2}};
  a->open_beats_for_doc(0);
  ASSERT_TRUE(a->speech.beat_dlg && a->speech.beat_dlg->result);
  a->speech.beat_dlg->add_markers = false;
  a->speech.beat_dlg->beats_per_bar = 3;
  a->speech.beat_dlg->redetect();
  // Typed after the re-detection, and different from the 120 found, so the checks show that
  // apply_beats writes the window's tempo and not the detected one.
  a->speech.beat_dlg->type_tempo(121.5f);
  a->apply_beats(*a->speech.beat_dlg);
  EXPECT_EQ(a->docs[0].beats, (std::vector<Beat>{{5, 1}, {9, 2}}));  // kept
  EXPECT_EQ(a->docs[0].tempo, 121.5f);
  EXPECT_EQ(a->docs[0].beats_per_bar, 3);
  EXPECT_TRUE(a->docs[0].dirty);
  EXPECT_EQ(a->status, "Tempo 121.5 BPM");
  ASSERT_EQ(a->docs[0].undo_stack.size(), 1u);
  EXPECT_EQ(a->docs[0].undo_stack.back().label, "Detect Beats");

  // The same window can be applied again; the second apply is a step of its own on the undo stack.
  a->speech.beat_dlg->add_markers = true;
  a->apply_beats(*a->speech.beat_dlg);
  const size_t n = a->speech.beat_dlg->result->beats.size();
  EXPECT_EQ(a->docs[0].beats, a->speech.beat_dlg->result->beats);
  EXPECT_EQ(a->status, fmt::format("Tempo 121.5 BPM · {} beat markers", n));
  EXPECT_EQ(a->docs[0].undo_stack.size(), 2u);

  // Each step takes back the tempo, the meter and the markers together.
  editor::Doc& d = a->docs[0];
  // The first undo takes back the markers, the second the tempo and the meter, leaving no tempo
  // and the default of four beats.
  d.undo();
  d.undo();
  EXPECT_FALSE(d.tempo);
  EXPECT_EQ(d.beats_per_bar, 4);
  EXPECT_EQ(d.beats, (std::vector<Beat>{{5, 1}, {9, 2}}));
  // One redo lands between the two applies: the new tempo and meter, still with the old markers.
  d.redo();
  EXPECT_EQ(d.tempo, 121.5f);
  EXPECT_EQ(d.beats_per_bar, 3);
  EXPECT_EQ(d.beats, (std::vector<Beat>{{5, 1}, {9, 2}}));
  d.redo();
  EXPECT_EQ(d.beats, a->speech.beat_dlg->result->beats);
}

// The window keeps its document by id: closing an earlier one does not send
// the tempo elsewhere, and a closed target takes nothing.
TEST_F(Beats, ApplyFollowsTheDocumentNotItsIndex) {
  add_doc("first.wav");
  open_clicks(44100);
  ASSERT_EQ(a->docs.size(), 2u);
  a->open_beats_for_doc(1);
  ASSERT_TRUE(a->speech.beat_dlg);
  a->docs.erase(a->docs.begin());  // the earlier document closes
  // The clicks have moved from index 1 to 0 and this document now sits at 1, the index the window
  // was opened with. An apply that went by index would write here.
  add_doc("later.wav");
  a->apply_beats(*a->speech.beat_dlg);
  EXPECT_EQ(a->docs[0].name, "c44100.wav");
  EXPECT_EQ(a->docs[0].tempo, a->speech.beat_dlg->tempo);
  EXPECT_FALSE(a->docs[1].tempo);
  EXPECT_TRUE(a->docs[1].undo_stack.empty());

  a->docs.erase(a->docs.begin());  // now the target itself is gone
  // The window is still open with a result, but no document has its id any more; the one now at
  // index 0 must stay untouched.
  a->apply_beats(*a->speech.beat_dlg);
  EXPECT_FALSE(a->docs[0].tempo);
  EXPECT_TRUE(a->docs[0].undo_stack.empty());
  EXPECT_TRUE(a->docs[0].beats.empty());
}

TEST_F(Beats, ClipWindowMeterAndApply) {
  auto loaded = audio::load(click_track(44100));
  ASSERT_TRUE(loaded.ok());
  a->project = multitrack::Project::empty(44100, 2, 32);
  a->project.add_track("T");
  // The clip uses the sound from frame 22050 on, half a second in, so the click at frame 0 lies
  // outside it.
  const uint64_t id = a->project.add_clip_part(0, "Clicks", loaded->buf, 1000, 22050, 0);
  multitrack::Clip* c = a->project.clip(id);
  ASSERT_TRUE(c);
  a->open_beats(id);
  ASSERT_TRUE(a->speech.beat_dlg);
  EXPECT_EQ(a->speech.beat_dlg->beats_per_bar, 4);  // no markers yet
  EXPECT_TRUE(a->speech.beat_dlg->target.clip);
  EXPECT_EQ(a->speech.beat_dlg->name, "Clicks");
  // The window's range is counted in frames of the clip's sound: it starts at the clip's offset,
  // and marker positions use the same count.
  EXPECT_EQ(a->speech.beat_dlg->start, 22050u);
  EXPECT_EQ(a->speech.beat_dlg->end, c->offset + c->len);

  // Markers already on the clip decide the meter in place of the default of four; even when there
  // are only ones, the window takes no less than two beats a bar.
  c->beats = {{30000, 1}, {52050, 1}};
  a->open_beats(id);
  EXPECT_EQ(a->speech.beat_dlg->beats_per_bar, 2);  // markers all numbered 1
  ASSERT_TRUE(a->speech.beat_dlg->result);
  a->speech.beat_dlg->add_markers = false;
  // The first half of history() lists the steps that can be undone, the newest last; applying must
  // add exactly one.
  const size_t steps = a->project.history().first.size();
  a->apply_beats(*a->speech.beat_dlg);
  // Looked up again by id, because the apply edits the project and a pointer taken before it may
  // no longer hold.
  c = a->project.clip(id);
  EXPECT_EQ(c->beats, (std::vector<Beat>{{30000, 1}, {52050, 1}}));
  EXPECT_EQ(c->tempo, a->speech.beat_dlg->tempo);
  EXPECT_EQ(a->project.history().first.size(), steps + 1);
  EXPECT_EQ(a->project.history().first.back(), "Detect Beats");

  a->speech.beat_dlg->add_markers = true;
  a->apply_beats(*a->speech.beat_dlg);
  EXPECT_EQ(a->project.clip(id)->beats, a->speech.beat_dlg->result->beats);
  EXPECT_GE(a->project.clip(id)->beats.front().pos, 22050u);  // found in the used range only
}

TEST_F(Beats, RemoveMarkers) {
  editor::Doc& d = add_doc("m.wav", 1, 44100);
  d.beats = {{100, 1}, {200, 2}, {300, 3}, {400, 4}};
  // The range falls between the markers at 200 and 300. A removal that finds nothing must leave no
  // undo step and not mark the document as changed.
  d.sel = editor::FrameRange{210, 290};  // holds none
  a->clear_doc_beats(true);
  EXPECT_EQ(a->status, "0 beat markers removed");
  EXPECT_TRUE(d.undo_stack.empty());
  EXPECT_EQ(d.beats.size(), 4u);
  EXPECT_FALSE(d.dirty);

  // If the end were left out, only the marker at 200 would go and the count would be 1.
  d.sel = editor::FrameRange{200, 300};  // both ends count
  a->clear_doc_beats(true);
  EXPECT_EQ(a->status, "2 beat markers removed");
  EXPECT_EQ(d.beats, (std::vector<Beat>{{100, 1}, {400, 4}}));
  ASSERT_EQ(d.undo_stack.size(), 1u);
  EXPECT_EQ(d.undo_stack.back().label, "Remove Beat Markers");

  d.sel = editor::FrameRange{50, 50};  // empty: the whole document
  // Set here to show that removing the markers leaves the tempo alone.
  d.tempo = 90;
  a->clear_doc_beats(true);
  EXPECT_EQ(a->status, "2 beat markers removed");
  EXPECT_TRUE(d.beats.empty());
  EXPECT_EQ(d.tempo, 90.0f);
  // Nothing is left to remove, so the stack stays at the two steps of the removals that took
  // something.
  a->clear_doc_beats(false);
  EXPECT_EQ(a->status, "0 beat markers removed");
  EXPECT_EQ(d.undo_stack.size(), 2u);
}

// ---------------------------------------------------------------- videos

struct Videos : App {
  static inline fixtures::TempDir dir;
  // An empty "one" also means that the videos could not be made; SetUp then skips the tests.
  static std::string one, three, mute;
  static void SetUpTestSuite() {
    if (!fixtures::on_path("ffmpeg") || !one.empty()) return;
    auto make = [](const std::string& out, int tracks) {
      std::vector<std::string> v = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "color=c=black:s=32x32:d=1:r=25"};
      // Input 0 is the picture, so sound i is input i + 1. Each has its own tone, 300, 400 and 500
      // Hz for three tracks.
      for (int i = 0; i < tracks; ++i)
        for (const std::string& s : {std::string("-f"), std::string("lavfi"), std::string("-i"),
                                     fmt::format("sine=f={}:r=48000:d=1", 300 + 100 * i)})
          v.push_back(s);
      // Without explicit maps ffmpeg would keep a single sound stream; with no tracks this leaves
      // a video without sound.
      v.insert(v.end(), {"-map", "0:v"});
      for (int i = 0; i < tracks; ++i) v.insert(v.end(), {"-map", fmt::format("{}:a", i + 1)});
      v.insert(v.end(), {"-c:v", "mpeg4", "-c:a", "pcm_s24le", "-timecode", "01:00:00:00", out});
      return fixtures::ok(v);
    };
    one = dir / "clip.mov";
    three = dir / "three/clip.mov";
    mute = dir / "mute.mov";
    // ffmpeg does not create folders. The subfolder lets both files be called clip.mov.
    std::filesystem::create_directories(dir / "three");
    // One failed video clears the path, so the suite skips as a whole and does not run on half a
    // set.
    if (!make(one, 1) || !make(three, 3) || !make(mute, 0)) one.clear();
  }
  void SetUp() override {
    if (one.empty()) GTEST_SKIP() << "no ffmpeg";
    App::SetUp();
  }
};
std::string Videos::one, Videos::three, Videos::mute;

TEST_F(Videos, OneTrackToTheEditorAndTheMultitrack) {
  a->open_path(one);
  ASSERT_EQ(a->docs.size(), 1u);
  EXPECT_EQ(a->docs[0].name, "clip.mov");
  ASSERT_TRUE(a->docs[0].timecode);
  EXPECT_EQ(a->docs[0].path, one);
  EXPECT_EQ(a->status, "Opened: " + one + " · timecode 01:00:00:00 @ 25 fps");
  EXPECT_FALSE(a->sessions.multitrack);
  EXPECT_FALSE(a->speech.video_dlg);

  // The flag sends the video to the multitrack. The clip is named without the extension, while the
  // document above keeps the full file name.
  a->open_video(one, true);
  EXPECT_TRUE(a->sessions.multitrack);
  EXPECT_FALSE(a->sessions.timeline_view.fitted);
  size_t clips = 0;
  for (const auto& t : a->project.tracks)
    for (const auto& c : t.clips) {
      EXPECT_EQ(c.name, "clip");
      ++clips;
    }
  EXPECT_EQ(clips, 1u);
  EXPECT_EQ(a->project.history().first.back(), "Import");
}

TEST_F(Videos, SeveralTracksApartOrMixed) {
  a->open_path(three);
  ASSERT_TRUE(a->speech.video_dlg);
  // Moved out of the window so that the same choices can be changed and opened again below.
  beats_ui::VideoDlg v = std::move(*a->speech.video_dlg);
  EXPECT_EQ(v.ticks, std::vector<bool>(3, true));
  EXPECT_TRUE(v.separate);
  EXPECT_TRUE(a->docs.empty());
  a->open_video_tracks(v);
  ASSERT_EQ(a->docs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a->docs[i].name, fmt::format("clip A{}", i + 1));
    EXPECT_TRUE(a->docs[i].timecode);
  }
  EXPECT_EQ(a->cur, 2u);

  // Two mixed into the multitrack: one clip on the empty selected track...
  a->project = multitrack::Project::empty(48000, 2, 32);
  a->project.add_track("Empty");
  v.to_multitrack = true;
  v.separate = false;
  // The second track is left out; a mix gives one clip, named after the file with no track number.
  v.ticks = {true, false, true};
  a->open_video_tracks(v);
  ASSERT_EQ(a->project.tracks.size(), 1u);
  ASSERT_EQ(a->project.tracks[0].clips.size(), 1u);
  EXPECT_EQ(a->project.tracks[0].clips[0].name, "clip");
  // ...and new tracks named like their clips once it holds one.
  v.separate = true;
  // The track already holds the mix, so both sounds get new tracks. They keep their numbers in the
  // video, A1 and A3, and are not counted anew.
  a->open_video_tracks(v);
  ASSERT_EQ(a->project.tracks.size(), 3u);
  EXPECT_EQ(a->project.tracks[1].name, "clip A1");
  EXPECT_EQ(a->project.tracks[2].name, "clip A3");
  EXPECT_EQ(a->project.tracks[2].clips.at(0).name, "clip A3");

  v.ticks = {false, false, false};
  EXPECT_TRUE(v.chosen().empty());
}

TEST_F(Videos, NoSoundGivesTheMessage) {
  a->open_path(mute);
  ASSERT_TRUE(a->dialog);
  auto* m = std::get_if<app::dlg::Message>(&*a->dialog);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->text.starts_with(mute + "\n")) << m->text;
  // Some reason must follow the path and the line break; its wording is left open.
  EXPECT_GT(m->text.size(), mute.size() + 1);
  EXPECT_TRUE(a->docs.empty());
}

// Both windows drawn headless: what the user reads, and the Reset button's turns.
TEST_F(Beats, WindowsDraw) {
  ImGuiContext* ctx = gui_test::make_context(ImVec2(1200, 900));
  open_clicks(44100);
  a->open_beats_for_doc(0);
  auto frame = [&] {
    // ImGui may keep a new window hidden for its first frame while it measures the content, so the
    // text is read after the second.
    for (int f = 0; f < 2; ++f) {
      ImGui::NewFrame();
      a->beats_window();
      a->video_window();
      ImGui::Render();
    }
  };
  frame();
  EXPECT_TRUE(drawn::shows("Tempo found: 120.0 BPM (very clear beat)"));
  EXPECT_TRUE(drawn::shows("File: c44100.wav"));
  EXPECT_FALSE(drawn::shows("Reset"));
  a->speech.beat_dlg->twice();
  frame();
  EXPECT_TRUE(drawn::shows("Reset"));
  EXPECT_EQ(a->speech.beat_dlg->used_hint, a->speech.beat_dlg->hint);  // the frame re-detected

  a->speech.beat_dlg.reset();
  // Filled in by hand, so this part needs neither ffmpeg nor a video file.
  auto v = std::make_unique<beats_ui::VideoDlg>();
  v->path = "/v/clip.mov";
  for (int i = 1; i <= 3; ++i) {
    v->media.tracks.push_back({fmt::format("A{} · mono", i), 1, 1000, {}});
    // 2 s at 1000 Hz is 2000 frames, which the window shows as 0:02.0.
    v->media.buffers.push_back(silence(1000, 2));
  }
  v->ticks.assign(3, true);
  a->speech.video_dlg = std::move(v);
  frame();
  EXPECT_TRUE(drawn::shows("clip.mov"));
  EXPECT_TRUE(drawn::shows("This video has 3 audio tracks."));
  EXPECT_TRUE(drawn::shows("A3 · mono (0:02.0)"));
  EXPECT_TRUE(drawn::shows("Open each track as a separate audio file"));
  EXPECT_FALSE(drawn::shows("Timecode:"));
  ImGui::DestroyContext(ctx);
}

// The start-up flags open the file and the window on it, as a user would see it.
TEST_F(Beats, BeatsFlagShowsTheTempoOfTheOpenedFile) {
  // Replaces the app made by SetUp with one started with these arguments.
  a = app_fixture::make_app({"--open", click_track(44100), "--beats"});
  app_fixture::FakeFrame f;
  // The flags are carried out by logic(), not by make_app; up to three rounds are allowed for the
  // window to open.
  for (int i = 0; i < 3 && !a->speech.beat_dlg; ++i) a->logic(f);
  ASSERT_TRUE(a->speech.beat_dlg);
  ImGuiContext* ctx = gui_test::make_context(ImVec2(1200, 900));
  for (int i = 0; i < 2; ++i) {
    ImGui::NewFrame();
    a->beats_window();
    ImGui::Render();
  }
  EXPECT_TRUE(drawn::shows("Tempo found: 120.0 BPM (very clear beat)"));
  // Counting from the first click in fours, the ones fall on beats 1, 5 and so on to 29: eight
  // bars, the last with two beats.
  EXPECT_TRUE(drawn::shows("30 beat markers · 8 bars"));
  ImGui::DestroyContext(ctx);
}

}  // namespace
