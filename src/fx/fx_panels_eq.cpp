// The built-in N-band and parametric equalisers: a response plot of the settings'
// own curve, edited in a band table or by dragging the point.
#include <cmath>
#include <fmt/format.h>

#include "base/i18n.h"
#include "fx/fx_panels.h"
#include "fx/fx_widgets.h"
#include "view/widgets_kit.h"

namespace fx_ui {

using widgets::rgb;

namespace {

// Indexed by a band's ty, so the order is part of the settings: moving an entry would rename the
// type of existing bands. band_table relies on there being exactly 11 entries, with 10 as the last
// valid index.
const char* const NBAND_TYPES[] = {"Parametric",        "2nd order Butterworth Low Pass",
                                   "2nd order Butterworth High Pass",
                                   "Resonant Low Pass", "Resonant High Pass",
                                   "Band Pass",         "Band Stop",
                                   "Low Shelf",         "High Shelf",
                                   "Resonant Low Shelf", "Resonant High Shelf"};

// Takes the English text and translates it here, unlike cell_label below, whose callers pass text
// that is ready to show.
void label(const char* en) {
  widgets::label(i18n::tr(en), gui::fonts::BODY, ImGui::GetColorU32(ImGuiCol_Text));
}

// Table cells are as high as a number box; shorter items sit on its centre.
constexpr float CELL_H = 28;
// Moves the cursor down by half the spare height: an item 16 high starts (28 - 16) / 2 = 6 lower.
// An item taller than the cell gets no shift, never a negative one.
void centre_in_cell(float h) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max((CELL_H - h) / 2, 0.0f));
}
void cell_label(std::string_view text) {
  centre_in_cell(widgets::text_size(text, gui::fonts::BODY).y);
  widgets::label(text, gui::fonts::BODY, ImGui::GetColorU32(ImGuiCol_Text));
}

// The band table, in a scroll area at most 300 high sized to the table as
// last drawn.
void band_table(FxWin::UnitNBand& s) {
  // Width and height of the table as last drawn are kept under key and key + 1. The table is
  // measured only after the scroll area has been opened, so a change of band count reaches the
  // area's size one frame late. With nothing stored yet, the height is the full 300.
  const ImGuiID key = ImGui::GetID("##nbands_size");
  const float last_w = float(widgets::temp_number(key).value_or(0));
  const float last_h = float(widgets::temp_number(key + 1).value_or(0));
  const float w = std::max(last_w, widgets::available_width());
  const float h = last_h > 0 ? std::min(last_h, 300.0f) : 300.0f;
  if (ImGui::BeginChild("##nbands_scroll", ImVec2(w, h))) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(4, 2));
    if (ImGui::BeginTable("nbands", 10, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoHostExtendX)) {
      // Guards the indexing below: count is a setting of its own and may exceed the bands that
      // exist.
      const size_t n = std::min(s.count, s.bands.size());
      for (size_t k = 0; k < n; ++k) {
        NBand& b = s.bands[k];
        // Scopes the widget IDs to the band, so that the same cell in two rows does not share its
        // state.
        ImGui::PushID(int(k));
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        centre_in_cell(ImGui::GetFrameHeight());
        ImGui::Checkbox(fmt::format("{} {}", i18n::tr("Band"), k + 1).c_str(), &b.on);
        ImGui::TableNextColumn();
        cell_label(i18n::tr("Type:"));
        ImGui::TableNextColumn();
        centre_in_cell(ImGui::GetFrameHeight());
        ImGui::SetNextItemWidth(190);
        // Keeps the lookup inside NBAND_TYPES. Only the shown entry is limited; b.ty itself
        // changes when the user picks one.
        const size_t ty = std::min<size_t>(b.ty, 10);
        if (ImGui::BeginCombo(fmt::format("##nbt{}", k).c_str(), i18n::tr(NBAND_TYPES[ty]))) {
          for (size_t t = 0; t < 11; ++t)
            if (widgets::selectable(i18n::tr(NBAND_TYPES[t]), t == ty)) b.ty = t;
          ImGui::EndCombo();
        }
        ImGui::TableNextColumn();
        cell_label(i18n::tr("Freq:"));
        ImGui::TableNextColumn();
        widgets::num_box(&b.freq, 10, 22000, 0, "", 76);
        ImGui::TableNextColumn();
        cell_label(i18n::tr("Width:"));
        ImGui::TableNextColumn();
        widgets::num_box(&b.width, 0.05f, 5, 2, "", 60);
        ImGui::TableNextColumn();
        cell_label(i18n::tr("Gain:"));
        ImGui::TableNextColumn();
        widgets::num_box(&b.gain, -96, 24, 1, "", 60);
        ImGui::TableNextColumn();
        cell_label("dB");
        ImGui::PopID();
      }
      ImGui::EndTable();
      // Must directly follow EndTable, while the table is still the last item. The padding on both
      // sides is added because the stored size is used for the whole scroll area, not just its
      // content.
      widgets::set_temp_number(key, ImGui::GetItemRectSize().x + 2 * ImGui::GetStyle().WindowPadding.x);
      widgets::set_temp_number(key + 1, ImGui::GetItemRectSize().y + 2 * ImGui::GetStyle().WindowPadding.y);
    }
    ImGui::PopStyleVar();
  }
  // Dear ImGui wants EndChild even when BeginChild returned false, whereas EndTable belongs only
  // to a BeginTable that returned true.
  ImGui::EndChild();
}

}  // namespace

