// What the statistics and spectrum dialogs show, measured on the document's
// selection (or the whole sound without one). Pure functions of the document.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/audio.h"
#include "core/editor.h"

namespace stats {

// Peak (largest |sample|, NaN ignored), RMS and mean of one channel's samples.
struct Level {
  float peak = 0;
  double rms = 0;
  double mean = 0;
};
Level measure(std::span<const float> s);

// 20 log10 in single precision; −120 at 0.000001 or less (and for NaN).
float db(float v);
float db(double v);

// "Mono"; "Left", "Right"; else "Ch 1", "Ch 2"…
std::string chan_name(size_t c, size_t chans);

using Rows = std::vector<std::pair<std::string, std::string>>;
// The statistics table in display order; labels are English (translated when
// drawn), values finished texts.
Rows rows(const editor::Doc& d);

// The sizes of the averaged spectrum's transforms; the dialog uses the default.
inline constexpr size_t SPECTRUM_SIZE = 4096;
inline constexpr size_t SPECTRUM_FRAMES = 64;

// Distance between transforms over n frames: n ÷ 64 when that is above half
// the size, else half the size.
size_t spectrum_hop(size_t n, size_t size = SPECTRUM_SIZE);

// Where the transforms over n frames start: every hop from 0 while a whole
// transform fits, at most 64; one at 0 when n is shorter than a transform.
std::vector<size_t> spectrum_starts(size_t n, size_t size = SPECTRUM_SIZE);

// The averaged magnitude spectrum of frames [a, b) of `buf` mixed to mono:
// size ÷ 2 levels in dB, entry k for the frequency k × rate ÷ size (a full-scale
// sine on a bin reads 0 dB). At most 64 Hann-windowed transforms spread evenly;
// a range shorter than one transform gives one zero-padded frame. `size` is a
// power of two of at least 4.
std::vector<float> spectrum(const audio::Buffer& buf, size_t a, size_t b,
                            size_t size = SPECTRUM_SIZE);
// The dialog's spectrum of the document's range.
std::vector<float> spectrum(const editor::Doc& d);

}  // namespace stats
