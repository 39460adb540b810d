// Document commands without a window: opening, saving, autosave, transport,
// recording and editing, on scripted panels and the null audio backend.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/i18n.h"
#include "base/fileio.h"
#include "core/media.h"
#include "multitrack/session.h"
#include "platform/audio_io.h"
#include "shell/actions.h"
#include "app/app.h"
#include "app_fixture.h"
#include "../support/fixtures.h"

namespace fs = std::filesystem;
namespace pn = platform::panels;
using fixtures::ok;
using fixtures::output_of;

namespace {

using Frame = app_fixture::FakeFrame;

// Tests share no app: a test makes its own through make(), which reads the time from the fixture
// and its folders from the temporary home. The apps are locals of the test bodies, so they are
// gone before the fixture they point into.
struct Docs : ::testing::Test {
  fixtures::TempDir home;
  // Starts at the real time and then moves when a test adds to it. Autosave intervals can so be
  // checked to the millisecond without sleeping.
  app::Clock::time_point now = app::Clock::now();

  // The home is redirected before a test can call make(). The Music folder is named here but not
  // created, so the export test can check the fallback first and make the folder later.
  void SetUp() override {
    app_fixture::use_temp_home(home);
    setenv("XDG_MUSIC_DIR", (home / "Music").c_str(), 1);
  }
  // The audio setup is global to the process and several tests replace it, some with a setup that
  // has no devices. Without this reset the next test would inherit it.
  void TearDown() override { platform::audio_io::set_null(platform::audio_io::null_default()); }

  // The clock function captures the fixture, not a copy of the time, so adding to now takes effect
  // in an app that already exists. Panels are scripted before the app is handed out, so a command
  // that asks for a file gets a queued answer.
  std::unique_ptr<QuillonApp> make() {
    auto a = app_fixture::make_app({}, false, [this] { return now; });
    app_fixture::script_panels(*a);
    return a;
  }
  // The answer the next panel gives: a chosen file.
  static void choose(QuillonApp& a, std::string path) {
    // The answer is queued, not delivered: choose() comes before the command that opens the panel,
    // and poll_panels() afterwards hands it over.
    pn::Answer ans;
    ans.cancelled = false;
    ans.paths = {std::move(path)};
    a.asks.panels.script(std::move(ans));
  }
  // The arguments are taken by value because the program name is put in front of them. The result
  // tells whether the command succeeded.
  static bool sox(std::vector<std::string> args) {
    args.insert(args.begin(), "sox");
    return ok(args);
  }
  // Returns the text as sox prints it, newline included, which is why the tests compare with
  // "24\n". A failed command gives "?", so the comparison fails with a readable value.
  static std::string bits_of(const std::string& path) { return output_of({"sox", "--i", "-b", path}).value_or("?"); }
  // A constant level, not an oscillation: each sample of each channel is v. Inserted or removed
  // frames are then easy to tell from their neighbours, and the level is itself a DC offset for
  // the Remove DC test.
  static audio::Buffer tone(size_t chans, size_t frames, uint32_t rate, float v = 0.25f) {
    audio::Buffer b;
    b.rate = rate;
    b.chans.assign(chans, audio::Plane(frames, v));
    return b;
  }
};

// Tests that build or inspect real media files call this first and skip themselves when one of the
// three programs is absent.
bool have_tools() { return fixtures::have("sox") && fixtures::have("ffmpeg") && fixtures::on_path("ffprobe"); }

}  // namespace

// ---------------------------------------------------------------- opening

TEST_F(Docs, OnlyWavFilesBringTheirMetadataAndMarkersFollowTheRate) {
  if (!have_tools()) GTEST_SKIP() << "sox, ffmpeg or ffprobe missing";
  const std::string wav = home / "take.WAV";
  // One second at 48 kHz is 48000 frames, so marker 47999 below sits on the last frame and marker
  // 60000 lies past the end.
  ASSERT_TRUE(sox({"-n", "-r", "48000", "-b", "16", "-c", "2", wav, "synth", "1", "sine", "440"}));
  media::WavMeta m;
  m.tempo = 120.0f;
  m.beats_per_bar = 3;
  m.beats = {{1001, 1}, {24000, 2}, {47999, 3}, {60000, 1}};
  m.timecode = media::Timecode{90000, 25, 25, 1, false};
  ASSERT_TRUE(media::write_wav_meta(wav, m, 48000).ok());
  // Copied after the metadata is written, so both files hold the same bytes. The name's ending is
  // then the one thing that can explain why take.wave comes in without tempo, markers or timecode,
  // while the upper-case .WAV keeps them.
  fs::copy_file(wav, home / "take.wave");
  const std::string again = home / "again.wav";  // the same file once more: the open document would be selected
  fs::copy_file(wav, again);

  auto a = make();
  // With conversion off the documents stay at 48 kHz and are not dirty after opening. The second
  // half of the test turns it on for the same sound.
  a->prefs.convert_opened = false;
  a->open_path(wav);
  a->open_path(home / "take.wave");
  ASSERT_EQ(a->docs.size(), 2u);
  const editor::Doc& w = a->docs[0];
  EXPECT_EQ(w.name, "take.WAV");
  EXPECT_EQ(w.path, wav);
  EXPECT_EQ(w.tempo, 120.0f);
  EXPECT_EQ(w.beats_per_bar, 3);
  EXPECT_EQ(w.timecode, m.timecode);
  ASSERT_EQ(w.beats.size(), 3u) << "the marker past the end is dropped";
  EXPECT_FALSE(w.dirty);
  const editor::Doc& o = a->docs[1];
  EXPECT_TRUE(o.beats.empty());
  EXPECT_FALSE(o.tempo);
  EXPECT_FALSE(o.timecode);
  EXPECT_EQ(o.beats_per_bar, 4);
  EXPECT_EQ(a->cur, 1u);
  EXPECT_EQ(a->status, "Opened: " + (home / "take.wave"));

  // Converted to 44.1 kHz on opening: ⌊frame × 44100 ÷ 48000⌋, the new resolution, dirty.
  a->prefs.convert_opened = true;
  a->prefs.new_rate = 44100;
  a->prefs.new_bits = 24;
  a->open_path(again);
  ASSERT_EQ(a->docs.size(), 3u);
  const editor::Doc& c = a->docs[2];
  EXPECT_EQ(c.len(), 44100u);
  ASSERT_EQ(c.beats.size(), 3u);
  // 1001 × 44100 ÷ 48000 is 919.67 and is cut to 919, not rounded to 920. For the last marker
  // 47999 gives 44099.08, cut to 44099, still inside the 44100 frames.
  EXPECT_EQ(c.beats[0].pos, 919u);
  EXPECT_EQ(c.beats[1].pos, 22050u);
  EXPECT_EQ(c.beats[2].pos, 44099u);
  EXPECT_EQ(c.beats[2].beat, 3);
  EXPECT_TRUE(c.dirty);
  EXPECT_EQ(c.bits, 24);

  // A failure is the message with the path, and changes nothing else.
  a->open_path(home / "missing.wav");
  ASSERT_TRUE(a->dialog);
  EXPECT_EQ(std::get<app::dlg::Message>(*a->dialog).text,
            home / "missing.wav" + "\nCannot open file: No such file or directory");
  EXPECT_EQ(a->docs.size(), 3u);
  EXPECT_EQ(a->status, "Opened: " + again);
}

TEST_F(Docs, OpenPanelFiltersAndEachChosenFileOpens) {
  std::vector<int16_t> s(200, 1000);
  fixtures::write_pcm_wav(home / "a.wav", s, 2, 44100);
  fixtures::write_pcm_wav(home / "b.wav", s, 1, 44100);
  auto a = make();
  a->open_files();
  // seen() holds the requests made so far, so the test can inspect the filters before it gives an
  // answer.
  ASSERT_EQ(a->asks.panels.seen().size(), 1u);
  const pn::Request& r = a->asks.panels.seen()[0];
  EXPECT_EQ(r.kind, pn::Kind::OpenMany);
  ASSERT_EQ(r.filters.size(), 3u);
  EXPECT_EQ(r.filters[0].exts.size(), 17u);
  EXPECT_EQ(r.filters[0].exts.front(), "wav");
  EXPECT_EQ(r.filters[0].exts.back(), "3gp");
  EXPECT_EQ(r.filters[1].name, "All files");
  EXPECT_EQ(r.filters[2].exts, std::vector<std::string>{"sesx"}) << "a session opens as one";
  pn::Answer ans;
  ans.cancelled = false;
  ans.paths = {home / "a.wav", home / "b.wav"};
  a->panel_answer(ans);
  a->poll_work(true);  // read behind the progress window
  ASSERT_EQ(a->docs.size(), 2u);
  EXPECT_EQ(a->docs[1].name, "b.wav");
  EXPECT_EQ(a->cur, 1u);

  // The scripted flag opens its argument on the second frame.
  app::StartArgs args;
  // Built with new_ and driven frame by frame, because the point here is on which frame the flag
  // acts: nothing after the first logic(), a running job after the second, and a document once
  // poll_work(true) has waited for that job.
  args.argv = {"quillon", "--open", home / "a.wav"};
  auto b = QuillonApp::new_(args, nullptr);
  Frame f;
  b->logic(f);
  EXPECT_TRUE(b->docs.empty());
  b->logic(f);
  // Started on the second frame, read behind the progress window.
  ASSERT_TRUE(b->long_work.work);
  ASSERT_TRUE(b->poll_work(true));
  ASSERT_EQ(b->docs.size(), 1u);
  EXPECT_EQ(b->docs[0].name, "a.wav");
}

