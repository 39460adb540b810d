/*
 * Draws the Preferences controls with ImGui: the choice lists, the tab row, areas that size
 * themselves to their content, and the grids of settings and key bindings. Controls write into the
 * values they are given and raise a changed flag for the caller, which does the saving. The sized
 * areas store their measured content under ImGui ids and use it on the next frame, so a size
 * follows its content one frame late. The Change button only sets asks.capture; the dialog then
 * calls read_key() frame by frame until a key or Escape arrives.
 */
#include "app/menus/prefs_ui.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include "base/i18n.h"
#include "app/menus/dialog.h"
#include "platform/paths.h"
#include "app/app.h"
#include "view/widgets.h"

namespace prefs_ui {

using widgets::rgb;

constexpr ImU32 WHITE = rgb(255, 255, 255);

// ---------------------------------------------------------------- lists

std::string_view language_label(prefs::Lang l) { return l == prefs::Lang::Fr ? "Français" : "English"; }

std::string_view autosave_label(prefs::Autosave a) {
  switch (a) {
    case prefs::Autosave::Min1: return "Every minute";
    case prefs::Autosave::Min5: return "Every 5 minutes";
    case prefs::Autosave::Min10: return "Every 10 minutes";
    case prefs::Autosave::EveryAction: return "After every action";
    case prefs::Autosave::Off: break;
  }
  return "Off";
}

std::string rate_label(uint32_t rate) { return menus::rate_text(rate); }
std::string bits_label(uint16_t bits) { return fmt::format("{} bits", bits); }

// ImGui hides what follows "##" in a label, so a space is put between the marks: "A##B" becomes
// "A# #B". Moving on by 2 lands on the second mark, so a run of three comes out as "# # #".
std::string shown(std::string_view text) {
  std::string s(text);
  for (size_t at = 0; (at = s.find("##", at)) != std::string::npos; at += 2) s.insert(at + 1, " ");
  return s;
}

// Each language is named in itself and not translated, so users can find their own whatever
// language is set.
std::vector<Entry<prefs::Lang>> language_list() {
  return {{"English", prefs::Lang::En}, {"Français", prefs::Lang::Fr}};
}

std::vector<Entry<prefs::Autosave>> autosave_list() {
  std::vector<Entry<prefs::Autosave>> out;
  // Walks the numeric values up to EveryAction, so the list follows the enum's order, and a value
  // placed after EveryAction would not appear.
  for (uint8_t i = 0; i <= uint8_t(prefs::Autosave::EveryAction); ++i)
    out.push_back({std::string(i18n::tr(autosave_label(prefs::Autosave(i)))), prefs::Autosave(i)});
  return out;
}

// The system default comes first and is held as nullopt, so it cannot be confused with a device
// that happens to bear that name. With no names it is the only entry.
std::vector<Entry<std::optional<std::string>>> device_list(const std::vector<std::string>& names) {
  std::vector<Entry<std::optional<std::string>>> out{{std::string(i18n::tr("System default")), std::nullopt}};
  for (const std::string& n : names) out.push_back({n, n});
  return out;
}

namespace {
std::vector<Entry<uint32_t>> rates(std::initializer_list<uint32_t> list) {
  std::vector<Entry<uint32_t>> out;
  for (uint32_t r : list) out.push_back({rate_label(r), r});
  return out;
}
}  // namespace

std::vector<Entry<uint32_t>> new_rate_list() { return rates({22050, 32000, 44100, 48000, 88200, 96000}); }
std::vector<Entry<uint32_t>> session_rate_list() { return rates({44100, 48000}); }

std::vector<Entry<uint16_t>> bits_list() {
  std::vector<Entry<uint16_t>> out;
  for (uint16_t b : {8, 16, 24, 32}) out.push_back({bits_label(b), b});
  return out;
}

// ---------------------------------------------------------------- tabs

void paint_tab_icon(ImDrawList* dl, ImVec2 c, int icon, ImU32 WHITE) {
  // The parameter WHITE hides the constant of that name: it is the ink pref_tab passes, which
  // differs on the selected tab. Shapes are given as offsets from the centre c, with y growing
  // downwards.
  const float t = 1.8f;
  auto at = [c](float x, float y) { return ImVec2(c.x + x, c.y + y); };
  switch (icon) {
    case 0:  // gear
      dl->AddCircle(c, 7, WHITE, 32, t);
      dl->AddCircle(c, 2.5f, WHITE, 16, t);
      for (int k = 0; k < 8; ++k) {
        const float a = float(k) * std::numbers::pi_v<float> / 4;
        dl->AddLine(at(7 * std::cos(a), 7 * std::sin(a)), at(10.5f * std::cos(a), 10.5f * std::sin(a)), WHITE, 3);
      }
      break;
    case 1: {  // speaker with two waves
      const ImVec2 body[] = {at(-10, -3.5f), at(-5.5f, -3.5f), at(0.5f, -9), at(0.5f, 9), at(-5.5f, 3.5f), at(-10, 3.5f)};
      widgets::fill_polygon(dl, body, 6, WHITE);
      for (float r : {5.0f, 9.5f}) {
        ImVec2 arc[11];
        for (int i = 0; i < 11; ++i) {
          // Eleven points from -0.85 to 0.85 radians, so each wave bulges to the right, away from
          // the speaker.
          const float a = -0.85f + 0.17f * float(i);
          arc[i] = at(2.5f + r * std::cos(a), r * std::sin(a));
        }
        dl->AddPolyline(arc, 11, WHITE, 0, t);
      }
      break;
    }
    case 2: {  // half-filled disc
      dl->AddCircle(c, 9, WHITE, 48, t);
      ImVec2 half[17];
      for (int i = 0; i < 17; ++i) {
        // Runs from -90 to 90 degrees in 16 steps of 11.25, from the top through the right to the
        // bottom, which fills the right half.
        const float a = (-90.0f + 11.25f * float(i)) * std::numbers::pi_v<float> / 180;
        half[i] = at(9 * std::cos(a), 9 * std::sin(a));
      }
      widgets::fill_polygon(dl, half, 17, WHITE);
      break;
    }
    default:  // keyboard
      dl->AddRect(at(-13, -8), at(13, 8), WHITE, 3, 0, t);
      for (float row : {4.0f, 8.0f})
        for (int k = 0; k < 5; ++k) {
          // Five keys 4.6 apart from x = -9: the last begins at 9.4 and ends at 12, inside the
          // frame's edge at 13. The rows start at y = -4 and y = 0.
          const float x = -9 + 4.6f * float(k), y = -8 + row;
          dl->AddRectFilled(at(x, y), at(x + 2.6f, y + 2.4f), WHITE, 1);
        }
      dl->AddRectFilled(at(-6, 3.5f), at(6, 5.7f), WHITE);
      break;
  }
}

bool pref_tab(int icon, std::string_view label, bool selected) {
  // The tabs all ask for the id "tab"; the pushed icon number tells them apart.
  ImGui::PushID(icon);
  const widgets::Response r = widgets::allocate(ImVec2(104, 58), widgets::Click, ImGui::GetID("tab"));
  ImGui::PopID();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (selected)
    dl->AddRectFilled(r.min, r.max, widgets::SELECTION, 8);
  else if (r.hovered)
    dl->AddRectFilled(r.min, r.max, rgb(64, 64, 64), 8);
  const float cx = (r.min.x + r.max.x) * 0.5f;
  const ImU32 ink = selected ? widgets::ON_FILL : WHITE;
  paint_tab_icon(dl, ImVec2(cx, r.min.y + 21), icon, ink);
  widgets::paint_text_centered(dl, ImVec2(cx, r.max.y - 12), 12, ink, label);
  return r.clicked;
}

void tab_bar(QuillonApp& a) {
  static const char* const names[] = {"General", "Audio", "Appearance", "Key Bindings"};
  widgets::begin_row(58);
  // The index is at once the place of the name, the icon number and the PrefsTab value, and the
  // dialog's body() switches on the same number, so a new tab has to be added to all of them in
  // step.
  for (int i = 0; i < 4; ++i) {
    if (pref_tab(i, i18n::tr(names[i]), a.asks.prefs_tab == app::PrefsTab(i))) {
      a.asks.prefs_tab = app::PrefsTab(i);
      // Captured keys are read by the Key Bindings tab, so a capture left waiting would swallow a
      // key when the user came back to it later.
      a.asks.capture.reset();
    }
  }
  widgets::end_row();
}

void theme_row(prefs::Prefs& p, bool& changed) {
  static const char* const names[] = {"Same as system", "Dark", "Light"};
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(i18n::tr("Theme"));
  for (uint8_t i = 0; i < 3; ++i) {
    ImGui::SameLine();
    ImGui::PushID(i);
    // ImGui also reports a click on the button already chosen; the second test keeps that from
    // counting as a change and causing a save.
    if (ImGui::RadioButton(i18n::tr(names[i]), p.appearance == prefs::Theme(i)) && p.appearance != prefs::Theme(i)) {
      p.appearance = prefs::Theme(i);
      changed = true;
    }
    ImGui::PopID();
  }
}

void font_size_row(prefs::Prefs& p, bool& changed, gui::window::Frame* frame) {
  static const char* const names[] = {"Small", "Normal", "Large", "Larger", "Huge"};
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(i18n::tr("Font size"));
  // Runs over FONT_SCALES, so names must hold at least as many entries.
  for (size_t i = 0; i < std::size(FONT_SCALES); ++i) {
    ImGui::SameLine();
    widgets::Btn b = widgets::button(i18n::tr(names[i]));
    b.min_size = ImVec2(0, 0);
    // The tolerance of 0.01 lets a scale that is not bit-for-bit equal still light its button; a
    // scale further from all the entries lights none.
    b.selected = std::fabs(p.font_scale - FONT_SCALES[i]) < 0.01f;
    ImGui::PushID(int(i));
    const bool clicked = widgets::add(b).clicked;
    ImGui::PopID();
    if (clicked) {
      p.font_scale = FONT_SCALES[i];
      if (frame) frame->set_zoom(FONT_SCALES[i]);
      changed = true;
    }
  }
}

// ---------------------------------------------------------------- sized area

void fit_area(const char* id, float min_w, float max_h, const std::function<void()>& body) {
  // Sizes the child from the last measurement, or min_w by max_h when there is none. With max_h
  // 380, content 300 high gets an area of 300, and content 500 high gets 380 and a scrollbar,
  // whose width is added. The ids are made before BeginChild because GetID depends on the current
  // window.
  const ImGuiID key = ImGui::GetID(id);
  const ImGuiID wkey = ImHashStr("w", 0, key), hkey = ImHashStr("h", 0, key);
  const float cw = float(widgets::temp_number(wkey).value_or(min_w));
  const float ch = float(widgets::temp_number(hkey).value_or(max_h));
  const bool scrolls = ch > max_h + 0.5f;
  const float w = std::max(min_w, cw) + (scrolls ? ImGui::GetStyle().ScrollbarSize : 0);
  const float h = std::max(1.0f, std::min(ch, max_h));
  ImGui::BeginChild(id, ImVec2(w, h), false, scrolls ? 0 : ImGuiWindowFlags_NoScrollbar);
  body();
  const ImGuiWindow* win = ImGui::GetCurrentWindow();
  // The extent runs from where the content started to the furthest point it reached. It has to be
  // read after body() and before EndChild, while the child is still the current window.
  widgets::set_temp_number(wkey, win->DC.CursorMaxPos.x - win->DC.CursorStartPos.x);
  widgets::set_temp_number(hkey, win->DC.CursorMaxPos.y - win->DC.CursorStartPos.y);
  ImGui::EndChild();
}

void fit_tabs(const char* id, size_t shown, size_t count, float min_w, float max_h,
              const std::function<void(size_t)>& body) {
  // Gives all tabs one common area, as wide and as high as the largest needs, so the dialog keeps
  // its size when the user switches. Tabs not shown are measured while the window is still hidden;
  // after that a tab updates its numbers whenever it is the one shown.
  ImGui::PushID(id);
  auto wkey = [](size_t t) { return ImHashStr("w", 0, ImGui::GetCurrentWindow()->GetID(int(t))); };
  auto hkey = [](size_t t) { return ImHashStr("h", 0, ImGui::GetCurrentWindow()->GetID(int(t))); };
  // What a tab holds, drawn in a child area of width `w` and height `h`, measured.
  auto area = [&](size_t t, float w, float h, bool scrolls) {
    // Both ids are taken while the outer window is current; after BeginChild they would differ
    // from those the loop below looks up.
    const ImGuiID wk = wkey(t), hk = hkey(t);
    ImGui::BeginChild(ImGui::GetCurrentWindow()->GetID(int(t)), ImVec2(w, h), false, scrolls ? 0 : ImGuiWindowFlags_NoScrollbar);
    body(t);
    const ImGuiWindow* win = ImGui::GetCurrentWindow();
    widgets::set_temp_number(wk, win->DC.CursorMaxPos.x - win->DC.CursorStartPos.x);
    widgets::set_temp_number(hk, win->DC.CursorMaxPos.y - win->DC.CursorStartPos.y);
    ImGui::EndChild();
  };
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  // A second frame unseen, for the areas nested in the tabs to settle their sizes.
  if (ImGui::IsWindowAppearing()) win->HiddenFramesCannotSkipItems = std::max<ImS8>(win->HiddenFramesCannotSkipItems, 1);
  if (win->Hidden) {
    // Each tab at the narrowest width, where it is tallest; the window's layout is
    // left as it was, so only the tab shown counts for its size.
    ImGuiWindowTempData& dc = win->DC;
    // Drawing the extra areas moves the cursor and the line metrics on, so all of these are kept
    // and put back together; otherwise the shown tab would start below the unseen ones.
    const ImVec2 pos = dc.CursorPos, prev = dc.CursorPosPrevLine, max = dc.CursorMaxPos, ideal = dc.IdealMaxPos;
    const ImVec2 line = dc.CurrLineSize, prev_line = dc.PrevLineSize;
    const float base = dc.CurrLineTextBaseOffset, prev_base = dc.PrevLineTextBaseOffset;
    for (size_t t = 0; t < count; ++t)
      if (t != shown) area(t, min_w, max_h, false);
    dc.CursorPos = pos, dc.CursorPosPrevLine = prev, dc.CursorMaxPos = max, dc.IdealMaxPos = ideal;
    dc.CurrLineSize = line, dc.PrevLineSize = prev_line;
    dc.CurrLineTextBaseOffset = base, dc.PrevLineTextBaseOffset = prev_base;
  }
  // Width and height are maximised separately: tabs of 560 by 420 and 610 by 300 give 610 by 420.
  // A tab without a measurement counts as min_w by 1 and enlarges nothing.
  float cw = min_w, ch = 1;
  for (size_t t = 0; t < count; ++t) {
    cw = std::max(cw, float(widgets::temp_number(wkey(t)).value_or(min_w)));
    ch = std::max(ch, float(widgets::temp_number(hkey(t)).value_or(1)));
  }
  const bool scrolls = ch > max_h + 0.5f;
  area(shown, cw + (scrolls ? ImGui::GetStyle().ScrollbarSize : 0), std::min(ch, max_h), scrolls);
  ImGui::PopID();
}

}  // namespace prefs_ui

