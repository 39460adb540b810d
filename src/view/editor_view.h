// The editor's waveform view (editor::Doc::ui, editor_view.cpp) and its floating
// selection panel (editor_view_panel.cpp): geometry shared by both and by tests.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <imgui.h>

#include "core/editor.h"

namespace editor {

// Show each channel row's name ("M", "L"/"R" or the row number); the View menu
// switches it.
extern std::atomic<bool> SHOW_IDS;

inline constexpr float NAV_H = 40;      // navigator strip
inline constexpr float DB_MARGIN = 46;  // dB scale at the right
inline constexpr float RULER_H = 24;    // time ruler under the waves
// Scroll points per wheel notch as the toolkit reports it (one unit per notch).
inline constexpr float WHEEL_POINTS = 40;

// Where the parts of the view lie for an area and a navigator switch. The wave
// area keeps at least one point of width (and no negative height) however small
// the area; `narrow` says it had to, and drags are then ignored.
struct ViewGeom {
  float left, top, right, bottom;
  float nav;                 // navigator height, 0 when hidden
  float wave_top, wave_bot;  // W's vertical extent
  float wave_right;          // right edge of W, the ruler and the navigator
  float w;                   // width of W, at least 1
  bool narrow;
  // Frames the view scrolls over beyond the sound: the end of a take being
  // recorded past it (0: just the sound).
  size_t extent = 0;
  float x(double frame, const Doc& d) const {
    return float(double(left) + (frame - d.view_start) / d.samples_per_px);
  }
  // The whole frame under x, within the sound.
  size_t frame(float x, const Doc& d) const;
};
ViewGeom view_geom(ImVec2 min, ImVec2 max, bool show_navigator);

// The name shown on a channel row: "M" alone, "L" and "R" for two, else the
// row number from 1.
std::string channel_label(size_t row, size_t rows);

// Frames per point when fully zoomed out.
double max_spp(const Doc& d, float w);
// view_start brought within the sound (or within `extent` frames when that is
// longer) for the zoom and width.
void clamp_view(Doc& d, float w, size_t extent = 0);
// Opens the waveform's context menu on the next frame, low in the waveform (for
// pictures of it).
void open_wave_menu();

// The selection panel's left x and top y when it is shown this frame.
struct PanelPos {
  float px, y;
};
std::optional<PanelPos> panel_pos(const Doc& d, const ViewGeom& g, uint8_t view_mode);
inline constexpr float PANEL_W = 366, PANEL_H = 34;

// The selection panel: compares the gain copy with the selection, then draws
// the panel when it is shown and records its action.
void selection_panel(Doc& d, const ViewGeom& g, uint8_t view_mode, ViewAction& act);

}  // namespace editor
