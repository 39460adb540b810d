// Built-in source separation: a median-filtered short-time spectrum split into
// vocals, drums and bass, with "other" as the time-domain remainder.
#pragma once
#include <array>
#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "core/audio.h"
#include "speech/speech.h"

namespace separate {

inline constexpr size_t FFT = 2048, HOP = 512, BINS = FFT / 2 + 1;

using Window = std::array<float, FFT>;
// Periodic square-root Hann window, for analysis and synthesis alike.
Window window();

using Frame = std::vector<std::complex<float>>;  // BINS values
using Spectrogram = std::vector<Frame>;

// Frames centred on every HOP-th sample: floor((N + 511) / 512) + 1 of them.
size_t frame_count(size_t n);
Spectrogram stft(const std::vector<float>& samples, const Window& w);
// Weighted overlap-add back to `length` samples; frames hold at least BINS bins.
std::vector<float> istft(const Spectrogram& frames, const Window& w, size_t length);
// Element floor(n/2) of the values in IEEE total order (the upper middle for an
// even count), selected in place. `v` must not be empty.
float median(std::vector<float>& v);

using Progress = std::function<void(float)>;
// Vocals, drums, bass, other at the input's rate and channel count; the four add
// up to the input. The buffer holds at least one channel.
std::array<audio::Buffer, 4> quick(const audio::Buffer& in, const Progress& progress);

// Stems named "<source> - vocals.wav" and so on, with their kinds 1 to 4.
speech::result::Stems named_stems(const std::string& source, std::array<audio::Buffer, 4> bufs);

// Runs `quick` on a copy in a background job. The job never reads its cancel
// flag: a started separation always runs to its end.
speech::Job job(const audio::Buffer& buf, const std::string& name);

inline const char* const STEM_NAMES[4] = {"vocals", "drums", "bass", "other"};

}  // namespace separate