namespace keys_ui {

using gui::window::KeyEvent;

// Returns the first event that settles the capture, with its index so the caller can mark it
// consumed. Inside the switch, continue passes on to the next event, while break leads to the code
// after it, which serves the clipboard events alone.
std::optional<Read> read_key(std::span<const KeyEvent> events) {
  for (size_t i = 0; i < events.size(); ++i) {
    const KeyEvent& e = events[i];
    if (e.consumed) continue;
    prefs::Key clip = prefs::Key::C;
    switch (e.kind) {
      case KeyEvent::Copy: clip = prefs::Key::C; break;
      case KeyEvent::Cut: clip = prefs::Key::X; break;
      case KeyEvent::Paste: clip = prefs::Key::V; break;
      case KeyEvent::Press: {
        if (e.mods & GLFW_MOD_SUPER) continue;
        const std::optional<prefs::Key> k = prefs::key_from_glfw(e.key);
        if (!k) continue;
        // Tested without regard to modifiers, so Escape with Ctrl or Shift cancels as well and
        // cannot be captured as a shortcut.
        if (*k == prefs::Key::Escape) return Read{true, {}, i};
        using K = prefs::Key;
        // A modifier alone is no shortcut: when Ctrl goes down and then D, the first press is
        // skipped and the second returns Ctrl+D.
        if (*k == K::ShiftLeft || *k == K::ShiftRight || *k == K::ControlLeft || *k == K::ControlRight ||
            *k == K::AltLeft || *k == K::AltRight || *k == K::SuperLeft || *k == K::SuperRight)
          continue;
        return Read{false, prefs::Shortcut{prefs::mods_from_glfw(e.mods), *k}, i};
      }
      default: continue;
    }
    // Copy, Cut and Paste arrive as event kinds of their own and are turned back into Ctrl+C,
    // Ctrl+X and Ctrl+V, so these can be bound too.
    prefs::Shortcut s;
    s.mods.ctrl = true;
    s.key = clip;
    return Read{false, s, i};
  }
  return std::nullopt;
}

bool begin_grid() {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7, 2));
  // As wide as its columns, so the area around it widens to them (long French labels).
  if (ImGui::BeginTable("keys", 4, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoHostExtendX))
    return true;
  // end_grid() must not be called after a false result, so the padding is undone here.
  ImGui::PopStyleVar();
  return false;
}

