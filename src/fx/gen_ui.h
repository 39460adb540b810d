// Settings of the open generator window.
#pragma once
#include <cstdint>

namespace gen_ui {
struct GenWin {
  uint8_t tab = 0;  // 0 Noise, 1 Tones, 2 DTMF
};
}  // namespace gen_ui
