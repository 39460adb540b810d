/*
 * Computes neural network layers (linear, normalisation, convolution, attention) on a pool of
 * threads. The layers cut their work into tasks for Pool::run, directly or through for_range, and
 * the calling thread works as worker 0 beside the others. With few input rows, linear and
 * attention use the vector kernels; with more they use BLAS matrix products. A pool holds the
 * state of a single region, so separate threads must not start regions on it at the same time.
 * Scratch memory belongs to a worker and is reused by its next task.
 */
#include "speech/engine/nn.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <cblas.h>

namespace nn {

int set_threads(int n) {
  // OpenBLAS's own workers would spin against the pool's; it runs in the caller.
  openblas_set_num_threads(1);
  return std::clamp(n, 1, 64);
}

// ---- pool -------------------------------------------------------------------

namespace {
// True in a worker for its whole life, and in the caller while it takes tasks. Pool::run then goes
// inline, since a nested region would overwrite the job and ticket of the one in progress.
thread_local bool t_in_pool = false;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

// A region is claimed task by task through one word holding its generation, task
// count and next index, so a worker that wakes late finds the region over instead
// of holding it up, and can never run a task of a region it did not see start.
struct Pool::Impl {
  // The two 22-bit fields leave 20 bits of the word for the generation.
  static constexpr int kIdxBits = 22, kCountBits = 22;
  static constexpr uint64_t kIdxMask = (uint64_t(1) << kIdxBits) - 1;
  static constexpr uint64_t kCountMask = (uint64_t(1) << kCountBits) - 1;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable wake, finished;
  std::atomic<uint64_t> gen{0};     // bumps once per region (and at shutdown)
  std::atomic<uint64_t> ticket{0};  // gen | count | next index
  std::atomic<size_t> done{0};
  // Points at the caller's function, which stays alive because run returns only after the last
  // task is done.
  const std::function<void(size_t, int)>* job = nullptr;
  std::atomic<bool> stop{false};
  std::vector<std::vector<float>> scratch;
  std::array<std::vector<float>, Pool::kBuffers> buffers;

  static uint64_t pack(uint64_t g, uint64_t count) {
    return (g << (kIdxBits + kCountBits)) | (count << kIdxBits);
  }

  // Claims and runs tasks until region g has none left. Adding 1 to the whole ticket advances just
  // the index: it is below the count, so it cannot carry into the next field.
  void work(uint64_t g, int id) {
    for (;;) {
      uint64_t t = ticket.load(std::memory_order_acquire);
      size_t idx, count;
      for (;;) {
        if ((t >> (kIdxBits + kCountBits)) != (g & ((uint64_t(1) << 20) - 1))) return;
        idx = size_t(t & kIdxMask);
        count = size_t((t >> kIdxBits) & kCountMask);
        if (idx >= count) return;
        // A failed exchange reloads t, so the generation and index are tested again before another
        // try.
        if (ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) break;
      }
      (*job)(idx, id);
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
        // Taking the lock keeps this notice from falling between the caller's test of done and its
        // sleep, where it would be lost.
        std::lock_guard lk(mu);
        finished.notify_all();
      }
    }
  }

  void loop(int id) {
    t_in_pool = true;
    uint64_t seen = 0;
    for (;;) {
      // A short spin catches the next region of a layer; then sleep.
      bool got = false;
      for (int s = 0; s < 4000; s++) {
        if (gen.load(std::memory_order_acquire) != seen) {
          got = true;
          break;
        }
        cpu_relax();
      }
      if (!got) {
        std::unique_lock lk(mu);
        // run and the destructor change gen under mu, so a change cannot slip in between this test
        // and the sleep.
        wake.wait(lk, [&] { return stop.load() || gen.load(std::memory_order_acquire) != seen; });
      }
      // stop is set before gen is raised, so a worker that leaves its spin because of the shutdown
      // sees it here.
      if (stop.load()) return;
      seen = gen.load(std::memory_order_acquire);
      work(seen, id);
    }
  }
};

// The caller counts as one of the n_ workers: Pool(4) starts three threads, with ids 1 to 3.
// Scratch gets its final number of slots before any thread runs.
Pool::Pool(int threads) : n_(std::clamp(threads, 1, 64)), impl_(new Impl) {
  set_threads(n_);
  impl_->scratch.resize(size_t(n_));
  for (int i = 1; i < n_; i++) impl_->threads.emplace_back([this, i] { impl_->loop(i); });
}

Pool::~Pool() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stop.store(true);
    // Raising gen ends the spin of workers that are not asleep; the notice below reaches the
    // sleeping ones.
    impl_->gen.fetch_add(1, std::memory_order_release);
  }
  impl_->wake.notify_all();
  for (auto& t : impl_->threads) t.join();
}

