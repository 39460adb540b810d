// The effect window's footer: the three toggles, the gear menu, Close and
// Apply; and the before/after section above it.
#include <cmath>
#include <numbers>

#include "base/i18n.h"
#include "fx/dyn_views.h"
#include "fx/fx_widgets.h"
#include "fx/fx_window.h"
#include "view/widgets_kit.h"

namespace fx_ui {

using widgets::rgb;

// Paints the footer's icons and turns clicks in it into flags for the host. The toggles hold no
// state: each is drawn from a bool passed in, and a click only raises a request, so the look
// changes once the host passes a new value. The flags are raised and never lowered here, so the
// caller must start each frame with them cleared. The before/after section is drawn by a separate
// call and only reads the buffers it is given.
void play_icon(ImDrawList* dl, ImU32 col, ImVec2 c) {
  dl->AddTriangleFilled(ImVec2(c.x - 6, c.y - 9), ImVec2(c.x + 9, c.y), ImVec2(c.x - 6, c.y + 9), col);
}

void wave_icon(ImDrawList* dl, ImU32 col, ImVec2 c) {
  // Half-heights of nine bars, 3 points apart from 12 left to 12 right of the centre.
  const float half[] = {3, 6, 10, 5, 12, 7, 9, 4, 2};
  for (int i = 0; i < 9; ++i) {
    const float x = c.x - 12 + 3.0f * float(i);
    dl->AddLine(ImVec2(x, c.y - half[i]), ImVec2(x, c.y + half[i]), col, 1.6f);
  }
}

void loop_icon(ImDrawList* dl, ImU32 col, ImVec2 c) {
  ImVec2 pts[19];
  for (int i = 0; i < 19; ++i) {
    // Runs from 36 to 324 degrees, which leaves a gap at the right; y grows downwards, so the last
    // point is the upper end of the gap.
    const float a = 2 * std::numbers::pi_v<float> * (0.1f + 0.8f * float(i) / 18.0f);
    pts[i] = ImVec2(c.x + 9 * std::cos(a), c.y + 6.5f * std::sin(a));
  }
  dl->AddPolyline(pts, 19, col, 0, 2);
  // The arrowhead sits on the arc's last point, so it moves with any change to the arc.
  const ImVec2 p = pts[18];
  dl->AddTriangleFilled(ImVec2(p.x - 1, p.y - 4.5f), ImVec2(p.x + 4, p.y + 0.5f), ImVec2(p.x - 2.5f, p.y + 3),
                        col);
}

// The fill for `on` takes precedence over the hover fill, so a toggle that is on looks the same
// under the pointer.
bool icon_toggle(std::string_view tip, bool on, IconPainter paint) {
  const widgets::Response r = widgets::allocate(ImVec2(34, 30), widgets::Click, widgets::auto_id("icon_toggle"));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (on)
    dl->AddRectFilled(r.min, r.max, ImGui::GetColorU32(rgb(52, 70, 96)), 5);
  else if (r.hovered)
    dl->AddRectFilled(r.min, r.max, ImGui::GetColorU32(rgb(66, 66, 66)), 5);
  paint(dl, ImGui::GetColorU32(rgb(220, 220, 220)), r.center());
  widgets::tooltip(r, i18n::tr(tip));
  return r.clicked;
}

void bottom_bar(bool previewing, bool show_before_after, bool loop_preview, FxActions& act, bool& reset) {
  // The kit's footer leaves 8 points above itself; this one wants 6.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 2);
  const auto [ok, no] = widgets::bottom_bar(widgets::Primary{"Apply"}, std::string("Close"), [&] {
    if (icon_toggle("Preview the effect", previewing, play_icon)) act.preview = true;
    if (icon_toggle("Show the waveform and how the effect changes it", show_before_after, wave_icon))
      act.before_after_toggle = true;
    if (icon_toggle("Loop the preview", loop_preview, loop_icon)) act.loop_toggle = true;
    widgets::Btn gear = widgets::button("⚙ ▾##fxgear");
    gear.text_pt = 16;
    gear.min_size = ImVec2(44, 30);
    if (widgets::add(gear).clicked) ImGui::OpenPopup("##fxgearmenu");
    // Runs every frame, not just after the click, because an open popup must be submitted each
    // frame. It shares the ID scope of OpenPopup, which the name lookup depends on.
    if (ImGui::BeginPopup("##fxgearmenu")) {
      widgets::keep_inside_window();
      if (ImGui::MenuItem(i18n::tr("Reset to defaults"))) reset = true;
      ImGui::EndPopup();
    }
  });
  if (ok) act.apply = true;
  if (no) act.close = true;
}

void before_after_section(const audio::Buffer* dry, const audio::Buffer* wet, bool has_selection) {
  gap(6);
  // Both buffers are needed for the comparison; if either is null the note takes its place.
  if (dry && wet)
    dyn_views::before_after(*dry, *wet);
  else
    weak_text(i18n::tr("Open a sound to see how the effect changes its waveform."));
  weak_text(i18n::tr(has_selection ? "Grey: the selection now. Blue: with the effect."
                                   : "Grey: the next 10 seconds now. Blue: with the effect."),
            11);
}

}  // namespace fx_ui
