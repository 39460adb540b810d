// The forward, unscaled radix-2 FFT shared by the spectrogram, the spectrum,
// beat detection, speaker detection and source separation. GUI-free, so it sits
// with the sound core.
#pragma once
#include <cstddef>

namespace wave {

// In place on n points (n a power of two; n < 2 does nothing).
void fft(float* re, float* im, size_t n);

}  // namespace wave
