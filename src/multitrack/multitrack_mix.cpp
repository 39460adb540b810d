// The mixdown: every audible track's clips summed into stereo frames, and the
// track meters' levels.
#include <algorithm>
#include <cmath>
#include <new>
#include <set>
#include <stdexcept>

#include "multitrack/multitrack.h"
#include "multitrack/multitrack_render.h"
#include "base/progress.h"
#include "platform/memory.h"

namespace multitrack {

namespace {

float db_factor(float db) { return std::pow(10.0f, db / 20.0f); }

bool audible(const Track& t, bool any_solo) { return !t.mute && (!any_solo || t.solo); }

// The envelope for rising source frames: the keyframe search resumes where the
// previous frame left it. Unsorted lists take the full search every time.
struct EnvCursor {
  const Clip& c;
  bool sorted;
  size_t i = 1;

  explicit EnvCursor(const Clip& clip)
      : c(clip), sorted(std::is_sorted(clip.keyframes.begin(), clip.keyframes.end(),
                                       [](const Keyframe& a, const Keyframe& b) { return a.pos < b.pos; })) {}

  float at(uint64_t p) {
    const std::vector<Keyframe>& k = c.keyframes;
    if (!sorted) return envelope(c, p);
    if (k.empty()) return 1.0f;
    if (k.size() == 1 || p <= k[0].pos) return k[0].factor;
    while (i < k.size() && k[i].pos < p) ++i;
    if (i == k.size()) return k.back().factor;
    const Keyframe &a = k[i - 1], &b = k[i];
    const float t = a.pos < b.pos ? float(p - a.pos) / float(b.pos - a.pos) : 1.0f;
    return a.factor + (b.factor - a.factor) * t;
  }
};

// out += (kl, kr) × G × (s0, s1) over n frames at a constant gain G.
void add_flat(float* __restrict o, const float* __restrict s0, const float* __restrict s1, uint64_t n, float kl,
              float kr, float G) {
  const float l = kl * G, r = kr * G;
  for (uint64_t j = 0; j < n; ++j) {
    o[2 * j] += l * s0[j];
    o[2 * j + 1] += r * s1[j];
  }
}

// The same under a straight envelope line: G = g × (va + dv × (q0 + j) / den),
// with every q0 + j below 2^31 so the conversions stay in vector lanes.
void add_line(float* __restrict o, const float* __restrict s0, const float* __restrict s1, uint32_t n, float kl,
              float kr, float g, float va, float dv, int32_t q0, float den) {
  for (int32_t j = 0; j < int32_t(n); ++j) {
    const float G = g * (va + dv * (float(q0 + j) / den));
    o[2 * j] += kl * G * s0[j];
    o[2 * j + 1] += kr * G * s1[j];
  }
}

// One clip as a track renders it: master × track volume × pan per side, the
// automatic cross-fade lengths, and where its envelope reading has got to.
struct Part {
  const Clip& c;
  uint64_t xi, xo;
  float kl, kr;
  EnvCursor env;
};

// Adds the clip's frames that fall on timeline frames b0 … b1 − 1 into the output,
// which holds timeline frames from `base` on, up to `L`.
void mix_clip(engine::Frames& out, uint64_t base, uint64_t L, Part& part, uint64_t b0, uint64_t b1) {
  const Clip& c = part.c;
  if (!c.source || c.mute || c.source->buf.chans.empty()) return;
  const std::vector<audio::Plane>& ch = c.source->buf.chans;
  const uint64_t n = ch[0].size();
  if (c.offset >= n || c.start >= L || b1 <= c.start) return;
  const uint64_t jmax = std::min({c.len, n - c.offset, L - c.start});
  const uint64_t jlo = b0 > c.start ? b0 - c.start : 0, jhi = std::min(jmax, b1 - c.start);
  if (jlo >= jhi) return;
  // Clip frame j lands on out[c.start + j - base]; only j >= jlo (at or past base) are touched.
  struct Out {
    engine::Frame* at;  // clip frame jlo's place
    uint64_t jlo;
    engine::Frame& operator[](uint64_t j) const { return at[j - jlo]; }
  } o{out.data() + (c.start + jlo - base), jlo};
  const float* s0 = ch[0].data() + c.offset;
  const float* s1 = (ch.size() > 1 ? ch[1].data() : ch[0].data()) + c.offset;
  const float kl = part.kl, kr = part.kr;
  const uint64_t xi = part.xi, xo = part.xo;
  EnvCursor& env = part.env;

  const float g = db_factor(c.gain_db);
  const Fades fades{c.len, c.fade_in, c.fade_out};
  auto shaped = [&](uint64_t j) {
    const float a = (float(j) + 0.5f) * HALF_PI;
    float G = j < xi ? g * std::sin(a / float(xi)) : g;
    if (xo > 0 && j >= c.len - xo) G = G * std::cos((float(j - (c.len - xo)) + 0.5f) * HALF_PI / float(xo));
    G = G * fades.factor(j) * env.at(c.offset + j);
    o[j][0] += kl * G * s0[j];
    o[j][1] += kr * G * s1[j];
  };
  // Frames outside every fade and cross-fade take the clip gain and envelope
  // only, in stretches where the envelope is one constant or one straight line.
  const uint64_t head = std::min(std::max(xi, c.fade_in), jmax);
  const uint64_t tail = std::max(head, std::min(c.len - std::min(c.len, std::max(xo, c.fade_out)), jmax));
  for (uint64_t j = jlo; j < std::min(head, jhi); ++j) shaped(j);
  const std::vector<Keyframe>& k = c.keyframes;
  const uint64_t end = std::min(tail, jhi);
  for (uint64_t j = std::max(jlo, head); j < end;) {
    float* oj = o[j].data();
    const uint64_t p = c.offset + j;
    if (k.empty() || k.size() == 1) {
      add_flat(oj, s0 + j, s1 + j, end - j, kl, kr, g * (k.empty() ? 1.0f : k[0].factor));
      break;
    }
    if (!env.sorted) {
      shaped(j++);
      continue;
    }
    if (p <= k[0].pos) {
      const uint64_t stop = std::min(end, k[0].pos - c.offset + 1);
      add_flat(oj, s0 + j, s1 + j, stop - j, kl, kr, g * k[0].factor);
      j = stop;
      continue;
    }
    while (env.i < k.size() && k[env.i].pos < p) ++env.i;
    if (env.i == k.size()) {
      add_flat(oj, s0 + j, s1 + j, end - j, kl, kr, g * k.back().factor);
      break;
    }
    // k[i-1].pos < p <= k[i].pos: one line up to and including k[i].
    const Keyframe &a = k[env.i - 1], &b = k[env.i];
    const uint64_t stop = std::min(end, b.pos - c.offset + 1);
    if (b.pos - a.pos < (uint64_t(1) << 30)) {
      add_line(oj, s0 + j, s1 + j, uint32_t(stop - j), kl, kr, g, a.factor, b.factor - a.factor,
               int32_t(p - a.pos), float(b.pos - a.pos));
      j = stop;
    } else {
      for (; j < stop; ++j) {
        const float G = g * env.at(c.offset + j);
        o[j][0] += kl * G * s0[j];
        o[j][1] += kr * G * s1[j];
      }
    }
  }
  for (uint64_t j = std::max(jlo, tail); j < jhi; ++j) shaped(j);
}

}  // namespace

// Sorted sweeps instead of comparing every pair: a track of 100,000 clips
// would otherwise take minutes.
void crossfades(const std::vector<Clip>& cl, std::vector<uint64_t>& xi, std::vector<uint64_t>& xo) {
  const size_t n = cl.size();
  xi.assign(n, 0);
  xo.assign(n, 0);
  std::vector<size_t> order(n);
  // Fade-in of B: the latest end among clips that start before B, end inside it.
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cl[a].start < cl[b].start; });
  std::multiset<uint64_t> ends;
  for (size_t g = 0; g < n;) {
    size_t h = g;
    while (h < n && cl[order[h]].start == cl[order[g]].start) ++h;
    for (size_t k = g; k < h; ++k) {
      const Clip& B = cl[order[k]];
      auto it = ends.lower_bound(B.end());
      if (it != ends.begin() && *std::prev(it) > B.start) xi[order[k]] = *std::prev(it) - B.start;
    }
    for (size_t k = g; k < h; ++k) ends.insert(cl[order[k]].end());
    g = h;
  }
  // Fade-out of A: the earliest start among clips that start inside A, end after it.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cl[a].end() > cl[b].end(); });
  std::multiset<uint64_t> starts;
  for (size_t g = 0; g < n;) {
    size_t h = g;
    while (h < n && cl[order[h]].end() == cl[order[g]].end()) ++h;
    for (size_t k = g; k < h; ++k) {
      const Clip& A = cl[order[k]];
      auto it = starts.upper_bound(A.start);
      if (it != starts.end() && *it < A.end()) xo[order[k]] = A.end() - *it;
    }
    for (size_t k = g; k < h; ++k) starts.insert(cl[order[k]].start);
    g = h;
  }
}

