// The peak limiter's view: a device-like panel with three knobs and a
// horizontal gain-reduction meter.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/i18n.h"
#include "fx/dyn_views.h"
#include "view/widgets.h"

namespace dyn_views {

using widgets::rgb;

namespace {

// A knob's parameter and how its value is shown: the stored value times `scale`, followed by
// `unit`. The times are stored in seconds, so 0.01 reads as 10 ms.
struct KnobDef {
  const char* name;
  float scale;
  const char* unit;
};
constexpr KnobDef kKnobs[] = {{"Attack Time", 1000, " ms"}, {"Release Time", 1000, " ms"}, {"Pre-Gain", 1, ""}};

// Turns the vertices painted since `from` a quarter turn counter-clockwise around c.
void turn_left(ImDrawList* dl, int from, ImVec2 c) {
  // With y pointing down, a point right of the centre ends up above it, so the text reads from
  // bottom to top. Only positions change; colours and texture coordinates stay with their
  // vertices.
  for (int i = from; i < dl->VtxBuffer.Size; ++i) {
    ImVec2& v = dl->VtxBuffer[i].pos;
    const float dx = v.x - c.x, dy = v.y - c.y;
    v = {c.x + dy, c.y - dx};
  }
}

}  // namespace

void peak_limiter_view(Params& p, float reduction_db) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 white = rgb(255, 255, 255);
  const ImVec2 o = ImGui::GetCursorScreenPos();
  constexpr float kStrip = 22, kDisplay = 170, kView = 560;

  // Knobs first, on the top channel, so the panel behind them can be sized.
  dl->ChannelsSplit(2);
  // Channel 1 is merged above channel 0, so the knobs stay visible although the panel is painted
  // after them.
  dl->ChannelsSetCurrent(1);
  const ImVec2 kpos{o.x + kStrip + kDisplay, o.y};
  ImGui::SetCursorScreenPos({kpos.x + 8, kpos.y + 8});
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, ImGui::GetStyle().ItemSpacing.y));
  // Stays true until a knob is drawn: a missing parameter leaves no gap in the row, and the sizes
  // below fall back to the area's corner when none was found.
  bool first = true;
  for (auto& k : kKnobs) {
    auto* q = find(p, k.name);
    if (!q) continue;
    if (!first) ImGui::SameLine();
    first = false;
    knob(*q, k.name, short_num(q->value * k.scale) + k.unit);
  }
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  // After EndGroup the last item is the whole group, so this is the far corner of all the knobs.
  // The area is at least 560 - 22 - 170 = 368 px wide and grows with them: a group ending 400 px
  // in makes it 408.
  const ImVec2 kend = ImGui::GetItemRectMax();
  const float kw = std::max(kView - kStrip - kDisplay, (first ? kpos.x + 8 : kend.x) + 8 - kpos.x);
  const float kh = std::max(114.f, (first ? kpos.y + 8 : kend.y) + 6 - kpos.y);
  const float H = std::max(128.f, kh);

  dl->ChannelsSetCurrent(0);
  const ImVec2 pmax{kpos.x + kw, o.y + H};
  dl->AddRectFilled(o, pmax, rgb(40, 40, 42), 8);
  dl->AddRectFilled(o, {o.x + kStrip, o.y + 128}, rgb(120, 150, 235), 8, ImDrawFlags_RoundCornersLeft);
  // Splitting into channels separates commands and indices but not vertices, so everything from
  // this index on belongs to the title and can be turned by itself.
  const int from = dl->VtxBuffer.Size;
  const ImVec2 sc{o.x + kStrip / 2, o.y + 64};
  widgets::paint_text_centered(dl, sc, 11, white, i18n::tr("PEAK LIMITER"));
  turn_left(dl, from, sc);
  const ImVec2 d0{o.x + kStrip, o.y}, d1{o.x + kStrip + kDisplay, o.y + 128};
  dl->AddRectFilled(d0, d1, rgb(52, 52, 54));
  for (int i = 1; i <= 3; ++i) {
    const float y = d0.y + 128 * float(i) / 4;
    dl->AddLine({d0.x, y}, {d1.x, y}, rgb(110, 110, 110), 1);
  }
  dl->AddLine({d1.x - 0.5f, d0.y}, {d1.x - 0.5f, d1.y}, rgb(120, 120, 120), 1);
  // The knob area fills the row's height, inside the panel's rounded corners.
  dl->AddRectFilled(kpos, {kpos.x + kw, kpos.y + std::max(kh, H)}, rgb(0, 0, 0), 8, ImDrawFlags_RoundCornersRight);
  dl->AddRect(o, pmax, rgb(90, 90, 96), 8, 0, 1);
  dl->ChannelsMerge();

  // The panel was only painted, which takes no room in the layout. The dummy item claims its full
  // size, and the meter then starts 8 px below it.
  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy({pmax.x - o.x, H});
  ImGui::SetCursorScreenPos({o.x, o.y + H + 8});

  // Gain-reduction meter.
  widgets::Response m = widgets::allocate({540, 40}, widgets::Hover, widgets::auto_id("pl_meter"));
  const float L = m.min.x, T = m.min.y, R = m.max.x, W = R - L;
  dl->AddRectFilled({L, T}, {R, T + 14}, rgb(14, 14, 22));
  // 20 dB of reduction fills the meter from the left; 5 dB fills a quarter of the width inside the
  // 2 px margins.
  const float f = std::clamp(reduction_db / 20, 0.f, 1.f);
  if (f > 0) dl->AddRectFilled({L + 2, T + 2}, {L + 2 + f * (W - 4), T + 12}, rgb(110, 150, 255));
  dl->AddRect({L, T}, {R, T + 14}, rgb(150, 150, 160), 0, 0, 1);
  const ImU32 lab = rgb(210, 210, 210);
  const float ly = T + 28;
  // The end labels are aligned to the meter's edges rather than centred on their marks, which
  // would push half of each outside; half the text height puts them level with the centred ones.
  const float h0 = widgets::text_size("0 dB", 12).y;
  widgets::paint_text(dl, {L, ly - h0 / 2}, 12, lab, "0 dB");
  for (int k : {5, 10, 15}) widgets::paint_text_centered(dl, {L + W * float(k) / 20, ly}, 12, lab, fmt::format("{}", k));
  widgets::paint_text(dl, {R - widgets::text_size("20", 12).x, ly - h0 / 2}, 12, lab, "20");
}

}  // namespace dyn_views
