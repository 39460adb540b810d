/*
 * Turns audio samples into a speech probability per window, and those probabilities into padded
 * speech segments. The loader checks the whole layout against fixed constants and reorders the
 * weights, so the network code can index them without further tests. Net then runs each window
 * through a short-time Fourier transform, four convolutions, an LSTM cell and one output unit. The
 * LSTM state and a tail of samples pass from window to window, so windows must be fed in time
 * order. Segmentation needs only the probabilities and the sample count, not the model.
 */
#include "speech/engine/silero.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "speech/engine/ggml_file.h"

namespace silero {

namespace {

// kFrames follows from this length: (640 − 256)/128 + 1 = 4 frames.
constexpr int kIn = kContext + kWindow + kContext;  // 640 samples into the STFT
constexpr int kFftLen = 256, kHopLen = 128, kFrames = 4, kBins = 129, kHidden = 128;

// With stride 2 in layers 1 and 2, the frame count goes 4, 4, 2, 1, 1, so the LSTM gets one row of
// 128 features per window.
struct ConvDims {
  int in, out, stride;
};
constexpr ConvDims kConv[4] = {{129, 128, 1}, {128, 64, 2}, {64, 64, 2}, {64, 128, 1}};

}  // namespace

// Weights are kept transposed (output index fastest) so the inner loops run over
// contiguous outputs.
struct Model {
  std::vector<float> basis_t;  // [256 taps][258 channels]
  std::vector<float> conv_t[4];  // [(c·3 + k)][out]
  std::vector<float> conv_b[4];
  std::vector<float> wih_t, whh_t;  // [128 inputs][512 gate rows]
  std::vector<float> bih, bhh;
  std::vector<float> out_w;
  float out_b = 0;
};

void ModelDeleter::operator()(Model* m) const { delete m; }

Params default_params() { return Params{}; }

Result<ModelPtr> load_model_from_bytes(std::span<const uint8_t> bytes) {
  ggml::Reader r{bytes};
  uint32_t magic = 0;
  if (!r.u32(magic) || magic != ggml::kMagic)
    return err("This is not a voice detection model file (its first bytes are wrong).");
  int32_t len = 0;
  std::string type;
  // The length is bounded before the cast to size_t, so a negative or huge value never reaches the
  // read.
  if (!r.i32(len) || len < 0 || len > 64 || !r.bytes(size_t(len), type))
    return err("The voice detection model file is truncated in its header.");
  if (type != "silero-16k") return errf("Unsupported voice detection model type \"{}\".", type);
  std::vector<int32_t> h(3 + 2 + 1);
  for (int32_t& v : h)
    if (!r.i32(v)) return err("The voice detection model file is truncated in its header.");
  // Only the first version number decides; the other two are just reported.
  if (h[0] != 5) return errf("Unsupported Silero model version {}.{}.{}.", h[0], h[1], h[2]);
  if (h[3] != kWindow || h[4] != kContext || h[5] != 4)
    return err("The voice detection model has an unsupported window or layer layout.");
  for (const ConvDims& c : kConv) {
    int32_t a, b, k;
    if (!r.i32(a) || !r.i32(b) || !r.i32(k))
      return err("The voice detection model file is truncated in its header.");
    if (a != c.in || b != c.out || k != 3)
      return err("The voice detection model has unsupported encoder layers.");
  }
  int32_t li, lh, fi, fo;
  if (!r.i32(li) || !r.i32(lh) || !r.i32(fi) || !r.i32(fo))
    return err("The voice detection model file is truncated in its header.");
  if (li != 128 || lh != kHidden || fi != kHidden || fo != 1)
    return err("The voice detection model has an unsupported LSTM layout.");

  auto tensors = ggml::read_tensors(r);
  if (!tensors) return tensors.take_err();
  // Holds pointers into *tensors, so that vector must stay unchanged while the map is in use.
  std::map<std::string, const ggml::TensorInfo*> byname;
  for (const auto& t : *tensors) {
    if (byname.count(t.name)) return errf("The voice detection model holds {} twice.", t.name);
    byname[t.name] = &t;
  }
  using Shape = std::array<int64_t, 4>;
  // Converts one named tensor to f32 after an exact shape check; the transposing loops below index
  // by constants and rely on it. Each tensor taken leaves the map, so what remains at the end is
  // unknown to this loader.
  auto get = [&](const std::string& name, Shape ne, std::vector<float>& out) -> Status {
    auto it = byname.find(name);
    if (it == byname.end()) return errf("The voice detection model lacks tensor {}.", name);
    const ggml::TensorInfo& t = *it->second;
    if (t.ne != ne)
      return errf("Tensor {} of the voice detection model has the wrong shape.", name);
    out.resize(size_t(t.n_elements));
    auto s = ggml::to_f32(bytes, t, out.data());
    byname.erase(it);
    return s;
  };
  ModelPtr m(new Model);
  std::vector<float> tmp;
  QTRY(get("_model.stft.forward_basis_buffer", {kFftLen, 1, 258, 1}, tmp));
  m->basis_t.resize(tmp.size());
  // The file order has the tap fastest, and here the channel becomes fastest: channel 2, tap 1
  // moves from 2·256 + 1 = 513 to 1·258 + 2 = 260.
  for (int ch = 0; ch < 258; ch++)
    for (int k = 0; k < kFftLen; k++)
      m->basis_t[size_t(k) * 258 + size_t(ch)] = tmp[size_t(ch) * kFftLen + size_t(k)];
  for (int l = 0; l < 4; l++) {
    const ConvDims& c = kConv[l];
    const std::string p = "_model.encoder." + std::to_string(l) + ".reparam_conv.";
    QTRY(get(p + "weight", {3, c.in, c.out, 1}, tmp));
    auto& wt = m->conv_t[l];
    wt.resize(tmp.size());
    for (int o = 0; o < c.out; o++)
      for (int ci = 0; ci < c.in; ci++)
        for (int k = 0; k < 3; k++)
          wt[(size_t(ci) * 3 + size_t(k)) * size_t(c.out) + size_t(o)] =
              tmp[(size_t(o) * size_t(c.in) + size_t(ci)) * 3 + size_t(k)];
    QTRY(get(p + "bias", {c.out, 1, 1, 1}, m->conv_b[l]));
  }
  // Reads whatever tmp holds, so each call must directly follow the get() of its matrix.
  auto transpose_gates = [&](std::vector<float>& dst) {
    dst.resize(tmp.size());
    for (int row = 0; row < 4 * kHidden; row++)
      for (int i = 0; i < kHidden; i++)
        dst[size_t(i) * 4 * kHidden + size_t(row)] = tmp[size_t(row) * kHidden + size_t(i)];
  };
  QTRY(get("_model.decoder.rnn.weight_ih", {kHidden, 4 * kHidden, 1, 1}, tmp));
  transpose_gates(m->wih_t);
  QTRY(get("_model.decoder.rnn.weight_hh", {kHidden, 4 * kHidden, 1, 1}, tmp));
  transpose_gates(m->whh_t);
  QTRY(get("_model.decoder.rnn.bias_ih", {4 * kHidden, 1, 1, 1}, m->bih));
  QTRY(get("_model.decoder.rnn.bias_hh", {4 * kHidden, 1, 1, 1}, m->bhh));
  // The output weight is stored as [128] or [128, 1]; both have the same extents here.
  QTRY(get("_model.decoder.decoder.2.weight", {kHidden, 1, 1, 1}, m->out_w));
  QTRY(get("_model.decoder.decoder.2.bias", {1, 1, 1, 1}, tmp));
  m->out_b = tmp[0];
  if (!byname.empty())
    return errf("The voice detection model holds an unknown tensor {}.", byname.begin()->first);
  return m;
}

Result<ModelPtr> load_model(const std::string& path) {
  auto f = ggml::map_file(path);
  if (!f) return f.take_err();
  // The model owns converted copies of all its weights, so nothing in it points into the mapped
  // file after this returns.
  return load_model_from_bytes(f->bytes());
}

namespace {

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Running state and scratch for one audio stream. It keeps a reference to the model, which must
// outlive it; h, c and ctx carry over between steps, while the other arrays are rewritten in each.
struct Net {
  const Model& m;
  float h[kHidden] = {}, c[kHidden] = {};
  float ctx[kContext] = {};
  // Scratch.
  float in[kIn], spec[kFrames * 258], mag[kFrames * kBins];
  // The convolutions alternate between these two; the largest output, 4 frames of 128, fills one
  // exactly.
  float a[kFrames * 128], b[kFrames * 128];
  float g[4 * kHidden];

