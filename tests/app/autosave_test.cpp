// Autosave of long sounds: written on a thread of its own while frames go on,
// from the documents' planes where they are and a copy of the session sharing
// its sounds; an edit made meanwhile takes its sound back before it changes it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/fileio.h"
#include "multitrack/session.h"
#include "shell/actions.h"
#include "app/app.h"
#include "app_fixture.h"
#include "../support/fixtures.h"

namespace fs = std::filesystem;

namespace {

struct Autosaving : app_fixture::Headless {
  app::Clock::time_point now = app::Clock::now();
  app_fixture::FakeFrame f;
  // Writers other than the test's own thread wait at their `hold_at`-th write
  // (counted over them all) until `open`, `held` once one does; the threads
  // that wrote are noted.
  std::atomic<bool> open{false}, held{false};
  std::atomic<int> writes{0}, hold_at{1};
  std::mutex mu;
  std::set<std::thread::id> writers;

  void SetUp() override {
    Headless::SetUp();
    a->host.clock = [this] { return now; };
    a->autosaves.last_autosave = now;
    a->prefs.autosave = prefs::Autosave::Min1;
    a->prefs.backup = false;
    a->long_work.land_bytes = 1 << 12;  // every sound here counts as long
    const std::thread::id test = std::this_thread::get_id();
    fileio::WRITE_FAULT = [this, test](const std::string&) {
      if (std::this_thread::get_id() == test) return 0;
      {
        std::lock_guard lk(mu);
        writers.insert(std::this_thread::get_id());
      }
      if (++writes < hold_at) return 0;
      held = true;
      while (!open) std::this_thread::yield();
      return 0;
    };
  }
  void TearDown() override {
    open = true;
    if (a) a->poll_autosave(true);
    fileio::WRITE_FAULT = nullptr;
    Headless::TearDown();
  }
  // The next interval's frame.
  void next_interval() {
    now += std::chrono::seconds(61);
    a->logic(f);
  }
  // What Save writes of document `d` (no metadata: the same bytes wherever written).
  std::vector<uint8_t> saved_bytes(const editor::Doc& d) {
    const std::string ref = home / "reference.wav";
    EXPECT_TRUE(app::write_doc(d, ref, a->prefs).ok());
    return fixtures::read_file(ref);
  }
  editor::Doc& dirty_doc(std::string name, std::optional<std::string> path = std::nullopt) {
    editor::Doc& d = a->docs.emplace_back(std::move(name), fixtures::ramp(2, 30000, 44100));
    d.path = std::move(path);
    d.dirty = true;
    d.revision = 5;
    a->cur = a->docs.size() - 1;
    return d;
  }
};

}  // namespace

TEST_F(Autosaving, LongSoundsAndTheSessionAreWrittenInTheBackgroundWhileFramesGoOn) {
  const std::string own = home / "kept.wav";
  ASSERT_TRUE(audio::write_wav_samples(fixtures::ramp(1, 100, 44100), own, audio::WavSample::I16).ok());
  dirty_doc("kept.wav", own);
  dirty_doc("draft");
  a->project.snapshot_as("Add Clip");
  a->project.add_clip(0, "Take", fixtures::ramp(2, 20000, 44100), 0);
  // A session file of ours, as Save left it: written over in place.
  a->project.path = home / "mix.sesx";
  multitrack::FileMark mark;
  ASSERT_TRUE(session::save(a->project, *a->project.path, &mark).ok());
  a->project.own_file = mark;

  next_interval();
  ASSERT_TRUE(a->autosaves.autosave_run) << "the pass runs off the interface thread";
  // Frames go on while the writer is held; the session changes meanwhile.
  for (int i = 0; i < 3; ++i) a->logic(f);
  a->project.snapshot_as("Move Clip");
  a->project.tracks[0].clips[0].start = 999;
  EXPECT_TRUE(a->docs[0].dirty);
  EXPECT_NE(a->status.rfind("Autosaved", 0), 0u);

  open = true;
  ASSERT_TRUE(a->poll_autosave(true));
  EXPECT_EQ(a->status, "Autosaved (3)");
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(writers.empty()) << "the files were written by another thread";
  }
  EXPECT_EQ(fixtures::read_file(own), saved_bytes(a->docs[0]));
  EXPECT_FALSE(a->docs[0].dirty) << "written in place";
  EXPECT_EQ(fixtures::read_file((actions::autosave_dir() / "draft.wav").string()), saved_bytes(a->docs[1]));
  EXPECT_TRUE(a->docs[1].dirty) << "a copy aside is not a save";
  EXPECT_FALSE(a->docs[0].read_by.r || a->docs[1].read_by.r) << "the planes are back";

  Result<session::Opened> back = session::load(home / "mix.sesx", 44100);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->project.tracks[0].clips.size(), 1u);
  EXPECT_EQ(back->project.tracks[0].clips[0].start, 0u) << "the session as it was when the pass began";
  EXPECT_TRUE(back->project.tracks[0].clips[0].source->buf == a->project.tracks[0].clips[0].source->buf);
  EXPECT_TRUE(a->project.unsaved()) << "changed after the copy was taken";
  EXPECT_EQ(a->project.undo_stack.size(), 2u) << "the history stays with the session";
}