void Pool::run(size_t n, const std::function<void(size_t, int)>& f) {
  if (n == 0) return;
  // Runs inline when there is nobody to share with, in a nested call, or when the count does not
  // fit its 22 bits (over 4194303).
  if (n_ == 1 || n == 1 || t_in_pool || n > Impl::kCountMask) {
    for (size_t i = 0; i < n; i++) f(i, 0);
    return;
  }
  Impl& p = *impl_;
  uint64_t g;
  {
    std::lock_guard lk(p.mu);
    // The job and the cleared counter must be in place before the ticket is released, since a
    // worker may claim a task as soon as it reads the new ticket. gen comes last, so a worker that
    // sees it also finds the matching ticket.
    p.job = &f;
    p.done.store(0, std::memory_order_relaxed);
    g = p.gen.load(std::memory_order_relaxed) + 1;
    p.ticket.store(Impl::pack(g & ((uint64_t(1) << 20) - 1), n), std::memory_order_release);
    p.gen.store(g, std::memory_order_release);
  }
  p.wake.notify_all();
  t_in_pool = true;
  p.work(g, 0);
  t_in_pool = false;
  // Short regions end within this spin, which saves a sleep and a wake-up; longer ones wait on the
  // condition variable.
  for (int s = 0; s < 20000 && p.done.load(std::memory_order_acquire) != n; s++) cpu_relax();
  if (p.done.load(std::memory_order_acquire) != n) {
    std::unique_lock lk(p.mu);
    p.finished.wait(lk, [&] { return p.done.load(std::memory_order_acquire) == n; });
  }
}

// Contents are left over from earlier use, and a larger request by the same worker can move the
// memory, so a task should ask once for its whole need.
float* Pool::scratch(int worker, size_t n) {
  std::vector<float>& b = impl_->scratch[size_t(std::clamp(worker, 0, n_ - 1))];
  if (b.size() < n) b.resize(n);
  return b.data();
}

std::vector<float>& Pool::buffer(size_t slot) { return impl_->buffers.at(slot); }

// Uses at most one chunk per worker and avoids chunks under the grain when n allows it. With n =
// 100, grain 32 and 8 workers there are 3 chunks of step 34: 0 to 34, 34 to 68 and 68 to 100.
void Pool::for_range(size_t n, size_t grain, const std::function<void(size_t, size_t)>& f) {
  grain = std::max<size_t>(grain, 1);
  const size_t chunks = std::max<size_t>(1, std::min<size_t>(size_t(n_), n / grain));
  const size_t step = (n + chunks - 1) / chunks;
  run(chunks, [&](size_t c, int) {
    const size_t b = c * step, e = std::min(n, b + step);
    // Rounding the step up can leave a last chunk empty: 5 items in 4 chunks have step 2, and the
    // fourth would start at 6.
    if (b < e) f(b, e);
  });
}

void parallel_for(int threads, size_t n, const std::function<void(size_t, size_t)>& f) {
  threads = std::max(1, std::min<int>(threads, int(std::min<size_t>(n, 64))));
  if (threads <= 1) {
    if (n) f(0, n);
    return;
  }
  // Threads are started and joined within this one call, so frequent callers do better with a Pool
  // of their own.
  Pool pool(threads);
  pool.for_range(n, 1, f);
}

// ---- layers -----------------------------------------------------------------

