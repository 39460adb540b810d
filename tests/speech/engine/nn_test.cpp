// The engine's vector kernels on every instruction set this CPU runs, against plain
// double-precision loops, and the worker pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "speech/engine/ggml_file.h"
#include "speech/engine/nn.h"

namespace {

// Each kernel test loops over the instruction sets that isas() reports and compares the output
// with a reference: a plain loop in double precision, the ggml half conversions, or the portable
// kernels bit for bit. Inputs come from generators with fixed seeds, so a failure repeats. The
// exp, softmax and gelu kernels overwrite their input, so a test keeps the original values
// wherever the reference needs them. The pool test stands apart: for several thread counts it
// counts how often each index runs, then checks range splitting and nested regions.
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<nn::Isa> isas() {
  std::vector<nn::Isa> v;
  for (nn::Isa i : {nn::Isa::portable, nn::Isa::avx2, nn::Isa::avx512})
    if (nn::isa_supported(i)) v.push_back(i);
  return v;
}

const char* name(nn::Isa i) {
  return i == nn::Isa::avx512 ? "avx512" : i == nn::Isa::avx2 ? "avx2" : "portable";
}

// Distance in representable floats (both finite, same sign or zero).
int64_t ulps(float a, float b) {
  int32_t ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  // Integer patterns of negative floats grow as the value falls, so they are mirrored below zero.
  // -0.0f has the pattern INT32_MIN and becomes 0, equal to +0.0f; the next float down becomes -1.
  if (ia < 0) ia = std::numeric_limits<int32_t>::min() - ia;
  if (ib < 0) ib = std::numeric_limits<int32_t>::min() - ib;
  // Widened first, because two values of opposite sign can lie further apart than an int32_t can
  // hold.
  return std::llabs(int64_t(ia) - int64_t(ib));
}

// Every length from 1 to 40 covers whole blocks, tails and both together.
const size_t kSizes[] = {1, 2, 7, 15, 16, 17, 31, 32, 33, 40, 100, 1500, 1501};

TEST(NnKernels, ExpWithinTwoUlpsEverywhere) {
  // The fixed values crowd the places where the result changes kind: it overflows just above
  // 88.72, turns denormal near -87.33 and rounds to zero just below -103.97. 0.34657359 is half of
  // ln 2, where x / ln 2 starts to round to another integer.
  std::vector<float> x = {-kInf, -1e30f, -200.0f, -104.0f, -103.97f, -103.2f, -100.0f, -87.4f,
                          -87.33f, -87.0f, -50.0f, -1.0f, -1e-8f, -0.0f, 0.0f, 1e-8f,
                          0.34657359f, -0.34657359f, 0.5f, 1.0f, 10.0f, 88.0f, 88.72f, 88.73f,
                          89.0f, 1000.0f, kInf, std::numeric_limits<float>::quiet_NaN()};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-104.0f, 88.8f);
  for (int i = 0; i < 200000; i++) x.push_back(u(rng));
  for (nn::Isa isa : isas()) {
    // The short lengths take the front of the list, which starts with -inf, so the y[0] check
    // below holds for each of them.
    for (size_t n : {x.size(), size_t(17), size_t(5)}) {
      std::vector<float> y(x.begin(), x.begin() + long(n));
      nn::kernels(isa).exp(y.data(), n);
      for (size_t i = 0; i < n; i++) {
        const float want = float(std::exp(double(x[i])));
        if (std::isnan(x[i])) {
          EXPECT_TRUE(std::isnan(y[i])) << name(isa);
        } else if (std::isinf(want)) {
          EXPECT_EQ(y[i], kInf) << name(isa) << " at " << x[i];
        } else {
          // Stops the test here, since ulps() is meaningless for an infinity or NaN.
          ASSERT_TRUE(std::isfinite(y[i])) << name(isa) << " at " << x[i];
          const int64_t e = ulps(y[i], want);
          EXPECT_LE(e, 2) << name(isa) << " exp(" << x[i] << ") = " << y[i] << " vs " << want;
        }
      }
      // The loop would let a denormal two steps above zero pass; exp(-inf) has to be exactly zero.
      EXPECT_EQ(y[0], 0.0f) << "exp(-inf)";
    }
  }
}

