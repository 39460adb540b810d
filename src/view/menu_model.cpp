#include "view/menu_model.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "base/i18n.h"
#include "gui/fonts.h"
#include "view/widgets.h"

namespace menus {

Item bound(std::string_view en, prefs::Action a, bool enabled, Cmd cmd, int arg) {
  Item it = button(en, enabled, cmd, arg, prefs::symbol(a));
  it.action = a;
  return it;
}

Item button(std::string_view en, bool enabled, Cmd cmd, int arg, std::string shortcut) {
  Item it;
  it.label = std::string(i18n::tr(en));
  it.shortcut = std::move(shortcut);
  it.enabled = enabled;
  it.cmd = cmd;
  it.arg = arg;
  return it;
}

Item separator() {
  Item it;
  it.kind = Kind::Separator;
  return it;
}

Item submenu(std::string title, std::vector<Item> items) {
  Item it;
  it.kind = Kind::Submenu;
  it.label = std::move(title);
  it.items = std::move(items);
  return it;
}

std::string marked(std::string_view en, bool on) {
  return (on ? "✔ " : "    ") + std::string(i18n::tr(en));
}

std::string fixed_text(const prefs::Shortcut& s) { return prefs::shortcut_symbol(s); }

const Item* find(const std::vector<Item>& items, std::string_view label) {
  for (const Item& it : items) {
    if (it.kind != Kind::Separator && it.label == label) return &it;
    if (const Item* sub = find(it.items, label)) return sub;
  }
  return nullptr;
}

namespace {

// The toolkit reads "##" as the start of a hidden id; labels made from names must
// show whole.
std::string shown(std::string_view label) {
  std::string s(label);
  for (size_t at = s.find("##"); at != std::string::npos; at = s.find("##", at + 2)) s.insert(at + 1, " ");
  return s;
}

// An entry in italics uses the interface font's oblique face; where none is
// installed it is told apart by a tint instead.
ImFont* italic_font() {
  return gui::fonts::has_face(gui::fonts::Family::Italic)
             ? gui::fonts::get(ImGui::GetFontSize(), gui::fonts::Family::Italic)
             : nullptr;
}

std::optional<ImU32> style_colour(Style s) {
  switch (s) {
    case Style::Strong: return IM_COL32(255, 255, 255, 255);
    case Style::Italic:
      if (italic_font()) break;
      return IM_COL32(200, 200, 215, 255);
    case Style::Dim: return ImGui::GetColorU32(ImGuiCol_TextDisabled);
    case Style::Normal: break;
  }
  return std::nullopt;
}

std::vector<std::string> g_open_path;

// An open menu's title, in the bar or as a submenu row, lies on the selection fill:
// unless the pointer is over it (the hover fill), its text is the white that stays
// white on strong fills in both themes. True when a colour was pushed.
bool push_open_title_text(const std::string& label) {
  const ImGuiID id = ImGui::GetID(label.c_str());
  if (!ImGui::IsPopupOpen(id, ImGuiPopupFlags_None) || GImGui->HoveredIdPreviousFrame == id) return false;
  ImGui::PushStyleColor(ImGuiCol_Text, widgets::ON_FILL);
  return true;
}

// BeginMenu with that colour for its title only (the toolkit lets a colour pushed
// before a pop-up begins be popped inside it), not for the rows the menu holds.
bool begin_menu(const std::string& label, bool enabled) {
  const bool pushed = push_open_title_text(label);
  const bool open = ImGui::BeginMenu(label.c_str(), enabled);
  if (pushed) ImGui::PopStyleColor();
  return open;
}

// The submenu's rows, in a scroll area when they would be taller than allowed.
std::optional<Click> draw_submenu_body(const Item& sub) {
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  if (sub.min_width > 0)
    win->DC.CursorMaxPos.x = std::max(win->DC.CursorMaxPos.x, win->DC.CursorStartPos.x + sub.min_width);
  if (sub.max_height <= 0) return draw_items(sub.items);
  const ImGuiStyle& st = ImGui::GetStyle();
  const float row = ImGui::GetFontSize() + st.ItemSpacing.y;
  const float h = std::min(sub.max_height, row * float(sub.items.size()) + st.WindowPadding.y);
  std::optional<Click> c;
  if (ImGui::BeginChild("scroll", ImVec2(std::max(sub.min_width, 1.0f), h), false)) c = draw_items(sub.items);
  ImGui::EndChild();
  return c;
}

}  // namespace

bool item(bool enabled, std::string_view label, std::string_view shortcut) {
  const std::string l = shown(label), s(shortcut);
  return ImGui::MenuItem(l.c_str(), s.empty() ? nullptr : s.c_str(), false, enabled);
}

std::optional<Click> draw_items(const std::vector<Item>& items) {
  std::optional<Click> chosen;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    if (it.kind == Kind::Separator) {
      ImGui::Separator();
      continue;
    }
    // Entries may share a label (history steps): each has its own id.
    ImGui::PushID(int(i));
    const std::optional<ImU32> colour = style_colour(it.style);
    if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
    ImFont* const face = it.style == Style::Italic ? italic_font() : nullptr;
    if (face) ImGui::PushFont(face);
    bool hit = false;
    const std::string l = shown(it.label);
    switch (it.kind) {
      case Kind::Button: hit = item(it.enabled, it.label, it.shortcut); break;
      case Kind::Check: {
        bool v = it.checked;
        ImGui::BeginDisabled(!it.enabled);
        hit = ImGui::Checkbox(l.c_str(), &v);
        ImGui::EndDisabled();
        break;
      }
      case Kind::Radio:
        ImGui::BeginDisabled(!it.enabled);
        hit = ImGui::RadioButton(l.c_str(), it.checked);
        ImGui::EndDisabled();
        break;
      case Kind::Submenu:
        if (!g_open_path.empty() && g_open_path.front() == it.label) {
          g_open_path.erase(g_open_path.begin());
          ImGui::OpenPopup(l.c_str());
        }
        if (begin_menu(l, it.enabled)) {
          if (auto c = draw_submenu_body(it)) chosen = c;
          ImGui::EndMenu();
        }
        break;
      case Kind::Separator: break;
    }
    if (face) ImGui::PopFont();
    if (colour) ImGui::PopStyleColor();
    if (!it.tip.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", it.tip.c_str());
    ImGui::PopID();
    if (hit) chosen = Click{it.cmd, it.arg};
  }
  return chosen;
}

void open_submenus(std::vector<std::string> path) { g_open_path = std::move(path); }

std::optional<Click> draw(const Menu& m) {
  std::optional<Click> chosen;
  const std::string title = shown(m.title);
  if (begin_menu(title, m.enabled)) {
    if (m.min_width > 0) {
      ImGuiWindow* win = ImGui::GetCurrentWindow();
      win->DC.CursorMaxPos.x = std::max(win->DC.CursorMaxPos.x, win->DC.CursorStartPos.x + m.min_width);
    }
    chosen = draw_items(m.items);
    ImGui::EndMenu();
  }
  return chosen;
}

}  // namespace menus
