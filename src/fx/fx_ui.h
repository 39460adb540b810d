// Settings of the open effect and generator windows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace fx_ui {

namespace win {
struct Filter {
  uint8_t kind = 0;
  bool steep = false;
  float freq = 2000.0f;
  float q = 0.707f;
};
struct Speed {
  float percent = 125.0f;
};
struct Normalize {
  float level_db = -3.0f;
};
}  // namespace win
struct FxWin {
  std::variant<win::Filter, win::Speed, win::Normalize> v;
};

// What "Repeat last effect" applies again.
struct LastFx {
  struct Quick {
    uint8_t op = 0;
    float value = 0;
  };
  std::variant<FxWin, Quick, size_t /* plug-in index */> v;
};

}  // namespace fx_ui

