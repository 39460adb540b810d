// Auto-ducking: loud regions of the listened track and the keyframes written for them.
#include <gtest/gtest.h>

#include <cmath>

#include "multitrack/multitrack.h"

namespace {

using multitrack::DuckParams;
using multitrack::Keyframe;
using multitrack::Project;
using multitrack::Region;

// Builds small two-track projects, ducks the music clip against the voice, and compares the
// keyframes written on that clip with values worked out by hand. session() makes the project,
// duck() either finds the loud regions itself or takes one given by the test, and keys() reads the
// result back. Regions are in timeline frames while keyframe positions count from the clip's
// start, which matters as soon as the clip doesn't start at 0. Expected positions assume this
// sample rate: 100 ms is 4410 frames.
constexpr uint32_t RATE = 44100;

// Track 0: a voice, loud (0.5) in the given stretches and silent elsewhere.
// Track 1: a flat music clip of `level` at `start`, ten seconds long.
Project session(const std::vector<Region>& loud, float level = 0.5f, uint64_t start = 0) {
  Project p = Project::empty(RATE, 2, 32);
  p.add_track("Voice");
  p.add_track("Music");
  audio::Buffer v;
  v.rate = RATE;
  v.chans.assign(1, audio::Plane(RATE * 12, 0.0f));
  // Each stretch is half open, the frame at b staying silent, and must end within the voice's
  // twelve seconds.
  for (auto [a, b] : loud) std::fill(v.chans[0].begin() + ptrdiff_t(a), v.chans[0].begin() + ptrdiff_t(b), 0.5f);
  p.add_clip(0, "voice", v, 0);
  audio::Buffer m;
  m.rate = RATE;
  m.chans.assign(2, audio::Plane(RATE * 10, level));
  p.add_clip(1, "music", m, start);
  // Cleared after the setup, so that a set flag later can only come from duck().
  p.mix_changed = false;
  return p;
}

uint64_t music(const Project& p) { return p.tracks[1].clips[0].id; }
const std::vector<Keyframe>& keys(const Project& p) { return p.tracks[1].clips[0].keyframes; }

float factor(float db) { return std::pow(10.0f, db / 20.0f); }

// The size check returns from this helper only, not from the calling test; it keeps the loop from
// reading past the end of got.
void expect_keys(const std::vector<Keyframe>& got, const std::vector<Keyframe>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].pos, want[i].pos) << what << " #" << i;
    EXPECT_NEAR(got[i].factor, want[i].factor, 1e-6) << what << " #" << i;
  }
}

TEST(Duck, RegionsFromTheListenedTrack) {
  struct Case {
    const char* what;
    std::vector<Region> loud;
    size_t regions;
  };
  // One 10 ms window, 441 frames. Case edges that are multiples of it make the expected region
  // edges exact.
  const uint64_t w = RATE / 100;
  const Case cases[] = {
      {"a short pause is bridged", {{44100, 66150}, {66150 + 8820, 110250}}, 1},
      {"a long pause splits", {{44100, 66150}, {66150 + 44100, 154350}}, 2},
      {"four 10 ms windows are ignored", {{200 * w, 204 * w}}, 0},
      {"five are kept", {{200 * w, 205 * w}}, 1},
      {"silence", {}, 0},
  };
  for (const Case& c : cases) {
    Project p = session(c.loud);
    DuckParams d;
    EXPECT_EQ(p.duck(music(p), d, std::nullopt), c.regions) << c.what;
    if (c.regions == 0) {
      // Finding nothing must leave no trace: no undo step, no keyframes and no request for a new
      // mix.
      EXPECT_TRUE(p.undo_stack.empty()) << c.what;
      EXPECT_TRUE(keys(p).empty()) << c.what;
      EXPECT_FALSE(p.mix_changed) << c.what;
      continue;
    }
    ASSERT_EQ(p.undo_stack.size(), 1u);
    EXPECT_EQ(p.undo_stack[0].label, "Ducking");
    EXPECT_TRUE(p.mix_changed);
    // The ducked stretch starts and ends exactly on the loud windows.
    const float g = factor(-15.0f);
    const uint64_t a = c.loud.front().first, b = c.loud.back().second;
    // Gives -1 when no keyframe sits exactly at pos, a value no expected factor comes near, so a
    // missing keyframe fails the check.
    auto at = [&](uint64_t pos) {
      for (const Keyframe& k : keys(p))
        if (k.pos == pos) return k.factor;
      return -1.0f;
    };
    EXPECT_NEAR(at(a), g, 1e-6) << c.what;
    // With two regions the first one's end is checked, which shows that the long pause really
    // splits the ducking.
    EXPECT_NEAR(at(c.regions == 1 ? b : c.loud.front().second), g, 1e-6) << c.what;
    EXPECT_EQ(keys(p).front().pos, a - 6615) << c.what << ": 150 ms of attack";
    EXPECT_EQ(keys(p).back().pos, b + 17640) << c.what << ": 400 ms of release";
  }
}

