// Log-mel spectrogram: centred 400-point STFT (hop 160, periodic Hann) of the audio
// followed by 30 s of silence, through the model's filters, log10, 8-decade floor.
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "speech/engine/nn.h"
#include "speech/engine/whisper_engine.h"

namespace whisper {

namespace {

constexpr int kFft = 400;
constexpr int kBins = 201;
using cd = std::complex<double>;

struct Tables {
  double cos_[kFft], sin_[kFft], hann[kFft];
  Tables() {
    for (int i = 0; i < kFft; i++) {
      const double a = 2.0 * std::numbers::pi * i / kFft;
      cos_[i] = std::cos(a);
      sin_[i] = std::sin(a);
      hann[i] = 0.5 - 0.5 * std::cos(a);
    }
  }
  // Reducing m modulo 400 lets one table serve every transform size; m must not be negative, or
  // the index would be too.
  cd w(int m) const { return {cos_[m % kFft], -sin_[m % kFft]}; }  // exp(−2πi·m/400)
};

// Radix-2 down to the odd length 25, then a direct DFT.
void fft(const Tables& tb, const cd* in, size_t stride, int N, cd* out) {
  // A transform of size N uses every step-th entry of the 400-point table, so N has to divide 400:
  // the sizes run 400, 200, 100, 50, 25.
  const int step = kFft / N;
  if (N % 2 == 1) {
    for (int k = 0; k < N; k++) {
      cd s = 0;
      for (int j = 0; j < N; j++) s += in[size_t(j) * stride] * tb.w(step * ((k * j) % N));
      out[k] = s;
    }
    return;
  }
  const int h = N / 2;
  // Doubling the stride picks the even samples for the first half of out and the odd ones for the
  // second, so in and out must not overlap.
  fft(tb, in, stride * 2, h, out);
  fft(tb, in + stride, stride * 2, h, out + h);
  for (int k = 0; k < h; k++) {
    const cd e = out[k], t = tb.w(step * k) * out[k + h];
    out[k] = e + t;
    out[k + h] = e - t;
  }
}

}  // namespace

Mel log_mel(std::span<const float> samples, std::span<const float> filters, int n_mel,
            int threads) {
  static const Tables tb;
  const size_t n = samples.size();
  Mel mel;
  mel.n_mel = n_mel;
  // For n = 16000 this gives 496000 / 160 = 3100 frames, and n_len_org, which leaves out the
  // silence, is 1 + 15800 / 160 = 99.
  mel.n_frames = int((n + 480000) / kHop);
  mel.n_len_org = int(1 + (int64_t(n) + 200 - 400) / kHop);
  // With too few filter weights the result carries its frame counts but no data.
  if (filters.size() < size_t(n_mel) * kBins) return mel;

  std::vector<float> buf(n + 480000 + kFft, 0.0f);
  const size_t front = std::min<size_t>(200, n > 0 ? n - 1 : 0);
  // Mirrors the start around sample 0, which sits at index 200: buf[199] gets samples[1]. Clips
  // under 201 samples leave zeros in front.
  for (size_t m = 0; m < front; m++) buf[199 - m] = samples[1 + m];
  std::copy(samples.begin(), samples.end(), buf.begin() + 200);

  const size_t F = size_t(mel.n_frames);
  std::vector<double> E(size_t(n_mel) * F);
  nn::parallel_for(F < 64 ? 1 : threads, F, [&](size_t b, size_t e) {
    cd in[kFft], out[kFft];
    double P[kBins];
    for (size_t f = b; f < e; f++) {
      const float* x = buf.data() + f * kHop;
      for (int i = 0; i < kFft; i++) in[i] = tb.hann[i] * double(x[i]);
      fft(tb, in, 1, kFft, out);
      for (int k = 0; k < kBins; k++) P[k] = std::norm(out[k]);
      for (int j = 0; j < n_mel; j++) {
        const float* w = filters.data() + size_t(j) * kBins;
        double s = 0;
        for (int k = 0; k < kBins; k++) s += double(w[k]) * P[k];
        // Each frame writes only its own column, so the threads need no lock.
        E[size_t(j) * F + f] = s;
      }
    }
  });
  mel.data.resize(E.size());
  float mx = -1e30f;
  for (size_t i = 0; i < E.size(); i++) {
    mel.data[i] = float(std::log10(std::max(E[i], 1e-10)));
    mx = std::max(mx, mel.data[i]);
  }
  // The floor hangs on the loudest value of the whole clip, hence a second pass. With mx = 2 it is
  // -6, and the results lie between -0.5 and 1.5.
  const float floor = mx - 8.0f;
  for (float& v : mel.data) v = (std::max(v, floor) + 4.0f) / 4.0f;
  return mel;
}

}  // namespace whisper
