// editor::ui: input first (so the frame shows what it changed), then the
// painting in layers from the background to the playhead, the selection panel last.
#include "view/editor_view.h"

#include <algorithm>
#include <utility>
#include <cmath>
#include <string>

#include <imgui_internal.h>

#include "base/i18n.h"
#include "core/numeric.h"
#include "view/beat_markers.h"
#include "view/ruler.h"
#include "view/spectrogram.h"
#include "view/wave_draw.h"
#include "view/wave_menu.h"
#include "view/widgets.h"

namespace editor {

// Atomic, so it may be switched from another thread while a frame is painted. When set, paint_rows
// writes each row's channel label in its corner.
std::atomic<bool> SHOW_IDS{false};

using widgets::premul;
using widgets::rgb;

// Splits the area into the navigator strip on top, the waves, the ruler below and the dB margin at
// the right. Right and bottom are never less than left and top, so an area turned inside out
// counts as empty.
ViewGeom view_geom(ImVec2 min, ImVec2 max, bool show_navigator) {
  ViewGeom g{};
  g.left = min.x;
  g.top = min.y;
  g.right = std::max(max.x, min.x);
  g.bottom = std::max(max.y, min.y);
  g.nav = show_navigator ? NAV_H : 0;
  const float raw = g.right - DB_MARGIN - g.left;
  // Negated so that NaN counts as narrow too. The width then stays at 1, which keeps the divisions
  // by it defined, and the mouse areas take clicks but no drags.
  g.narrow = !(raw >= 1);
  g.w = g.narrow ? 1 : raw;
  g.wave_right = g.left + g.w;
  g.wave_top = g.top + g.nav;
  // In an area too short for the ruler the waves shrink to no height instead of turning over.
  g.wave_bot = std::max(g.bottom - RULER_H, g.wave_top);
  return g;
}

// The nearest frame to x, kept within 0 and the length. With the view at 1000 and 10 samples per
// point, 25.3 points from the left edge is frame 1253. A point past the end gives the length
// itself, one beyond the last sample.
size_t ViewGeom::frame(float x, const View& v, const Doc& d) const {
  const double f = std::round(v.view_start + v.samples_per_px * double(x - left));
  return std::min(num::to_usize(std::max(f, 0.0)), d.len());
}

// The scale at which the whole sound fills the width: 441000 frames over 900 points give 490
// samples per point. Sounds under 1000 frames count as 1000, so very short ones are not blown up
// to the full width.
double max_spp(const Doc& d, float w) {
  return std::max(std::max(double(d.len()), 1000.0) / double(w), 0.05);
}

std::string channel_label(size_t row, size_t rows) {
  if (rows == 1) return "M";
  if (rows == 2) return row == 0 ? "L" : "R";
  return std::to_string(row + 1);
}

// Keeps the view between 0 and the last start that still fills the width: 100000 frames at 100
// samples per point over 800 points allow a start up to 20000. A sound shorter than the view pins
// the start to 0. `extent` stretches the limit for a take that runs past the end.
void clamp_view(View& v, const Doc& d, float w, size_t extent) {
  const double n = double(std::max(d.len(), extent));
  v.view_start = std::min(std::max(v.view_start, 0.0), std::max(n - v.samples_per_px * double(w), 0.0));
}

// Changes the scale while the frame under the pointer stays where it is; a factor below 1 zooms
// in. From start 0 at 100 samples per point, factor 0.5 with the pointer at 400 gives 50 and start
// 20000, and frame 40000 is under the pointer before and after. The clamp to the sound's ends may
// shift it.
void zoom(View& v, const Doc& d, double factor, float pointer, float width) {
  bool none = d.buf.chans.empty();
  double n = none ? 0.0 : double(d.len());
  double w = double(width);
  double m = std::max(std::max(none ? 1000.0 : n, 1000.0) / std::max(w, 1.0), 0.05);
  double old = v.samples_per_px;
  // The upper limit is at least 0.05, so it cannot fall below the lower one of 0.02.
  double spp = num::clamp_nan(factor * old, 0.02, m);
  double ptr = double(pointer);
  double start = v.view_start + ptr * old - ptr * spp;
  v.view_start = std::min(std::max(start, 0.0), std::max(n - spp * w, 0.0));
  v.samples_per_px = spp;
}

// Shows the selection with a twentieth of its length free on either side. For 10000 to 20000 over
// 1000 points the scale is 11 and the view runs from 9500 to 20500. Near the start of the sound
// the left margin shrinks.
void zoom_sel(View& v, const Doc& d, float width) {
  auto s = d.selection();
  if (!s) return;
  double n = double(d.len());
  double w = std::max(double(width), 1.0);
  double span = double(s->second - s->first);
  v.samples_per_px = std::max(span / w * 1.1, 0.02);
  double start = double(s->first) - 0.05 * span;
  v.view_start = std::min(std::max(start, 0.0), std::max(n - v.samples_per_px * w, 0.0));
}

// Scales start and zoom alike, so the same stretch of time stays in view: from 48000 to 96000,
// start 1000 becomes 2000 and 10 samples per point become 20. A rate of 0 counts as 1 to avoid
// dividing by zero.
void follow_rate(View& v, uint32_t from, uint32_t to) {
  const double k = double(to) / double(std::max<uint32_t>(from, 1));
  v.view_start *= k;
  v.samples_per_px *= k;
}

// Only marks the view as not fitted; place works out the scale in the next frame, when the width
// is known.
void refit(View& v) {
  v.view_start = 0.0;
  v.fitted = false;
}

namespace {
bool wave_menu_asked = false;  // open_wave_menu's request, for the next frame
}  // namespace

// Popups belong to the ImGui window being drawn, so the request waits until context_menu runs
// inside it.
void open_wave_menu() { wave_menu_asked = true; }

namespace {

// A vertical line's x on a pixel column (the painter adds half a pixel to line
// ends), so thin lines are drawn solid rather than spread over two columns.
float crisp(float x) {
  // At a scale of 2, x 10.7 is pixel 21.4, cut to 21, which gives 10.5. An unset scale leaves x as
  // it is.
  const float ppp = ImGui::GetIO().DisplayFramebufferScale.x;
  return ppp > 0 ? std::floor(x * ppp) / ppp : x;
}


// The frame's wheel and modifiers, read once.
struct Wheel {
  float dx = 0, dy = 0;  // points; positive dy scrolls towards the start
  float zoom = 1;        // pinch factor (the window layer reports none)
  bool zoom_mod = false; // Ctrl or Alt
};

// Zooms about the pointer, or about the middle of the view when its place is not known. Zooming
// and scrolling exclude each other within a frame.
void wheel(View& v, const Doc& d, const ViewGeom& g, const Wheel& in, std::optional<float> hover_x) {
  const float p = hover_x ? *hover_x - g.left : g.w / 2;
  double factor = 0;
  // A factor of 0 means that no zoom was asked for. A pinch of 2 halves the samples per point;
  // with the wheel, 120 points up give about 0.37, and the same amount down undoes it because the
  // steps multiply.
  if (in.zoom != 1)
    factor = 1.0 / double(in.zoom);
  else if (in.zoom_mod && in.dy != 0)
    factor = std::exp(-double(in.dy) / 120.0);
  if (factor > 0) {
    zoom(v, d, factor, p, g.w);
    return;
  }
  // Sideways movement wins; without any, the vertical wheel scrolls along time.
  const float delta = in.dx != 0 ? in.dx : in.dy;
  if (delta != 0) {
    v.view_start -= v.samples_per_px * double(delta);
    clamp_view(v, d, g.w, g.extent);
  }
}

// The anchor of a drag starting at frame f: f itself, or with Shift the cursor
// (no selection) or the selection end farther from f.
size_t drag_anchor_for(const Doc& d, size_t f, bool shift) {
  if (!shift) return f;
  const auto s = d.selection();
  if (!s) return d.cursor;
  // Subtracts the smaller from the larger, as unsigned values would wrap below zero.
  const auto dist = [f](size_t v) { return v > f ? v - f : f - v; };
  // With 100 to 500 selected, a Shift-drag from 450 anchors at 100, so the end nearest the pointer
  // is the one that moves. At equal distances the start is the anchor.
  return dist(s->second) > dist(s->first) ? s->second : s->first;
}

// Turns the waves' mouse events into selection and cursor changes. Only a plain click asks for a
// seek; drags, Shift-clicks and double clicks leave `act` alone.
void waves_mouse(View& v, Doc& d, const ViewGeom& g, const widgets::Response& r, ViewAction& act) {
  const ImGuiIO& io = ImGui::GetIO();
  const ImGuiID after_double = r.id ^ 0x5eed;
  if (r.drag_started) {
    // A drag starting after a double click drops the pending mark, which would otherwise swallow
    // the next real click.
    widgets::erase_temp_number(after_double);
    // The drag begins where the button went down, not where it passed the threshold.
    const size_t f = g.frame(io.MouseClickedPos[0].x, v, d);
    v.drag_anchor = drag_anchor_for(d, f, io.KeyShift);
  }
  if (r.dragged && r.pointer && v.drag_anchor) {
    // Within 4 points of either edge, or beyond it, the view scrolls by 8 points' worth of frames
    // for each frame of dragging. The pointer's frame is worked out after that, so the selection
    // grows with the scrolling.
    float x = r.pointer->x;
    if (x > g.wave_right - 4)
      v.view_start += 8 * v.samples_per_px;
    else if (x < g.left + 4)
      v.view_start -= 8 * v.samples_per_px;
    clamp_view(v, d, g.w, g.extent);
    x = std::clamp(x, g.left, g.wave_right);
    const size_t f = g.frame(x, v, d), a = *v.drag_anchor;
    d.sel = FrameRange{std::min(a, f), std::max(a, f)};
    // The cursor stays at the earlier end, whichever way the drag goes.
    d.cursor = std::min(a, f);
  }
  if (r.drag_stopped) {
    v.drag_anchor.reset();
    // A drag that ends on its anchor frame leaves no selection rather than an empty one.
    if (d.sel && d.sel->second <= d.sel->first) d.sel.reset();
  }
  if (r.double_clicked) {
    if (d.len() != 0) d.sel = FrameRange{0, d.len()};
    // The release that ends a double click is not a click of its own.
    widgets::set_temp_number(after_double, 1);
  } else if (r.clicked && r.pointer) {
    // Used up once. Without this, the click that follows the double click would clear the
    // selection it had just made.
    if (widgets::temp_number(after_double)) {
      widgets::erase_temp_number(after_double);
      return;
    }
    const size_t f = g.frame(r.pointer->x, v, d);
    if (io.KeyShift) {
      // The cursor is not moved, so another Shift-click measures from the same point.
      d.sel = FrameRange{std::min(d.cursor, f), std::max(d.cursor, f)};
    } else {
      d.sel.reset();
      d.cursor = f;
      act = ViewAction{ViewAction::Kind::Seek, f};
    }
  }
}

size_t beats_in(const Doc& d) {
  const auto s = d.selection();
  if (!s) return 0;
  // Beats exactly on either end of the selection count.
  return size_t(std::count_if(d.beats.begin(), d.beats.end(), [&](const beats::Beat& b) {
    return b.pos >= s->first && b.pos <= s->second;
  }));
}

// Gives an empty span when the channel has no coarse peaks, so callers need no index check.
std::span<const wave::PeakPair> coarse_peaks(const Doc& d, size_t ch) {
  if (ch < d.peaks.coarse.size()) return d.peaks.coarse[ch];
  return {};
}

void navigator(View& v, const Doc& d, const ViewGeom& g, ImDrawList* dl) {
  const ImVec2 a(g.left, g.top), b(g.wave_right, g.top + NAV_H);
  dl->AddRectFilled(a, b, rgb(32, 32, 32));
  const double n = double(d.len());
  if (!d.buf.chans.empty() && !d.peaks.blocks.empty()) {
    // The strip has a scale of its own that fits the whole sound, independent of the view's zoom.
    // It shows the first channel only.
    const double spp = std::max(std::max(n, 1.0) / double(g.w), 0.01);
    wave::draw_channel(dl, ImVec2(g.left, g.top + 4), ImVec2(g.wave_right, g.top + 36),
                       d.buf.chans[0], d.peaks.blocks[0], rgb(62, 170, 118), std::nullopt, 0, spp,
                       1, rgb(62, 170, 118), coarse_peaks(d, 0));
  }
  const double l1 = std::max(n, 1.0);
  const double visible = std::min(v.samples_per_px * double(g.w), l1);
  // The box marks the visible part and is left out when everything is visible. It is at least 6
  // points wide, so it can still be seen at deep zoom.
  if (visible < l1) {
    const float x0 = float(double(g.left) + double(g.w) * v.view_start / l1);
    const float bw = std::max(float(double(g.w) * visible / l1), 6.f);
    dl->AddRectFilled(ImVec2(x0, a.y), ImVec2(x0 + bw, b.y), premul(28, 28, 28, 28));
    dl->AddRect(ImVec2(x0 + 0.5f, a.y + 0.5f), ImVec2(x0 + bw - 0.5f, b.y - 0.5f),
                rgb(150, 160, 155), 0, 0, 1);
  }
  const widgets::Response r = widgets::allocate_at(
      a, ImVec2(b.x - a.x, b.y - a.y), g.narrow ? widgets::Click : widgets::ClickAndDrag,
      ImGui::GetID("nav"));
  if ((r.clicked || r.dragged) && r.pointer) {
    // Centres the view on the pointer. The rows are painted after this and already use the new
    // start, while the box above is drawn from the old one.
    v.view_start = l1 * double(r.pointer->x - g.left) / double(g.w) - visible / 2;
    clamp_view(v, d, g.w, g.extent);
  }
}

// One waveform row over ya..yb, its grid and its part of the dB scale.
void wave_row(const View& v, const Doc& d, const ViewGeom& g, ImDrawList* dl, size_t i,
              float ya, float yb, std::optional<std::pair<float, float>> span) {
  const float left = g.left, lw = g.left + g.w;
  // `s` is full scale for the dB marks, 94% of half the row, and `a` is where the lighter bands
  // begin. In a row 200 points high they are 94 and 75.2 from the middle.
  const float mid = (ya + yb) / 2, s = (yb - ya) / 2 * 0.94f, a = 0.8f * s;
  auto bands = [&](float x0, float x1, ImU32 col) {
    dl->AddRectFilled(ImVec2(x0, ya), ImVec2(x1, mid - a), col);
    dl->AddRectFilled(ImVec2(x0, mid + a), ImVec2(x1, yb), col);
  };
  // Later shapes cover earlier ones, so the bands and selection go first, then the grid, and the
  // waveform above them.
  bands(left, lw, rgb(50, 52, 51));
  if (span) {
    const float x0 = std::max(span->first, left), x1 = std::min(span->second, lw);
    if (x1 > x0) {
      dl->AddRectFilled(ImVec2(x0, ya), ImVec2(x1, yb), rgb(38, 58, 80));
      bands(x0, x1, rgb(44, 64, 86));
    }
  }
  if (d.buf.rate > 0) {
    const double spp_s = v.samples_per_px / double(d.buf.rate);
    const double step = ruler_step(spp_s);
    const double t0 = v.view_start / double(d.buf.rate), t1 = t0 + spp_s * double(g.w);
    // Starts at the first multiple of the step inside the view: from 3.2 seconds with a step of
    // 0.5, the first line is at 3.5. A zero rate has no time grid, which also avoids dividing by
    // it.
    for (double t = step * std::ceil(t0 / step); t <= t1; t += step) {
      const float x = crisp(float(double(left) + (t - t0) / spp_s));
      dl->AddLine(ImVec2(x, ya), ImVec2(x, yb), rgb(52, 52, 52), 1);
    }
  }
  dl->AddLine(ImVec2(left, mid - a), ImVec2(lw, mid - a), rgb(170, 170, 170), 1);
  dl->AddLine(ImVec2(left, mid + a), ImVec2(lw, mid + a), rgb(170, 170, 170), 1);
  // A row without samples or peaks, such as the single row of an empty file, keeps just its
  // background and lines.
  if (i < d.buf.chans.size() && i < d.peaks.blocks.size())
    wave::draw_channel(dl, ImVec2(left, ya), ImVec2(lw, yb), d.buf.chans[i], d.peaks.blocks[i],
                       rgb(62, 170, 118), span, v.view_start, v.samples_per_px, 1, rgb(64, 160, 150),
                       coarse_peaks(d, i));

  const ImU32 ink = rgb(200, 200, 200);
  const float rx = g.right;
  ImDrawList* margin = dl;
  margin->PushClipRect(ImVec2(rx - DB_MARGIN, g.top), ImVec2(rx, g.bottom), true);
  auto label = [&](float y, const char* text, float x) {
    const ImVec2 ts = widgets::text_size(text, 11);
    widgets::paint_text(margin, ImVec2(x, y - ts.y / 2), 11, ink, text);
  };
  const int dbs[] = {-3, -6, -12, -18};
  for (int sign : {-1, 1})
    for (int db : dbs) {
      // The level is turned into an amplitude: -6 dB is about 0.501, so its mark sits roughly
      // halfway between the middle and full scale, once above and once below.
      const float y = mid + float(sign) * s * std::pow(10.f, float(db) / 20.f);
      margin->AddLine(ImVec2(rx - 46, y), ImVec2(rx - 41, y), ink, 1);
      label(y, std::to_string(db).c_str(), rx - 37);
    }
  label(mid, "-inf", rx - 39);
  margin->PopClipRect();
}

// The take being recorded, drawn in every row over the frames it will take,
// with a line at its growing end.
void live_take(const View& v, const ViewGeom& g, ImDrawList* dl, const LiveTake& t, size_t rows) {
  const float xa = std::max(g.x(double(t.at), v), g.left);
  const float xend = g.x(double(t.at + t.frames), v);
  const float xb = std::min(xend, g.wave_right);
  // A take with no frames yet has no width, but its end line is still drawn if it lies in view.
  if (!(xb > xa) && !(xend >= g.left && xend <= g.wave_right)) return;
  const ImU32 ink = rgb(236, 98, 86);
  if (xb > xa) {
    dl->PushClipRect(ImVec2(xa, g.wave_top), ImVec2(xb, g.wave_bot), true);
    dl->AddRectFilled(ImVec2(xa, g.wave_top), ImVec2(xb, g.wave_bot), rgb(52, 34, 34));
    const float h = (g.wave_bot - g.wave_top) / float(rows);
    // `ratio` converts document frames into the take's own. For a take at 10000 with ratio 2 and
    // the view at 12000, its picture starts at frame 4000 with twice the samples per point.
    if (t.buf && t.peaks && !t.buf->chans.empty() && !t.peaks->blocks.empty()) {
      // The take's own frames under the document's view.
      const double vs = (v.view_start - double(t.at)) * t.ratio, spp = v.samples_per_px * t.ratio;
      const std::span<const wave::PeakPair> coarse =
          t.peaks->coarse.empty() ? std::span<const wave::PeakPair>{} : t.peaks->coarse[0];
      // Each row shows the take's first channel, however many rows the document has.
      for (size_t i = 0; i < rows; ++i) {
        const float y0 = g.wave_top + float(i) * h;
        wave::draw_channel(dl, ImVec2(g.left, y0), ImVec2(g.wave_right, y0 + h), t.buf->chans[0],
                           t.peaks->blocks[0], ink, std::nullopt, vs, spp, 1, ink, coarse);
      }
    }
    // Low in the lane: the selection panel may float at its top.
    if (xb - xa > 90)
      widgets::paint_text(dl, ImVec2(xa + 6, g.wave_bot - 18), 11, rgb(255, 170, 160), i18n::tr("Recording"));
    dl->PopClipRect();
  }
  if (xend >= g.left && xend <= g.wave_right)
    dl->AddLine(ImVec2(crisp(xend), g.wave_top), ImVec2(crisp(xend), g.wave_bot), rgb(255, 96, 80), 1.5f);
}

void handle(ImDrawList* dl, float x, float b5) {
  const ImU32 c = rgb(235, 235, 235);
  dl->AddCircleFilled(ImVec2(x, b5), 4.5f, c);
  dl->AddTriangleFilled(ImVec2(x - 4, b5 - 1.5f), ImVec2(x, b5 - 10), ImVec2(x + 4, b5 - 1.5f), c);
}

// Where the view stands this frame: the playhead kept in sight when followed,
// the whole sound fitted on the first frame and again on a new width while the
// view is left as fitted.
void place(View& v, const Doc& d, const ViewInput& in, const ViewGeom& g) {
  // The view stays still until the playhead leaves it, then jumps so that the playhead stands a
  // tenth of the width from the left.
  if (in.follow && in.has_playhead) {
    const double span = v.samples_per_px * double(g.w), pos = double(in.playhead);
    if (pos < v.view_start || pos > v.view_start + span) v.view_start = pos - 0.1 * span;
  }
  // The comparisons are exact on purpose: a scroll or zoom that changes either value ends the
  // refitting, and later width changes keep the user's view.
  const bool as_fitted = v.fitted && v.view_start == 0 && v.samples_per_px == v.fit_spp;
  // Widths of 10 points or less are not fitted, so the first fit waits for a usable layout.
  if (g.w > 10 && (!v.fitted || (as_fitted && g.w != v.fit_width))) {
    v.samples_per_px = max_spp(d, g.w);
    v.view_start = 0;
    v.fitted = true;
    v.fit_width = g.w;
    v.fit_spp = v.samples_per_px;
  }
  // Done each frame, so the view comes back into range after the document gets shorter or a take
  // ends.
  clamp_view(v, d, g.w, g.extent);
}

// The waves' context menu, opened by a right click or by open_wave_menu.
void context_menu(const Doc& d, const ViewGeom& g, const widgets::Response& waves, ViewAction& act) {
  if (waves.secondary_clicked) ImGui::OpenPopup("wavemenu");
  // Reading the request also clears it, so one call opens the menu once.
  if (std::exchange(wave_menu_asked, false)) {
    // As a right-click low in the waveform opens it.
    ImGui::OpenPopup("wavemenu");
    ImGui::SetNextWindowPos(ImVec2(g.left + 40, g.wave_bot - 8));
  }
  if (ImGui::BeginPopup("wavemenu")) {
    widgets::keep_inside_window();
    const uint8_t code =
        transcript::wave_menu(d.selection().has_value(), true, !d.beats.empty(), beats_in(d) > 0);
    if (code != transcript::MENU_NONE) act = ViewAction{ViewAction::Kind::MenuItem, 0, {}, code};
    ImGui::EndPopup();
  }
}

// The frame's input, before anything is painted: the wheel, the context menu,
// clicks and drags on the waves (not under the selection panel's buttons) and
// on the ruler.
void take_input(View& v, Doc& d, const ViewInput& in, const ViewGeom& g, ViewAction& act) {
  // The handlers share one `act`, so a later one replaces an earlier: the menu, then the waves,
  // then the ruler.
  const ImGuiIO& io = ImGui::GetIO();
  const std::optional<PanelPos> panel_before = panel_pos(d, v, g, in.view_mode);
  const ImGuiID waves_id = ImGui::GetID("waves");
  bool over_panel = false;
  // The panel is ignored while the waves hold the mouse, so a selection drag carries on beneath
  // it.
  if (panel_before && ImGui::GetActiveID() != waves_id) {
    const ImVec2 m = io.MousePos;
    const float px = panel_before->px, y = panel_before->y;
    // The panel counts as two areas, and the gap from 36 to 42 points between them still belongs
    // to the waves.
    over_panel = m.y >= y && m.y < y + PANEL_H &&
                 ((m.x >= px && m.x < px + 36) || (m.x >= px + 42 && m.x < px + PANEL_W));
  }
  const widgets::Sense waves_sense =
      over_panel ? widgets::Hover : g.narrow ? widgets::Click : widgets::ClickAndDrag;
  const widgets::Response waves =
      widgets::allocate_at(ImVec2(g.left, g.wave_top), ImVec2(g.w, g.wave_bot - g.wave_top),
                           waves_sense, waves_id);

  if (waves.hovered && !over_panel) {
    // Claims the wheel for the waves, so the surrounding window does not scroll as well.
    ImGui::SetItemUsingMouseWheel();
    ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
    Wheel wh;
    wh.dx = io.MouseWheelH * WHEEL_POINTS;
    wh.dy = io.MouseWheel * WHEEL_POINTS;
    wh.zoom_mod = io.KeyCtrl || io.KeyAlt;
    std::optional<float> hx;
    if (ImGui::IsMousePosValid()) hx = io.MousePos.x;
    wheel(v, d, g, wh, hx);
  }
  context_menu(d, g, waves, act);
  waves_mouse(v, d, g, waves, act);

  const widgets::Response ruler = widgets::allocate_at(
      ImVec2(g.left, g.bottom - RULER_H), ImVec2(g.w, g.bottom - std::max(g.bottom - RULER_H, g.top)),
      g.narrow ? widgets::Click : widgets::ClickAndDrag, ImGui::GetID("ruler"));
  // Moves the cursor and asks for a seek on each frame of a drag, leaving the selection as it is.
  if ((ruler.clicked || ruler.dragged) && ruler.pointer) {
    d.cursor = g.frame(ruler.pointer->x, v, d);
    act = ViewAction{ViewAction::Kind::Seek, d.cursor};
  }
}

// The channel rows as the view mode shows them (waveform, spectrogram or the
// spectrogram under the waveform), the selection's span lit in each.
void paint_rows(const View& v, const Doc& d, const ViewGeom& g, ImDrawList* dl, ViewMode mode,
                std::optional<std::pair<float, float>> span, std::vector<wave::SpecCache>& spec_caches) {
  // At least one row, so an empty file still has a lane and the height is not divided by zero. The
  // caches grow to match and are never cut down here.
  const size_t chans = d.buf.chans.size(), rows = std::max<size_t>(chans, 1);
  const float h = (g.wave_bot - g.wave_top) / float(rows);
  while (spec_caches.size() < rows) spec_caches.emplace_back();

  for (size_t i = 0; i < rows; ++i) {
    const float y0 = g.wave_top + float(i) * h, y1 = y0 + h, mid = (y0 + y1) / 2;
    auto spectrogram = [&](float ya, float yb) {
      if (i < chans)
        wave::draw_spectrogram(dl, spec_caches[i], ImVec2(g.left, ya), ImVec2(g.wave_right, yb),
                               d.buf.chans[i], d.id, d.revision, uint32_t(i), v.view_start,
                               v.samples_per_px);
      // The tint is translucent and lies over the spectrogram, whereas wave_row paints the
      // selection beneath the waveform.
      if (span) {
        const float x0 = std::max(span->first, g.left), x1 = std::min(span->second, g.wave_right);
        if (x1 > x0) dl->AddRectFilled(ImVec2(x0, ya), ImVec2(x1, yb), premul(50, 50, 50, 50));
      }
    };
    if (mode == ViewMode::Spectral) {
      spectrogram(y0, y1);
    } else if (mode == ViewMode::Both) {
      spectrogram(mid, y1);
      wave_row(v, d, g, dl, i, y0, mid, span);
    } else {
      wave_row(v, d, g, dl, i, y0, y1, span);
    }
    if (i > 0) dl->AddLine(ImVec2(g.left, y0), ImVec2(g.wave_right, y0), rgb(20, 20, 20), 1);
    if (SHOW_IDS)
      widgets::paint_text(dl, ImVec2(g.left + 6, y0 + 4), 11, rgb(170, 170, 170),
                          channel_label(i, rows));
  }
}

// What lies over the rows: the silences found, the beats, the shade past the
// end (with the empty file's text), the take being recorded and the ruler.
void paint_marks(const View& v, const Doc& d, const ViewInput& in, const ViewGeom& g, ImDrawList* dl) {
  const ImVec2 wmin(g.left, g.wave_top), wmax(g.wave_right, g.wave_bot);
  for (const auto& [a, b] : d.silences) {
    const float xa = std::max(g.x(double(a), v), g.left), xb = std::min(g.x(double(b), v), g.wave_right);
    // Skips silences outside the view, whose clipped ends would have crossed over.
    if (!(xb > xa)) continue;
    dl->AddRectFilled(ImVec2(xa, g.wave_top), ImVec2(xb, g.wave_bot), premul(36, 11, 11, 46));
    dl->AddLine(ImVec2(xa, g.wave_top), ImVec2(xa, g.wave_bot), rgb(220, 90, 90), 1);
    dl->AddLine(ImVec2(xb, g.wave_top), ImVec2(xb, g.wave_bot), rgb(220, 90, 90), 1);
    if (xb - xa > 44)
      widgets::paint_text(dl, ImVec2(xa + 4, g.wave_top + 3), 10.5f, rgb(240, 150, 150),
                          i18n::tr("silence"));
  }

  if (!d.beats.empty()) {
    // Tags and ticks reach past their line to both sides, so the clip stops them at the edges of
    // the waves.
    dl->PushClipRect(wmin, wmax, true);
    beats::draw_markers(dl, wmin, wmax, d.beats, [&](uint64_t f) { return g.x(double(f), v); });
    dl->PopClipRect();
  }

  const float xe = g.x(double(d.len()), v);
  if (xe < g.wave_right)
    dl->AddRectFilled(ImVec2(std::max(xe, g.left), g.wave_top), wmax, rgb(30, 30, 30));
  // Over the shade past the end, which covers all of an empty file.
  const size_t chans = d.buf.chans.size();
  if (chans == 0 || d.len() == 0)
    widgets::paint_text_centered(dl, ImVec2((wmin.x + wmax.x) / 2, (wmin.y + wmax.y) / 2), 15,
                                 rgb(150, 150, 150),
                                 i18n::tr("Empty file — record, paste or generate sound"));
  // Drawn after the shade past the end, which would hide a take running beyond the document.
  if (in.take) live_take(v, g, dl, *in.take, std::max<size_t>(chans, 1));

  // The ruler is left out when its full height does not fit.
  if (g.bottom - RULER_H >= g.top)
    draw_bottom_ruler(v.view_start, v.samples_per_px, dl, ImVec2(g.left, g.bottom - RULER_H),
                      ImVec2(g.wave_right, g.bottom), d.buf.rate);
}

// The selection's handles, or the cursor line with its handle; the playhead.
void paint_cursor(const View& v, const Doc& d, const ViewInput& in, const ViewGeom& g, ImDrawList* dl,
                  std::optional<std::pair<float, float>> span) {
  const float b5 = g.wave_bot + 5;
  // Ends out of view get no handle, rather than one stuck at the edge.
  auto inside = [&](float x) { return x >= g.left && x <= g.wave_right; };
  if (span) {
    if (inside(span->first)) handle(dl, span->first, b5);
    if (inside(span->second)) handle(dl, span->second, b5);
  } else {
    const float x = g.x(double(d.cursor), v);
    if (inside(x)) {
      const float lx = crisp(x);
      dl->AddLine(ImVec2(lx, g.wave_top), ImVec2(lx, g.wave_bot), rgb(235, 235, 235), 1.5f);
      handle(dl, x, b5);
    }
  }

  if (in.has_playhead) {
    const float x = g.x(double(in.playhead), v);
    if (inside(x))
      dl->AddLine(ImVec2(crisp(x), g.wave_top), ImVec2(crisp(x), g.wave_bot), rgb(255, 96, 80), 1.5f);
  }
}

}  // namespace

// Runs one frame: geometry, placing the view, input, then painting. The caller keeps `spec_caches`
// between frames and carries out the returned action.
ViewAction ui(View& v, Doc& d, const ViewInput& in, std::vector<wave::SpecCache>& spec_caches) {
  ViewAction act;
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 p1(p0.x + std::max(avail.x, 0.f), p0.y + std::max(avail.y, 0.f));
  ViewGeom g = view_geom(p0, p1, in.show_navigator);
  // Set before place and the input, so that their clamping lets the view reach the end of the
  // take.
  if (in.take) g.extent = in.take->at + in.take->frames;
  place(v, d, in, g);
  take_input(v, d, in, g, act);

  // Painted in layers from the background up, the selection panel last.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(p0, p1, true);
  if (in.show_navigator) navigator(v, d, g, dl);
  dl->AddRectFilled(ImVec2(g.left, g.wave_top), ImVec2(g.wave_right, g.wave_bot), rgb(42, 42, 42));
  dl->AddRectFilled(ImVec2(g.right - DB_MARGIN, g.top), ImVec2(g.right, g.bottom), rgb(34, 34, 34));
  // Worked out only now, because the input and the navigator may have moved both the view and the
  // selection. It may lie outside the view, so those who paint it cut it to the edges.
  std::optional<std::pair<float, float>> span;
  if (const auto s = d.selection()) span = std::pair{g.x(double(s->first), v), g.x(double(s->second), v)};
  paint_rows(v, d, g, dl, in.view_mode, span, spec_caches);
  paint_marks(v, d, in, g, dl);
  paint_cursor(v, d, in, g, dl, span);
  selection_panel(d, v, g, in.view_mode, act);
  dl->PopClipRect();

  // The view takes the whole area in the surrounding layout.
  ImGui::SetCursorScreenPos(p0);
  ImGui::Dummy(ImVec2(p1.x - p0.x, p1.y - p0.y));
  return act;
}

}  // namespace editor
