/*
 * Checks how backup copies are named, kept apart, pruned by count and by total size, and listed by
 * age. Each test works in its own temporary tree, with the data folder pointed inside it and the
 * clock replaced by a number the test moves by hand. Copies are therefore stamped with known
 * times, and a folder's expected contents can be written out exactly.
 */
#include "shell/actions.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;

class Backups : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and neighbouring tests out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("quillon-backup-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "docs");
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    now_ = 1714566645;  // 2024-05-01 12:30:45 UTC
    // The lambda reads now_ at each call, so a test moves time on just by changing the member.
    actions::CLOCK = [this] { return now_; };
  }
  void TearDown() override {
    // The clock set above holds a pointer to this fixture, which is destroyed after the test, so
    // it has to be replaced here.
    actions::CLOCK = [] { return std::time(nullptr); };
    fs::remove_all(dir_);
  }
  fs::path file(const std::string& rel, size_t bytes) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
    return p;
  }
  std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> n;
    for (auto& f : actions::files_by_age(folder)) n.push_back(f.path.filename().string());
    return n;
  }
  fs::path dir_;
  std::time_t now_;
};

TEST_F(Backups, FirstSaveMakesNothingAndNamesCarryTheStamp) {
  // new.wav was never written, so there is no earlier content to keep and not even the backups
  // folder may appear.
  actions::backup_copy(dir_ / "docs" / "new.wav", 10, 100);
  EXPECT_FALSE(fs::exists(actions::backups_dir()));

  fs::path song = file("docs/song.wav", 10);
  actions::backup_copy(song, 10, 100);
  std::string stamp = actions::time_stamp(now_);
  EXPECT_EQ(names(actions::backup_folder(song)), std::vector<std::string>{"song " + stamp + ".wav"});
  EXPECT_EQ(actions::backups_dir().filename(), "Backups");
  EXPECT_EQ(actions::autosave_dir().parent_path(), actions::backups_dir().parent_path());

  // Same second again: a second copy, not an overwrite.
  actions::backup_copy(song, 10, 100);
  EXPECT_EQ(names(actions::backup_folder(song)).size(), 2u);

  fs::path readme = file("docs/README", 5);
  actions::backup_copy(readme, 10, 100);
  // With no extension to go before, the stamp ends the name.
  EXPECT_EQ(names(actions::backup_folder(readme)), std::vector<std::string>{"README " + stamp});
}

TEST_F(Backups, KeepCountLeavesNewestAndSameNamesStayApart) {
  fs::path a = file("docs/a/song.wav", 10);
  fs::path b = file("docs/b/song.wav", 10);
  ASSERT_NE(actions::backup_folder(a), actions::backup_folder(b));
  actions::backup_copy(b, 3, 100);
  // Twelve copies one second apart with ten kept: those of seconds 1 and 2 go, so the oldest left
  // is from second 3, which is now_ - 9.
  for (int i = 0; i < 12; i++) {
    now_ += 1;
    actions::backup_copy(a, 10, 100);
  }
  auto kept = names(actions::backup_folder(a));
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept.back(), "song " + actions::time_stamp(now_) + ".wav");
  EXPECT_EQ(kept.front(), "song " + actions::time_stamp(now_ - 9) + ".wav");
  EXPECT_EQ(names(actions::backup_folder(b)).size(), 1u);  // untouched by a's pruning
}

TEST_F(Backups, SizeCapDeletesOldestButNeverTheNewCopy) {
  fs::path old1 = file("docs/old.wav", 600 * 1024);
  // 600 KiB fits under the 1 MiB cap, so this copy stays until the next backup pushes the total
  // over.
  actions::backup_copy(old1, 10, 1);
  now_ += 1;
  fs::path big = file("docs/big.wav", 3 * 1024 * 1024);
  // A cap of 0 counts as 1 MiB: the older copy goes, the new 3 MB one stays.
  actions::backup_copy(big, 10, 0);
  EXPECT_TRUE(names(actions::backup_folder(old1)).empty());
  EXPECT_EQ(names(actions::backup_folder(big)).size(), 1u);
}

TEST_F(Backups, FilesByAgeIsOldestFirstAndRegularOnly) {
  fs::path d = dir_ / "list";
  fs::create_directories(d / "sub");
  auto t0 = fs::file_time_type::clock::now();
  for (int i = 0; i < 3; i++) {
    fs::path p = d / ("f" + std::to_string(i));
    std::ofstream(p) << i;
    // Ages of 30, 20 and 10 seconds for f0, f1 and f2, set explicitly because files written back
    // to back could share a time.
    fs::last_write_time(p, t0 - std::chrono::seconds(10 * (3 - i)));
  }
  fs::create_symlink(d / "f0", d / "link");
  EXPECT_EQ(names(d), (std::vector<std::string>{"f0", "f1", "f2"}));
  EXPECT_TRUE(actions::files_by_age(dir_ / "nowhere").empty());
}