// Each panel's answer goes to what its own request asked for, once; a panel
// started from that continuation gets its own.
TEST_F(Docs, APanelsAnswerGoesOnceToItsOwnRequest) {
  auto a = make();
  std::vector<std::string> got;
  // The continuation records its name and then runs next, so a panel asked for in next is
  // requested while the first answer is still being handled. That is the moment at which the
  // waiting request must already have been cleared.
  auto ask = [&](std::string name, std::function<void()> next) {
    pn::Request r;
    r.kind = pn::Kind::Message;
    return a->ask_panel(std::move(r), [&got, name, next](QuillonApp&, const pn::Answer&) {
      got.push_back(name);
      if (next) next();
    });
  };
  ASSERT_TRUE(ask("first", [&] { EXPECT_TRUE(ask("second", nullptr)); }));
  EXPECT_FALSE(ask("refused", nullptr)) << "one panel at a time";
  // The later rounds would expose an answer delivered twice: got would then hold more than the two
  // names expected below.
  for (int i = 0; i < 3; ++i)
    while (auto ans = a->asks.panels.poll()) a->panel_answer(*ans);
  a->panel_answer(pn::Answer{});  // nothing waits: nothing runs
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));

  ASSERT_TRUE(ask("dropped", nullptr));
  // The reset comes between the request and its answer. The answer then finds no continuation, so
  // "dropped" is not added and the count stays at two.
  a->asks.reset();
  a->panel_answer(pn::Answer{});
  EXPECT_EQ(got.size(), 2u) << "a reset forgets the waiting request";
}

TEST_F(Docs, NewPasteDuplicateAndClose) {
  auto a = make();
  // The three documents draw from one number series, so the pasted one in the middle takes
  // "Untitled 2". It starts dirty, unlike the new one after it.
  a->new_doc();
  a->documents.clipboard = tone(1, 10, 8000);
  a->paste_new();
  a->new_doc();
  ASSERT_EQ(a->docs.size(), 3u);
  EXPECT_EQ(a->docs[0].name, "Untitled 1");
  EXPECT_EQ(a->docs[1].name, "Untitled 2");
  EXPECT_TRUE(a->docs[1].dirty);
  EXPECT_EQ(a->docs[2].name, "Untitled 3");
  EXPECT_EQ(a->docs[0].buf.channels(), 2u);
  EXPECT_EQ(a->docs[0].buf.rate, a->prefs.new_rate);
  EXPECT_FALSE(a->docs[2].dirty);

  // The name gets an ending to show that the copy drops it: "song.wav" becomes "song copy". The
  // copy has equal sound but no path, so it is not bound to a file.
  a->docs[1].name = "song.wav";
  a->cur = 1;
  a->duplicate_doc();
  EXPECT_EQ(a->docs.back().name, "song copy");
  EXPECT_EQ(a->docs.back().buf, a->docs[1].buf);
  EXPECT_FALSE(a->docs.back().path);
  EXPECT_EQ(a->cur, 3u);

  // The index must stay inside the list. Closing document 3 of 0 to 3 moves cur to 2, and it ends
  // at 0 when the list is empty, where one more close does nothing.
  a->cur = 3;  // the last of four
  a->close_doc();
  EXPECT_EQ(a->cur, 2u);
  while (!a->docs.empty()) a->close_doc();
  EXPECT_EQ(a->cur, 0u);
  a->close_doc();  // nothing to close
  EXPECT_TRUE(a->docs.empty());
}

// ---------------------------------------------------------------- saving

TEST_F(Docs, SavingKeepsTheDepthAndTheMetadataForOtherPrograms) {
  if (!have_tools()) GTEST_SKIP() << "sox, ffmpeg or ffprobe missing";
  const std::string w24 = home / "deep.wav";
  // 24 bits differs from the 16 that a document without a depth of its own gets, so a save that
  // lost the depth would show in bits_of().
  ASSERT_TRUE(sox({"-n", "-r", "44100", "-b", "24", "-c", "2", w24, "synth", "1", "sine", "440"}));
  auto a = make();
  a->open_path(w24);  // conversion on: the rate already matches, so it keeps its depth
  ASSERT_EQ(a->docs.size(), 1u);
  EXPECT_EQ(a->docs[0].bits, 24);
  // The effect runs as background work. Waiting for it here makes the document dirty with the
  // finished sound before it is saved.
  a->fx(audio::OP_GAIN, -3.0f);
  a->poll_work(true);
  a->docs[0].timecode = media::Timecode{90000, 25, 25, 1, false};
  a->save(false);
  EXPECT_TRUE(a->asks.panels.seen().empty()) << "a WAV file saves in place";
  EXPECT_FALSE(a->dialog);
  EXPECT_FALSE(a->docs[0].dirty);
  EXPECT_EQ(a->status, "Saved: " + w24);
  EXPECT_EQ(bits_of(w24), "24\n");
  auto probe = output_of({"ffprobe", "-v", "error", "-show_format", "-of", "default=noprint_wrappers=1", w24});
  ASSERT_TRUE(probe);
  // 90000 frames at 25 per second are 3600 seconds, and 3600 × 44100 is 158760000 samples, the
  // unit in which the file stores its start time.
  EXPECT_NE(probe->find("TAG:time_reference=158760000"), std::string::npos) << *probe;
  EXPECT_NE(probe->find("TAG:encoded_by=Quillon"), std::string::npos) << *probe;
}

// A file manager's "Open With" runs `quillon a.wav b.mp3`.
TEST_F(Docs, FilesOnTheCommandLineOpenInOrder) {
  if (!have_tools()) GTEST_SKIP() << "sox, ffmpeg or ffprobe missing";
  const std::string wav = home / "a.wav", mp3 = home / "b.mp3", gone = home / "missing.wav";
  ASSERT_TRUE(sox({"-n", "-r", "44100", "-c", "1", wav, "synth", "0.3", "sine", "440"}));
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "libmp3lame", mp3}));
  // The flag and its value stand in front of the files: neither "--fx" nor "eq11" may be taken for
  // a path. Two documents result, in the order given, with the last one current.
  auto a = app_fixture::make_app({"--fx", "eq11", wav, mp3});
  app_fixture::script_panels(*a);
  a->scripted_flags();
  ASSERT_EQ(a->docs.size(), 2u);
  EXPECT_EQ(a->docs[0].path, wav);
  EXPECT_EQ(a->docs[1].path, mp3);
  EXPECT_EQ(a->cur, 1u);
  EXPECT_FALSE(a->dialog);

  // A missing file says so as File > Open does, and the others still open.
  auto b = app_fixture::make_app({gone, wav});
  app_fixture::script_panels(*b);
  b->scripted_flags();
  // The missing file is the first argument, so this count also shows that its failure does not end
  // the loop over the remaining ones.
  ASSERT_EQ(b->docs.size(), 1u);
  EXPECT_EQ(b->docs[0].path, wav);
  ASSERT_TRUE(b->dialog);
  EXPECT_TRUE(std::get<app::dlg::Message>(*b->dialog).text.starts_with(gone + "\n"));
}

// Composed status lines follow French typography: a no-break space before the colon.
TEST_F(Docs, FrenchStatusLinesPutANoBreakSpaceBeforeTheColon) {
  if (!have_tools()) GTEST_SKIP() << "sox, ffmpeg or ffprobe missing";
  const std::string wav = home / "a.wav";
  ASSERT_TRUE(sox({"-n", "-r", "44100", "-c", "1", wav, "synth", "0.3", "sine", "440"}));
  auto a = app_fixture::make_app({wav});
  app_fixture::script_panels(*a);
  // The language is global to the process, so it is set back at the end of the test. The check in
  // between is an EXPECT, which lets the test go on to that line even when it fails.
  i18n::LANG = i18n::Lang::Fr;
  a->scripted_flags();
  EXPECT_EQ(a->status, "Ouvert\u00a0: " + wav);
  i18n::LANG = i18n::Lang::En;
}

