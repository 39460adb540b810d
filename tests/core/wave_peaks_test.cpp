#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>

#include "core/wave_peaks.h"

using audio::Buffer;
using audio::Plane;
using Pair = std::pair<float, float>;

static Buffer make(std::vector<Plane> chans) {
  Buffer b;
  b.chans = std::move(chans);
  return b;
}

// Planes of uniform noise in -1..1, the same for a seed.
struct Noise {
  std::mt19937 rng;
  explicit Noise(unsigned seed) : rng(seed) {}
  Plane operator()(size_t n) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Plane p(n);
    for (float& s : p) s = u(rng);
    return p;
  }
};

// Plain reference reduction for comparing against the vector path.
static Pair ref_peak(const Plane& p, size_t at, size_t n) {
  float lo = FLT_MAX, hi = -FLT_MAX;
  for (size_t i = at; i < at + n; i++) {
    if (std::isnan(p[i])) continue;
    lo = std::min(lo, p[i]);
    hi = std::max(hi, p[i]);
  }
  return {lo, hi};
}

TEST(Peaks, BlockCountsAndEdges) {
  Plane a(257, 0.0f);
  a[3] = -0.5f;
  a[200] = 0.75f;
  a[256] = 0.125f;
  Buffer b = make({a, Plane(256, 0.25f), Plane{}});
  wave::Peaks pk = wave::Peaks::build(b);
  ASSERT_EQ(pk.blocks.size(), 3u);
  ASSERT_EQ(pk.blocks[0].size(), 2u);
  EXPECT_EQ(pk.blocks[0][0], Pair(-0.5f, 0.75f));
  EXPECT_EQ(pk.blocks[0][1], Pair(0.125f, 0.125f));
  ASSERT_EQ(pk.blocks[1].size(), 1u);
  EXPECT_EQ(pk.blocks[1][0], Pair(0.25f, 0.25f));
  EXPECT_TRUE(pk.blocks[2].empty());
  EXPECT_TRUE(wave::Peaks::build(Buffer{}).blocks.empty());
}

TEST(Peaks, NanIgnoredAndMatchesReference) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.5f, 1.5f);
  Plane p(256 * 9 + 37);
  for (float& s : p) s = u(rng);
  for (size_t i = 0; i < p.size(); i += 13) p[i] = NAN;  // NaN at every lane position
  Plane all_nan(256, NAN);
  wave::Peaks pk = wave::Peaks::build(make({p, all_nan}));
  ASSERT_EQ(pk.blocks[0].size(), 10u);
  for (size_t k = 0; k < 10; k++)
    EXPECT_EQ(pk.blocks[0][k], ref_peak(p, k * 256, std::min<size_t>(256, p.size() - k * 256))) << k;
  EXPECT_EQ(pk.blocks[1][0], Pair(FLT_MAX, -FLT_MAX));

  // Short tails of every length take the 4-wide and single-sample paths.
  for (size_t n = 1; n < 40; n++) {
    Plane q(p.begin(), p.begin() + n);
    q[n - 1] = 2.0f;
    EXPECT_EQ(wave::block_peak(q.data(), n), ref_peak(q, 0, n)) << n;
  }
}

TEST(Peaks, UpdateTouchesOnlyChangedBlocks) {
  Buffer b = make({Plane(1024, 0.1f)});
  wave::Peaks pk = wave::Peaks::build(b);
  for (auto& pr : pk.blocks[0]) pr = {9.0f, 9.0f};  // marks blocks not recomputed
  pk.update(b, 300, 600);
  EXPECT_EQ(pk.blocks[0][0], Pair(9.0f, 9.0f));
  EXPECT_EQ(pk.blocks[0][1], Pair(0.1f, 0.1f));
  EXPECT_EQ(pk.blocks[0][2], Pair(0.1f, 0.1f));
  EXPECT_EQ(pk.blocks[0][3], Pair(9.0f, 9.0f));

  pk.update(b, 512, 512);
  EXPECT_EQ(pk.blocks[0][2], Pair(0.1f, 0.1f));
  EXPECT_EQ(pk.blocks[0][3], Pair(9.0f, 9.0f));
}