  explicit Net(const Model& mm) : m(mm) {}

  void reset() {
    std::fill(std::begin(h), std::end(h), 0.0f);
    std::fill(std::begin(c), std::end(c), 0.0f);
    std::fill(std::begin(ctx), std::end(ctx), 0.0f);
  }

  // y[T_out × out] from x[T_in × in], kernel 3, zero padding 1, then ReLU.
  void conv(int l, const float* x, int T_in, float* y) {
    const ConvDims& d = kConv[l];
    const int T_out = (T_in - 1) / d.stride + 1;
    const float* W = m.conv_t[l].data();
    for (int t = 0; t < T_out; t++) {
      float* o = y + t * d.out;
      // The output row is seeded with the bias before the input is read, so x and y must not
      // overlap.
      std::copy_n(m.conv_b[l].data(), d.out, o);
      for (int k = 0; k < 3; k++) {
        const int src = t * d.stride + k - 1;
        // Skipping a row outside the input is the zero padding: with 4 rows and stride 2, output 0
        // reads rows 0 and 1, output 1 reads rows 1 to 3.
        if (src < 0 || src >= T_in) continue;
        const float* xs = x + src * d.in;
        for (int ci = 0; ci < d.in; ci++) {
          const float v = xs[ci];
          const float* w = W + (size_t(ci) * 3 + size_t(k)) * size_t(d.out);
          for (int q = 0; q < d.out; q++) o[q] += v * w[q];
        }
      }
      for (int q = 0; q < d.out; q++) o[q] = std::max(o[q], 0.0f);
    }
  }

