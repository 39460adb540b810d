// Coloured noise and tone/sweep generators.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include "base/progress.h"
#include "core/dsp.h"
#include "core/numeric.h"

namespace dsp {

// Generates noise and tones, either as a whole buffer or as a stream whose fill closure carries
// the generator state from call to call. next() cuts a request to the frames left, has fill write
// them and advances the position, so frames come strictly in order. Noise is scaled to its peak:
// noise() measures the finished planes, while noise_stream() first runs copies of the generators
// to find the peaks, then replays from the same seeds. tone() drains a tone stream in one request.
const char* name(NoiseColor v) {
  switch (v) {
    case NoiseColor::Black: return "Black";
    case NoiseColor::White: return "White";
    case NoiseColor::Pink: return "Pink";
    case NoiseColor::Brown: return "Brown";
  }
  return "";
}

const char* name(Flavor v) {
  switch (v) {
    case Flavor::Sine: return "Sine";
    case Flavor::Square: return "Square";
    case Flavor::Triangle: return "Triangle";
    case Flavor::Sawtooth: return "Sawtooth";
  }
  return "";
}

const char* name(SweepShape v) {
  switch (v) {
    case SweepShape::Linear: return "Linear";
    case SweepShape::Exponential: return "Exponential";
    case SweepShape::Logarithmic: return "Logarithmic";
  }
  return "";
}

const char* name(Movement v) {
  switch (v) {
    case Movement::Up: return "Up";
    case Movement::UpDown: return "UpDown";
  }
  return "";
}

// Advances the caller's state in place; a zero state stays zero and gives -1 each time.
float xorshift_uniform(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  // The top 24 bits fit a float exactly, so the result lies in [-1, 1): 8388608 gives 0.
  return 2.0f * float(x >> 40) / 16777216.0f - 1.0f;
}

namespace {

size_t frames_for(float secs, uint32_t rate) {
  return num::sat_cast<size_t>(num::fmax_nan(secs, 0.0f) * float(rate));
}

// One channel's noise sample after sample, its generator and filters carried.
struct NoiseGen {
  NoiseColor color;
  bool gaussian;
  uint64_t x;
  float b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, v = 0;