TEST_F(Docs, SaveAsProposesAWavNameAndBindsTheDocument) {
  if (!have_tools()) GTEST_SKIP() << "sox, ffmpeg or ffprobe missing";
  const std::string src = home / "src.wav", mp3 = home / "song.mp3";
  ASSERT_TRUE(sox({"-n", "-r", "44100", "-c", "2", src, "synth", "0.5", "sine", "440"}));
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-i", src, "-c:a", "libmp3lame", mp3}));
  auto a = make();
  // Backups are on from the start, so the test can show both sides: the first save to a new file
  // makes none, and the second, which replaces that file, makes one.
  a->prefs.backup = true;
  a->open_path(mp3);
  ASSERT_EQ(a->docs.size(), 1u);
  EXPECT_EQ(a->docs[0].bits, 16) << "MP3 has no depth of its own";
  a->fx(audio::OP_INVERT, 0);
  a->poll_work(true);
  a->save(false);  // nothing chosen: the panel is cancelled
  ASSERT_EQ(a->asks.panels.seen().size(), 1u);
  EXPECT_EQ(a->asks.panels.seen()[0].name, "song.wav");
  EXPECT_EQ(a->asks.panels.seen()[0].filters[0].exts, std::vector<std::string>{"wav"});
  // Delivers the cancelled answer. The document must come out of it unchanged, still dirty and
  // still bound to the MP3.
  a->poll_panels();
  EXPECT_TRUE(a->docs[0].dirty);
  EXPECT_EQ(a->docs[0].path, mp3);

  const std::string out = home / "Chosen.wav";
  choose(*a, out);
  a->save(false);
  a->poll_panels();
  EXPECT_EQ(a->docs[0].name, "Chosen.wav");
  EXPECT_EQ(a->docs[0].path, out);
  EXPECT_FALSE(a->docs[0].dirty);
  EXPECT_EQ(bits_of(out), "16\n");
  EXPECT_FALSE(fs::exists(actions::backups_dir())) << "nothing was replaced: no backup";

  a->save(false);  // now bound: no panel, and the first version is kept
  EXPECT_EQ(a->asks.panels.seen().size(), 2u);
  size_t copies = 0;
  // Counts regular files at any depth, since the copy may sit in a subfolder, and folders
  // themselves do not count.
  for (const auto& e : fs::recursive_directory_iterator(actions::backups_dir())) copies += e.is_regular_file();
  EXPECT_EQ(copies, 1u);

  a->save(true);  // Save As always asks
  EXPECT_EQ(a->asks.panels.seen().size(), 3u);
  EXPECT_EQ(a->asks.panels.seen()[2].name, "Chosen.wav");
}

TEST_F(Docs, ASaveThatFailsHalfwayLeavesTheFileAndTheDocumentDirty) {
  const std::string p = home / "long.wav";
  // 200000 samples of 16 bits are 400000 bytes, four times the limit set in the child, so the
  // write breaks off well after it has started.
  std::vector<int16_t> s(200000, 1234);
  fixtures::write_pcm_wav(p, s, 2, 44100);
  const std::vector<uint8_t> before = fixtures::read_file(p);
  auto a = make();
  a->open_path(p);
  ASSERT_EQ(a->docs.size(), 1u);
  a->fx(audio::OP_INVERT, 0);
  a->poll_work(true);

  // Test failures noted in the child would be lost with it, so it sends its result back as text
  // through this pipe and the parent does the checking.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // The child gets its own copy of the app with the finished edit. The file size limit lowered
  // there does not touch the parent or the tests after this one.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The disk is "full" after 100 kB for this process only.
    signal(SIGXFSZ, SIG_IGN);
    // With the signal ignored, a write beyond 100000 bytes fails with EFBIG instead of killing the
    // process. The app can then handle it like any other write error.
    struct rlimit lim{100000, 100000};
    setrlimit(RLIMIT_FSIZE, &lim);
    a->save(false);
    std::string report = a->dialog ? std::get<app::dlg::Message>(*a->dialog).text : "";
    report += a->docs[0].dirty ? "|dirty" : "|clean";
    (void)!write(pipefd[1], report.data(), report.size());
    // Leaves without running destructors or exit handlers. The child must not tear down the
    // fixture, which the parent is still using, nor carry on with the remaining tests.
    _exit(0);
  }
  // The parent's copy of the write end has to be closed before reading. While it is open the pipe
  // has no end of file, and the loop below would wait forever.
  close(pipefd[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
  close(pipefd[0]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(report, "Save failed: " + fileio::sys_error(EFBIG) + "|dirty");
  EXPECT_EQ(fixtures::read_file(p), before) << "the original stays byte for byte";
  // Besides the sound file just the cfg and data folders may be present, so a temporary file left
  // over from the broken save fails here.
  for (const std::string& n : home.names())
    EXPECT_TRUE(n == "long.wav" || n == "cfg" || n == "data") << "left behind: " << n;
}

TEST_F(Docs, SelectionSaveAndExportOpeners) {
  auto a = make();
  editor::Doc d("Show.wav", tone(2, 10000, 44100));
  d.sel = editor::FrameRange{3000, 20000};  // past the end: cut at the end
  a->docs.push_back(std::move(d));
  choose(*a, home / "sel.wav");
  a->save_selection();
  ASSERT_EQ(a->asks.panels.seen().size(), 1u);
  EXPECT_EQ(a->asks.panels.seen()[0].name, "selection.wav");
  a->poll_panels();
  EXPECT_EQ(a->status, "Saved: " + (home / "sel.wav"));
  auto back = audio::load(home / "sel.wav");
  ASSERT_TRUE(back.ok()) << back.error();
  // The selection 3000 to 20000 is cut to the 10000 frames of the document, which leaves 10000 −
  // 3000 = 7000.
  EXPECT_EQ(back->buf.len(), 7000u);
  // Writing a selection does not bind the document to the new file, so a later save of the whole
  // document will not land on it.
  EXPECT_TRUE(a->docs[0].path == std::nullopt);

  // No Music folder: the home folder.
  a->export_doc(0);
  EXPECT_EQ(a->exports.name, "Show");
  EXPECT_EQ(a->exports.dir, home.path.string());
  ASSERT_TRUE(a->dialog);
  auto* e = std::get_if<app::dlg::Export>(&*a->dialog);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->target, a->docs[0].id) << "the dialog names its document by id";
  EXPECT_FALSE(e->from_multitrack);

  // This is the folder SetUp named in the environment. Now that it exists it is proposed instead
  // of the home folder.
  fs::create_directories(home / "Music");
  // Cleared so that the check after export_doc(1) speaks about that call and not about the dialog
  // left open by the one before.
  a->dialog.reset();
  a->docs.push_back(editor::Doc("", audio::Buffer{}));
  a->export_doc(1);
  EXPECT_EQ(a->exports.name, "sound");
  EXPECT_EQ(a->exports.dir, home / "Music");
  EXPECT_FALSE(a->dialog) << "an empty document opens no dialog";

  a->export_mix();
  ASSERT_TRUE(a->dialog);
  EXPECT_EQ(std::get<app::dlg::Message>(*a->dialog).text, "The multitrack project is empty.");
  a->project.add_clip(0, "c", tone(2, 100, a->project.rate), 0);
  // The folder need not exist, since the proposal is worked out from the path's text: the name
  // without its ending plus " mix", and the folder it is in.
  a->project.path = "/a/b/Show.sesx";
  a->export_mix();
  EXPECT_EQ(a->exports.name, "Show mix");
  EXPECT_EQ(a->exports.dir, "/a/b");
  a->export_tracks();
  EXPECT_EQ(a->exports.name, "");
  EXPECT_TRUE(std::get<app::dlg::Export>(*a->dialog).from_multitrack);
  EXPECT_EQ(std::get<app::dlg::Export>(*a->dialog).target, 1u);
}

// A long selection is copied and written on the work thread behind the progress
// window, with the bytes a short one gets; Stop leaves no file behind.
TEST_F(Docs, ALongSelectionIsSavedBehindTheProgressWindow) {
  auto a = make();
  audio::Buffer b = tone(2, 9000, 44100);
  // The second channel steps from −100/128 to 99/128 and repeats after 200 frames, while the first
  // stays constant. Swapped channels or a selection shifted by a few frames would change the bytes
  // compared below.
  for (size_t i = 0; i < 9000; ++i) b.chans[1][i] = float(int(i % 200) - 100) / 128.0f;
  a->docs.push_back(editor::Doc("Long.wav", b));
  a->docs[0].sel = editor::FrameRange{1500, 8000};
  const std::string ref = home / "ref.wav";
  // The reference is cut and written directly in the test, so the background path is compared with
  // a result that did not go through it.
  ASSERT_TRUE(audio::save_wav(b.slice(1500, 8000), ref, false).ok());
  // Lowers the size from which work leaves the interface thread. The 6500 selected frames in two
  // channels are far above it, and the test needs no huge buffer.
  a->long_work.land_bytes = 1024;
  // The hook holds the work thread until go is set. The test can then look at the running state
  // and press Stop without racing against the write.
  app_fixture::HeldWork held;
  a->long_work.work_step = held.hook();
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "to the end");
    held.go = false;
    const std::string out = home / (stop ? "stopped.wav" : "sel.wav");
    choose(*a, out);
    a->save_selection();
    a->poll_panels();
    ASSERT_TRUE(a->long_work.work) << "the copy and the write run off the interface thread";
    EXPECT_FALSE(a->poll_work(false));
    // Stop is requested while the worker is still held, so it is certain to arrive before the file
    // is finished.
    if (stop) a->stop_work();
    held.go = true;
    ASSERT_TRUE(a->poll_work(true));
    EXPECT_TRUE(held.elsewhere);
    if (stop) {
      EXPECT_EQ(a->status, "Stopped");
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    EXPECT_EQ(a->status, "Saved: " + out);
    EXPECT_EQ(fixtures::read_file(out), fixtures::read_file(ref));
  }
  // The hook refers to held, which is declared after the app and so destroyed before it. Clearing
  // it keeps later work from calling into it.
  a->long_work.work_step = nullptr;
  for (const std::string& n : home.names())
    EXPECT_TRUE(n == "ref.wav" || n == "sel.wav" || n == "cfg" || n == "data") << "left behind: " << n;

  // The sound changed while the panel was up: what was selected is gone.
  choose(*a, home / "late.wav");
  a->save_selection();
  // The order matters: the panel is asked for first, then the sound changes, then the answer
  // arrives. The save has to notice the change at the answer, not at the request.
  a->docs[0].apply(0, 6.0f);
  a->poll_panels();
  EXPECT_FALSE(a->long_work.work);
  EXPECT_FALSE(fs::exists(home / "late.wav"));
  ASSERT_TRUE(a->dialog);
  EXPECT_EQ(std::get<app::dlg::Message>(*a->dialog).text, "Save failed: The sound has changed meanwhile");
}