TEST(Peaks, UpdateAfterGrowthAndChannelChange) {
  Buffer b = make({Plane(1000, 0.5f)});
  wave::Peaks pk = wave::Peaks::build(b);
  b.chans[0].resize(2000, -0.5f);
  b.chans[0][0] = -1.0f;
  pk.update(b, 0, 1000);
  ASSERT_EQ(pk.blocks[0].size(), 8u);
  EXPECT_EQ(pk.blocks[0][0], Pair(-1.0f, 0.5f));
  EXPECT_EQ(pk.blocks[0][3], Pair(-0.5f, 0.5f));  // block 3 straddles the old end
  for (size_t k = 4; k < 8; k++) EXPECT_EQ(pk.blocks[0][k], Pair(0.0f, 0.0f)) << k;
  pk.update(b, 1000, 2000);
  EXPECT_EQ(pk, wave::Peaks::build(b));

  // Shrinking drops pairs past the new end.
  b.chans[0].resize(300);
  pk.update(b, 0, 0);
  EXPECT_EQ(pk.blocks[0].size(), 2u);

  Buffer st = make({Plane(600, 0.2f), Plane(600, -0.2f)});
  pk.update(st, 0, 0);
  EXPECT_EQ(pk, wave::Peaks::build(st));
}

// The coarse level must always be the fold of every 16 blocks (the last group
// may be shorter), whatever sequence of builds and updates made it.
static void expect_coarse_folds(const wave::Peaks& pk, const char* when) {
  ASSERT_EQ(pk.coarse.size(), pk.blocks.size()) << when;
  for (size_t c = 0; c < pk.blocks.size(); c++) {
    const auto& f = pk.blocks[c];
    std::vector<Pair> want;
    for (size_t at = 0; at < f.size(); at += wave::PEAK_GROUP) {
      Pair r{FLT_MAX, -FLT_MAX};
      for (size_t k = at; k < std::min(f.size(), at + wave::PEAK_GROUP); k++)
        r = {std::min(r.first, f[k].first), std::max(r.second, f[k].second)};
      want.push_back(r);
    }
    EXPECT_EQ(pk.coarse[c], want) << when << " channel " << c;
  }
}

TEST(Peaks, CoarseLevelFollowsBuildsAndUpdates) {
  Noise noise{3};
  // Lengths around block and group edges; one plane of all NaN.
  for (size_t n : {0ul, 1ul, 256ul, 4096ul, 4097ul, 4096ul * 3 + 255, 4096ul * 5 + 1000})
    expect_coarse_folds(wave::Peaks::build(make({noise(n), Plane(n, NAN)})), "build");

  Buffer b = make({noise(4096 * 6 + 300), noise(4096 * 6 + 300)});
  wave::Peaks pk = wave::Peaks::build(b);
  struct Step {
    size_t len, a, b;
    float gain;
    const char* what;
  } steps[] = {
      {4096 * 6 + 300, 5000, 9000, 3.0f, "gain inside"},
      {4096 * 6 + 300, 0, 4096 * 6 + 300, -0.5f, "gain over all"},
      {4096 * 6 + 300, 4096 * 6, 4096 * 6 + 300, 2.0f, "partial last group"},
      {4096 * 9 + 17, 4096 * 6 + 300, 4096 * 9 + 17, 1.0f, "grown and filled"},
      {4096 * 11, 0, 10, 1.0f, "grown, new blocks not filled"},
      {4096 * 4 + 700, 0, 0, 1.0f, "shrunk into a group"},
      {4096 * 4 + 700, 20'000, 90'000, 4.0f, "range past the end"},
      {0, 0, 0, 1.0f, "emptied"},
  };
  for (const Step& s : steps) {
    for (Plane& p : b.chans) {
      p.resize(s.len, 0.25f);
      for (size_t i = s.a; i < std::min(s.b, s.len); i++) p[i] *= s.gain;
    }
    pk.update(b, s.a, s.b);
    expect_coarse_folds(pk, s.what);
  }
  pk.update(make({noise(9000)}), 0, 9000);  // channel count changed
  expect_coarse_folds(pk, "rebuilt");
}

