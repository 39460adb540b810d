// The BLAS-backed layers and the whole encoder and decoder against a plain
// double-precision computation written out here.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "../model_builder.h"
#include "speech/engine/ggml_file.h"
#include "speech/engine/nn.h"
#include "speech/engine/whisper_engine.h"

namespace {

using Mat = std::vector<double>;  // row-major T × n

// Computes y = Wx + b for each row of x. W is row-major out × in, so output o reads the run of
// weights starting at o * in. A null b means no bias, as the key projections need.
Mat lin(const Mat& x, int T, int in, const std::vector<float>& W, const std::vector<float>* b,
        int out) {
  Mat y(size_t(T * out));
  for (int t = 0; t < T; t++)
    for (int o = 0; o < out; o++) {
      double s = b ? (*b)[size_t(o)] : 0.0;
      for (int i = 0; i < in; i++) s += x[size_t(t * in + i)] * W[size_t(o * in + i)];
      y[size_t(t * out + o)] = s;
    }
  return y;
}

// Normalises each row in place. The variance divides by n, not n - 1, and 1e-5 is added inside the
// root, so a row of equal values gives b instead of a division by zero.
void ln(Mat& x, int T, int n, const std::vector<float>& w, const std::vector<float>& b) {
  for (int t = 0; t < T; t++) {
    double mu = 0, var = 0;
    for (int i = 0; i < n; i++) mu += x[size_t(t * n + i)];
    mu /= n;
    for (int i = 0; i < n; i++) var += std::pow(x[size_t(t * n + i)] - mu, 2);
    var /= n;
    for (int i = 0; i < n; i++)
      x[size_t(t * n + i)] = (x[size_t(t * n + i)] - mu) / std::sqrt(var + 1e-5) * w[size_t(i)] + b[size_t(i)];
  }
}

// The exact form through erf, not the tanh approximation: 1 becomes 0.5 * (1 + 0.6827) = 0.8413.
void gelu(Mat& x) {
  for (double& v : x) v = 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
}

// Keys k_pos0 … for queries at positions q_pos0 …; causal hides later keys.
Mat attn(const Mat& q, int Tq, const Mat& k, const Mat& v, int Tk, int n, bool causal, int q_pos0) {
  // Heads are fixed at 64 values wide, so n must be a multiple of 64; n = 128 gives two heads.
  // Each head reads and writes its own 64-value slice of the rows.
  Mat out(size_t(Tq * n), 0.0);
  for (int h = 0; h < n / 64; h++)
    for (int i = 0; i < Tq; i++) {
      std::vector<double> s(static_cast<size_t>(Tk));
      double mx = -1e300;
      // The query in row i stands at position q_pos0 + i and may see keys up to and including that
      // position. With q_pos0 = 3, row 0 sees four keys, 0 to 3.
      const int lim = causal ? std::min(Tk, q_pos0 + i + 1) : Tk;
      for (int j = 0; j < lim; j++) {
        double d = 0;
        for (int c = 0; c < 64; c++) d += q[size_t(i * n + h * 64 + c)] * k[size_t(j * n + h * 64 + c)];
        // The scale is the square root of the head width, sqrt(64) = 8.
        s[size_t(j)] = d / 8.0;
        mx = std::max(mx, s[size_t(j)]);
      }
      // Subtracting the largest score before exp makes the largest term exp(0) = 1, so nothing
      // overflows and z is at least 1. Scores past lim are left out of the sum, which equals a
      // weight of zero.
      double z = 0;
      for (int j = 0; j < lim; j++) z += (s[size_t(j)] = std::exp(s[size_t(j)] - mx));
      for (int j = 0; j < lim; j++)
        for (int c = 0; c < 64; c++)
          out[size_t(i * n + h * 64 + c)] += s[size_t(j)] / z * v[size_t(j * n + h * 64 + c)];
    }
  return out;
}

Mat conv3(const Mat& x, int T, int C, const std::vector<float>& W, const std::vector<float>& b,
          int O, int stride) {
  // With kernel 3 and one zero frame of padding on both sides, stride 1 keeps the length and
  // stride 2 halves it, rounding up: 7 frames give 6 / 2 + 1 = 4, and 3000 give 1500.
  const int To = (T - 1) / stride + 1;
  Mat y(size_t(To * O));
  for (int t = 0; t < To; t++)
    for (int o = 0; o < O; o++) {
      double s = b[size_t(o)];
      for (int c = 0; c < C; c++)
        for (int k = 0; k < 3; k++) {
          // The kernel is centred on frame t * stride. Taps that fall before the first or after
          // the last frame are skipped, which has the effect of zero padding.
          const int src = t * stride + k - 1;
          if (src >= 0 && src < T) s += x[size_t(src * C + c)] * W[size_t((o * C + c) * 3 + k)];
        }
      y[size_t(t * O + o)] = s;
    }
  return y;
}

// The error is absolute while the wanted value is within ±1 and relative beyond that, so large
// logits are not held to an absolute bound finer than float precision. One failure is reported,
// for the worst element, instead of one per element.
template <typename A, typename B>
void expect_close(const A& got, const B& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); i++) {
    const double e = std::fabs(double(got[i]) - double(want[i])) / std::max(1.0, std::fabs(double(want[i])));
    if (e > worst) worst = e, at = i;
  }
  EXPECT_LE(worst, tol) << what << " at " << at << ": " << got[at] << " vs " << want[at];
}

