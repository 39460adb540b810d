// Beat markers and beat/tempo detection.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "core/audio.h"
#include "core/beat.h"

namespace beats {

struct Detection {
  std::vector<Beat> beats;
  float tempo = 120;      // BPM, one decimal
  float confidence = 0;   // 0..1
};

// The two onset envelopes of a range (internal step, exposed for tests).
struct Onsets {
  std::vector<float> full;
  std::vector<float> low;
  uint32_t step = 1;
  float fps = 0;
};

// Tempo, confidence and beats of frames [start, end) of the sound; nothing when
// the range is shorter than 2 seconds or gives too short an envelope.
std::optional<Detection> detect(const audio::Buffer& buf, uint64_t start, uint64_t end,
                                std::optional<float> tempo_hint, uint8_t beats_per_bar);

// Beat frames of an envelope for a period in envelope frames, ascending.
std::vector<uint64_t> track(const std::vector<float>& env, float period);

Onsets onsets(const audio::Buffer& buf, uint64_t s, uint64_t e);

struct Tempo {
  float bpm = 120;
  float confidence = 0;
};
Tempo tempo(const std::vector<float>& full, float fps);

}  // namespace beats
