/*
 * Finds beats and tempo in a range of sound. detect drives the work: onsets turns samples into two
 * envelopes of spectral rise, tempo picks a beat period from the autocorrelation, track places
 * beats along an envelope, and fit_period refines the period from those beats. Time changes unit
 * on the way, from sound frames to decimated samples (divide by step) to envelope frames (HOP
 * decimated samples each), and detect converts back only when it writes the result. Periods passed
 * between the helpers are in envelope frames.
 */
#include "speech/beats.h"

#include <algorithm>
#include <cmath>

#include "core/wave_fft.h"

namespace beats {

namespace {

constexpr float DECIM_RATE = 11025;
constexpr size_t FRAME = 1024;
constexpr size_t HOP = 128;

int64_t round_away(double v) { return int64_t(std::round(v)); }

// Subtracts a moving mean about one second wide, clips what falls below it to zero and scales the
// rest to an RMS of 1. Prefix sums make each mean a single subtraction. With fps 86.13 half is 43,
// so a frame in the middle is compared with 87 frames, and one near an end with fewer.
void normalise(std::vector<float>& v, float fps) {
  size_t n = v.size();
  if (n == 0) return;
  size_t half = size_t(int64_t(fps)) / 2;
  std::vector<double> pre(n + 1, 0.0);
  for (size_t i = 0; i < n; i++) pre[i + 1] = pre[i] + double(v[i]);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; i++) {
    // Subtracting min(i, half) keeps the unsigned index from wrapping near the start.
    size_t lo = i - std::min(i, half);
    size_t hi = std::min(n, i + half + 1);
    double mean = (pre[hi] - pre[lo]) / double(hi - lo);
    out[i] = std::max(float(double(v[i]) - mean), 0.0f);
  }
  double sq = 0;
  for (float x : out) sq += double(x) * double(x);
  float rms = float(std::sqrt(sq / double(n)));
  // A flat or silent envelope stays as it is, since dividing by an RMS near zero would blow it up.
  if (rms > 1e-9f)
    for (float& x : out) x /= rms;
  v = std::move(out);
}

// Least-squares beat period through tracked beat frames, counting a gap of
// about two periods as a skipped beat. The autocorrelation lag behind `period`
// is quantised to whole envelope frames (11.6 ms at 44.1 kHz, 0.7 BPM at 120),
// and its parabola recovers little of a sharp peak's fraction; a line through
// every beat of the sound is good to a small part of a frame. The fit may move
// the period only within the half frame the lag itself is unsure of.
double fit_period(const std::vector<uint64_t>& frames, double period) {
  // With fewer than 8 beats the given period is returned unchanged.
  if (frames.size() < 8) return period;
  std::vector<double> k(frames.size(), 0.0);
  // Gives each frame a beat number. With period 43, a gap of 87 rounds to 2 beats; a gap under
  // half a period would round to 0, so at least 1 is added to keep the numbers rising.
  for (size_t i = 1; i < frames.size(); i++)
    k[i] = k[i - 1] + std::max(1.0, std::round(double(frames[i] - frames[i - 1]) / period));
  double mk = 0, mt = 0;
  for (size_t i = 0; i < frames.size(); i++) mk += k[i], mt += double(frames[i]);
  mk /= double(frames.size());
  mt /= double(frames.size());
  // The slope of frame against beat number, taken about both means, is the period in envelope
  // frames.
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    sxy += (k[i] - mk) * (double(frames[i]) - mt);
    sxx += (k[i] - mk) * (k[i] - mk);
  }
  if (sxx <= 0) return period;
  double fit = sxy / sxx;
  return std::abs(fit - period) <= 0.5 ? fit : period;
}

}  // namespace