TEST_F(Docs, ExportProposesTheFolderOfAFileOpenedByARelativePath) {
  fs::create_directories(home / "takes");
  home.write("takes/take.wav", fixtures::pcm_wav(std::vector<int32_t>(4410, 1000), 1, 44100, 16));
  const fs::path before = fs::current_path();
  auto a = make();
  fs::current_path(home / "takes");
  // The bare name has no folder part. The proposal is right only if the path was made absolute
  // against the current folder, which is put back once the export is prepared.
  a->open_path("take.wav");
  ASSERT_EQ(a->docs.size(), 1u) << a->status;
  a->export_doc(0);
  fs::current_path(before);
  ASSERT_TRUE(a->exports.dir);
  EXPECT_EQ(fs::path(*a->exports.dir), home / "takes") << "not the home folder";
}

// ---------------------------------------------------------------- autosave

TEST_F(Docs, AutosaveInPlaceWritesWhatSaveWritesAndTheRestGoesAside) {
  if (!have_tools()) GTEST_SKIP() << "sox, ffmpeg or ffprobe missing";
  fs::create_directories(home / "one");
  fs::create_directories(home / "two");
  // The four sources cover the different routes: a WAV that can be written in place, an MP3 that
  // cannot, and two FLAC files of the same name in different folders, whose copies would collide
  // in the single autosave folder.
  const std::string wav = home / "kept.WAV", mp3 = home / "song.mp3";
  ASSERT_TRUE(sox({"-n", "-r", "44100", "-b", "24", "-c", "2", wav, "synth", "1", "sine", "440"}));
  media::WavMeta m;
  m.tempo = 98.0f;
  m.beats = {{100, 1}};
  ASSERT_TRUE(media::write_wav_meta(wav, m, 44100).ok());
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "libmp3lame", mp3}));
  for (const char* dir : {"one", "two"})
    ASSERT_TRUE(sox({"-n", "-r", "44100", "-c", "1", home / dir + "/take.flac", "synth", "0.2", "sine", "220"}));

  auto a = make();
  a->prefs.autosave = prefs::Autosave::Min1;
  for (const std::string& p : {wav, mp3, home / "one/take.flac", home / "two/take.flac"}) {
    a->open_path(p);
    a->fx(audio::OP_INVERT, 0);
    a->poll_work(true);
  }
  ASSERT_EQ(a->docs.size(), 4u);
  Frame f;
  now += std::chrono::seconds(59);
  a->logic(f);
  EXPECT_TRUE(a->docs[0].dirty) << "not before the interval";

  // 59 seconds were not enough, and this makes exactly 60: the interval counts as over when it is
  // reached, not when it is exceeded. The count of 4 in the status includes both in-place writes
  // and copies aside.
  now += std::chrono::seconds(1);
  a->logic(f);
  EXPECT_EQ(a->status, "Autosaved (4)");
  EXPECT_FALSE(a->docs[0].dirty);
  // Tempo, marker and depth are read back from the file itself, so this checks what reached the
  // disk and not what the document still holds in memory.
  EXPECT_EQ(bits_of(wav), "24\n");
  const media::WavMeta back = media::read_wav_meta(wav);
  EXPECT_EQ(back.tempo, 98.0f);
  EXPECT_EQ(back.beats.size(), 1u);
  const fs::path dir = actions::autosave_dir();
  EXPECT_TRUE(fs::exists(dir / "song.wav"));
  EXPECT_TRUE(a->docs[1].dirty) << "a copy aside is not a save";
  EXPECT_TRUE(fs::exists(dir / "take.wav"));
  EXPECT_TRUE(fs::exists(dir / "take (2).wav")) << "the second take keeps its own copy";
  // The stored signature matches the present state. This is how later intervals know that nothing
  // has changed, even though three documents are still dirty.
  EXPECT_EQ(a->autosaves.autosave_sig, a->change_sig());
}

TEST_F(Docs, AutosaveWritesTheSessionInPlaceOrAsideOnceItHoldsAClip) {
  auto a = make();
  a->prefs.autosave = prefs::Autosave::Min1;
  a->prefs.backup = false;
  Frame f;
  // Marks the session as changed while it holds no clip. The interval passes, yet no file may
  // appear.
  a->project.changed_without_undo();
  now += std::chrono::seconds(61);
  a->logic(f);
  const fs::path dir = actions::autosave_dir();
  EXPECT_FALSE(fs::exists(dir / "Untitled Session.sesx")) << "a session without clips is not written";

  a->project.snapshot_as("Add Clip");
  a->project.add_clip(0, "Take", tone(1, 500, 44100), 0);
  now += std::chrono::seconds(61);
  a->logic(f);
  EXPECT_EQ(a->status, "Autosaved (1)");
  // The clip's sound goes into a folder beside the session file, named after it. The load below
  // shows that the two together can be opened again.
  EXPECT_TRUE(fs::exists(dir / "Untitled Session Files" / "Take 1.wav"));
  Result<session::Opened> aside = session::load((dir / "Untitled Session.sesx").string(), 44100);
  ASSERT_TRUE(aside.ok()) << aside.error();
  EXPECT_EQ(aside->project.tracks[0].clips.size(), 1u);
  EXPECT_TRUE(a->project.unsaved()) << "a copy aside is not a save";

  // Saved by the user, the file is ours: the next change is written over it.
  const std::string own = home / "mine.sesx";
  a->project.path = own;
  a->save_session(false);
  ASSERT_EQ(a->status, "Session saved: " + own);
  a->project.snapshot_as("Move");
  a->project.tracks[0].clips[0].start = 40;
  now += std::chrono::seconds(61);
  a->logic(f);
  // The start is read back from disk with load(), so the check does not rest on the status line.
  Result<session::Opened> back = session::load(own, 44100);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->project.tracks[0].clips[0].start, 40u);
  EXPECT_FALSE(a->project.unsaved()) << "written in place counts as saved";
}

