// Text, sliders, parameter rows and tab bars of the effect and generator windows.
#include "fx/fx_widgets.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/i18n.h"
#include "gui/fonts.h"
#include "view/widgets_kit.h"

namespace fx_ui {

// ---------------------------------------------------------------- text

void text(std::string_view t, float pt, ImU32 col, bool wrap, gui::fonts::Family fam) {
  // When no font is returned, the text is drawn in the current one. The pop at the end tests the
  // same pointer, which keeps the font stack balanced.
  ImFont* f = gui::fonts::get(pt, fam);
  if (f) ImGui::PushFont(f);
  ImGui::PushStyleColor(ImGuiCol_Text, col);
  // A wrap position of 0 means the right edge of the window's work area, the edge that begin_body
  // moves.
  if (wrap) ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  if (f) ImGui::PopFont();
}

// Converts the style colour without the global alpha that GetColorU32 would multiply in. Drawing
// the text applies that alpha, so text() would otherwise fade it twice.
ImU32 weak() { return ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]); }
void weak_text(std::string_view t, float pt) { text(t, pt, weak()); }
void gap(float pt) {
  // Even an empty Dummy would add the style's item spacing, so a gap of zero or less submits
  // nothing.
  if (pt > 0) ImGui::Dummy(ImVec2(0, pt));
}

// Opens a body at least w wide, or as wide as its content reached last frame. The stored width is
// reset to w here and raised again by end_body, so the two must be paired. With w = 400 and
// content reaching 450, this frame uses 400 and the next 450.
Body begin_body(float w) {
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  Body b;
  b.key = win->GetID("##fx_body_width");
  b.x0 = ImGui::GetCursorScreenPos().x;
  b.w = std::max(w, float(widgets::temp_number(b.key).value_or(0)));
  win->ContentRegionRect.Max.x = win->WorkRect.Max.x = b.x0 + b.w;
  widgets::set_temp_number(b.key, w);
  return b;
}

void end_body(const Body& b) {
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  // What stuck out this frame widens the next one; less content narrows it again.
  widgets::set_temp_number(b.key, std::max(double(win->DC.CursorMaxPos.x - b.x0),
                                           widgets::temp_number(b.key).value_or(0)));
  ImGui::Dummy(ImVec2(b.w, 0));
}

// ---------------------------------------------------------------- sliders

bool slider_at(ImGuiID id, const ImRect& rect, float* v, float lo, float hi, bool log, bool vertical) {
  ImGuiContext& g = *GImGui;
  ImGuiWindow* win = g.CurrentWindow;
  // Registers the rectangle but does not advance the layout, so the caller must have reserved the
  // space, as slider() and row() do. A slider scrolled out of view is neither handled nor drawn.
  if (!ImGui::ItemAdd(rect, id)) return false;
  const bool hovered = ImGui::ItemHoverable(rect, id);
  if (hovered && g.IO.MouseClicked[0]) {
    // SliderBehavior follows the mouse only for the active item, so the press has to activate it
    // first. The navigation mask is set last because SetActiveID clears it.
    ImGui::SetActiveID(id, win);
    ImGui::SetFocusID(id, win);
    ImGui::FocusWindow(win);
    g.ActiveIdUsingNavDirMask |= (1 << ImGuiDir_Left) | (1 << ImGuiDir_Right);
  }
  // NoRoundToFormat keeps the "%.3f" passed below from rounding the value itself.
  ImGuiSliderFlags flags = ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_NoInput |
                           ImGuiSliderFlags_NoRoundToFormat;
  if (log) flags |= ImGuiSliderFlags_Logarithmic;
  if (vertical) flags |= ImGuiSliderFlags_Vertical;
  // A value typed beyond the range stays; the handle rests at its end stop.
  ImRect grab;
  const bool changed = ImGui::SliderBehavior(rect, id, ImGuiDataType_Float, v, &lo, &hi, "%.3f", flags, &grab);
  if (changed) ImGui::MarkItemEdited(id);

  ImDrawList* dl = win->DrawList;
  const ImGuiStyle& s = g.Style;
  const ImU32 frame = ImGui::GetColorU32(g.ActiveId == id ? ImGuiCol_FrameBgActive
                                         : hovered        ? ImGuiCol_FrameBgHovered
                                                          : ImGuiCol_FrameBg);
  dl->AddRectFilled(rect.Min, rect.Max, frame, s.FrameRounding);
  // Without a grab (a range of one value) the rail stays empty.
  if (grab.Max.x > grab.Min.x) {
    const ImU32 fill = ImGui::GetColorU32(ImGuiCol_TextSelectedBg);
    // The fill runs from the low end to the middle of the handle: up from the bottom when
    // vertical, from the left otherwise. The handle is painted afterwards and covers the fill's
    // edge.
    if (vertical)
      dl->AddRectFilled(ImVec2(rect.Min.x, grab.GetCenter().y), rect.Max, fill, s.FrameRounding,
                        ImDrawFlags_RoundCornersBottom);
    else
      dl->AddRectFilled(rect.Min, ImVec2(grab.GetCenter().x, rect.Max.y), fill, s.FrameRounding,
                        ImDrawFlags_RoundCornersLeft);
    dl->AddRectFilled(grab.Min, grab.Max,
                      ImGui::GetColorU32(g.ActiveId == id ? ImGuiCol_SliderGrabActive : ImGuiCol_SliderGrab),
                      s.GrabRounding);
  }
  if (s.FrameBorderSize > 0)
    dl->AddRect(rect.Min, rect.Max, ImGui::GetColorU32(ImGuiCol_Border), s.FrameRounding, 0, s.FrameBorderSize);
  return changed;
}

