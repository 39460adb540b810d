/*
 * Draws the Preferences dialog frame by frame and carries its edits into the app. The tabs'
 * controls edit the preferences in place and raise one shared changed flag; commit() runs once at
 * the end of a frame that raised it. Device choices go through copies, so that apply_devices() can
 * spot a difference and tell the engine. A shortcut capture lives in a.asks.capture across frames:
 * the key list starts it, capture_step() ends it on a key, and closing the dialog drops it.
 */
#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/i18n.h"
#include "app/menus/prefs_dialog.h"
#include "platform/audio_io.h"
#include "shell/actions.h"
#include "app/app.h"
#include "app/menus/prefs_ui.h"
#include "view/widgets.h"

// The device names are fetched once here and kept in host; the Audio tab draws from those copies
// until "Refresh devices" fetches them again.
void QuillonApp::open_prefs() {
  host.out_devices = engine::device_names(true);
  host.in_devices = engine::device_names(false);
  set_dialog(app::Dialog{app::dlg::Preferences{}});
}

namespace prefs_dialog {

namespace {

using widgets::space;

// A dimmed help line, wrapped at the area's edge.
void help(std::string_view t, float pt = gui::fonts::BODY) {
  ImFont* f = gui::fonts::get(pt);
  // The font can be null, so push and pop test the same pointer; a pop without its push would
  // unbalance ImGui's font stack.
  if (f) ImGui::PushFont(f);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetColorU32(ImGuiCol_TextDisabled));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  if (f) ImGui::PopFont();
}

void heading(const char* en) { widgets::label(i18n::tr(en), 14, widgets::rgb(255, 255, 255)); }

bool button(const char* en) { return widgets::add(widgets::button(i18n::tr(en))).clicked; }

void general(QuillonApp& a, bool& changed) {
  a.prefs_ui("pgen", changed);
  space(6);
  help(i18n::tr("Autosave writes saved files and sessions in place; files that were never saved go to the Autosave folder."),
       11.5f);
  help(fmt::format("{}{}{}", i18n::tr("Autosave folder"), i18n::colon(), actions::autosave_dir().string()), 11);
}

void audio(QuillonApp& a, bool& changed) {
  // Copies, not the preferences themselves: prefs_ui writes the choice here, and apply_devices
  // compares it with the stored one before it updates both preferences and engine.
  std::optional<std::string> out = a.prefs.output_device, in = a.prefs.input_device;
  a.prefs_ui("paud", changed, &out, &in);
  changed |= apply_devices(a, out, in);
  space(6);
  if (button("Refresh devices")) refresh_devices(a);
  help(i18n::tr("Bluetooth and USB devices appear here once connected and refreshed."));
  space(10);
  heading("New audio files");
  a.prefs_ui("pnew", changed);
  changed |= ImGui::Checkbox(i18n::tr("Convert files I open or drop in to this format"), &a.prefs.convert_opened);
  help(i18n::tr("Used for File › New, the four files made by Music Source Separation, and other new files; also the resolution they are saved with."),
       11.5f);
  space(10);
  heading("New multitrack sessions");
  a.prefs_ui("psess", changed);
  help(i18n::tr("Used by File › New Multitrack Session; the current session keeps its settings."), 11.5f);
}

void appearance(QuillonApp& a, bool& changed) {
  prefs_ui::theme_row(a.prefs, changed);
  space(10);
  prefs_ui::font_size_row(a.prefs, changed, a.layout.ui_frame);
  help(i18n::tr("Text, buttons and icons grow together so everything stays readable."), 11.5f);
}

void key_bindings(QuillonApp& a, bool& changed) {
  // Runs before the list is drawn, so a new shortcut shows in the same frame, and the frame whose
  // click starts a capture does not read its own keys.
  if (a.asks.capture && a.layout.ui_frame) changed |= capture_step(a, a.layout.ui_frame->key_events());
  prefs_ui::fit_area("keylist", 0, 380, [&] { a.keys_ui(changed); });
  space(4);
  if (button("Reset all to defaults")) {
    a.prefs.reset_keys();
    changed = true;
  }
}

}  // namespace

