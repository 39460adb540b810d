// Auto-ducking: volume keyframes that lower a clip wherever another track is loud.
#include <algorithm>
#include <cmath>

#include "core/numeric.h"
#include "multitrack/multitrack.h"

namespace multitrack {

namespace {

constexpr float PI_F = 3.14159265f;

// A time in ms as whole frames (truncated; negative or NaN counts as 0).
uint64_t ms_frames(float ms, uint32_t rate) { return num::to_u64(std::max(ms, 0.0f) * 0.001f * float(rate)); }

// Returns the sum of the squares averaged over left and right, not yet divided by the frame count;
// callers do that. `b` must not exceed the size of `m`.
double mean_square(const engine::Frames& m, uint64_t a, uint64_t b) {
  double sum = 0;
  for (uint64_t i = a; i < b; ++i) sum += 0.5 * (double(m[i][0]) * m[i][0] + double(m[i][1]) * m[i][1]);
  return sum;
}

// Loudness in dB of the frames of `m` inside the regions, taken together.
double loudness_db(const engine::Frames& m, const std::vector<Region>& regions) {
  double sum = 0;
  uint64_t n = 0;
  for (auto [a, b] : regions) {
    b = std::min<uint64_t>(b, m.size());
    a = std::min(a, b);
    sum += mean_square(m, a, b);
    n += b - a;
  }
  const double rms = std::sqrt(sum / double(std::max<uint64_t>(n, 1)));
  // Silence, or no frames at all, gives -120 dB instead of the logarithm of zero.
  return rms <= 0.000001 ? -120.0 : 20.0 * std::log10(rms);
}

}  // namespace

// Finds the regions first and records the undo step only once there is something to duck, so a
// failed mix or a quiet track leaves the session untouched.
size_t Project::duck(uint64_t clip_id, const DuckParams& p, std::optional<Region> region) {
  const auto at = find(clip_id);
  if (!at) return 0;
  const Clip& c = tracks[at->first].clips[at->second];
  const uint64_t cs = c.start, ce = c.end(), r = rate;
  std::vector<Region> regions;
  float depth = std::fabs(p.level_db);
  // A given region skips the listening and the automatic level; the manual depth applies.
  if (region) {
    regions.push_back(*region);
  } else if (p.listen_track < tracks.size()) {
    auto heard = mix_track(size_t(p.listen_track));
    if (!heard) return 0;
    const engine::Frames& m = *heard;
    // At 44100 Hz a window is 441 frames. With a 400 ms release the gap is 17640 frames, so loud
    // stretches closer than that are joined and the volume does not rise between them.
    const uint64_t w = std::max<uint64_t>(r / 100, 1), gap = std::max<uint64_t>(r / 4, ms_frames(p.release_ms, rate));
    const double thr = std::pow(10.0f, p.threshold_db / 20.0f);
    const uint64_t bound = std::min<uint64_t>(m.size(), ce);
    // Windows on a 10 ms grid, the first one aligned at or before the clip start.
    for (uint64_t o = w * (cs / w); o < bound;) {
      const uint64_t we = std::min<uint64_t>(o + w, m.size());
      if (std::sqrt(mean_square(m, o, we) / double(std::max<uint64_t>(we - o, 1))) > thr) {
        if (!regions.empty() && o <= regions.back().second + gap)
          regions.back().second = we;
        else
          regions.push_back({o, we});
      }
      o = we;
    }
    // Drops stretches under 50 ms: at 44100 Hz four windows (1764 frames) go, five (2205) stay.
    // This comes before the trim to the clip, so a stretch cut short by the clip's edge is kept.
    std::erase_if(regions, [&](const Region& x) { return x.second - x.first < r / 20; });
    for (Region& x : regions) x = {std::max(x.first, cs), std::min(x.second, ce)};
    if (p.auto_level && !regions.empty()) {
      const bool same = at->first == p.listen_track;
      const Result<engine::Frames> own = same ? Result<engine::Frames>(engine::Frames{}) : mix_track(at->first);
      if (!own) return 0;
      const engine::Frames& mine = same ? m : *own;
      // Aims to put this track 9 dB below the listened one: -12 dB against -20 dB gives a depth of
      // 17 dB, held between 6 and 24.
      depth = float(std::clamp(loudness_db(mine, regions) - loudness_db(m, regions) + 9.0, 6.0, 24.0));
    }
  }
  if (regions.empty()) return 0;
  snapshot_as("Ducking");
  duck_regions(clip_id, regions, depth, p);
  mix_changed = true;
  return regions.size();
}

// Takes no undo step and does not set `mix_changed`; duck() does both around the call.
void Project::duck_regions(uint64_t clip_id, const std::vector<Region>& regions, float depth_db,
                           const DuckParams& p) {
  Clip* cp = clip(clip_id);
  if (!cp) return;
  Clip& c = *cp;
  Clip before;  // the envelope as it was: every region reads it
  before.keyframes = c.keyframes;
  const float g = std::pow(10.0f, -depth_db / 20.0f);
  const unsigned n = p.smooth ? 4 : 1;
  const uint64_t s = c.start, e = c.end();
  const uint64_t atk = ms_frames(p.attack_ms, rate), rel = ms_frames(p.release_ms, rate);
  // Maps a timeline frame, held inside the clip, to a source frame: with start 1000 and offset
  // 500, frame 1200 becomes 700.
  auto src = [&](uint64_t x) { return std::clamp(x, s, e) - s + c.offset; };
  auto env = [&](uint64_t x) { return envelope(before, src(x)); };
  auto ease = [&](float t) { return p.smooth ? 0.5f - 0.5f * std::cos(PI_F * t) : t; };
  auto at = [&](uint64_t from, uint64_t to, float t) {
    return std::clamp(from + num::to_u64(std::floor(t * float(to - from))), s, e);
  };
  std::vector<Keyframe> work = c.keyframes;
  for (auto [a, b] : regions) {
    const uint64_t u = std::max(a, s), v = std::min(b, e);
    if (u >= v) continue;
    // The comparisons come before the subtraction and addition so that unsigned values cannot
    // wrap; both ramps end at the clip's edges.
    const uint64_t rs = std::max(atk > u ? 0 : u - atk, s), re = rel > e - v ? e : v + rel;
    // The ducked level scales the old envelope at the region's middle: 0.8 there with g = 0.5
    // gives 0.4.
    const float f = env(rs), q = env(re), low = g * env((u + v) / 2);
    const uint64_t lo = src(rs), hi = src(re);
    std::erase_if(work, [&](const Keyframe& k) { return lo <= k.pos && k.pos <= hi; });
    if (a > rs) {
      // Stops short of t = 1, because the key at `low` pushed below ends the ramp. Smooth ramps
      // use t = 0, 0.25, 0.5 and 0.75.
      for (unsigned i = 0; i < n; ++i) {
        const float t = float(i) / float(n);
        work.push_back({src(at(rs, u, t)), f + (low - f) * ease(t)});
      }
    } else if (a > s) {
      work.push_back({src(u) - 1, f});  // a step one frame before the region
    }
    work.push_back({src(u), low});
    work.push_back({src(v), low});
    if (b < re) {
      for (unsigned i = 1; i <= n; ++i) {
        const float t = float(i) / float(n);
        work.push_back({src(at(v, re, t)), low + (q - low) * ease(t)});
      }
    } else if (b < e) {
      work.push_back({src(v) + 1, q});  // and back up one frame after it
    }
  }
  // envelope() needs ascending positions. Where two keys share a frame, the merge below keeps the
  // lower factor, so a ramp's end does not cancel a neighbouring dip.
  std::stable_sort(work.begin(), work.end(), [](const Keyframe& x, const Keyframe& y) { return x.pos < y.pos; });
  std::vector<Keyframe> merged;
  for (const Keyframe& k : work) {
    if (!merged.empty() && merged.back().pos == k.pos)
      merged.back().factor = std::min(merged.back().factor, k.factor);
    else
      merged.push_back(k);
  }
  c.keyframes = std::move(merged);
}

}  // namespace multitrack