namespace {

// Output frames mixed at a time by every clip in turn, so the block being summed
// stays in the cache while the sources stream past it.
constexpr uint64_t BLOCK = 16384;

}  // namespace

namespace {

bool fits(uint64_t frames) { return frames <= platform::memory::available_bytes() / sizeof(engine::Frame); }

}  // namespace

bool Project::mix_fits() const { return fits(length()); }

Result<engine::Frames> Project::render(const std::vector<bool>& on, uint64_t lo, uint64_t hi,
                                       const std::function<bool()>& go_on) const {
  hi = std::min(hi, length());
  lo = std::min(lo, hi);
  const uint64_t n = hi - lo;
  // A damaged session can ask for more than the machine has: refuse, never abort.
  if (!fits(n)) return err(MIX_NO_MEMORY);
  engine::Frames out;
  try {
    out.assign(size_t(n), engine::Frame{0.0f, 0.0f});
  } catch (const std::bad_alloc&) {
    return err(MIX_NO_MEMORY);
  } catch (const std::length_error&) {
    return err(MIX_NO_MEMORY);
  }
  const float m = db_factor(master_db);
  std::vector<Part> parts;
  std::vector<uint64_t> xi, xo;
  for (size_t ti = 0; ti < tracks.size(); ++ti) {
    if (!on[ti]) continue;
    const Track& t = tracks[ti];
    const float v = db_factor(t.volume_db);
    const float kl = m * v * std::min(1.0f - t.pan, 1.0f), kr = m * v * std::min(1.0f + t.pan, 1.0f);
    const std::vector<Clip>& cl = t.clips;
    crossfades(cl, xi, xo);
    for (size_t k = 0; k < cl.size(); ++k) parts.push_back({cl[k], xi[k], xo[k], kl, kr, EnvCursor(cl[k])});
  }
  // Each frame still sums the tracks in order and each track's clips in order.
  for (uint64_t b0 = lo; b0 < hi; b0 += BLOCK) {
    if (go_on && (b0 - lo) % (16 * BLOCK) == 0 && !go_on()) return err(progress::STOPPED);
    for (Part& part : parts) mix_clip(out, lo, hi, part, b0, std::min(hi, b0 + BLOCK));
  }
  if (channels == 1)
    for (engine::Frame& f : out) f[0] = f[1] = (f[0] + f[1]) * 0.5f;
  return out;
}