namespace {
// Rail height shared by slider() and row().
constexpr float SLIDER_H = 18;
}

bool slider(const char* id, float* v, float lo, float hi, bool log, float width) {
  const ImVec2 size(width, SLIDER_H);
  widgets::row_place(size);
  // Read after row_place, which may move the cursor, and before ItemSize, which steps past the
  // slider.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::ItemSize(size);
  return slider_at(ImGui::GetID(id), ImRect(p, ImVec2(p.x + size.x, p.y + size.y)), v, lo, hi, log, false);
}

// ---------------------------------------------------------------- rows

namespace {
// Hashes a fixed string without the window's ID stack, so the widths are shared by every window
// instead of belonging to one.
ImGuiID widths_key(int part) { return ImHashStr(part ? "fx_row_widths.slider" : "fx_row_widths"); }
}  // namespace

// The stored widths count only as a pair; if either is absent, both fall back to the defaults.
std::pair<float, float> row_widths() {
  auto l = widgets::temp_number(widths_key(0)), s = widgets::temp_number(widths_key(1));
  if (l && s) return {float(*l), float(*s)};
  return {110.0f, 290.0f};
}

// Passing no value erases both numbers, which brings back the defaults of row_widths.
void set_row_widths(std::optional<std::pair<float, float>> w) {
  if (w) {
    widgets::set_temp_number(widths_key(0), w->first);
    widgets::set_temp_number(widths_key(1), w->second);
  } else {
    widgets::erase_temp_number(widths_key(0));
    widgets::erase_temp_number(widths_key(1));
  }
}

void row(std::string_view label, float* value, float lo, float hi, bool log, std::string_view left,
         std::string_view right, std::string_view middle, std::string_view unit, unsigned decimals) {
  const auto [label_w, slider_w] = row_widths();
  const float gap_y = ImGui::GetStyle().ItemSpacing.y;
  const float stack_h = SLIDER_H + gap_y + 14;
  // Uses the untranslated label, so the IDs survive a change of language. Two rows with the same
  // label in one ID scope would share a slider ID.
  ImGui::PushID(label.data(), label.data() + label.size());
  widgets::begin_row(std::max({24.0f, stack_h, 28.0f}));
  ImDrawList* dl = ImGui::GetWindowDrawList();

  const widgets::Response lb = widgets::allocate(ImVec2(label_w, 24), widgets::Hover, 0);
  const std::string_view shown = i18n::tr(label);
  const float th = widgets::text_size(shown, 15).y;
  widgets::paint_text(dl, ImVec2(lb.min.x, lb.min.y + (24 - th) * 0.5f), 15,
                      ImGui::GetColorU32(ImGuiCol_Text), shown);

  // Reserves rail and captions as one item; slider_at then works on the top 18 of it, and the
  // captions are painted underneath.
  const widgets::Response st = widgets::allocate(ImVec2(slider_w, stack_h), widgets::Hover, 0);
  const ImRect rail(st.min, ImVec2(st.min.x + slider_w, st.min.y + SLIDER_H));
  slider_at(ImGui::GetID("##slider"), rail, value, lo, hi, log, false);
  const float cy = rail.Max.y + gap_y + 7;
  const ImU32 cap = ImGui::GetColorU32(CAPTION);
  // align is the share of the free width left of the text: a caption 40 wide under a 290 slider
  // starts at 0, 125 or 250 for 0, 0.5 and 1.
  auto put = [&](std::string_view t, float align) {
    if (t.empty()) return;
    const ImVec2 ts = widgets::text_size(t, 10.5f);
    const float x = st.min.x + (slider_w - ts.x) * align;
    widgets::paint_text(dl, ImVec2(x, cy - ts.y * 0.5f), 10.5f, cap, t);
  };
  put(i18n::tr(left), 0);
  // Not translated here, unlike left and right, so the caller passes it ready to show.
  put(middle, 0.5f);
  put(i18n::tr(right), 1);

  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, gap_y));
  widgets::num_box(value, lo, hi, decimals, unit, 110);
  ImGui::PopStyleVar();
  widgets::end_row();
  ImGui::PopID();
}