TEST(NnKernels, SoftmaxAndGeluMatchDoubleLoops) {
  std::mt19937 rng(4);
  std::normal_distribution<float> nd(0.0f, 4.0f);
  for (nn::Isa isa : isas()) {
    const nn::Kernels& k = nn::kernels(isa);
    for (size_t n : kSizes) {
      SCOPED_TRACE(testing::Message() << name(isa) << " n=" << n);
      std::vector<float> x(n);
      for (float& v : x) v = nd(rng);
      // The bound keeps index 1 valid and leaves some entry finite: at n = 7, entries 1 and 3 are
      // masked.
      if (n > 3) x[n / 2] = x[1] = -kInf;  // masked entries
      std::vector<float> s = x;
      k.softmax(s.data(), n);
      // With the maximum subtracted, each exponent is at most zero and the largest term is 1, so z
      // can neither overflow nor vanish.
      double mx = -1e300, z = 0;
      for (float v : x) mx = std::max(mx, double(v));
      for (float v : x) z += std::exp(double(v) - mx);
      for (size_t i = 0; i < n; i++) {
        const double want = std::exp(double(x[i]) - mx) / z;
        EXPECT_NEAR(s[i], want, 1e-6 * want + 1e-12) << i;
        if (x[i] == -kInf) EXPECT_EQ(s[i], 0.0f);
      }

      std::vector<float> g(n);
      // Indices 4, 13, 22 and so on get values from -30 to -24, where 1 + erf cancels to zero and
      // the result must vanish too.
      for (size_t i = 0; i < n; i++) g[i] = i % 9 == 4 ? -30.0f + float(i % 7) : nd(rng);
      std::vector<float> gin = g;
      k.gelu(g.data(), n);
      for (size_t i = 0; i < n; i++) {
        const double v = gin[i], want = 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
        EXPECT_NEAR(g[i], want, 1e-6 * std::max(1.0, std::fabs(want))) << gin[i];
      }
    }
    // A plain softmax gives NaN here, because -inf minus a maximum of -inf is undefined. The
    // kernel must return zeros instead.
    std::vector<float> all(33, -kInf);
    k.softmax(all.data(), all.size());
    for (float v : all) EXPECT_EQ(v, 0.0f) << name(isa);
  }
}

TEST(NnKernels, EverySetGivesTheSameBits) {
  std::mt19937 rng(6);
  std::normal_distribution<float> nd(0.0f, 5.0f);
  std::vector<float> x(1501);
  for (float& v : x) v = nd(rng);
  const nn::Kernels& p = nn::kernels(nn::Isa::portable);
  for (nn::Isa isa : isas()) {
    const nn::Kernels& k = nn::kernels(isa);
    for (auto f : {&nn::Kernels::exp, &nn::Kernels::gelu, &nn::Kernels::softmax}) {
      std::vector<float> a = x, b = x;
      (p.*f)(a.data(), a.size());
      (k.*f)(b.data(), b.size());
      // Comparing bytes also tells -0.0f from 0.0f, which a float comparison would not.
      EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * 4)) << name(isa);
    }
  }
}

