// The pieces of the Preferences window: the painted tab row, the theme and text-size
// rows, the value lists of its combo boxes, the key reader of the shortcut capture,
// and an area sized to what it held in the last frame.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/window.h"
#include "shell/prefs.h"
#include "view/widgets.h"

struct QuillonApp;

namespace prefs_ui {

// One entry of a combo box's list: the shown text and the value it picks.
template <class T>
struct Entry {
  std::string text;
  T value;
};

std::vector<Entry<prefs::Lang>> language_list();
std::vector<Entry<prefs::Autosave>> autosave_list();
// "System default" (none), then each name.
std::vector<Entry<std::optional<std::string>>> device_list(const std::vector<std::string>& names);
std::vector<Entry<uint32_t>> new_rate_list();
std::vector<Entry<uint32_t>> session_rate_list();
std::vector<Entry<uint16_t>> bits_list();
// "{:.1} kHz" of the rate in kHz as a 32-bit float: 22050 reads "22.0 kHz".
std::string rate_label(uint32_t rate);
std::string bits_label(uint16_t bits);
std::string_view autosave_label(prefs::Autosave a);
std::string_view language_label(prefs::Lang l);
// A text as a combo box shows it: the toolkit would hide whatever follows "##".
std::string shown(std::string_view text);

// A combo box `width` wide showing `closed`; a pick of another value writes it and
// returns true.
template <class T>
bool combo(const char* id, float width, std::string_view closed, const std::vector<Entry<T>>& list, T& value) {
  bool changed = false;
  ImGui::SetNextItemWidth(width);
  if (ImGui::BeginCombo(id, shown(closed).c_str())) {
    for (size_t i = 0; i < list.size(); ++i) {
      ImGui::PushID(int(i));
      const bool selected = list[i].value == value;
      if (widgets::selectable(shown(list[i].text).c_str(), selected) && !selected) {
        value = list[i].value;
        changed = true;
      }
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  return changed;
}

// One 104 x 58 tab with its painted icon (0 General, 1 Audio, 2 Appearance, 3 Key
// Bindings) and label; true when clicked.
bool pref_tab(int icon, std::string_view label, bool selected);
// The icon of a tab, white, centred at `c`.
void paint_tab_icon(ImDrawList* dl, ImVec2 c, int icon);
// The four tabs in a row; a click, also on the open tab, opens it and ends a capture.
void tab_bar(QuillonApp& a);
// "Theme" and its three radio buttons; sets `changed` on a change.
void theme_row(prefs::Prefs& p, bool& changed);
// "Font size" and its five buttons; a click sets the scale and the frame's zoom at once.
void font_size_row(prefs::Prefs& p, bool& changed, gui::window::Frame* frame);
inline constexpr float FONT_SCALES[] = {0.9f, 1.0f, 1.15f, 1.3f, 1.5f};

// A child area as wide and high as what it held in the last frame, at least `min_w`
// wide and at most `max_h` high: taller content scrolls inside it.
void fit_area(const char* id, float min_w, float max_h, const std::function<void()>& body);
// Tab `shown` of `count` in an area as large as the largest tab (at least `min_w` wide,
// at most `max_h` high), so the window keeps its size and place as the tabs change.
// On the frames the window appears, which are not shown, every tab is drawn to be
// measured.
void fit_tabs(const char* id, size_t shown, size_t count, float min_w, float max_h,
              const std::function<void(size_t)>& body);

}  // namespace prefs_ui

namespace keys_ui {

// What the keyboard said to a running capture.
struct Read {
  bool cancel = false;       // Escape
  prefs::Shortcut shortcut;  // otherwise
  size_t event = 0;          // the index of the event that said it
};

// The first of this frame's events that ends a capture: a copy, cut or paste event
// (as Ctrl+C, Ctrl+X, Ctrl+V), Escape (cancel), or a press of another key with its
// modifiers. Releases, repeats, typed characters, modifier keys alone, keys the
// bindings cannot name and keys pressed with Super are passed over.
std::optional<Read> read_key(std::span<const gui::window::KeyEvent> events);

// The striped four-column grid "keys" whose rows QuillonApp::keys_ui draws.
bool begin_grid();
void end_grid();

}  // namespace keys_ui
