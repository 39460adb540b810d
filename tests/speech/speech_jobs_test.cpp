#include "speech/speech.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <sstream>
#include <thread>

#include "../support/fixtures.h"
#include "job_wait.h"
#include "speech/vad.h"

namespace fs = std::filesystem;

TEST(JobLog, ProgressFromPieces) {
  struct C { const char* piece; float before; float after; };
  const C cases[] = {
      {"45.5%\xE2\x96\x88\xE2\x96\x88", 0, 0.455f},
      {"Epoch 3", 0, 0.03f},
      {"250%", 0, 0.99f},
      {"done", 0.5f, 0.5f},
      {"  downloading 12 % of 100", 0, 0.12f},
  };
  for (const C& c : cases) {
    speech::JobState st;
    st.progress = c.before;
    speech::take_log_piece(st, c.piece);
    EXPECT_FLOAT_EQ(st.progress, c.after) << c.piece;
    EXPECT_EQ(st.log, std::string(c.piece) + "\n");
  }
}

TEST(JobLog, KeepsLast8000BytesOnCharacterBoundary) {
  speech::JobState st;
  speech::take_log_piece(st, std::string(7999, 'a'));  // 8000 with the newline
  EXPECT_EQ(st.log.size(), 8000u);
  speech::take_log_piece(st, "");  // one more byte: the first goes
  EXPECT_EQ(st.log.size(), 8000u);
  speech::JobState u;
  speech::take_log_piece(u, "\xC3\xA9" + std::string(7998, 'b'));  // é + 7998 + \n = 8001 bytes
  // Cutting one byte would split é: the whole character goes.
  EXPECT_EQ(u.log.size(), 7999u);
  EXPECT_EQ(u.log[0], 'b');
}

TEST(JobRun, LoggedChildOutcomes) {
  auto job = speech::new_job("Working");
  auto ok = speech::run_logged(job, {"sh", "-c", "printf '10%%\\r50%%\\rdone' >&2"}, "Tool");
  EXPECT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(job->log, "10%\n50%\ndone\n");
  EXPECT_FLOAT_EQ(job->progress, 0.5f);

  auto fail = speech::run_logged(job, {"sh", "-c", "echo oops >&2; exit 1"}, "Demucs");
  EXPECT_EQ(fail.error(), "Demucs stopped with an error — see the log below.");
  EXPECT_NE(job->log.find("oops"), std::string::npos);

  auto missing = speech::run_logged(job, {"quillon-missing-tool"}, "pip");
  EXPECT_EQ(missing.error().rfind("Could not start pip: ", 0), 0u);

  auto stop = speech::new_job("x");
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> l(stop->mu);
    stop->cancel = true;
  });
  auto st = speech::run_logged(stop, {"sleep", "30"}, "Demucs");
  t.join();
  EXPECT_EQ(st.error(), "Stopped.");
}

TEST(JobSlot, ReplacedJobRunsOnAndIsNeverRead) {
  enum class Kind { Download, Vad };
  speech::JobSlot<Kind> slot;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<bool> released{false};

  speech::Job old_job = speech::new_job("old");
  std::weak_ptr<speech::JobState> old_record = old_job;
  // The worker blocks until the test lets it go: spawn must return before that.
  speech::spawn([job = old_job, gate, &released] {
    released = gate.wait_for(std::chrono::seconds(300)) == std::future_status::ready;
    speech::finish(job, speech::result::Done{});
  });
  slot.start(Kind::Download, std::move(old_job));
  EXPECT_FALSE(slot.take_finished());

  speech::Job new_job = speech::new_job("new");
  slot.start(Kind::Vad, new_job);
  go.set_value();
  // The old worker ends and drops the last reference; nothing of it surfaces.
  ASSERT_TRUE(wait_until([&] { return old_record.expired(); }));
  EXPECT_TRUE(released);
  EXPECT_FALSE(slot.take_finished());
  ASSERT_TRUE(slot.held);

  speech::finish(new_job, speech::result::Ranges{{{0.5, 1.5}}});
  auto f = slot.take_finished();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Kind::Vad);
  EXPECT_FALSE(f->outcome.error);
  ASSERT_TRUE(f->outcome.result.has_value());
  auto* ranges = std::any_cast<speech::result::Ranges>(&f->outcome.result);
  ASSERT_TRUE(ranges);
  EXPECT_EQ(ranges->ranges, (std::vector<std::pair<double, double>>{{0.5, 1.5}}));
  EXPECT_FALSE(slot.held);
  // Taken out of the record, not copied.
  EXPECT_FALSE(new_job->result.has_value());

  speech::Job failed = speech::new_job("x");
  slot.start(Kind::Download, failed);
  speech::finish(failed, std::string("Stopped."));
  auto g = slot.take_finished();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->outcome.error, "Stopped.");
  EXPECT_FALSE(failed->error);
}

TEST(Models, PartialPath) {
  EXPECT_EQ(speech::partial_path("/m/ggml-base.bin"), "/m/ggml-base.part");
  EXPECT_EQ(speech::partial_path("/m/model"), "/m/model.part");
  EXPECT_EQ(speech::partial_path("/m/model.part"), "/m/model.part.part");
}

