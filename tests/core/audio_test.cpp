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

// ---------------------------------------------------------------- conversion in one pass

#include <cmath>
#include <cstring>
#include <limits>

#include "base/progress.h"
#include "signal_probe.h"

using probe::same_bits;

namespace {

// The conversion as it was made before it went in one pass: the channels into a
// whole new buffer first, then every plane of that resampled into another, with
// floor() from the maths library. Kept as the reference the results must equal.
Plane two_stage_resample(const Plane& src, double ratio, size_t new_len) {
  Plane out(new_len);
  size_t n = src.size();
  for (size_t i = 0; i < new_len; i++) {
    double p = ratio * double(i);
    double fl = std::floor(p);
    size_t k = fl >= double(SIZE_MAX) ? SIZE_MAX : size_t(fl);
    float s0 = k < n ? src[k] : 0.0f;
    float s1 = (k < n && k + 1 < n) ? src[k + 1] : s0;
    float f = float(p - double(k));
    out[i] = s0 + (s1 - s0) * f;
  }
  return out;
}

Buffer two_stage_conform(const Buffer& b, size_t want, uint32_t new_rate) {
  Buffer out;
  out.rate = b.rate;
  const size_t c = b.chans.size();
  if (want == c) {
    out.chans = b.chans;
  } else if (want == 1) {
    Plane mono(b.len(), 0.0f);
    for (const Plane& p : b.chans)
      for (size_t i = 0; i < p.size(); i++) mono[i] += p[i] / float(c);
    out.chans.push_back(std::move(mono));
  } else if (c == 0) {
    out.chans.assign(want, Plane{});
  } else {
    for (size_t i = 0; i < want; i++) out.chans.push_back(b.chans[std::min(i, c - 1)]);
  }
  if (new_rate != b.rate) {
    std::vector<Plane> planes;
    const size_t n = out.len();
    for (const Plane& p : out.chans)
      planes.push_back(new_rate == 0 || b.rate == 0
                           ? Plane{}
                           : two_stage_resample(p, double(b.rate) / double(new_rate),
                                                audio::resampled_len(n, b.rate, new_rate)));
    out.chans = std::move(planes);
    out.rate = new_rate;
  }
  return out;
}

// Channels of a varied signal with the values that arithmetic treats apart: both
// zeros, NaN, infinities, tiny and out-of-range numbers, also at the two ends.
Buffer awkward(size_t chans, size_t frames, uint32_t rate) {
  Buffer b = make(std::vector<Plane>(chans, Plane(frames)), rate);
  uint32_t x = 7;
  const float odd[] = {-0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), 1e-40f, -3.5f, 2.0f};
  for (size_t c = 0; c < chans; c++)
    for (size_t i = 0; i < frames; i++) {
      x = x * 1664525u + 1013904223u;
      const bool special = (x >> 24) < 6 || i < 2 || i + 2 >= frames;
      b.chans[c][i] = special ? odd[(x >> 8) % 8] : float(int32_t(x >> 8) - (1 << 23)) / float(1 << 23);
    }
  return b;
}

// Feeds `b` to an intake in uneven pieces, settling after each; the whole result.
Buffer streamed(const Buffer& b, size_t want, uint32_t rate, size_t hold, size_t* most_held = nullptr) {
  audio::Intake in;
  in.planes.assign(b.channels(), {});
  in.hold = hold;
  in.conv.emplace(b.channels(), b.rate, want, rate);
  uint32_t x = 99;
  size_t at = 0;
  while (at < b.len()) {
    x = x * 1664525u + 1013904223u;
    const size_t n = std::min<size_t>(b.len() - at, 1 + (x >> 8) % 5000);
    for (size_t c = 0; c < b.channels(); c++)
      in.planes[c].insert(in.planes[c].end(), b.chans[c].begin() + ptrdiff_t(at), b.chans[c].begin() + ptrdiff_t(at + n));
    at += n;
    in.settle();
    if (most_held)
      for (const Plane& p : in.planes) *most_held = std::max(*most_held, p.size());
  }
  return in.finish(b.rate);
}

