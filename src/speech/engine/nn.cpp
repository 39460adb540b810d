#include "speech/engine/nn.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include <cblas.h>

namespace nn {

int set_threads(int n) {
  n = std::clamp(n, 1, 8);
  openblas_set_num_threads(n);
  return n;
}

void linear(const float* x, int T, int in, const float* W, const float* b, int out, float* y) {
  if (T <= 2) {
    // A matrix product would repack the whole weight matrix for a row or two.
    for (int t = 0; t < T; t++)
      cblas_sgemv(CblasRowMajor, CblasNoTrans, out, in, 1.0f, W, in, x + size_t(t) * size_t(in),
                  1, 0.0f, y + size_t(t) * size_t(out), 1);
  } else {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, T, out, in, 1.0f, x, in, W, in, 0.0f, y,
                out);
  }
  if (b) {
    for (int t = 0; t < T; t++) {
      float* r = y + size_t(t) * size_t(out);
      for (int o = 0; o < out; o++) r[o] += b[o];
    }
  }
}

void layer_norm(float* x, int T, int n, const float* w, const float* b, float eps) {
  for (int t = 0; t < T; t++) {
    float* r = x + size_t(t) * size_t(n);
    double s = 0;
    for (int i = 0; i < n; i++) s += r[i];
    const float mean = float(s / n);
    double v = 0;
    for (int i = 0; i < n; i++) {
      const float d = r[i] - mean;
      v += double(d) * d;
    }
    const float inv = 1.0f / std::sqrt(float(v / n) + eps);
    for (int i = 0; i < n; i++) r[i] = (r[i] - mean) * inv * w[i] + b[i];
  }
}

void gelu(float* x, size_t n, int threads) {
  constexpr float k = 0.70710678118654752f;
  parallel_for(n < 65536 ? 1 : threads, n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; i++) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * k));
  });
}

void conv1d_k3(const float* x, int T_in, int C_in, const float* W, const float* b, int C_out,
               int stride, float* y) {
  const int T_out = (T_in - 1) / stride + 1;
  const size_t K = size_t(C_in) * 3;
  std::vector<float> col(size_t(T_out) * K);
  for (int t = 0; t < T_out; t++) {
    float* c = col.data() + size_t(t) * K;
    for (int k = 0; k < 3; k++) {
      const int src = t * stride + k - 1;
      if (src < 0 || src >= T_in) {
        for (int ch = 0; ch < C_in; ch++) c[size_t(ch) * 3 + size_t(k)] = 0.0f;
      } else {
        const float* s = x + size_t(src) * size_t(C_in);
        for (int ch = 0; ch < C_in; ch++) c[size_t(ch) * 3 + size_t(k)] = s[ch];
      }
    }
  }
  linear(col.data(), T_out, int(K), W, b, C_out, y);
}

void softmax(float* x, int n) {
  float m = -std::numeric_limits<float>::infinity();
  for (int i = 0; i < n; i++) m = std::max(m, x[i]);
  if (!std::isfinite(m)) {
    for (int i = 0; i < n; i++) x[i] = 0.0f;
    return;
  }
  double s = 0;
  for (int i = 0; i < n; i++) {
    x[i] = std::exp(x[i] - m);
    s += x[i];
  }
  const float inv = float(1.0 / s);
  for (int i = 0; i < n; i++) x[i] *= inv;
}

void attention(const float* q, int Tq, const float* k, const float* v, int Tk, int n, int n_head,
               bool causal, int q_pos0, float* out, int threads) {
  constexpr int d = 64;
  const float scale = 0.125f;  // 1/sqrt(64)
  std::vector<float> s(size_t(Tq) * size_t(Tk));
  for (int h = 0; h < n_head; h++) {
    const size_t off = size_t(h) * d;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, Tq, Tk, d, scale, q + off, n, k + off, n,
                0.0f, s.data(), Tk);
    const int par = size_t(Tq) * size_t(Tk) < 65536 ? 1 : threads;
    parallel_for(par, size_t(Tq), [&](size_t b, size_t e) {
      for (size_t i = b; i < e; i++) {
        float* r = s.data() + i * size_t(Tk);
        if (causal) {
          for (int j = std::max(0, q_pos0 + int(i) + 1); j < Tk; j++)
            r[j] = -std::numeric_limits<float>::infinity();
        }
        softmax(r, Tk);
      }
    });
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, Tq, d, Tk, 1.0f, s.data(), Tk, v + off,
                n, 0.0f, out + off, n);
  }
}

void parallel_for(int threads, size_t n, const std::function<void(size_t, size_t)>& f) {
  threads = std::max(1, std::min<int>(threads, int(std::min<size_t>(n, 64))));
  if (threads <= 1) {
    if (n) f(0, n);
    return;
  }
  std::vector<std::thread> pool;
  const size_t chunk = (n + size_t(threads) - 1) / size_t(threads);
  for (int i = 1; i < threads; i++) {
    const size_t b = size_t(i) * chunk, e = std::min(n, b + chunk);
    if (b < e) pool.emplace_back(f, b, e);
  }
  f(0, std::min(n, chunk));
  for (auto& t : pool) t.join();
}

}  // namespace nn