// Averages blocks of step samples over the channels, which mixes down and decimates at once, then
// sums the rises in log magnitude between successive FFT windows. An incomplete last block is
// dropped. The range must lie inside the channels; detect clamps it to the length of the first
// one.
Onsets onsets(const audio::Buffer& buf, uint64_t s, uint64_t e) {
  Onsets o;
  size_t chans = buf.chans.size();
  double q = double(buf.rate) / double(DECIM_RATE);
  // The decimation factor is whole, so the real rate can differ from DECIM_RATE: 48000 Hz gives
  // 4.35, step 4 and 12000 Hz. That is why fps and low_max are worked out from rd.
  o.step = uint32_t(std::max<int64_t>(round_away(q), 1));
  uint64_t step = o.step;
  std::vector<float> dec;
  if (chans > 0 && e > s) dec.reserve(size_t((e - s) / step));
  float div = float(step * chans);
  for (uint64_t b = s; chans > 0 && b + step <= e; b += step) {
    float sum = 0;
    for (size_t c = 0; c < chans; c++)
      for (uint64_t k = b; k < b + step; k++) sum += buf.chans[c][k];
    dec.push_back(sum / div);
  }
  float rd = float(buf.rate) / float(step);
  o.fps = rd / float(HOP);

  // Highest bin of the low band, at about 200 Hz. With rd 11025 this is ceil(18.58) = 19.
  size_t low_max = size_t(std::ceil(200.0f / rd * 1024.0f));
  std::vector<float> win(FRAME);
  for (size_t i = 0; i < FRAME; i++)
    win[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(FRAME)));
  std::vector<float> re(FRAME), im(FRAME), prev(FRAME / 2, 0.0f);
  size_t n = dec.size();
  if (n > FRAME) {
    size_t frames = (n - FRAME) / HOP + 1;
    o.full.reserve(frames);
    o.low.reserve(frames);
    for (size_t f = 0; f < frames; f++) {
      const float* x = dec.data() + f * HOP;
      for (size_t i = 0; i < FRAME; i++) re[i] = x[i] * win[i], im[i] = 0.0f;
      wave::fft(re.data(), im.data(), FRAME);
      float full = 0, low = 0;
      for (size_t k = 1; k < FRAME / 2; k++) {
        float m = std::log(1.0f + 100.0f * std::sqrt(re[k] * re[k] + im[k] * im[k]));
        float d = m - prev[k];
        prev[k] = m;
        // Only bins that grow louder count, so the decay of a note adds nothing.
        if (d > 0) {
          full += d;
          if (k <= low_max) low += d;
        }
      }
      // The first window is compared with zeros, so its whole spectrum would look like one huge
      // onset.
      if (f == 0) full = low = 0;
      o.full.push_back(full);
      o.low.push_back(low);
    }
  }
  normalise(o.full, o.fps);
  normalise(o.low, o.fps);
  return o;
}

// Scores the lags between 240 and 40 BPM; with fps 86.13 these are 21 to 130 frames. An envelope
// too short for that range gives the default tempo with confidence 0.
Tempo tempo(const std::vector<float>& x, float fps) {
  Tempo t;
  int64_t n = int64_t(x.size());
  int64_t lmin = std::max<int64_t>(int64_t(std::floor(fps * 60.0f / 240.0f)), 1);
  int64_t lmax = std::min<int64_t>(n - 1, int64_t(std::ceil(fps * 60.0f / 40.0f)));
  if (lmax <= lmin + 2) return t;
  // Lags run to four times lmax so that the multiples of a candidate can be looked up; A gives 0
  // beyond the end.
  int64_t lags = std::min<int64_t>(n - 1, 4 * lmax);
  std::vector<float> ac(size_t(lags + 1));
  for (int64_t tau = 0; tau <= lags; tau++) {
    double sum = 0;
    for (int64_t i = tau; i < n; i++) sum += double(x[size_t(i)] * x[size_t(i - tau)]);
    // Dividing by the overlap keeps long lags from scoring low merely for having fewer terms.
    ac[size_t(tau)] = float(sum / double(n - tau));
  }
  auto A = [&](int64_t m) { return m <= lags ? std::max(ac[size_t(m)], 0.0f) : 0.0f; };
  int64_t best = lmin;
  double best_score = -1;
  for (int64_t L = lmin; L <= lmax; L++) {
    double bpm = double(fps * 60.0f / float(L));
    double oct = std::log2(bpm / 120.0) / 0.7;
    // A true period also repeats at 2, 3 and 4 times its lag, so those add support. The bell curve
    // favours tempos near 120 BPM: at 60 or 240 the weight is about 0.36.
    double score = (double(A(L)) + 0.5 * A(2 * L) + 0.33 * A(3 * L) + 0.25 * A(4 * L)) *
                   std::exp(-0.5 * oct * oct);
    if (L == lmin || score > best_score) {
      best_score = score;
      best = L;
    }
  }
  double lag = double(best);
  // A parabola through the peak and its neighbours gives a fraction of a frame. Values 0.6, 1.0,
  // 0.8 shift the lag by about +0.17. At the ends of the range the whole lag is kept.
  if (best > lmin && best < lmax) {
    double y0 = ac[size_t(best - 1)], y1 = ac[size_t(best)], y2 = ac[size_t(best + 1)];
    double den = y0 - 2 * y1 + y2;
    if (std::abs(den) > 1e-12) lag = double(best) + std::clamp(0.5 * (y0 - y2) / den, -0.5, 0.5);
  }
  t.confidence = ac[0] > 1e-9f ? std::clamp(ac[size_t(best)] / ac[0], 0.0f, 1.0f) : 0.0f;
  t.bpm = float(double(fps) * 60.0 / lag);
  return t;
}