void end_grid() {
  ImGui::EndTable();
  ImGui::PopStyleVar();
}

}  // namespace keys_ui

// ---------------------------------------------------------------- the grids

namespace {

constexpr ImU32 SHORTCUT = widgets::GOOD_TEXT;
constexpr ImU32 WAITING = widgets::WAIT_TEXT;

template <class F>
void grid(const char* id, F&& rows) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 5));
  // ImGui allows EndTable only after BeginTable returned true, but the padding has to be popped
  // either way.
  if (ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoHostExtendX)) {
    rows();
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

// Ends in the second cell of a new row, where the caller's control then goes. An empty name leaves
// the first cell blank, for controls that carry their own label.
void row(const char* en) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  if (*en) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(i18n::tr(en));
  }
  ImGui::TableNextColumn();
}

// Radio buttons in one row for the values 0, 1, … or from `first`.
template <class T>
void radios(std::initializer_list<const char*> names, T first, T& value, bool& changed) {
  // T is deduced from first and value together, so a call must give first the field's exact type,
  // as uint64_t(0) does. From 0, Keep, Mono and Stereo store 0, 1 and 2; from 1, Mono and Stereo
  // store 1 and 2, so the number is the channel count in both lists.
  T v = first;
  bool any = false;
  for (const char* n : names) {
    if (any) ImGui::SameLine();
    any = true;
    ImGui::PushID(n);
    if (ImGui::RadioButton(i18n::tr(n), value == v) && value != v) {
      value = v;
      changed = true;
    }
    ImGui::PopID();
    ++v;
  }
}