Result<engine::Frames> Project::mix() const { return mix(0, UINT64_MAX, {}); }

Result<engine::Frames> Project::mix(uint64_t lo, uint64_t hi, const std::function<bool()>& go_on) const {
  const bool any_solo = std::any_of(tracks.begin(), tracks.end(), [](const Track& t) { return t.solo; });
  std::vector<bool> on(tracks.size());
  for (size_t i = 0; i < tracks.size(); ++i) on[i] = audible(tracks[i], any_solo);
  return render(on, lo, hi, go_on);
}

Result<engine::Frames> Project::mix_track(size_t track) const {
  std::vector<bool> on(tracks.size());
  for (size_t i = 0; i < tracks.size(); ++i) on[i] = i == track;
  return render(on, 0, UINT64_MAX, {});
}

float Project::track_level(size_t track, uint64_t t) const {
  if (track >= tracks.size()) return 0.0f;
  const bool any_solo = std::any_of(tracks.begin(), tracks.end(), [](const Track& x) { return x.solo; });
  const Track& tr = tracks[track];
  if (!audible(tr, any_solo)) return 0.0f;
  // Each covering clip's own local peak at its own gain; overlaps take the loudest.
  float r = 0.0f;
  for (const Clip& c : tr.clips) {
    if (!(c.start <= t && t < c.end())) continue;
    float peak = 0.0f;
    if (c.source && !c.mute) {
      const uint64_t p = c.offset + (t - c.start), lo = p > 512 ? p - 512 : 0;
      for (const audio::Plane& ch : c.source->buf.chans) {
        const uint64_t hi = std::min<uint64_t>(p + 512, ch.size());
        for (uint64_t i = lo; i < hi; ++i) peak = std::max(peak, std::fabs(ch[i]));
      }
    }
    r = std::max(r, peak * db_factor(c.gain_db));
  }
  return db_factor(tr.volume_db) * r;
}

}  // namespace multitrack
