// The application state without a window: start-up, and the per-frame logic driven
// by a scripted frame.
#include "app/app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "base/i18n.h"
#include "base/pngfile.h"
#include "app/menus/dialogs.h"
#include "platform/audio_io.h"
#include <thread>
#include <atomic>
#include <cmath>
#include <deque>
#include "base/progress.h"
#include "app_fixture.h"
#include "../support/fixtures.h"
#include "../support/http_server.h"

namespace {

using app_fixture::FakeFrame;

// Base of the tests below. Each test gets its own temporary home, so preferences saved by one test
// are not read by the next. The application itself is built in the test body, since most tests
// need their own arguments or a preferences file written beforehand.
struct App : ::testing::Test {
  fixtures::TempDir home;
  void SetUp() override { app_fixture::use_temp_home(home); }
  // The language is global to the process and `--fr` changes it, so it is put back to English
  // here. Otherwise later tests that compare status and message texts would meet French ones.
  void TearDown() override { i18n::LANG = i18n::Lang::En; }

  static std::unique_ptr<QuillonApp> make(std::vector<std::string> extra = {}, bool multitrack = false) {
    return app_fixture::make_app(std::move(extra), multitrack);
  }
  // Two channels at a constant 0.25, with `rate * secs` frames truncated to a whole number:
  // `doc(48000, 6.5)` has 312000 frames. The document starts unsaved in no sense; tests set
  // `dirty` themselves.
  static editor::Doc doc(uint32_t rate, double secs) {
    audio::Buffer b;
    b.rate = rate;
    b.chans.assign(2, audio::Plane(size_t(rate * secs), 0.25f));
    return editor::Doc("tone.wav", std::move(b));
  }
  // Runs the logic `n` times on one frame object, so what was asked in earlier rounds (captures,
  // repaints, a cancelled close) adds up in `f` and can be checked afterwards.
  static void frames(QuillonApp& a, FakeFrame& f, int n) {
    for (int i = 0; i < n; ++i) a.logic(f);
  }
};

TEST_F(App, StartsWithAnEmptySessionAndNoCurrentDocument) {
  auto a = make();
  EXPECT_TRUE(a->docs.empty());
  EXPECT_EQ(a->current(), nullptr);
  ASSERT_EQ(a->project.tracks.size(), 2u);
  EXPECT_EQ(a->project.tracks[0].name, "Track 1");
  EXPECT_EQ(a->project.tracks[1].name, "Track 2");
  EXPECT_EQ(a->project.rate, a->prefs.session_rate);
  EXPECT_TRUE(a->project.mix_changed);
  EXPECT_EQ(a->status, "Ready");
  EXPECT_FALSE(a->update_check.slot) << "an argument starting with -- keeps the update check off";
  EXPECT_EQ(a->host.frame, 0u);
  EXPECT_FALSE(std::filesystem::exists(home / "cfg")) << "starting writes no preferences";
}

// The preferences file is written first so that there is something to compare: the flags must
// change the running state while the bytes on disk stay as they were.
TEST_F(App, CommandLineLookAndLanguageHoldInMemoryOnly) {
  ASSERT_TRUE(prefs::Prefs{}.save());
  const auto before = fixtures::read_file(home / "cfg/Quillon/prefs.txt");
  auto a = make({"--light", "--fr", "--spectral"});
  EXPECT_EQ(a->prefs.appearance, prefs::Theme::Light);
  EXPECT_EQ(a->prefs.language, prefs::Lang::Fr);
  EXPECT_EQ(i18n::LANG.load(), i18n::Lang::Fr);
  EXPECT_EQ(a->layout.view_mode, 1);
  EXPECT_EQ(fixtures::read_file(home / "cfg/Quillon/prefs.txt"), before);
}

TEST_F(App, ZoomOnlyWhenTheFontScaleIsReallyOff) {
  // One scale lies on each side of 1.01. At 1.005 the start-up leaves `zoom` empty, at 1.02 it
  // hands back the stored font scale.
  for (float scale : {1.005f, 1.02f}) {
    prefs::Prefs p;
    p.font_scale = scale;
    ASSERT_TRUE(p.save());
    app::StartArgs a;
    a.argv = {"quillon", "--test"};
    std::optional<float> zoom;
    // Calls `new_` directly because the fixture's `make_app` passes a null zoom pointer, and the
    // zoom is what this test looks at.
    auto st = QuillonApp::new_(a, &zoom);
    if (scale < 1.01f)
      EXPECT_FALSE(zoom) << scale;
    else
      EXPECT_EQ(zoom, std::optional<float>(st->prefs.font_scale)) << scale;
  }
}

// Positions are in frames at 44100 a second: 88200 is 2 s, 176400 is 4 s, 264600 is 6 s and 308700
// is 7 s. Other tests lean on this material through `--demo`, so a change to it can reach them
// too.
TEST_F(App, DemoMaterial) {
  auto a = make({"--demo"});
  ASSERT_EQ(a->docs.size(), 2u);
  const editor::Doc& mel = a->docs[0];
  EXPECT_EQ(mel.name, "Demo melody.wav");
  EXPECT_EQ(mel.len(), 16u * 44100);
  EXPECT_EQ(mel.selection(), (editor::FrameRange{176400, 308700}));
  EXPECT_EQ(mel.cursor, 176400u);
  EXPECT_EQ(a->docs[1].name, "Bass loop.wav");
  EXPECT_EQ(a->docs[1].len(), 8u * 44100);

  const multitrack::Project& p = a->project;
  ASSERT_EQ(p.tracks.size(), 4u);
  const auto& drums = p.tracks[0].clips;
  ASSERT_EQ(drums.size(), 2u);
  EXPECT_EQ(drums[0].start, 0u);
  EXPECT_EQ(drums[1].start, 308700u);
  // Compares the pointers, not the samples: two clips that sound alike must still not share one
  // source.
  EXPECT_NE(drums[0].source.get(), drums[1].source.get()) << "each clip holds its own sound";
  const multitrack::Clip& bass = p.tracks[1].clips.at(0);
  EXPECT_EQ(bass.name, "Bass loop");
  EXPECT_EQ(bass.start, 88200u);
  EXPECT_EQ(bass.source->buf.chans, a->docs[1].buf.chans);
  const multitrack::Clip& pad = p.tracks[2].clips.at(0);
  EXPECT_EQ(pad.start, 176400u);
  EXPECT_EQ(pad.fade_in, 88200u);
  EXPECT_EQ(pad.fade_out, 44100u);
  EXPECT_FLOAT_EQ(p.tracks[2].volume_db, -3.0f);
  EXPECT_FLOAT_EQ(p.tracks[2].pan, -0.35f);
  const multitrack::Clip& m = p.tracks[3].clips.at(0);
  EXPECT_EQ(m.name, "Demo melody");
  EXPECT_EQ(m.start, 264600u);
  // The melody clip starts at 6 s and lasts 8 s, so it ends at 14 s. The pad starts at 4 s and
  // lasts 12 s, ending at 16 s, which is why the pad sets the project's length checked below.
  EXPECT_EQ(m.len, 352800u) << "the melody clip stops at 8 s of the 16 s document";
  ASSERT_EQ(m.keyframes.size(), 3u);
  EXPECT_EQ(m.keyframes[1].pos, 176400u);
  EXPECT_FLOAT_EQ(m.keyframes[1].factor, 0.35f);
  EXPECT_FLOAT_EQ(p.tracks[3].pan, 0.3f);
  EXPECT_EQ(p.selected_track, 3u);
  EXPECT_EQ(p.playhead, 264600u);
  EXPECT_EQ(p.length(), 176400u + 12 * 44100) << "the pad ends last";
}

// A close request goes through `logic`, which either cancels it and puts up the Quit question or
// lets it pass. The three parts cover unsaved work, a close already allowed, and a dirty document
// without sound.
TEST_F(App, CloseWithUnsavedWorkAsksFirst) {
  auto a = make();
  a->docs.push_back(doc(44100, 1.0));
  a->docs[0].dirty = true;
  FakeFrame f;
  f.close = true;
  a->logic(f);
  EXPECT_TRUE(f.cancelled);
  ASSERT_TRUE(a->dialog);
  EXPECT_TRUE(std::holds_alternative<app::dlg::Quit>(*a->dialog));

  // After the question allowed it, the same close goes through.
  a->dialog.reset();
  // Stands in for the user's answer to the question. A new frame follows because `cancelled` stays
  // true once it has been set.
  a->host.may_close = true;
  FakeFrame g;
  g.close = true;
  a->logic(g);
  EXPECT_FALSE(g.cancelled);
  EXPECT_FALSE(a->dialog);

  // Nothing unsaved: nothing to ask. An empty dirty document is not listed.
  auto b = make();
  // The buffer has no channels and no frames, so even with `dirty` set there is nothing that could
  // be lost.
  b->docs.push_back(editor::Doc("empty", audio::Buffer{}));
  b->docs[0].dirty = true;
  FakeFrame h;
  h.close = true;
  b->logic(h);
  EXPECT_FALSE(h.cancelled);
}

// Quitting while a download runs: the window closes and the state goes (what
// the program does once its window has closed); the download ends with it, its
// curl not left running and its partial file gone.
TEST_F(App, QuittingEndsARunningDownload) {
  namespace fs = std::filesystem;
  const fs::path site = home.path / "site";
  fs::create_directories(site);
  // A named pipe in place of the model file lets the test decide how much the download receives.
  // The transfer stays unfinished for as long as the pipe is held open.
  ASSERT_EQ(::mkfifo((site / "ggml-base.bin").c_str(), 0600), 0);
  fixtures::HttpServer server(site);
  // The server sends what the test writes into the pipe and waits for more.
  struct Feed {
    // Closes the pipe on every way out, including a failed ASSERT. Being declared after the server
    // it is destroyed before it, so the server is not torn down while the test still holds the
    // pipe open.
    int fd;
    ~Feed() {
      if (fd >= 0) ::close(fd);
    }
  } feed{::open((site / "ggml-base.bin").c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_GE(feed.fd, 0);
  const fs::path dest = home.path / "models" / "ggml-base.bin", part = home.path / "models" / "ggml-base.part";
  auto a = make();
  // Puts the job in the slot by hand, as a pair of its kind and the running download, so that
  // destroying the application has a live transfer to end.
  a->speech.job.emplace(fx_app::job::ModelDownload{speech::WhisperModel::Base},
                 speech::download_file(server.root() + "ggml-base.bin", dest.string(), 1, "speech model"));
  // 4096 bytes fit in a pipe's buffer, so the write completes in one go without depending on how
  // quickly the server reads.
  const std::string some(4096, 'm');
  ASSERT_EQ(::write(feed.fd, some.data(), some.size()), ssize_t(some.size()));
  // Waits until bytes have reached the partial file, so the quit happens in the middle of a
  // transfer. The `!ec` is needed: on a missing file `file_size` returns the largest value, which
  // is also above zero.
  ASSERT_TRUE(fixtures::wait_until([&] {
    std::error_code ec;
    return fs::file_size(part, ec) > 0 && !ec;
  }));
  ASSERT_EQ(fixtures::children_named("curl").size(), 1u);

  FakeFrame f;
  f.close = true;
  a->logic(f);
  ASSERT_FALSE(f.cancelled) << "nothing unsaved: the window closes";
  // Destroying the state is what ends the download. The checks after it poll, because the process
  // and its partial file may take a moment to disappear.
  a.reset();
  EXPECT_TRUE(fixtures::wait_until([&] { return fixtures::children_named("curl").empty() && !fs::exists(part); }, 30))
      << "curl still runs, or its partial file stayed";
  EXPECT_FALSE(fs::exists(dest));
}

// The picture is asked for in frame 120 and arrives through a callback; the following frame writes
// the file and asks for the close. The document is dirty on purpose, to show that the unsaved-work
// question is skipped in this mode.
TEST_F(App, ScreenshotModeSavesThenEndsWithoutTheQuestion) {
  auto a = make({"--beats-mark"});
  a->docs.push_back(doc(44100, 1.0));
  a->docs[0].dirty = true;
  // The `shots` folder does not exist yet, so saving the picture has to create it.
  a->script.screenshot = home / "shots/s.png";
  a->script.screenshot_mode = true;
  FakeFrame f;
  frames(*a, f, 119);
  EXPECT_TRUE(f.captures.empty());
  a->logic(f);  // frame 120 asks for the picture
  ASSERT_EQ(f.captures.size(), 1u);
  // A 3 by 2 picture of four bytes a pixel, 24 bytes in all. Only the first byte is set, to 200,
  // so that the file read back can be recognised as this one.
  auto img = std::make_shared<gui::window::Image>();
  img->width = 3;
  img->height = 2;
  img->rgba.assign(3 * 2 * 4, 0);
  img->rgba[0] = 200;
  // Plays the part of the window host, which would hand over the picture some time after it was
  // asked for.
  f.captures[0](img);
  a->logic(f);
  EXPECT_TRUE(f.close_asked);
  EXPECT_EQ(a->script.exit_status, 0);
  auto png = pngfile::read_rgba(home / "shots/s.png");
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(png->width, 3u);
  EXPECT_EQ(png->px[0], 200);

  // The window's close after the capture is never questioned, though a document is dirty.
  f.close = true;
  a->logic(f);
  EXPECT_FALSE(f.cancelled);
  EXPECT_FALSE(a->dialog);
}

TEST_F(App, ScreenshotFailureAndTimeOutEndWithStatusOne) {
  // A plain file takes the place of the folder. No folder can be made under it, so saving fails
  // whatever rights the test runs with.
  fixtures::write_file(home / "file", {1});
  auto a = make();
  a->script.screenshot = home / "file/s.png";  // a folder that is a file
  a->script.screenshot_mode = true;
  FakeFrame f;
  frames(*a, f, 120);
  ASSERT_EQ(f.captures.size(), 1u);
  auto img = std::make_shared<gui::window::Image>();
  img->width = img->height = 1;
  img->rgba.assign(4, 9);
  f.captures[0](img);
  a->logic(f);
  EXPECT_TRUE(f.close_asked);
  EXPECT_EQ(a->script.exit_status, 1);

  // In this second half the capture callback is never called, as if the window gave no picture.
  // The exit status stays 0 through frame 1200 and becomes 1 in the next frame, so a scripted run
  // cannot hang for ever.
  auto b = make();
  b->script.screenshot = home / "t.png";
  b->script.screenshot_mode = true;
  b->script.screenshot_exits = false;
  FakeFrame g;
  frames(*b, g, 1200);
  EXPECT_EQ(b->script.exit_status, 0);
  b->logic(g);  // frame 1201 without a picture
  EXPECT_EQ(b->script.exit_status, 1);
  EXPECT_FALSE(std::filesystem::exists(home / "t.png"));
}

// The logic remembers the last range it sent in `loop_range` and sends a new one only when the
// selection differs from it. The test starts the engine directly and fills in the playback state
// by hand to match.
TEST_F(App, LoopRangeFollowsTheSelectionOnlyWhenItChanges) {
  auto a = make();
  // A minute of sound, so playback does not reach its end while the test runs.
  a->docs.push_back(doc(44100, 60.0));
  const editor::Doc& d = a->docs[0];
  engine::Frames fr(d.len(), engine::Frame{0.1f, 0.1f});
  a->engine.play(std::move(fr), 44100, 0, d.len(), false);
  ASSERT_TRUE(a->engine.is_playing());
  a->playback.playing = app::Playing::Editor;
  a->playback.playing_doc = 0;
  a->playback.looping = true;
  FakeFrame f;
  a->logic(f);
  EXPECT_EQ(a->playback.loop_range, (std::pair<size_t, size_t>{0, d.len()})) << "no selection loops the whole sound";

  a->docs[0].sel = editor::FrameRange{1000, 5000};
  a->logic(f);
  EXPECT_EQ(a->playback.loop_range, (std::pair<size_t, size_t>{1000, 5000}));
  {
    // The audio side shares this state, so it is read under the engine's mutex. The braces release
    // the lock before the next calls into the engine and the logic.
    std::lock_guard lk(a->engine.shared->mu);
    EXPECT_TRUE(a->engine.shared->st.looping);
    EXPECT_EQ(a->engine.shared->st.loop_start, 1000.0);
    EXPECT_EQ(a->engine.shared->st.end, 5000.0);
  }
  // Unchanged selection: the engine's range is left alone.
  a->engine.set_loop_range(2000, 3000);
  a->logic(f);
  {
    std::lock_guard lk(a->engine.shared->mu);
    EXPECT_EQ(a->engine.shared->st.loop_start, 2000.0);
  }
  a->engine.stop();
}

// The multitrack playing a mix of one 30-second clip.
void play_thirty_seconds(QuillonApp& a) {
  // 30 s at 44100 make 1323000 frames. The engine is started directly on the finished mix, and
  // `playing` is set by hand so that the logic treats it as multitrack playback.
  audio::Buffer b;
  b.rate = 44100;
  b.chans.assign(2, audio::Plane(44100 * 30, 0.5f));
  a.project.add_clip(0, "c", b, 0);
  a.engine.play(*a.project.mix(), 44100, 0, a.project.length(), false);
  a.playback.playing = app::Playing::Multitrack;
}

TEST_F(App, ARemixThatDoesNotFitKeepsTheOldMixPlaying) {
  auto a = make();
  play_thirty_seconds(*a);
  // A mix reaching this far needs a million million frames of two floats, about 8 terabytes, so
  // making it must fail.
  a->project.tracks[0].clips[0].start = 1'000'000'000'000;  // a clip a damaged file put far out
  a->project.mix_changed = true;
  FakeFrame f;
  // This frame clears the change flag and hands the mix to another thread. Its failure can be seen
  // only in a later frame, once the result is there to collect.
  a->logic(f);
  EXPECT_FALSE(a->project.mix_changed) << "not tried again every frame";
  ASSERT_TRUE(a->playback.mix_build.made.valid()) << "a long timeline is mixed elsewhere";
  // Waits for the background mix, so that the next frame is sure to find its result and the test
  // does not depend on timing.
  a->playback.mix_build.made.wait();
  a->logic(f);
  EXPECT_EQ(a->status, multitrack::MIX_NO_MEMORY);
  EXPECT_TRUE(a->engine.is_playing());
  EXPECT_EQ(a->engine.shared->st.data->size(), size_t(44100) * 30) << "the old mix plays on";
  a->engine.stop();
}

TEST_F(App, PlaybackEndAndRemixWhileTheMultitrackPlays) {
  auto a = make();
  play_thirty_seconds(*a);
  a->project.mix_changed = true;
  FakeFrame f;
  a->logic(f);
  EXPECT_FALSE(a->project.mix_changed);
  EXPECT_GT(f.repaints, 0);
  EXPECT_EQ(a->playback.playing, app::Playing::Multitrack);

  // Stops the engine without telling the playback state, as when the sound runs out. The logic
  // notices in the next frame that nothing plays any more and sets `playing` back to Nothing.
  a->engine.stop();
  a->playback.recording = app::Recording{};
  a->status = "Recording";
  a->logic(f);
  EXPECT_EQ(a->playback.playing, app::Playing::Nothing);
  EXPECT_EQ(a->status, "Recording") << "the end during a recording leaves the status";

  // With the recording gone the same end of playback may write its own status. `playing` is set
  // again because the frame before cleared it.
  a->playback.recording.reset();
  a->playback.playing = app::Playing::Editor;
  a->logic(f);
  EXPECT_EQ(a->status, "Playback finished");
}

TEST_F(App, ScriptedFlagArguments) {
  // Arguments to start with and what must hold after the second frame. The checks use ASSERT
  // inside their lambdas, which leaves only the lambda, so the remaining cases still run.
  struct Case {
    std::vector<std::string> args;
    std::function<void(QuillonApp&)> check;
  };
  // `--gen` takes a number for its tab: `+2` gives Dtmf, while text or nothing gives Noise.
  // `--manual` takes the next argument as its search unless that is itself a flag: `--fr` leaves
  // the search empty, but a lone `-` is searched for.
  const std::vector<Case> cases = {
      {{"--gen", "x"}, [](QuillonApp& a) { ASSERT_TRUE(a.effects.gen_win); EXPECT_EQ(a.effects.gen_win->tab, gen_ui::GenTab::Noise); }},
      {{"--gen", "+2"}, [](QuillonApp& a) { ASSERT_TRUE(a.effects.gen_win); EXPECT_EQ(a.effects.gen_win->tab, gen_ui::GenTab::Dtmf); }},
      {{"--gen"}, [](QuillonApp& a) { ASSERT_TRUE(a.effects.gen_win); EXPECT_EQ(a.effects.gen_win->tab, gen_ui::GenTab::Noise); }},
      {{"--manual", "--fr"}, [](QuillonApp& a) { ASSERT_TRUE(a.tools.manual); EXPECT_EQ(a.tools.manual->search, ""); }},
      {{"--manual", "Zoom"}, [](QuillonApp& a) { ASSERT_TRUE(a.tools.manual); EXPECT_EQ(a.tools.manual->search, "Zoom"); }},
      {{"--manual", "-"}, [](QuillonApp& a) { ASSERT_TRUE(a.tools.manual); EXPECT_EQ(a.tools.manual->search, "-"); }},
      {{"--about"}, [](QuillonApp& a) { ASSERT_TRUE(a.dialog); EXPECT_TRUE(std::holds_alternative<app::dlg::About>(*a.dialog)); }},
      {{"--format", "--demo"},
       [](QuillonApp& a) {
         ASSERT_TRUE(a.dialog);
         auto* c = std::get_if<app::dlg::ChangeFormat>(&*a.dialog);
         ASSERT_TRUE(c);
         ASSERT_TRUE(a.current());
         // The dialog refers to its document by id, not by its place in the list.
         EXPECT_EQ(c->doc, a.current()->id);
         EXPECT_EQ(c->rate, 44100u);
         EXPECT_EQ(c->bits, 16);
       }},
      {{"--format"},
       [](QuillonApp& a) {
         ASSERT_TRUE(a.dialog) << "shown without a document too";
         auto* c = std::get_if<app::dlg::ChangeFormat>(&*a.dialog);
         ASSERT_TRUE(c);
         EXPECT_EQ(c->rate, 44100u);
         EXPECT_EQ(c->bits, 16);
         // A dialog opened without a document has no target to lose. It must not be taken for one
         // whose document was closed, or it would vanish at once.
         EXPECT_FALSE(dialogs::lost_target(*a.dialog, a)) << "and it stays up";
       }},
      {{"--fft", "--demo"},
       [](QuillonApp& a) {
         ASSERT_TRUE(a.dialog);
         auto* f = std::get_if<app::dlg::FftAnalysis>(&*a.dialog);
         ASSERT_TRUE(f);
         EXPECT_EQ(f->spectrum.size(), 2048u);
         EXPECT_EQ(f->rate, a.current()->buf.rate);
       }},
      {{"--stats", "--demo"},
       [](QuillonApp& a) {
         ASSERT_TRUE(a.dialog);
         auto* s = std::get_if<app::dlg::Statistics>(&*a.dialog);
         ASSERT_TRUE(s);
         ASSERT_FALSE(s->rows.empty());
         EXPECT_EQ(s->rows[0].first, "Range");
       }},
      {{"--fft"}, [](QuillonApp& a) { EXPECT_FALSE(a.dialog) << "no document, nothing to analyse"; }},
      {{"--range"},
       [](QuillonApp& a) {
         ASSERT_TRUE(a.project.range);
         EXPECT_EQ(a.project.range->track, 1u);
         // The marked range runs from 4 s to 7 s at the project's own rate; at 44100 that is
         // frames 176400 to 308700.
         EXPECT_EQ(a.project.range->start, 4u * a.project.rate);
         EXPECT_EQ(a.project.range->end, 7u * a.project.rate);
       }},
      {{"--credits"}, [](QuillonApp& a) { EXPECT_TRUE(a.tools.show_credits); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // A new application for each case, so what one flag opens cannot satisfy the check of another.
    auto a = make(c.args);
    FakeFrame f;
    a->logic(f);
    EXPECT_FALSE(a->effects.gen_win || a->tools.manual || a->dialog || a->tools.show_credits || a->project.range)
        << "scripted flags wait for the second frame";
    a->logic(f);
    c.check(*a);
  }
}

// After "--" every argument is a file, even one named like a flag.
TEST_F(App, ArgumentsAfterTheDoubleDashAreFiles) {
  const std::filesystem::path before = std::filesystem::current_path();
  // The argument has to be exactly `--demo`, without a folder in front, so the test works from
  // inside the folder that holds the file.
  std::filesystem::current_path(home.path);
  audio::Buffer b;
  b.rate = 44100;
  b.chans.assign(1, audio::Plane(800, 0.25f));
  ASSERT_TRUE(audio::write_wav_samples(b, "--demo", audio::WavSample::I16).ok());
  auto a = make({"--", "--demo", "--light"});
  FakeFrame f;
  frames(*a, f, 3);
  // The working folder belongs to the whole process, so it is put back as soon as the frames have
  // opened the file, ahead of the checks.
  std::filesystem::current_path(before);
  // `--light` also comes after the double dash, so it is only the name of a file that does not
  // exist: the theme is unchanged and no second document appears.
  EXPECT_NE(a->prefs.appearance, prefs::Theme::Light);
  ASSERT_EQ(a->docs.size(), 1u) << "no demonstration documents";
  EXPECT_EQ(a->docs[0].name, "--demo");
  EXPECT_EQ(a->docs[0].len(), 800u);
}

// A scripted run finishes its work, in order, before the picture ends it: the
// effect first, then the export of the changed sound, then the capture.
TEST_F(App, ScriptedWorkRunsToItsEndBeforeThePicture) {
  audio::Buffer b;
  b.rate = 44100;
  b.chans.assign(2, audio::Plane(44100 * 2, 0.25f));
  const std::string in = (home.path / "in.wav").string(), out = (home.path / "out.wav").string();
  ASSERT_TRUE(audio::write_wav_samples(b, in, audio::WavSample::I16).ok());
  // Runs the same script twice. Normally the picture waits until effect and export are done; with
  // `--shot-while-working` it is taken while work is still going on.
  for (bool while_working : {false, true}) {
    SCOPED_TRACE(while_working ? "--shot-while-working" : "picture after the work");
    // Removes the export of the pass before, so an old file cannot be mistaken for a new one. In
    // the first pass there is nothing to remove, which is not an error.
    std::filesystem::remove(out);
    std::vector<std::string> args = {"--open", in, "--fx", "norm", "--apply", "--export-to", out};
    if (while_working) args.push_back("--shot-while-working");
    auto a = make(args);
    a->script.screenshot = (home.path / "s.png").string();
    a->script.screenshot_mode = true;
    // Every step of the work is slowed, so the capture frame comes long before its end.
    a->long_work.work_step = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    FakeFrame f;
    std::vector<std::string> titles;
    // Ends when the picture is asked for. The count only bounds a run that goes wrong: with the
    // 100 microsecond pause for each frame that has work, 200000 rounds allow at least 20 s of
    // work.
    for (int i = 0; i < 200000 && f.captures.empty(); ++i) {
      a->logic(f);
      // Notes a title only when it differs from the last one, so work seen over many frames is
      // listed once and the list shows the order in which the pieces ran.
      if (a->long_work.work && (titles.empty() || titles.back() != a->long_work.work->title)) titles.push_back(a->long_work.work->title);
      if (a->long_work.work) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_EQ(f.captures.size(), 1u);
    if (while_working) {
      EXPECT_TRUE(a->long_work.work) << "the picture is of the work";
      // The slowed work is still running here. It is asked to stop and then waited for, so that it
      // has ended before the application is destroyed, and the checks on the export are skipped.
      a->stop_work();
      a->poll_work(true);
      continue;
    }
    EXPECT_FALSE(a->long_work.work);
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_NE(titles[0].find("Normalize"), std::string::npos) << titles[0];
    EXPECT_NE(titles[1].find("Export"), std::string::npos) << titles[1];
    Result<audio::Buffer> got = audio::load_buffer(out);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->chans.size(), 2u);
    ASSERT_EQ(got->chans[0].size(), b.chans[0].size());
    // Normalizing lifts the constant 0.25 to -3 dB, which is 10^(-3/20), about 0.708. An export
    // made before the effect would still hold 0.25.
    EXPECT_NEAR(got->chans[0][1000], std::pow(10.0f, -3.0f / 20), 1e-3) << "the export holds the effect";
  }
}

// Failures that come while a message is up join it: every one is listed.
TEST_F(App, FailuresThatComeTogetherAreListedInOneMessage) {
  auto a = make();
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back((home.path / ("bad" + std::to_string(i) + ".wav")).string());
    // The files exist but hold plain text, so opening fails on their content and not on a missing
    // path.
    fixtures::write_file(paths.back(), {'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v'});
  }
  for (const std::string& p : paths) a->open_path(p);
  ASSERT_TRUE(a->dialog);
  // `m` points into the open dialog. It stays usable through the rest of the test only because
  // later messages are added to this one and do not replace it.
  const auto* m = std::get_if<app::dlg::Message>(&*a->dialog);
  ASSERT_TRUE(m);
  for (const std::string& p : paths) EXPECT_NE(m->text.find(p), std::string::npos) << p << " in " << m->text;
  a->message("once");
  a->message("once");
  // A second copy would make the search from the end land further on than the search from the
  // start.
  EXPECT_EQ(m->text.find("once"), m->text.rfind("once")) << "the same text is not listed twice";
  // Bounded however many come.
  for (int i = 0; i < 5000; ++i) a->message(std::string(100, 'x') + std::to_string(i));
  EXPECT_LE(m->text.size(), 70u * 1024);
  EXPECT_TRUE(m->text.ends_with("…"));
}

// Every status line is kept, in order and once, for the log the user can open.
TEST_F(App, StatusLinesAreKeptInTheLog) {
  // The log is filled by `logic`, which compares the status with the last line kept. The repeated
  // "Saved: a.wav" therefore gives one entry, and the first frame has already added "Ready".
  auto a = make();
  FakeFrame f;
  a->logic(f);
  for (const char* s : {"Saved: a.wav", "Saved: a.wav", "Exported: b.mp3", "Saved at 44.1 kHz 16-bit; the original is kept in /a/long/folder"}) {
    a->status = s;
    a->logic(f);
  }
  EXPECT_EQ(a->messages.status_log, (std::deque<std::string>{"Ready", "Saved: a.wav", "Exported: b.mp3",
                                                     "Saved at 44.1 kHz 16-bit; the original is kept in /a/long/folder"}));
  for (int i = 0; i < 2000; ++i) {
    a->status = std::to_string(i);
    a->logic(f);
  }
  // Four lines and then 2000 more have come in, of which 500 stay. The old ones make room and the
  // newest is at the back.
  EXPECT_EQ(a->messages.status_log.size(), 500u);
  EXPECT_EQ(a->messages.status_log.back(), "1999");
}

// The time left is paced from past the first second: a quick start (the copy
// before a slow effect) does not make it promise too little, it falls while
// the bar moves at its pace, counts down between moves, and says nothing while
// the bar stands still (a hung plug-in).
TEST(TimeLeft, PacedFromTheFirstSecondAndNeverGrowingAtAnEvenPace) {
  struct Reading {
    double at;
    float frac;
    const char* shown;
  };
  // The pace counts from the reading at 1.0 s. In the first run, at 40 s the bar has moved 0.39 in
  // 39 s, so the remaining 0.551 takes 55.1 s, shown as 56. Five seconds later the bar has not
  // moved and 51 is shown. In the last run 0.15 in 30 s leaves 150 s, rounded up to 3 min.
  const std::vector<std::vector<Reading>> runs = {
      // 5 % in the first 0.1 s, then 1 % a second.
      {{0.1, 0.05f, ""}, {1.0, 0.059f, ""}, {2.0, 0.069f, "Time left: 2 min"}, {30, 0.349f, "Time left: 2 min"},
       {40, 0.449f, "Time left: 56 s"}, {45, 0.449f, "Time left: 51 s"}, {50, 0.549f, "Time left: 46 s"}},
      // Standing at 4 %: nothing to go by.
      {{1.0, 0.04f, ""}, {10, 0.04f, ""}, {60, 0.04f, ""}},
      // Slower after a while: the time grows only then.
      {{1.0, 0.1f, ""}, {11, 0.2f, "Time left: 2 min"}, {31, 0.25f, "Time left: 3 min"}},
  };
  for (size_t r = 0; r < runs.size(); r++) {
    // Carries the start of the pace and the last estimate from one reading to the next, so each
    // run needs a fresh one and its readings must come in order of time.
    app::TimeLeft t;
    for (const Reading& x : runs[r]) EXPECT_EQ(app::time_left(t, x.at, x.frac), x.shown) << "run " << r << " at " << x.at;
  }
}

// While work runs the window is drawn again for a visible step of its bar, at
// most ten times a second; never on a timer while nothing changes.
TEST_F(App, WorkRedrawsOnlyForAVisibleStep) {
  struct Case {
    float shown, now;
    double since;
    bool due;
  };
  const float step = app::PROGRESS_STEP;
  // A frame is due when the bar has moved at least one step and a tenth of a second has passed.
  // Half a step is not enough after 5 s, and a move of 0.1 is not enough after 0.05 s.
  for (const Case& c : {Case{0, 0, 5, false}, Case{0.5f, 0.5f + step / 2, 5, false}, Case{0.5f, 0.5f + step, 0.1, true},
                        Case{0.5f, 0.6f, 0.05, false}, Case{0, 0.99f, 1, true}})
    EXPECT_EQ(app::frame_due(c.shown, c.now, c.since), c.due) << c.shown << " " << c.now << " " << c.since;

  auto a = make();
  // Atomic because the work reads it on its own thread while the test sets it.
  std::atomic<bool> go{false};
  a->long_work.work_step = [&go](double) {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  a->start_work("Slow", [] { return progress::report(0.5) ? Status{} : Status(err("Stopped.")); }, {});
  FakeFrame f;
  for (int i = 0; i < 20; ++i) a->logic(f);
  // Only the delayed repaints are looked at; those asked for at once are counted elsewhere in the
  // frame. A shorter delay would mean that the window is redrawn on a timer although the held work
  // makes no progress.
  for (double d : f.after) EXPECT_GE(d, 0.2) << "a timed redraw while the work runs";
  // Must come before the wait below: the work loops until `go` is set, so waiting first would
  // never end.
  go = true;
  a->poll_work(true);
}

TEST_F(App, LoopTestSelectsOneFifthOfASecondAfterTheFirst) {
  auto a = make({"--loop-test"});
  a->docs.push_back(doc(44100, 3.0));
  FakeFrame f;
  frames(*a, f, 2);
  EXPECT_TRUE(a->playback.looping);
  // From 1 s to 1.2 s: 8820 frames at 44100 a second.
  EXPECT_EQ(a->docs[0].selection(), (editor::FrameRange{44100, 52920}));
  EXPECT_EQ(a->playback.playing, app::Playing::Editor) << "and plays it";
  EXPECT_EQ(a->status, "Playing");
  // Declared last, so it is released before the application is destroyed at the end of the test.
  std::lock_guard lk(a->engine.shared->mu);
  EXPECT_TRUE(a->engine.shared->st.looping);
  EXPECT_EQ(a->engine.shared->st.loop_start, 44100.0);
  EXPECT_EQ(a->engine.shared->st.end, 52920.0);
}

// `--stems` fills in the result of a separation without running one. Alone it opens the Separate
// window over the four new documents; together with `--multitrack` it lays them out as tracks
// instead.
TEST_F(App, StemsMakesFourDemonstrationDocumentsOfTheFirstSound) {
  for (bool multitrack : {false, true}) {
    SCOPED_TRACE(multitrack ? "with --multitrack" : "editor");
    auto a = make(multitrack ? std::vector<std::string>{"--stems", "--multitrack"} : std::vector<std::string>{"--stems"});
    // The source is at 48000, while the stems are expected at the rate and bit depth set for new
    // documents. Their length is therefore compared with a conformed copy of the source and not
    // with the source itself.
    a->docs.push_back(doc(48000, 2.0));
    a->docs[0].name = "Demo melody.wav";
    FakeFrame f;
    frames(*a, f, 2);
    ASSERT_EQ(a->docs.size(), 5u);
    const char* parts[] = {"vocals", "drums", "bass", "other"};
    for (size_t k = 0; k < 4; ++k) {
      const editor::Doc& d = a->docs[k + 1];
      EXPECT_EQ(d.name, std::string("Demo melody - ") + parts[k] + ".wav");
      // The stem values start at 1 for vocals, so the part at index `k` is `k + 1`.
      EXPECT_EQ(d.stem, editor::Stem(k + 1));
      EXPECT_EQ(d.buf.rate, a->prefs.new_rate);
      EXPECT_EQ(d.bits, a->prefs.new_bits);
      EXPECT_EQ(d.len(), a->docs[0].buf.conform(2, a->prefs.new_rate).len());
      EXPECT_TRUE(d.dirty);
      EXPECT_EQ(a->speech.stem_docs[k], d.id);
    }
    if (!multitrack) {
      ASSERT_TRUE(a->speech.speech_dlg);
      EXPECT_TRUE(std::holds_alternative<fx_app::speech_dlg::Separate>(*a->speech.speech_dlg));
    } else {
      EXPECT_FALSE(a->speech.speech_dlg);
      EXPECT_TRUE(a->sessions.multitrack);
      ASSERT_EQ(a->project.tracks.size(), 4u) << "one track per stem";
    }
  }
  // Without a document there is nothing to make stems from, so the flag must add none and the user
  // is told what to do.
  auto a = make({"--stems"});
  FakeFrame f;
  frames(*a, f, 2);
  EXPECT_TRUE(a->docs.empty());
  ASSERT_TRUE(a->dialog) << "the separation says what it needs";
  EXPECT_EQ(std::get<app::dlg::Message>(*a->dialog).text, "Open a song first.");
}

TEST_F(App, SilencesLieAtTwoSixAndElevenSeconds) {
  auto a = make({"--vad", "--silences"});
  a->docs.push_back(doc(48000, 13.0));
  FakeFrame f;
  frames(*a, f, 2);
  ASSERT_TRUE(a->speech.speech_dlg);
  const auto* v = std::get_if<fx_app::speech_dlg::Vad>(&*a->speech.speech_dlg);
  ASSERT_TRUE(v && v->silences);
  // In seconds at 48000: 2 to 3, 6 to 7.5 and 11 to 12.
  const std::vector<std::pair<size_t, size_t>> want = {{96000, 144000}, {288000, 360000}, {528000, 576000}};
  EXPECT_EQ(*v->silences, want);

  // A shorter sound keeps the ones it holds, cut at its end.
  a = make({"--vad", "--silences"});
  // 6.5 s are 312000 frames. The silence at 6 s is cut there instead of running to 360000, and the
  // one at 11 s lies past the end and is dropped.
  a->docs.push_back(doc(48000, 6.5));
  frames(*a, f, 2);
  // The old pointer led into the application that was just replaced, so it has to be fetched
  // again.
  v = std::get_if<fx_app::speech_dlg::Vad>(&*a->speech.speech_dlg);
  ASSERT_TRUE(v && v->silences);
  EXPECT_EQ(*v->silences, (std::vector<std::pair<size_t, size_t>>{{96000, 144000}, {288000, 312000}}));
}

TEST_F(App, BeatsMarkMarksDocumentsAndClips) {
  auto a = make({"--demo", "--beats-mark"});
  // Marking beats leaves the samples alone, so the revision must not move, although the document
  // becomes dirty and gains one undo step.
  const uint64_t rev = a->docs[0].revision;
  FakeFrame f;
  frames(*a, f, 2);
  const editor::Doc& d = a->docs[0];
  ASSERT_FALSE(d.beats.empty());
  EXPECT_TRUE(d.tempo);
  EXPECT_TRUE(d.dirty);
  EXPECT_EQ(d.revision, rev);
  ASSERT_EQ(d.undo_stack.size(), 1u);
  EXPECT_EQ(d.undo_stack[0].label, "Detect Beats");
  const multitrack::Clip& drums = a->project.tracks[0].clips[0];
  EXPECT_FALSE(drums.beats.empty());
  EXPECT_TRUE(drums.tempo);
}

TEST_F(App, JobResults) {
  auto a = make();
  // Puts an already finished job in the slot, with an error or a result, and runs one frame to
  // collect it. Whatever the caller has set up in `a->speech` beforehand decides what the result
  // leads to.
  auto run = [&](fx_app::JobKind k, std::optional<std::string> err, std::any res) {
    auto job = speech::new_job("job");
    if (err)
      speech::finish(job, *err);
    else
      speech::finish(job, std::move(res));
    a->speech.job = std::pair{std::move(k), job};
    FakeFrame f;
    a->logic(f);
    EXPECT_FALSE(a->speech.job) << "a finished job leaves the slot";
  };

  // Three follow-up steps are left waiting on the job. A stop by the user must drop all of them,
  // or they would start after some later job, and it shows a status line but no message.
  a->speech.pending_translate = 1;
  a->speech.stems_to_session = true;
  a->speech.pending_vad = std::pair{uint64_t(0), vad::Settings{}};
  run(fx_app::job::Separate{"x"}, std::string(speech::STOPPED), std::nullopt);
  EXPECT_EQ(a->status, "Stopped");
  EXPECT_FALSE(a->speech.pending_translate);
  EXPECT_FALSE(a->speech.stems_to_session);
  EXPECT_FALSE(a->speech.pending_vad);
  EXPECT_FALSE(a->dialog);

  a->speech.pending_translate = 1;
  // Any other error is shown in a message, and the waiting translation stays in place.
  run(fx_app::job::DemucsInstall{}, std::string("pip failed"), std::nullopt);
  ASSERT_TRUE(a->dialog);
  EXPECT_EQ(std::get<app::dlg::Message>(*a->dialog).text, "pip failed");
  EXPECT_TRUE(a->speech.pending_translate) << "kept after an error that is not a cancellation";

  a->dialog.reset();
  a->docs.push_back(doc(48000, 13.0));
  a->speech.speech_dlg = fx_app::SpeechDlg{fx_app::speech_dlg::Vad{}};
  // The job reports where there is speech; the window gets the gaps between. Speech from 1 s to
  // 2.00001 s and from 5.5 s to 12 s in 13 s of sound leaves three gaps. 2.00001 s is frame
  // 96000.48, rounded up to 96001 so that the gap does not cut into the speech.
  run(fx_app::job::Vad{0, a->docs[0].id, a->docs[0].revision}, std::nullopt, speech::result::Ranges{{{1.0, 2.00001}, {5.5, 12.0}}});
  const auto& sil = std::get<fx_app::speech_dlg::Vad>(*a->speech.speech_dlg).silences;
  const std::vector<std::pair<size_t, size_t>> want = {{0, 48000}, {96001, 264000}, {576000, 624000}};
  ASSERT_TRUE(sil);
  EXPECT_EQ(*sil, want);
}

TEST_F(App, UpdateResults) {
  auto a = make();
  // Delivers a finished check and runs the frame that collects it. The status is set as for a
  // running check, so the return to "Ready" can be seen.
  auto deliver = [&](update::CheckResult r, bool manual) {
    a->update_check.slot = std::make_shared<update::Slot>();
    a->update_check.manual = manual;
    a->update_check.slot->value = std::move(r);
    a->status = "Checking for updates…";
    FakeFrame f;
    a->logic(f);
    EXPECT_FALSE(a->update_check.slot);
    EXPECT_EQ(a->status, "Ready");
  };
  deliver({std::string("offline"), std::nullopt}, false);
  EXPECT_FALSE(a->dialog) << "the automatic check fails quietly";
  deliver({std::string("offline"), std::nullopt}, true);
  ASSERT_TRUE(a->dialog);
  EXPECT_NE(std::get<app::dlg::Message>(*a->dialog).text.find("offline"), std::string::npos);

  // An offer waits behind the open dialog, then takes the slot.
  update::UpdateInfo info;
  info.version = "9.0";
  // The offline message from the manual check is still open. The offer must not replace it, yet
  // must not be lost either.
  deliver({std::nullopt, info}, false);
  EXPECT_TRUE(std::holds_alternative<app::dlg::Message>(*a->dialog));
  a->dialog.reset();
  FakeFrame f;
  a->logic(f);
  ASSERT_TRUE(a->dialog);
  EXPECT_EQ(std::get<app::dlg::Update>(*a->dialog).info.version, "9.0");

  a->dialog.reset();
  // Skipping holds for the automatic check only: when the user asks by hand, the same version is
  // offered again.
  a->prefs.skip_version = "9.0";
  deliver({std::nullopt, info}, false);
  a->logic(f);
  EXPECT_FALSE(a->dialog) << "a skipped version is not offered by the automatic check";
  deliver({std::nullopt, info}, true);
  a->logic(f);
  EXPECT_TRUE(a->dialog && std::holds_alternative<app::dlg::Update>(*a->dialog));
}

}  // namespace

namespace {

TEST_F(App, AMixdownThatDoesNotFitIsReportedNotPlayed) {
  auto a = make();
  // Only 100 frames of sound, but placed so far out that the mixdown up to its end cannot fit in
  // memory.
  a->project.add_clip(0, "far", audio::Buffer{{audio::Plane(100, 0.25f)}, a->project.rate}, 1'000'000'000'000);
  a->sessions.multitrack = true;
  a->start_play();
  EXPECT_EQ(a->status, multitrack::MIX_NO_MEMORY);
  EXPECT_EQ(a->playback.playing, app::Playing::Nothing);
  // Cleared so that the next check can pass only if `shuttle` reports the failure itself.
  a->status.clear();
  a->shuttle(1);
  EXPECT_EQ(a->status, multitrack::MIX_NO_MEMORY);
  EXPECT_EQ(a->playback.playing, app::Playing::Nothing);
}

// A session whose mixdown takes more than a moment plays at once from a window
// of it round the playhead while the whole is mixed off the interface thread,
// then swapped in where it plays. A change while it plays is mixed there too,
// the old mix playing on meanwhile; a mix overtaken by another change is not played.
TEST_F(App, ALongSessionPlaysAtOnceAndIsRemixedOffTheInterfaceThread) {
  platform::audio_io::NullSetup held = platform::audio_io::null_default();
  held.frame_limit = 512;  // one buffer, then the position stays put
  platform::audio_io::set_null(held);
  auto a = make();
  a->sessions.multitrack = true;
  multitrack::Project& p = a->project;
  // A rate of 1000 keeps the sound small while it stays long in seconds: 400 s are 400000 frames,
  // and frame numbers read as milliseconds.
  p.rate = 1000;
  p.add_clip(0, "long", audio::Buffer{{audio::Plane(1000 * 400, 0.25f)}, 1000}, 0);
  p.playhead = 100000;
  // A reference into the state shared with the audio side, so it is read through `locked` below
  // while the engine runs.
  const engine::Shared& st = a->engine.shared->st;
  auto locked = [&](auto fn) {
    std::lock_guard lk(a->engine.shared->mu);
    return fn();
  };
  // Waits until the background mix is finished. That alone changes nothing in the engine: the mix
  // is swapped in by the next `live_mix`.
  auto ready = [&] {
    ASSERT_TRUE(a->playback.mix_build.made.valid());
    a->playback.mix_build.made.wait();
  };

  a->start_play();
  EXPECT_FALSE(a->long_work.work) << "nothing to wait for";
  EXPECT_EQ(a->playback.playing, app::Playing::Multitrack);
  EXPECT_EQ(a->status, "Playing");
  EXPECT_TRUE(a->playback.played_mix_window);
  locked([&] {
    // The window starts an eighth of its length before the playhead: 15000 / 8 is 1875, so it
    // begins at 98125 and ends at 113125. The end of play is still that of the whole session.
    EXPECT_EQ(st.base, 100000u - 15000u / 8);
    EXPECT_EQ(st.data->size(), 15000u) << "fifteen seconds";
    EXPECT_EQ(st.end, 400000.0);
    EXPECT_EQ((*st.data)[0], (engine::Frame{0.25f, 0.25f}));
  });
  ready();
  a->live_mix();
  EXPECT_FALSE(a->playback.played_mix_window);
  locked([&] {
    EXPECT_EQ(st.base, 0u);
    EXPECT_EQ(st.data->size(), 400000u);
    EXPECT_GE(st.pos, 100000.0) << "where it played";
    EXPECT_LT(st.pos, 115000.0);
  });

  const engine::FramesRef before = locked([&] { return st.data; });
  // First change: its mix is started here and finished below, but not collected yet.
  p.tracks[0].clips[0].gain_db = -6.0f;
  p.mix_changed = true;
  a->live_mix();
  EXPECT_EQ(locked([&] { return st.data; }), before) << "the old mix plays on while the new one is made";
  ready();
  p.tracks[0].clips[0].gain_db = -12.0f;  // overtaken before it is played
  p.mix_changed = true;
  // Finds the -6 dB mix finished but out of date. It drops that one, starts another for the -12 dB
  // gain, and leaves the engine on its old frames.
  a->live_mix();
  EXPECT_EQ(locked([&] { return st.data; }), before);
  ready();
  a->live_mix();
  locked([&] {
    ASSERT_EQ(st.data->size(), 400000u);
    // -12 dB turns 0.25 into about 0.063. The overtaken -6 dB mix would have given about 0.125.
    EXPECT_FLOAT_EQ((*st.data)[5][0], 0.25f * std::pow(10.0f, -12.0f / 20.0f)) << "the last change";
    EXPECT_GE(st.pos, 100000.0);
  });

  // Stopped while a mix is made: it is let go.
  p.mix_changed = true;
  a->live_mix();
  ASSERT_TRUE(a->playback.mix_build.made.valid());
  a->stop();
  a->live_mix();
  EXPECT_FALSE(a->playback.mix_build.made.valid());
  // The null device's setup is global, so the default is put back for the tests that follow.
  platform::audio_io::set_null(platform::audio_io::null_default());
}

// A long document's first play starts at once from a window of its frames round
// the cursor while all of them are made off the interface thread; those are
// swapped in where it plays, and a later play starts from them. Frames made
// while it no longer plays are kept for the next play.
TEST_F(App, ALongDocumentPlaysAtOnceFromAWindowWhileItsFramesAreMade) {
  platform::audio_io::NullSetup held = platform::audio_io::null_default();
  held.frame_limit = 512;  // one buffer, then the position stays put
  platform::audio_io::set_null(held);
  auto a = make();
  a->docs.push_back(doc(1000, 400.0));
  editor::Doc& d = a->docs[0];
  d.cursor = 1000;
  // A mark ten frames after the cursor, opposite on the two channels. It shows whether the frames
  // lie at the right place and whether left and right are kept apart.
  d.buf.chans[0][1010] = 0.5f;
  d.buf.chans[1][1010] = -0.5f;
  d.changed();
  a->long_work.land_bytes = 1024;  // long: a window is 64 frames
  const engine::Shared& st = a->engine.shared->st;
  auto locked = [&](auto fn) {
    std::lock_guard lk(a->engine.shared->mu);
    return fn();
  };

  a->start_play();
  EXPECT_FALSE(a->long_work.work) << "nothing to wait for";
  EXPECT_EQ(a->playback.playing, app::Playing::Editor);
  EXPECT_EQ(a->status, "Playing");
  EXPECT_TRUE(a->playback.played_window);
  locked([&] {
    // 64 / 8 is 8 frames before the cursor at 1000, so the window covers 992 up to 1056 and the
    // mark lies at index 18 in it.
    EXPECT_EQ(st.base, 992u);
    ASSERT_EQ(st.data->size(), 64u);
    EXPECT_EQ((*st.data)[1010 - 992], (engine::Frame{0.5f, -0.5f}));
    EXPECT_EQ(st.end, double(d.len())) << "plays on past the window";
    EXPECT_GE(st.pos, 1000.0);
  });

  // The first call starts making all the frames and the second, after the wait, puts them in the
  // engine. Play goes on from the window in between.
  a->live_swap();
  ASSERT_TRUE(a->playback.swap_build.made.valid()) << "all the frames made elsewhere";
  a->playback.swap_build.made.wait();
  a->live_swap();
  EXPECT_FALSE(a->playback.played_window);
  EXPECT_FALSE(d.read_by.r) << "the planes are let go";
  locked([&] {
    EXPECT_EQ(st.base, 0u);
    ASSERT_EQ(st.data->size(), d.len());
    EXPECT_EQ((*st.data)[1010], (engine::Frame{0.5f, -0.5f}));
    EXPECT_GE(st.pos, 1000.0) << "where it played";
    EXPECT_LT(st.pos, 1064.0);
  });
  const engine::FramesRef all = locked([&] { return st.data; });
  a->stop();
  a->start_play();
  // Compares the references: equal means that no new frames were made for the second play.
  EXPECT_EQ(locked([&] { return st.data; }), all) << "played again at once from the same frames";
  EXPECT_FALSE(a->playback.played_window);

  // Stopped while the frames of an edit are made: they are kept all the same.
  a->stop();
  // An edit, so the full set of frames no longer matches the sound and the next play has to start
  // from a window again.
  d.apply(0, 6.0f);
  a->start_play();
  EXPECT_TRUE(a->playback.played_window);
  a->live_swap();
  ASSERT_TRUE(a->playback.swap_build.made.valid());
  // Stops before the result is collected. The `live_swap` after the wait still has to store it,
  // although nothing plays.
  a->stop();
  a->playback.swap_build.made.wait();
  a->live_swap();
  EXPECT_TRUE(a->frames_made(d));
  a->start_play();
  EXPECT_FALSE(a->playback.played_window);
  locked([&] {
    ASSERT_EQ(st.data->size(), d.len());
    // Compared with the document as it is now, after the edit, so frames left from before it would
    // not match.
    EXPECT_EQ((*st.data)[1010][0], d.buf.chans[0][1010]);
  });
  a->stop();
  platform::audio_io::set_null(platform::audio_io::null_default());
}

// Until all the frames are at hand a window follows the position: a seek out of
// it, or play nearing its edge either way, brings one round the new place.
TEST_F(App, AWindowOfFramesFollowsThePlay) {
  platform::audio_io::NullSetup held = platform::audio_io::null_default();
  held.frame_limit = 512;
  platform::audio_io::set_null(held);
  auto a = make();
  a->docs.push_back(doc(1000, 10.0));
  editor::Doc& d = a->docs[0];
  // A ramp in which each sample equals its own index, so the first sample of a window tells where
  // the window was cut. All these whole numbers are exact in a float.
  for (size_t i = 0; i < d.len(); ++i) d.buf.chans[0][i] = float(i);
  d.changed();
  a->long_work.land_bytes = 1024;  // 64 frames a window
  a->start_play();
  ASSERT_TRUE(a->playback.played_window);
  // Moves the play position and speed by hand, lets the window follow, and returns its start and
  // length. The lock is released before `follow_window` and taken again to look at the frames.
  auto window_at = [&](double pos, double speed) {
    {
      std::lock_guard lk(a->engine.shared->mu);
      a->engine.shared->st.pos = pos;
      a->engine.shared->st.speed = speed;
    }
    a->follow_window(d);
    const engine::Engine::Window w = a->engine.window();
    std::lock_guard lk(a->engine.shared->mu);
    EXPECT_EQ((*a->engine.shared->st.data)[0][0], float(w.base)) << "the frames of that place";
    return std::pair{w.base, w.count};
  };
  struct Case {
    double pos, speed;
    size_t base;
  };
  // Forwards a new window starts 8 frames before the position, 5041 giving 5033; backwards it
  // starts 56 before, 5040 giving 4984, so most of it lies in the direction of play. At 5020 the
  // window to 5056 has 36 frames left and stays; at 5041 only 15 are left and it moves. 9990 would
  // give 9982, but is held at 10000 - 64. The cases run in order, each starting from the window of
  // the one before.
  for (Case c : {Case{5000, 1, 4992},    // seek: ahead of the position
                 Case{5020, 1, 4992},    // well inside: the same window
                 Case{5041, 1, 5033},    // near its end: the next one
                 Case{5040, -1, 4984},   // backwards near its start: one behind
                 Case{9990, 1, 9936},    // the last window ends with the sound
                 Case{3, -1, 0}}) {      // and the first starts with it
    const auto [base, count] = window_at(c.pos, c.speed);
    EXPECT_EQ(base, c.base) << c.pos << " " << c.speed;
    EXPECT_EQ(count, 64u) << c.pos;
  }
  a->stop();
  platform::audio_io::set_null(platform::audio_io::null_default());
}

TEST_F(App, ACheckAskedForWhileTheStartUpCheckRunsShowsItsAnswer) {
  auto a = make();
  // An empty slot stands for a check still on its way; the answer is put in further down. `manual`
  // is false, so without the user's request a failure would pass unseen.
  a->update_check.slot = std::make_shared<update::Slot>();  // the start-up check, still running
  a->update_check.manual = false;
  // Keeps the slot at hand, both to see that the request did not start a second check and to
  // deliver the answer through it.
  const update::SlotRef running = a->update_check.slot;
  a->check_updates_now();
  EXPECT_EQ(a->update_check.slot, running) << "one check at a time";
  EXPECT_EQ(a->status, "Checking for updates…");
  running->value = update::CheckResult{std::string("offline"), std::nullopt};
  FakeFrame f;
  a->logic(f);
  ASSERT_TRUE(a->dialog) << "the answer is shown, as for a check of its own";
  EXPECT_NE(std::get<app::dlg::Message>(*a->dialog).text.find("offline"), std::string::npos);
}

}  // namespace

namespace {

// The result has to find its document by id, because places in the list shift when another
// document is closed.
TEST_F(App, ATranscriptGoesToTheDocumentTranscribedOrNowhere) {
  auto a = make();
  auto finish = [&] {
    auto job = speech::new_job("job");
    speech::finish(job, speech::result::Transcript{{QuillonApp::demo_transcript("Hello there.", 0.0)}, "en"});
    a->speech.job = std::pair{fx_app::JobKind{fx_app::job::Transcribe{"b.wav"}}, job};
    FakeFrame f;
    a->logic(f);
  };
  for (const char* n : {"a.wav", "b.wav", "c.wav"}) {
    a->docs.push_back(doc(44100, 1.0));
    a->docs.back().name = n;
  }
  // b.wav is transcribed; a.wav closes while the job runs.
  a->speech.transcribe_src = std::tuple{a->docs[1].id, size_t(0), uint32_t(44100)};
  // Moves b.wav from place 1 to place 0. A place remembered from the start of the job would now
  // point at c.wav.
  a->docs.erase(a->docs.begin());
  finish();
  ASSERT_TRUE(a->speech.transcript);
  EXPECT_EQ(a->speech.transcript->doc_id, a->docs[0].id);
  EXPECT_EQ(a->speech.transcript->doc, 0u);

  // b.wav itself closes: the transcript belongs to no other document.
  a->speech.transcript.reset();
  a->speech.transcribe_src = std::tuple{a->docs[0].id, size_t(0), uint32_t(44100)};
  // Only c.wav is left, at the very place b.wav had, so the transcript must be dropped and not
  // attached to it.
  a->docs.erase(a->docs.begin());
  finish();
  EXPECT_FALSE(a->speech.transcript);
  EXPECT_EQ(a->status, "The document is no longer open");
}

}  // namespace

namespace {

// Playing an unchanged document again hands the engine the frames it played
// before; an edit, or another document, makes them anew.
TEST_F(App, PlayingAgainReusesTheFramesUntilTheSoundChanges) {
  auto a = make();
  a->docs.emplace_back("a.wav", audio::Buffer{{audio::Plane(1000, 0.25f), audio::Plane(1000, -0.5f)}, 1000});
  a->cur = a->docs.size() - 1;
  a->start_play();
  ASSERT_EQ(a->playback.playing, app::Playing::Editor);
  const engine::FramesRef first = a->engine.shared->st.data;
  ASSERT_EQ(first->size(), 1000u);
  EXPECT_EQ((*first)[10], (engine::Frame{0.25f, -0.5f}));
  a->pause();
  // The document's sound has not changed since the first play, so the engine must be given the
  // very same frames and not an equal copy.
  a->start_play();
  EXPECT_EQ(a->engine.shared->st.data, first) << "unchanged: the same frames";
  a->pause();

  editor::Doc& d = a->docs[a->cur];
  d.sel = editor::FrameRange{0, 500};
  d.delete_();
  // Selection and cursor are cleared so that play covers all of the remaining sound and the length
  // check sees its 500 frames.
  d.sel.reset();
  d.cursor = 0;
  a->start_play();
  const engine::FramesRef edited = a->engine.shared->st.data;
  EXPECT_NE(edited, first);
  EXPECT_EQ(edited->size(), 500u) << "the edited sound plays";
  a->pause();

  // One channel only: the check below expects its value on both sides.
  a->docs.emplace_back("b.wav", audio::Buffer{{audio::Plane(300, 0.1f)}, 1000});
  a->cur = a->docs.size() - 1;
  a->start_play();
  ASSERT_EQ(a->engine.shared->st.data->size(), 300u);
  EXPECT_EQ((*a->engine.shared->st.data)[0], (engine::Frame{0.1f, 0.1f}));
  a->engine.stop();
  // Closes the current document, b.wav, whose frames were the last ones played.
  a->close_doc();
  EXPECT_FALSE(a->playback.played_frames.frames) << "a closed document's frames are let go";
}

}  // namespace