TEST(Duck, RampsAndSteps) {
  const float g = factor(-15.0f);
  // Raised-cosine easing at a quarter and three quarters of a ramp, about 0.146 and 0.854. Halfway
  // it is exactly 0.5, so the table writes that directly.
  const float e1 = 0.5f - 0.5f * std::cos(3.14159265f * 0.25f), e3 = 0.5f - 0.5f * std::cos(3.14159265f * 0.75f);
  auto down = [&](float t) { return 1.0f + (g - 1.0f) * t; };
  auto up = [&](float t) { return g + (1.0f - g) * t; };
  struct Case {
    const char* what;
    float attack, release;
    bool smooth;
    Region region;
    uint64_t clip_start;
    std::vector<Keyframe> want;
  };
  // An attack of 100 ms starts the ramp at 10000 - 4410 = 5590; its inner points fall at 6692.5,
  // 7795 and 8897.5, with the halves dropped. A release of 400 ms is 17640 frames, so its points
  // are 4410 apart. Where the region covers the whole clip there is no room for ramps, and the
  // keys sit on the clip's edges, 0 and 441000.
  const Case cases[] = {
      {"smooth ramps of four points",
       100,
       400,
       true,
       {10000, 20000},
       0,
       {{5590, 1.0f},
        {6692, down(e1)},
        {7795, down(0.5f)},
        {8897, down(e3)},
        {10000, g},
        {20000, g},
        {24410, up(e1)},
        {28820, up(0.5f)},
        {33230, up(e3)},
        {37640, 1.0f}}},
      {"rapid ramps of one point", 100, 400, false, {10000, 20000}, 0,
       {{5590, 1.0f}, {10000, g}, {20000, g}, {37640, 1.0f}}},
      {"attack and release 0 step one frame out", 0, 0, true, {10000, 20000}, 0,
       {{9999, 1.0f}, {10000, g}, {20000, g}, {20001, 1.0f}}},
      {"a region over the clip's start and end", 150, 400, true, {0, 900000}, 5000, {{0, g}, {441000, g}}},
      {"a region outside the clip", 150, 400, true, {500000, 600000}, 0, {}},
  };
  for (const Case& c : cases) {
    Project p = session({}, 0.5f, c.clip_start);
    DuckParams d;
    d.attack_ms = c.attack;
    d.release_ms = c.release;
    d.smooth = c.smooth;
    // The count is of regions, not of keyframes written: the region outside the clip still counts
    // as 1 though it adds none.
    EXPECT_EQ(p.duck(music(p), d, c.region), 1u) << c.what;
    expect_keys(keys(p), c.want, c.what);
  }
}

