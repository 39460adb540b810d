// Time stretch by waveform-similarity overlap-add, and pitch shift on top of it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "base/progress.h"
#include "core/dsp.h"
#include "core/numeric.h"

namespace dsp {

namespace {

typedef float v4 __attribute__((vector_size(16)));

inline v4 load4(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The even lanes of the eight samples at p: x[p], x[p + 2], x[p + 4], x[p + 6].
inline v4 even4(const float* p) {
  v4 a, b;
  std::memcpy(&a, p, sizeof a);
  std::memcpy(&b, p + 4, sizeof b);
  return __builtin_shufflevector(a, b, 0, 2, 4, 6);
}

// Scores candidates k = 0, 2, ... (count of them, from y) against the
// reference taken every fourth sample: score c sums ref[m] * y[2c + 4m] in
// increasing m. Four candidates side by side are every other sample, so they
// run in vector lanes from one unaligned pair of loads, which reads one
// sample past the last term used.
void score(const float* ref, size_t nref, const float* y, size_t count, float* out) {
  size_t c = 0;
  for (; c + 16 <= count; c += 16) {
    v4 s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
    const float* yc = y + 2 * c;
    for (size_t m = 0; m < nref; m++) {
      const float r = ref[m];
      const v4 rv = {r, r, r, r};
      const float* yy = yc + 4 * m;
      s0 += rv * even4(yy);
      s1 += rv * even4(yy + 8);
      s2 += rv * even4(yy + 16);
      s3 += rv * even4(yy + 24);
    }
    std::memcpy(out + c, &s0, 16);
    std::memcpy(out + c + 4, &s1, 16);
    std::memcpy(out + c + 8, &s2, 16);
    std::memcpy(out + c + 12, &s3, 16);
  }
  for (; c + 4 <= count; c += 4) {
    v4 s0 = {0, 0, 0, 0};
    for (size_t m = 0; m < nref; m++) {
      const float r = ref[m];
      const v4 rv = {r, r, r, r};
      s0 += rv * even4(y + 2 * c + 4 * m);
    }
    std::memcpy(out + c, &s0, 16);
  }
  for (; c < count; c++) {
    float s = 0;
    for (size_t m = 0; m < nref; m++) s += ref[m] * y[2 * c + 4 * m];
    out[c] = s;
  }
}

}  // namespace

audio::Plane wsola(std::span<const float> x, size_t n_win, float s) {
  const size_t n = x.size();
  const size_t N = n_win;
  if (N < 2 || n < 2 * N || std::fabs(s - 1.0f) < 0.0001f) return audio::Plane(x.begin(), x.end());

  // Capped so that g + 2N cannot wrap; an absurd stretch fails to allocate.
  const size_t g = std::min(num::sat_cast<size_t>(s * float(n)), std::numeric_limits<size_t>::max() / 8);
  audio::Plane out(g + 2 * N, 0.0f);

  std::vector<float> w(N);
  for (size_t i = 0; i < N; i++)
    w[i] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * float(i) / float(N));

  const size_t H = N / 2;
  const float a = num::fmax_nan(float(H) / s, 1.0f);
  const int64_t R = int64_t(N / 4);
  const int64_t L = int64_t(n - N);

  const size_t nref = (H + 3) / 4;
  std::vector<float> ref(nref);
  std::vector<float> scores(size_t(R) + 2);

  size_t prev = 0;
  for (size_t j = 0; j * H < g; j++) {
    const size_t o = j * H;
    // A stop leaves the rest silent; the caller throws the result away.
    if (j % 256 == 0 && !progress::report(o, g)) break;
    const int64_t nominal = num::to_i64(a * float(j));
    int64_t t = std::clamp<int64_t>(nominal, 0, L);
    if (j > 0) {
      const int64_t hi = std::min(nominal + R, L);
      int64_t lo = nominal - R;
      if (lo <= hi) {
        if (lo < 0) lo = 0;
        for (size_t m = 0; m < nref; m++) ref[m] = x[prev + H + 4 * m];
        const size_t count = size_t((hi - lo) / 2 + 1);
        if (scores.size() < count) scores.resize(count);
        // The last term used is below L + H = n - N + H, so the one sample
        // read past it is still inside x.
        score(ref.data(), nref, x.data() + lo, count, scores.data());
        float best = std::numeric_limits<float>::lowest();
        for (size_t c = 0; c < count; c++) {
          if (scores[c] > best) {
            best = scores[c];
            t = lo + int64_t(2 * c);
          }
        }
      }
    }
    const float* src = x.data() + t;
    float* od = out.data() + o;
    for (size_t i = 0; i < N; i++) od[i] += src[i] * w[i];
    prev = size_t(t);
  }

  // The window sum at p = jH + r: the windows of the segments covering p,
  // added in segment order as an accumulating array would add them. It
  // depends only on r once j reaches K, so it is tabled per r.
  const size_t K = (N - 1) / H;
  std::vector<float> pat((K + 1) * H);
  for (size_t jb = 0; jb <= K; jb++)
    for (size_t r = 0; r < H; r++) {
      float sum = 0;
      for (size_t k = jb + 1; k-- > 0;)
        if (r + k * H < N) sum += w[r + k * H];
      pat[jb * H + r] = sum;
    }
  for (size_t j = 0, p0 = 0; p0 < g; j++, p0 += H) {
    const float* ws = pat.data() + std::min(j, K) * H;
    const size_t m = std::min(H, g - p0);
    for (size_t r = 0; r < m; r++)
      if (ws[r] > 0.001f) out[p0 + r] /= ws[r];
  }
  out.resize(g);
  return out;
}

audio::Buffer time_pitch(audio::Buffer sound, bool speech, float factor, float semis) {
  const float p = std::exp2(semis / 12.0f);
  const float win = (speech ? 0.025f : 0.06f) * float(sound.rate);
  const size_t N = std::max<size_t>(num::sat_cast<size_t>(win), 256);
  const float s = factor * p;
  const double planes = double(std::max<size_t>(sound.chans.size(), 1));
  const bool resampled = std::fabs(p - 1.0f) >= 0.0001f;
  // The resampling pass is short beside the stretch.
  const double stretch_share = resampled ? 0.9 : 1.0;
  for (size_t c = 0; c < sound.chans.size(); c++) {
    const progress::Stage plane(stretch_share * double(c) / planes, stretch_share * double(c + 1) / planes);
    sound.chans[c] = wsola(sound.chans[c], N, s);
  }
  if (!resampled || progress::stopped()) return sound;
  const progress::Stage resampling(stretch_share, 1.0);

  const uint32_t rate = sound.rate;
  sound.rate = num::sat_cast<uint32_t>(p * float(rate));
  audio::Buffer out;
  out.rate = rate;
  out.chans = sound.resample(rate);
  (void)progress::report(1.0);
  return out;
}

}  // namespace dsp
