// The quick operations: fixed one-step edits of a frame range.
#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "core/audio.h"
#include "core/numeric.h"
#include "base/progress.h"

namespace audio {

namespace {

const char* const NAMES[OP_COUNT] = {
    "Gain",   "Normalize", "Fade In",          "Fade Out",  "Reverse",      "Invert",
    "Silence", "High-pass Filter", "Remove DC", "Smooth",   "Change Speed",
};

float db_to_gain(float db) { return std::pow(10.0f, db / 20.0f); }

// Smoothstep curve used by both fades.
float fade_curve(float t) { return t * t * (3.0f - 2.0f * t); }

// Two passes of "signal minus one-pole low-pass", state seeded with the first sample.
void high_pass(float* s, size_t n, float c) {
  float k = 1.0f - c;
  for (int pass = 0; pass < 2; pass++) {
    float lp = s[0];
    for (size_t i = 0; i < n; i++) {
      lp = c * lp + k * s[i];
      s[i] = s[i] - lp;
    }
  }
}

double dc_pole(uint32_t rate) { return std::exp(-4.0 * std::numbers::pi / double(std::max<uint32_t>(rate, 1))); }

// One step of the DC blocker; every pass of Remove DC, whole or in stretches,
// goes through it, so they round alike.
inline double dc_step(double& x1, double& y1, double v, double r) {
  const double y = (v - x1) + r * y1;
  x1 = v;
  y1 = y;
  return y;
}

void dc_pass(std::vector<double>& w, double r) {
  double x1 = 0.0, y1 = 0.0;
  for (double& v : w) v = dc_step(x1, y1, v, r);
}

// Mean removal, then a DC blocker run forward and backward (no phase shift).
void remove_dc(float* s, size_t n, uint32_t rate) {
  double r = dc_pole(rate);
  double sum = -0.0;
  for (size_t i = 0; i < n; i++) sum += double(s[i]);
  double mean = sum / double(n);
  std::vector<double> w(n);
  for (size_t i = 0; i < n; i++) w[i] = double(s[i]) - mean;
  dc_pass(w, r);
  std::reverse(w.begin(), w.end());
  dc_pass(w, r);
  std::reverse(w.begin(), w.end());
  for (size_t i = 0; i < n; i++) s[i] = float(w[i]);
}

// The forward pass over frames [lo, hi) from state `st`, its outputs into
// `work` when given.
void dc_forward(const float* s, size_t lo, size_t hi, double mean, double r, DcPlan::State& st, double* work) {
  for (size_t i = lo; i < hi; i++) {
    const double y = dc_step(st.x, st.y, double(s[i]) - mean, r);
    if (work) work[i - lo] = y;
  }
}

// Three taps on the input only; the range edges repeat their own sample.
void smooth(float* s, size_t n) {
  float prev = s[0];
  for (size_t i = 0; i < n; i++) {
    float cur = s[i];
    float next = i + 1 < n ? s[i + 1] : cur;
    s[i] = 0.25f * next + (0.25f * prev + 0.5f * cur);
    prev = cur;
  }
}

// `f` over frames [lo, hi) of every plane a block at a time, reporting the blocks
// done as the part [from, to) of the work. A stop asked for ends it early: what is
// left unprocessed is thrown away with the copy the work ran on.
template <class F>
void for_blocks(Buffer& buf, size_t lo, size_t hi, double from, double to, F f) {
  constexpr size_t kBlock = size_t(1) << 16;
  const progress::Stage stage(from, to);
  const size_t total = (hi - lo) * buf.chans.size();
  size_t done = 0;
  for (Plane& p : buf.chans)
    for (size_t at = lo; at < hi; at += kBlock) {
      const size_t m = std::min(kBlock, hi - at);
      if constexpr (std::is_invocable_v<F, float*, size_t, size_t>)
        f(p.data() + at, m, at - lo);
      else
        f(p.data() + at, m);
      done += m;
      if (!progress::report(done, total)) return;
    }
}

}  // namespace

uint32_t speed_rate(uint32_t rate, float x) {
  return num::sat_cast<uint32_t>(float(rate) * num::clamp_nan(x, 0.25f, 4.0f));
}

namespace {

// Tape-style: the range is read at a faster or slower virtual rate.
size_t change_speed(Buffer& buf, size_t lo, size_t hi, float x) {
  Buffer part;
  part.chans = copy_range(buf, lo, hi);
  part.rate = speed_rate(buf.rate, x);
  Buffer out;
  out.rate = buf.rate;
  out.chans = part.resample(buf.rate);
  for (Plane& p : buf.chans) p.erase(p.begin() + lo, p.begin() + hi);
  size_t new_len = out.len();
  buf.insert(lo, out);
  return out.chans.empty() ? lo : lo + new_len;
}

}  // namespace

const char* op_name(uint8_t code) { return code < OP_COUNT ? NAMES[code] : ""; }

bool is_per_frame(uint8_t code) {
  switch (code) {
    case OP_GAIN:
    case OP_NORMALIZE:
    case OP_FADE_IN:
    case OP_FADE_OUT:
    case OP_REVERSE:
    case OP_INVERT:
    case OP_SILENCE: return true;
    default: return false;
  }
}

std::optional<PerFrame> per_frame(uint8_t code, float x, float peak) {
  switch (code) {
    case OP_GAIN: return PerFrame{PerFrame::Scale, db_to_gain(x)};
    case OP_NORMALIZE:
      // Silence stays as it is.
      if (const std::optional<float> g = normalize_gain(peak, x)) return PerFrame{PerFrame::Scale, *g};
      return PerFrame{PerFrame::Keep};
    case OP_FADE_IN: return PerFrame{PerFrame::FadeIn};
    case OP_FADE_OUT: return PerFrame{PerFrame::FadeOut};
    case OP_REVERSE: return PerFrame{PerFrame::Reverse};
    case OP_INVERT: return PerFrame{PerFrame::Invert};
    case OP_SILENCE: return PerFrame{PerFrame::Silence};
    default: return std::nullopt;
  }
}

float range_peak(const float* s, size_t n) {
  float peak = 0.0f;
  for (size_t i = 0; i < n; i++) peak = num::fmax_nan(peak, std::fabs(s[i]));
  return peak;
}

void PerFrame::run(const float* range, size_t n, size_t from, size_t to, float* out) const {
  const float* s = range + from;
  const size_t m = to - from;
  switch (kind) {
    case Keep:
      if (out != s) std::copy(s, s + m, out);
      break;
    case Scale:
      for (size_t i = 0; i < m; i++) out[i] = s[i] * g;
      break;
    case FadeIn:
    case FadeOut: {
      const float fn = float(n);
      for (size_t i = 0; i < m; i++) {
        float t = float(from + i) / fn;
        if (kind == FadeOut) t = 1.0f - t;
        out[i] = s[i] * fade_curve(t);
      }
      break;
    }
    case Reverse:
      for (size_t i = 0; i < m; i++) out[i] = range[n - 1 - (from + i)];
      break;
    case Invert:
      for (size_t i = 0; i < m; i++) out[i] = std::bit_cast<float>(std::bit_cast<uint32_t>(s[i]) ^ 0x80000000u);
      break;
    case Silence:
      std::fill(out, out + m, 0.0f);
      break;
  }
}

DcPlan::DcPlan(size_t n_, uint32_t rate, size_t head_, size_t block_)
    : n(n_), head(std::clamp<size_t>(head_, 1, std::max<size_t>(block_, 1))), block(std::max<size_t>(block_, 1)),
      r(dc_pole(rate)) {
  const size_t count = n == 0 ? 0 : n <= head ? 1 : 1 + (n - head + block - 1) / block;
  fwd.resize(count);
  back.resize(count);
}

bool DcPlan::advance(const float* s, size_t budget) {
  budget = std::max<size_t>(budget, 1);
  if (pass == 0) {
    const size_t to = std::min(n, at + budget);
    for (size_t i = at; i < to; i++) sum += double(s[i]);
    at = to;
    if (at < n) return false;
    mean = sum / double(n);
    pass = 1;
    at = 0;
    return false;
  }
  if (pass == 1) {
    // The state entering each stretch, the outputs thrown away.
    for (size_t done = 0; at < stretches() && done < budget; ++at) {
      fwd[at] = st;
      dc_forward(s, edge(at), edge(at + 1), mean, r, st, nullptr);
      done += edge(at + 1) - edge(at);
    }
    if (at < stretches()) return false;
    pass = 2;
    at = stretches();
    st = {};
    return false;
  }
  if (pass == 2) {
    // Backward from the end over each stretch's forward outputs, made again
    // from its state: those of the stretch before are made while the
    // backward pass runs through this one, two chains side by side.
    if (cur.empty()) {
      cur.resize(block);
      next.resize(block);
      State f = fwd[at - 1];
      dc_forward(s, edge(at - 1), edge(at), mean, r, f, cur.data());
    }
    for (size_t done = 0; at > 0 && done < budget; --at) {
      const size_t k = at - 1, len = edge(k + 1) - edge(k);
      back[k] = st;
      size_t i = 0;
      if (k > 0) {
        const size_t lo = edge(k - 1), prev = edge(k) - lo, both = std::min(len, prev);
        State f = fwd[k - 1];
        for (; i < both; i++) {
          next[i] = dc_step(f.x, f.y, double(s[lo + i]) - mean, r);
          (void)dc_step(st.x, st.y, cur[len - 1 - i], r);
        }
        for (size_t j = both; j < prev; j++) next[j] = dc_step(f.x, f.y, double(s[lo + j]) - mean, r);
      }
      for (; i < len; i++) (void)dc_step(st.x, st.y, cur[len - 1 - i], r);
      std::swap(cur, next);
      done += len;
    }
    if (at > 0) return false;
    std::vector<double>().swap(cur);
    std::vector<double>().swap(next);
    pass = 3;
  }
  return true;
}

void DcPlan::make(const float* s, size_t k, float* out, double* work) const {
  const size_t lo = edge(k), hi = edge(k + 1);
  State f = fwd[k], b = back[k];
  dc_forward(s, lo, hi, mean, r, f, work);
  for (size_t i = hi - lo; i-- > 0;) out[i] = float(dc_step(b.x, b.y, work[i], r));
}

std::optional<float> normalize_gain(float peak, float level_db) {
  if (!(peak > 1e-6f)) return std::nullopt;
  return db_to_gain(level_db) / peak;
}

size_t apply(Buffer& buf, size_t a, size_t b, uint8_t code, float x) {
  size_t len = buf.len();
  size_t lo = std::min(std::min(a, b), len);
  size_t hi = std::min(std::max(a, b), len);
  if (lo == hi) return lo;
  if (code >= OP_COUNT) return hi;
  for (const Plane& p : buf.chans)
    if (p.size() < hi) fatal("buffer plane shorter than its range");
  size_t n = hi - lo;

  if (code == OP_REVERSE) {
    for (Plane& p : buf.chans) std::reverse(p.begin() + lo, p.begin() + hi);
    return hi;
  }
  if (is_per_frame(code)) {
    float peak = 0.0f;
    if (code == OP_NORMALIZE)  // the peak search is half the work, the gain the other half
      for_blocks(buf, lo, hi, 0, 0.5, [&peak](float* s, size_t m) { peak = num::fmax_nan(peak, range_peak(s, m)); });
    const PerFrame op = *per_frame(code, x, peak);
    if (op.kind == PerFrame::Keep) return hi;
    // Each block is a stretch of the range (the fades count frames from lo).
    for_blocks(buf, lo, hi, code == OP_NORMALIZE ? 0.5 : 0.0, 1, [&](float* s, size_t m, size_t at) {
      op.run(s - at, n, at, at + m, s);
    });
    return hi;
  }

  switch (code) {
    case OP_HIGH_PASS: {
      float w = -(6.2831855f * x) / float(std::max<uint32_t>(buf.rate, 1));
      float c = std::exp(w);
      for (Plane& p : buf.chans) high_pass(p.data() + lo, n, c);
      break;
    }
    case OP_REMOVE_DC:
      for (Plane& p : buf.chans) remove_dc(p.data() + lo, n, buf.rate);
      break;
    case OP_SMOOTH:
      for (Plane& p : buf.chans) smooth(p.data() + lo, n);
      break;
    case OP_CHANGE_SPEED:
      return change_speed(buf, lo, hi, x);
  }
  return hi;
}

Buffer remove_ranges(const Buffer& buf, const std::vector<std::pair<size_t, size_t>>& ranges) {
  return remove_ranges(buf.chans.data(), buf.chans.size(), buf.rate, ranges);
}

Buffer remove_ranges(const Plane* chans, size_t count, uint32_t rate,
                     const std::vector<std::pair<size_t, size_t>>& ranges) {
  size_t len = count ? chans[0].size() : 0;
  std::vector<std::pair<size_t, size_t>> keep;
  size_t cursor = 0;
  for (auto [s, e] : ranges) {
    if (cursor < s) keep.push_back({cursor, s});
    cursor = std::max(cursor, e);
  }
  if (count && cursor < len) keep.push_back({cursor, len});

  Buffer out;
  out.rate = rate;
  out.chans.assign(std::max<size_t>(count, 1), Plane{});
  size_t total = 0;
  for (auto [s, e] : keep) total += std::min(len, std::max(s, e)) - std::min(len, std::min(s, e));
  for (Plane& p : out.chans) p.reserve(total);
  size_t fade_max = std::max<size_t>(rate / 200, 1);
  size_t done = 0;
  for (auto [s, e] : keep) {
    if (!progress::report(done, total)) return out;
    size_t lo = std::min(len, std::min(s, e));
    size_t hi = std::min(len, std::max(s, e));
    size_t n = hi - lo;
    for (size_t c = 0; c < count; c++) {
      Plane& p = out.chans[c];
      const size_t at = p.size();
      p.insert(p.end(), chans[c].begin() + std::ptrdiff_t(lo), chans[c].begin() + std::ptrdiff_t(hi));
      if (n > 1) {
        size_t f = std::min(fade_max, n / 2);
        for (size_t j = 0; j < f; j++) {
          float g = float(j) / float(f);
          p[at + j] *= g;
          p[at + n - 1 - j] *= g;
        }
      }
    }
    done += n;
  }
  return out;
}

}  // namespace audio