void text_in_row(std::string_view t) {
  const ImVec2 sz = ImGui::CalcTextSize(t.data(), t.data() + t.size());
  const float h = widgets::interact_height();
  const widgets::Response r = widgets::allocate(ImVec2(sz.x, std::max(h, 28.0f)), widgets::Hover, 0);
  ImGui::GetWindowDrawList()->AddText(ImVec2(r.min.x, r.min.y + (r.max.y - r.min.y - sz.y) * 0.5f),
                                      ImGui::GetColorU32(ImGuiCol_Text), t.data(), t.data() + t.size());
}

// A number box on a float copy of an unsigned preference.
void count_box(uint32_t& field, float min, float max, std::string_view unit, float width, bool& changed) {
  // A float holds whole numbers exactly up to 16,777,216, well above the largest limit used here,
  // 100000. The field is written only after an edit, and the conversion drops any fraction.
  float v = float(field);
  if (widgets::num_box(&v, min, max, 0, unit, width)) {
    field = uint32_t(v);
    changed = true;
  }
}

}  // namespace

// The name picks one block. "paud" also needs both device pointers; without them, or with an
// unknown name, nothing is drawn. The |= operator evaluates its right side even when changed is
// already true, so each control is still drawn after an earlier one reported an edit.
void QuillonApp::prefs_ui(std::string_view which, bool& changed, std::optional<std::string>* out_dev,
                          std::optional<std::string>* in_dev) {
  using namespace prefs_ui;
  prefs::Prefs& p = prefs;
  if (which == "pgen") {
    grid("pgen", [&] {
      row("Language");
      ImGui::SetNextItemWidth(200);
      changed |= combo("##lang", 200, language_label(p.language), language_list(), p.language);
      row("Autosave");
      changed |= combo("##autosave", 200, i18n::tr(autosave_label(p.autosave)), autosave_list(), p.autosave);
      row("");
      changed |= ImGui::Checkbox(i18n::tr("Keep backup copies when saving and autosaving"), &p.backup);
      // Tested after the checkbox, so the limits appear or vanish in the frame of the click.
      if (p.backup) {
        row("");
        widgets::begin_row();
        text_in_row(i18n::tr("Keep at most"));
        count_box(p.backup_keep, 1, 200, "", 60, changed);
        text_in_row(i18n::tr("copies per file, and"));
        count_box(p.backup_max_mb, 10, 100000, i18n::tr("MB"), 100, changed);
        text_in_row(i18n::tr("in all"));
        widgets::end_row();
        row("");
        // Nothing is shown when the folder cannot be made or opened.
        if (widgets::add(widgets::button(i18n::tr("Show Backups Folder"))).clicked)
          widgets::open_folder(platform::paths::backups_dir().string());
      }
      row("Updates");
      changed |= ImGui::Checkbox(i18n::tr("Check for a new version when Quillon starts"), &p.check_updates);
    });
  } else if (which == "paud" && out_dev && in_dev) {
    grid("paud", [&] {
      // Device picks leave changed alone, since the caller compares the two copies with the stored
      // preferences. The box shows the chosen name even when that device is not in the list at the
      // moment.
      const std::string system(i18n::tr("System default"));
      row("Audio output");
      (void)combo("##outdev", 320, out_dev->value_or(system), device_list(host.out_devices), *out_dev);
      row("Audio input (recording)");
      (void)combo("##indev", 320, in_dev->value_or(system), device_list(host.in_devices), *in_dev);
    });
  } else if (which == "pnew") {
    grid("pnew", [&] {
      row("Sample rate");
      changed |= combo("##nrate", 140, rate_label(p.new_rate), new_rate_list(), p.new_rate);
      row("Channels");
      radios({"Keep", "Mono", "Stereo"}, uint64_t(0), p.new_channels, changed);
      row("Resolution");
      changed |= combo("##nbits", 140, bits_label(p.new_bits), bits_list(), p.new_bits);
    });
  } else if (which == "psess") {
    grid("psess", [&] {
      row("Resolution");
      changed |= combo("##sbits", 140, bits_label(p.session_bits), bits_list(), p.session_bits);
      row("Sample rate");
      changed |= combo("##srate", 140, rate_label(p.session_rate), session_rate_list(), p.session_rate);
      row("Channels");
      radios({"Mono", "Stereo"}, uint64_t(1), p.session_channels, changed);
    });
  }
}