namespace {

void add_bias(float* y, size_t t0, size_t t1, int out, const float* b) {
  for (size_t t = t0; t < t1; t++) {
    float* r = y + t * size_t(out);
    for (int o = 0; o < out; o++) r[o] += b[o];
  }
}

// Rows this few are products with a vector: read each weight once for them all.
constexpr int kMatvecRows = 4;

// Splits the outputs rather than the rows: a task covers weight rows o0 to o1 for all T inputs.
// W16 is used when given, otherwise W32; b may be null in the calls from linear.
void linear_rows(Pool& pool, const float* x, int T, int in, const float* W32,
                 const uint16_t* W16, const float* b, int out, float* y, bool acc) {
  const Kernels& k = kernels();
  // Each task reads about 64 KB of weights: enough to pay for handing it out, small
  // enough that the products of a decoder step spread over eight workers.
  const size_t bytes = size_t(in) * (W16 ? 2 : 4);
  // For in = 1024 in f16 a weight row takes 2048 bytes, so a task gets 32 outputs. The step is a
  // multiple of 16 and at least 16.
  const size_t step = std::max<size_t>(16, ((size_t(64) << 10) / bytes + 15) / 16 * 16);
  const size_t chunks = (size_t(out) + step - 1) / step;
  pool.run(chunks, [&](size_t c, int) {
    const size_t o0 = c * step, o1 = std::min<size_t>(size_t(out), o0 + step);
    if (W16)
      k.matvec_f16_b(W16, size_t(in), o0, o1, x, size_t(in), T, y, size_t(out), b, acc);
    else
      k.matvec_f32_b(W32, size_t(in), o0, o1, x, size_t(in), T, y, size_t(out), b, acc);
  });
}

}  // namespace

void linear(Pool& pool, const float* x, int T, int in, const float* W, const float* b, int out,
            float* y, bool acc) {
  if (T <= kMatvecRows) return linear_rows(pool, x, T, in, W, nullptr, b, out, y, acc);
  // Row blocks of at least 32, one product per worker, each in the worker's thread.
  pool.for_range(size_t(T), 32, [&](size_t t0, size_t t1) {
    // W holds one row of in weights per output, hence the transpose. With acc false, beta is 0 and
    // the old contents of y do not matter.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(t1 - t0), out, in, 1.0f,
                x + t0 * size_t(in), in, W, in, acc ? 1.0f : 0.0f, y + t0 * size_t(out), out);
    if (b) add_bias(y, t0, t1, out, b);
  });
}

void linear(Pool& pool, const float* x, int T, int in, const Weight& W, const float* b, int out,
            float* y, bool acc) {
  // Half-precision weights serve small row counts, and larger ones too when there is no f32 copy
  // for the matrix product.
  if (!W.h.empty() && (T <= kMatvecRows || W.f.empty()))
    return linear_rows(pool, x, T, in, nullptr, W.h.data(), b, out, y, acc);
  linear(pool, x, T, in, W.f.data(), b, out, y, acc);
}

void linear(const float* x, int T, int in, const float* W, const float* b, int out, float* y) {
  Pool one(1);
  linear(one, x, T, in, W, b, out, y);
}

// Normalises rows in place, with the variance divided by n: a row of 1 and 3 has mean 2 and
// variance 1, so it becomes about -1 and 1 before w and b apply. The sums are kept in double to
// limit rounding error, and eps keeps a constant row from dividing by zero.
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

void layer_norm(Pool& pool, float* x, int T, int n, const float* w, const float* b, float eps) {
  pool.for_range(size_t(T), 16, [&](size_t t0, size_t t1) {
    layer_norm(x + t0 * size_t(n), int(t1 - t0), n, w, b, eps);
  });
}

void gelu(Pool& pool, float* x, size_t n) {
  const Kernels& k = kernels();
  pool.for_range(n, 16384, [&](size_t b, size_t e) { k.gelu(x + b, e - b); });
}

void conv1d_k3(Pool& pool, const float* x, int T_in, int C_in, const float* W, const float* b,
               int C_out, int stride, float* y) {
  std::vector<float> col;
  conv1d_k3(pool, x, T_in, C_in, W, b, C_out, stride, y, col);
}

// Turns the convolution into a linear layer: each output frame becomes a row of its three input
// frames, and W is applied to those rows. Stride 2 turns 3000 frames into 1500. col is the
// caller's, so its memory can be reused between calls.
void conv1d_k3(Pool& pool, const float* x, int T_in, int C_in, const float* W, const float* b,
               int C_out, int stride, float* y, std::vector<float>& col) {
  const int T_out = (T_in - 1) / stride + 1;
  const size_t K = size_t(C_in) * 3;
  col.resize(size_t(T_out) * K);
  pool.for_range(size_t(T_out), 64, [&](size_t t0, size_t t1) {
    for (size_t t = t0; t < t1; t++) {
      float* c = col.data() + t * K;
      for (int k = 0; k < 3; k++) {
        // The window is centred on t * stride, so frame 0 reads -1, 0 and 1, and frames outside
        // the input count as zeros. The three taps of a channel lie side by side, as the weights
        // must too.
        const int src = int(t) * stride + k - 1;
        if (src < 0 || src >= T_in) {
          for (int ch = 0; ch < C_in; ch++) c[size_t(ch) * 3 + size_t(k)] = 0.0f;
        } else {
          const float* s = x + size_t(src) * size_t(C_in);
          for (int ch = 0; ch < C_in; ch++) c[size_t(ch) * 3 + size_t(k)] = s[ch];
        }
      }
    }
  });
  linear(pool, col.data(), T_out, int(K), W, b, C_out, y);
}