// Revisions start again at 0 in every session and document opened: a change
// after opening one again is autosaved, though the revisions add up as before.
TEST_F(Docs, AChangeAfterOpeningAgainIsAutosavedThoughTheRevisionsAddUpAsBefore) {
  auto a = make();
  a->prefs.autosave = prefs::Autosave::Min1;
  a->prefs.backup = false;
  Frame f;
  // The status is cleared first, otherwise "Autosaved (1)" from the previous round would pass for
  // a new autosave. The clock then moves past the one-minute interval before a single frame runs.
  auto autosave = [&] {
    a->status.clear();
    now += std::chrono::seconds(61);
    a->logic(f);
  };
  multitrack::Project mine = multitrack::Project::empty(44100, 2, 16);
  mine.add_track("Voice");
  mine.add_clip(0, "Take", tone(1, 4410, 44100), 0);
  const std::string path = home / "Again.sesx";
  ASSERT_TRUE(session::save(mine, path).ok());
  // Gives UINT64_MAX when the file does not load or has no clip, so the comparison fails cleanly
  // instead of reading from an empty list.
  auto start_in_file = [&]() -> uint64_t {
    Result<session::Opened> o = session::load(path, 44100);
    return o.ok() && !o->project.tracks.empty() && !o->project.tracks[0].clips.empty()
               ? o->project.tracks[0].clips[0].start
               : UINT64_MAX;
  };
  // Both rounds open the same file and make one change, so the revision numbers come out the same.
  // A signature built from them alone would equal the one stored in the first round, and the move
  // to 300 would not be written.
  for (uint64_t at : {100, 300}) {
    a->open_paths({path});
    ASSERT_EQ(a->project.path, path) << a->status;
    a->project.snapshot_as("Move Clip");
    a->project.tracks.at(0).clips.at(0).start = at;
    autosave();
    EXPECT_EQ(a->status, "Autosaved (1)") << at;
    EXPECT_EQ(start_in_file(), at);
  }

  // A document closed, another opened and changed as often.
  a->docs.push_back(editor::Doc("one.wav", tone(1, 100, 44100)));
  a->docs[0].changed();
  autosave();
  EXPECT_EQ(a->status, "Autosaved (1)");
  // Removing the first document and changing the second once repeats the situation for documents:
  // one document, one change, the same numbers as at the last autosave.
  a->docs.clear();
  a->docs.push_back(editor::Doc("two.wav", tone(1, 100, 44100)));
  a->docs[0].changed();
  autosave();
  EXPECT_EQ(a->status, "Autosaved (1)") << "the second document is written too";
  EXPECT_TRUE(fs::exists(actions::autosave_dir() / "two.wav"));
}

TEST_F(Docs, AutosaveLeavesAnotherProgramsSessionFileAsItWasUntilTheUserSavesIt) {
  std::unique_ptr<QuillonApp> a;
  // Puts a new app in the place of the previous one. Whether a session file counts as ours must
  // then come from what is on disk, since nothing is remembered from the earlier app.
  auto start = [&] {
    a = make();
    a->prefs.autosave = prefs::Autosave::Min1;
    a->prefs.backup = false;  // nothing of the original would be kept anywhere
  };
  Frame f;
  const fs::path dir = actions::autosave_dir();
  // Makes one recorded change and lets the interval pass. The status is the same wherever the
  // session went, so callers look at the files to learn which one was written.
  auto move_and_autosave = [&](uint64_t start) {
    a->project.snapshot_as("Move Clip");
    a->project.tracks.at(0).clips.at(0).start = start;
    now += std::chrono::seconds(61);
    a->logic(f);
    EXPECT_EQ(a->status, "Autosaved (1)");
  };
  // A failed load is reported here and then returned as UINT64_MAX, a value that matches none of
  // the starts used in this test.
  auto start_in = [](const std::string& path) -> uint64_t {
    Result<session::Opened> o = session::load(path, 44100);
    EXPECT_TRUE(o.ok()) << o.error();
    return o.ok() && !o->project.tracks.empty() && !o->project.tracks[0].clips.empty()
               ? o->project.tracks[0].clips[0].start
               : UINT64_MAX;
  };

  // A session our own Save wrote is written in place and counts as saved.
  multitrack::Project mine = multitrack::Project::empty(44100, 2, 16);
  mine.add_track("Voice");
  mine.add_clip(0, "Take", tone(1, 4410, 44100), 0);
  const std::string ours = home / "Ours.sesx";
  ASSERT_TRUE(session::save(mine, ours).ok());
  start();
  a->open_paths({ours});
  ASSERT_EQ(a->project.path, ours) << a->status;
  move_and_autosave(100);
  EXPECT_EQ(start_in(ours), 100u);
  EXPECT_FALSE(a->project.unsaved());

  // One written by hand as another program would: a send and an attribute we do not keep.
  fixtures::write_pcm_wav(home / "take.wav", std::vector<int16_t>(4410, 1000), 1, 44100);
  const std::string theirs = home / "Theirs.sesx";
  const std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<sesx version="1.9">
  <session audioChannelType="stereo" bitDepth="16" sampleRate="44100">
    <tracks>
      <audioTrack id="10001" index="1" laneColor="teal">
        <trackParameters><name>Voice</name></trackParameters>
        <trackAudioParameters>
          <trackSend busID="10002" level="0.5"/>
        </trackAudioParameters>
        <audioClip endPoint="4410" fileID="0" name="Take" sourceInPoint="0" startPoint="0"/>
      </audioTrack>
    </tracks>
  </session>
  <files>
    <file id="0" relativePath="take.wav"/>
  </files>
</sesx>
)";
  fixtures::write_file(theirs, std::vector<uint8_t>(text.begin(), text.end()));
  const std::vector<uint8_t> original = fixtures::read_file(theirs);
  start();
  a->open_paths({theirs});
  ASSERT_EQ(a->project.path, theirs) << a->status;
  move_and_autosave(200);
  EXPECT_EQ(fixtures::read_file(theirs), original) << "the file is left as it was";
  EXPECT_FALSE(fs::exists(home / "Theirs Files"));
  // The copy aside takes the untitled name although the session has a path, so it does not look
  // like a version of Theirs.sesx.
  EXPECT_EQ(start_in((dir / "Untitled Session.sesx").string()), 200u) << "the change is kept aside";
  EXPECT_TRUE(a->project.unsaved()) << "a copy aside is not a save";
  EXPECT_EQ(a->unsaved(), std::vector<std::string>{"Theirs.sesx"}) << "the question at quit still asks";

  // Once the user saves it, the file is ours and autosave writes it in place.
  a->save_session(false);
  EXPECT_EQ(a->status, "Session saved: " + theirs);
  EXPECT_NE(fixtures::read_file(theirs), original);
  move_and_autosave(300);
  EXPECT_EQ(start_in(theirs), 300u);
  EXPECT_FALSE(a->project.unsaved());
  // The copy aside still holds 200 after the session was written with 300. Once the file in place
  // is used, the older copy is no longer updated.
  EXPECT_EQ(start_in((dir / "Untitled Session.sesx").string()), 200u) << "nothing more aside";
}