  float source() {
    constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;
    if (!gaussian) return xorshift_uniform(x);
    const float u1 = xorshift_uniform(x);
    const float u2 = xorshift_uniform(x);
    // The uniform draw can be exactly -1, which would make this zero and the logarithm infinite.
    const float U1 = std::max(0.5f + 0.5f * u1, 0.000000001f);
    const float U2 = 0.5f + 0.5f * u2;
    // Box-Muller, using the cosine half only, so each Gaussian sample costs two draws. Dividing by
    // 3 puts three standard deviations at full scale; the clamp below catches the tails.
    const float s = std::sqrt(-2.0f * std::log(U1)) * std::cos(two_pi * U2) / 3.0f;
    return std::clamp(s, -1.0f, 1.0f);
  }
  float next() {
    switch (color) {
      case NoiseColor::Black: return 0.0f;
      case NoiseColor::White: return source();
      case NoiseColor::Pink: {
        const float s = source();
        b0 = 0.99886f * b0 + 0.0555179f * s;
        b1 = 0.99332f * b1 + 0.0750759f * s;
        b2 = 0.969f * b2 + 0.153852f * s;
        b3 = 0.8665f * b3 + 0.3104856f * s;
        b4 = 0.55f * b4 + 0.5329522f * s;
        b5 = -0.7616f * b5 - 0.016898f * s;
        const float o = 0.11f * (b0 + b1 + b2 + b3 + b4 + b5 + b6 + 0.5362f * s);
        // b6 is added before it is renewed, so it contributes the previous sample.
        b6 = 0.115926f * s;
        return o;
      }
      case NoiseColor::Brown:
        // A leaky sum: with sources within [-1, 1], v stays there too, where a plain sum would
        // drift.
        v = (v + 0.02f * source()) / 1.02f;
        return 3.5f * v;
    }
    return 0.0f;
  }
};

// Distinct channels get distinct states from one seed. Both noise paths use this, so they draw the
// same samples.
uint64_t channel_seed(uint64_t seed, size_t k) { return seed ^ (uint64_t(k) * 7919u + 2654435769u); }

}  // namespace

audio::Buffer noise(NoiseColor color, bool gaussian, uint32_t rate, size_t channels, uint64_t seed,
                    float amp, float secs) {
  const size_t n = frames_for(secs, rate);
  audio::Buffer b;
  b.rate = rate;
  b.chans.assign(std::max<size_t>(channels, 1), audio::Plane(n, 0.0f));
  for (size_t k = 0; k < b.chans.size(); k++) {
    audio::Plane& pl = b.chans[k];
    NoiseGen gen{color, gaussian, channel_seed(seed, k)};
    for (float& o : pl) o = gen.next();
    float peak = 0;
    for (float v : pl) peak = std::max(peak, std::fabs(v));
    // Each channel is scaled on its own; a silent one is left alone, which avoids dividing by
    // zero.
    if (peak > 0) {
      const float g = amp / peak;
      for (float& v : pl) v *= g;
    }
  }
  return b;
}

audio::Buffer next(GenStream& s, size_t n) {
  // The inner min stops the unsigned subtraction from wrapping once at has passed len. With len
  // 100 and at 90, a request for 64 gives 10.
  n = std::min(n, s.len - std::min(s.at, s.len));
  audio::Buffer out;
  out.rate = s.rate;
  out.chans.assign(std::max<size_t>(s.channels, 1), audio::Plane(n, 0.0f));
  if (n > 0 && s.fill) s.fill(n, out);
  s.at += n;
  return out;
}

GenStream noise_stream(NoiseColor color, bool gaussian, uint32_t rate, size_t channels, uint64_t seed,
                       float amp, float secs) {
  GenStream s;
  s.rate = rate;
  s.channels = std::max<size_t>(channels, 1);
  s.len = frames_for(secs, rate);
  std::vector<NoiseGen> gens;
  for (size_t k = 0; k < s.channels; k++) gens.push_back({color, gaussian, channel_seed(seed, k)});
  // Each channel's peak, channels side by side on up to one thread per core;
  // this thread asks whether to stop for all.
  std::vector<float> peaks(s.channels, 0.0f);
  std::atomic<bool> quit{false};
  auto scan = [&](size_t k, bool here) {
    // Scans a copy, so gens[k] is still at its start when fill replays it.
    NoiseGen gen = gens[k];
    float peak = 0;
    for (size_t i = 0; i < s.len; i++) {
      peak = std::max(peak, std::fabs(gen.next()));
      // White noise never goes past full scale: no later sample can be louder.
      if (color == NoiseColor::White && peak >= 1.0f) break;
      // Checked every 65536 samples. Only the calling thread reports progress; the others see a
      // stop through quit and keep the peak found so far.
      if ((i & 0xffff) == 0xffff) {
        if (here && !progress::report(i, s.len)) quit = true;
        if (quit) break;
      }
    }
    peaks[k] = peak;
  };
  {
    // hardware_concurrency may return 0, hence the inner max.
    const size_t threads = std::min<size_t>(s.channels, std::max(1u, std::thread::hardware_concurrency()));
    auto part = [&](size_t t) {
      // Strides over the channels: with 5 channels and 2 threads, one takes 0, 2 and 4, the other
      // 1 and 3.
      for (size_t k = t; k < s.channels; k += threads) scan(k, t == 0);
    };
    // The jthreads join at the end of this scope, so every peak is written before the gains are
    // worked out.
    std::vector<std::jthread> others;
    for (size_t t = 1; t < threads; t++) others.emplace_back(part, t);
    part(0);
  }
  std::vector<float> gains;
  for (float peak : peaks) gains.push_back(peak > 0 ? amp / peak : 0.0f);
  s.fill = [gens = std::move(gens), gains = std::move(gains)](size_t n, audio::Buffer& out) mutable {
    for (size_t k = 0; k < out.chans.size(); k++) {
      audio::Plane& pl = out.chans[k];
      for (size_t i = 0; i < n; i++) pl[i] = gens[k].next();
      // A silent plane stays as it came.
      if (gains[k] > 0)
        for (float& v : pl) v *= gains[k];
    }
  };
  return s;
}

GenStream tone_stream(const ToneSpec& spec, uint32_t rate, size_t channels, float amp, float secs) {
  GenStream s;
  s.rate = rate;
  s.channels = std::max<size_t>(channels, 1);
  const size_t n = s.len = frames_for(secs, rate);
  const float rf = float(rate);
  // The borders' fades: their first and last m frames.
  const size_t m = spec.fade_borders ? std::min(num::sat_cast<size_t>(rf * 0.005f), n / 2) : 0;
  // Phase and frame index live in the closure, so the wave runs on unbroken between requests of
  // any size.
  s.fill = [spec, n, m, rf, amp, ph = 0.0f, i = size_t(0)](size_t cnt, audio::Buffer& out) mutable {
    constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;
    const float a = num::fmax_nan(spec.start_hz, 1.0f);
    const float b = num::fmax_nan(spec.end_hz, 1.0f);
    audio::Plane& pl = out.chans[0];
    for (size_t j = 0; j < cnt; j++, i++) {
      const float t = float(i) / float(n);
      // UpDown folds time into a rise and fall: t of 0.25, 0.5 and 0.75 give 0.5, 1 and 0.5.
      float p = spec.movement == Movement::UpDown ? 1.0f - std::fabs(2.0f * t - 1.0f) : t;
      if (spec.shape == SweepShape::Exponential)
        p = p * p;
      else if (spec.shape == SweepShape::Logarithmic)
        p = std::sqrt(p);
      // From 100 to 1600 Hz, halfway is 400 on the log scale and 850 on the linear one. The log
      // form needs the floored a and b, as it divides by a.
      const float f = spec.log_scale ? a * std::pow(b / a, p) : spec.start_hz + (spec.end_hz - spec.start_hz) * p;
      // Adding up phase, not multiplying time by frequency, avoids jumps while f changes; dropping
      // whole turns keeps the float precise.
      ph = ph + f / rf;
      ph = ph - std::trunc(ph);
      float w;
      switch (spec.flavor) {
        case Flavor::Square: w = ph < 0.5f ? 1.0f : -1.0f; break;
        case Flavor::Triangle: w = 1.0f - 4.0f * std::fabs(ph - 0.5f); break;
        case Flavor::Sawtooth: w = 2.0f * ph - 1.0f; break;
        default: w = std::sin(two_pi * ph); break;
      }
      float v = amp * w;
      // k is the distance to the nearer border inside a fade, else m. With n 1000 and m 240,
      // frames 0 and 999 give 0, while 239 and 760 give 239. When m is 0 the test below fails, so
      // nothing is divided by it.
      const size_t k = i < m ? i : i >= n - m ? n - 1 - i : m;
      if (k < m) v *= std::sin(std::numbers::pi_v<float> / 2.0f * float(k) / float(m));
      pl[j] = v;
    }
    for (size_t c = 1; c < out.chans.size(); c++) out.chans[c] = pl;
  };
  return s;
}

audio::Buffer tone(const ToneSpec& spec, uint32_t rate, size_t channels, float amp, float secs) {
  GenStream s = tone_stream(spec, rate, channels, amp, secs);
  return next(s, s.len);
}

}  // namespace dsp