void conv1d_k3(const float* x, int T_in, int C_in, const float* W, const float* b, int C_out,
               int stride, float* y) {
  Pool one(1);
  conv1d_k3(one, x, T_in, C_in, W, b, C_out, stride, y);
}

void softmax(float* x, int n) { kernels().softmax(x, size_t(std::max(n, 0))); }

// Heads are 64 floats wide and lie side by side in rows of n floats, head h starting at h * 64.
// Tasks write separate heads or rows of out, so they need no locking.
void attention(Pool& pool, const float* q, int Tq, const float* k, const float* v, int Tk, int n,
               int n_head, bool causal, int q_pos0, float* out) {
  constexpr int d = 64;
  constexpr float scale = 0.125f;  // 1/sqrt(64)
  const Kernels& K = kernels();
  // A causal query sees itself and what came before: with q_pos0 = 10, row 0 sees 11 keys, or Tk
  // if that is fewer.
  auto visible = [&](int i) { return causal ? std::clamp(q_pos0 + i + 1, 0, Tk) : Tk; };
  if (Tq <= kMatvecRows) {
    // A query row or a few: products straight over the cached keys and values, on
    // the workers only when there are enough keys to pay for it.
    const std::function<void(size_t, int)> one_row = [&](size_t task, int worker) {
      const int h = int(task) / Tq, i = int(task) % Tq;
      const size_t off = size_t(h) * d;
      const int lim = visible(i);
      float* o = out + size_t(i) * size_t(n) + off;
      // With no visible key there is nothing to average, so the output is zero.
      if (lim == 0) {
        std::fill(o, o + d, 0.0f);
        return;
      }
      // Straight over the keys and values in place, with no packing.
      K.attend_f32(q + size_t(i) * size_t(n) + off, k + off, v + off, size_t(n), size_t(lim),
                   pool.scratch(worker, size_t(lim)), o);
    };
    const size_t tasks = size_t(n_head) * size_t(Tq);
    // For one row and n = 512, 100 keys give 51200 and stay on this thread, while 300 give 153600
    // and go to the pool.
    if (size_t(Tk) * size_t(n) * size_t(Tq) < (size_t(128) << 10)) {
      for (size_t t = 0; t < tasks; t++) one_row(t, 0);
    } else {
      pool.run(tasks, one_row);
    }
    return;
  }
  // Every head and block of queries in one region; each task owns its score rows.
  // Blocks as tall as the workers allow (up to 512 rows), since each one repacks
  // the head's keys and values.
  const int want = std::max(1, (2 * pool.size() + n_head - 1) / n_head);
  // With 8 workers, 6 heads and 1500 queries, want is 3, 500 rows round up to 512, and the result
  // is 3 blocks per head, or 18 tasks.
  const int block = std::min(512, ((Tq + want - 1) / want + 15) / 16 * 16);
  const int blocks = (Tq + block - 1) / block;
  pool.run(size_t(n_head) * size_t(blocks), [&](size_t task, int worker) {
    const int h = int(task) / blocks, i0 = int(task) % blocks * block;
    const int rows = std::min(block, Tq - i0);
    const size_t off = size_t(h) * d;
    float* s = pool.scratch(worker, size_t(block) * size_t(Tk));
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, Tk, d, scale,
                q + size_t(i0) * size_t(n) + off, n, k + off, n, 0.0f, s, Tk);
    for (int r = 0; r < rows; r++) {
      float* row = s + size_t(r) * size_t(Tk);
      // Minus infinity becomes a weight of zero in the softmax, which hides later positions.
      for (int j = visible(i0 + r); j < Tk; j++) row[j] = -std::numeric_limits<float>::infinity();
      K.softmax(row, size_t(Tk));
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, d, Tk, 1.0f, s, Tk, v + off, n,
                0.0f, out + size_t(i0) * size_t(n) + off, n);
  });
}

