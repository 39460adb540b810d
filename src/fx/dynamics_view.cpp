// The dynamics processor's view: its static curve with four drag handles, an
// output meter and the Details panel.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "base/i18n.h"
#include "fx/dyn_views.h"
#include "view/widgets.h"

namespace dyn_views {

using widgets::rgb;
using widgets::rgba;

namespace {

// Stored when a press hits no handle. It fails the "< 4" test on reading, so that drag moves
// nothing.
constexpr double kNoHandle = double(UINT32_MAX);
// Reset by exact names, as the unit spells them.
constexpr const char* kResetNames[4] = {"Expansion Threshold", "Compression Threshold", "Headroom", "Expansion Ratio"};

// Has to map dB to points just as draw_io does, or the handles would leave the curve.
struct Plot {
  ImVec2 mn, mx;
  float x(float db) const { return mn.x + (db + 120) / 160 * (mx.x - mn.x); }
  float y(float db) const { return mx.y - std::clamp((db + 120) / 160, 0.f, 1.f) * (mx.y - mn.y); }
};

// The index is the handle number used throughout: 0 expansion threshold, 1 compression threshold,
// 2 headroom; the anchor counts as 3, the expansion ratio.
struct Handles {
  ImVec2 at[3];
  ImVec2 anchor;
};
Handles handles(const Params& p, const Plot& pl) {
  const float et = get(p, "Expansion Threshold", 0), ct = get(p, "Compression Threshold", 0);
  // The first two sit on the curve at their thresholds, the third where it meets the right edge at
  // +40 dB input. The anchor lies just outside the lower left corner and does not move with the
  // parameters.
  return {{{pl.x(et), pl.y(dyn_curve(p, et))}, {pl.x(ct), pl.y(dyn_curve(p, ct))}, {pl.mx.x, pl.y(dyn_curve(p, 40))}},
          {pl.mn.x + 6, pl.mx.y + 6}};
}

float dist(ImVec2 a, ImVec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

std::optional<int> pick(const Handles& h, ImVec2 p) {
  // The anchor is tested first and wins within its own 14 points, even where another handle is
  // nearer.
  if (dist(p, h.anchor) < 14) return 3;
  std::optional<int> best;
  float bd = 22;
  for (int i = 0; i < 3; ++i) {
    const float d = dist(p, h.at[i]);
    if (d < bd) bd = d, best = i;  // strictly nearer: on a tie the lower number stays
  }
  return best;
}

// Unlike find, this compares the case as well; without a match the double-click changes nothing.
plugins::Param* exact(Params& p, std::string_view name) {
  for (auto& q : p)
    if (q.name == name) return &q;
  return nullptr;
}

}  // namespace

// Each frame runs in a fixed order: handles from the old parameters, pointer input against those,
// edits to p, then drawing from the new parameters.
void dynamics_view(Params& p, bool& details_open, float out_db) {
  const ImGuiID id = widgets::auto_id("dynamics_view");
  const ImGuiID mem = ImHashStr("dynhandle", 0, id);
  widgets::Response r = widgets::allocate({630, 540}, widgets::ClickAndDrag, id);
  const float L = r.min.x, T = r.min.y, B = r.max.y;
  const Plot pl{{L + 74, T + 62}, {L + 480, B - 30}};
  const Handles h0 = handles(p, pl);
  const ImGuiIO& io = ImGui::GetIO();

  if (r.drag_started) {
    // Picks at the point of the press: by the time a drag is recognised, the pointer has already
    // moved away from it.
    auto h = pick(h0, io.MouseClickedPos[0]);
    widgets::set_temp_number(mem, h ? double(*h) : kNoHandle);
  }
  std::optional<int> stored;
  // Read before the entry is erased below, so the last frame of a drag still knows its handle.
  if (auto v = widgets::temp_number(mem); v && *v < 4) stored = int(*v);
  if (r.drag_stopped) widgets::erase_temp_number(mem);

  std::optional<int> active;
  // A drag keeps the handle it began with, however far the pointer strays; only hovering picks
  // anew.
  if (r.dragged)
    active = stored;
  else if (r.hovered && r.pointer)
    active = pick(h0, *r.pointer);
  if (active) ImGui::SetMouseCursor(r.dragged ? ImGuiMouseCursor_ResizeAll : ImGuiMouseCursor_Hand);

  if (r.double_clicked && active)
    if (auto* q = exact(p, kResetNames[*active])) q->value = q->default_;

  if (r.dragged && stored && r.pointer) {
    const ImVec2 q = *r.pointer;
    // Fractions of the graph, fy counted upwards. They may leave 0 to 1 when the pointer does; set
    // clamps the results. Halfway across, fx * 160 - 120 is -40 dB.
    const float fx = (q.x - pl.mn.x) / (pl.mx.x - pl.mn.x), fy = (pl.mx.y - q.y) / (pl.mx.y - pl.mn.y);
    switch (*stored) {
      case 0: set(p, "Expansion Threshold", fx * 160 - 120); break;
      case 1: set(p, "Compression Threshold", fx * 160 - 120); break;
      // The handle shows the output at full input, so threshold and master gain are taken off to
      // leave the headroom. Dropped at -5 dB with a threshold of -20 and a gain of 5, it sets 10
      // dB.
      case 2:
        set(p, "headroom", (fy * 160 - 120) - (get(p, "Compression Threshold", 0) + get(p, "master gain", 0)));
        break;
      // Every 8 points above the anchor add 1 to the ratio: 40 points up ask for 6:1, and below
      // the anchor it stays at 1.
      default: set(p, "expansion ratio", 1 + std::max(h0.anchor.y - q.y, 0.f) / 8); break;
    }
  }

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 white = rgb(255, 255, 255);
  widgets::paint_text_centered(dl, {(L + r.max.x) / 2, T + 14}, 22, white, i18n::tr("Dynamics Processor"));
  draw_io(dl, pl.mn, pl.mx, [&](float x) { return dyn_curve(p, x); });

  // Computed again because the drag above may have changed the parameters; h0 would trail the
  // curve by a frame.
  const Handles hs = handles(p, pl);
  for (int i = 0; i < 3; ++i) {
    dl->AddCircleFilled(hs.at[i], 6.5f, rgb(150, 150, 150), 24);
    dl->AddCircle(hs.at[i], 6.5f, rgb(60, 60, 60), 24, 1);
    if (active == i) dl->AddCircle(hs.at[i], 10, white, 28, 2);
  }
  {
    const ImVec2 a = hs.anchor;
    dl->AddTriangleFilled({a.x - 8, a.y - 8}, {a.x + 8, a.y - 2}, {a.x - 2, a.y + 10},
                          active == 3 ? rgb(255, 110, 90) : rgb(230, 50, 40));
  }

  if (active) {
    const int k = *active;
    std::string text;
    ImVec2 ref;
    if (k == 3) {
      text = fmt::format("{} {:.1f}:1", i18n::tr("Expansion Ratio"), get(p, "expansion ratio", 0));
      ref = {pl.x(-120), pl.y(-120)};
    } else {
      const float v = k == 0 ? get(p, "Expansion Threshold", 0)
                      : k == 1 ? get(p, "Compression Threshold", 0)
                               : get(p, "headroom", 0);
      text = fmt::format("{} {:.1f} dB", i18n::tr(kResetNames[k]), v);
      // The input level at which the handle sits, so the label hangs beside it.
      const float in = k == 0 ? get(p, "Expansion Threshold", 0) : k == 1 ? get(p, "Compression Threshold", 0) : 40.f;
      ref = {pl.x(in), pl.y(dyn_curve(p, in))};
    }
    const ImVec2 ts = widgets::text_size(text, 12.5f);
    ImVec2 bmin{ref.x + 12, ref.y - 30};
    const ImVec2 bs{ts.x + 12, ts.y + 6};
    // Past the right edge the box flips to the left of the handle with the same gap of 12 points.
    if (bmin.x + bs.x > pl.mx.x) bmin.x -= bs.x + 24;
    // Above the graph it moves from 30 points over the handle to 10 points under it.
    if (bmin.y < pl.mn.y) bmin.y += 40;
    dl->AddRectFilled(bmin, {bmin.x + bs.x, bmin.y + bs.y}, rgba(9, 9, 14, 230), 4);
    widgets::paint_text(dl, {bmin.x + 6, bmin.y + 3}, 12.5f, white, text);
  }

  // Output level meter.
  const float x0 = pl.mx.x + 46, x1 = pl.mx.x + 68, top = pl.mn.y, bot = pl.mx.y, hgt = bot - top;
  // A playing preview supplies the level; otherwise the peak of the processed sound is shown.
  const float level = live_peak().value_or(out_db);
  dl->AddRectFilled({x0, top}, {x1, bot}, rgb(14, 14, 22));
  // The meter runs from +20 dB at the top to -80 at the bottom, so -30 dB fills the lower half.
  if (level > -80)
    dl->AddRectFilled({x0 + 2, top + hgt * std::clamp((20 - level) / 100, 0.f, 1.f)}, {x1 - 2, bot - 2},
                      rgba(88, 120, 204, 204));
  // Ticks stand 5 dB apart, with a longer one every 20 dB.
  for (int i = 0; i <= 20; ++i) {
    const float y = top + hgt * float(i) / 20;
    dl->AddLine({x1 + 6, y}, {i % 4 == 0 ? x1 + 12 : x1 + 9, y}, rgb(120, 120, 130), 1);
  }
  dl->AddRect({x0, top}, {x1, bot}, white, 0, 0, 1.5f);
  // The fractions follow the bar's formula (20 - dB) / 100, for example 0.4 for -20 dB; the two
  // have to change together.
  static constexpr std::pair<const char*, float> scale[] = {{"20 dB", 0},   {"10", 0.1f},  {"0", 0.2f},   {"-10", 0.3f},
                                                            {"-20", 0.4f}, {"-40", 0.6f}, {"-80 dB", 1}};
  for (auto& [t, f] : scale) {
    const float th = widgets::text_size(t, 12).y;
    widgets::paint_text(dl, {x1 + 16, top + hgt * f - th / 2}, 12, rgb(210, 210, 210), t);
  }
  widgets::paint_text_centered(dl, {(x0 + x1) / 2 + 10, B - 10}, 14.5f, white, i18n::tr("Output Level"));

  // Comes after the graph, so a slider moved here shows in the curve one frame later.
  details(details_open, p);
}

}  // namespace dyn_views
