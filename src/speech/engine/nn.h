// Layer primitives for the speech networks. Activations are row-major
// [positions × features]; a linear weight of (out, in) is row-major out × in, as
// the model files store it. Products go through BLAS in the calling thread; the
// engine's own worker pool splits them, so BLAS never starts threads of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace nn {

// Puts BLAS in single-threaded mode (the pools do the splitting) and returns n
// clamped to 1 … 64, the worker count to use.
int set_threads(int n);

// A persistent set of worker threads; the calling thread works too, so a pool of
// size 1 has no threads. Not for use from inside its own tasks (those run inline).
class Pool {
 public:
  explicit Pool(int threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  int size() const { return n_; }
  // Runs f(task, worker) for every task in [0, n); worker is in [0, size()).
  void run(size_t n, const std::function<void(size_t, int)>& f);
  // Runs f(begin, end) over [0, n) in at most size() contiguous chunks of at least `grain`.
  void for_range(size_t n, size_t grain, const std::function<void(size_t, size_t)>& f);
  // A buffer of at least n floats for one worker's tasks, kept between calls so a
  // pass maps no fresh memory.
  float* scratch(int worker, size_t n);
  // Numbered buffers for the calling thread's layers, kept between calls likewise;
  // slot < kBuffers, and a reference stays valid for the pool's life.
  static constexpr size_t kBuffers = 8;
  std::vector<float>& buffer(size_t slot);

 private:
  struct Impl;
  int n_ = 1;
  std::unique_ptr<Impl> impl_;
};

// Kernels for one instruction set; every set gives the same bits.
struct Kernels {
  void (*exp)(float* x, size_t n);      // in place, within a few ulp
  void (*gelu)(float* x, size_t n);     // erf form, in place
  void (*softmax)(float* x, size_t n);  // in place; −inf gives 0, an all −inf row all 0
  // y[r·ldy + o] = Σ_i W[o·in + i]·x[r·ldx + i] for o in [o0, o1), r < R.
  void (*matvec_f32)(const float* W, size_t in, size_t o0, size_t o1, const float* x,
                     size_t ldx, int R, float* y, size_t ldy);
  void (*matvec_f16)(const uint16_t* W, size_t in, size_t o0, size_t o1, const float* x,
                     size_t ldx, int R, float* y, size_t ldy);
  void (*f16_to_f32)(const uint16_t* h, float* out, size_t n);
  // As matvec_*, then y += the sum when `acc`, then + b[o] when b is given.
  void (*matvec_f32_b)(const float* W, size_t in, size_t o0, size_t o1, const float* x,
                       size_t ldx, int R, float* y, size_t ldy, const float* b, bool acc);
  void (*matvec_f16_b)(const uint16_t* W, size_t in, size_t o0, size_t o1, const float* x,
                       size_t ldx, int R, float* y, size_t ldy, const float* b, bool acc);
  void (*f32_to_f16)(const float* x, uint16_t* h, size_t n);  // to nearest even
  // One 64-wide head of one query row: softmax(q·kᵀ/8)·v over T positions. Half keys
  // in tiles of 16 positions (64 × 16, position fastest), half values as rows of 64;
  // s is scratch for T rounded up to 16 floats.
  void (*attend_f16)(const float* q, const uint16_t* kt, const uint16_t* v, size_t T, float* s,
                     float* out);
  // The same over f32 keys and values at a row stride of ld; s holds T floats.
  void (*attend_f32)(const float* q, const float* k, const float* v, size_t ld, size_t T,
                     float* s, float* out);
};
enum class Isa { portable, avx2, avx512 };
bool isa_supported(Isa i);
const Kernels& kernels(Isa i);  // the portable set when `i` is not supported
Isa best_isa();
const Kernels& kernels();  // the best this CPU runs

// A weight matrix (out × in) in f32, and in f16 when the file stored it so; products
// with a row or a few read the f16 form (half the bytes), larger ones use f32.
struct Weight {
  std::vector<float> f;
  std::vector<uint16_t> h;
  const float* f32() const { return f.empty() ? nullptr : f.data(); }
};

// y[T × out] = x[T × in] · Wᵀ + b (b may be null); with `acc`, y += instead.
void linear(Pool& pool, const float* x, int T, int in, const float* W, const float* b, int out,
            float* y, bool acc = false);
void linear(Pool& pool, const float* x, int T, int in, const Weight& W, const float* b, int out,
            float* y, bool acc = false);
// Single-threaded form.
void linear(const float* x, int T, int in, const float* W, const float* b, int out, float* y);

// In place, per row of n: (x − mean)/sqrt(var + eps)·w + b, population variance.
void layer_norm(float* x, int T, int n, const float* w, const float* b, float eps = 1e-5f);
void layer_norm(Pool& pool, float* x, int T, int n, const float* w, const float* b,
                float eps = 1e-5f);

// Erf form of GELU, in place.
void gelu(Pool& pool, float* x, size_t n);

// 1-D convolution, kernel 3, zero padding 1. Input [T_in × C_in] (positions as rows),
// weight index (o·C_in + c)·3 + k, output [T_out × C_out] with T_out = (T_in − 1)/stride + 1.
void conv1d_k3(const float* x, int T_in, int C_in, const float* W, const float* b, int C_out,
               int stride, float* y);
void conv1d_k3(Pool& pool, const float* x, int T_in, int C_in, const float* W, const float* b,
               int C_out, int stride, float* y);
// With the caller's buffer for the unfolded input.
void conv1d_k3(Pool& pool, const float* x, int T_in, int C_in, const float* W, const float* b,
               int C_out, int stride, float* y, std::vector<float>& col);

// Multi-head attention of 64-wide heads. q [Tq × n], k and v [Tk × n] (row strides n),
// out [Tq × n]. With `causal`, query i sees keys 0 … q_pos0 + i only. All heads run
// in one parallel region.
void attention(Pool& pool, const float* q, int Tq, const float* k, const float* v, int Tk, int n,
               int n_head, bool causal, int q_pos0, float* out);
void attention(const float* q, int Tq, const float* k, const float* v, int Tk, int n, int n_head,
               bool causal, int q_pos0, float* out, int threads = 1);

// Keys and values of a fixed source (the encoder's output) in half floats, head by
// head, laid out for attend_f16: half the bytes a decoder step reads.
struct HalfKV {
  int n_head = 0, T = 0, tiles = 0;
  std::vector<uint16_t> k, v;  // per head: tiles·64·16 keys, T·64 values
  const uint16_t* keys(int h) const { return k.data() + size_t(h) * size_t(tiles) * 64 * 16; }
  const uint16_t* values(int h) const { return v.data() + size_t(h) * size_t(T) * 64; }
};
// From keys and values [T × n] (row stride n), rounded to nearest even.
void set_half_kv(Pool& pool, HalfKV& kv, const float* k, const float* v, int T, int n);
// Attention of q [Tq × n] over all of kv (no mask), out [Tq × n].
void attention(Pool& pool, const float* q, int Tq, const HalfKV& kv, int n, float* out);

// In place softmax of one row; −inf entries get 0. An all −inf row becomes all 0.
void softmax(float* x, int n);

// Runs f(begin, end) over [0, n) in up to `threads` contiguous chunks on a pool
// made for the call (for work done once per call, such as the spectrogram).
void parallel_for(int threads, size_t n, const std::function<void(size_t, size_t)>& f);

}  // namespace nn
