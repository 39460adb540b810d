#include "core/audio.h"

#include <gtest/gtest.h>

using audio::Buffer;
using audio::Plane;

static Buffer make(std::vector<Plane> chans, uint32_t rate) {
  Buffer b;
  b.chans = std::move(chans);
  b.rate = rate;
  return b;
}

TEST(BufferSlice, OrderAndClamping) {
  Buffer b = make({Plane(1000), Plane(1000)}, 48000);
  for (size_t i = 0; i < 1000; i++) b.chans[0][i] = float(i), b.chans[1][i] = -float(i);
  EXPECT_EQ(b.slice(900, 100), b.slice(100, 900));
  Buffer s = b.slice(100, 900);
  ASSERT_EQ(s.len(), 800u);
  EXPECT_EQ(s.chans[0][0], 100.0f);
  EXPECT_EQ(s.chans[1][799], -899.0f);

  Buffer small = make({Plane(3, 1.0f)}, 22050);
  Buffer e = small.slice(5, 10);
  ASSERT_EQ(e.chans.size(), 1u);
  EXPECT_EQ(e.len(), 0u);
  EXPECT_EQ(e.rate, 22050u);
}

TEST(BufferInsert, AppendsPastEndAndConforms) {
  Buffer b = make({Plane{1, 2, 3}}, 44100);
  b.insert(99, make({Plane{9}}, 44100));
  EXPECT_EQ(b.chans[0], (Plane{1, 2, 3, 9}));

  Buffer m = make({Plane{0, 0}}, 44100);
  Buffer st = make({Plane(480, 1.0f), Plane(480, 0.0f)}, 48000);
  m.insert(1, st);
  // 480 frames at 48k become round(441) frames at 44.1k, averaged to 0.5.
  ASSERT_EQ(m.len(), 2u + 441u);
  EXPECT_EQ(m.chans[0][0], 0.0f);
  EXPECT_EQ(m.chans[0][1], 0.5f);
  EXPECT_EQ(m.chans[0][441], 0.5f);
  EXPECT_EQ(m.chans[0][442], 0.0f);
}

TEST(BufferConform, Channels) {
  Buffer st = make({Plane{1.0f, 0.3f}, Plane{0.5f, 0.7f}}, 44100);
  Buffer mono = st.conform(1, 44100);
  ASSERT_EQ(mono.chans.size(), 1u);
  EXPECT_EQ(mono.chans[0][0], 1.0f / 2.0f + 0.5f / 2.0f);
  EXPECT_EQ(mono.chans[0][1], 0.3f / 2.0f + 0.7f / 2.0f);

  Buffer up = mono.conform(2, 44100);
  ASSERT_EQ(up.chans.size(), 2u);
  EXPECT_EQ(up.chans[0], up.chans[1]);

  Buffer quad = make({Plane{1}, Plane{2}, Plane{3}, Plane{4}}, 8000);
  Buffer two = quad.conform(2, 8000);
  EXPECT_EQ(two.chans, (std::vector<Plane>{Plane{1}, Plane{2}}));
  EXPECT_EQ(two.conform(3, 8000).chans[2], Plane{2});
  EXPECT_TRUE(quad.conform(0, 8000).chans.empty());
  EXPECT_EQ(quad.conform(4, 8000), quad);

  // Channels and rate together equal the two stages one after the other:
  // upsampled 0, 1 gives 0, 0.5, 1, 1 on every kept or repeated channel.
  Buffer ramp = make({Plane{0.0f, 1.0f}, Plane{1.0f, 0.0f}}, 4000);
  Buffer three = ramp.conform(3, 8000);
  EXPECT_EQ(three.rate, 8000u);
  EXPECT_EQ(three.chans, (std::vector<Plane>{Plane{0, 0.5f, 1, 1}, Plane{1, 0.5f, 0, 0}, Plane{1, 0.5f, 0, 0}}));
  EXPECT_EQ(ramp.conform(1, 8000).chans, (std::vector<Plane>{Plane{0.5f, 0.5f, 0.5f, 0.5f}}));
  EXPECT_EQ(ramp.conform(2, 2000).chans, (std::vector<Plane>{Plane{0}, Plane{1}}));
}

TEST(BufferConform, NoPlanesGivesEmptyPlanes) {
  Buffer none = make({}, 44100);
  Buffer st = none.conform(2, 48000);
  ASSERT_EQ(st.chans.size(), 2u);
  EXPECT_EQ(st.len(), 0u);
  EXPECT_EQ(st.rate, 48000u);
  Buffer mono = none.conform(1, 44100);
  ASSERT_EQ(mono.chans.size(), 1u);
  EXPECT_EQ(mono.len(), 0u);
}

TEST(BufferResample, LengthsAndInterpolation) {
  struct Case { size_t len; uint32_t from, to; size_t want; };
  for (Case c : {Case{3, 48000, 44100, 3}, Case{1, 44100, 48000, 1}, Case{0, 44100, 48000, 0},
                 Case{441000, 44100, 48000, 480000}, Case{4, 8000, 4000, 2}}) {
    Buffer b = make({Plane(c.len, 0.25f), Plane(c.len)}, c.from);
    auto p = b.resample(c.to);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].size(), c.want) << c.len << " " << c.from << "->" << c.to;
    EXPECT_EQ(p[1].size(), c.want);
  }
  Buffer b = make({Plane{0, 1}}, 100);
  Buffer up = b.conform(1, 200);
  EXPECT_EQ(up.chans[0], (Plane{0, 0.5f, 1, 1}));
  EXPECT_EQ(up.rate, 200u);
}