// Draws advance the caller's generator, so the data depends on the order of calls: adding or
// moving a call changes the input of everything drawn after it in that test.
std::vector<float> randv(size_t n, std::mt19937& rng, float s = 1.0f) {
  std::normal_distribution<float> nd(0, s);
  std::vector<float> v(n);
  for (float& x : v) x = nd(rng);
  return v;
}

TEST(SpeechLayers, MatchPlainLoops) {
  std::mt19937 rng(5);
  const int T = 7, n = 128, out = 96;
  auto x = randv(size_t(T * n), rng), W = randv(size_t(out * n), rng, 0.1f), b = randv(size_t(out), rng);
  Mat xd(x.begin(), x.end());
  std::vector<float> y(size_t(T * out));
  nn::linear(x.data(), T, n, W.data(), b.data(), out, y.data());
  expect_close(y, lin(xd, T, n, W, &b, out), 1e-5, "linear");

  auto w = randv(size_t(n), rng), bb = randv(size_t(n), rng);
  auto xl = x;
  nn::layer_norm(xl.data(), T, n, w.data(), bb.data());
  Mat xr = xd;
  ln(xr, T, n, w, bb);
  expect_close(xl, xr, 1e-5, "layer norm");

  for (int stride : {1, 2}) {
    auto Wc = randv(size_t(out * n * 3), rng, 0.05f);
    const int To = (T - 1) / stride + 1;
    std::vector<float> yc(size_t(To * out));
    nn::conv1d_k3(x.data(), T, n, Wc.data(), b.data(), out, stride, yc.data());
    expect_close(yc, conv3(xd, T, n, Wc, b, out, stride), 1e-5, "conv");
  }

  // Attention, two heads; causal with queries at positions 3 … 6 over 7 keys.
  auto q = randv(size_t(4 * n), rng), k = randv(size_t(T * n), rng), v = randv(size_t(T * n), rng);
  // Four query rows at positions 3 to 6 with the causal flag see 4, 5, 6 and 7 of the seven keys,
  // so both a partial and a full view are covered.
  std::vector<float> o(size_t(4 * n));
  for (bool causal : {false, true}) {
    nn::attention(q.data(), 4, k.data(), v.data(), T, n, 2, causal, 3, o.data(), 3);
    expect_close(o, attn(Mat(q.begin(), q.end()), 4, Mat(k.begin(), k.end()), Mat(v.begin(), v.end()), T, n, causal, 3), 1e-5,
                 causal ? "causal attention" : "attention");
  }
}

