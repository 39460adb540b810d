// Saving documents as the user meets it: the recorder's original kept when a save
// lowers its format, the close question's Save, Save All at quit, the names typed
// in the save panel, and the picture of the view.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/audio.h"
#include "base/i18n.h"
#include "core/media.h"
#include "base/pngfile.h"
#include "app/menus/dialogs.h"
#include "shell/actions.h"
#include "app/app.h"
#include "app_fixture.h"
#include "../support/fixtures.h"

namespace fs = std::filesystem;
using platform::panels::Kind;

namespace {

struct Saving : app_fixture::Headless {
  app::Clock::time_point now = app::Clock::now();

  void SetUp() override {
    Headless::SetUp();
    a->host.clock = [this] { return now; };
    a->autosaves.last_autosave = now;
    a->prefs.backup = false;
    a->prefs.convert_opened = true;
    a->prefs.new_rate = 44100;
    a->prefs.new_bits = 16;
    a->prefs.new_channels = 0;
  }
  // A WAV file of a ramp in the given format; its bytes.
  std::vector<uint8_t> recording(const std::string& path, uint32_t rate, audio::WavSample s, size_t chans = 2) {
    EXPECT_TRUE(audio::write_wav_samples(fixtures::ramp(chans, rate / 4, rate), path, s).ok());
    return fixtures::read_file(path);
  }
  void ctrl(int key) {
    gui::window::KeyEvent e;
    e.kind = gui::window::KeyEvent::Press;
    e.key = key;
    e.mods = GLFW_MOD_CONTROL;
    std::vector<gui::window::KeyEvent> ev{e};
    a->dispatch_keys(ev, false, false, [&](size_t i) { ev[i].consumed = true; });
  }
  static std::vector<fs::path> backups() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(actions::backups_dir(), ec); !ec && it != fs::end(it);
         it.increment(ec))
      if (it->is_regular_file()) out.push_back(it->path());
    return out;
  }
  static size_t files_in(const fs::path& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) ++n;
    return n;
  }
};

TEST_F(Saving, OpeningConvertsAndTheFirstSaveKeepsTheRecordersOriginal) {
  const std::string take = home / "take.wav";
  const std::vector<uint8_t> original = recording(take, 48000, audio::WavSample::I24);
  a->prefs.autosave = prefs::Autosave::EveryAction;
  choose(take);
  ctrl(GLFW_KEY_O);  // File ▸ Open, the recording chosen in the panel
  answer();
  ASSERT_EQ(a->docs.size(), 1u);
  EXPECT_EQ(a->docs[0].buf.rate, 44100u);
  EXPECT_EQ(a->docs[0].bits, 16);
  EXPECT_TRUE(a->docs[0].dirty) << "the conversion counts as a change";

  // Autosave after opening alone writes nothing, in place or aside.
  app_fixture::FakeFrame f;
  now += std::chrono::seconds(5);
  a->logic(f);
  EXPECT_EQ(fixtures::read_file(take), original);
  EXPECT_EQ(files_in(actions::autosave_dir()), 0u);
  EXPECT_TRUE(a->docs[0].dirty);

  const size_t panels_before = a->asks.panels.seen().size();
  ctrl(GLFW_KEY_S);
  EXPECT_EQ(a->asks.panels.seen().size(), panels_before) << "a WAV file saves in place";
  EXPECT_FALSE(a->dialog);
  EXPECT_FALSE(a->docs[0].dirty);
  const std::optional<media::Format> now_on_disk = media::probe(take);
  ASSERT_TRUE(now_on_disk);
  EXPECT_EQ(now_on_disk->rate, 44100u);
  EXPECT_EQ(now_on_disk->depth.bits, 16);
  const std::vector<fs::path> kept = backups();
  ASSERT_EQ(kept.size(), 1u) << "kept although backups are off";
  EXPECT_EQ(fixtures::read_file(kept[0]), original) << "the recorder's bytes, unchanged";
  EXPECT_EQ(a->status, "Saved at 44.1 kHz 16-bit; the original is kept in " + kept[0].string());

  // The file now holds what the document holds: later saves lose nothing more.
  a->fx(audio::OP_INVERT, 0);
  a->poll_work(true);
  ctrl(GLFW_KEY_S);
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_EQ(a->status, "Saved: " + take);

  i18n::LANG = i18n::Lang::Fr;
  EXPECT_EQ(app::saved_status(app::Written{media::MetaOutcome::Written, "/k/take.wav"}, a->docs[0], take),
            "Enregistré en 44.1 kHz 16-bit\u00a0; l’original est conservé dans /k/take.wav");
}