// The plot here is display only; editing happens in the controls beneath it, which run later in
// the frame. Their changes therefore appear in the curve and the dots on the next frame.
void unit_nband(FxWin::UnitNBand& s) {
  const FxWin shown{s};  // the curve of this frame, before its edits
  const widgets::Response r = widgets::allocate(ImVec2(640, 300), widgets::Hover, 0);
  Plot p;
  p.l = r.min.x + 60, p.t = r.min.y + 6, p.r = r.max.x - 10, p.b = r.max.y - 26;
  p.x_min = 10, p.x_max = 100000, p.y_min = -24, p.y_max = 12;
  p.ticks = {12, 8, 4, 0, -4, -8, -12, -16, -20, -24};
  p.freq_labels = {{10, "10"}, {100, "100"}, {1000, "1,000"}, {10000, "10 k"}, {100000, "100 kHz"}};
  // The axis runs on to 100 kHz, but above 24000 Hz the curve is given -200 dB, far under the -24
  // floor of the plot. The lambda refers to shown, which must outlive draw_graph.
  p.response = [&](float f) { return f > 24000 ? -200.0f : shown.response(f); };
  ImDrawList* dl = ImGui::GetWindowDrawList();
  draw_graph(dl, p);
  const float W = p.r - p.l, H = p.b - p.t;
  for (size_t k = 0; k < std::min(s.count, s.bands.size()); ++k) {
    const NBand& b = s.bands[k];
    if (!b.on) continue;
    // Same logarithmic axis as the plot, whose ends are a factor of 10000 apart: 1000 Hz gives
    // ln(100) / ln(10000) = 0.5, the middle. The lower limit of 10 keeps the logarithm from going
    // negative or being taken of zero.
    const float x = p.l + W * std::log(std::max(b.freq, 10.0f) / 10.0f) / std::log(10000.0f);
    // The 36 dB from -24 to 12 span the height, so 0 dB sits at 24 / 36, two thirds up. Gains
    // outside the axis rest on its edge.
    const float y = p.b - std::clamp((b.gain + 24) / 36, 0.0f, 1.0f) * H;
    dl->AddCircleFilled(ImVec2(x, y), 4.5f, ImGui::GetColorU32(rgb(110, 110, 110)), 16);
  }

  gap(6);
  framed(
      [&](float inner) {
        const std::string_view head = i18n::tr("Parameter Values");
        const float hw = widgets::text_size(head, 17).x;
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((inner - hw) / 2, 0.0f));
        text(head, 17, ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[ImGuiCol_Text]), false);
        widgets::begin_row(28);
        label("Band Count:");
        widgets::row_place(ImVec2(50, ImGui::GetFrameHeight()));
        ImGui::SetNextItemWidth(50);
        if (ImGui::BeginCombo("##nbcount", fmt::format("{}", s.count).c_str())) {
          // Only the count changes here. Bands beyond a lowered count keep their values and show
          // them again when it is raised.
          for (size_t n = 1; n <= 16; ++n)
            if (widgets::selectable(fmt::format("{}", n).c_str(), n == s.count)) s.count = n;
          ImGui::EndCombo();
        }
        label("Global Gain");
        slider("##global", &s.global, -24, 24, false, 260);
        widgets::num_box(&s.global, -96, 24, 1, "", 64);
        widgets::label("dB", gui::fonts::BODY, ImGui::GetColorU32(ImGuiCol_Text));
        widgets::end_row();
        gap(4);
        band_table(s);
      },
      0, rgb(255, 255, 255), 10, 0, 1.5f);
}

