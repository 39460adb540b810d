// Silero voice-activity detection (v5, 16 kHz) from its ggml model file: speech
// probability per 32 ms window with the network state carried across windows, and
// the rules that turn probabilities into speech segments.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace silero {

constexpr int kSampleRate = 16000;
constexpr int kWindow = 512;  // samples per probability
constexpr int kContext = 64;  // samples carried over from the previous window

struct Model;
struct ModelDeleter {
  void operator()(Model* m) const;
};
using ModelPtr = std::unique_ptr<Model, ModelDeleter>;

Result<ModelPtr> load_model(const std::string& path);
Result<ModelPtr> load_model_from_bytes(std::span<const uint8_t> bytes);

// One probability per window of 512 samples (the last one zero-padded), starting
// from a fresh network state. Each window sees the previous window's last 64 samples.
std::vector<float> speech_probs(const Model& m, std::span<const float> samples);

// The forward pass without carrying state or context from window to window (tests).
std::vector<float> speech_probs_stateless(const Model& m, std::span<const float> samples);

struct Params {
  float threshold = 0.5f;
  int min_speech_ms = 250;
  int min_silence_ms = 100;
  float max_speech_s = 3.4028235e38f;  // no limit
  int speech_pad_ms = 30;
};
Params default_params();

struct Segment {
  int64_t start = 0, end = 0;  // samples, end excluded
  int64_t t0 = 0, t1 = 0;      // centiseconds, rounded
};

// Speech segments of a clip of `n_samples` samples from its window probabilities.
std::vector<Segment> segments_from_probs(std::span<const float> probs, int64_t n_samples,
                                         const Params& p);

// Both steps on mono 16 kHz samples.
std::vector<Segment> detect(const Model& m, std::span<const float> samples, const Params& p);

}  // namespace silero