void attention(const float* q, int Tq, const float* k, const float* v, int Tk, int n, int n_head,
               bool causal, int q_pos0, float* out, int threads) {
  Pool pool(threads);
  attention(pool, q, Tq, k, v, Tk, n, n_head, causal, q_pos0, out);
}

// Keys are stored in tiles of 16 positions, transposed so that one channel's 16 values are
// adjacent; values stay in position order. T = 20 makes two tiles, the second with 4 positions in
// use and 12 lanes of zeros.
void set_half_kv(Pool& pool, HalfKV& kv, const float* k, const float* v, int T, int n) {
  constexpr int d = 64, L = 16;
  kv.n_head = n / d;
  kv.T = T;
  kv.tiles = (T + L - 1) / L;
  kv.k.assign(size_t(kv.n_head) * size_t(kv.tiles) * d * L, 0);
  kv.v.resize(size_t(kv.n_head) * size_t(T) * d);
  const Kernels& K = kernels();
  pool.run(size_t(kv.n_head) * size_t(kv.tiles), [&](size_t task, int worker) {
    const int h = int(task) / kv.tiles, b = int(task) % kv.tiles;
    const int p0 = b * L, np = std::min(L, T - p0);
    // Transpose the tile's positions into lanes, then round it and its values.
    float* t = pool.scratch(worker, d * L);
    // Scratch still holds an earlier tile, so the lanes past T must be cleared.
    std::fill(t, t + d * L, 0.0f);
    for (int p = 0; p < np; p++) {
      const float* kr = k + size_t(p0 + p) * size_t(n) + size_t(h) * d;
      for (int c = 0; c < d; c++) t[c * L + p] = kr[c];
    }
    K.f32_to_f16(t, const_cast<uint16_t*>(kv.keys(h)) + size_t(b) * d * L, d * L);
    uint16_t* vo = kv.v.data() + (size_t(h) * size_t(T) + size_t(p0)) * d;
    for (int p = 0; p < np; p++)
      K.f32_to_f16(v + size_t(p0 + p) * size_t(n) + size_t(h) * d, vo + size_t(p) * d, d);
  });
}

// There is no causal mask here: a query attends to all T stored positions.
void attention(Pool& pool, const float* q, int Tq, const HalfKV& kv, int n, float* out) {
  constexpr int d = 64, L = 16;
  const Kernels& K = kernels();
  const int T = kv.T, padded = kv.tiles * L;
  if (Tq <= kMatvecRows) {
    pool.run(size_t(kv.n_head) * size_t(Tq), [&](size_t task, int worker) {
      const int h = int(task) / Tq, i = int(task) % Tq;
      const size_t off = size_t(h) * d;
      K.attend_f16(q + size_t(i) * size_t(n) + off, kv.keys(h), kv.values(h), size_t(T),
                   pool.scratch(worker, size_t(padded)), out + size_t(i) * size_t(n) + off);
    });
    return;
  }
  // Many query rows (a prompt): widen each head once and use the matrix products.
  pool.run(size_t(kv.n_head), [&](size_t task, int worker) {
    const int h = int(task);
    const size_t off = size_t(h) * d;
    // One request covers the widened keys, values and scores, because a second call would return
    // the same memory.
    float* kt = pool.scratch(worker, size_t(d) * padded + size_t(T) * d + size_t(Tq) * T);
    float* vf = kt + size_t(d) * padded;
    float* s = vf + size_t(T) * d;
    const uint16_t* kh = kv.keys(h);
    // Joins the tiles into one row per channel, padded floats long, so the product below needs no
    // transpose.
    for (int b = 0; b < kv.tiles; b++)
      for (int c = 0; c < d; c++)
        K.f16_to_f32(kh + (size_t(b) * d + size_t(c)) * L, kt + size_t(c) * padded + size_t(b) * L, L);
    K.f16_to_f32(kv.values(h), vf, size_t(T) * d);
    // Only T columns are multiplied, with padded as the stride, so the zero lanes never receive a
    // score.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, Tq, T, d, 0.125f, q + off, n, kt, padded,
                0.0f, s, T);
    for (int r = 0; r < Tq; r++) K.softmax(s + size_t(r) * size_t(T), size_t(T));
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, Tq, d, T, 1.0f, s, T, vf, d, 0.0f,
                out + off, n);
  });
}

}  // namespace nn