// The writer holds the planes only while it copies a block out of them: an
// edit made while a write of theirs is held up on a slow disk goes ahead at
// once, and the write stops.
TEST_F(Autosaving, AnEditMeanwhileNeverWaitsForTheDiskAndTheNextPassWritesIt) {
  const std::string own = home / "kept.wav";
  ASSERT_TRUE(audio::write_wav_samples(fixtures::ramp(1, 100, 44100), own, audio::WavSample::I16).ok());
  const std::vector<uint8_t> before = fixtures::read_file(own);
  dirty_doc("kept.wav", own);
  hold_at = 2;  // the header goes first, then the first block of samples

  next_interval();
  ASSERT_TRUE(a->autosaves.autosave_run);
  std::shared_ptr<editor::Reading> r = a->docs[0].read_by.r;
  ASSERT_TRUE(r) << "the planes are lent to the writer";
  while (!held && !a->poll_autosave(false)) std::this_thread::yield();
  ASSERT_TRUE(held) << "the writer is held up in a write of samples";
  // The wait is bounded only so that a failure cannot hang the run.
  std::future<void> edit = std::async(std::launch::async, [&] { a->docs[0].apply(audio::OP_INVERT, 0); });
  const bool at_once = edit.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(at_once) << "the edit waited for the disk";
  open = true;
  edit.get();
  EXPECT_TRUE(r->wanted());
  ASSERT_TRUE(a->poll_autosave(true));
  EXPECT_EQ(fixtures::read_file(own), before) << "the stopped write left the file as it was";
  EXPECT_TRUE(a->docs[0].dirty);
  EXPECT_NE(a->status.rfind("Autosave", 0), 0u) << "neither written nor failed: " << a->status;
  for (const auto& e : fs::directory_iterator(home.path))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << "no temporary file is left";

  next_interval();
  ASSERT_TRUE(a->poll_autosave(true));
  EXPECT_EQ(a->status, "Autosaved (1)");
  EXPECT_EQ(fixtures::read_file(own), saved_bytes(a->docs[0])) << "the edited sound";
  EXPECT_FALSE(a->docs[0].dirty);
}

TEST_F(Autosaving, ADocumentClosedWhileItIsWrittenGoesOnlyOnceTheWriterLetsGo) {
  dirty_doc("draft");
  next_interval();
  ASSERT_TRUE(a->autosaves.autosave_run);
  std::shared_ptr<editor::Reading> r = a->docs[0].read_by.r;
  ASSERT_TRUE(r);
  std::thread opener([&] {
    while (!r->wanted()) std::this_thread::yield();
    open = true;
  });
  a->close_doc();
  opener.join();
  EXPECT_TRUE(a->docs.empty());
  ASSERT_TRUE(a->poll_autosave(true));
  EXPECT_FALSE(fs::exists(actions::autosave_dir() / "draft.wav"));
}