bool capture_step(QuillonApp& a, std::span<gui::window::KeyEvent> events) {
  if (!a.asks.capture || size_t(*a.asks.capture) >= prefs::ACTION_COUNT) {
    a.asks.capture.reset();
    return false;
  }
  const std::optional<keys_ui::Read> got = keys_ui::read_key(events);
  if (!got) return false;
  // Marked for Escape too, so that readers which heed the flag do not also act on the key that
  // ended the capture.
  events[got->event].consumed = true;
  const prefs::Action action = *a.asks.capture;
  a.asks.capture.reset();
  if (got->cancel) return false;
  // Clashing actions keep their entries but lose the shortcut: if Ctrl+D is given to this action
  // while another holds it, the other ends up with none.
  for (prefs::Action other : a.prefs.conflicts(action, got->shortcut))
    for (prefs::Binding& b : a.prefs.keys)
      if (b.action == other) b.shortcut.reset(), b.unread.clear();
  // The first entry for the action takes the shortcut; an action without an entry gets one
  // appended.
  auto it = std::find_if(a.prefs.keys.begin(), a.prefs.keys.end(),
                         [&](const prefs::Binding& b) { return b.action == action; });
  if (it != a.prefs.keys.end())
    it->shortcut = got->shortcut;
  else
    a.prefs.keys.push_back({action, got->shortcut, {}});
  return true;
}

bool apply_devices(QuillonApp& a, const std::optional<std::string>& out, const std::optional<std::string>& in) {
  bool changed = false;
  if (out != a.prefs.output_device) {
    a.prefs.output_device = out;
    a.engine.set_output(out);
    changed = true;
  }
  if (in != a.prefs.input_device) {
    a.prefs.input_device = in;
    a.engine.in_name = in;
    changed = true;
  }
  return changed;
}

void refresh_devices(QuillonApp& a) {
  // An idle output stream would keep the device layer from starting again; the
  // next playback opens one anew.
  if (!a.engine.is_playing() && !a.playback.recording && !a.preview.on) a.engine.out_stream.reset();
  (void)platform::audio_io::rescan();
  a.host.out_devices = engine::device_names(true);
  a.host.in_devices = engine::device_names(false);
}

void commit(QuillonApp& a) {
  // The language is set first, so a failure message below already appears in the new one. Bindings
  // are published before the save and so apply even when writing fails.
  i18n::LANG = a.prefs.language;
  prefs::publish(a.prefs);
  if (Status s = a.prefs.save(); !s)
    a.status = i18n::labelled(i18n::tr("Could not save preferences"), s.error());
}

void body(QuillonApp& a, dialogs::Results& r) {
  prefs_ui::tab_bar(a);
  ImGui::Separator();
  // The tab scrolls between the tab row and the footer, so "Close" stays on screen
  // whatever the text size.
  const ImGuiStyle& st = ImGui::GetStyle();
  const float top = ImGui::GetCursorScreenPos().y - ImGui::GetWindowPos().y;
  const float footer = 8 + std::max(widgets::interact_height(), 30.0f) + st.ItemSpacing.y * 2 + st.WindowPadding.y;
  // On a display 720 high, with the tab area starting at 80 and a footer of 54, this gives 720 -
  // 80 - 54 - 16 = 570. The floor of 120 keeps a usable area on a very low display.
  const float max_h = std::max(120.0f, ImGui::GetIO().DisplaySize.y - top - footer - 16);
  bool changed = false;
  // fit_tabs also calls this for tabs that are not shown, to measure them, so drawing a tab must
  // not change anything by itself.
  prefs_ui::fit_tabs("ptab", std::min<size_t>(size_t(a.asks.prefs_tab), 3), 4, 560, max_h, [&](size_t t) {
    switch (t) {
      case 0: general(a, changed); break;
      case 1: audio(a, changed); break;
      case 2: appearance(a, changed); break;
      default: key_bindings(a, changed); break;
    }
  });
  if (changed) commit(a);
  if (widgets::bottom_bar(std::nullopt, "Close").second) {
    r.close = true;
    a.asks.capture.reset();
  }
}

}  // namespace prefs_dialog
