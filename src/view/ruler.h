// The time rulers: the multitrack timeline's ruler and the editor's bottom ruler.
// Both place their ticks with `ruler_ticks` over one step table; only the
// painting differs.
#pragma once
#include <cstdint>
#include <vector>

#include <imgui.h>

namespace wave {

struct RulerTicks {
  struct Major {
    float x;   // points
    double t;  // seconds
  };
  double step = 0;             // seconds between majors; 0 when nothing is drawn
  std::vector<Major> majors;   // those not more than one point left of `left`
  std::vector<float> minors;   // x of the four ticks between majors, strictly inside
};

// The ticks of a ruler from `left` to `right` showing frames from `view_start`
// at `frames_per_point`, majors at least `gap` points apart (up to the longest
// step). Ticks start at the step at or before the first shown time. A zero rate
// or a non-positive or non-finite zoom gives nothing. At most one major per
// point is placed, so extreme zooms stay bounded.
RulerTicks ruler_ticks(double view_start, double frames_per_point, uint32_t rate, float left,
                       float right, double gap);

// The multitrack timeline's ruler: background, majors 90 points apart with
// labels at the top, ticks along the bottom.
void draw_ruler(ImDrawList* dl, ImVec2 min, ImVec2 max, uint32_t rate, ImU32 bg, ImU32 label,
                double view_start, double frames_per_point);

}  // namespace wave

namespace editor {

// The step of the editor's time scale: labelled ticks at least 110 points apart.
double ruler_step(double secs_per_point);

// The 24-point ruler under the editor's wave area.
void draw_bottom_ruler(double view_start, double frames_per_point, ImDrawList* dl, ImVec2 min,
                       ImVec2 max, uint32_t rate);

}  // namespace editor