  // One window of 512 samples.
  float step(const float* x512) {
    std::copy_n(ctx, kContext, in);
    std::copy_n(x512, kWindow, in + kContext);
    // Reflect the right edge about the last sample, without repeating it.
    const int last = kContext + kWindow - 1;
    // The last real sample is in[575], so in[576] copies in[574], and in[639] copies in[511].
    for (int j = 0; j < kContext; j++) in[last + 1 + j] = in[last - 1 - j];
    // Saves this window's tail as the left context of the next step; it must come after the old
    // ctx has been copied into the input.
    std::copy_n(x512 + kWindow - kContext, kContext, ctx);

    for (int f = 0; f < kFrames; f++) {
      float* o = spec + f * 258;
      std::fill_n(o, 258, 0.0f);
      const float* s = in + f * kHopLen;
      for (int k = 0; k < kFftLen; k++) {
        const float v = s[k];
        const float* w = m.basis_t.data() + size_t(k) * 258;
        for (int ch = 0; ch < 258; ch++) o[ch] += v * w[ch];
      }
      // The first 129 channels are the real parts and the next 129 the imaginary parts of the same
      // bins.
      for (int k = 0; k < kBins; k++) {
        const float re = o[k], im = o[kBins + k];
        mag[f * kBins + k] = std::sqrt(re * re + im * im);
      }
    }
    conv(0, mag, 4, a);
    conv(1, a, 4, b);
    conv(2, b, 2, a);
    conv(3, a, 1, b);

    std::copy_n(m.bih.data(), 4 * kHidden, g);
    for (int q = 0; q < 4 * kHidden; q++) g[q] += m.bhh[size_t(q)];
    // All gate sums are finished from the previous h before the next loop overwrites it; joining
    // the two loops would mix old and new state.
    for (int i = 0; i < kHidden; i++) {
      const float xv = b[i], hv = h[i];
      const float* wi = m.wih_t.data() + size_t(i) * 4 * kHidden;
      const float* wh = m.whh_t.data() + size_t(i) * 4 * kHidden;
      for (int q = 0; q < 4 * kHidden; q++) g[q] += xv * wi[q] + hv * wh[q];
    }
    // The 512 sums are four blocks of 128: input gate, forget gate, candidate, output gate. c[i]
    // is updated first because h[i] is taken from the new cell value.
    for (int i = 0; i < kHidden; i++) {
      const float ig = sigmoid(g[i]), fg = sigmoid(g[kHidden + i]);
      const float cc = std::tanh(g[2 * kHidden + i]), og = sigmoid(g[3 * kHidden + i]);
      c[i] = fg * c[i] + ig * cc;
      h[i] = og * std::tanh(c[i]);
    }
    float z = m.out_b;
    for (int i = 0; i < kHidden; i++) z += m.out_w[size_t(i)] * std::max(h[i], 0.0f);
    return sigmoid(z);
  }
};

// Gives one probability per started window, the last one filled up with zeros: 1000 samples make 2
// windows, the second with 488 samples and 24 zeros. Empty input gives an empty result.
std::vector<float> run(const Model& m, std::span<const float> x, bool carry) {
  const size_t n_win = (x.size() + kWindow - 1) / kWindow;
  std::vector<float> out(n_win);
  auto net = std::make_unique<Net>(m);
  float buf[kWindow];
  for (size_t w = 0; w < n_win; w++) {
    const size_t at = w * kWindow;
    const size_t n = std::min<size_t>(kWindow, x.size() - at);
    for (size_t i = 0; i < kWindow; i++) {
      const float v = i < n ? x[at + i] : 0.0f;
      // A NaN let through would enter h and c and spoil the later windows too.
      buf[i] = std::isfinite(v) ? v : 0.0f;
    }
    // Without carry, each window starts from zero state and zero left context, so its result
    // depends on its own samples alone.
    if (!carry) net->reset();
    out[w] = net->step(buf);
  }
  return out;
}

}  // namespace

std::vector<float> speech_probs(const Model& m, std::span<const float> samples) {
  return run(m, samples, true);
}

std::vector<float> speech_probs_stateless(const Model& m, std::span<const float> samples) {
  return run(m, samples, false);
}

// Scans the windows with two thresholds, then clips, merges, filters and pads the runs. Positions
// are sample offsets, and the scan moves in whole windows.
std::vector<Segment> segments_from_probs(std::span<const float> probs, int64_t n_samples,
                                         const Params& p) {
  const int64_t sr_ms = kSampleRate / 1000;
  const int64_t min_speech = int64_t(std::max(0, p.min_speech_ms)) * sr_ms;
  const int64_t min_silence = int64_t(std::max(0, p.min_silence_ms)) * sr_ms;
  const int64_t pad = int64_t(std::max(0, p.speech_pad_ms)) * sr_ms;
  const int64_t silence_at_max = 98 * sr_ms;
  int64_t max_speech = INT64_MAX;
  // A limit that is infinite, NaN, very large or too small for the subtraction leaves speech
  // unlimited. The subtraction leaves room for the cut landing up to one window late and for
  // padding at both ends: 30 s with 30 ms pads gives 480000 − 512 − 960 = 478528 samples.
  if (std::isfinite(p.max_speech_s) && p.max_speech_s <= 100000.0f) {
    const int64_t v = int64_t(kSampleRate) * int64_t(std::floor(p.max_speech_s)) - kWindow - 2 * pad;
    if (v >= 0) max_speech = v;
  }
  const float thr = p.threshold;
  // The floor keeps the lower level above zero; probabilities are never negative, so with a
  // threshold of 0.1 a level of −0.05 could never end a segment.
  const float neg = std::max(thr - 0.15f, 0.01f);

  struct Raw {
    int64_t s, e;
  };
  std::vector<Raw> raw;
  bool in = false;
  // te is where the current silence began, prev_end the latest pause long enough to cut at,
  // next_start where speech resumed after it; −1 means unset.
  int64_t start = 0, te = -1, prev_end = -1, next_start = -1;
  auto reset = [&] { prev_end = next_start = te = -1; };
  for (size_t i = 0; i < probs.size(); i++) {
    const int64_t s = int64_t(i) * kWindow;
    const float pr = probs[i];
    if (pr >= thr && te >= 0) {
      te = -1;
      // True only for the first speech window after prev_end was set, so later short dips don't
      // move the resume point.
      if (next_start < prev_end) next_start = s;
    }
    if (pr >= thr && !in) {
      in = true;
      start = s;
      continue;
    }
    if (in && s - start > max_speech) {
      if (prev_end >= 0) {
        raw.push_back({start, prev_end});
        // No resume since the pause means the segment simply ends there; otherwise the rest goes
        // on as a new segment from next_start.
        if (next_start < prev_end)
          in = false;
        else
          start = next_start;
        reset();
      } else {
        // With no usable pause, speech is cut at this window, which joins neither side; a new
        // segment can start at the next one.
        raw.push_back({start, s});
        in = false;
        reset();
        continue;
      }
    }
    // Probabilities between the two levels change nothing: with a threshold of 0.5, a 0.4 neither
    // starts a silence nor ends one.
    if (in && pr < neg) {
      if (te < 0) te = s;
      // Windows are 512 samples, so 98 ms (1568 samples) is first exceeded 4 windows after te. The
      // mark matters only when min_silence is longer; otherwise the segment closes in this same
      // pass and reset() clears it.
      if (s - te > silence_at_max) prev_end = te;
      if (s - te >= min_silence) {
        // Short bursts are dropped here, before merging, so they can't be joined into a longer
        // segment.
        if (te - start > min_speech) raw.push_back({start, te});
        in = false;
        reset();
        continue;
      }
    }
  }
  const int64_t total = int64_t(probs.size()) * kWindow;
  if (in && total - start > min_speech) raw.push_back({start, total});
  // The last window may reach past the audio: 1000 samples scan as 1024.
  for (Raw& r : raw) r.e = std::min(r.e, n_samples);

  // Merge neighbours closer than 200 ms (never past the longest speech, which would
  // undo its cuts), then drop the short ones.
  std::vector<Raw> merged;
  for (const Raw& r : raw) {
    if (!merged.empty() && r.s - merged.back().e < 200 * sr_ms &&
        r.e - merged.back().s <= max_speech)
      merged.back().e = std::max(merged.back().e, r.e);
    else
      merged.push_back(r);
  }
  std::vector<Raw> seg;
  // Pieces made by a length cut or shortened by the clipping have not met this minimum yet.
  for (const Raw& r : merged)
    if (r.e - r.s >= min_speech) seg.push_back(r);

  for (size_t i = 0; i < seg.size(); i++) {
    if (i == 0) seg[i].s = std::max<int64_t>(0, seg[i].s - pad);
    if (i + 1 < seg.size()) {
      const int64_t gap = seg[i + 1].s - seg[i].e;
      // Neighbours too close for two full pads share the gap, so they never overlap: with pads of
      // 480, a gap of 700 gives each 350.
      if (gap < 2 * pad) {
        seg[i].e += gap / 2;
        seg[i + 1].s = std::max<int64_t>(0, seg[i + 1].s - gap / 2);
      } else {
        seg[i].e = std::min(n_samples, seg[i].e + pad);
        seg[i + 1].s = std::max<int64_t>(0, seg[i + 1].s - pad);
      }
    } else {
      seg[i].e = std::min(n_samples, seg[i].e + pad);
    }
  }
  std::vector<Segment> out;
  for (const Raw& r : seg) {
    Segment g;
    g.start = r.s;
    g.end = std::max(r.s, r.e);
    // Rounds to the nearest 160 samples, 10 ms at 16 kHz: 512 becomes 592/160 = 3.
    g.t0 = (g.start + 80) / 160;
    g.t1 = (g.end + 80) / 160;
    out.push_back(g);
  }
  return out;
}

std::vector<Segment> detect(const Model& m, std::span<const float> samples, const Params& p) {
  return segments_from_probs(speech_probs(m, samples), int64_t(samples.size()), p);
}

}  // namespace silero