// A BW64 recording (an RF64 header under another name) converted on opening
// keeps its original on the first save, as a RIFF one does.
TEST_F(Saving, ABw64RecordingConvertedOnOpeningKeepsItsOriginal) {
  const std::string take = home / "take.wav";
  const std::vector<uint8_t> riff = recording(take, 48000, audio::WavSample::I24);
  const size_t data = size_t(std::search(riff.begin(), riff.end(), std::begin("data"), std::end("data") - 1) - riff.begin());
  ASSERT_LT(data, riff.size());
  const uint64_t sound = riff.size() - data - 8;
  std::vector<uint8_t> bw{'B', 'W', '6', '4', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E', 'd', 's', '6', '4', 28, 0, 0, 0};
  for (uint64_t v : {uint64_t(riff.size() + 36 - 8), sound, sound / 6})
    for (int i = 0; i < 8; i++) bw.push_back(uint8_t(v >> (8 * i)));
  bw.insert(bw.end(), 4, 0);
  bw.insert(bw.end(), riff.begin() + 12, riff.end());
  std::fill_n(bw.begin() + long(data + 36 + 4), 4, 0xFF);
  fixtures::write_file(take, bw);
  a->open_path(take);
  ASSERT_EQ(a->docs.size(), 1u);
  ASSERT_EQ(a->docs[0].buf.rate, 44100u) << "converted on opening";
  a->save(false);
  const std::vector<fs::path> kept = backups();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(fixtures::read_file(kept[0]), bw) << "the recorder's bytes, unchanged";
}

TEST_F(Saving, OnlyASaveInPlaceThatLowersTheFormatKeepsACopy) {
  struct Case {
    const char* what;
    uint32_t file_rate;
    audio::WavSample file_sample;
    size_t file_chans;
    uint32_t doc_rate;
    uint16_t doc_bits;
    size_t doc_chans;
    bool kept;
  } cases[] = {
      {"the same format", 44100, audio::WavSample::I16, 2, 44100, 16, 2, false},
      {"a finer format", 44100, audio::WavSample::I16, 1, 48000, 24, 2, false},
      {"a lower rate", 48000, audio::WavSample::I16, 2, 44100, 16, 2, true},
      {"fewer bits", 44100, audio::WavSample::I24, 2, 44100, 16, 2, true},
      {"integers below float", 44100, audio::WavSample::F32, 2, 44100, 24, 2, true},
      {"fewer channels", 44100, audio::WavSample::I16, 2, 44100, 16, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(actions::backups_dir());
    const std::string path = home / "song.wav";
    const std::vector<uint8_t> original = recording(path, c.file_rate, c.file_sample, c.file_chans);
    a->docs.clear();
    editor::Doc& d = add_doc("song.wav", c.doc_chans, 1000, c.doc_rate);
    d.path = path;
    d.bits = c.doc_bits;
    d.dirty = true;
    a->save(false);
    EXPECT_FALSE(a->docs[0].dirty);
    const std::vector<fs::path> kept = backups();
    ASSERT_EQ(kept.size(), c.kept ? 1u : 0u);
    if (!c.kept) {
      EXPECT_EQ(a->status, "Saved: " + path);
      continue;
    }
    EXPECT_EQ(fixtures::read_file(kept[0]), original);
    EXPECT_NE(a->status.find("; the original is kept in " + kept[0].string()), std::string::npos) << a->status;
  }
}

// A 64-bit float file opens as the 32-bit floats a document holds: a plain Save
// in place lowers it like any other save that loses resolution, so the file as
// it was is kept first.
TEST_F(Saving, SavingA64BitFloatFileInPlaceKeepsTheOriginal) {
  a->prefs.convert_opened = false;
  std::vector<uint8_t> f;
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; i++) f.push_back(uint8_t(v >> (8 * i)));
  };
  const size_t frames = 200;
  f = {'R', 'I', 'F', 'F'};
  put(36 + frames * 8, 4);
  f.insert(f.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(16, 4), put(3, 2), put(1, 2), put(44100, 4), put(44100 * 8, 4), put(8, 2), put(64, 2);
  f.insert(f.end(), {'d', 'a', 't', 'a'});
  put(frames * 8, 4);
  for (size_t i = 0; i < frames; i++) {
    const double x = std::sin(double(i) * 0.1) / 3;  // not held by a float
    uint64_t u;
    std::memcpy(&u, &x, 8);
    put(u, 8);
  }
  const std::string path = home / "fine.wav";
  fixtures::write_file(path, f);
  a->open_path(path);
  ASSERT_EQ(a->docs.size(), 1u);
  a->save(false);
  const std::vector<fs::path> kept = backups();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(fixtures::read_file(kept[0]), f) << "the 64-bit original";
  EXPECT_EQ(a->status, "Saved at 44.1 kHz 32-bit; the original is kept in " + kept[0].string());
  a->save(false);
  EXPECT_EQ(backups().size(), 1u) << "the file now holds what the document holds";
  EXPECT_EQ(a->status, "Saved: " + path);
}

// A short sound saved over a long file: the backup copy of the file is made on
// the save's work thread, complete before the file is replaced; Stop during the
// copy leaves the file and the unsaved mark as they were.
TEST_F(Saving, TheBackupOfALongFileIsCopiedBehindTheProgressWindow) {
  a->prefs.backup = true;
  a->long_work.land_bytes = 1 << 12;
  const std::string path = home / "long.wav";
  const std::vector<uint8_t> original = recording(path, 44100, audio::WavSample::I16);
  ASSERT_GT(original.size(), a->long_work.land_bytes);
  editor::Doc& d = add_doc("long.wav", 2, 100);
  d.path = path;
  d.dirty = true;
  const std::string ref = home / "reference.wav";
  ASSERT_TRUE(app::write_doc(d, ref, prefs::Prefs{}).ok());
  // Copies made so far, the temporary files of copies under way left out.
  auto complete = [] {
    std::vector<fs::path> out;
    for (const fs::path& p : backups())
      if (p.filename().string()[0] != '.') out.push_back(p);
    return out;
  };
  // The worker waits at its first fraction until the test lets it on.
  app_fixture::HeldWork held;
  a->long_work.work_step = held.hook();
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "to the end");
    held.go = false;
    EXPECT_FALSE(a->save_to(a->cur, path));
    ASSERT_TRUE(a->long_work.work) << "the copy runs off the interface thread";
    EXPECT_FALSE(a->poll_work(false)) << "frames go on meanwhile";
    EXPECT_TRUE(complete().empty());
    if (stop) a->stop_work();
    held.go = true;
    ASSERT_TRUE(a->poll_work(true));
    EXPECT_TRUE(held.elsewhere);
    if (stop) {
      EXPECT_EQ(fixtures::read_file(path), original);
      EXPECT_TRUE(complete().empty());
      EXPECT_TRUE(a->docs[0].dirty);
      EXPECT_EQ(a->status, "Stopped");
      continue;
    }
    const std::vector<fs::path> kept = complete();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fixtures::read_file(kept[0]), original);
    EXPECT_EQ(fixtures::read_file(path), fixtures::read_file(ref));
    EXPECT_FALSE(a->docs[0].dirty);
    EXPECT_EQ(a->status, "Saved: " + path);
  }
  a->long_work.work_step = nullptr;
}

