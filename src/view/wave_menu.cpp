/*
 * Builds the context menu as a list of plain entries, then draws it with ImGui. wave_menu asks
 * wave_menu_entries for the rows, draws them in order and returns the code of the one clicked,
 * leaving the action itself to its caller.
 */
#include "view/wave_menu.h"

#include <algorithm>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/i18n.h"

namespace transcript {

std::vector<MenuEntry> wave_menu_entries(bool sel, bool paste, bool has_beats, bool beats_in_sel) {
  // The codes name the actions and do not follow the display order; three labels change with sel
  // while their codes stay the same.
  std::vector<MenuEntry> m = {
      {3, "Cut", sel, false},
      {2, "Copy", sel, false},
      {4, "Paste", paste, false},
      {5, "Delete", sel, false},
      {6, "Select All", true, true},
      {7, "Copy to New File", sel, false},
      {8, "Save Selection As…", sel, false},
      {9, sel ? "Open Selection in Multitrack" : "Open in Multitrack", true, true},
      {10, sel ? "Transcribe Selection…" : "Transcribe…", true, false},
      {11, sel ? "Translate Selection…" : "Translate Speech…", true, false},
      {12, "Voice Activity Detection…", true, true},
      {14, "Detect Beats…", true, false},
  };
  if (beats_in_sel) m.push_back({1, "Remove Beat Markers in Selection", true, false});
  m.push_back({0, "Remove Beat Markers", has_beats, true});
  m.push_back({13, "Zoom to Selection", sel, false});
  return m;
}

uint8_t wave_menu(bool has_sel, bool paste, bool has_beats, bool beats_in_sel) {
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  // An auto-sized window takes its width from CursorMaxPos, so this sets a minimum width without
  // adding an item.
  win->DC.CursorMaxPos.x = std::max(win->DC.CursorMaxPos.x, win->DC.CursorStartPos.x + 230);
  uint8_t chosen = MENU_NONE;
  for (const MenuEntry& e : wave_menu_entries(has_sel, paste, has_beats, beats_in_sel)) {
    const std::string label(i18n::tr(e.label));
    if (ImGui::MenuItem(label.c_str(), nullptr, false, e.enabled)) chosen = e.code;
    if (e.sep_after) ImGui::Separator();
  }
  if (chosen != MENU_NONE) ImGui::CloseCurrentPopup();
  return chosen;
}

}  // namespace transcript
