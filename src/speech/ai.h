// AI clean-up: a recurrent-network speech denoiser blended with the untouched
// sound, optionally followed by a high-pass and a peak normalisation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/audio.h"

namespace ai {

enum class AiMode : uint8_t { NoiseRemoval = 0, SpeechEnhance = 1 };
// "NoiseRemoval" / "SpeechEnhance".
const char* name(AiMode m);

// Whether the program was built with the denoiser; tests replace it.
extern std::function<bool()> available;
inline const char* const UNAVAILABLE =
    "AI clean-up is unavailable: this build has no speech denoiser (RNNoise).";

// The denoiser's rate and frame, and how far its output lags its input: two
// frames (one of buffering, one of its overlapping analysis window).
inline constexpr uint32_t RATE = 48000;
inline constexpr size_t FRAME = 480;
inline constexpr size_t DELAY = 2 * FRAME;

// Cleans frames [min(start, end), max(start, end)) of every channel in place,
// blended by `strength` (clamped to 0..1). Without the denoiser nothing changes.
void apply(audio::Buffer& buf, size_t start, size_t end, AiMode mode, float strength);

// One plane at 48 kHz through a fresh denoiser state, delay removed: exactly
// p.size() samples. Counts the frames run in `frames` when given.
audio::Plane denoise(const audio::Plane& p, size_t* frames = nullptr);

}  // namespace ai