// The pooled forms: products of a few rows read f16 weights, larger ones split rows;
// attention of a few query rows loops over the keys, larger ones run per block.
TEST(SpeechLayers, PooledFormsMatchPlainLoops) {
  std::mt19937 rng(9);
  nn::Pool pool(4);
  const int n = 128, out = 200;
  nn::Weight w;
  w.f = randv(size_t(out * n), rng, 0.1f);
  // The float weights are first rounded to values a half float can hold, so w.f and w.h describe
  // the same matrix. Otherwise a path that reads w.h would differ from the reference by the
  // rounding error.
  for (float& v : w.f) v = ggml::f16_to_f32(ggml::f32_to_f16(v));
  for (float v : w.f) w.h.push_back(ggml::f32_to_f16(v));
  const auto b = randv(size_t(out), rng);
  for (int T : {1, 3, 4, 5, 37}) {
    SCOPED_TRACE(T);
    auto x = randv(size_t(T * n), rng);
    const Mat want = lin(Mat(x.begin(), x.end()), T, n, w.f, &b, out);
    // y2 starts at 0.5 because the last argument of the second call asks linear to add to its
    // output. The expected result is therefore the plain product plus 0.5; overwriting would miss
    // by exactly that.
    std::vector<float> y(size_t(T * out)), y2(size_t(T * out), 0.5f);
    nn::linear(pool, x.data(), T, n, w, b.data(), out, y.data());
    expect_close(y, want, 1e-5, "pooled linear");
    nn::linear(pool, x.data(), T, n, w.f.data(), b.data(), out, y2.data(), true);
    Mat want2 = want;
    for (double& v : want2) v += 0.5;
    expect_close(y2, want2, 1e-5, "accumulating linear");
  }
  const int Tk = 150;
  auto k = randv(size_t(Tk * n), rng), v = randv(size_t(Tk * n), rng);
  for (int Tq : {1, 4, 70}) {
    for (bool causal : {false, true}) {
      // Causal queries are the last Tq positions, as if the keys before them came from a cache.
      // For Tq = 4 they stand at 146 to 149, and the first one sees 147 of the 150 keys.
      const int pos0 = causal ? Tk - Tq : 0;
      auto q = randv(size_t(Tq * n), rng);
      std::vector<float> o(size_t(Tq * n));
      nn::attention(pool, q.data(), Tq, k.data(), v.data(), Tk, n, 2, causal, pos0, o.data());
      expect_close(o, attn(Mat(q.begin(), q.end()), Tq, Mat(k.begin(), k.end()), Mat(v.begin(), v.end()), Tk, n, causal, pos0), 1e-5,
                   "pooled attention");
    }
  }
}

// Keys and values kept in half floats: rounded to nearest even on every instruction
// set, and attention over them matches the plain loops on the rounded values, for one
// query row, a few, and a prompt's worth, with a key count that is no multiple of 16.
TEST(SpeechLayers, HalfKeysAndValues) {
  std::mt19937 rng(21);
  std::vector<float> x = randv(4000, rng, 3.0f);
  // Edge cases of half precision: signed zeros, values in or below the subnormal range, the
  // overflow border (65519 rounds to 65504, 65520 to infinity) and ties. 1.00048828125 lies midway
  // between 1 and the next half and goes to the even 1; 2049 goes to 2048. With these, x has 4012
  // values, no multiple of 16, so a vector loop's tail is reached too.
  for (float e : {0.0f, -0.0f, 1e-8f, -3e-7f, 6.1e-5f, 65504.0f, 65519.0f, 65520.0f, 1e6f,
                  1.00048828125f, 1.00146484375f, 2049.0f})
    x.push_back(e);
  for (nn::Isa isa : {nn::Isa::portable, nn::Isa::avx2, nn::Isa::avx512}) {
    // Kernels for an instruction set the processor lacks would stop the test with an illegal
    // instruction.
    if (!nn::isa_supported(isa)) continue;
    std::vector<uint16_t> h(x.size());
    nn::kernels(isa).f32_to_f16(x.data(), h.data(), x.size());
    for (size_t i = 0; i < x.size(); i++)
      ASSERT_EQ(h[i], ggml::f32_to_f16(x[i])) << int(isa) << " " << x[i];
  }

  const int n = 128, Tk = 150;
  auto k = randv(size_t(Tk * n), rng), v = randv(size_t(Tk * n), rng);
  // The reference must use the rounded keys and values: half rounding alone can shift a value by
  // about 5e-4 of its size, far more than the 1e-5 tolerance.
  Mat kr(k.size()), vr(v.size());
  for (size_t i = 0; i < k.size(); i++) {
    kr[i] = ggml::f16_to_f32(ggml::f32_to_f16(k[i]));
    vr[i] = ggml::f16_to_f32(ggml::f32_to_f16(v[i]));
  }
  for (int threads : {1, 3}) {
    nn::Pool pool(threads);
    nn::HalfKV kv;
    nn::set_half_kv(pool, kv, k.data(), v.data(), Tk, n);
    for (int Tq : {1, 4, 70}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << Tq << " rows");
      auto q = randv(size_t(Tq * n), rng);
      // The output is filled with 9 so that a row left unwritten, or added to instead of
      // overwritten, shows up as a large error.
      std::vector<float> o(size_t(Tq * n), 9.0f);
      nn::attention(pool, q.data(), Tq, kv, n, o.data());
      expect_close(o, attn(Mat(q.begin(), q.end()), Tq, kr, vr, Tk, n, false, 0), 1e-5,
                   "half attention");
    }
  }
}