void percent_row(std::string_view label, float* fraction, float lo, float hi, std::string_view left,
                 std::string_view right, std::string_view middle) {
  // lo and hi are in percent while the stored value is a fraction: 0.5 is edited as 50.
  float pc = *fraction * 100.0f;
  const float before = pc;
  row(label, &pc, lo, hi, false, left, right, middle, "%", 0);
  // Written back only after an edit, since multiplying and dividing by 100 may not return exactly
  // the same float.
  if (pc != before) *fraction = pc / 100.0f;
}

// ---------------------------------------------------------------- tab bars

void segments(std::span<const std::string_view> labels, std::span<const float> widths, float height,
              float text_pt, size_t& tab, bool centre_gaps) {
  float total = 0;
  for (float w : widths) total += w;
  // Neighbours are 1 apart, so n segments have n - 1 gaps; the empty case is split off because the
  // unsigned subtraction would wrap.
  const float gaps = widths.empty() ? 0 : float(widths.size() - 1);
  const float avail = widgets::available_width();
  const float centred = total + (centre_gaps ? gaps : 0);
  // Three widths of 100 in 400 are indented by 50, or by 49 when centre_gaps counts the two gaps.
  // The result is rounded to 1/32, and a bar wider than the space starts at the left edge.
  const float indent = std::round(std::max((avail - centred) * 0.5f, 0.0f) * 32.0f) / 32.0f;
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float x = p0.x + indent;
  ImGui::PushID("segments");
  for (size_t i = 0; i < labels.size() && i < widths.size(); ++i) {
    ImGui::PushID(int(i));
    const widgets::Response r = widgets::allocate_at(ImVec2(x, p0.y), ImVec2(widths[i], height), widgets::Click,
                                                     ImGui::GetID("##seg"));
    ImGui::PopID();
    // Done before the painting below, so the clicked segment already shows as chosen in this
    // frame.
    if (r.clicked && tab != i) tab = i;
    ImDrawFlags corners = ImDrawFlags_RoundCornersNone;
    if (i == 0) corners = ImDrawFlags_RoundCornersLeft;
    // A single segment is both first and last and needs all its corners rounded.
    if (i + 1 == labels.size()) corners = i == 0 ? ImDrawFlags_RoundCornersAll : ImDrawFlags_RoundCornersRight;
    dl->AddRectFilled(r.min, r.max, ImGui::GetColorU32(tab == i ? ACCENT : SEG_OFF), 6, corners);
    // The chosen one's text is on the accent, which stays strong in the light theme.
    widgets::paint_text_centered(dl, r.center(), text_pt,
                                 ImGui::GetColorU32(tab == i ? widgets::ON_FILL : widgets::rgb(255, 255, 255)),
                                 labels[i]);
    x += widths[i] + 1;
  }
  ImGui::PopID();
  // The segments were placed at absolute positions. Going back to the start and adding one Dummy
  // makes the layout count the bar as a single item, and a bar wider than the space reports its
  // full width.
  ImGui::SetCursorScreenPos(p0);
  ImGui::Dummy(ImVec2(std::max(avail, indent + total + gaps), height));
}

void seg_tabs(std::span<const char* const> labels, size_t& tab) {
  std::vector<std::string_view> shown;
  std::vector<float> widths;
  for (const char* l : labels) {
    shown.push_back(i18n::tr(l));
    // Wide enough for the label as shown: a translation may be longer than the English.
    widths.push_back(std::max(9.0f * float(std::strlen(l)), widgets::text_size(shown.back(), 14).x) + 22.0f);
  }
  segments(shown, widths, 26, 14, tab);
}

}  // namespace fx_ui