// Only a file this program wrote, unchanged since, is written over by autosave:
// a session in our own form written by hand, or ours rewritten by another tool
// (before it was opened or while it is), goes aside and stays unsaved.
TEST_F(Docs, AutosaveWritesOverOnlyTheSessionFilesItWroteItself) {
  fixtures::write_pcm_wav(home / "take.wav", std::vector<int16_t>(4410, 1000), 1, 44100);
  multitrack::Project mine = multitrack::Project::empty(44100, 2, 16);
  mine.add_track("Voice");
  mine.add_clip(0, "Take", tone(1, 4410, 44100), 0);
  auto put = [](const std::string& path, const std::string& text) {
    fixtures::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
  };
  // The ASSERT leaves just this lambda, not the test. A failed save would then show up again when
  // the case opens its file.
  auto ours = [&](const std::string& path) { ASSERT_TRUE(session::save(mine, path).ok()); };
  // What another tool makes of one of ours: the same session, indented otherwise.
  auto rewritten = [&](const std::string& path) {
    // The search resumes at the tab just written, so four spaces become two tabs. The bytes change
    // while the elements and attributes stay, which is the difference the app has to detect.
    const std::vector<uint8_t> b = fixtures::read_file(path);
    std::string t(b.begin(), b.end());
    for (size_t at = 0; (at = t.find("  ", at)) != std::string::npos;) t.replace(at, 2, "\t");
    put(path, t);
  };
  // The file refers to take.wav next to it, so the sound written at the start of the test must
  // exist before this session is opened.
  auto by_hand = [&](const std::string& path) {
    put(path, R"(<sesx><session sampleRate="44100"><tracks><audioTrack><trackParameters><name>Voice</name>)"
              R"(</trackParameters><audioClip fileID="0" name="Take" startPoint="0" endPoint="4410" sourceInPoint="0"/>)"
              R"(</audioTrack></tracks></session><files><file id="0" relativePath="take.wav"/></files></sesx>)");
  };
  auto nothing = [](const std::string&) {};
  // before_open creates the file, while_open may alter it once the app has loaded it, and in_place
  // is the expected outcome.
  struct C {
    const char* what;
    std::function<void(const std::string&)> before_open, while_open;
    bool in_place;
  };
  const C cases[] = {
      {"written by our Save", ours, nothing, true},
      {"in our own form, by hand", by_hand, nothing, false},
      {"ours, rewritten by another tool", [&](const std::string& p) { ours(p), rewritten(p); }, nothing, false},
      {"ours, rewritten by another tool while open", ours, rewritten, false},
  };
  // The cases that go aside share this one path. The start is 100 × n, so case 2 expects 200 there
  // and case 3 expects 300, and a copy left by the case before cannot pass.
  const fs::path aside = actions::autosave_dir() / "Untitled Session.sesx";
  uint64_t n = 0;
  for (const C& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = home / fmt::format("Session {}.sesx", ++n);
    c.before_open(path);
    auto a = make();
    a->prefs.autosave = prefs::Autosave::Min1;
    a->prefs.backup = false;
    a->open_paths({path});
    ASSERT_EQ(a->project.path, path) << a->status;
    // Holds in the four cases, including those that must go aside. The decision therefore cannot
    // rest on foreign content and has to come from the state of the file.
    EXPECT_FALSE(a->project.foreign) << "nothing in it that a save would drop";
    c.while_open(path);
    // Read after while_open, so in the last case it is the rewritten version that must survive,
    // not the one the app opened.
    const std::vector<uint8_t> before = fixtures::read_file(path);
    a->project.snapshot_as("Move Clip");
    a->project.tracks.at(0).clips.at(0).start = 100 * n;
    now += std::chrono::seconds(61);
    Frame f;
    a->logic(f);
    EXPECT_EQ(a->status, "Autosaved (1)");
    Result<session::Opened> in_file = session::load(path, 44100);
    ASSERT_TRUE(in_file.ok()) << in_file.error();
    // The clip starts at 0 in the file as created. That value remains when autosave went aside,
    // while an in-place write shows 100 × n.
    EXPECT_EQ(in_file->project.tracks.at(0).clips.at(0).start, c.in_place ? 100 * n : 0);
    EXPECT_EQ(a->project.unsaved(), !c.in_place);
    if (c.in_place) continue;
    EXPECT_EQ(fixtures::read_file(path), before) << "the file is left as it was";
    Result<session::Opened> kept = session::load(aside.string(), 44100);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->project.tracks.at(0).clips.at(0).start, 100 * n) << "the change is kept aside";
  }
}

TEST_F(Docs, AFailedAutosaveIsRetriedAndNothingIsWrittenDuringAJob) {
  auto a = make();
  a->prefs.autosave = prefs::Autosave::Min1;
  a->docs.push_back(editor::Doc("draft", tone(1, 1000, 44100)));
  // The dirty mark and revision are set by hand, which makes the document due for autosave without
  // running an edit.
  a->docs[0].dirty = true;
  a->docs[0].revision = 7;
  const fs::path dir = actions::autosave_dir();
  fs::create_directories(dir.parent_path());
  // A plain file takes the place of the autosave folder, so creating the folder fails whatever
  // rights the test runs with.
  fixtures::write_file(dir.string(), {'x'});  // the folder cannot be made

  Frame f;
  now += std::chrono::seconds(61);
  a->logic(f);
  EXPECT_EQ(a->status.rfind("Autosave failed: ", 0), 0u) << a->status;
  EXPECT_EQ(a->autosaves.autosave_sig, 0u) << "kept, so the next interval tries again";

  fs::remove(dir);
  now += std::chrono::seconds(30);
  a->logic(f);
  EXPECT_FALSE(fs::exists(dir / "draft.wav")) << "the interval counts from the failed try";

  // A running job holds autosave back; the first frame after it writes.
  a->speech.job = std::pair{fx_app::JobKind{fx_app::job::DemucsInstall{}}, speech::new_job("job")};
  // 30 and 31 seconds make 61 since the failed try. The autosave is due by time, so the running
  // job is what holds it back here.
  now += std::chrono::seconds(31);
  a->logic(f);
  EXPECT_FALSE(fs::exists(dir / "draft.wav"));
  // The clock does not move between finishing the job and the next frame, which shows that the
  // autosave was waiting and does not start a new interval.
  speech::finish(a->speech.job->second, speech::result::Ranges{});
  a->logic(f);
  EXPECT_TRUE(fs::exists(dir / "draft.wav"));
  EXPECT_EQ(a->autosaves.autosave_sig, a->change_sig());

  // Every action: not while a button is held, and only after 800 ms.
  a->prefs.autosave = prefs::Autosave::EveryAction;
  // Raising the revision changes the signature, which stands here for an action by the user.
  a->docs[0].revision++;
  f.down = true;
  // Five seconds is far beyond the 800 ms pause, so the held button alone explains why nothing is
  // written. After it is released the next frame saves at once.
  now += std::chrono::seconds(5);
  a->logic(f);
  EXPECT_NE(a->autosaves.autosave_sig, a->change_sig());
  f.down = false;
  a->logic(f);
  EXPECT_EQ(a->autosaves.autosave_sig, a->change_sig());
  a->docs[0].revision++;
  // Exactly 800 ms is still too early and the extra millisecond below is enough, so the comparison
  // is a strict one, unlike the minute interval.
  now += std::chrono::milliseconds(800);
  a->logic(f);
  EXPECT_NE(a->autosaves.autosave_sig, a->change_sig());
  now += std::chrono::milliseconds(1);
  a->logic(f);
  EXPECT_EQ(a->autosaves.autosave_sig, a->change_sig());
}

// ---------------------------------------------------------------- transport

TEST_F(Docs, PlayStartsWhereTheCursorAllowsAndHearsTwoChannels) {
  auto a = make();
  // The first two channels get levels of their own and the other four stay at 0.9. If those were
  // mixed in, the frames checked below would not be exactly 0.1 and 0.2.
  audio::Buffer six = tone(6, 48000, 48000, 0.9f);
  std::fill(six.chans[0].begin(), six.chans[0].end(), 0.1f);
  std::fill(six.chans[1].begin(), six.chans[1].end(), 0.2f);
  a->docs.push_back(editor::Doc("six", six));
  a->docs.push_back(editor::Doc("mono", tone(1, 100, 48000, 0.3f)));
  const size_t n = 48000;
  // The engine's state is shared with the audio side, so it is read under its mutex and copied
  // out.
  auto loop_start = [&] {
    std::lock_guard lk(a->engine.shared->mu);
    return a->engine.shared->st.loop_start;
  };
  auto data = [&] {
    std::lock_guard lk(a->engine.shared->mu);
    return a->engine.shared->st.data;
  };
  struct Case {
    size_t cursor;
    double start;
  };
  // At least two frames must be left to play. With n = 48000, cursor 47998 plays from there, while
  // 47999 and 48000 leave too little and start again from 0.
  for (Case c : {Case{n - 1, 0.0}, Case{n - 2, double(n - 2)}, Case{n, 0.0}}) {
    a->docs[0].cursor = c.cursor;
    a->start_play();
    EXPECT_EQ(loop_start(), c.start) << c.cursor;
    EXPECT_EQ(a->status, "Playing");
    EXPECT_EQ(a->playback.playing, app::Playing::Editor);
  }
  engine::FramesRef fr = data();
  ASSERT_EQ(fr->size(), n);
  EXPECT_EQ((*fr)[0], (engine::Frame{0.1f, 0.2f}));
  EXPECT_EQ((*fr)[n - 1], (engine::Frame{0.1f, 0.2f}));

  // The same rule holds for a selection: a single frame is too short to play, so playback starts
  // from 0 and not from n − 1.
  a->docs[0].sel = editor::FrameRange{n - 1, n};  // one frame at the very end
  a->start_play();
  EXPECT_EQ(loop_start(), 0.0);

  // A mono document is heard on both sides, so its one channel appears twice in the frame.
  a->cur = 1;
  a->start_play();
  EXPECT_EQ((*data())[0], (engine::Frame{0.3f, 0.3f}));
  a->stop();
  EXPECT_EQ(a->status, "Stopped");
  EXPECT_EQ(a->playback.playing, app::Playing::Nothing);

  // No device: the engine's error is the status and nothing plays.
  platform::audio_io::set_null(platform::audio_io::NullSetup{});
  a->engine.set_output("elsewhere");
  a->start_play();
  EXPECT_EQ(a->status, "No audio output found");
  EXPECT_EQ(a->playback.playing, app::Playing::Nothing);
}

