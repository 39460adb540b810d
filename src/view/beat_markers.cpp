/*
 * Paints beat and bar markers through the Painter interface, so one set of rules serves the ImGui
 * draw list and any other painter. The ImDrawList overloads wrap the list in a ListPainter and
 * pass on to the Painter overloads. Clip markers first cut the list to the clip's range, then use
 * the same drawing with their own mapping from frame to x.
 */
#include "view/beat_markers.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "view/widgets.h"

namespace beats {

namespace {
struct ListPainter : Painter {
  ImDrawList* dl;
  explicit ListPainter(ImDrawList* d) : dl(d) {}
  void line(ImVec2 a, ImVec2 b, ImU32 col) override { dl->AddLine(a, b, col, 1); }
  void path(std::span<const ImVec2> pts, ImU32 fill, ImU32 outline) override {
    dl->AddConvexPolyFilled(pts.data(), int(pts.size()), fill);
    if (outline) dl->AddPolyline(pts.data(), int(pts.size()), outline, ImDrawFlags_Closed, 1);
  }
  void text(ImVec2 pos, float size_pt, ImU32 col, std::string_view s) override {
    widgets::paint_text(dl, pos, size_pt, col, s);
  }
};
}  // namespace

void draw_markers(ImDrawList* dl, ImVec2 min, ImVec2 max, std::span<const Beat> list,
                  const std::function<float(uint64_t)>& x_of) {
  ListPainter p(dl);
  draw_markers(p, min, max, list, x_of);
}

void draw_markers(Painter& p, ImVec2 min, ImVec2 max, std::span<const Beat> list,
                  const std::function<float(uint64_t)>& x_of) {
  if (list.size() < 2) return;
  using widgets::premul;
  using widgets::rgb;
  // The average spacing: 9 markers across 400 points give 50. The size check above keeps the
  // divisor at 1 or more.
  const float beat_sp =
      std::fabs(x_of(list.back().pos) - x_of(list.front().pos)) / float(list.size() - 1);
  uint8_t per_bar = 1;
  // The highest beat number stands for the bar's length, so a list starting in mid-bar still gives
  // 4 for four beats.
  for (const Beat& b : list) per_bar = std::max(per_bar, b.beat);
  const float bar_sp = beat_sp * float(per_bar);
  // Written as a negation so that a NaN spacing also draws nothing.
  if (!(bar_sp >= 6)) return;
  // Converted from premultiplied once, not every frame.
  static const ImU32 bar_line = premul(38, 88, 150, 150), beat_line = premul(18, 41, 70, 70);
  static const ImU32 tick = premul(51, 120, 204, 204);
  constexpr ImU32 tag = rgb(64, 150, 255), tag_edge = rgb(20, 40, 70), number = rgb(170, 205, 255);
  const float top = min.y;
  uint64_t bar = 0;
  for (const Beat& b : list) {
    const bool is_bar = b.beat == 1;
    // The first marker opens bar 1 even off the downbeat: beats 3, 4, 1 put that downbeat in bar
    // 2. Counting comes before the skips below, so scrolling does not renumber bars.
    if (is_bar || bar == 0) ++bar;
    if (!is_bar && beat_sp < 6) continue;
    const float x = x_of(b.pos);
    // The 30 points to the left keep a bar's number in view after its line has left.
    if (x < min.x - 30 || x > max.x) continue;
    if (x >= min.x) p.line(ImVec2(x, top), ImVec2(x, max.y), is_bar ? bar_line : beat_line);
    if (is_bar) {
      const ImVec2 pts[5] = {{x - 5, top + 1}, {x + 5, top + 1}, {x + 5, top + 8}, {x, top + 12},
                             {x - 5, top + 8}};
      p.path(pts, tag, tag_edge);
      if (bar_sp >= 26) p.text(ImVec2(x + 7, top + 1), 10, number, std::to_string(bar));
    } else {
      const ImVec2 tri[3] = {{x - 3, top + 1}, {x + 3, top + 1}, {x, top + 6}};
      p.path(tri, tick, 0);
    }
  }
}

}  // namespace beats

namespace beats {

void draw_clip_markers(Painter& p, ImVec2 min, ImVec2 max, std::span<const Beat> list, const ClipMap& m) {
  auto first = std::lower_bound(list.begin(), list.end(), m.offset,
                                [](const Beat& b, uint64_t f) { return b.pos < f; });
  auto last = std::upper_bound(first, list.end(), m.offset + m.len,
                               [](uint64_t f, const Beat& b) { return f < b.pos; });
  // With start 1000 and offset 200, source frame 300 lands on session frame 1100.
  draw_markers(p, min, max, std::span<const Beat>(first, last), [&m](uint64_t f) {
    const double at = double(m.start) + double(f) - double(m.offset);
    return float(double(m.left) + (at - m.view_start) / std::max(m.frames_per_px, 1e-9));
  });
}

void draw_clip_markers(ImDrawList* dl, ImVec2 min, ImVec2 max, std::span<const Beat> list, const ClipMap& m) {
  ListPainter p(dl);
  draw_clip_markers(p, min, max, list, m);
}

}  // namespace beats
