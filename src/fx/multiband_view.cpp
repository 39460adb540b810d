// The multiband compressor's view: four bands on a log frequency axis with
// three draggable crossovers, the picked band's curve, four meters, Details.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "base/i18n.h"
#include "fx/dyn_views.h"
#include "view/widgets.h"

namespace dyn_views {

using widgets::rgb;
using widgets::rgba;

namespace {

// The span is ln(2050), written out by hand; x_freq uses it while freq_x computes the same
// logarithm from the two limits, so changing a limit means changing this too, or a dragged handle
// drifts from the pointer.
constexpr float kAxisLo = 12, kAxisHi = 24600, kAxisSpan = 7.625595f;  // ln(24,600 / 12)

// Equal ratios get equal widths. Anything below 12 Hz, including the 0 read for a missing
// crossover, lands on x0, which also keeps the logarithm away from zero. There is no upper clamp,
// so a value above 24,600 falls right of x1.
float freq_x(float f, float x0, float x1) {
  return x0 + (x1 - x0) * std::log(std::max(f, kAxisLo) / kAxisLo) / std::log(kAxisHi / kAxisLo);
}
// Inverse of freq_x: half way along gives 12 * sqrt(2050), about 543 Hz.
float x_freq(float x, float x0, float x1) { return kAxisLo * std::exp(((x - x0) / (x1 - x0)) * kAxisSpan); }

std::string numbered(const char* name, int n) { return fmt::format("{} {}", name, n); }

const ImU32 kPicked = rgb(110, 150, 255);

}  // namespace

void multiband_view(Params& p, uint8_t& band, bool& details_open, float reduction_db) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 white = rgb(255, 255, 255);
  const ImGuiIO& io = ImGui::GetIO();
  band = std::min<uint8_t>(band, 3);

  // ---- band strip
  const ImGuiID id = widgets::auto_id("multiband_view");
  // Seeded with the strip's id; holds which handle is being dragged from one frame to the next.
  const ImGuiID mem = ImHashStr("mbx", 0, id);
  widgets::Response r = widgets::allocate({600, 110}, widgets::ClickAndDrag, id);
  const float L = r.min.x, T = r.min.y, R = r.max.x;
  widgets::paint_text_centered(dl, {(L + R) / 2, T + 12}, 22, white, i18n::tr("Multiband Compressor"));
  const float x0 = L + 30, x1 = R - 30;
  static constexpr const char* labels[12] = {"12 Hz", "24", "48", "96", "192", "384", "768", "1.5 k", "3.1 k", "6.1 k", "12.3 k", "24.6 kHz"};
  for (int k = 0; k < 12; ++k)
    widgets::paint_text_centered(dl, {freq_x(std::min(12.f * float(1 << k), kAxisHi), x0, x1), T + 55}, 12,
                                 rgb(210, 210, 210), labels[k]);
  float cross[3], c[3];
  for (int i = 0; i < 3; ++i) {
    cross[i] = get(p, numbered("Crossover", i + 1), 0);
    c[i] = freq_x(cross[i], x0, x1);
  }
  const float row_t = T + 72, row_b = T + 104;

  // The press position, not the present one, decides what was grabbed, since the pointer has
  // already moved when a drag is recognised. A handle counts within 10 px sideways, the lowest
  // first when two overlap. -1 is stored for a miss, so that an earlier drag's handle is not
  // picked up again.
  if (r.drag_started) {
    const ImVec2 q = io.MouseClickedPos[0];
    double stored = -1;
    if (q.y > row_t)
      for (int i = 0; i < 3; ++i)
        if (std::fabs(c[i] - q.x) < 10) {
          stored = i;
          break;
        }
    widgets::set_temp_number(mem, stored);
  }
  if (r.dragged && r.pointer)
    if (auto s = widgets::temp_number(mem); s && *s >= 0 && *s < 3) {
      const int i = int(*s);
      // A missing neighbour reads 0, which gives a limit of 0 on its side.
      const float lo = i == 0 ? 20.f : 1.1f * cross[i - 1];
      // Neighbours stay a factor of 1.1 apart: between 100 and 1000 Hz the middle one may go from
      // 110 to about 909. std::clamp is undefined when its low limit exceeds its high one, hence
      // the test before it.
      const float hi = i == 2 ? 22000.f : cross[i + 1] / 1.1f;
      // Neighbours too close together leave no room: the crossover stays.
      if (lo <= hi) set(p, numbered("Crossover", i + 1), std::clamp(x_freq(r.pointer->x, x0, x1), lo, hi));
    }
  if (r.clicked && r.pointer) {
    const ImVec2 q = *r.pointer;
    if (q.x >= x0 && q.x <= x1 && q.y >= row_t && q.y <= row_b) band = q.x < c[0] ? 0 : q.x < c[1] ? 1 : q.x < c[2] ? 2 : 3;
  }
  // Read again because the drag may have just moved one; the bands and handles below are then
  // drawn from this frame's values.
  for (int i = 0; i < 3; ++i) c[i] = freq_x(get(p, numbered("Crossover", i + 1), 0), x0, x1);