// Read through a view of the conversion in uneven stretches, some copied out
// and some viewed in place, from the end backwards so no stretch leans on
// the one before.
Buffer read_in_stretches(const Buffer& b, size_t want, uint32_t rate) {
  std::vector<const float*> src;
  for (const Plane& p : b.chans) src.push_back(p.data());
  const audio::Conformed in(src.data(), src.size(), b.len(), b.rate, want, rate);
  Buffer out;
  out.rate = in.rate();
  out.chans.assign(in.channels(), Plane(in.len()));
  audio::Conformed::Block blk;
  uint32_t x = 5;
  for (size_t hi = in.len(); hi > 0;) {
    x = x * 1664525u + 1013904223u;
    const size_t lo = hi - std::min<size_t>(hi, 1 + (x >> 8) % 9000);
    if (x & 1) {
      std::vector<float*> to;
      for (Plane& p : out.chans) to.push_back(p.data() + lo);
      in.read(lo, hi, to.data());
    } else {
      const float* const* v = in.view(lo, hi, blk);
      for (size_t c = 0; c < out.channels(); c++) std::copy(v[c], v[c] + (hi - lo), out.chans[c].begin() + ptrdiff_t(lo));
    }
    hi = lo;
  }
  return out;
}

struct ConvCase {
  size_t chans;
  uint32_t from;
  size_t want;
  uint32_t to;
  size_t frames;
};

const ConvCase kConvCases[] = {
    {2, 48000, 2, 44100, 200000},  // down
    {2, 44100, 2, 48000, 150000},  // up
    {2, 44100, 2, 44100, 70000},   // same
    {1, 48000, 2, 44100, 90000},   {1, 44100, 2, 44100, 70001},   // 1 -> 2
    {2, 48000, 1, 44100, 90000},   {2, 44100, 1, 44100, 70001},   // 2 -> 1
    {2, 22050, 1, 48000, 30000},   {3, 96000, 1, 8000, 300000},   // mixed, then far up or down
    {6, 48000, 2, 44100, 90000},   {6, 44100, 2, 44100, 70001},   // 6 -> 2 keeps the first two
    {2, 32000, 6, 44100, 40000},   {1, 1000, 1, 768000, 700},     // more channels; the widest ratio
    {2, 768000, 2, 1000, 200000},  {2, 48000, 2, 44100, 3},       {2, 48000, 2, 44100, 1},
    {2, 48000, 2, 44100, 0},       {0, 48000, 2, 44100, 0},       {0, 48000, 1, 48000, 0},
    {2, 0, 2, 44100, 50},          {2, 48000, 1, 0, 50},          {4, 48000, 0, 44100, 50},
};

}  // namespace

TEST(Convert, EqualsTheTwoStageConversionToTheBit) {
  for (const ConvCase& c : kConvCases) {
    SCOPED_TRACE(testing::Message() << c.chans << "ch " << c.from << " Hz -> " << c.want << "ch " << c.to << " Hz, "
                                    << c.frames << " frames");
    const Buffer src = awkward(c.chans, c.frames, c.from);
    const Buffer want = two_stage_conform(src, c.want, c.to);
    EXPECT_TRUE(same_bits(src.conform(c.want, c.to), want));
    // Fed in pieces as a decoder does, with frames held back for a cut that
    // does not come.
    for (size_t hold : {size_t(0), size_t(5), size_t(8192)}) {
      SCOPED_TRACE(hold);
      EXPECT_TRUE(same_bits(streamed(src, c.want, c.to, hold), want));
    }
    // Read a stretch at a time without making the whole, as an export does.
    EXPECT_TRUE(same_bits(read_in_stretches(src, c.want, c.to), want));
    Result<Buffer> whole = audio::convert(src, c.want, c.to);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_TRUE(same_bits(*whole, want));
  }
}

