/*
 * Splits audio into four stems by masking its short-time spectrum. Each channel is transformed,
 * the magnitudes are averaged over the channels, and running medians along time and along
 * frequency tell steady sound from bursts. From these come three masks, used on every channel
 * before the inverse transform; the fourth stem is what remains of the input. Analysis and
 * synthesis must use the same window, since the inverse divides by the sum of its squares. The job
 * wrapper runs all this in the background and reports progress under the job's lock.
 */
#include "speech/separate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/wave_fft.h"

namespace separate {

Window window() {
  // The factor is 1/2048, so w[0] is 0 and w[1024] is 1. Applied once in stft and once in istft,
  // the square root multiplies up to a full Hann window.
  Window w{};
  for (size_t k = 0; k < FFT; ++k)
    w[k] = std::sqrt(0.5f - 0.5f * std::cos(float(k) * 6.2831855f * 0.00048828125f));
  return w;
}

// Rounds n / 512 up and adds one: 0 samples give 1 frame, 512 give 2 and 513 give 3.
size_t frame_count(size_t n) { return (n + 511) / HOP + 1; }

Spectrogram stft(const std::vector<float>& x, const Window& w) {
  const size_t n = x.size(), t_count = frame_count(n);
  Spectrogram out(t_count);
  std::vector<float> re(FFT), im(FFT);
  for (size_t t = 0; t < t_count; ++t) {
    // Frame 0 covers samples -1024 to 1023. Positions outside the input read as zero, so the ends
    // need no separate padding.
    const int64_t base = int64_t(HOP * t) - int64_t(FFT / 2);
    for (size_t i = 0; i < FFT; ++i) {
      const int64_t p = base + int64_t(i);
      re[i] = (p >= 0 && p < int64_t(n)) ? x[size_t(p)] * w[i] : 0.0f;
      im[i] = 0.0f;
    }
    wave::fft(re.data(), im.data(), FFT);
    Frame& f = out[t];
    f.resize(BINS);
    for (size_t k = 0; k < BINS; ++k) f[k] = {re[k], im[k]};
  }
  return out;
}

std::vector<float> istft(const Spectrogram& frames, const Window& w, size_t length) {
  // The extra 2048 samples take the tails of the last frames and are cut off at the end; pow
  // gathers the squared window weight that fell on each sample.
  std::vector<float> sig(length + FFT, 0.0f), pow(length + FFT, 0.0f);
  std::vector<float> re(FFT), im(FFT);
  for (size_t t = 0; t < frames.size(); ++t) {
    const Frame& f = frames[t];
    if (f.size() < BINS) audio::fatal("separate::istft: frame shorter than 1025 bins");
    // The conjugate of the Hermitian spectrum through a forward transform: the
    // real inverse, once scaled by 1/2048.
    for (size_t k = 0; k < BINS; ++k) {
      re[k] = f[k].real();
      im[k] = -f[k].imag();
    }
    // Bins 1025 to 2047 mirror 1023 to 1 as conjugates, and conjugating again gives back f[k]
    // itself. Bins 0 and 1024 have no partner, so the loop leaves them out.
    for (size_t k = 1; k < BINS - 1; ++k) {
      re[FFT - k] = f[k].real();
      im[FFT - k] = f[k].imag();
    }
    wave::fft(re.data(), im.data(), FFT);
    const int64_t base = int64_t(HOP * t) - int64_t(FFT / 2);
    for (size_t i = 0; i < FFT; ++i) {
      const int64_t p = base + int64_t(i);
      if (p < 0 || p >= int64_t(length + FFT)) continue;
      sig[size_t(p)] += w[i] * (re[i] * 0.00048828125f);
      pow[size_t(p)] += w[i] * w[i];
    }
  }
  // Inside a long signal the squared windows add up to 2, near the ends to less, so each sample is
  // divided by its own sum. The threshold avoids dividing by almost nothing.
  for (size_t p = 0; p < length; ++p)
    if (pow[p] > 1e-6f) sig[p] /= pow[p];
  sig.resize(length);
  return sig;
}

namespace {
// Key whose signed order is the IEEE total order of the float.
inline int32_t total_key(float f) {
  int32_t i = std::bit_cast<int32_t>(f);
  // For negative floats this flips all bits but the sign, so a larger magnitude sorts lower;
  // positive ones stay as they are. NaN gets a fixed place too, which a plain < would not give
  // nth_element.
  return i ^ int32_t(uint32_t(i >> 31) >> 1);
}
}  // namespace

float median(std::vector<float>& v) {
  auto mid = v.begin() + ptrdiff_t(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end(),
                   [](float a, float b) { return total_key(a) < total_key(b); });
  return *mid;
}

std::array<audio::Buffer, 4> quick(const audio::Buffer& in, const Progress& progress) {
  const Window w = window();
  const size_t chans = in.channels(), n = in.len();
  std::vector<Spectrogram> spec(chans);
  for (size_t c = 0; c < chans; ++c) spec[c] = stft(in.chans[c], w);
  progress(0.2f);

  const size_t t_count = frame_count(n);
  const float cdiv = float(std::max<size_t>(chans, 1));
  std::vector<float> mag(t_count * BINS, 0.0f);
  for (size_t t = 0; t < t_count; ++t)
    for (size_t k = 0; k < BINS; ++k) {
      float s = 0;
      for (size_t c = 0; c < chans; ++c) s += std::abs(spec[c][t][k]);
      mag[t * BINS + k] = s / cdiv;
    }

  std::vector<float> harm(t_count * BINS, 0.0f), perc(t_count * BINS, 0.0f);
  std::vector<float> scratch;
  scratch.reserve(17);
  for (size_t t = 0; t < t_count; ++t) {
    // Up to 8 neighbours on each side, 17 values in all. The window shrinks at the edges: frame 0
    // uses frames 0 to 8 and takes the fifth smallest.
    const size_t u0 = t >= 8 ? t - 8 : 0, u1 = std::min(t + 9, t_count);
    for (size_t k = 0; k < BINS; ++k) {
      scratch.clear();
      for (size_t u = u0; u < u1; ++u) scratch.push_back(mag[u * BINS + k]);
      // A median along time keeps a held tone and drops a burst of a few frames; the one along
      // frequency below does the opposite.
      harm[t * BINS + k] = median(scratch);
      const size_t j0 = k >= 8 ? k - 8 : 0, j1 = std::min(k + 9, BINS);
      scratch.clear();
      for (size_t j = j0; j < j1; ++j) scratch.push_back(mag[t * BINS + j]);
      perc[t * BINS + k] = median(scratch);
    }
    if (t % 256 == 0) progress(float(t) / 2.0f / float(t_count) + 0.2f);
  }

  // Masks, shared by every channel.
  std::vector<float> mv(t_count * BINS), md(t_count * BINS), mb(t_count * BINS);
  const float rate = float(in.rate);
  for (size_t t = 0; t < t_count; ++t)
    for (size_t k = 0; k < BINS; ++k) {
      const size_t i = t * BINS + k;
      const float f = rate * float(k) * 0.00048828125f;
      // Linear fades: at 185 Hz bass is 65 / 130 = 0.5, at 150 Hz band is 30 / 60 = 0.5.
      const float bass = f < 120 ? 1.0f : f < 250 ? (250 - f) / 130 : 0.0f;
      const float band = f < 120    ? 0.0f
                         : f < 180  ? (f - 120) / 60
                         : f < 7000 ? 1.0f
                         : f < 10000 ? (10000 - f) / 3000
                                     : 0.0f;
      const float h = harm[i], p = perc[i];
      // Shares by energy: p = 3 and h = 1 give mp = 0.9 and mh = 0.1. The tiny term keeps a silent
      // bin from dividing zero by zero.
      const float mp = p * p / (h * h + p * p + 1e-12f), mh = 1 - mp;
      float vocal = mh * band;
      if (chans >= 2) {
        const std::complex<float> a = spec[0][t][k], d = spec[1][t][k];
        // Likeness of the first two channels: 1 when equal, 0 when out of phase or when one is
        // silent. The fourth power narrows it: a = 1 and d = 0.5 give 0.8, then about 0.41.
        const float c = 2 * std::max(a.real() * d.real() + a.imag() * d.imag(), 0.0f) /
                        (a.real() * a.real() + a.imag() * a.imag() + d.real() * d.real() +
                         d.imag() * d.imag() + 1e-12f);
        vocal *= c * c * c * c;
      }
      // The three masks never sum to more than 1, because the vocal and bass parts share mh
      // between them.
      mv[i] = vocal * (1 - bass);
      md[i] = mp;
      mb[i] = mh * bass;
    }
  harm = {};
  perc = {};
  mag = {};
  progress(0.8f);

  std::array<audio::Buffer, 4> out;
  for (auto& b : out) {
    b.rate = in.rate;
    b.chans.resize(chans);
  }
  const std::vector<float>* masks[3] = {&mv, &md, &mb};
  Spectrogram stem(t_count, Frame(BINS));
  for (size_t c = 0; c < chans; ++c) {
    for (size_t s = 0; s < 3; ++s) {
      const std::vector<float>& m = *masks[s];
      for (size_t t = 0; t < t_count; ++t)
        for (size_t k = 0; k < BINS; ++k) stem[t][k] = m[t * BINS + k] * spec[c][t][k];
      out[s].chans[c] = istft(stem, w, n);
    }
    // Only now can the spectrum go: the masks needed the first two channels together, and the
    // stems above needed this one.
    spec[c] = {};
    audio::Plane& other = out[3].chans[c];
    other.resize(n);
    // Subtracting in the time domain also puts into this stem whatever the transforms and masks
    // lost.
    for (size_t i = 0; i < n; ++i)
      other[i] = in.chans[c][i] - out[0].chans[c][i] - out[1].chans[c][i] - out[2].chans[c][i];
  }
  progress(1.0f);
  return out;
}

speech::result::Stems named_stems(const std::string& source, std::array<audio::Buffer, 4> bufs) {
  speech::result::Stems r;
  for (size_t i = 0; i < 4; ++i) {
    r.stems.emplace_back(fmt::format("{} - {}.wav", source, STEM_NAMES[i]), std::move(bufs[i]));
    r.kinds.push_back(uint8_t(i + 1));
  }
  return r;
}

speech::Job job(const audio::Buffer& buf, const std::string& name) {
  speech::Job j = speech::new_job("Separating the sources (built-in)…");
  // Captures copies, so the caller's buffer and name may go away while the job runs.
  speech::spawn(j, [j, buf, name]() {
    auto progress = [&j](float p) {
      std::lock_guard lk(j->mu);
      // std::min would pass a NaN first argument through, hence the test. The final 1.0 from quick
      // is stored as 0.99, so the value stays below 1 until finish is called.
      j->progress = std::isnan(p) ? 0.99f : std::min(p, 0.99f);
    };
    speech::finish(j, named_stems(name, quick(buf, progress)));
  });
  return j;
}

}  // namespace separate
