#include "speech/speech.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

static void wait_done(const speech::Job& j) {
  for (int i = 0; i < 1500; i++) {
    {
      std::lock_guard<std::mutex> l(j->mu);
      if (j->done) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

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

TEST(Models, DfParsingAndInstalledSizes) {
  EXPECT_EQ(speech::parse_df("Filesystem 1K-blocks Used Available Use% Mounted on\n"
                             "/dev/vda 100 50 409600 50% /\n"),
            400u);
  EXPECT_EQ(speech::parse_df("Filesystem 1K-blocks Used Available\r\n/dev/x 1 2 +2048 3\r\n"), 2u);
  EXPECT_FALSE(speech::parse_df("Filesystem 1K-blocks Used Available Use% Mounted on\n"));
  EXPECT_FALSE(speech::parse_df("h\n/dev/vda 100 50 lots 50% /\n"));
  EXPECT_EQ(speech::partial_path("/m/ggml-base.bin"), "/m/ggml-base.part");
  EXPECT_EQ(speech::partial_path("/m/model"), "/m/model.part");

  fs::path dir = fs::temp_directory_path() / ("quillon-models-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("QUILLON_MODEL_DIR", dir.c_str(), 1);
  EXPECT_FALSE(speech::installed(speech::WhisperModel::Tiny));
  { std::ofstream(dir / "ggml-tiny.bin"); }
  fs::resize_file(dir / "ggml-tiny.bin", 10'000'000);
  EXPECT_FALSE(speech::installed(speech::WhisperModel::Tiny));
  fs::resize_file(dir / "ggml-tiny.bin", 10'000'001);
  EXPECT_TRUE(speech::installed(speech::WhisperModel::Tiny));
  EXPECT_TRUE(speech::free_mb().has_value());
  ::unsetenv("QUILLON_MODEL_DIR");
  fs::remove_all(dir);
}

TEST(Models, DownloadIntoMissingFolderAndFailure) {
  fs::path dir = fs::temp_directory_path() / ("quillon-dl-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "src");
  std::ofstream(dir / "src" / "m.bin") << std::string(1000, 'x');
  auto j = speech::download_file("file://" + (dir / "src" / "m.bin").string(),
                                 (dir / "new" / "sub" / "m.bin").string(), 1, "voice model");
  wait_done(j);
  ASSERT_TRUE(j->done);
  EXPECT_FALSE(j->error) << j->error.value_or("");
  EXPECT_EQ(fs::file_size(dir / "new" / "sub" / "m.bin"), 1000u);

  auto f = speech::download_file("file://" + (dir / "src" / "none.bin").string(),
                                 (dir / "new" / "none.bin").string(), 1, "voice model");
  wait_done(f);
  ASSERT_TRUE(f->error);
  EXPECT_EQ(f->error->rfind("Download failed: ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "new" / "none.part"));
  fs::remove_all(dir);
}