TEST_F(Saving, AutosaveOfAnEditedConversionKeepsTheOriginalAndSaysWhere) {
  const std::string take = home / "take.wav";
  const std::vector<uint8_t> original = recording(take, 48000, audio::WavSample::I24);
  a->prefs.autosave = prefs::Autosave::Min1;
  a->open_path(take);
  a->fx(audio::OP_INVERT, 0);
  a->poll_work(true);
  app_fixture::FakeFrame f;
  now += std::chrono::seconds(61);
  a->logic(f);
  EXPECT_FALSE(a->docs[0].dirty);
  const std::vector<fs::path> kept = backups();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(fixtures::read_file(kept[0]), original);
  EXPECT_EQ(a->status, "Saved at 44.1 kHz 16-bit; the original is kept in " + kept[0].string());
}

TEST_F(Saving, WithoutRoomForTheOriginalNothingIsWrittenOverIt) {
  const std::string take = home / "take.wav";
  const std::vector<uint8_t> original = recording(take, 48000, audio::WavSample::I24);
  fs::create_directories(actions::backups_dir().parent_path());
  fixtures::write_file(actions::backups_dir().string(), {'x'});  // the folder cannot be made
  a->open_path(take);
  a->save(false);
  EXPECT_EQ(fixtures::read_file(take), original);
  EXPECT_TRUE(a->docs[0].dirty);
  ASSERT_TRUE(a->dialog);
  const std::string& text = std::get<app::dlg::Message>(*a->dialog).text;
  EXPECT_EQ(text.rfind("Save failed: The original could not be kept in the backups folder: ", 0), 0u) << text;
}

