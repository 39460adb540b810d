// The mixdown against a per-frame reference in double precision, and the meters.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <numbers>

#include "base/progress.h"
#include "multitrack/multitrack.h"

namespace {

using multitrack::Clip;
using multitrack::Project;
using Ref = std::vector<std::array<double, 2>>;

// Deterministic noise in -0.5 … 0.5.
audio::Buffer noise(size_t chans, size_t n, uint32_t seed, uint32_t rate = 8000) {
  audio::Buffer b;
  b.rate = rate;
  // Unsigned arithmetic wraps by definition, so a seed gives the same samples on every platform.
  uint32_t x = seed * 2654435761u + 1;
  // The generator state runs on from one channel to the next, so the channels differ and swapped
  // sides would be noticed.
  for (size_t c = 0; c < chans; ++c) {
    audio::Plane p(n);
    for (float& v : p) {
      x = x * 1664525u + 1013904223u;
      // Shifting leaves 24 bits, which a float holds exactly, so the value stays in -0.5 to just
      // below 0.5 without rounding.
      v = float(x >> 8) / float(1u << 24) - 0.5f;
    }
    b.chans.push_back(std::move(p));
  }
  return b;
}

// At 8000 frames per second, the rate of the sessions in these tests, so clips keep their frame
// counts.
audio::Buffer dc(size_t chans, size_t n, float v) {
  audio::Buffer b;
  b.rate = 8000;
  b.chans.assign(chans, audio::Plane(n, v));
  return b;
}

// Gain from the keyframes at source frame p: 1 without keyframes, the first factor up to the first
// position, the last factor after the last one, and a straight line in between.
double ref_env(const Clip& c, uint64_t p) {
  const auto& k = c.keyframes;
  if (k.empty()) return 1.0;
  if (k.size() == 1 || p <= k[0].pos) return k[0].factor;
  for (size_t i = 1; i < k.size(); ++i)
    if (k[i].pos >= p) {
      // The loop stops at the first keyframe at or past p, so the one before it lies before p and
      // the unsigned difference cannot wrap, even with unsorted keys. For positions 900, 400, 2000
      // and p = 1000 the line runs from 400 to 2000, t = 0.375.
      const double t = k[i - 1].pos < k[i].pos ? double(p - k[i - 1].pos) / double(k[i].pos - k[i - 1].pos) : 1.0;
      return k[i - 1].factor + (double(k[i].factor) - k[i - 1].factor) * t;
    }
  return k.back().factor;
}

double sq(double x) { return x * x; }

// The session as the mixdown defines it, frame by frame in double precision;
// `only` renders that one track alone.
Ref reference(const Project& p, std::optional<size_t> only = std::nullopt) {
  const double hp = std::numbers::pi / 2;
  uint64_t L = 0;
  for (const auto& t : p.tracks)
    for (const Clip& c : t.clips) L = std::max(L, c.start + c.len);
  // Muted tracks still count towards the length, so silencing a track does not shorten the mix.
  Ref out(L, {0.0, 0.0});
  bool solo = false;
  // A solo counts even on a muted track, which then silences the whole session.
  for (const auto& t : p.tracks) solo = solo || t.solo;
  const double m = std::pow(10.0, p.master_db / 20.0);
  for (size_t ti = 0; ti < p.tracks.size(); ++ti) {
    const auto& tr = p.tracks[ti];
    // Rendering one track ignores mute and solo altogether. In the full mix, mute wins over solo.
    if (only ? ti != *only : (tr.mute || (solo && !tr.solo))) continue;
    const double v = std::pow(10.0, tr.volume_db / 20.0);
    // Pan lowers the far side and never raises the near one: 0.5 gives left 0.5 and right 1.
    const double gl = std::min(1.0 - tr.pan, 1.0), gr = std::min(1.0 + tr.pan, 1.0);
    for (const Clip& b : tr.clips) {
      // Frames over which this clip is cross-faded in and out, found from the other clips on the
      // same track.
      uint64_t xi = 0, xo = 0;
      for (const Clip& a : tr.clips) {
        if (&a == &b) continue;
        // The other clip must start earlier and end inside this one. The strict comparisons leave
        // out shared starts, shared ends and clips inside one another. With clips at 500 to 2500
        // and 1800 to 3800, the later one fades in over 2500 - 1800 = 700 frames.
        if (a.start < b.start && b.start < a.end() && b.end() > a.end()) xi = std::max(xi, a.end() - b.start);
        // The mirror case: the other clip starts inside this one and outlasts it. It yields the
        // same 700 frames for the earlier clip, so both curves cover the same stretch.
        if (b.start < a.start && a.start < b.end() && a.end() > b.end()) xo = std::max(xo, b.end() - a.start);
      }
      xi = std::min(xi, b.len);
      xo = std::min(xo, b.len);
      const auto& ch = b.source->buf.chans;
      const double g = std::pow(10.0, b.gain_db / 20.0);
      for (uint64_t j = 0; j < b.len; ++j) {
        const uint64_t s = b.offset + j, t = b.start + j;
        // A clip may claim more frames than its source holds; the rest stays silent.
        if (s >= ch[0].size() || t >= L) break;
        double G = g;
        // Curves are read at frame centres, hence the 0.5. Sine in and cosine out keep the sum of
        // the squared gains at 1.
        if (j < xi) G *= std::sin((j + 0.5) * hp / double(xi));
        if (xo > 0 && j >= b.len - xo) G *= std::cos((double(j - (b.len - xo)) + 0.5) * hp / double(xo));
        double f = 1.0;
        // A clip's own fade is a squared sine, unlike the plain sine of a cross-fade, and the two
        // multiply where both apply.
        if (j < b.fade_in) f = sq(std::sin((j + 0.5) * hp / double(b.fade_in)));
        // Written as a sum because len - fade_out would wrap when the fade is longer than the
        // clip. A fade of 5000 on 2000 frames is then active from the first frame, starting
        // part-way down.
        if (b.fade_out > 0 && j + b.fade_out >= b.len)
          f *= sq(std::sin(std::clamp((double(b.len - j) - 0.5) * hp / double(b.fade_out), 0.0, hp)));
        // Keyframes are looked up by source frame s, not by position in the clip.
        G *= f * ref_env(b, s);
        out[t][0] += m * v * gl * G * ch[0][s];
        // A mono source feeds both sides from its one channel.
        out[t][1] += m * v * gr * G * ch[ch.size() > 1 ? 1 : 0][s];
      }
    }
  }
  // A mono session averages the two sides after everything is summed and keeps the result in both.
  if (p.channels == 1)
    for (auto& f : out) f[0] = f[1] = (f[0] + f[1]) * 0.5;
  return out;
}

double max_diff(const engine::Frames& a, const Ref& b) {
  // A size mismatch is reported without stopping, and the loop then compares the part both have.
  EXPECT_EQ(a.size(), b.size());
  double d = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    for (int c = 0; c < 2; ++c) d = std::max(d, std::fabs(double(a[i][c]) - b[i][c]));
  return d;
}

// Three tracks: fades, gain, keyframes; two overlapping clips; a clip inside another.
Project session() {
  Project p = Project::empty(8000, 2, 32);
  for (const char* n : {"a", "b", "c"}) p.add_track(n);
  // Source frames 100 to 3100 placed at time 0, so source and timeline positions differ by 100 and
  // mixing them up changes the result.
  p.add_clip_part(0, "A", noise(2, 4000, 1), 0, 100, 3100);
  // This reference stays good because later clips go to other tracks and all tracks already exist.
  Clip& a = p.tracks[0].clips[0];
  a.fade_in = 200;
  a.fade_out = 300;
  a.gain_db = -3.0f;
  a.keyframes = {{500, 1.0f}, {1500, 0.4f}, {2500, 1.2f}};
  p.add_clip(1, "B", noise(1, 2000, 2), 500);
  // Starts at 1800 while B ends at 2500, so 700 frames are cross-faded.
  p.add_clip(1, "C", noise(2, 2000, 3), 1800);
  p.tracks[1].clips[1].fade_in = 100;  // both a fade and a cross-fade
  p.add_clip(2, "E", noise(2, 2000, 4), 0);
  p.add_clip(2, "D", noise(1, 500, 5), 500);  // wholly inside E
  p.tracks[2].volume_db = 4.0f;
  p.tracks[2].pan = 0.5f;
  p.tracks[0].pan = -1.0f;
  return p;
}

TEST(Mix, MatchesTheReference) {
  struct Case {
    const char* what;
    std::function<void(Project&)> change;
  };
  const Case cases[] = {
      {"as built", [](Project&) {}},
      {"track 0 muted", [](Project& p) { p.tracks[0].mute = true; }},
      {"solo on one track", [](Project& p) { p.tracks[1].solo = true; }},
      {"solo and mute on one track", [](Project& p) { p.tracks[1].solo = p.tracks[1].mute = true; }},
      {"solo muted, solo on another", [](Project& p) { p.tracks[1].solo = p.tracks[1].mute = p.tracks[2].solo = true; }},
      {"pans 0 and 0.5", [](Project& p) { p.tracks[0].pan = 0.0f, p.tracks[1].pan = 0.5f; }},
      {"mono session", [](Project& p) { p.channels = 1; }},
      {"master +6 dB", [](Project& p) { p.master_db = 6.0f; }},
      {"fades longer than the clip", [](Project& p) { p.tracks[1].clips[0].fade_out = 5000; }},
      {"longer than a mixing block",
       [](Project& p) {
         // Moves C away from B, which ends at 2500, so their cross-fade disappears.
         p.tracks[1].clips[1].start = 30000;
         // Runs from 1000 to 51000 and overlaps E, which ends at 2000, so it also gets a
         // cross-fade of 1000 frames inside its long fade-in.
         p.add_clip(2, "long", noise(2, 50000, 6), 1000);
         p.tracks[2].clips.back().keyframes = {{0, 0.2f}, {20000, 1.0f}, {33000, 0.1f}};
         p.tracks[2].clips.back().fade_out = 17000;
         p.tracks[2].clips.back().fade_in = 16500;
       }},
      {"a crowded track: shared starts and ends, chains, clips inside others",
       [](Project& p) {
         // Pairs of start and length. E already covers 0 to 2000 on this track, so {1100, 900}
         // shares its end, while {1999, 2} passes it by one frame and gives a cross-fade of a
         // single frame.
         const std::pair<uint64_t, uint64_t> at_len[] = {{0, 900},    {0, 700},    {300, 600},  {300, 900},
                                                         {650, 250},  {800, 1000}, {1000, 100}, {1100, 900},
                                                         {1500, 500}, {1500, 300}, {1999, 2},   {2500, 10}};
         uint32_t seed = 20;
         // Each clip gets its own seed, so gains applied to the wrong clip cannot cancel out.
         for (auto [at, len] : at_len) p.add_clip(2, "x", noise(2, len, seed++), at);
       }},
      {"unsorted keyframes", [](Project& p) { p.tracks[0].clips[0].keyframes = {{900, 0.5f}, {400, 1.5f}, {2000, 1.0f}}; }},
  };
  for (const Case& c : cases) {
    Project p = session();
    c.change(p);
    auto m = p.mix();
    ASSERT_TRUE(m) << c.what;
    EXPECT_LE(max_diff(*m, reference(p)), 1e-6) << c.what;
    // Any stretch of the timeline mixes to exactly those frames of the whole.
    const uint64_t L = p.length();
    // Windows may reach past the end or start there. The session as built is 3800 frames long, so
    // 16000 to 17000 is clamped to nothing and must yield an empty result, not an error.
    const std::pair<uint64_t, uint64_t> windows[] = {{0, L},          {1, 37},           {L / 3, 2 * L / 3},
                                                     {L - 5, L + 100}, {16000, 17000},   {16383, 40000},
                                                     {L, L + 10}};
    for (auto [lo, hi] : windows) {
      auto w = p.mix(lo, hi, {});
      ASSERT_TRUE(w) << c.what;
      const uint64_t a = std::min(lo, L), b = std::min(hi, L);
      ASSERT_EQ(w->size(), b - a) << c.what << " " << lo;
      // Compared exactly, not within a tolerance: the gain at a frame must not depend on where the
      // window starts.
      for (uint64_t i = a; i < b; ++i) ASSERT_EQ((*w)[i - a], (*m)[i]) << c.what << " frame " << i;
    }
  }
  Project stopped = session();
  // The callback returns false to stop, and the mix reports that as an error instead of returning
  // part of the audio.
  EXPECT_EQ(stopped.mix(0, UINT64_MAX, [] { return false; }).error(), progress::STOPPED);
  Project p = session();
  p.tracks[1].solo = p.tracks[1].mute = true;
  auto silent = p.mix();
  // Nothing is heard, yet the length stays that of the session.
  ASSERT_EQ(silent->size(), p.length());
  for (const auto& f : *silent) ASSERT_TRUE(f[0] == 0.0f && f[1] == 0.0f) << "solo on a muted track: nothing heard";
}

TEST(Mix, SingleTracks) {
  Project p = session();
  p.tracks[2].mute = true;
  p.tracks[1].solo = true;
  // The master level applies to a single track as well; the reference includes it.
  p.master_db = 2.0f;
  auto t2 = p.mix_track(2);
  ASSERT_TRUE(t2);
  EXPECT_LE(max_diff(*t2, reference(p, 2)), 1e-6) << "own mute and the other solo ignored";
  // E and D both sound at frame 700, so this rules out a match between two silent results.
  EXPECT_GT(std::fabs((*t2)[700][1]), 0.0f);
  auto past = p.mix_track(9);
  ASSERT_TRUE(past);
  // A track index past the list gives silence of full length rather than an error.
  ASSERT_EQ(past->size(), p.length());
  for (const auto& f : *past) ASSERT_TRUE(f[0] == 0.0f && f[1] == 0.0f);
  Project empty = Project::empty(8000, 2, 32);
  EXPECT_TRUE(empty.mix()->empty());
}

// One track of flat clips: every gain curve can be read off the output.
Project flat(std::vector<std::pair<uint64_t, uint64_t>> clips) {
  Project p = Project::empty(8000, 2, 32);
  p.add_track("t");
  // With samples of 1.0, each output frame equals the gain applied to it.
  for (auto [at, len] : clips) p.add_clip(0, "c", dc(1, len, 1.0f), at);
  return p;
}

TEST(Mix, GainCurves) {
  const float hp = 1.5707964f;
  {
    Project p = flat({{0, 100}});
    p.tracks[0].clips[0].fade_in = 4;
    auto m = *p.mix();
    // With a fade of 4 frames, frame 0 is read at 0.5 of 4 and already has a gain of about 0.038,
    // not 0.
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(m[k][0], std::pow(std::sin((k + 0.5f) * hp / 4), 2.0f)) << k;
    EXPECT_EQ(m[4][0], 1.0f);
  }
  {
    // Overlap from 600 to 1000, so both curves are 400 frames long. Since both clips carry the
    // same signal, the sum rises above 1, to about 1.41 in the middle.
    Project p = flat({{0, 1000}, {600, 1000}});
    auto m = *p.mix();
    EXPECT_EQ(m[599][0], 1.0f);
    for (int j : {0, 100, 399}) {
      const float out = std::cos((j + 0.5f) * hp / 400), in = std::sin((j + 0.5f) * hp / 400);
      EXPECT_NEAR(m[600 + j][0], out + in, 1e-6) << j;
    }
    // The first frame after the earlier clip ends is back at exactly full gain.
    EXPECT_EQ(m[1000][0], 1.0f);
  }
  {
    Project p = flat({{0, 2000}, {600, 1000}});
    auto m = *p.mix();
    EXPECT_EQ(m[600][0], 2.0f) << "a clip inside another is not cross-faded";
    EXPECT_EQ(m[1599][0], 2.0f);
  }
  {
    Project p = flat({{0, 100}});
    p.add_track("other");
    p.add_clip(1, "c", dc(1, 100, 1.0f), 50);
    auto m = *p.mix();
    EXPECT_EQ(m[60][0], 2.0f) << "clips on different tracks never cross-fade";
  }
  // Each row is pan, expected left, expected right.
  const std::array<std::array<float, 3>, 3> pans{{{-1.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 1.0f}, {0.5f, 0.5f, 1.0f}}};
  for (auto [pan, l, r] : pans) {
    Project p = flat({{0, 10}});
    p.tracks[0].pan = pan;
    auto m = *p.mix();
    EXPECT_EQ(m[5][0], l) << pan;
    EXPECT_EQ(m[5][1], r) << pan;
  }
  {
    Project p = flat({{0, 10}});
    p.master_db = 6.0f;
    auto m = *p.mix();
    EXPECT_FLOAT_EQ(m[3][0], std::pow(10.0f, 0.3f)) << "not clipped at 1";
  }
  {
    Project p = Project::empty(8000, 1, 32);
    p.add_track("t");
    audio::Buffer b = dc(2, 10, 1.0f);
    // Left is 1 and right is 0, so a mono session must give the average, 0.5, on both sides.
    b.chans[1].assign(10, 0.0f);
    p.add_clip(0, "c", b, 0);
    auto m = *p.mix();
    EXPECT_EQ(m[2][0], 0.5f);
    EXPECT_EQ(m[2][1], 0.5f);
  }
}

TEST(Mix, TrackLevel) {
  Project p = Project::empty(8000, 2, 32);
  p.add_track("t");
  p.add_track("muted");
  audio::Buffer loud = dc(2, 4000, 0.2f);
  // A negative peak on the second channel alone: the level has to use magnitudes and look at both
  // channels.
  loud.chans[1][2100] = -0.8f;
  p.add_clip(0, "loud", loud, 0);
  p.add_clip(0, "quiet", dc(1, 2000, 0.1f), 3000);
  p.add_clip(0, "later", dc(1, 1000, 0.3f), 6000);
  p.tracks[0].clips[1].gain_db = -6.0f;
  p.tracks[0].clips[2].gain_db = -6.0f;
  p.tracks[0].volume_db = -2.0f;
  p.add_clip(1, "m", dc(1, 100, 1.0f), 0);
  p.tracks[1].mute = true;
  const float vol = std::pow(10.0f, -2.0f / 20.0f), g6 = std::pow(10.0f, -6.0f / 20.0f);
  // The loud sample at 2100 is 100 frames from this position and 600 from the next one checked.
  EXPECT_FLOAT_EQ(p.track_level(0, 2000), 0.8f * vol) << "the largest sample within 512 frames";
  EXPECT_FLOAT_EQ(p.track_level(0, 2700), 0.2f * vol) << "the loud sample is out of the window";
  // Both clips sound here: 0.2, and 0.1 at -6 dB, about 0.05. The level is the larger one, not
  // their sum.
  EXPECT_FLOAT_EQ(p.track_level(0, 3500), 0.2f * vol) << "overlap: each clip at its own gain";
  EXPECT_FLOAT_EQ(p.track_level(0, 6500), 0.3f * g6 * vol);
  // The clips end at 5000 and start again at 6000, so no clip covers this position.
  EXPECT_EQ(p.track_level(0, 5500), 0.0f) << "between clips";
  EXPECT_EQ(p.track_level(1, 10), 0.0f) << "muted";
  // A missing track reads as silent.
  EXPECT_EQ(p.track_level(7, 10), 0.0f);
}

TEST(Mix, ASessionTooLongForMemoryIsRefused) {
  Project p = flat({{0, 1000}});
  p.add_track("voice");
  p.add_clip(1, "v", dc(1, 1000, 1.0f), 0);
  // Moving the start alone makes the session long; the clips themselves stay tiny. A frame takes 8
  // bytes, two floats.
  p.tracks[0].clips[0].start = 1'000'000'000'000;  // 8 TB of output
  auto m = p.mix();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), multitrack::MIX_NO_MEMORY);
  // Track 1 holds 1000 frames, but a single track is mixed at the length of the session, so it is
  // refused too.
  EXPECT_FALSE(p.mix_track(1));
  multitrack::DuckParams d;
  d.listen_track = 1;
  // Ducking must give up when the mix cannot be made: no keyframes written and no undo step left
  // behind.
  EXPECT_EQ(p.duck(p.tracks[0].clips[0].id, d, std::nullopt), 0u);
  EXPECT_TRUE(p.undo_stack.empty());
  EXPECT_TRUE(p.tracks[0].clips[0].keyframes.empty());
}

}  // namespace