TEST_F(Docs, ShuttlePauseAndGoToEnd) {
  auto a = make();
  a->docs.push_back(editor::Doc("long", tone(2, 48000 * 60, 48000)));
  // Presses in the same direction add up to 3×, while one press the other way goes straight to −1×
  // and does not step down through 2×.
  for (int i = 0; i < 3; ++i) a->shuttle(1);
  EXPECT_EQ(a->engine.speed(), 3.0);
  EXPECT_EQ(a->status, "▶ Forward 3×");
  a->shuttle(-1);
  EXPECT_EQ(a->engine.speed(), -1.0);
  EXPECT_EQ(a->status, "◀ Reverse 1×");
  // From −1× the first press gives 1× and the eighth gives 8×. The ninth changes nothing, so 8× is
  // the upper limit.
  for (int i = 0; i < 9; ++i) a->shuttle(1);
  EXPECT_EQ(a->engine.speed(), 8.0);

  // Playback runs on another thread, so the test waits until the position has really moved.
  // Otherwise a cursor that stayed at 0 could pass the check after the pause.
  ASSERT_TRUE(fixtures::wait_until([&] { return a->engine.pos() > 1000; }));
  a->pause();
  const double at = a->engine.pos();
  EXPECT_EQ(a->docs[0].cursor, size_t(at));
  EXPECT_EQ(a->status, "Pause");
  a->docs[0].sel = editor::FrameRange{10, 20};
  a->docs[0].cursor = 5;
  a->start_play();
  a->pause();
  EXPECT_EQ(a->docs[0].cursor, 5u) << "a selection keeps the cursor";

  // The end, when out of view, is placed by the view's limits.
  editor::Doc& d = a->docs[0];
  d.sel.reset();
  a->layout.view_width = 500;
  a->view_of(d).samples_per_px = 100;
  a->view_of(d).view_start = 0;
  a->to_end();
  EXPECT_EQ(d.cursor, d.len());
  // 500 pixels at 100 samples each show 50000 frames, so the view starts 50000 before the end and
  // the end falls on its right edge.
  EXPECT_EQ(a->view_of(d).view_start, double(d.len()) - 50000.0);
  a->view_of(d).view_start = double(d.len()) - 40000;  // already visible: the view stays
  a->to_end();
  EXPECT_EQ(a->view_of(d).view_start, double(d.len()) - 40000);

  // The multitrack puts the end a tenth of the span from the right edge.
  a->sessions.multitrack = true;
  a->project.add_clip(0, "c", tone(2, 48000 * 100, a->project.rate), 0);
  a->sessions.timeline_view.frames_per_px = 100;
  a->sessions.timeline_view.scroll = 0;
  a->to_end();
  const double L = double(a->project.length());
  EXPECT_EQ(a->project.playhead, size_t(L));
  EXPECT_DOUBLE_EQ(a->sessions.timeline_view.scroll, L - 5000.0);

  a->toggle_loop();
  EXPECT_TRUE(a->playback.looping);
  EXPECT_EQ(a->status, "Loop playback on");
}

// ---------------------------------------------------------------- recording

TEST_F(Docs, RecordingIntoDocumentsAndOntoTheMultitrack) {
  platform::audio_io::NullSetup s = platform::audio_io::null_default();
  s.pace = 0;
  s.frame_limit = 2 * 48000;  // two seconds of input, then the device falls silent
  // Fills the interleaved buffer, n frames times ch channels, with 0.5. Recorded frames can then
  // be told from the silence they are placed into.
  s.signal = [](float* buf, size_t n, uint16_t ch, uint64_t) { std::fill(buf, buf + n * ch, 0.5f); };
  platform::audio_io::set_null(s);
  auto a = make();
  // Waits until two seconds have arrived. The input stops at that point, so the lengths below are
  // exact however late the recording is ended.
  auto record = [&] {
    a->toggle_record();
    ASSERT_TRUE(a->playback.recording);
    EXPECT_EQ(a->status, "Recording…");
    ASSERT_TRUE(fixtures::wait_until([&] { return a->engine.rec_status().first >= 2.0; }));
  };

  // No document: one is made, and the take goes into it.
  record();
  ASSERT_EQ(a->docs.size(), 1u);
  a->toggle_record();
  EXPECT_FALSE(a->playback.recording);
  const editor::Doc& d = a->docs[0];
  EXPECT_EQ(d.name, "Untitled 1");
  EXPECT_EQ(d.buf.channels(), 1u);
  EXPECT_EQ(d.buf.rate, 48000u);
  EXPECT_EQ(d.len(), 96000u);
  EXPECT_TRUE(d.dirty);
  // The status says "Saved" when the take goes into the document it was started for, and
  // "Recorded" when it had to be given another one, as in the next case.
  EXPECT_EQ(a->status, "Saved: 0:02.0");

  // The document closed during the take: a new one holds it, and nothing was saved.
  record();
  a->close_doc();
  a->toggle_record();
  ASSERT_EQ(a->docs.size(), 1u);
  EXPECT_EQ(a->docs[0].name, "Untitled 2");
  EXPECT_EQ(a->docs[0].len(), 96000u);
  EXPECT_EQ(a->docs[0].buf.chans[0][0], 0.5f);
  EXPECT_EQ(a->status, "Recorded: 0:02.0");

  // A 44.1 kHz take into a stereo 48 kHz document: two equal channels at 48 kHz.
  s.devices[1].rate = 44100;
  s.frame_limit = 2 * 44100;
  platform::audio_io::set_null(s);
  a->docs[0] = editor::Doc("stereo", tone(2, 1000, 48000, 0.0f));
  a->docs[0].cursor = 500;
  record();
  a->toggle_record();
  const editor::Doc& st = a->docs[0];
  EXPECT_EQ(st.buf.channels(), 2u);
  // 88200 frames at 44.1 kHz become 96000 at 48 kHz. They are inserted at frame 500, not written
  // over what follows: frame 100 keeps its old silence, frame 600 lies in the take, and the length
  // is the sum.
  EXPECT_EQ(st.len(), 1000u + 96000u);
  EXPECT_EQ(st.buf.chans[0][600], 0.5f);
  EXPECT_EQ(st.buf.chans[1][600], 0.5f);
  EXPECT_EQ(st.buf.chans[0][100], 0.0f);
  ASSERT_EQ(st.undo_stack.size(), 1u);
  EXPECT_EQ(st.undo_stack[0].label, "Record");

  // Multitrack, no tracks: "Track 1" and a clip at the playhead.
  a->sessions.multitrack = true;
  a->project.tracks.clear();
  a->project.playhead = 4410;
  record();
  a->toggle_record();
  ASSERT_EQ(a->project.tracks.size(), 1u);
  EXPECT_EQ(a->project.tracks[0].name, "Track 1");
  ASSERT_EQ(a->project.tracks[0].clips.size(), 1u);
  // Takes are numbered through the whole run, whatever they went into. Three were recorded into
  // documents above, so the first one on the multitrack is number 4.
  EXPECT_EQ(a->project.tracks[0].clips[0].name, "Recording 4");
  EXPECT_EQ(a->project.tracks[0].clips[0].start, 4410u);

  // No microphone: the engine's text in the message dialog.
  platform::audio_io::set_null(platform::audio_io::NullSetup{});
  a->toggle_record();
  EXPECT_FALSE(a->playback.recording);
  ASSERT_TRUE(a->dialog);
  EXPECT_EQ(std::get<app::dlg::Message>(*a->dialog).text, "No microphone found");
}