// Kept originals stand apart from the dated copies: no size limit or count of
// copies ever takes one.
TEST_F(Saving, OriginalsKeptByLoweringSavesOutliveTheTrimmingOfBackups) {
  a->prefs.backup = true;
  a->prefs.backup_keep = 3;
  a->prefs.backup_max_mb = 1;  // 1 MiB over all files
  a->prefs.convert_opened = false;
  // Two recordings of a little over 1 MiB together, each saved once at a lower format.
  std::vector<std::vector<uint8_t>> originals;
  std::vector<std::string> takes;
  for (const char* name : {"one.wav", "two.wav"}) {
    const std::string take = home / name;
    takes.push_back(take);
    EXPECT_TRUE(audio::write_wav_samples(fixtures::ramp(2, 48000 * 2, 48000), take, audio::WavSample::I24).ok());
    originals.push_back(fixtures::read_file(take));
    a->open_path(take);
    a->docs.back().bits = 16;  // Change Format to 16-bit
    a->docs.back().dirty = true;
    a->save(false);
    ASSERT_FALSE(a->docs.back().dirty) << a->status;
    const fs::path kept = actions::originals_folder(take);
    EXPECT_EQ(a->status.substr(a->status.find("; ")), "; the original is kept in " + (*fs::directory_iterator(kept)).path().string());
  }
  ASSERT_GT(originals[0].size() + originals[1].size(), size_t(1) << 20);
  // Ten later saves of the first file with backups on: the dated copies are
  // trimmed to the keep count and the size limit, the originals stay.
  for (int i = 0; i < 10; ++i) {
    actions::CLOCK = [i] { return std::time_t(1700000000 + i); };
    a->cur = 0;
    a->fx(audio::OP_INVERT, 0);
    a->poll_work(true);
    a->save(false);
    ASSERT_FALSE(a->docs[0].dirty) << a->status;
  }
  actions::CLOCK = [] { return std::time(nullptr); };
  for (size_t i = 0; i < takes.size(); ++i) {
    SCOPED_TRACE(takes[i]);
    std::vector<fs::path> kept;
    for (const fs::directory_entry& e : fs::directory_iterator(actions::originals_folder(takes[i]))) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fixtures::read_file(kept[0]), originals[i]) << "the recorder's bytes, unchanged";
  }
  EXPECT_EQ(files_in(actions::backup_folder(takes[0])), 1u + 2u) << "the originals' folder and the copies the limit leaves";
}

// ---------------------------------------------------------------- one document per file

