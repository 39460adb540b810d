#include "base/fileio.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include "../support/fixtures.h"
#include <cstdlib>
#include <fstream>
#include <set>

#include "../support/unprivileged.h"

namespace {

using fixtures::TempDir;

TEST(FileIo, SpecialFilesAreRefusedWithoutBlocking) {
  fixtures::TempDir dir;
  std::string fifo = dir / "pipe.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {fifo, dir.path.string(), std::string("/dev/zero")}) {
    auto r = fileio::open_regular(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), "Not a regular file: " + p);
    EXPECT_FALSE(fileio::read_capped(p, 1 << 20).ok()) << p;
    EXPECT_FALSE(fileio::is_regular(p)) << p;
  }
  EXPECT_FALSE(fileio::open_regular(dir / "missing").ok());
}

TEST(FileIo, SameFileThroughOtherSpellingsLinksAndHardLinks) {
  fixtures::TempDir dir;
  const std::string a = dir / "a.wav", b = dir / "b.wav";
  fixtures::write_file(a, {1});
  fixtures::write_file(b, {1});
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(a.c_str(), (dir / "link.wav").c_str()), 0);
  ASSERT_EQ(::link(a.c_str(), (dir / "hard.wav").c_str()), 0);
  const struct {
    std::string other;
    bool same;
  } cases[] = {
      {a, true},
      {dir / "./a.wav", true},
      {dir / "sub/../a.wav", true},
      {dir / "link.wav", true},
      {dir / "hard.wav", true},
      {b, false},  // the same bytes, another file
      {dir / "missing.wav", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileio::same_file(a, c.other), c.same) << c.other;
    EXPECT_EQ(fileio::same_file(c.other, a), c.same) << c.other;
  }
  // Files not there yet: by their resolved paths.
  EXPECT_TRUE(fileio::same_file(dir / "new.wav", dir / "sub/../new.wav"));
  EXPECT_FALSE(fileio::same_file(dir / "new.wav", dir / "sub/new.wav"));
}

TEST(FileIo, ReadCappedReadsWholeFilesUpToTheCap) {
  fixtures::TempDir dir;
  std::string f = dir / "a.txt";
  std::ofstream(f) << "hello";
  auto r = fileio::read_capped(f, 5);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "hello");
  auto big = fileio::read_capped(f, 4);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "The file is too large (" + f + ")");
  auto fd = fileio::open_regular(f);
  ASSERT_TRUE(fd.ok());
  char c;
  EXPECT_EQ(::read(*fd, &c, 1), 1);  // blocking mode restored, still readable
  ::close(*fd);
}

std::string slurp(const std::string& p) {
  auto r = fileio::read_capped(p, 1 << 24);
  return r ? *r : "<unreadable: " + r.error() + ">";
}

std::set<std::string> names_in(const TempDir& d) {
  auto v = d.names();
  return {v.begin(), v.end()};
}

TEST(FileWrite, ThroughLinksKeepingTheMode) {
  TempDir dir;
  std::string real = dir / "real.txt", link = dir / "link.txt", dangling = dir / "later.txt";
  std::ofstream(real) << "old";
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("real.txt", link.c_str()), 0);
  ASSERT_EQ(::symlink("made.txt", dangling.c_str()), 0);
  ASSERT_TRUE(fileio::write_file(link, "new").ok());
  ASSERT_TRUE(fileio::write_file(dangling, "made").ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_EQ(slurp(real), "new");
  EXPECT_EQ(slurp(dir / "made.txt"), "made");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"real.txt", "link.txt", "later.txt", "made.txt"}));
}

// Temporary files of writers that were killed go on the next write of the same
// target; those of live writers and of other targets stay.
TEST(FileWrite, LeftoversOfDeadWritersAreRemoved) {
  TempDir dir;
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string live = std::to_string(::getppid());
  const std::string gone = std::to_string(dead);
  const std::vector<std::string> stale = {".a.wav." + gone + "-0123abcd.part", "a.wav.tmp" + gone + "-7"};
  const std::vector<std::string> kept = {".a.wav." + live + "-0123abcd.part", ".b.wav." + gone + "-0123abcd.part",
                                         ".a.wav." + gone + "-xyz.part", "a.wav.tmp" + gone + "-7x"};
  for (const auto& n : stale) std::ofstream(dir / n) << "junk";
  for (const auto& n : kept) std::ofstream(dir / n) << "junk";
  ASSERT_TRUE(fileio::write_file(dir / "a.wav", "sound").ok());
  std::set<std::string> want(kept.begin(), kept.end());
  want.insert("a.wav");
  EXPECT_EQ(names_in(dir), want);
}