// One small model serves the whole suite, because building and loading it is costly next to a
// single test. The tests treat it as read-only and keep what changes in their own caches. 128
// values over 2 heads keep the head width of 64 that attn assumes, and two decoder layers make the
// second depend on the first one's output.
struct Net : ::testing::Test {
  static void SetUpTestSuite() {
    testmodel::Dims d;
    d.n_state = 128;
    d.n_head = 2;
    d.n_audio_layer = 1;
    d.n_text_layer = 2;
    built = new testmodel::Built(testmodel::build(d, true, 7));
    auto m = whisper::load_model_from_bytes(built->bytes);
    ASSERT_TRUE(m.ok()) << m.error();
    // The raw pointer takes ownership from the result, so TearDownTestSuite has to hand it to
    // ModelDeleter itself.
    model = m->release();
  }
  static void TearDownTestSuite() {
    whisper::ModelDeleter()(model);
    delete built;
  }
  static const std::vector<float>& W(const std::string& name) { return built->w.at(name); }
  static testmodel::Built* built;
  static whisper::Model* model;
};
testmodel::Built* Net::built = nullptr;
whisper::Model* Net::model = nullptr;

// One pre-norm self-attention + MLP block of the reference.
void ref_block(Mat& x, int T, int n, const std::string& p, bool causal, const Mat* enc, int A) {
  // x is updated in place. Each stage normalises a copy, a, and adds its output to the x that was
  // not normalised; the order is self-attention, cross-attention, then MLP. A null enc leaves out
  // the cross-attention, as the encoder needs.
  auto& w = Net::built->w;
  Mat a = x;
  ln(a, T, n, w.at(p + "attn_ln.weight"), w.at(p + "attn_ln.bias"));
  Mat q = lin(a, T, n, w.at(p + "attn.query.weight"), &w.at(p + "attn.query.bias"), n);
  Mat k = lin(a, T, n, w.at(p + "attn.key.weight"), nullptr, n);
  Mat v = lin(a, T, n, w.at(p + "attn.value.weight"), &w.at(p + "attn.value.bias"), n);
  Mat o = lin(attn(q, T, k, v, T, n, causal, 0), T, n, w.at(p + "attn.out.weight"), &w.at(p + "attn.out.bias"), n);
  for (size_t i = 0; i < x.size(); i++) x[i] += o[i];
  if (enc) {
    a = x;
    ln(a, T, n, w.at(p + "cross_attn_ln.weight"), w.at(p + "cross_attn_ln.bias"));
    q = lin(a, T, n, w.at(p + "cross_attn.query.weight"), &w.at(p + "cross_attn.query.bias"), n);
    k = lin(*enc, A, n, w.at(p + "cross_attn.key.weight"), nullptr, n);
    v = lin(*enc, A, n, w.at(p + "cross_attn.value.weight"), &w.at(p + "cross_attn.value.bias"), n);
    // The decoder keeps the encoder output's keys and values in half floats.
    for (double& e : k) e = ggml::f16_to_f32(ggml::f32_to_f16(float(e)));
    for (double& e : v) e = ggml::f16_to_f32(ggml::f32_to_f16(float(e)));
    o = lin(attn(q, T, k, v, A, n, false, 0), T, n, w.at(p + "cross_attn.out.weight"), &w.at(p + "cross_attn.out.bias"), n);
    for (size_t i = 0; i < x.size(); i++) x[i] += o[i];
  }
  a = x;
  ln(a, T, n, w.at(p + "mlp_ln.weight"), w.at(p + "mlp_ln.bias"));
  Mat h = lin(a, T, n, w.at(p + "mlp.0.weight"), &w.at(p + "mlp.0.bias"), 4 * n);
  gelu(h);
  o = lin(h, T, 4 * n, w.at(p + "mlp.2.weight"), &w.at(p + "mlp.2.bias"), n);
  for (size_t i = 0; i < x.size(); i++) x[i] += o[i];
}

