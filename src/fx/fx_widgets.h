// The pieces the effect and generator windows are drawn with: the labelled
// parameter row, the segmented tab bar, the panel frame, sliders with a filled
// rail, the graphic equalisers, the response plot, the footer toggles and the
// footer itself. UI thread, inside a toolkit window; sizes in points.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/audio.h"
#include "gui/fonts.h"
#include "view/widgets.h"

namespace fx_ui {

inline constexpr ImU32 ACCENT = widgets::ACCENT;
inline constexpr ImU32 PANEL_FILL = widgets::rgb(52, 52, 54);
inline constexpr ImU32 PANEL_LINE = widgets::rgb(70, 70, 72);
inline constexpr ImU32 SEG_OFF = widgets::rgb(78, 78, 80);
inline constexpr ImU32 CAPTION = widgets::rgb(190, 190, 190);
inline constexpr ImU32 PLOT_BG = widgets::rgb(18, 20, 34);
inline constexpr ImU32 PLOT_GRID = widgets::rgb(70, 72, 92);
inline constexpr ImU32 AXIS_TEXT = widgets::rgb(210, 210, 210);

// ---------------------------------------------------------------- text

// Text at a size in points drawn as it stands, in the current style's alpha;
// wrapped at the window's edge when asked.
void text(std::string_view t, float pt, ImU32 col, bool wrap = true,
          gui::fonts::Family fam = gui::fonts::Family::Sans);
// The style's weak text colour.
ImU32 weak();
void weak_text(std::string_view t, float pt = 12.5f);
void gap(float pt);
// Fixes the width the window's content lays out in (what "the available
// width" means below), whatever the window's size was last frame: `w`, or
// wider when last frame's content did not fit in it. end_body closes it.
struct Body {
  ImGuiID key = 0;
  float x0 = 0, w = 0;
};
Body begin_body(float w);
void end_body(const Body& b);

// ---------------------------------------------------------------- frame

// The panel frame: 1-point outline, fill, corner radius 6 and 14 points inside;
// the content first takes the whole width left, and a wider content widens the
// frame. `min_h` is the least height of the content.
template <class F>
void group(F&& content, float min_h = 0);
// The same frame with given colours and margin (the generator's panels).
template <class F>
void framed(F&& content, ImU32 fill, ImU32 line, float margin, float min_h = 0, float line_w = 1);

// ---------------------------------------------------------------- sliders and rows

// A slider over `rect` (already laid out), without value text, its rail filled
// from its low end up to the handle in the selection colour. True when the value
// changed.
bool slider_at(ImGuiID id, const ImRect& rect, float* v, float lo, float hi, bool log, bool vertical);
// A horizontal slider at the cursor, `width` long.
bool slider(const char* id, float* v, float lo, float hi, bool log, float width);

// The label and slider widths the rows use: the pair stored under
// "fx_row_widths" for this frame, else (110, 290). Dialogs that want their own
// store a pair while they draw and remove it afterwards.
std::pair<float, float> row_widths();
void set_row_widths(std::optional<std::pair<float, float>> widths);

// A labelled row: the translated label, a slider with three captions under it
// (left and right translated, middle as it stands) and a number box 110 wide.
void row(std::string_view label, float* value, float lo, float hi, bool log, std::string_view left,
         std::string_view right, std::string_view middle, std::string_view unit, unsigned decimals);
// The same for a value kept as a fraction and shown in percent.
void percent_row(std::string_view label, float* fraction, float lo, float hi, std::string_view left,
                 std::string_view right, std::string_view middle);

// ---------------------------------------------------------------- tab bars

// Segments of the given widths and height, one point apart, centred on a
// 1/32-point grid by their widths (and the gaps between them when asked); the
// current one in the accent colour. `labels` are drawn as given.
void segments(std::span<const std::string_view> labels, std::span<const float> widths, float height,
              float text_pt, size_t& tab, bool centre_gaps = false);
// The effect windows' tab bar: each segment 9 × the English label's byte length
// + 22 wide and 26 high, whatever the language.
void seg_tabs(std::span<const char* const> labels, size_t& tab);

// ---------------------------------------------------------------- equalisers

// A band's frequency as a short label: "20", "31.5", "1k", "1.25k".
std::string fmt_hz(float hz);

extern const std::vector<float> OCTAVE_CENTRES;  // 11 bands
extern const std::vector<float> THIRD_CENTRES;   // 31 bands
extern const std::vector<float> APPLE10_CENTRES;

// The own graphic equaliser: a column per band (31 when `gains` holds 31, else
// 11) and the overall Gain column.
void vertical_eq(std::vector<float>& gains, float& band);
// The built-in graphic equaliser: gains drawn with the pointer over 31 or 10 bands.
void unit_graphic(bool& bands31, std::vector<float>& gains);
// The band whose position is nearest to `px` (the left one on a tie).
size_t nearest_band(std::span<const float> xs, float px);

// A frequency-response plot.
struct Plot {
  float l = 0, t = 0, r = 0, b = 0;  // plot rectangle
  float x_min = 20, x_max = 20000;   // Hz, logarithmic
  float y_min = -24, y_max = 24;     // dB
  std::vector<float> ticks;          // dB
  std::vector<std::pair<float, std::string>> freq_labels;
  std::function<float(float)> response;  // Hz → dB
};
void draw_graph(ImDrawList* dl, const Plot& p);
// The x of a frequency and the y of a level in the plot.
float plot_x(const Plot& p, float hz);
float plot_y(const Plot& p, float db);

// ---------------------------------------------------------------- footer

struct FxActions;

using IconPainter = void (*)(ImDrawList* dl, ImU32 col, ImVec2 c);
void play_icon(ImDrawList* dl, ImU32 col, ImVec2 c);
void wave_icon(ImDrawList* dl, ImU32 col, ImVec2 c);
void loop_icon(ImDrawList* dl, ImU32 col, ImVec2 c);

// A 34 × 30 toggle painted with an icon; the tooltip is translated. True when clicked.
bool icon_toggle(std::string_view tip, bool on, IconPainter paint);

// The footer: preview, before/after and loop toggles, the gear menu with Reset to
// defaults, then Close and Apply at the right.
void bottom_bar(bool previewing, bool show_before_after, bool loop_preview, FxActions& act, bool& reset);

// The before/after section: both waveforms when a pair is held, else a note,
// then the caption that says which part of the sound is shown.
void before_after_section(const audio::Buffer* dry, const audio::Buffer* wet, bool has_selection);

}  // namespace fx_ui

