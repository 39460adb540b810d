// Builds Whisper model files in the ggml format for tests and benchmarks: real
// vocabulary size and contexts, small widths, random weights. Keeps every weight
// (after f16 rounding) so tests can compute the network independently.
#pragma once
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "speech/engine/ggml_file.h"

namespace testmodel {

#ifndef QUILLON_TESTDATA
#define QUILLON_TESTDATA ""
#endif

// The shared model files; QUILLON_TESTDATA in the environment overrides the built-in path.
inline std::string models_dir() {
  // A variable that is set but empty counts as unset.
  const char* e = std::getenv("QUILLON_TESTDATA");
  return std::string(e && *e ? e : QUILLON_TESTDATA) + "/models";
}

// Sizes written into the model header. n_state and n_head apply to encoder and decoder alike. The
// network tests assume 64 values per head, so n_state should be 64 * n_head there.
struct Dims {
  int n_vocab = 51865;
  int n_state = 64;
  int n_head = 1;
  int n_audio_layer = 1;
  int n_text_layer = 1;
  int n_text_ctx = 448;
  int n_mels = 80;
};

// The file image together with what is needed to check it. Shapes list the innermost dimension
// first, so {n, n_vocab} is a row-major n_vocab × n table in w. When build is called with keep =
// false, w stays empty but shape is still filled.
struct Built {
  std::vector<uint8_t> bytes;
  std::map<std::string, std::vector<float>> w;  // values as stored
  std::map<std::string, std::vector<int64_t>> shape;
};

inline std::vector<float> triangle_filters(int n_mels) {
  std::vector<float> f(size_t(n_mels) * 201, 0.0f);
  for (int j = 0; j < n_mels; j++) {
    // Centres run evenly from bin 1 to bin 199, and a triangle reaches bins less than 2 away.
    // Filter 0 has 0.01, 0.02, 0.01 at bins 0, 1, 2. The max avoids a division by zero for a
    // single band.
    const double c = 1.0 + j * 198.0 / std::max(1, n_mels - 1);
    for (int k = 0; k < 201; k++) {
      const double d = std::fabs(k - c);
      if (d < 2.0) f[size_t(j) * 201 + size_t(k)] = float(0.02 * (1.0 - d / 2.0));
    }
  }
  return f;
}

// A vocabulary like the real one where it matters: bytes below 256, " " at 220.
inline std::vector<std::string> synthetic_vocab() {
  // These 50257 entries are fewer than the default n_vocab of 51865, so the last 1608 ids have no
  // text in the file.
  std::vector<std::string> v(50257);
  for (int i = 0; i < 256; i++) v[size_t(i)] = std::string(1, char(i));
  v[220] = " ";
  for (int i = 256; i < 50256; i++) v[size_t(i)] = " w" + std::to_string(i);
  v[50256] = "";
  return v;
}

// Writes header, filters, vocabulary and then tensors, in that order. With weights = false the
// file ends after the vocabulary. One generator feeds the tensors in turn, so equal arguments
// repeat the same weights, while adding, removing or resizing a tensor changes those written after
// it.
inline Built build(const Dims& d, bool weights, unsigned seed = 1, float scale = 0.2f,
                   bool f16 = true, bool keep = true) {
  Built b;
  ggml::Writer w;
  w.u32(ggml::kMagic);
  // The width and head count appear twice, first for the audio side and then for the text side.
  for (int v : {d.n_vocab, 1500, d.n_state, d.n_head, d.n_audio_layer, d.n_text_ctx, d.n_state,
                d.n_head, d.n_text_layer, d.n_mels, f16 ? 1 : 0})
    w.i32(v);
  w.i32(d.n_mels);
  w.i32(201);
  for (float f : triangle_filters(d.n_mels)) w.f32(f);
  const auto vocab = synthetic_vocab();
  w.i32(int32_t(vocab.size()));
  for (const auto& s : vocab) {
    // The length prefix lets entries hold any byte, including the zero byte of entry 0.
    w.u32(uint32_t(s.size()));
    w.bytes(s);
  }
  if (weights) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    const int n = d.n_state;
    // Draws one tensor, writes it and records it under the name the reference network looks up.
    // Rounding to half happens before both uses, so the file and b.w agree exactly.
    auto put = [&](const std::string& name, std::vector<int64_t> ne, bool half, float sc,
                   float mean = 0.0f) {
      size_t cnt = 1;
      for (int64_t e : ne) cnt *= size_t(e);
      std::vector<float> v(cnt);
      for (float& x : v) {
        x = mean + sc * nd(rng);
        if (half) x = ggml::f16_to_f32(ggml::f32_to_f16(x));
      }
      // The write must come before the move below, which empties v.
      w.tensor(name, ne, half ? ggml::Type::f16 : ggml::Type::f32, v);
      if (keep) b.w[name] = std::move(v);
      b.shape[name] = ne;
    };
    // The f16 flag affects the convolution, projection, MLP and token embedding weights; biases,
    // norms and positional embeddings stay f32 either way.
    const bool h = f16;
    const float s = scale;
    put("encoder.conv1.weight", {3, d.n_mels, n}, h, s);
    put("encoder.conv1.bias", {1, n}, false, s);
    put("encoder.conv2.weight", {3, n, n}, h, s / 2);
    put("encoder.conv2.bias", {1, n}, false, s);
    put("encoder.positional_embedding", {n, 1500}, false, s);
    auto block = [&](const std::string& p, bool cross) {
      // Norm weights are drawn around 1 instead of 0, so a layer norm roughly keeps the scale of
      // its input.
      put(p + "attn_ln.weight", {n}, false, 0.1f, 1.0f);
      put(p + "attn_ln.bias", {n}, false, 0.1f);
      for (const char* part : cross ? std::vector<const char*>{"attn", "cross_attn"}
                                    : std::vector<const char*>{"attn"}) {
        const std::string a = p + part;
        if (std::string(part) == "cross_attn") {
          put(p + "cross_attn_ln.weight", {n}, false, 0.1f, 1.0f);
          put(p + "cross_attn_ln.bias", {n}, false, 0.1f);
        }
        put(a + ".query.weight", {n, n}, h, s);
        put(a + ".query.bias", {n}, false, s);
        // Key projections have no bias tensor, which is why the reference passes a null bias for
        // them.
        put(a + ".key.weight", {n, n}, h, s);
        put(a + ".value.weight", {n, n}, h, s);
        put(a + ".value.bias", {n}, false, s);
        put(a + ".out.weight", {n, n}, h, s);
        put(a + ".out.bias", {n}, false, s);
      }
      put(p + "mlp_ln.weight", {n}, false, 0.1f, 1.0f);
      put(p + "mlp_ln.bias", {n}, false, 0.1f);
      put(p + "mlp.0.weight", {n, 4 * n}, h, s);
      put(p + "mlp.0.bias", {4 * n}, false, s);
      put(p + "mlp.2.weight", {4 * n, n}, h, s / 2);
      put(p + "mlp.2.bias", {n}, false, s);
    };
    for (int l = 0; l < d.n_audio_layer; l++)
      block("encoder.blocks." + std::to_string(l) + ".", false);
    put("encoder.ln_post.weight", {n}, false, 0.1f, 1.0f);
    put("encoder.ln_post.bias", {n}, false, 0.1f);
    put("decoder.token_embedding.weight", {n, d.n_vocab}, h, s);
    put("decoder.positional_embedding", {n, d.n_text_ctx}, false, s);
    for (int l = 0; l < d.n_text_layer; l++)
      block("decoder.blocks." + std::to_string(l) + ".", true);
    put("decoder.ln.weight", {n}, false, 0.1f, 1.0f);
    put("decoder.ln.bias", {n}, false, 0.1f);
  }
  b.bytes = std::move(w.buf);
  return b;
}

inline bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first in the expression so the file is closed even after a short write, and its
  // result counts because buffered data may fail to reach the disk until then.
  return std::fclose(f) == 0 && ok;
}

}  // namespace testmodel