// Dynamic programming: score[i] is the best total of a beat chain ending at frame i, and pred[i]
// is the beat before it. The chain is read back from its end, then extended towards frame 0.
std::vector<uint64_t> track(const std::vector<float>& env, float period) {
  std::vector<uint64_t> out;
  int64_t n = int64_t(env.size());
  // Written as a negation so that a NaN period is refused too.
  if (n == 0 || !(period >= 1.0f)) return out;
  int64_t wmin = std::max<int64_t>(round_away(period / 2.0f), 1);
  int64_t wmax = round_away(2.0f * period);
  std::vector<float> score(static_cast<size_t>(n));
  std::vector<int64_t> pred(static_cast<size_t>(n), -1);
  for (int64_t i = 0; i < n; i++) {
    float best = 0;
    int64_t bj = -1;
    bool any = false;
    for (int64_t j = std::max<int64_t>(i - wmax, 0); j <= i - wmin; j++) {
      // The penalty depends on the ratio of gap to period, so half and double cost the same, about
      // 48.
      float l = std::log(float(i - j) / period);
      float v = score[size_t(j)] - 100.0f * l * l;
      if (!any || v > best) {
        best = v;
        bj = j;
        any = true;
      }
    }
    if (!any) best = 0;
    score[size_t(i)] = env[size_t(i)] + std::max(best, 0.0f);
    // When no earlier chain adds anything, a new one starts here, marked by -1.
    pred[size_t(i)] = best > 0 ? bj : -1;
  }
  // The last beat is sought within the final period; ties go to the later frame.
  int64_t from = std::min(std::max<int64_t>(n - round_away(period), 0), n - 1);
  int64_t last = from;
  for (int64_t i = from; i < n; i++)
    if (score[size_t(i)] >= score[size_t(last)]) last = i;
  std::vector<uint64_t> path;
  for (int64_t i = last; i >= 0; i = pred[size_t(i)]) path.push_back(uint64_t(i));
  std::reverse(path.begin(), path.end());

  std::vector<uint64_t> ext;
  int64_t first = int64_t(path.front());
  // Steps back one period at a time from the first beat and takes the strongest frame within a
  // tenth of a period, at least one frame either way.
  float t = float(first) - period;
  while (t >= 0) {
    int64_t c = round_away(t);
    int64_t r = int64_t(std::max(0.1f * period, 1.0f));
    int64_t lo = std::max<int64_t>(c - r, 0), hi = std::min(c + r, n - 1);
    int64_t pick = c;
    if (lo <= hi) {
      pick = lo;
      for (int64_t k = lo; k <= hi; k++)
        if (env[size_t(k)] >= env[size_t(pick)]) pick = k;
    }
    // Always move backwards, or a short period would search the same frame forever.
    if (pick >= first) pick = std::min(c, first - 1);
    if (pick < 0) break;
    ext.push_back(uint64_t(pick));
    first = pick;
    t = float(pick) - period;
  }
  std::reverse(ext.begin(), ext.end());
  for (uint64_t v : path) ext.push_back(v);
  for (uint64_t v : ext)
    if (out.empty() || out.back() != v) out.push_back(v);
  return out;
}

