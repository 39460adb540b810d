// The analysis dialogs (Statistics, FFT Analysis) and the Ducking dialog's
// settings grid. The spectrum plot is split into its geometry, a pure function
// of the spectrum, rate, plot position and pointer, and the drawing of it.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/menus/dialog.h"
#include "app/menus/dialogs.h"
#include "multitrack/multitrack.h"

namespace menus {

// ---------------------------------------------------------------- spectrum plot

inline constexpr float FFT_W = 520, FFT_H = 260;

struct FftGeometry {
  struct Line {
    float at = 0;      // y of a level line, x of a frequency line
    std::string text;  // its label
  };
  ImVec2 r0, r1;                 // the whole plot, filled
  float l = 0, t = 0, rt = 0, b = 0;  // the plot area inside it
  // Level lines from 0 dB at the top to -100 dB at the bottom; labels anchored
  // at their right-centre at (l - 4, y).
  std::vector<Line> levels;
  // Frequency lines below the Nyquist frequency; labels anchored at their
  // top-centre at (x, b + 4).
  std::vector<Line> freqs;
  std::vector<ImVec2> points;  // the spectrum as one open line
  // The pointer's read-out, anchored at its top-right at (rt - 4, t + 4).
  std::optional<std::string> readout;
};

// Where everything of the plot goes for a plot whose top-left corner is
// `origin`, the levels `spectrum` (dB; entry i at rate ÷ 2 × i ÷ n) and the
// pointer position, if it hovers the plot. A rate of 40 Hz or less leaves no
// room for a logarithmic axis from 20 Hz: only the frame and the level grid.
FftGeometry fft_geometry(ImVec2 origin, std::span<const float> spectrum, uint32_t rate,
                         std::optional<ImVec2> pointer);

// Allocates the 520 × 260 plot at the cursor and draws it.
void fft_plot(std::span<const float> spectrum, uint32_t rate);

// ---------------------------------------------------------------- ducking grid

// The Listen to list: "T1 · Voice", one per track in order.
std::vector<std::string> track_names(const multitrack::Project& p);

enum class DuckRow : uint8_t { Listen, Level, Depth, Attack, Release, Easing, Threshold };
inline constexpr DuckRow DUCK_ROWS[] = {DuckRow::Listen, DuckRow::Level,  DuckRow::Depth,    DuckRow::Attack,
                                        DuckRow::Release, DuckRow::Easing, DuckRow::Threshold};
// With a region only depth, attack, release and easing show; without, all but
// the depth while the level is automatic.
bool duck_row_shown(DuckRow r, bool region, bool auto_level);

struct DuckRowShown {
  DuckRow row;
  ImVec2 min, max;  // the control's rectangle (its first part for a radio pair)
};
// The ducking settings grid "duckgrid"; edits `p` and says what it drew.
std::vector<DuckRowShown> duck_grid(multitrack::DuckParams& p, bool region,
                                    const std::vector<std::string>& names);

}  // namespace menus

namespace dialogs {

void body(app::dlg::Statistics& s, QuillonApp& a, Results& r);
void body(app::dlg::FftAnalysis& f, QuillonApp& a, Results& r);
void body(app::dlg::Ducking& k, QuillonApp& a, Results& r);

}  // namespace dialogs
