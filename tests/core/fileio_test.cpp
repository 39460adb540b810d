/*
 * Checks that opening and capped reading accept regular files only, and that a refusal comes back
 * as an error text naming the path.
 */
#include "core/fileio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "../support/fixtures.h"

namespace {

using fixtures::TempDir;

TEST(FileIo, SpecialFilesAreRefusedWithoutBlocking) {
  fixtures::TempDir dir;
  std::string fifo = dir / "pipe.mp3";
  // Nothing ever opens the pipe for writing, so a plain blocking open for reading would hang the
  // test here.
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

TEST(FileIo, ReadCappedReadsWholeFilesUpToTheCap) {
  fixtures::TempDir dir;
  std::string f = dir / "a.txt";
  std::ofstream(f) << "hello";
  // The cap is inclusive: the five bytes of "hello" pass with a cap of 5 and are refused with 4.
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

}  // namespace