  dl->AddRectFilled({x0, row_t}, {x1, row_b}, rgb(18, 20, 34), 6);
  const float edges[5] = {x0, c[0], c[1], c[2], x1};
  for (int k = 0; k < 4; ++k) {
    if (k == band)
      dl->AddRect({edges[k] + 1, row_t + 1}, {edges[k + 1] - 1, row_b - 1}, kPicked, 6, 0, 1.5f);
    widgets::paint_text_centered(dl, {(edges[k] + edges[k + 1]) / 2, T + 88}, 14,
                                 k == band ? kPicked : rgb(150, 150, 160), numbered(i18n::tr("Band"), k + 1));
    if (k < 3) dl->AddLine({c[k], row_t}, {c[k], row_b}, white, 1);
  }
  dl->AddRect({x0, row_t}, {x1, row_b}, white, 6, 0, 1.5f);
  for (int k = 0; k < 3; ++k) dl->AddTriangleFilled({c[k], row_b}, {c[k] + 8, T + 116}, {c[k] - 8, T + 116}, white);

  // ---- band panel and levels, side by side
  ImGui::SetCursorScreenPos({L, T + 110 + 4});
  const int n = band + 1;
  const std::string tn = numbered("Threshold", n), hn = numbered("Headroom", n);
  // The 0.1 floor also stands in for a missing headroom, so the curve is not given a zero or
  // negative one.
  const float th = get(p, tn, 0), hr = std::max(get(p, hn, 0.1f), 0.1f);
  widgets::Response bp = widgets::allocate({400, 420}, widgets::Drag, widgets::auto_id("mb_band"));
  const ImVec2 pmn{bp.min.x + 64, bp.min.y + 30}, pmx{bp.max.x - 6, bp.max.y - 6};
  // The target is chosen anew each frame: within 30 px of the plot's right edge the pointer sets
  // the headroom, elsewhere the threshold, so one drag can pass from one to the other. Both axes
  // run from -120 to 40 dB. The height stands for threshold plus headroom: half way up is -40 dB,
  // which with a threshold of -60 stores a headroom of 20.
  if (bp.dragged && bp.pointer) {
    const ImVec2 q = *bp.pointer;
    if (std::fabs(q.x - pmx.x) < 30)
      set(p, hn, ((pmx.y - q.y) / (pmx.y - pmn.y) * 160 - 120) - th);
    else
      set(p, tn, (q.x - pmn.x) / (pmx.x - pmn.x) * 160 - 120);
  }
  draw_io(dl, pmn, pmx, [&](float x) { return band_curve(th, hr, x); });
  auto px = [&](float db) { return pmn.x + (db + 120) / 160 * (pmx.x - pmn.x); };
  auto py = [&](float db) { return pmx.y - std::clamp((db + 120) / 160, 0.f, 1.f) * (pmx.y - pmn.y); };
  // The two handles mark what the drag above edits: the threshold, and the curve's output at the
  // right edge, where the input is 40 dB.
  for (ImVec2 h : {ImVec2{px(th), py(th)}, ImVec2{pmx.x, py(band_curve(th, hr, 40))}}) {
    dl->AddCircleFilled(h, 6.5f, rgb(150, 150, 150), 24);
    dl->AddCircle(h, 6.5f, rgb(60, 60, 60), 24, 1);
  }

  ImGui::SameLine(0, 12);
  widgets::Response lv = widgets::allocate({186, 420}, widgets::Hover, widgets::auto_id("mb_levels"));
  // There is a single reduction figure, so the four bars show the same level. It grows downwards
  // and 20 dB fills the bar: 5 dB gives 0.25, ending 80.5 px below the top.
  const float f = std::clamp(reduction_db / 20, 0.f, 1.f);
  for (int k = 0; k < 4; ++k) {
    const float x = lv.min.x + 8 + 46 * float(k), top = lv.min.y + 36, bot = lv.min.y + 366;
    const ImU32 col = k == band ? kPicked : white;
    widgets::paint_text_centered(dl, {x + 12, lv.min.y + 20}, 11, col, numbered(i18n::tr("Band"), k + 1));
    dl->AddRectFilled({x, top}, {x + 24, bot}, rgb(14, 14, 22));
    // One line per dB, 16.5 px apart, matching the 20 dB scale of the fill.
    for (int i = 1; i <= 19; ++i) {
      const float y = top + 330 * float(i) / 20;
      dl->AddLine({x, y}, {x + 24, y}, rgb(40, 42, 60), 1);
    }
    if (f > 0) dl->AddRectFilled({x + 2, lv.min.y + 38}, {x + 22, top + 330 * f - 2}, rgba(88, 120, 204, 204));
    dl->AddRect({x, top}, {x + 24, bot}, col, 0, 0, 1.5f);
  }
  widgets::paint_text_centered(dl, {(lv.min.x + lv.max.x) / 2, lv.max.y - 30}, 14.5f, white,
                               i18n::tr("Compression Levels"));

  details(details_open, p);
}

}  // namespace dyn_views
