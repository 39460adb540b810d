#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/audio.h"

using audio::Buffer;
using audio::Plane;

static Buffer numbered(size_t n, size_t chans, uint32_t rate) {
  Buffer b;
  b.rate = rate;
  for (size_t c = 0; c < chans; c++) {
    Plane p(n);
    for (size_t i = 0; i < n; i++) p[i] = float(i + 1) * (c ? -1.0f : 1.0f);
    b.chans.push_back(std::move(p));
  }
  return b;
}

TEST(RemoveRanges, KeepsPiecesBetweenRangesWithFades) {
  // 800 Hz: fades of 800 / 200 = 4 frames.
  Buffer b = numbered(100, 2, 800);
  Buffer out = audio::remove_ranges(b, {{10, 20}, {50, 90}});
  ASSERT_EQ(out.channels(), 2u);
  EXPECT_EQ(out.rate, 800u);
  ASSERT_EQ(out.len(), 10u + 30u + 10u);
  const Plane& l = out.chans[0];
  // Piece 0..9: samples 1..10, ramps 0, 1/4, 2/4, 3/4 at both ends.
  EXPECT_EQ(l[0], 0.0f);
  EXPECT_EQ(l[1], 2.0f * 0.25f);
  EXPECT_EQ(l[3], 4.0f * 0.75f);
  EXPECT_EQ(l[4], 5.0f);
  EXPECT_EQ(l[9], 0.0f);
  EXPECT_EQ(l[8], 9.0f * 0.25f);
  // Piece 20..49 starts at index 10 with sample 21 faded to 0.
  EXPECT_EQ(l[10], 0.0f);
  EXPECT_EQ(l[15], 26.0f);
  // Piece 90..99.
  EXPECT_EQ(l[44], 95.0f);
  EXPECT_EQ(out.chans[1][44], -95.0f);
}

TEST(RemoveRanges, FadeLengthsAndShortPieces) {
  // 44.1 kHz: 220 frames of fade, but never more than half a piece.
  Buffer b = numbered(1000, 1, 44100);
  Buffer out = audio::remove_ranges(b, {{6, 990}});
  ASSERT_EQ(out.len(), 16u);
  // Piece of 6 frames: fade 3 -> gains 0, 1/3, 2/3, 2/3, 1/3, 0.
  EXPECT_EQ(out.chans[0][0], 0.0f);
  EXPECT_EQ(out.chans[0][1], 2.0f * (1.0f / 3.0f));
  EXPECT_EQ(out.chans[0][5], 0.0f);
  // A one-frame piece is kept as it is.
  Buffer one = audio::remove_ranges(numbered(10, 1, 44100), {{0, 4}, {5, 10}});
  ASSERT_EQ(one.len(), 1u);
  EXPECT_EQ(one.chans[0][0], 5.0f);
}

TEST(RemoveRanges, OrderOverlapAndClamping) {
  Buffer b = numbered(100, 1, 200);  // fade of 1 frame: only the first sample is zeroed
  struct Case { std::vector<std::pair<size_t, size_t>> r; size_t len; };
  for (const Case& c : {Case{{}, 100}, Case{{{0, 100}}, 0}, Case{{{10, 30}, {20, 40}}, 70},
                        Case{{{50, 500}}, 50}, Case{{{200, 300}}, 100},
                        Case{{{40, 60}, {10, 20}}, 80}}) {
    Buffer out = audio::remove_ranges(b, c.r);
    EXPECT_EQ(out.len(), c.len) << c.r.size();
    EXPECT_EQ(out.channels(), 1u);
  }
  // Out of order: pieces 0..40 then 60..100 (the earlier range is swallowed by the cursor).
  Buffer o = audio::remove_ranges(b, {{40, 60}, {10, 20}});
  EXPECT_EQ(o.chans[0][39], 0.0f);
  EXPECT_EQ(o.chans[0][40], 0.0f);
  EXPECT_EQ(o.chans[0][41], 62.0f);

  Buffer none;
  none.rate = 48000;
  Buffer e = audio::remove_ranges(none, {{0, 10}});
  EXPECT_EQ(e.channels(), 1u);
  EXPECT_EQ(e.len(), 0u);
  EXPECT_EQ(e.rate, 48000u);
}

TEST(RemoveRanges, PiecesFadedAtBothEnds) {
  Buffer ones;
  ones.rate = 48000;
  ones.chans.assign(2, Plane(144000, 1.0f));
  struct Case {
    const char* what;
    size_t len;
    std::vector<std::pair<size_t, size_t>> remove;
    std::vector<std::pair<size_t, size_t>> kept;  // where each piece lies in the result
    size_t fade;
  } cases[] = {
      {"middle second", 144000, {{48000, 96000}}, {{0, 48000}, {48000, 96000}}, 240},
      {"nothing", 144000, {}, {{0, 144000}}, 240},
      {"three frames", 144000, {{3, 144000}}, {{0, 3}}, 1},
  };
  for (const Case& c : cases) {
    Buffer out = audio::remove_ranges(ones, c.remove);
    ASSERT_EQ(out.channels(), 2u) << c.what;
    ASSERT_EQ(out.len(), c.kept.back().second) << c.what;
    for (const Plane& p : out.chans)
      for (auto [s, e] : c.kept) {
        for (size_t j = 0; j < c.fade; j++) {
          const float g = float(j) / float(c.fade);
          EXPECT_EQ(p[s + j], g) << c.what << " " << j;
          EXPECT_EQ(p[e - 1 - j], g) << c.what << " " << j;
        }
        for (size_t i = s + c.fade; i + c.fade < e; i++) ASSERT_EQ(p[i], 1.0f) << c.what << " " << i;
      }
  }
  // A piece of one frame is left as it is.
  Buffer one = audio::remove_ranges(ones, {{1, 144000}});
  ASSERT_EQ(one.len(), 1u);
  EXPECT_EQ(one.chans[0][0], 1.0f);
}