void unit_parametric(FxWin::UnitParametric& s) {
  const widgets::Response r =
      widgets::allocate(ImVec2(560, 270), widgets::ClickAndDrag, ImGui::GetID("##aparam"));
  Plot p;
  p.l = r.min.x + 66, p.t = r.min.y + 6, p.r = r.max.x - 14, p.b = r.max.y - 26;
  p.x_min = 12, p.x_max = 23800, p.y_min = -20, p.y_max = 20;
  p.ticks = {20, 10, 0, -10, -20};
  const char* texts[] = {"12 Hz", "24", "48", "96", "192", "384", "768", "1.5 k", "3.1 k", "6.1 k", "12.3 k"};
  // Each label doubles the one before, from 12 to 12 * 2^10 = 12288 Hz. One more doubling would
  // pass the right edge, so the edge gets its own label below.
  for (int i = 0; i < 11; ++i) p.freq_labels.emplace_back(12.0f * std::pow(2.0f, float(i)), texts[i]);
  p.freq_labels.emplace_back(23800.0f, "23.8");
  // Copied before the pointer is applied, so during a drag the curve is one frame behind the
  // point, which is drawn from s.
  const FxWin shown{s};
  p.response = [&](float f) { return shown.response(f); };
  const float W = p.r - p.l, H = p.b - p.t;
  constexpr float SPAN = 7.592534f;  // ln(23800 / 12)
  if ((r.clicked || r.held || r.dragged) && r.pointer) {
    // Inverse of the x computed for the point below: the middle of the plot gives 12 * exp(0.5 *
    // 7.5925), about 534 Hz. The clamp matters because a drag can leave the plot, and it matches
    // the range of the Center box.
    s.freq = std::clamp(12.0f * std::exp((r.pointer->x - p.l) / W * SPAN), 20.0f, 20000.0f);
    s.gain = std::clamp((p.b - r.pointer->y) / H * 40.0f - 20.0f, -20.0f, 20.0f);
  }
  // One wheel notch counts as 10 points of smooth scrolling.
  float dy = 0;
  // Claiming the wheel keeps the window around the plot from scrolling at the same time. The call
  // refers to the plot's own item, so it has to come before other items are submitted.
  if (r.hovered) {
    dy = ImGui::GetIO().MouseWheel * 10.0f;
    ImGui::SetItemUsingMouseWheel();
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  draw_graph(dl, p);
  // Scales Q rather than adding to it: one notch up takes 1.0 to 1.1, one down takes 1.0 to 0.9.
  if (dy != 0) s.q = std::clamp(s.q * (1 + 0.01f * dy), 0.1f, 20.0f);
  const float x = p.l + W * std::log(std::max(s.freq, 12.0f) / 12.0f) / SPAN;
  const ImU32 line = ImGui::GetColorU32(rgb(200, 200, 220));
  // The two lines stand at a fixed 6 on either side, touching the dot of radius 6; they do not
  // depend on Q.
  dl->AddLine(ImVec2(x - 6, p.t), ImVec2(x - 6, p.b), line, 1);
  dl->AddLine(ImVec2(x + 6, p.t), ImVec2(x + 6, p.b), line, 1);
  dl->AddCircleFilled(ImVec2(x, p.b - std::clamp((s.gain + 20) / 40, 0.0f, 1.0f) * H), 6,
                      ImGui::GetColorU32(rgb(210, 215, 235)), 20);

  widgets::begin_row(28);
  label("Center:");
  widgets::num_box(&s.freq, 20, 20000, 0, "Hz", 100);
  widgets::label("Q:", gui::fonts::BODY, ImGui::GetColorU32(ImGuiCol_Text));
  widgets::num_box(&s.q, 0.1f, 20, 2, "", 64);
  label("Gain:");
  widgets::num_box(&s.gain, -20, 20, 1, "dB", 90);
  widgets::label(i18n::tr("Drag the point; scroll to change Q"), 11, weak());
  widgets::end_row();
}

}  // namespace fx_ui