void QuillonApp::keys_ui(bool& changed) {
  // Before "::" C++ looks up only namespaces and types, so keys_ui here is the namespace although
  // the method bears the same name.
  if (!keys_ui::begin_grid()) return;
  ImGui::TableNextRow();
  for (const char* h : {"Action", "Where", "Shortcut", ""}) {
    ImGui::TableNextColumn();
    if (*h) ImGui::TextColored(ImVec4(1, 1, 1, 1), "%s", i18n::tr(h));
  }
  static const char* const scopes[] = {"Everywhere", "Editor", "Multitrack"};
  for (const prefs::ActionInfo& info : prefs::ActionInfo::all()) {
    const size_t n = size_t(info.action);
    // Change and Clear read the same in each row, so the action number keeps their ids apart.
    ImGui::PushID(int(n));
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(i18n::tr(info.label).data());
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(i18n::tr(scopes[std::min<size_t>(size_t(info.scope), 2)]));
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    // An empty capture equals no action. Both branches push one text colour, undone by the single
    // pop after them.
    if (asks.capture == info.action) {
      ImGui::PushStyleColor(ImGuiCol_Text, WAITING);
      ImGui::TextUnformatted(i18n::tr("Press a key…"));
    } else {
      std::string t = prefs::shortcut_label(prefs.shortcut(info.action));
      if (auto second = prefs::second_shortcut(prefs.keys, info.action)) t += ", " + prefs::shortcut_label(second);
      ImGui::PushStyleColor(ImGuiCol_Text, SHORTCUT);
      ImGui::TextUnformatted(t.empty() ? "—" : t.c_str());
    }
    ImGui::PopStyleColor();
    ImGui::TableNextColumn();
    widgets::begin_row();
    widgets::Btn change = widgets::button(i18n::tr("Change"));
    widgets::Btn clear = widgets::button(i18n::tr("Clear"));
    change.text_pt = clear.text_pt = 12;
    change.min_size = clear.min_size = ImVec2(0, 0);
    // Only starts the wait; capture_step() reads the key in a later frame. Choosing Change on
    // another row moves the wait there.
    if (widgets::add(change).clicked) asks.capture = info.action;
    if (widgets::add(clear).clicked) {
      for (prefs::Binding& b : prefs.keys)
        if (b.action == info.action) b.shortcut.reset(), b.unread.clear();
      changed = true;
    }
    widgets::end_row();
    ImGui::PopID();
  }
  keys_ui::end_grid();
}