TEST(NnKernels, MatvecAndHalfWideningMatchPlainLoops) {
  std::mt19937 rng(7);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  // Every half float widens exactly.
  std::vector<uint16_t> h(65536 + 17);
  // The cast wraps after 65535, so the last 17 entries repeat 0 to 16 and make the length no
  // multiple of a vector width.
  for (size_t i = 0; i < h.size(); i++) h[i] = uint16_t(i);
  for (nn::Isa isa : isas()) {
    std::vector<float> f(h.size());
    nn::kernels(isa).f16_to_f32(h.data(), f.data(), h.size());
    for (size_t i = 0; i < h.size(); i++) {
      const float want = ggml::f16_to_f32(h[i]);
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(f[i])) << i;
      } else {
        ASSERT_EQ(f[i], want) << name(isa) << " half " << i;
      }
    }
  }
  for (nn::Isa isa : isas()) {
    const nn::Kernels& k = nn::kernels(isa);
    for (size_t in : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(100), size_t(384)})
      for (int R : {1, 3, 4, 6}) {
        SCOPED_TRACE(testing::Message() << name(isa) << " in=" << in << " R=" << R);
        // The strides exceed the row lengths, so a kernel that assumes packed rows fails. Rows 5
        // to 68 are computed; 0 to 4, 69 and the two padding slots must stay untouched.
        const size_t out = 70, o0 = 5, o1 = 69, ldx = in + 3, ldy = out + 2;
        std::vector<float> W(out * in), x(size_t(R) * ldx);
        std::vector<uint16_t> Wh(W.size());
        for (size_t i = 0; i < W.size(); i++) {
          // The weights are rounded to half first, so both matvec kernels see equal values and
          // share one reference.
          Wh[i] = ggml::f32_to_f16(nd(rng));
          W[i] = ggml::f16_to_f32(Wh[i]);
        }
        for (float& v : x) v = nd(rng);
        for (int half = 0; half < 2; half++) {
          std::vector<float> y(size_t(R) * ldy, 7.0f);
          if (half)
            k.matvec_f16(Wh.data(), in, o0, o1, x.data(), ldx, R, y.data(), ldy);
          else
            k.matvec_f32(W.data(), in, o0, o1, x.data(), ldx, R, y.data(), ldy);
          for (int r = 0; r < R; r++)
            for (size_t o = 0; o < ldy; o++) {
              const float got = y[size_t(r) * ldy + o];
              if (o < o0 || o >= o1) {
                EXPECT_EQ(got, 7.0f) << "wrote outside its rows at " << o;
                continue;
              }
              double want = 0;
              for (size_t i = 0; i < in; i++) want += double(W[o * in + i]) * x[size_t(r) * ldx + i];
              // The allowance grows with the number of products summed: the last factor is 7 at in
              // = 384.
              EXPECT_NEAR(got, want, 1e-5 * std::max(1.0, std::fabs(want)) * (1 + in / 64.0));
            }
        }
      }
  }
}

TEST(NnPool, RunsEveryTaskOnceAcrossManyRegions) {
  for (int threads : {1, 2, 4, 7}) {
    nn::Pool pool(threads);
    EXPECT_EQ(pool.size(), threads);
    for (size_t n : {size_t(1), size_t(3), size_t(64), size_t(1000)})
      for (int rep = 0; rep < 200; rep++) {
        std::vector<std::atomic<int>> hits(n);
        std::atomic<bool> bad_worker{false};
        pool.run(n, [&](size_t i, int w) {
          hits[i]++;
          if (w < 0 || w >= threads) bad_worker = true;
        });
        // The counters are read straight after run(), so it must not return before the last task
        // is done.
        for (size_t i = 0; i < n; i++) ASSERT_EQ(hits[i].load(), 1) << threads << " " << n;
        ASSERT_FALSE(bad_worker.load());
      }
    // Ranges cover [0, n) once, in chunks of at least the grain; a region started from
    // inside a task runs inline instead of waiting on itself.
    std::vector<int> cover(1001, 0);
    // Counts failures of two kinds: a short range adds 1 and a nested region that missed a task
    // adds 1000, so the total tells them apart.
    std::atomic<int> small{0};
    pool.for_range(cover.size(), 100, [&](size_t b, size_t e) {
      if (e - b < 100) small++;
      for (size_t i = b; i < e; i++) cover[i]++;
      std::atomic<int> inner{0};
      pool.run(5, [&](size_t, int) { inner++; });
      if (inner != 5) small += 1000;
    });
    for (int c : cover) ASSERT_EQ(c, 1);
    EXPECT_EQ(small.load(), 0);
  }
}

}  // namespace