TEST_F(Saving, AFileOpenedTwiceIsOneDocumentAndSaveAllWritesItsEdit) {
  const std::string dup = home / "dup.wav";
  fs::create_directories(home / "sub");
  const std::string link = home / "sub/link.wav";
  const std::string other = home / "sub/../dup.wav";
  struct Case {
    const char* route;
    std::function<void(Saving&)> open;  // opens the file twice
    size_t panels;                      // open panels shown
  } cases[] = {
      {"arguments",
       [&](Saving& t) {
         t.a = app_fixture::make_app({dup, dup, link});
         app_fixture::script_panels(*t.a);
         t.a->scripted_flags();
         t.a->poll_work(true);
       },
       0},
      {"File ▸ Open",
       [&](Saving& t) {
         platform::panels::Answer r;
         r.cancelled = false;
         r.paths = {dup, link};  // one file twice in one choice
         t.a->asks.panels.script(std::move(r));
         t.a->open_files();
         t.answer();
         t.choose(other);
         t.a->open_files();
         t.answer();
       },
       2},
      {"a drop",
       [&](Saving& t) {
         t.a->open_path(dup);
         t.a->open_dropped({link});
         t.a->poll_work(true);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    a = app_fixture::make_app();
    app_fixture::script_panels(*a);
    fs::remove(link);
    EXPECT_TRUE(audio::write_wav_samples(fixtures::ramp(1, 4000, 44100), dup, audio::WavSample::I16).ok());
    fs::create_symlink(dup, link);
    c.open(*this);
    ASSERT_EQ(a->docs.size(), 1u) << a->status;
    EXPECT_EQ(a->cur, 0u);
    EXPECT_EQ(a->asks.panels.seen().size(), c.panels);
    EXPECT_EQ(a->status, "Already open: dup.wav");
    // Silenced, then Quit ▸ Save All.
    a->fx(audio::OP_SILENCE, 0);
    a->poll_work(true);
    ASSERT_TRUE(a->docs[0].dirty);
    dialogs::AppOps ops(*a);
    a->set_dialog(app::dlg::Quit{});
    dialogs::run(*a, ops, [](app::Dialog&, dialogs::Results& r) { r.quit = dialogs::Results::Quit::SaveAll; });
    EXPECT_TRUE(a->host.may_close);
    Result<audio::Loaded> back = audio::load(dup, nullptr);
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(back->buf.len(), 4000u);
    EXPECT_EQ(*std::max_element(back->buf.chans[0].begin(), back->buf.chans[0].end()), 0.0f) << "the edit was written";
  }
}

// Two documents that hold one file (as a list could before this was kept from
// happening) never write it: autosave puts both aside, and Save says why not.
TEST_F(Saving, NoAutosaveOrSaveWritesAFileTwoDocumentsHold) {
  a->prefs.autosave = prefs::Autosave::Min1;
  const std::string held = home / "held.wav";
  const std::vector<uint8_t> bytes = recording(held, 44100, audio::WavSample::I16);
  fs::create_symlink(held, home / "link.wav");
  for (const std::string& path : {held, home / "link.wav"}) {
    editor::Doc& d = add_doc("held.wav");
    d.path = path;
    d.dirty = true;
    d.changed();
  }
  app_fixture::FakeFrame f;
  now += std::chrono::seconds(61);
  a->logic(f);
  EXPECT_EQ(fixtures::read_file(held), bytes);
  EXPECT_EQ(files_in(actions::autosave_dir()), 2u) << "both aside";
  EXPECT_TRUE(a->docs[0].dirty);
  EXPECT_TRUE(a->docs[1].dirty);
  a->save(false);
  EXPECT_EQ(fixtures::read_file(held), bytes);
  EXPECT_TRUE(a->docs[1].dirty);
  ASSERT_TRUE(a->dialog);
  EXPECT_EQ(std::get<app::dlg::Message>(*a->dialog).text.rfind(home / "link.wav\nThis file is open as another document: “held.wav”.", 0), 0u);
}

// Save As onto the file of another open document is refused: that document
// would write its own sound over it at its next save.
TEST_F(Saving, SaveAsOntoTheFileOfAnotherDocumentIsRefused) {
  a->prefs.convert_opened = false;
  const std::string held = home / "held.wav";
  const std::vector<uint8_t> bytes = recording(held, 44100, audio::WavSample::I16);
  a->open_path(held);
  editor::Doc& fresh = add_doc("Untitled 1");
  fresh.dirty = true;
  choose(home / "./held.wav");
  a->save(true);
  answer();
  EXPECT_EQ(fixtures::read_file(held), bytes);
  EXPECT_TRUE(a->docs[1].dirty);
  EXPECT_FALSE(a->docs[1].path);
  ASSERT_TRUE(a->dialog);
  EXPECT_EQ(std::get<app::dlg::Message>(*a->dialog).text,
            home / "./held.wav" +
                "\nThis file is open as another document: “held.wav”. Close it first, or save under another name.");
}

// ---------------------------------------------------------------- the close question

TEST_F(Saving, TheCloseQuestionsSaveDoesWhatFileSaveDoes) {
  const std::string mp3 = home / "song.mp3";
  const std::vector<uint8_t> bytes{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0};
  fixtures::write_file(mp3, bytes);
  for (bool chosen : {false, true}) {
    SCOPED_TRACE(chosen ? "place chosen" : "panel cancelled");
    a->docs.clear();
    editor::Doc& d = add_doc("song.mp3");
    d.path = mp3;
    d.dirty = true;
    press(0);  // Save
    if (chosen)
      choose(home / "song.wav");
    else
      cancel();
    a->close_docs({0});
    answer();  // the question
    answer();  // the save panel
    const platform::panels::Request& panel = a->asks.panels.seen().back();
    EXPECT_EQ(panel.kind, Kind::Save) << "a file of another format asks where";
    EXPECT_EQ(panel.name, "song.wav");
    EXPECT_EQ(fixtures::read_file(mp3), bytes) << "the MP3 is never written";
    EXPECT_EQ(a->docs.empty(), chosen) << "the document closes once written";
    if (chosen) {
      auto back = audio::load(home / "song.wav");
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(back->buf.len(), 4410u);
    }
  }
}

TEST_F(Saving, ATypedNameGetsItsExtensionAndAnExistingFileIsAskedAbout) {
  editor::Doc& d = add_doc("Untitled 1");
  d.dirty = true;
  choose(home / "take");
  a->save(false);
  answer();
  EXPECT_TRUE(fs::exists(home / "take.wav"));
  EXPECT_FALSE(fs::exists(home / "take"));
  EXPECT_EQ(a->docs[0].name, "take.wav");

  // The panel asked about "take", not about the take.wav it names now.
  const std::vector<uint8_t> before = fixtures::read_file(home / "take.wav");
  for (int button : {1, 0}) {
    SCOPED_TRACE(button == 0 ? "Yes" : "No");
    a->docs[0].buf.chans[0][0] = 0.5f;
    a->docs[0].dirty = true;
    choose(home / "take");
    press(button);
    a->save(true);
    answer();
    answer();
    EXPECT_EQ(a->asks.panels.seen().back().kind, Kind::Message);
    EXPECT_NE(a->asks.panels.seen().back().text.find(home / "take.wav"), std::string::npos);
    EXPECT_EQ(fixtures::read_file(home / "take.wav") == before, button == 1);
    EXPECT_EQ(a->docs[0].dirty, button == 1);
  }
}

TEST_F(Saving, TheSaveAsAnswerGoesToTheDocumentItWasAskedFor) {
  add_doc("a.wav", 1, 100);
  add_doc("b.wav", 1, 200).dirty = true;
  add_doc("c.wav", 1, 300).dirty = true;
  a->cur = 1;
  choose(home / "b.wav");
  a->save(true);  // the panel shows for b.wav
  a->close_docs({0});  // a.wav is clean and goes at once
  answer();
  ASSERT_EQ(a->docs.size(), 2u);
  EXPECT_EQ(a->docs[0].name, "b.wav");
  EXPECT_FALSE(a->docs[0].dirty);
  EXPECT_TRUE(a->docs[1].dirty) << "c.wav was not asked for";
  auto back = audio::load(home / "b.wav");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->buf.len(), 200u);
}

// ---------------------------------------------------------------- quitting

TEST_F(Saving, SaveAllAtQuitShowsAFailureAndKeepsTheWindow) {
  editor::Doc& d = add_doc("take.wav");
  d.path = home / "gone/take.wav";  // its folder was removed
  d.dirty = true;
  dialogs::AppOps ops(*a);
  a->set_dialog(app::dlg::Quit{});
  dialogs::run(*a, ops, [](app::Dialog&, dialogs::Results& r) { r.quit = dialogs::Results::Quit::SaveAll; });
  EXPECT_TRUE(a->docs[0].dirty);
  EXPECT_FALSE(a->host.may_close);
  EXPECT_FALSE(a->host.close_window);
  ASSERT_TRUE(a->dialog);
  const auto* m = std::get_if<app::dlg::Message>(&*a->dialog);
  ASSERT_TRUE(m) << "the message wins over the quit question coming back";
  EXPECT_EQ(m->text.rfind("Save failed: ", 0), 0u) << m->text;
  EXPECT_EQ(a->status, m->text);
}

// ---------------------------------------------------------------- the picture of the view

TEST_F(Saving, APictureOfTheSelectionIsWrittenWhereTheSavePanelSays) {
  auto img = std::make_shared<gui::window::Image>();
  img->width = 8;
  img->height = 6;
  for (uint32_t i = 0; i < 8 * 6; ++i) img->rgba.insert(img->rgba.end(), {uint8_t(i), uint8_t(2 * i), 7, 255});
  a->script.picture->put(img);
  a->script.picture_req = geom::Rect{2, 1, 5, 4};
  choose(home / "view");
  app_fixture::FakeFrame f;
  a->save_picture(f);
  answer();
  ASSERT_EQ(a->asks.panels.seen().size(), 1u);
  const platform::panels::Request& panel = a->asks.panels.seen()[0];
  EXPECT_EQ(panel.kind, Kind::Save);
  EXPECT_EQ(panel.name, "selection.png");
  ASSERT_EQ(panel.filters.size(), 1u);
  EXPECT_EQ(panel.filters[0].exts, std::vector<std::string>{"png"});
  const std::string out = home / "view.png";
  EXPECT_EQ(a->status, "Picture saved: " + out);
  Result<pngfile::Rgba> back = pngfile::read_rgba(out);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 3u);
  std::vector<uint8_t> want;
  for (uint32_t y = 1; y < 4; ++y)
    for (uint32_t x = 2; x < 5; ++x) want.insert(want.end(), img->rgba.begin() + (y * 8 + x) * 4,
                                                 img->rgba.begin() + (y * 8 + x) * 4 + 4);
  EXPECT_EQ(back->px, want);
  EXPECT_FALSE(a->script.picture_req);

  // A folder that cannot be written is said.
  a->script.picture->put(img);
  a->script.picture_req = geom::Rect{0, 0, 2, 2};
  choose(home / "no/such/folder/x.png");
  a->save_picture(f);
  answer();
  ASSERT_TRUE(a->dialog);
  EXPECT_EQ(std::get<app::dlg::Message>(*a->dialog).text.rfind("Could not save the picture: ", 0), 0u);
}

}  // namespace

// Save Selection onto the file of an open document, that one's own included,
// is refused: closing the unchanged document would leave only the selection.
TEST_F(Saving, SaveSelectionOntoTheFileOfAnOpenDocumentIsRefused) {
  a->prefs.convert_opened = false;
  const std::string held = home / "held.wav";
  const std::vector<uint8_t> bytes = recording(held, 44100, audio::WavSample::I16);
  a->open_path(held);
  ASSERT_EQ(a->docs.size(), 1u);
  a->docs[0].sel = editor::FrameRange{10, 200};
  choose(held);
  a->save_selection();
  answer();
  a->poll_work(true);
  EXPECT_EQ(fixtures::read_file(held), bytes);
  ASSERT_TRUE(a->dialog);
  EXPECT_EQ(std::get<app::dlg::Message>(*a->dialog).text.rfind(held + "\nThis file is open as another document: “held.wav”.", 0), 0u);
}