TEST(Duck, OldKeyframesAndDuckingTwice) {
  const float g = factor(-15.0f);
  Project p = session({});
  p.tracks[1].clips[0].keyframes = {{0, 1.0f}, {30000, 0.5f}, {200000, 0.5f}};
  DuckParams d;
  d.attack_ms = 100;
  d.smooth = false;
  ASSERT_EQ(p.duck(music(p), d, Region{10000, 20000}), 1u);
  // The old envelope falls from 1 to 0.5 over 30000 frames; read at the ramp's start, 5590, it is
  // about 0.907.
  const float f = 1.0f - 0.5f * (5590.0f / 30000.0f);
  // Over the region the old envelope runs from about 0.833 to 0.667. The flat bottom takes its
  // value halfway, 0.75, times g. The key at 30000 lies inside the release ramp and goes.
  expect_keys(keys(p), {{0, 1.0f}, {5590, f}, {10000, 0.75f * g}, {20000, 0.75f * g}, {37640, 0.5f}, {200000, 0.5f}},
              "the keyframe inside the ramps is replaced; the middle's old level is ducked");
  ASSERT_EQ(p.duck(music(p), d, Region{10000, 20000}), 1u);
  expect_keys(keys(p),
              {{0, 1.0f}, {5590, f}, {10000, 0.75f * g * g}, {20000, 0.75f * g * g}, {37640, 0.5f}, {200000, 0.5f}},
              "ducking again starts from the envelope as it now is");
  EXPECT_EQ(p.undo_stack.size(), 2u);
  p.undo();
  // Undo takes back one ducking, not both: the key at 10000 has a single g again.
  EXPECT_NEAR(keys(p)[2].factor, 0.75f * g, 1e-6);
}

TEST(Duck, DepthFromTheSettings) {
  Project minus = session({});
  Project plus = session({});
  DuckParams d;
  d.level_db = -15.0f;
  minus.duck(music(minus), d, Region{10000, 20000});
  d.level_db = 15.0f;
  plus.duck(music(plus), d, Region{10000, 20000});
  expect_keys(keys(plus), keys(minus), "+15 dB ducks like -15 dB");
  // Index 4 is the region's start, after the ramp's first key and its three inner points.
  EXPECT_NEAR(keys(plus)[4].factor, factor(-15.0f), 1e-6);

  struct Case {
    float music_level;
    float depth_db;
  };
  // The voice is 0.5; the depth is the music's level above it + 9 dB, kept within 6 … 24.
  const Case cases[] = {{0.5f * factor(-10.0f), 6.0f}, {0.5f, 9.0f}, {0.5f * factor(20.0f), 24.0f}};
  for (const Case& c : cases) {
    Project p = session({{44100, 88200}}, c.music_level);
    DuckParams a;
    a.auto_level = true;
    // If it were used, the factor would be 0.01, far from each expected value.
    a.level_db = -40.0f;  // not used
    ASSERT_EQ(p.duck(music(p), a, std::nullopt), 1u);
    const Keyframe* k = nullptr;
    for (const Keyframe& x : keys(p))
      if (x.pos == 44100) k = &x;
    ASSERT_TRUE(k);
    EXPECT_NEAR(k->factor, factor(-c.depth_db), 1e-4) << c.depth_db;
  }
}

TEST(Duck, NothingToDuck) {
  Project p = session({{44100, 88200}});
  DuckParams d;
  EXPECT_EQ(p.duck(12345, d, std::nullopt), 0u) << "no such clip";
  d.listen_track = 5;
  EXPECT_EQ(p.duck(music(p), d, std::nullopt), 0u) << "no such track";
  d.listen_track = 0;
  // 0.5 is about -6 dB, below a threshold of 0 dB.
  d.threshold_db = 0.0f;  // the voice never reaches it
  EXPECT_EQ(p.duck(music(p), d, std::nullopt), 0u);
  // Checked once at the end, so it covers all three refused calls.
  EXPECT_TRUE(p.undo_stack.empty());
  EXPECT_TRUE(keys(p).empty());
}

}  // namespace
