/*
 * Places time ticks and paints two rulers from them. ruler_ticks chooses a step in seconds and
 * returns positions in points; draw_ruler and draw_bottom_ruler then add their own colours, labels
 * and tick lengths. Both clip to their rectangle, since a label may start near the right edge and
 * run past it.
 */
#include "view/ruler.h"

#include <cmath>

#include "core/wave_time.h"
#include "view/widgets.h"

namespace wave {

RulerTicks ruler_ticks(double view_start, double frames_per_point, uint32_t rate, float left,
                       float right, double gap) {
  RulerTicks out;
  const double width = double(right) - double(left);
  if (rate == 0 || !(frames_per_point > 0) || !std::isfinite(frames_per_point) ||
      !std::isfinite(view_start) || !(width > 0) || !std::isfinite(width))
    return out;
  const double p = frames_per_point / rate;
  double step = ruler_step(p, gap);
  // Past the longest step (a session of hours fitted in the window) the labels
  // would overlap: half hours, hours, then whole days apart.
  for (double longer : {1800.0, 3600.0, 7200.0, 21600.0, 43200.0, 86400.0})
    if (step < gap * p) step = longer;
  // Beyond a day the step is rounded up to whole days: 2000 seconds per point with a gap of 90
  // needs 180000 s, which becomes 3 days, 259200 s.
  if (step < gap * p) step = 86400.0 * std::ceil(gap * p / 86400.0);
  const double t0 = view_start / rate;
  const double t1 = t0 + p * width;
  // Starting at or before the left edge keeps the minors that follow a hidden major: with t0 =
  // 12.3 and a step of 5, counting begins at 10 s.
  const double k0 = std::floor(t0 / step);
  out.step = step;
  // Ticks are counted, not accumulated: far from zero t += step may not move t.
  const double most = std::floor(width) + 3;
  for (double i = 0; i < most; ++i) {
    const double t = (k0 + i) * step;
    if (t > t1) break;
    const double x = left + (t - t0) / p;
    if (x >= left - 1.0) out.majors.push_back({float(x), t});
    for (int k = 1; k <= 4; ++k) {
      // Minors split the step in fifths: a step of 5 s at 0.05 s per point puts them 20, 40, 60
      // and 80 points after the major.
      const double xk = x + k * step / 5 / p;
      if (xk > left && xk < right) out.minors.push_back(float(xk));
    }
  }
  return out;
}

void draw_ruler(ImDrawList* dl, ImVec2 min, ImVec2 max, uint32_t rate, ImU32 bg, ImU32 label,
                double view_start, double frames_per_point) {
  dl->PushClipRect(min, max, true);
  dl->AddRectFilled(min, max, bg);
  const RulerTicks rt = ruler_ticks(view_start, frames_per_point, rate, min.x, max.x, 90);
  const ImU32 minor = widgets::fade(label, 0.6f);
  for (const auto& m : rt.majors) {
    dl->AddLine(ImVec2(m.x, max.y - 9), ImVec2(m.x, max.y), label, 1);
    // The format follows the step, not the tick's own time, so all labels of one drawing share it.
    const std::string text = rt.step < 1 ? fmt_tick(m.t) : fmt_short(m.t);
    widgets::paint_text(dl, ImVec2(m.x + 3, min.y + 2), 10.5f, label, text);
  }
  for (float x : rt.minors) dl->AddLine(ImVec2(x, max.y - 4), ImVec2(x, max.y), minor, 1);
  dl->PopClipRect();
}

}  // namespace wave

namespace editor {

// The gap must match the one draw_bottom_ruler passes. ruler_ticks may still pick a longer step
// when zoomed far out.
double ruler_step(double secs_per_point) { return wave::ruler_step(secs_per_point, 110); }

void draw_bottom_ruler(double view_start, double frames_per_point, ImDrawList* dl, ImVec2 min,
                       ImVec2 max, uint32_t rate) {
  dl->PushClipRect(min, max, true);
  dl->AddRectFilled(min, max, widgets::rgb(30, 30, 30));
  dl->AddLine(min, ImVec2(max.x, min.y), widgets::rgb(90, 90, 90), 1);
  const wave::RulerTicks rt = wave::ruler_ticks(view_start, frames_per_point, rate, min.x, max.x, 110);
  const ImU32 ink = widgets::rgb(200, 200, 200);
  const float mid = (min.y + max.y) / 2 + 2;
  for (const auto& m : rt.majors) {
    dl->AddLine(ImVec2(m.x, min.y), ImVec2(m.x, min.y + 9), ink, 1);
    const std::string text = wave::fmt_ruler(m.t, rt.step);
    const ImVec2 ts = widgets::text_size(text, 12);
    widgets::paint_text(dl, ImVec2(m.x + 4, mid - ts.y / 2), 12, ink, text);
  }
  const ImU32 minor = widgets::premul(120, 120, 120, 153);
  for (float x : rt.minors) dl->AddLine(ImVec2(x, min.y), ImVec2(x, min.y + 4), minor, 1);
  dl->PopClipRect();
}

}  // namespace editor
