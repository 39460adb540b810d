// Drawing pieces the dialog bodies share: sized text, spacing, the framed box
// around a settings grid and the two-column grid itself. UI thread, inside the
// dialog's window.
#pragma once
#include <algorithm>
#include <string_view>

#include <imgui.h>

#include "base/i18n.h"
#include "fx/fx_widgets.h"
#include "gui/fonts.h"
#include "view/widgets.h"

namespace dialogs::kit {

using widgets::dim;
using widgets::STRONG;

// Text at a size in points, drawn as it stands; wrapped at the window's edge.
inline void text(std::string_view t, float pt, ImU32 col, bool wrap = true,
                 gui::fonts::Family fam = gui::fonts::Family::Sans) {
  fx_ui::text(t, pt, col, wrap, fam);
}
inline void dim_text(std::string_view t, float pt = gui::fonts::BODY) { text(t, pt, dim()); }

using widgets::space;
// Content at least `w` points wide.
inline void min_width(float w) { ImGui::Dummy(ImVec2(w, 0)); }

// The framed box around a dialog's settings grid: the effect windows' panel
// frame, its items as wide as the inside.
template <class F>
void framed(F&& content) {
  fx_ui::group([&](float inner) {
    ImGui::PushItemWidth(inner);
    content(inner);
    ImGui::PopItemWidth();
  });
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