// ---------------------------------------------------------------- templates

template <class F>
void fx_ui::framed(F&& content, ImU32 fill, ImU32 line, float margin, float min_h, float line_w) {
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  ImDrawList* dl = win->DrawList;
  // A splitter of our own, so frames may nest.
  ImDrawListSplitter split;
  split.Split(dl, 2);
  split.SetCurrentChannel(dl, 1);
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  const float inner_w = std::max(w - 2 * margin, 0.0f);
  // The content's available width ends at the inner margin.
  const float keep_work = win->WorkRect.Max.x, keep_region = win->ContentRegionRect.Max.x;
  win->WorkRect.Max.x = win->ContentRegionRect.Max.x = p0.x + margin + inner_w;
  ImGui::SetCursorScreenPos(ImVec2(p0.x + margin, p0.y + margin));
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(inner_w, 0));
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
  if constexpr (std::is_invocable_v<F, float>)
    content(inner_w);
  else
    content();
  ImGui::EndGroup();
  win->WorkRect.Max.x = keep_work;
  win->ContentRegionRect.Max.x = keep_region;
  const ImVec2 inner = ImGui::GetItemRectMax();
  const ImVec2 p1(std::max(p0.x + w, inner.x + margin),
                  std::max(inner.y, p0.y + margin + min_h) + margin);
  split.SetCurrentChannel(dl, 0);
  if (fill) dl->AddRectFilled(p0, p1, ImGui::GetColorU32(fill), 6);
  const float in = line_w > 1 ? line_w / 2 : 0;  // a thicker outline stays inside the frame
  dl->AddRect(ImVec2(p0.x + in, p0.y + in), ImVec2(p1.x - in, p1.y - in), ImGui::GetColorU32(line), 6, 0, line_w);
  split.Merge(dl);
  ImGui::SetCursorScreenPos(p0);
  ImGui::Dummy(ImVec2(p1.x - p0.x, p1.y - p0.y));
}

template <class F>
void fx_ui::group(F&& content, float min_h) {
  framed(std::forward<F>(content), PANEL_FILL, PANEL_LINE, 14, min_h);
}
