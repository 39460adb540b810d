// The graphic equalisers and the frequency-response plot.
#include <cmath>

#include <fmt/format.h>

#include "base/i18n.h"
#include "fx/dyn_views.h"
#include "fx/fx_widgets.h"
#include "view/widgets_kit.h"

namespace fx_ui {

using widgets::rgb;

// Draws two graphic equalisers and a frequency-response plot, and holds the band tables and the
// label format they use. A gain has no frequency of its own: its index in the vector picks the
// entry of a centre table, so the vector's length decides which table fits. One equaliser builds a
// toolkit slider for each band, while the other is a single canvas that maps the pointer to a band
// and a level. The plot only draws: it samples a response callback over a logarithmic frequency
// axis and edits nothing.
const std::vector<float> OCTAVE_CENTRES = {20, 40, 80, 160, 315, 630, 1250, 2500, 5000, 10000, 20000};
// Holds 31 entries, the count that both equalisers test for or allocate, so the table and those
// numbers must change together. Every third entry, from the first, is one of the 11 octave
// centres.
const std::vector<float> THIRD_CENTRES = {20,   25,   31.5, 40,   50,   63,    80,    100,   125,   160,  200,
                                          250,  315,  400,  500,  630,  800,   1000,  1250,  1600,  2000, 2500,
                                          3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};
// The ten-band layout of unit_graphic, which sizes its gains to a literal 10 and then indexes this
// table with the same counter.
const std::vector<float> APPLE10_CENTRES = {32, 64, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

// Whole values lose their decimals within a tolerance of 0.05, tested in Hz below 1000 and in kHz
// from there on. So 31.5 stays "31.5", 1000 gives "1k" and 1250 gives "1.25k".
std::string fmt_hz(float f) {
  if (f < 1000) {
    if (std::fabs(f - std::round(f)) < 0.05f) return fmt::format("{}", long(std::round(f)));
    return fmt::format("{:.1f}", f);
  }
  const float y = f / 1000;
  if (std::fabs(y - std::round(y)) < 0.05f) return fmt::format("{}k", long(std::round(y)));
  // Two decimals keep 3150 as "3.15k"; the loop below then strips padding zeros, turning 2500 from
  // "2.50" into "2.5k".
  std::string s = fmt::format("{:.2f}", y);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "k";
}

// ---------------------------------------------------------------- own graphic equaliser

namespace {

// One column: a vertical slider 200 long over ±20 dB and the band's label.
void eq_column(const char* id, float* gain, std::string_view label, float col_w) {
  ImGui::BeginGroup();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float sw = 18;
  // The 18-point slider is centred in its column: at a column width of 34 it runs from 8 to 26
  // points.
  const ImRect rect(ImVec2(p.x + (col_w - sw) * 0.5f, p.y), ImVec2(p.x + (col_w + sw) * 0.5f, p.y + 200));
  ImGui::Dummy(ImVec2(col_w, 200));
  const ImGuiID sid = ImGui::GetID(id);
  // The rectangle test is plain geometry, so the window test is needed to ignore a pointer that is
  // over a popup or another window.
  const bool over = ImGui::IsMouseHoveringRect(rect.Min, rect.Max) && ImGui::IsWindowHovered();
  // Read before the slider: the second press of a double-click would grab it.
  if (over && ImGui::IsMouseDoubleClicked(0) && !(GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled)) {
    *gain = 0;
    // Registers the slider's rectangle as the last item in this branch too, so the tooltip test
    // below refers to it and not to the wider Dummy.
    ImGui::ItemAdd(rect, sid);
    if (GImGui->ActiveId == sid) ImGui::ClearActiveID();
  } else {
    slider_at(sid, rect, gain, -20, 20, false, true);
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", fmt::format("{:.1f} dB", *gain).c_str());
  const ImVec2 ts = widgets::text_size(label, 11);
  ImGui::SetCursorScreenPos(ImVec2(p.x + (col_w - ts.x) * 0.5f, p.y + 204));
  widgets::label(label, 11, ImGui::GetColorU32(ImGuiCol_Text));
  // Going back to the origin and claiming 250 points gives each column the same height: 200 for
  // the slider, 4 of space and the rest for the label.
  ImGui::SetCursorScreenPos(p);
  ImGui::Dummy(ImVec2(col_w, 250));
  ImGui::EndGroup();
}

}  // namespace

// Never resizes `gains`: it draws as many columns as both the vector and the table hold, so an
// empty vector leaves only the Gain column. A size other than 31 selects the octave table.
void vertical_eq(std::vector<float>& gains, float& band) {
  const bool third = gains.size() == 31;
  const std::vector<float>& centres = third ? THIRD_CENTRES : OCTAVE_CENTRES;
  const float col_w = third ? 30 : 34;
  // Zero vertical spacing leaves the gaps below as the only distance between the scale's labels;
  // the 4 separates the columns.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 0));
  ImGui::BeginGroup();
  const ImU32 tc = ImGui::GetColorU32(ImGuiCol_Text);
  gap(2);
  widgets::label("20 dB", gui::fonts::BODY, tc);
  gap(78);
  widgets::label("0 dB", gui::fonts::BODY, tc);
  gap(78);
  widgets::label("-20 dB", gui::fonts::BODY, tc);
  ImGui::EndGroup();
  for (size_t i = 0; i < gains.size() && i < centres.size(); ++i) {
    ImGui::SameLine();
    // Each band's slider is named "##band", so the index must be on the ID stack to tell them
    // apart.
    ImGui::PushID(int(i));
    eq_column("##band", &gains[i], fmt_hz(centres[i]), col_w);
    ImGui::PopID();
  }
  ImGui::SameLine(0, 12);
  eq_column("##gain", &band, i18n::tr("Gain"), col_w);
  ImGui::PopStyleVar();
}

// ---------------------------------------------------------------- the built-in graphic equaliser

size_t nearest_band(std::span<const float> xs, float px) {
  // The strict comparison in the loop keeps the left band on a tie. An empty span also gives 0, so
  // a caller that indexes with the result needs at least one band.
  size_t best = 0;
  for (size_t i = 1; i < xs.size(); ++i)
    if (std::fabs(xs[i] - px) < std::fabs(xs[best] - px)) best = i;
  return best;
}

// Pointer edits are applied between the grid and the nodes, so a drag shows in the same frame.
// Flatten and the band menu come after the drawing and show in the next one.
void unit_graphic(bool& bands31, std::vector<float>& gains) {
  const size_t n = bands31 ? 31 : 10;
  // Keeps existing gains, cuts a surplus and fills missing bands with 0 dB, so the loops below can
  // index up to n.
  gains.resize(n, 0.0f);
  const std::vector<float>& centres = bands31 ? THIRD_CENTRES : APPLE10_CENTRES;
  const widgets::Response r =
      widgets::allocate(ImVec2(680, 300), widgets::ClickAndDrag, ImGui::GetID("##agraph"));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(r.min, r.max, ImGui::GetColorU32(PLOT_BG), 6);
  const float L = r.min.x, T = r.min.y, R = r.max.x, B = r.max.y;
  // The 50 points at the top hold two lines of frequency labels. With a height of 300 the scale is
  // 240 high and its middle lies 170 below the top edge.
  const float top = T + 50, bottom = B - 10, M = (top + bottom) * 0.5f, H = bottom - top;
  // +20 dB lands on `top` and -20 dB on `bottom`; +6 dB is 36 points above the middle when H is
  // 240.
  auto y_of = [&](float g) { return M + (g / -20.0f) * 0.5f * H; };
  for (float lv : {20.f, 12.f, 6.f, 3.f, 0.f, -3.f, -6.f, -12.f, -20.f}) {
    const float y = y_of(lv);
    dl->AddLine(ImVec2(L + 60, y), ImVec2(R - 20, y), ImGui::GetColorU32(PLOT_GRID), 1);
    const std::string t = fmt::format("{} dB", dyn_views::short_num(lv));
    const ImVec2 ts = widgets::text_size(t, 11);
    widgets::paint_text(dl, ImVec2(L + 52 - ts.x, y - ts.y * 0.5f), 11, ImGui::GetColorU32(AXIS_TEXT), t);
  }
  const float P = (R - 20) - (L + 60);
  std::vector<float> xs(n);
  for (size_t i = 0; i < n; ++i) {
    // Insets the first and last band by 10 points from the ends of the grid lines. At 680 wide the
    // bands share 580 points, about 19 apart for 31 bands.
    xs[i] = (L + 70) + (P - 20) * float(i) / float(n - 1);
    dl->AddLine(ImVec2(xs[i], top), ImVec2(xs[i], bottom), ImGui::GetColorU32(rgb(170, 170, 185)), 1);
    // Neighbouring labels alternate between two heights, because 31 bands stand too close for a
    // single line of text.
    const float ly = i % 2 == 0 ? T + 14 : T + 32;
    widgets::paint_text_centered(dl, ImVec2(xs[i], ly), 11, ImGui::GetColorU32(rgb(220, 220, 220)),
                                 fmt_hz(centres[i]));
  }
  dl->AddLine(ImVec2(L + 60, M), ImVec2(R - 20, M), ImGui::GetColorU32(rgb(255, 255, 255)), 1.5f);
  if ((r.clicked || r.dragged || r.drag_started) && r.pointer) {
    // Only the horizontal position picks the band, so one drag across the canvas sets one band
    // after another.
    const size_t k = nearest_band(xs, r.pointer->x);
    // The inverse of y_of: 60 points above the middle, with H at 240, gives 60 / 120 * 20 = 10 dB.
    // The clamp holds a drag that leaves the scale at ±20.
    gains[k] = std::clamp((M - r.pointer->y) / (H / 2) * 20.0f, -20.0f, 20.0f);
  }
  const ImU32 white = ImGui::GetColorU32(rgb(255, 255, 255));
  for (size_t i = 0; i < n; ++i) {
    const ImVec2 c(xs[i], y_of(gains[i]));
    dl->AddCircleFilled(c, 9.5f, ImGui::GetColorU32(rgb(40, 70, 180)), 24);
    dl->AddCircle(c, 9.5f, white, 24, 1.6f);
    dl->AddLine(ImVec2(c.x - 6, c.y), ImVec2(c.x + 6, c.y), white, 1);
    dl->AddLine(ImVec2(c.x, c.y - 6), ImVec2(c.x, c.y + 6), white, 1);
  }

  gap(8);
  widgets::begin_row(30);
  if (widgets::add(widgets::button(i18n::tr("Flatten EQ"))).clicked) std::fill(gains.begin(), gains.end(), 0.0f);
  widgets::row_place(ImVec2(90, ImGui::GetFrameHeight()));
  ImGui::SetNextItemWidth(90);
  if (ImGui::BeginCombo("##agbands", i18n::tr(bands31 ? "31 Bands" : "10 Bands"))) {
    for (bool b31 : {true, false})
      if (widgets::selectable(i18n::tr(b31 ? "31 Bands" : "10 Bands"), b31 == bands31) && b31 != bands31) {
        bands31 = b31;
        // The same index means another frequency in the other layout, so a switch starts flat;
        // choosing the current layout again keeps the gains.
        gains.assign(b31 ? 31 : 10, 0.0f);
      }
    ImGui::EndCombo();
  }
  const char* hint = i18n::tr("Hint: drag across the nodes to draw a curve.");
  widgets::label(hint, gui::fonts::BODY, ImGui::GetColorU32(ImGuiCol_Text));
  widgets::end_row();
}

// ---------------------------------------------------------------- response plot

float plot_x(const Plot& p, float hz) {
  // Equal ratios take equal widths: on a 20 to 20000 axis, 200 Hz lies a third of the way across.
  // A frequency below x_min is raised to it, which also keeps the logarithm finite; one above
  // x_max lands right of the plot.
  return p.l + (p.r - p.l) * std::log(std::max(hz, p.x_min) / p.x_min) / std::log(p.x_max / p.x_min);
}

float plot_y(const Plot& p, float db) {
  // Levels outside the range lie flat on the top or bottom edge. On a -24 to 24 axis 0 dB falls
  // halfway.
  return p.b - std::clamp((db - p.y_min) / (p.y_max - p.y_min), 0.0f, 1.0f) * (p.b - p.t);
}

void draw_graph(ImDrawList* dl, const Plot& p) {
  const float W = p.r - p.l;
  const ImU32 grid = ImGui::GetColorU32(PLOT_GRID), axis = ImGui::GetColorU32(AXIS_TEXT);
  dl->AddRectFilled(ImVec2(p.l, p.t), ImVec2(p.r, p.b), ImGui::GetColorU32(PLOT_BG));
  for (float tick : p.ticks) {
    const float y = plot_y(p, tick);
    dl->AddLine(ImVec2(p.l, y), ImVec2(p.r, y), grid, 1);
    const std::string t = fmt::format("{} dB", dyn_views::short_num(tick));
    const ImVec2 ts = widgets::text_size(t, 12);
    widgets::paint_text(dl, ImVec2(p.l - 6 - ts.x, y - ts.y * 0.5f), 12, axis, t);
  }
  for (const auto& [f, t] : p.freq_labels) {
    const float x = plot_x(p, f);
    dl->AddLine(ImVec2(x, p.t), ImVec2(x, p.b), grid, 1);
    const ImVec2 ts = widgets::text_size(t, 12);
    widgets::paint_text(dl, ImVec2(x - ts.x * 0.5f, p.b + 6), 12, axis, t);
  }
  // Without a response only the background, grid and labels appear; the curve and the white
  // outline are left out.
  if (!p.response || W <= 0) return;
  // One sample for each whole point of width, both ends included: a width of 600.5 gives 601
  // samples.
  const int n = int(std::floor(W)) + 1;
  std::vector<ImVec2> pts(static_cast<size_t>(n));
  const float span = std::log(p.x_max / p.x_min);
  for (int i = 0; i < n; ++i) {
    // Undoes plot_x, so the sample at offset i gets the frequency that the axis shows there.
    const float f = p.x_min * std::exp(span * float(i) / W);
    pts[size_t(i)] = ImVec2(p.l + float(i), plot_y(p, p.response(f)));
  }
  const float base = plot_y(p, std::max(p.y_min, -200.0f));
  const ImU32 fill = ImGui::GetColorU32(widgets::premul(48, 52, 120, 200));
  // Raw quads still sample the font texture, so every corner uses its white pixel to get the plain
  // fill colour.
  const ImVec2 uv = dl->_Data->TexUvWhitePixel;
  // Six indices and four vertices for each of the n - 1 quads; the reservation must match exactly
  // what the loop writes.
  dl->PrimReserve((n - 1) * 6, (n - 1) * 4);
  for (int i = 0; i + 1 < n; ++i) {
    const ImVec2 a = pts[size_t(i)], b = pts[size_t(i) + 1];
    dl->PrimQuadUV(a, b, ImVec2(b.x, base), ImVec2(a.x, base), uv, uv, uv, uv, fill);
  }
  dl->AddPolyline(pts.data(), n, ImGui::GetColorU32(rgb(150, 160, 255)), 0, 1.5f);
  // Inset by half the line's 1.5-point width, so the outline stays within the plot and covers the
  // ends of the curve.
  dl->AddRect(ImVec2(p.l + 0.75f, p.t + 0.75f), ImVec2(p.r - 0.75f, p.b - 0.75f),
              ImGui::GetColorU32(rgb(255, 255, 255)), 0, 0, 1.5f);
}

}  // namespace fx_ui