TEST(Convert, PiecesHoldOnlyAWindowAndACutAtTheEndIsHonoured) {
  // 20 s of stereo at 48 kHz to 44.1 kHz: what the intake holds stays a small
  // window, never the sound.
  const Buffer src = awkward(2, 48000 * 20, 48000);
  size_t most = 0;
  const Buffer got = streamed(src, 2, 44100, 8192, &most);
  EXPECT_TRUE(same_bits(got, two_stage_conform(src, 2, 44100)));
  EXPECT_LT(most, size_t(100000)) << "source frames held at once";

  // The reader cuts its padding off the end after the last piece: within what
  // was held back, the result is that of the shorter sound.
  for (size_t cut : {size_t(1), size_t(4000), size_t(8192)}) {
    SCOPED_TRACE(cut);
    audio::Intake in;
    in.planes = src.chans;
    in.hold = 8192;
    in.conv.emplace(2, 48000, 1, 22050);
    in.settle();
    in.cut(src.len() - cut);
    EXPECT_TRUE(same_bits(in.finish(48000), two_stage_conform(src.slice(0, src.len() - cut), 1, 22050)));
  }

  // A stream whose second channel stops early (its later packets have fewer
  // channels): the sound ends with the shorter plane.
  audio::Intake in;
  in.planes.assign(2, {});
  in.hold = 0;
  in.conv.emplace(2, 48000, 2, 44100);
  for (size_t at = 0; at < src.len(); at += 1000) {
    const size_t n = std::min<size_t>(1000, src.len() - at);
    auto piece = [&](size_t c) { return Plane(src.chans[c].begin() + ptrdiff_t(at), src.chans[c].begin() + ptrdiff_t(at + n)); };
    Plane p0 = piece(0), p1 = piece(1);
    in.planes[0].insert(in.planes[0].end(), p0.begin(), p0.end());
    if (at < 300000) in.planes[1].insert(in.planes[1].end(), p1.begin(), p1.end());
    in.settle();
  }
  in.cut(in.frames());
  EXPECT_TRUE(same_bits(in.finish(48000), two_stage_conform(src.slice(0, 300000), 2, 44100)));
}

TEST(Convert, WholeBufferReportsItsProgressAndStops) {
  const Buffer src = awkward(2, 48000 * 30, 48000);
  std::vector<double> seen;
  {
    progress::Scope scope([&](double f) {
      seen.push_back(f);
      return true;
    });
    ASSERT_TRUE(audio::convert(src, 2, 44100).ok());
  }
  ASSERT_GE(seen.size(), 4u);
  EXPECT_LT(seen.front(), 0.25);
  EXPECT_GT(seen.back(), 0.75);
  for (size_t i = 1; i < seen.size(); i++) EXPECT_GE(seen[i], seen[i - 1]);

  size_t calls = 0;
  progress::Scope scope([&](double) { return ++calls < 2; });
  Result<Buffer> r = audio::convert(src, 2, 44100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), progress::STOPPED);
  EXPECT_EQ(calls, 2u) << "it stops at the first refusal";
}

TEST(Convert, APlaneThatEndsEarlyAddsNothingPastItsEnd) {
  // A sound whose second plane is shorter (a broken buffer, or a stream that
  // lost a channel): the mono mix adds that plane only as far as it goes, and
  // copies keep each plane's own length, the same through conform and through
  // the frame kernel read in stretches on its own.
  Buffer src = awkward(3, 30000, 48000);
  src.chans[1].resize(21000);
  src.chans[2].resize(29000);
  std::vector<const float*> at;
  std::vector<size_t> ends;
  for (const Plane& p : src.chans) at.push_back(p.data()), ends.push_back(p.size());
  for (uint32_t to : {48000u, 44100u, 96000u}) {
    SCOPED_TRACE(to);
    const Buffer want = two_stage_conform(src, 1, to);
    EXPECT_TRUE(same_bits(src.conform(1, to), want));
    const double ratio = to == src.rate ? 0.0 : double(src.rate) / double(to);
    Plane mono(want.len());
    for (size_t lo = 0; lo < mono.size(); lo += 7001) {
      float* out = mono.data() + lo;
      audio::convert_frames(at.data(), at.size(), 0, src.len(), ratio, 1, lo, std::min(mono.size(), lo + 7001), &out,
                            ends.data());
    }
    EXPECT_TRUE(same_bits(make({mono}, to), want));
  }
  const Buffer copied = src.conform(3, 48000);
  EXPECT_TRUE(same_bits(copied, src));
}
