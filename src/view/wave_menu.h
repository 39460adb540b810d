// The context menu of the editor's waveform.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace transcript {

inline constexpr uint8_t MENU_NONE = 255;

struct MenuEntry {
  uint8_t code;
  std::string_view label;  // English; translated when drawn
  bool enabled;
  bool sep_after;  // a separator follows
};

// The entries offered, in order.
std::vector<MenuEntry> wave_menu_entries(bool has_sel, bool paste, bool has_beats,
                                         bool beats_in_sel);

// Draws the menu inside the open pop-up, at least 230 points wide. Returns the
// code of the item clicked this frame (the pop-up then closes), else MENU_NONE.
uint8_t wave_menu(bool has_sel, bool paste, bool has_beats, bool beats_in_sel);

}  // namespace transcript
