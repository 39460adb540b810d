// The editor's waveform view: its state for one document, owned by the
// application, the drawing of one frame (editor::ui, editor_view.cpp) and its
// floating selection panel (editor_view_panel.cpp), with the geometry both and
// the tests share.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "core/editor.h"

namespace wave {
struct SpecCache;  // the view's spectrogram picture of one channel row
}

namespace editor {

// What each channel row shows.
enum class ViewMode : uint8_t { Waveform = 0, Spectral = 1, Both = 2 };

// What the waveform view asks of its caller for one frame; the last request
// set in a frame wins.
struct ViewAction {
  enum class Kind : uint8_t { None = 0, Seek, Picture, CopySelection, ZoomToSelection, MenuItem };
  Kind kind = Kind::None;
  uint64_t frame = 0;                  // Seek
  std::array<float, 4> rect{};         // Picture: left, top, right, bottom
  uint8_t item = 255;                  // MenuItem: the context-menu code
};

// A take being recorded, shown where it will land: over the document from
// frame `at`, `frames` document frames long so far.
struct LiveTake {
  size_t at = 0;
  size_t frames = 0;
  const audio::Buffer* buf = nullptr;  // the take so far, at its own rate
  const wave::Peaks* peaks = nullptr;  // its peaks
  double ratio = 1.0;                  // take frames per document frame
};

// The application state the waveform view reads, passed in plainly.
struct ViewInput {
  bool has_playhead = false;  // this document is what the engine plays
  uint64_t playhead = 0;      // engine position in whole frames
  bool follow = false;        // keep the playhead in view
  ViewMode view_mode = ViewMode::Waveform;
  bool show_navigator = true;
  std::optional<LiveTake> take;
};

// How the view shows one document and what the pointer is doing in it: nothing
// a file or an undo step keeps.
struct View {
  double view_start = 0.0;  // frame at the wave area's left edge
  double samples_per_px = 100.0;
  bool fitted = false;
  // The wave width and zoom of the last fitting: while the view is left as fitted,
  // a wider or narrower window fits it again.
  float fit_width = 0;
  double fit_spp = 0;
  std::optional<size_t> drag_anchor;  // the frame a selection drag holds
};

// Zooms by `factor` about the point `pointer` of a wave area `width` wide.
void zoom(View& v, const Doc& d, double factor, float pointer, float width);
// The selection filling a wave area `width` wide, with a margin (none: the
// view stays).
void zoom_sel(View& v, const Doc& d, float width);
// After the document's rate went from `from` to `to`: the same stretch of sound
// in view at the same zoom.
void follow_rate(View& v, uint32_t from, uint32_t to);
// After the sound was cut down to the frames it keeps (trim, removed ranges):
// from its start, fitted again on the next frame.
void refit(View& v);

// The waveform view of `d` in the toolkit's current area. Changes the view for
// zoom and scrolling and the document for selection and cursor, and returns
// what the caller must carry out. `spec_caches` is only grown.
ViewAction ui(View& v, Doc& d, const ViewInput& in, std::vector<wave::SpecCache>& spec_caches);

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
  float x(double frame, const View& v) const {
    return float(double(left) + (frame - v.view_start) / v.samples_per_px);
  }
  // The whole frame under x, within the sound.
  size_t frame(float x, const View& v, const Doc& d) const;
};
ViewGeom view_geom(ImVec2 min, ImVec2 max, bool show_navigator);

// The name shown on a channel row: "M" alone, "L" and "R" for two, else the
// row number from 1.
std::string channel_label(size_t row, size_t rows);

// Frames per point when fully zoomed out.
double max_spp(const Doc& d, float w);
// view_start brought within the sound (or within `extent` frames when that is
// longer) for the zoom and width.
void clamp_view(View& v, const Doc& d, float w, size_t extent = 0);
// Opens the waveform's context menu on the next frame, low in the waveform (for
// pictures of it).
void open_wave_menu();

// The selection panel's left x and top y when it is shown this frame.
struct PanelPos {
  float px, y;
};
std::optional<PanelPos> panel_pos(const Doc& d, const View& v, const ViewGeom& g, ViewMode view_mode);
inline constexpr float PANEL_W = 366, PANEL_H = 34;

// The selection panel: compares the gain copy with the selection, then draws
// the panel when it is shown and records its action.
void selection_panel(Doc& d, const View& v, const ViewGeom& g, ViewMode view_mode, ViewAction& act);

}  // namespace editor