// A take into a long document lands on the work thread behind the progress
// window as one exact step; stopped there, the take gets a document of its own
// rather than being lost.
TEST_F(Docs, ATakeIntoALongDocumentLandsBehindTheProgressWindow) {
  platform::audio_io::NullSetup s = platform::audio_io::null_default();
  s.pace = 0;
  s.frame_limit = 2 * 48000;
  s.signal = [](float* buf, size_t n, uint16_t ch, uint64_t) { std::fill(buf, buf + n * ch, 0.5f); };
  platform::audio_io::set_null(s);
  auto a = make();
  a->docs.push_back(editor::Doc("long", tone(2, 48000, 48000, 0.0f)));
  a->docs[0].cursor = 1000;
  const audio::Buffer before = a->docs[0].buf;
  a->long_work.land_bytes = 1024;  // the frames after the cursor are too many to move at once
  // Document 0 is selected again on each call, because the stopped take adds a second document.
  // The stopping toggle_record() just starts the landing, so the sound must still be the old one
  // when this returns.
  auto take = [&] {
    a->cur = 0;
    a->toggle_record();
    ASSERT_TRUE(a->playback.recording);
    ASSERT_TRUE(fixtures::wait_until([&] { return a->engine.rec_status().first >= 2.0; }));
    a->toggle_record();
    ASSERT_TRUE(a->long_work.work) << "off the interface thread";
    EXPECT_TRUE(a->docs[0].buf == before) << "nothing lands before the work is done";
  };

  // The work step waits on this gate, so the landing cannot finish before Stop has been pressed.
  // Once opened the gate stays open, and further steps pass through without waiting.
  std::promise<void> pressed;
  std::shared_future<void> gate = pressed.get_future().share();
  a->long_work.work_step = [gate](double) { gate.wait(); };
  take();
  a->stop_work();
  pressed.set_value();
  a->poll_work(true);
  a->long_work.work_step = nullptr;
  EXPECT_TRUE(a->docs[0].buf == before);
  // A stopped landing leaves no undo step either, since there is nothing in the document to take
  // back.
  EXPECT_TRUE(a->docs[0].undo_stack.empty());
  ASSERT_EQ(a->docs.size(), 2u);
  EXPECT_EQ(a->docs[1].len(), 96000u);
  EXPECT_EQ(a->docs[1].buf.chans[0][0], 0.5f);
  EXPECT_EQ(a->status, "Recorded: 0:02.0");

  take();
  a->poll_work(true);
  const editor::Doc& d = a->docs[0];
  ASSERT_EQ(d.len(), 48000u + 96000u);
  // The take covers frames 1000 up to but not including 97000. The four checks sit on both sides
  // of its two edges, where an error of one frame would show.
  EXPECT_EQ(d.buf.chans[1][999], 0.0f);
  EXPECT_EQ(d.buf.chans[1][1000], 0.5f);
  EXPECT_EQ(d.buf.chans[0][96999], 0.5f);
  EXPECT_EQ(d.buf.chans[0][97000], 0.0f);
  // Peaks must equal those built afresh from the sound, however the landing produced them, or the
  // drawn wave would differ from what is heard.
  EXPECT_TRUE(d.peaks == wave::Peaks::build(d.buf));
  EXPECT_EQ(d.sel, (editor::FrameRange{1000, 97000}));
  ASSERT_EQ(d.undo_stack.size(), 1u);
  EXPECT_EQ(d.undo_stack[0].label, "Record");
  EXPECT_EQ(a->status, "Saved: 0:02.0");
  const audio::Buffer with = d.buf;
  // Undo and redo also run as background work, so each is waited for. The buffers are compared
  // whole, which covers the frames moved behind the take as well.
  a->undo();
  a->poll_work(true);
  EXPECT_TRUE(a->docs[0].buf == before);
  a->redo();
  a->poll_work(true);
  EXPECT_TRUE(a->docs[0].buf == with);
}

// ---------------------------------------------------------------- editing

// Closing the window while an edit runs stops the edit and waits for it: the
// worker reads the document's planes, which go with the window.
TEST_F(Docs, TheWindowGoingStopsRunningWorkBeforeTheSoundGoes) {
  auto a = make();
  a->docs.push_back(editor::Doc("long", tone(2, 48000 * 20, 48000, 0.25f)));
  speech::Job job;
  std::atomic<bool> ready{false}, inside{false}, saw_stop{false}, gone{false};
  // The hook first waits for ready, since the work may start before the test has stored the job it
  // reads. It then stays inside until it sees the cancel mark, so the edit cannot end by itself
  // before the window goes.
  a->long_work.work_step = [&](double) {
    while (!ready) std::this_thread::yield();
    inside = true;
    while (!gone) {
      {
        std::lock_guard lk(job->mu);
        if (job->cancel) break;
      }
      std::this_thread::yield();
    }
    saw_stop = !gone;
    inside = false;
  };
  a->fx(audio::OP_GAIN, -3.0f);
  ASSERT_TRUE(a->long_work.work) << "behind the progress window";
  job = a->long_work.work->job;
  // Set after job is assigned. Being atomic, it also makes that assignment visible to the worker
  // waiting for it.
  ready = true;
  ASSERT_TRUE(fixtures::wait_until([&] { return inside.load(); }));
  // Destroying the app must cancel the job and wait for the worker. If it returned earlier, inside
  // could still be true and the worker would be reading planes that no longer exist.
  a.reset();
  EXPECT_TRUE(saw_stop) << "asked to stop";
  EXPECT_FALSE(inside) << "and over before the documents went";
  gone = true;
}

TEST_F(Docs, EditingCommandsReport) {
  auto a = make();
  // The constant level of 0.003 is an offset of 0.30 % of full scale, the figure the Remove DC
  // status reports below.
  a->docs.push_back(editor::Doc("d", tone(2, 100000, 44100, 0.003f)));
  editor::Doc& d = a->docs[0];
  // 66150 frames at 44100 per second are 1.5 seconds, shown as "0:01.5".
  d.sel = editor::FrameRange{0, 66150};
  a->copy();
  EXPECT_EQ(a->status, "Copied: 0:01.5");
  ASSERT_TRUE(a->documents.clipboard);
  EXPECT_EQ(a->documents.clipboard->len(), 66150u);

  d.sel.reset();
  a->fx(audio::OP_REMOVE_DC, 0);
  a->poll_work(true);
  EXPECT_EQ(a->status, "Remove DC: offset of 0.30 % removed");
  a->fx(audio::OP_REMOVE_DC, 0);
  a->poll_work(true);
  EXPECT_EQ(a->status, "Remove DC: there was no DC offset to remove");
  a->fx(audio::OP_GAIN, 6);
  a->poll_work(true);
  EXPECT_EQ(a->status, "Effect applied: Gain");
  // Three effects were applied, so the jump stops at the beginning after three steps while the
  // status repeats the five asked for. The second Remove DC found no offset but still counts as a
  // step.
  a->history_jump(-5);
  EXPECT_EQ(a->status, "History: 5 steps back");
  EXPECT_TRUE(d.undo_stack.empty());
  EXPECT_EQ(d.redo_stack.size(), 3u);
  a->history_jump(0);
  EXPECT_EQ(a->status, "History: 0 steps forward");

  // Marks: in before the out mark selects between them; after it clears both.
  d.cursor = 44100;
  // The out mark lies at 132300, past the 100000 frames of the document, and the selection made
  // from the marks keeps it uncut.
  d.mark_out = 3 * 44100;
  a->mark(true);
  EXPECT_EQ(d.sel, (editor::FrameRange{44100, 3 * 44100}));
  EXPECT_EQ(a->status, "In: 00:00:01.000");
  d.cursor = 80000;
  d.mark_out = 50000;
  a->mark(true);
  EXPECT_FALSE(d.sel);
  EXPECT_FALSE(d.mark_out);

  // Zoom limits: never under 0.02 samples per pixel, never past the file's width.
  a->layout.view_width = 1000;
  // Forty steps of a factor of ten would go far beyond either limit. The upper one is 100000
  // frames ÷ 1000 pixels = 100, the scale at which the whole document fits.
  for (int i = 0; i < 40; ++i) a->zoom(0.1);
  EXPECT_DOUBLE_EQ(a->view_of(d).samples_per_px, 0.02);
  for (int i = 0; i < 40; ++i) a->zoom(10);
  EXPECT_DOUBLE_EQ(a->view_of(d).samples_per_px, 100.0);

  // Nudge: the end stays the end; Shift from a bare cursor selects one step.
  d.cursor = d.len();
  a->nudge(true);
  EXPECT_EQ(d.cursor, d.len());
  d.sel.reset();
  d.cursor = 1000;
  a->layout.key_shift = true;
  a->nudge(true);
  ASSERT_TRUE(d.sel);
  EXPECT_EQ(d.sel->first, 1000u);
  // The selection starts where the cursor stood and ends where the nudge took it, whatever length
  // the step has.
  EXPECT_EQ(d.sel->second, d.cursor);
  EXPECT_GT(d.cursor, 1000u);

  // Cut and paste move the sound through the clipboard.
  const size_t len = d.len();
  // The shifted nudge left a selection, and that is what is cut. The clipboard then holds exactly
  // the missing frames, so pasting brings the length back.
  a->cut();
  ASSERT_TRUE(a->poll_work(true));  // behind the progress window
  EXPECT_EQ(d.len(), len - a->documents.clipboard->len());
  a->paste();
  ASSERT_TRUE(a->poll_work(true));
  EXPECT_EQ(d.len(), len);

  // Trim shows what it kept whole.
  editor::View& view = a->view_of(d);
  view = {5000, 10, true};
  d.sel = editor::FrameRange{1000, 2000};
  a->trim();
  ASSERT_TRUE(a->poll_work(true));
  EXPECT_EQ(d.len(), 1000u);
  // The view began at 5000, which lies past the end of the 1000 frames that remain, so it has to
  // return to 0.
  EXPECT_EQ(view.view_start, 0.0);
  EXPECT_FALSE(view.fitted);
}