// A model file put into the folder by hand is used only once it is the published one.
TEST(Models, FilesInTheFolderAreCheckedAgainstTheirPin) {
  using S = speech::ModelCheck::State;
  fixtures::TempDir dir;
  ::setenv("QUILLON_MODEL_DIR", dir.path.c_str(), 1);
  const fs::path real = fs::path(QUILLON_TESTDATA) / "models" / vad::MODEL_FILE;
  const fs::path dest = dir.path / vad::MODEL_FILE;
  auto settled = [](const std::string& file) {
    speech::ModelCheck c = speech::check_model(file);
    for (int i = 0; i < 20000 && c.state == S::Checking; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      c = speech::check_model(file);
    }
    return c;
  };
  EXPECT_EQ(speech::check_model(vad::MODEL_FILE).state, S::Missing);
  EXPECT_FALSE(vad::installed());

  // The real file: checked once in the background, then installed.
  fs::copy_file(real, dest);
  EXPECT_TRUE(vad::installed()) << "the right size counts while the checksum runs";
  EXPECT_EQ(settled(vad::MODEL_FILE).state, S::Installed);
  EXPECT_TRUE(speech::verify_model(dest.string()).ok());

  // One byte changed: the same size, refused by its checksum, with the reason.
  auto bytes = fixtures::read_file(real.string());
  bytes[bytes.size() / 2] ^= 0x40;
  auto replace = [&](const std::vector<uint8_t>& b) {
    fixtures::write_file(dest.string() + ".new", b);
    fs::rename(dest.string() + ".new", dest);
  };
  replace(bytes);
  const std::string why = "ggml-silero-v5.1.2.bin in the models folder is not the published model file: ";
  EXPECT_EQ(speech::verify_model(dest.string()).error(), why + "Its SHA-256 checksum is not the published one.");
  const speech::ModelCheck forged = speech::check_model(vad::MODEL_FILE);
  EXPECT_EQ(forged.state, S::Wrong);
  EXPECT_EQ(forged.reason, "Its SHA-256 checksum is not the published one.");
  EXPECT_FALSE(vad::installed());

  // Another size is refused without reading it; so is a folder under the name.
  replace({'x', 'y'});
  EXPECT_EQ(speech::check_model(vad::MODEL_FILE).reason, "The file has 2 bytes, 885098 bytes are expected.");
  EXPECT_FALSE(speech::verify_model(dest.string()).ok());
  fs::remove(dest);
  fs::create_directory(dest);
  EXPECT_EQ(speech::check_model(vad::MODEL_FILE).state, S::Wrong);
  EXPECT_FALSE(vad::installed());

  // A Whisper model of about the right size is no longer taken on trust.
  { std::ofstream(dir.path / "ggml-tiny.bin"); }
  fs::resize_file(dir.path / "ggml-tiny.bin", 77'691'713);
  EXPECT_EQ(settled("ggml-tiny.bin").state, S::Wrong);
  EXPECT_FALSE(speech::installed(speech::WhisperModel::Tiny));
  ::unsetenv("QUILLON_MODEL_DIR");
}

// Free megabytes as `df -k -P` reports them for `folder`.
static std::optional<uint64_t> df_mb(const std::string& folder) {
  auto out = fixtures::output_of({"df", "-k", "-P", "--", folder});
  if (!out) return std::nullopt;
  std::istringstream in(*out);
  std::string header, fsname, blocks, used, avail;
  std::getline(in, header);
  if (!(in >> fsname >> blocks >> used >> avail)) return std::nullopt;
  return std::stoull(avail) / 1024;
}

TEST(Models, FreeSpaceAgreesWithDf) {
  fixtures::TempDir dir;
  // A missing models folder is measured on HOME; /dev/shm is another volume.
  std::string other = fs::is_directory("/dev/shm") ? "/dev/shm" : dir.path.string();
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  struct C {
    std::string models, home, measured;
  };
  const C cases[] = {
      {dir.path.string(), old_home, dir.path.string()},
      {(dir.path / "missing").string(), other, other},
  };
  for (const C& c : cases) {
    ::setenv("QUILLON_MODEL_DIR", c.models.c_str(), 1);
    ::setenv("HOME", c.home.c_str(), 1);
    auto before = df_mb(c.measured);
    auto mine = speech::free_mb();
    auto after = df_mb(c.measured);
    ASSERT_TRUE(before && after && mine) << c.measured;
    // Other programs write meanwhile: bracket the reading between two of df's.
    EXPECT_GE(*mine + 2, std::min(*before, *after)) << c.measured;
    EXPECT_LE(*mine, std::max(*before, *after) + 2) << c.measured;
  }
  ::setenv("HOME", old_home.c_str(), 1);
  ::unsetenv("QUILLON_MODEL_DIR");
}

TEST(JobRun, AnAllocationThatFailsEndsTheJobNotTheProgram) {
  speech::Job job = speech::new_job("Working…");
  // What a failed allocation throws; a real one would abort under the address checker.
  speech::spawn(job, [] { throw std::bad_alloc(); });
  ASSERT_TRUE(wait_done(job));
  auto o = speech::take_outcome(job);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->error, std::optional<std::string>(speech::kNoMemory));
}