TEST_F(Net, EncoderMatchesReference) {
  const int n = 128, A = 1500, F = 3000;
  std::mt19937 rng(11);
  whisper::Mel mel;
  mel.n_mel = 80;
  mel.n_frames = 3100;
  mel.data = randv(size_t(80 * 3100), rng, 0.5f);
  const int seek = 100;  // the window starts here; frames past the end are zero
  std::vector<float> enc;
  ASSERT_TRUE(whisper::net::encode(*model, mel, seek, 3, enc));

  // The mel data is stored band by band, but conv3 wants rows of frames, so this also transposes.
  // The window covers frames 100 to 3099.
  Mat x0(size_t(F * 80), 0.0);
  for (int f = 0; f < F; f++)
    for (int j = 0; j < 80; j++)
      if (seek + f < 3100) x0[size_t(f * 80 + j)] = mel.data[size_t(j * 3100 + seek + f)];
  Mat c1 = conv3(x0, F, 80, W("encoder.conv1.weight"), W("encoder.conv1.bias"), n, 1);
  gelu(c1);
  // The stride of 2 turns the 3000 frames into the 1500 positions that the positional embedding
  // and the block expect.
  Mat x = conv3(c1, F, n, W("encoder.conv2.weight"), W("encoder.conv2.bias"), n, 2);
  gelu(x);
  for (size_t i = 0; i < x.size(); i++) x[i] += W("encoder.positional_embedding")[i];
  ref_block(x, A, n, "encoder.blocks.0.", false, nullptr, 0);
  ln(x, A, n, W("encoder.ln_post.weight"), W("encoder.ln_post.bias"));
  expect_close(enc, x, 1e-4, "encoder output");

  // Same input, same thread count: identical bits; other thread counts agree closely.
  std::vector<float> again, one;
  ASSERT_TRUE(whisper::net::encode(*model, mel, seek, 3, again));
  EXPECT_EQ(enc, again);
  // Another thread count may split the float sums differently, so this comparison has a tolerance
  // where the one above demands equal bits.
  ASSERT_TRUE(whisper::net::encode(*model, mel, seek, 1, one));
  expect_close(one, enc, 1e-5, "thread counts");
  // One pool kept across windows, as a transcription does.
  nn::Pool four(4);
  // The second round reuses both the pool and the output vector, so state left behind by the first
  // would show.
  for (int rep = 0; rep < 2; rep++) {
    ASSERT_TRUE(whisper::net::encode(*model, mel, seek, four, again));
    expect_close(again, one, 1e-5, "1 and 4 threads");
  }
}