// A file of many megabytes, written in pieces small and large, arrives whole;
// a write that fails part-way leaves the original and no temporary file.
TEST(FileWrite, LargeFilesArriveWholeOrNotAtAll) {
  TempDir dir;
  const std::string target = dir / "big.bin";
  std::string want(24u << 20, '\0');
  uint32_t seed = 7;
  for (char& c : want) c = char((seed = seed * 1664525u + 1013904223u) >> 24);
  auto write_in_pieces = [&]() -> Status {
    fileio::ReplaceFile f(target);
    QTRY(f.open());
    size_t at = 0;
    for (size_t k = 0; at < want.size(); k++) {
      const size_t n = std::min(want.size() - at, k % 3 == 0 ? size_t(37) : k % 3 == 1 ? size_t(3'000'001) : size_t(70'000));
      QTRY(f.write(want.data() + at, n));
      at += n;
    }
    return f.commit();
  };
  Status ok = write_in_pieces();
  ASSERT_TRUE(ok.ok()) << ok.error();
  auto got = fileio::read_capped(target, 64u << 20);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == want) << "sizes " << got->size() << " and " << want.size();

  const std::string before = *got;
  want.assign(want.size(), 'x');
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto prev = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = 20u << 20;  // the disk is "full" well after write-back has started
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  Status failed = write_in_pieces();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, prev);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), fileio::sys_error(EFBIG));
  got = fileio::read_capped(target, 64u << 20);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == before);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"big.bin"});
}

// A folder where no file can be made, holding a file its user may write: the
// save goes in place, with the original kept in the cache folder until it is done.
TEST(FileWrite, ReadOnlyFolderWritesInPlace) {
  auto user = fixtures::unprivileged_user();
  if (!user) GTEST_SKIP() << "running as root and no unprivileged user (nobody) exists";
  TempDir dir;
  const std::string ro = dir / "ro", cache = dir / "cache", target = ro + "/song.txt";
  std::filesystem::create_directories(ro);
  std::filesystem::create_directories(cache);
  std::ofstream(target) << "original";
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  fixtures::give_to(*user, dir.path);
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);

  int rc = fixtures::run_as(*user, [&] {
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    {
      // A failed write puts the original back.
      fileio::ReplaceFile f(target);
      if (!f.open().ok()) return 1;
      if (!f.write("half", 4).ok()) return 2;
    }
    if (slurp(target) != "original") return 3;
    Status s = fileio::write_file(target, "replaced");
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.error().c_str());
      return 4;
    }
    return 0;
  });
  ASSERT_EQ(::chmod(ro.c_str(), 0755), 0);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(slurp(target), "replaced");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ro), {}), 1);
  std::error_code ec;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache + "/Quillon/saving", ec), {}), 0);
}

}  // namespace

