// Where the window's fixed panels lie, in points, for a window size.
#pragma once
#include <optional>

#include "app/app.h"

namespace app {

inline constexpr float TOPBAR_H = 54;
inline constexpr float EDITBAR_H = 40;
inline constexpr float FILES_W = 300;
inline constexpr float METER_W = 86;
inline constexpr float MULTI_TOOLBAR_H = 34;
inline constexpr float DB_SCALE_W = 46;        // the editor view's dB scale at the right
inline constexpr float TRACK_HEADER_W = 214;   // the timeline's track headers

// Added in this order, each taking space from what the earlier ones left: the menu,
// top bar and edit bar across the top, the file list at the left and the meter at
// the right when shown, and the central panel in the rest.
struct PanelLayout {
  geom::Rect menu, topbar, editbar;
  std::optional<geom::Rect> files, meter;
  geom::Rect central;
};
PanelLayout panel_layout(float width, float height, float menu_h, bool sidebar, bool meter);


// Following playback: the first visible frame of a view `span` frames wide stays
// while `pos` is in view; otherwise the view moves so that `pos` lies a tenth in,
// kept within 0 … limit − span.
double follow_start(double start, double span, double pos, double limit);

}  // namespace app
