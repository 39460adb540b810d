#include "view/beat_markers.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "view/widgets.h"

namespace beats {

void draw_markers(ImDrawList* dl, ImVec2 min, ImVec2 max, std::span<const Beat> list,
                  const std::function<float(uint64_t)>& x_of) {
  if (list.size() < 2) return;
  using widgets::premul;
  using widgets::rgb;
  const float beat_sp =
      std::fabs(x_of(list.back().pos) - x_of(list.front().pos)) / float(list.size() - 1);
  uint8_t per_bar = 1;
  for (const Beat& b : list) per_bar = std::max(per_bar, b.beat);
  const float bar_sp = beat_sp * float(per_bar);
  if (!(bar_sp >= 6)) return;
  const ImU32 bar_line = premul(38, 88, 150, 150), beat_line = premul(18, 41, 70, 70);
  const ImU32 tag = rgb(64, 150, 255), tag_edge = rgb(20, 40, 70), tick = premul(51, 120, 204, 204);
  const ImU32 number = rgb(170, 205, 255);
  const float top = min.y;
  uint64_t bar = 0;
  for (const Beat& b : list) {
    const bool is_bar = b.beat == 1;
    if (is_bar || bar == 0) ++bar;
    if (!is_bar && beat_sp < 6) continue;
    const float x = x_of(b.pos);
    if (x < min.x - 30 || x > max.x) continue;
    if (x >= min.x) dl->AddLine(ImVec2(x, top), ImVec2(x, max.y), is_bar ? bar_line : beat_line, 1);
    if (is_bar) {
      const ImVec2 pts[5] = {{x - 5, top + 1}, {x + 5, top + 1}, {x + 5, top + 8}, {x, top + 12},
                             {x - 5, top + 8}};
      dl->AddConvexPolyFilled(pts, 5, tag);
      dl->AddPolyline(pts, 5, tag_edge, ImDrawFlags_Closed, 1);
      if (bar_sp >= 26)
        widgets::paint_text(dl, ImVec2(x + 7, top + 1), 10, number, std::to_string(bar));
    } else {
      dl->AddTriangleFilled(ImVec2(x - 3, top + 1), ImVec2(x + 3, top + 1), ImVec2(x, top + 6), tick);
    }
  }
}

}  // namespace beats
