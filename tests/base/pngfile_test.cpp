/*
 * Checks that PNG images read back byte for byte, that bad input gives an error, and that a failed
 * write leaves the file on disk as it was. The tests work in temporary directories. The last one
 * also changes the file size limit and signal handling of the whole process, so it has to put both
 * back.
 */
#include "base/pngfile.h"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../support/fixtures.h"

namespace {

namespace fs = std::filesystem;

using fixtures::TempDir;

TEST(PngFile, RoundTripKeepsEveryByte) {
  TempDir t;
  pngfile::Rgba img{3, 2, {}};
  // The 24 values run 0, 11, 22 up to 253, so none repeats and a swapped channel, pixel or row
  // shows.
  for (int i = 0; i < 3 * 2 * 4; ++i) img.px.push_back(uint8_t(i * 11));
  const fs::path p = t.path / "a.png";
  ASSERT_TRUE(pngfile::write_rgba(p, img).ok());
  auto back = pngfile::read_rgba(p);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->px, img.px);  // straight alpha, top row first
  auto size = pngfile::read_size(p);
  ASSERT_TRUE(size.ok()) << size.error();
  EXPECT_EQ(size->width, 3u);
  EXPECT_EQ(size->height, 2u);
}

TEST(PngFile, ErrorsNameTheFile) {
  TempDir t;
  const uint8_t px[4] = {1, 2, 3, 4};
  auto st = pngfile::write_rgba(t.path / "missing" / "a.png", 1, 1, px);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error().find("a.png"), std::string::npos);
  EXPECT_FALSE(pngfile::write_rgba(t.path / "b.png", 0, 0, px).ok());
  std::ofstream(t.path / "c.png") << "not a png";
  auto r = pngfile::read_rgba(t.path / "c.png");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("not a PNG"), std::string::npos);
  EXPECT_FALSE(pngfile::read_size(t.path / "c.png").ok());
  // A truncated file fails cleanly.
  pngfile::Rgba img{16, 16, std::vector<uint8_t>(16 * 16 * 4, 200)};
  ASSERT_TRUE(pngfile::write_rgba(t.path / "d.png", img).ok());
  // Sixty bytes still hold the 8-byte signature and the 25-byte header chunk, so the read has to
  // fail on the image data.
  fs::resize_file(t.path / "d.png", 60);
  EXPECT_FALSE(pngfile::read_rgba(t.path / "d.png").ok());
}

// A write that fails part way (a full disk) leaves the earlier image whole.
TEST(PngFile, FailedWriteKeepsTheOldImage) {
  TempDir t;
  const fs::path p = t.path / "logo.png";
  pngfile::Rgba small{1, 1, {1, 2, 3, 4}};
  ASSERT_TRUE(pngfile::write_rgba(p, small).ok());
  const auto before = fixtures::read_file(p.string());
  pngfile::Rgba noisy{512, 512, {}};
  uint32_t x = 1;
  // Noise hardly compresses, so this 1 MiB of pixels stays far above the 4096-byte limit set
  // below.
  for (size_t i = 0; i < 512 * 512 * 4; ++i) noisy.px.push_back(uint8_t((x = x * 1664525u + 1013904223u) >> 24));

  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Passing the limit raises SIGXFSZ, which ends the process by default; ignored, it lets the
  // write fail with an error instead.
  auto prev = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // The soft limit alone is lowered, so it can be raised again without privileges.
  lim.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  Status s = pngfile::write_rgba(p, noisy);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, prev);

  EXPECT_FALSE(s.ok());
  EXPECT_EQ(fixtures::read_file(p.string()), before);
  EXPECT_EQ(t.names(), std::vector<std::string>{"logo.png"});
}

}  // namespace
