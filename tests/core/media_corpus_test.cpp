// Runs the fuzzing corpus of the media readers as a regression test: every input
// must be read without a crash, and what is read must hold the result invariants.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/media.h"
#include "media_fixtures.h"

namespace {

void check(const media::Media& m, const std::string& what) {
  ASSERT_FALSE(m.tracks.empty()) << what;
  ASSERT_EQ(m.tracks.size(), m.buffers.size()) << what;
  for (size_t i = 0; i < m.buffers.size(); i++) {
    const auto& b = m.buffers[i];
    ASSERT_FALSE(b.chans.empty()) << what;
    EXPECT_EQ(b.chans.size(), m.tracks[i].channels) << what;
    EXPECT_EQ(b.rate, m.tracks[i].rate) << what;
    EXPECT_GT(b.rate, 0u) << what;
    for (const auto& p : b.chans) EXPECT_EQ(p.size(), b.len()) << what;
    EXPECT_GT(b.len(), 0u) << what;
    EXPECT_EQ(m.tracks[i].label.rfind(fmt::format("A{} · ", i + 1), 0), 0u) << what;
  }
}

}  // namespace

TEST(MediaCorpus, EveryInputReadsSafely) {
  const std::filesystem::path dir = std::filesystem::path(QUILLON_SOURCE_DIR) / "fuzz" / "corpus" / "media";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  size_t n = 0, mxf = 0, pcm = 0, tc = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string path = e.path().string();
    if (auto m = media::mxf::open(path)) check(*m, path), mxf++;
    if (auto m = media::mp4_pcm::open(path)) check(*m, path), pcm++;
    if (media::mp4_timecode(path)) tc++;
    media::sony_timecode(path);
    n++;
  }
  // The seeds alone give sound from both readers and a timecode.
  EXPECT_GT(n, 0u);
  EXPECT_GT(mxf, 0u);
  EXPECT_GT(pcm, 0u);
  EXPECT_GT(tc, 0u);
}