TEST_F(Net, DecoderMatchesReferenceAndItsCache) {
  const int n = 128, A = 1500, V = 51865;
  std::mt19937 rng(13);
  auto enc = randv(size_t(A * n), rng);
  auto cache = whisper::net::new_cache(*model);
  // set_cross derives the cross-attention keys and values from the encoder output, so it has to
  // run on a new cache before the first decode.
  whisper::net::set_cross(*model, *cache, enc);
  const std::vector<int> toks = {50258, 50259, 50359, 50364, 2425, 11};
  const int T = int(toks.size());

  // All at once, logits of every row.
  std::vector<int> rows(static_cast<size_t>(T));
  // rows picks the tokens whose logits are wanted, as indexes into the tokens passed in this call;
  // the output holds one run of V values per entry.
  for (int i = 0; i < T; i++) rows[size_t(i)] = i;
  std::vector<float> all(size_t(T) * V);
  ASSERT_TRUE(whisper::net::decode(*model, *cache, toks, 0, rows, all.data()));

  // Reference for the whole sequence.
  Mat x(size_t(T * n));
  for (int t = 0; t < T; t++)
    for (int i = 0; i < n; i++)
      x[size_t(t * n + i)] = double(W("decoder.token_embedding.weight")[size_t(toks[size_t(t)] * n + i)]) +
                             W("decoder.positional_embedding")[size_t(t * n + i)];
  Mat encd(enc.begin(), enc.end());
  for (int l = 0; l < 2; l++) ref_block(x, T, n, "decoder.blocks." + std::to_string(l) + ".", true, &encd, A);
  ln(x, T, n, W("decoder.ln.weight"), W("decoder.ln.bias"));
  // The token embedding serves again as the output matrix, without a bias, so one V × n table maps
  // ids to vectors and vectors back to logits.
  Mat ref = lin(x, T, n, W("decoder.token_embedding.weight"), nullptr, V);
  expect_close(all, ref, 1e-4, "logits");

  // Step by step through the cache: prompt of 3, then one token at a time.
  auto c2 = whisper::net::new_cache(*model);
  whisper::net::set_cross(*model, *c2, enc);
  std::vector<float> step(static_cast<size_t>(V));
  // Index 2 is the third prompt token, so step receives what the full run stored in all from 2 * V
  // to 3 * V.
  const int last[1] = {2};
  ASSERT_TRUE(whisper::net::decode(*model, *c2, std::span(toks).first(3), 0, last, step.data()));
  expect_close(step, std::vector<float>(all.begin() + 2 * V, all.begin() + 3 * V), 1e-4, "prompt row");
  for (int t = 3; t < T; t++) {
    const int row0[1] = {0};
    // The position passed is the number of tokens already in the cache. The row index is 0 because
    // this call holds a single token, whatever its position in the text.
    ASSERT_TRUE(whisper::net::decode(*model, *c2, std::span(toks).subspan(size_t(t), 1), t, row0, step.data()));
    expect_close(step, std::vector<float>(all.begin() + t * V, all.begin() + (t + 1) * V), 1e-4, "cached step");
  }

  // The same steps on a pool of four.
  auto c3 = whisper::net::new_cache(*model);
  nn::Pool four(4);
  whisper::net::set_cross(*model, *c3, enc, four);
  ASSERT_TRUE(whisper::net::decode(*model, *c3, std::span(toks).first(3), 0, last, step.data(), four));
  for (int t = 3; t < T; t++) {
    const int row0[1] = {0};
    ASSERT_TRUE(whisper::net::decode(*model, *c3, std::span(toks).subspan(size_t(t), 1), t, row0, step.data(), four));
    expect_close(step, std::vector<float>(all.begin() + t * V, all.begin() + (t + 1) * V), 1e-4, "pooled step");
  }

  // A later token never changes earlier logits.
  auto changed = toks;
  changed.back() = 13;
  std::vector<float> all2(size_t(T) * V);
  // Decoding from position 0 again replaces what the cache held. The first five rows must match
  // bit for bit, since causal attention hides the sixth token from them, while the sixth row must
  // differ.
  ASSERT_TRUE(whisper::net::decode(*model, *cache, changed, 0, rows, all2.data()));
  EXPECT_TRUE(std::equal(all.begin(), all.begin() + (T - 1) * V, all2.begin()));
  EXPECT_FALSE(std::equal(all.begin() + (T - 1) * V, all.end(), all2.begin() + (T - 1) * V));

  // Out of range positions and ids are refused.
  const int bad[1] = {V}, r0[1] = {0};
  EXPECT_FALSE(whisper::net::decode(*model, *cache, bad, 0, r0, step.data()));
  // The text context is 448 positions, so 447 is the last one that fits one token and 448 is
  // refused. Just the return value matters here, as the cache holds no meaningful entries for most
  // earlier positions.
  EXPECT_TRUE(whisper::net::decode(*model, *cache, std::span(toks).first(1), 447, r0, step.data()));
  EXPECT_FALSE(whisper::net::decode(*model, *cache, std::span(toks).first(1), 448, r0, step.data()));
}

}  // namespace
