// Whisper encoder windows and decoder steps on random models of the real tiny, base
// and small sizes, at 1 and 8 threads, beside what bounds them: the encoder's matrix
// products alone in OpenBLAS (its own threads), and one plain read of the f16 token
// embedding (what each decoder step must read). Silero on a minute of sound.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <map>
#include <random>

#include "../tests/speech/model_builder.h"
#include "speech/engine/nn.h"
#include "speech/engine/silero.h"
#include "speech/engine/whisper_engine.h"

namespace {

struct Size {
  int state, heads, layers;
};
const Size kSizes[] = {{384, 6, 4}, {512, 8, 6}, {768, 12, 12}};  // tiny, base, small

whisper::Model& model(int size) {
  static std::map<int, whisper::ModelPtr> cache;
  auto& m = cache[size];
  if (!m) {
    testmodel::Dims d;
    d.n_state = kSizes[size].state;
    d.n_head = kSizes[size].heads;
    d.n_audio_layer = d.n_text_layer = kSizes[size].layers;
    auto b = testmodel::build(d, true, 1, 0.05f, true, false);
    auto r = whisper::load_model_from_bytes(b.bytes);
    m = std::move(*r);
  }
  return *m;
}

const whisper::Mel& mel() {
  static whisper::Mel m = [] {
    std::mt19937 rng(1);
    std::normal_distribution<float> nd(0, 0.1f);
    std::vector<float> x(16000 * 30);
    for (float& v : x) v = nd(rng);
    return whisper::log_mel(x, testmodel::triangle_filters(80), 80, 8);
  }();
  return m;
}

void Encoder(benchmark::State& st) {
  nn::Pool pool(int(st.range(1)));
  auto& m = model(int(st.range(0)));
  const whisper::Mel& spec = mel();
  std::vector<float> out;
  for (auto _ : st) benchmark::DoNotOptimize(whisper::net::encode(m, spec, 0, pool, out));
}

// The encoder's products, shape for shape, each one OpenBLAS call on its own threads.
void EncoderSgemmBound(benchmark::State& st) {
  const Size z = kSizes[st.range(0)];
  const int n = z.state, A = 1500;
  openblas_set_num_threads(int(st.range(1)));
  std::vector<float> a(size_t(3000) * size_t(4 * n), 0.01f), b(size_t(4 * n) * size_t(4 * n), 0.01f),
      c(std::max(size_t(A) * size_t(A), size_t(3000) * size_t(4 * n)), 0.0f);
  auto mm = [&](int M, int N, int K, bool bt) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, bt ? CblasTrans : CblasNoTrans, M, N, K, 1.0f,
                a.data(), K, b.data(), bt ? K : N, 0.0f, c.data(), N);
  };
  for (auto _ : st) {
    mm(3000, n, 80 * 3, true);  // conv1
    mm(A, n, 3 * n, true);      // conv2
    for (int l = 0; l < z.layers; l++) {
      for (int p = 0; p < 4; p++) mm(A, n, n, true);  // q, k, v, out
      for (int h = 0; h < z.heads; h++) {
        mm(A, A, 64, true);   // scores
        mm(A, 64, A, false);  // times values
      }
      mm(A, 4 * n, n, true);
      mm(A, n, 4 * n, true);
    }
    benchmark::DoNotOptimize(c.data());
  }
  nn::set_threads(1);
}

void Decoder100(benchmark::State& st) {
  nn::Pool pool(int(st.range(1)));
  auto& m = model(int(st.range(0)));
  auto c = whisper::net::new_cache(m);
  std::vector<float> enc(size_t(1500) * size_t(kSizes[st.range(0)].state), 0.1f);
  whisper::net::set_cross(m, *c, enc, pool);
  std::vector<float> logits(51865);
  const int prompt[3] = {50258, 50259, 50359}, row_last[1] = {2}, row0[1] = {0};
  for (auto _ : st) {
    whisper::net::decode(m, *c, prompt, 0, row_last, logits.data(), pool);
    for (int i = 0; i < 100; i++) {
      const int tok[1] = {1000 + i};
      whisper::net::decode(m, *c, tok, 3 + i, row0, logits.data(), pool);
    }
  }
}

// One pass over an f16 token embedding of the model's width: the bytes a step reads
// for its logits, at this machine's memory speed.
void EmbeddingRead(benchmark::State& st) {
  const size_t words = size_t(51865) * size_t(kSizes[st.range(0)].state) / 4;
  std::vector<uint64_t> e(words);
  std::mt19937_64 rng(1);
  for (uint64_t& w : e) w = rng();
  for (auto _ : st) {
    uint64_t s = 0;
    for (uint64_t w : e) s += w;
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(words * 8));
}

void Silero60s(benchmark::State& st) {
  auto r = silero::load_model(testmodel::models_dir() + "/ggml-silero-v5.1.2.bin");
  if (!r) {
    st.SkipWithError("Silero model missing");
    return;
  }
  std::mt19937 rng(1);
  std::normal_distribution<float> nd(0, 0.1f);
  std::vector<float> x(16000 * 60);
  for (float& v : x) v = nd(rng);
  for (auto _ : st) benchmark::DoNotOptimize(silero::speech_probs(**r, x));
}

void Mel10min(benchmark::State& st) {
  std::vector<float> x(16000 * 600, 0.01f);
  const auto f = testmodel::triangle_filters(80);
  for (auto _ : st) benchmark::DoNotOptimize(whisper::log_mel(x, f, 80, int(st.range(0))));
}

}  // namespace

BENCHMARK(Encoder)->ArgsProduct({{0, 1, 2}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EncoderSgemmBound)->ArgsProduct({{0, 1, 2}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Decoder100)->ArgsProduct({{0, 1, 2}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EmbeddingRead)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(Silero60s)->Unit(benchmark::kMillisecond);
BENCHMARK(Mel10min)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
