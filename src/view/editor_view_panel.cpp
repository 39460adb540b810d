// The floating panel at the selection's left edge: copy handle, gain slider,
// picture and zoom buttons.
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "base/i18n.h"
#include "view/editor_view.h"
#include "view/widgets.h"

namespace editor {

using widgets::premul;
using widgets::rgb;

// The panel is withheld in the spectral view, during a selection drag, and when the selection lies
// wholly outside the wave area. Otherwise it sits at the selection's left edge, kept 4 points
// inside both sides: 370 is PANEL_W plus that margin, so in an area from 0 to 1000 a selection
// starting at x 800 puts the panel at 630, and one starting off the left edge puts it at 4.
// Raising hi to at least lo keeps std::clamp's precondition when the area is narrower than the
// panel.
std::optional<PanelPos> panel_pos(const Doc& d, const View& v, const ViewGeom& g, ViewMode view_mode) {
  const auto s = d.selection();
  if (!s || view_mode == ViewMode::Spectral || v.drag_anchor) return std::nullopt;
  const float sx0 = g.x(double(s->first), v), sx1 = g.x(double(s->second), v);
  if (!(sx0 < g.wave_right && sx1 > g.left)) return std::nullopt;
  const float lo = g.left + 4, hi = std::max(g.wave_right - 370, lo);
  return PanelPos{std::clamp(sx0, lo, hi), g.wave_top + 8};
}

namespace {

// Offsets from the panel's left edge. The hit area, the pointer-to-gain mapping and the painted
// track share them, which keeps the three aligned.
constexpr float SLIDER_X = 82, SLIDER_W = 130;

// Three dashes over the fractions 0–0.2, 0.4–0.6 and 0.8–1 of a stretch.
void dashes(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 col) {
  for (float f : {0.0f, 0.4f, 0.8f}) {
    const ImVec2 p(a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f);
    const ImVec2 q(a.x + (b.x - a.x) * (f + 0.2f), a.y + (b.y - a.y) * (f + 0.2f));
    dl->AddLine(p, q, col, 1.6f);
  }
}

void copy_icon(ImDrawList* dl, ImVec2 c, ImU32 col) {
  // The dashed square spans -13 to +5 about the centre and the solid one +1 to +14. The dashed
  // bottom and right sides stop after 9 of their 18 points, leaving open the corner that the solid
  // square covers.
  const ImVec2 tl(c.x - 13, c.y - 13), tr(tl.x + 18, tl.y), bl(tl.x, tl.y + 18);
  dashes(dl, tl, tr, col);
  dashes(dl, tl, bl, col);
  dashes(dl, bl, ImVec2(bl.x + 9, bl.y), col);
  dashes(dl, tr, ImVec2(tr.x, tr.y + 9), col);
  dl->AddRect(ImVec2(c.x + 1, c.y + 1), ImVec2(c.x + 14, c.y + 14), col, 3, 0, 1.8f);
  const float fingers[3][2] = {{4.5f, -3}, {7.5f, -2}, {10.5f, -1}};
  for (const auto& f : fingers)
    dl->AddLine(ImVec2(c.x + f[0], c.y + f[1]), ImVec2(c.x + f[0], c.y + 7), col, 1.6f);
}

void picture_icon(ImDrawList* dl, ImVec2 c, ImU32 col) {
  dl->AddRect(ImVec2(c.x - 10, c.y - 8), ImVec2(c.x + 10, c.y + 8), col, 2, 0, 1.6f);
  const ImVec2 line[4] = {{c.x - 8, c.y + 6}, {c.x - 3, c.y}, {c.x + 1, c.y + 3}, {c.x + 8, c.y + 2}};
  dl->AddPolyline(line, 4, col, 0, 1.6f);
  dl->AddCircleFilled(ImVec2(c.x + 5, c.y - 3), 2, col);
}

void zoom_icon(ImDrawList* dl, ImVec2 c, ImU32 col) {
  const ImVec2 m(c.x - 2, c.y - 2);
  dl->AddCircle(m, 6.5f, col, 0, 2);
  dl->AddLine(ImVec2(m.x + 4.8f, m.y + 4.8f), ImVec2(m.x + 10, m.y + 10), col, 3);
}

// A click on the control, or a press that ends a double click; the release of a
// double click is swallowed so it does not count as a click of its own.
bool clicked_alone(const widgets::Response& r) {
  // The mark has an id derived from the control's own and outlasts the frame: the second press of
  // a double click sets it, and the release that follows finds it, erases it and reports no click.
  const ImGuiID mark = r.id ^ 0x5eed;
  if (r.double_clicked) widgets::set_temp_number(mark, 1);
  if (r.clicked && widgets::temp_number(mark)) {
    widgets::erase_temp_number(mark);
    return false;
  }
  return r.clicked;
}

}  // namespace

void selection_panel(Doc& d, const View& v, const ViewGeom& g, ViewMode view_mode, ViewAction& act) {
  // Comes before the early return, so the comparison also happens in frames that show no panel.
  d.check_sel_gain();
  const std::optional<PanelPos> pos = panel_pos(d, v, g, view_mode);
  if (!pos) return;
  // A position implies a selection, so the dereference has a value here.
  const auto [start, end] = *d.selection();
  const float px = pos->px, y = pos->y, cy = y + PANEL_H / 2;
  const float sx0 = g.x(double(start), v), sx1 = g.x(double(end), v);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  using widgets::allocate_at;
  using widgets::ClickAndDrag;

  // The controls over the body claim the pointer before the body does.
  const widgets::Response gain =
      allocate_at(ImVec2(px + SLIDER_X, y), ImVec2(SLIDER_W, PANEL_H), ClickAndDrag, ImGui::GetID("selgain"));
  if (gain.hovered) ImGui::SetItemUsingMouseWheel();  // the wheel steps the gain, not the window
  // 320 and 348 are the button centres within the panel; subtracting 13 gives the corner of a
  // 26-point square.
  const widgets::Response snap = allocate_at(ImVec2(px + 320 - 13, cy - 13), ImVec2(26, 26),
                                             widgets::Click, ImGui::GetID("selsnap"));
  const widgets::Response zoom = allocate_at(ImVec2(px + 348 - 13, cy - 13), ImVec2(26, 26),
                                             widgets::Click, ImGui::GetID("selzoom"));
  // Starts 42 points in, leaving a gap of 6 after the 36-point grip. Its response is not used; the
  // item just occupies the panel's background.
  const widgets::Response body = allocate_at(ImVec2(px + 42, y), ImVec2(PANEL_W - 42, PANEL_H),
                                             ClickAndDrag, ImGui::GetID("selpanel"));
  const widgets::Response grip =
      allocate_at(ImVec2(px, y), ImVec2(36, PANEL_H), ClickAndDrag, ImGui::GetID("selhandle"));
  (void)body;

  float g_db = d.sel_gain_db;
  // Called on its own line in each frame the panel shows, because it also keeps the double-click
  // mark; inside the condition below it would be skipped in the very frame that must set the mark.
  const bool set_by_click = clicked_alone(gain);
  if (gain.double_clicked) {
    g_db = 0;
  } else if ((set_by_click || gain.dragged) && gain.pointer) {
    // Maps the track linearly to -24..+24 dB, and a pointer beyond its ends gives the end value.
    // At 65 of 130 points t is 0.5 and the gain 0 dB. One point is worth about 0.37 dB, so the 0.4
    // threshold makes the points next to the centre snap to 0 while two points off gives about
    // 0.74.
    const float t = std::clamp((gain.pointer->x - (px + SLIDER_X)) / SLIDER_W, 0.f, 1.f);
    g_db = 48 * t - 24;
    if (std::fabs(g_db) < 0.4f) g_db = 0;
  }
  if (gain.hovered) {
    // Only the wheel's direction counts, half a decibel per frame with movement, added to whatever
    // the click or drag has just set.
    const float wheel = ImGui::GetIO().MouseWheel;
    if (wheel != 0) g_db = std::clamp(g_db + (wheel > 0 ? 0.5f : -0.5f), -24.f, 24.f);
  }
  // Runs even when nothing was touched, then passing the stored gain back; the flag tells whether
  // the pointer still holds the slider. The painting below reads d.sel_gain_db after this call.
  d.set_sel_gain(g_db, gain.held || gain.dragged);

  // A plain click and the start of a drag both request the copy, so the grip can be dragged
  // without a click first.
  if (grip.clicked || grip.drag_started) act = ViewAction{ViewAction::Kind::CopySelection};
  // The picture covers only the visible part of the selection: an edge scrolled out of view is
  // replaced by the wave area's edge. Vertically it runs to the bottom of the view, not just to
  // wave_bot.
  if (snap.clicked)
    act = ViewAction{ViewAction::Kind::Picture, 0,
                     {std::max(sx0, g.left), g.wave_top, std::min(sx1, g.wave_right), g.bottom}};
  if (zoom.clicked) act = ViewAction{ViewAction::Kind::ZoomToSelection};

  // Painting, clipped to the view by the caller.
  if (grip.hovered) dl->AddRectFilled(grip.min, grip.max, premul(30, 30, 30, 30), 6);
  copy_icon(dl, grip.center(), grip.hovered ? rgb(255, 255, 255) : rgb(215, 215, 215));
  widgets::tooltip(grip, i18n::tr("Copy the selection (then paste it in any file or in the multitrack)"));

  // Painted before the knob, slider, text and buttons, which would otherwise be covered by this
  // nearly opaque background.
  dl->AddRectFilled(ImVec2(px + 42, y), ImVec2(px + PANEL_W, y + PANEL_H), premul(20, 20, 20, 235), 8);
  const ImVec2 vc(px + 62, cy);
  dl->AddCircleFilled(vc, 10, rgb(40, 160, 255));
  dl->AddCircleFilled(vc, 7, rgb(22, 22, 22));
  dl->AddCircleFilled(vc, 5, rgb(40, 160, 255));
  dl->AddLine(ImVec2(vc.x - 1.5f, vc.y - 1.5f), ImVec2(vc.x - 4, vc.y - 4.5f), rgb(22, 22, 22), 2);

  // The inverse of the pointer mapping above: -24 dB lands on x0, 0 dB 65 points along and +24 dB
  // at the track's end.
  const float x0 = px + SLIDER_X, xg = x0 + SLIDER_W * (d.sel_gain_db + 24) / 48;
  dl->AddLine(ImVec2(x0, cy), ImVec2(x0 + SLIDER_W, cy), rgb(120, 120, 120), 3);
  dl->AddLine(ImVec2(x0, cy), ImVec2(xg, cy), rgb(40, 160, 255), 3);
  dl->AddCircleFilled(ImVec2(xg, cy), 8, rgb(255, 255, 255));
  // Centred in the gap between the track's end at 212 and the picture button's left edge at 307.
  widgets::paint_text_centered(dl, ImVec2(px + 258, cy), 13, rgb(220, 220, 220),
                               fmt::format("{:+.2f} dB", d.sel_gain_db));
  widgets::tooltip(gain, i18n::tr("Volume of the selection (double-click: 0 dB)"));

  picture_icon(dl, snap.center(), snap.hovered ? rgb(255, 255, 255) : rgb(210, 210, 210));
  widgets::tooltip(snap, i18n::tr("Save a picture of the selection"));
  zoom_icon(dl, zoom.center(), zoom.hovered ? rgb(255, 255, 255) : rgb(210, 210, 210));
  widgets::tooltip(zoom, i18n::tr("Zoom to the selection"));
}

}  // namespace editor
