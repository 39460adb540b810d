// Drawing pieces the dialog bodies share: sized text, spacing, the framed box
// around a settings grid and the two-column grid itself. UI thread, inside the
// dialog's window.
#pragma once
#include <algorithm>
#include <string_view>

#include <imgui.h>

#include "core/i18n.h"
#include "platform/gui/fonts.h"
#include "view/widgets.h"

namespace dialogs::kit {

inline constexpr ImU32 STRONG = widgets::rgb(255, 255, 255);
inline ImU32 dim() { return ImGui::GetColorU32(ImGuiCol_TextDisabled); }

// Text at a size in points, drawn as it stands; wrapped at the window's edge.
inline void text(std::string_view t, float pt, ImU32 col, bool wrap = true,
                 platform::fonts::Family fam = platform::fonts::Family::Sans) {
  ImFont* f = platform::fonts::get(pt, fam);
  if (f) ImGui::PushFont(f);
  ImGui::PushStyleColor(ImGuiCol_Text, col);
  if (wrap) ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  if (f) ImGui::PopFont();
}
inline void dim_text(std::string_view t, float pt = platform::fonts::BODY) { text(t, pt, dim()); }

inline void space(float pt) { ImGui::Dummy(ImVec2(0, pt)); }
// Content at least `w` points wide.
inline void min_width(float w) { ImGui::Dummy(ImVec2(w, 0)); }

// The framed box around a dialog's settings grid.
template <class F>
void framed(F&& content) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(p0.x + 14, p0.y + 14));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(w - 28);
  content(w - 28);
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  // A grid wider than the dialog (longer labels in French) widens the box.
  const ImVec2 p1(std::max(p0.x + w, ImGui::GetItemRectMax().x + 14), ImGui::GetItemRectMax().y + 14);
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(p0, p1, widgets::rgb(52, 52, 54), 6);
  dl->AddRect(p0, p1, widgets::rgb(70, 70, 72), 6, 0, 1);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(p0);
  ImGui::Dummy(ImVec2(p1.x - p0.x, p1.y - p0.y));
}

// A two-column grid with fixed spacing (across, down); `extra` adds table flags
// such as striped rows.
template <class F>
void grid(const char* id, ImVec2 spacing, F&& rows, ImGuiTableFlags extra = 0) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(spacing.x * 0.5f, spacing.y * 0.5f));
  if (ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit | extra)) {
    rows();
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

// Starts a grid row with its translated label and moves to the control's cell.
// A control taller than a standard frame (`control_h`) gets its label centred
// beside it.
inline void row_label(const char* en, float control_h = 0) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  if (control_h > ImGui::GetFrameHeight())
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (control_h - ImGui::GetFrameHeight()) * 0.5f);
  ImGui::AlignTextToFramePadding();
  text(i18n::tr(en), 15, ImGui::GetColorU32(ImGuiCol_Text), false);
  ImGui::TableNextColumn();
}

}  // namespace dialogs::kit
