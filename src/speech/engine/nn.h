// Layer primitives for the speech networks. Activations are row-major
// [positions × features]; a linear weight of (out, in) is row-major out × in, as
// the model files store it. Products go through BLAS; the rest are plain loops in f32.
#pragma once
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace nn {

// Sets the BLAS worker count (clamped to 1…8) and returns the count in use.
int set_threads(int n);

// y[T × out] = x[T × in] · Wᵀ + b (b may be empty).
void linear(const float* x, int T, int in, const float* W, const float* b, int out, float* y);

// In place, per row of n: (x − mean)/sqrt(var + eps)·w + b, population variance.
void layer_norm(float* x, int T, int n, const float* w, const float* b, float eps = 1e-5f);

// Erf form of GELU, in place.
void gelu(float* x, size_t n, int threads = 1);

// 1-D convolution, kernel 3, zero padding 1. Input [T_in × C_in] (positions as rows),
// weight index (o·C_in + c)·3 + k, output [T_out × C_out] with T_out = (T_in − 1)/stride + 1.
void conv1d_k3(const float* x, int T_in, int C_in, const float* W, const float* b, int C_out,
               int stride, float* y);

// Multi-head attention of 64-wide heads. q [Tq × n], k and v [Tk × n] (row strides n),
// out [Tq × n]. With `causal`, query i sees keys 0 … q_pos0 + i only.
void attention(const float* q, int Tq, const float* k, const float* v, int Tk, int n, int n_head,
               bool causal, int q_pos0, float* out, int threads = 1);

// In place softmax of one row; −inf entries get 0. An all −inf row becomes all 0.
void softmax(float* x, int n);

// Runs f(begin, end) over [0, n) in up to `threads` contiguous chunks.
void parallel_for(int threads, size_t n, const std::function<void(size_t, size_t)>& f);

}  // namespace nn