// A write in place (read-only folder, writable file) killed half way leaves the
// file cut short; the next start puts the copy back, or, when the file cannot
// be written any more, says where the copy is and keeps it. A copy whose file
// was whole again (killed after the write, before the copy went) is dropped.
TEST(FileWrite, AnInPlaceWriteKilledHalfWayIsPutBackAtTheNextStart) {
  auto user = fixtures::unprivileged_user();
  if (!user) GTEST_SKIP() << "running as root and no unprivileged user (nobody) exists";
  TempDir dir;
  const std::string ro = dir / "ro", cache = dir / "cache", target = ro + "/song.txt";
  const std::string saving = cache + "/Quillon/saving";
  std::filesystem::create_directories(ro);
  std::filesystem::create_directories(cache);
  fixtures::give_to(*user, dir.path);
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  auto files_in = [](const std::string& d) {
    std::error_code ec;
    return std::distance(std::filesystem::directory_iterator(d, ec), {});
  };
  // The writer, killed once the file is emptied and half of the new text is out.
  auto killed_write = [&] {
    return fixtures::run_as(*user, [&] {
      ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
      fileio::ReplaceFile f(target);
      if (!f.open().ok()) return 1;
      const std::string big(1 << 19, 'n');  // past the write buffer: it reaches the file
      if (!f.write(big.data(), big.size()).ok()) return 2;
      ::_exit(0);
    });
  };
  // The next start, as the user; its notes for the user come back in `notes`.
  auto next_start = [&](std::string& notes) {
    const std::string out = dir / "notes.txt";
    const int rc = fixtures::run_as(*user, [&] {
      ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
      std::string all;
      for (const std::string& n : fileio::recover_in_place()) all += n + "\n";
      return fileio::write_file(out, all).ok() ? 0 : 1;
    });
    notes = slurp(out);
    std::filesystem::remove(out);
    return rc;
  };

  {
    SCOPED_TRACE("put back");
    std::ofstream(target) << "original";
    fixtures::give_to(*user, ro);
    ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
    ASSERT_EQ(killed_write(), 0);
    EXPECT_EQ(slurp(target).substr(0, 1), "n") << "the file holds the cut-short write";
    EXPECT_EQ(files_in(saving), 2) << "the copy and the note naming its file";
    std::string notes;
    ASSERT_EQ(next_start(notes), 0);
    EXPECT_EQ(slurp(target), "original");
    EXPECT_NE(notes.find(target), std::string::npos) << notes;
    EXPECT_EQ(files_in(saving), 0);
  }
  {
    SCOPED_TRACE("cannot be put back");
    ASSERT_EQ(killed_write(), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    std::string notes;
    ASSERT_EQ(next_start(notes), 0);
    EXPECT_EQ(files_in(saving), 2) << "the copy stays";
    std::string copy;
    for (const auto& e : std::filesystem::directory_iterator(saving))
      if (!e.path().string().ends_with(".target")) copy = e.path().string();
    EXPECT_EQ(slurp(copy), "original");
    EXPECT_NE(notes.find(target), std::string::npos) << notes;
    EXPECT_NE(notes.find(copy), std::string::npos) << "the user is told where it is: " << notes;
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(next_start(notes), 0);
    EXPECT_EQ(slurp(target), "original") << "put back once the file can be written";
  }
  {
    SCOPED_TRACE("a copy without its note");
    ASSERT_EQ(::chmod(ro.c_str(), 0755), 0);
    std::filesystem::create_directories(saving);
    std::ofstream(saving + "/999999999-0000abcd-song.txt") << "older";
    fixtures::give_to(*user, cache);
    std::string notes;
    ASSERT_EQ(next_start(notes), 0);
    EXPECT_EQ(slurp(target), "original");
    EXPECT_TRUE(notes.empty()) << notes;
    EXPECT_EQ(files_in(saving), 0);
  }
  ASSERT_EQ(::chmod(ro.c_str(), 0755), 0);
}

// A header completed at the end overwrites what was written first, whether it
// is still buffered or already on disk; past the end written it is refused.
TEST(FileWrite, WriteAtOverwritesTheStart) {
  TempDir dir;
  const std::string p = dir / "out.bin";
  fileio::ReplaceFile f(p);
  ASSERT_TRUE(f.open().ok());
  ASSERT_TRUE(f.write("head", 4).ok());
  ASSERT_TRUE(f.write_at(1, "EA", 2).ok());  // still in the buffer
  const std::vector<uint8_t> big(3 << 20, 'x');
  ASSERT_TRUE(f.write(big.data(), big.size()).ok());
  ASSERT_TRUE(f.write_at(0, "H", 1).ok());  // on disk by now
  EXPECT_FALSE(f.write_at(big.size() + 2, "zzz", 3).ok());
  ASSERT_TRUE(f.commit().ok());
  std::ifstream in(p, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), 4 + big.size());
  EXPECT_EQ(got.substr(0, 6), "HEAdxx");
}

namespace {

std::vector<std::string> part_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().ends_with(".part")) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

// A writer killed while saving under a relative name leaves its temporary file;
// the next start clears it in that folder, not in the folder it now runs in.
TEST(FileIo, SavingJournalNamesFoldersWholeWhateverTheWorkingFolder) {
  namespace fs = std::filesystem;
  fixtures::TempDir then, now;
  const fs::path before = fs::current_path();
  fs::current_path(then.path);
  const pid_t pid = ::fork();
  if (pid == 0) {
    fileio::ReplaceFile f("take.wav");
    if (!f.open().ok() || !f.write("xx", 2).ok()) ::_exit(1);
    ::_exit(0);  // killed mid-save: no finish, no clean-up
  }
  int wst = 0;
  ASSERT_EQ(::waitpid(pid, &wst, 0), pid);
  ASSERT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0);
  const std::vector<std::string> left = part_files(then.path);
  ASSERT_EQ(left.size(), 1u);
  // The later start runs elsewhere, where a file of the same name is not ours to clear.
  fs::current_path(now.path);
  std::ofstream(now.path / left[0]) << "someone else's";
  const int64_t started = 1'000'000'000;
  for (const fs::path& f : {then.path / left[0], now.path / left[0]}) {
    timespec ts[2] = {{started - 3600, 0}, {started - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  }
  fileio::remove_stale_parts(started);
  fs::current_path(before);
  EXPECT_TRUE(part_files(then.path).empty()) << "the dead writer's file is cleared";
  EXPECT_EQ(part_files(now.path).size(), 1u) << "the later working folder is left alone";
}
