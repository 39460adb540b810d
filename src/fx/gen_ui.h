// Settings of the open generator window.
#pragma once
#include <cstdint>
#include <string>

#include "core/dsp.h"

namespace gen_ui {

// The noise seed of every generation, so a preview and OK give the same sound.
inline constexpr uint64_t NOISE_SEED = 5332717;

struct GenWin {
  uint8_t tab = 0;  // 0 Noise, 1 Tones, 2 DTMF
  dsp::NoiseColor color = dsp::NoiseColor::White;
  bool gaussian = true;
  dsp::ToneSpec tone;
  bool lock = false;  // moving Start scales End
  std::string seq;
  dsp::DtmfSpec dtmf;
  float intensity_db = -6;
  float secs = 3.5f;

  bool operator==(const GenWin&) const = default;
};

}  // namespace gen_ui