// A splice's peaks must be exactly a fresh build's, wherever the change falls
// against the blocks and however much the length moves (by whole blocks, so
// the pairs after it move along, or not).
TEST(Peaks, SpliceEqualsFreshBuild) {
  Noise noise{11};
  const size_t L = 4096 * 5 + 300;  // six groups, the last block short
  struct Case {
    size_t at, removed, inserted;
    const char* what;
  } cases[] = {
      {0, 0, 1000, "insert at the start"},
      {0, 0, 512, "whole blocks at the start"},
      {L / 2, 0, 777, "insert in the middle"},
      {L / 2, 0, 4096, "a whole group in the middle"},
      {L, 0, 300, "append at the end"},
      {L, 0, 256, "one block at the end"},
      {256 * 7, 0, 256 * 3, "block edge, whole blocks"},
      {256 * 7, 0, 10, "block edge, a few frames"},
      {256 * 7 - 1, 0, 1, "just before a block edge"},
      {256 * 7 + 1, 0, 255, "just after a block edge"},
      {4096 * 2, 0, 4096 * 2, "group edge, two groups"},
      {1000, 300, 300, "same length replaced"},
      {1000, 2000, 10, "selection replaced by less"},
      {1000, 512 + 10, 10, "shorter by whole blocks"},
      {256, 256 * 4, 0, "whole blocks removed"},
      {5000, L - 5000, 40, "the tail replaced"},
      {0, L, 900, "everything replaced"},
      {300, 0, 0, "nothing at all"},
  };
  for (const Case& k : cases) {
    Buffer b = make({noise(L), noise(L)});
    b.chans[1][L - 1] = NAN;
    wave::Peaks pk = wave::Peaks::build(b);
    const Plane with = noise(k.inserted);
    for (Plane& p : b.chans) {
      p.erase(p.begin() + ptrdiff_t(k.at), p.begin() + ptrdiff_t(k.at + k.removed));
      p.insert(p.begin() + ptrdiff_t(k.at), with.begin(), with.end());
    }
    pk.splice(b, k.at, k.removed, k.inserted);
    EXPECT_EQ(pk, wave::Peaks::build(b)) << k.what;
  }

  // Another channel count rebuilds.
  Buffer mono = make({noise(L)});
  wave::Peaks pk = wave::Peaks::build(make({noise(L), noise(L)}));
  pk.splice(mono, 0, 0, 0);
  EXPECT_EQ(pk, wave::Peaks::build(mono));
}

// A long sound is measured on several cores: every block and coarse pair is
// the one the plain reduction gives, across the stretches the work is cut into
// and on planes of different lengths that end off a stretch.
TEST(Peaks, LongSoundsMeasuredInParallelMatchTheReference) {
  Noise noise(11);
  const size_t n = (size_t(1) << 20) + 256 * 16 * 3 + 77;
  Plane a = noise(n), b = noise(n);
  a[(size_t(1) << 18) - 1] = 1.5f;  // the last frame of a stretch
  a[size_t(1) << 18] = NAN;
  Buffer buf = make({a, b, Plane(300, 0.5f)});
  const wave::Peaks pk = wave::Peaks::build(buf);
  ASSERT_EQ(pk.blocks.size(), 3u);
  for (size_t c = 0; c < 3; ++c) {
    const Plane& p = buf.chans[c];
    const size_t blocks = (p.size() + 255) / 256;
    ASSERT_EQ(pk.blocks[c].size(), blocks) << c;
    for (size_t k = 0; k < blocks; ++k)
      ASSERT_EQ(pk.blocks[c][k], ref_peak(p, k * 256, std::min<size_t>(256, p.size() - k * 256))) << c << " " << k;
    ASSERT_EQ(pk.coarse[c].size(), (blocks + 15) / 16) << c;
    for (size_t g = 0; g < pk.coarse[c].size(); ++g)
      ASSERT_EQ(pk.coarse[c][g], wave::fold_pairs(pk.blocks[c].data() + 16 * g, std::min<size_t>(16, blocks - 16 * g)))
          << c << " " << g;
  }
}