std::optional<Detection> detect(const audio::Buffer& buf, uint64_t start, uint64_t end,
                                std::optional<float> hint, uint8_t bpb_in) {
  if (buf.chans.empty()) return std::nullopt;
  uint64_t len = buf.chans[0].size();
  uint64_t s = std::min(start, len), e = std::min(end, len);
  // The start test comes first because e - s is unsigned and would wrap if the range began past
  // the end.
  if (start >= e || e - s < 2 * uint64_t(buf.rate)) return std::nullopt;
  Onsets o = onsets(buf, s, e);
  if (o.full.size() < 32) return std::nullopt;
  size_t n = o.full.size();

  Tempo t = tempo(o.full, o.fps);
  float bpm = t.bpm;
  // A fast tempo may be counting half beats. If alternate beats differ so much that the weaker set
  // has under 60% of the stronger set's strength, the tempo is halved, for example from 140 to 70.
  if (bpm > 130.0f && bpm / 2.0f >= 60.0f) {
    auto b = track(o.full, o.fps * 60.0f / bpm);
    if (b.size() >= 8) {
      double even = 0, odd = 0;
      for (size_t k = 0; k < b.size(); k++) {
        size_t lo = b[k] >= 2 ? size_t(b[k] - 2) : 0, hi = std::min(size_t(b[k] + 3), n);
        float ml = 0, mf = 0;
        for (size_t i = lo; i < hi; i++) ml = std::max(ml, o.low[i]), mf = std::max(mf, o.full[i]);
        double strength = double(ml) + 0.25 * double(mf);
        (k % 2 == 0 ? even : odd) += strength;
      }
      double big = std::max(even, odd), small = std::min(even, odd);
      if (big > 1e-6 && small / big < 0.6) bpm /= 2.0f;
    }
  }
  std::vector<float> comb(n);
  for (size_t i = 0; i < n; i++) comb[i] = o.low[i] + 0.5f * o.full[i];
  const bool hinted = hint && *hint >= 40.0f && *hint <= 480.0f;
  // A hint from 40 to 480 BPM is used as given, without refinement; one outside that range is
  // ignored.
  if (!hinted) {
    double period = double(o.fps) * 60.0 / double(bpm);
    bpm = float(double(o.fps) * 60.0 / fit_period(track(comb, float(period)), period));
  }
  float used = hinted ? *hint : bpm;
  const float period = o.fps * 60.0f / used;
  auto frames = track(comb, period);

  // A frame's flux is what its newest hop brought in: a sudden onset counts as
  // soon as it enters the window, a hop before the window's end, not when it
  // reaches the centre.
  auto at = [&](double frame) { return double(HOP) * frame + double(FRAME - HOP); };
  std::vector<double> times;  // decimated samples from the range start
  times.reserve(frames.size() + 1);
  // The path and its extension stop at frame 0, whose time is already most of a
  // window into the range; a beat due there (within the extension's reach)
  // goes at the range start.
  if (!frames.empty()) {
    double lead = at(double(frames[0]) - double(period));
    // Same reach as in track. With period 43 and a first beat at frame 34, the lead falls at -256,
    // within -512, so a beat is placed at 0.
    double reach = double(HOP) * double(int64_t(std::max(0.1f * period, 1.0f)));
    if (lead < at(0) && lead >= -reach) times.push_back(std::max(lead, 0.0));
  }
  // A beat added in front shifts times against frames by one, and the loop below must undo that
  // shift.
  const size_t lead_beats = times.size();
  for (uint64_t b : frames) times.push_back(at(double(b)));

  uint32_t bpb = bpb_in >= 2 ? bpb_in : 1;
  std::vector<double> phase_sum(bpb, 0.0);
  for (size_t k = lead_beats; k < times.size(); k++) {
    uint64_t b = frames[k - lead_beats];
    double v = (b < n ? double(o.low[b]) + 0.25 * double(o.full[b]) : 0.0);
    phase_sum[k % bpb] += v;
  }
  uint32_t phase = 0;
  // The bar position with the most summed strength becomes beat 1.
  for (uint32_t p = 0; p < bpb; p++)
    if (phase_sum[p] >= phase_sum[phase]) phase = p;

  Detection d;
  d.beats.reserve(times.size());
  uint64_t last = e == 0 ? 0 : e - 1;
  for (size_t k = 0; k < times.size(); k++) {
    uint64_t pos = std::min(s + uint64_t(std::llround(double(o.step) * times[k])), last);
    // With 4 beats per bar and phase 2, beats 0, 1, 2 get the numbers 3, 4, 1. Adding bpb first
    // keeps the unsigned difference from wrapping.
    uint8_t num = uint8_t((k + bpb - phase) % bpb + 1);
    d.beats.push_back({pos, num});
  }
  d.tempo = std::round(used * 10.0f) / 10.0f;
  d.confidence = t.confidence;
  return d;
}

}  // namespace beats
