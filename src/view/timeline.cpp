// The multitrack timeline: ruler, track headers and lanes with their clips, the
// wheel, pointer editing of clips, keyframes and fades, the context menu, and the
// playhead. Pointer edits change the session here; what needs the shell travels
// in the returned Action.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <span>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/i18n.h"
#include "core/numeric.h"
#include "core/wave_peaks.h"
#include "multitrack/multitrack.h"
#include "gui/cursor.h"
#include "gui/fonts.h"
#include "view/beat_markers.h"
#include "view/ruler.h"
#include "view/timeline.h"
#include "view/wave_draw.h"
#include "view/widgets.h"

namespace multitrack {

using timeline::ClipDrag;
using timeline::DragKind;
using timeline::FadeDrag;
using timeline::LanesGeometry;
using timeline::View;

namespace {

constexpr float HEADER_W = 214, RULER_H = 24;
constexpr uint64_t MIN_CLIP = 64;

ImU32 rgb(uint8_t r, uint8_t g, uint8_t b) { return widgets::rgb(r, g, b); }

// Every stored component scaled by f, rounded and capped at 255.
Color scale(Color c, float f) {
  auto s = [f](uint8_t v) { return uint8_t(std::min(std::lround(float(v) * f), 255L)); };
  return {s(c[0]), s(c[1]), s(c[2]), s(c[3])};
}
ImU32 col(Color c) { return widgets::premul(c[0], c[1], c[2], c[3]); }
ImU32 scaled(Color c, float f) { return col(scale(c, f)); }

// An interaction id from a tag and up to two numbers, in the current id scope.
// Thousands of these are made per frame, so a multiply-xorshift mix rather than
// the toolkit's byte-wise hash.
ImGuiID area_id(ImGuiID tag, uint64_t a = 0, uint64_t b = 0) {
  uint64_t x = (a ^ (uint64_t(tag) << 32 | tag)) * 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 29) ^ b) * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  const ImGuiID id = ImGuiID(x);
  return id != 0 ? id : 1;
}
ImGuiID area_id(const char* tag, uint64_t a = 0, uint64_t b = 0) { return area_id(ImGui::GetID(tag), a, b); }

// Wave-area heights stand for levels from -40 dB at the bottom to +6 dB at the top.
float height_t(float y, float bottom, float height) {
  return std::clamp((bottom - y) / std::max(height, 1.0f), 0.0f, 1.0f);
}
float level_of(float t) { return std::pow(10.0f, (46.0f * t - 40.0f) / 20.0f); }
float line_y(float gain, float v, float top, float bottom) {
  const float gv = gain * v;
  const float t = gv <= 1e-6f ? 0.0f : std::clamp((20.0f * std::log10(gv) + 40.0f) / 46.0f, 0.0f, 1.0f);
  return bottom - (bottom - top) * t;
}
float gain_of(const Clip& c) { return std::pow(10.0f, c.gain_db / 20.0f); }

enum class Zone : uint8_t { Body, TrimStart, TrimEnd, Line };

struct Visible {
  geom::Rect r;  // clipped to the lanes horizontally
  size_t track = 0;
  size_t index = 0;  // in the track's clip list when listed; edits may move it
  uint64_t id = 0;
  float x0 = 0, x1 = 0;
  bool active = false;  // some of it lies inside the lanes vertically
  geom::Rect ir;         // r clipped to the lanes vertically
};

// Columns at least this many frames wide read whole blocks of the peaks: a block
// counts in the column where it starts, which moves a column's edges by at most
// a sixteenth of a point and leaves the samples unread.
constexpr double BLOCK_COLUMNS = double(wave::PEAK_BLOCK * wave::PEAK_GROUP);

// Folds n pairs into r; NaN never wins a comparison, as in wave::fold_pairs,
// which the long runs go to.
void merge_pairs(wave::PeakPair& r, const wave::PeakPair* p, size_t n) {
  if (n >= 16) {
    const wave::PeakPair f = wave::fold_pairs(p, n);
    r = {std::min(r.first, f.first), std::max(r.second, f.second)};
    return;
  }
  size_t i = 0;
#if defined(__SSE2__)
  // Two pairs at a time; _mm_min_ps(v, m) keeps m for a NaN v, like the loop below.
  if (n >= 2) {
    const float* f = reinterpret_cast<const float*>(p);
    __m128 mn = _mm_set_ps(-FLT_MAX, r.first, -FLT_MAX, r.first), mx = _mm_set_ps(r.second, FLT_MAX, r.second, FLT_MAX);
    for (; i + 2 <= n; i += 2) {
      const __m128 v = _mm_loadu_ps(f + 2 * i);
      mn = _mm_min_ps(v, mn);
      mx = _mm_max_ps(v, mx);
    }
    alignas(16) float a[4], b[4];
    _mm_store_ps(a, mn);
    _mm_store_ps(b, mx);
    r.first = std::min(a[0], a[2]);
    r.second = std::max(b[1], b[3]);
  }
#endif
  for (; i < n; ++i) {
    r.first = p[i].first < r.first ? p[i].first : r.first;
    r.second = p[i].second > r.second ? p[i].second : r.second;
  }
}

// (min, max) of blocks [b0, b1), the whole groups taken from the coarse level.
wave::PeakPair fold_blocks(std::span<const wave::PeakPair> blocks, std::span<const wave::PeakPair> coarse,
                           size_t b0, size_t b1) {
  constexpr size_t G = wave::PEAK_GROUP;
  wave::PeakPair r{FLT_MAX, -FLT_MAX};
  const size_t g0 = (b0 + G - 1) / G, g1 = b1 / G;
  if (g1 > g0 && coarse.size() >= g1) {
    merge_pairs(r, blocks.data() + b0, g0 * G - b0);
    merge_pairs(r, coarse.data() + g0, g1 - g0);
    merge_pairs(r, blocks.data() + g1 * G, b1 - g1 * G);
  } else {
    merge_pairs(r, blocks.data() + b0, b1 - b0);
  }
  return r;
}

// One channel of a clip in the lane min … max from source frame `first`: a bar
// per point column (from the peaks when zoomed far out), or the samples as one
// line close up. Bars stay inside the lane, so they need no clip rectangle.
// The (min, max) of each column of one channel from one source frame, kept by the
// caller for the frame: clips of one looped or duplicated source that start at the
// same source frame share their columns.
struct ColumnCache {
  const float* samples = nullptr;
  size_t n = 0;
  const wave::PeakPair* blocks = nullptr;
  const wave::PeakPair* coarse = nullptr;
  double first = NAN, fpp = NAN;
  std::vector<std::optional<wave::PeakPair>> cols;  // empty: nothing to draw
};

// `line_buf` and `cache` are scratch space kept by the caller.
void clip_channel(ImDrawList* dl, ImVec2 min, ImVec2 max, std::span<const float> samples,
                  std::span<const wave::PeakPair> blocks, std::span<const wave::PeakPair> coarse, double first,
                  double fpp, float gain, ImU32 colour, std::vector<ImVec2>& line_buf, ColumnCache& cache) {
  if (!std::isfinite(first) || !(fpp > 0) || !std::isfinite(fpp)) return;
  if (fpp < wave::BARS_FROM) {
    // One colour throughout: the samples as one line rather than a line per step.
    const std::vector<wave::LinePoint> pts = wave::line_points(samples, min, max, first, fpp, gain, std::nullopt);
    if (pts.empty()) return;
    line_buf.resize(pts.size());
    for (size_t i = 0; i < pts.size(); ++i) line_buf[i] = pts[i].p;
    dl->PushClipRect(min, max, true);
    dl->AddPolyline(line_buf.data(), int(line_buf.size()), colour, ImDrawFlags_None, 1.2f);
    if (fpp < 0.12)
      for (const ImVec2& q : line_buf) dl->AddCircleFilled(q, 2, colour);
    dl->PopClipRect();
    return;
  }
  const wave::YMap ym(min.y, max.y, gain);
  const size_t cols = std::min<size_t>(num::to_usize(max.x - min.x), 1 << 16);
  const size_t n = samples.size();
  const size_t nblocks = std::min(blocks.size(), (n + wave::PEAK_BLOCK - 1) / wave::PEAK_BLOCK);
  const bool same = cache.samples == samples.data() && cache.n == n && cache.blocks == blocks.data() &&
                    cache.coarse == coarse.data() && cache.first == first && cache.fpp == fpp;
  if (!same || cache.cols.size() < cols) {
    cache = ColumnCache{samples.data(), n, blocks.data(), coarse.data(), first, fpp, std::move(cache.cols)};
    cache.cols.resize(cols);
    // The first block of the next column.
    auto block_at = [&](double f) {
      return std::min(num::to_usize(std::ceil(std::max(f, 0.0) / double(wave::PEAK_BLOCK))), nblocks);
    };
    size_t b1 = block_at(first);
    for (size_t c = 0; c < cols; ++c) {
      const double s = first + fpp * double(c);
      std::optional<wave::PeakPair> r;
      if (fpp >= BLOCK_COLUMNS && nblocks > 0) {
        const size_t b0 = b1;
        b1 = block_at(s + fpp);
        if (b0 < b1) r = fold_blocks(blocks, coarse, b0, b1);
        if (r && r->first > r->second) r.reset();  // nothing but NaN
      } else {
        r = wave::column_range(samples, blocks, s, fpp, coarse);
      }
      cache.cols[c] = r;
    }
  }
  const ImVec2 uv = dl->_Data->TexUvWhitePixel;
  // Reserved in chunks so 16-bit indices never overflow.
  constexpr size_t CHUNK = 8192;
  for (size_t at = 0; at < cols; at += CHUNK) {
    const size_t end = std::min(cols, at + CHUNK);
    dl->PrimReserve(int((end - at) * 6), int((end - at) * 4));
    size_t drawn = 0;
    // Neighbouring columns of the same extent are one quad: dense audio drawn
    // zoomed out is mostly a band of full-height columns.
    float run_x0 = 0, run_x1 = 0, run_y0 = 0, run_y1 = 0;
    auto flush = [&] {
      if (run_x1 <= run_x0) return;
      const ImDrawIdx base = ImDrawIdx(dl->_VtxCurrentIdx);
      dl->PrimWriteVtx(ImVec2(run_x0, run_y0), uv, colour);
      dl->PrimWriteVtx(ImVec2(run_x1, run_y0), uv, colour);
      dl->PrimWriteVtx(ImVec2(run_x0, run_y1), uv, colour);
      dl->PrimWriteVtx(ImVec2(run_x1, run_y1), uv, colour);
      for (int k : {0, 1, 2, 2, 1, 3}) dl->PrimWriteIdx(ImDrawIdx(base + k));
      ++drawn;
      run_x0 = run_x1 = 0;
    };
    for (size_t c = at; c < end; ++c) {
      const std::optional<wave::PeakPair>& r = cache.cols[c];
      if (!r) continue;
      const float x = min.x + float(c), y0 = ym.y(r->second);
      float y1 = ym.y(r->first);
      if (!(y1 > y0 + 1)) y1 = std::min(y0 + 1, max.y);  // as the lane's clip rectangle would
      if (run_x1 > run_x0 && run_x1 == x && run_y0 == y0 && run_y1 == y1) {
        run_x1 = x + 1;
        continue;
      }
      flush();
      run_x0 = x;
      run_x1 = x + 1;
      run_y0 = y0;
      run_y1 = y1;
    }
    flush();
    const size_t missed = (end - at) - drawn;
    dl->PrimUnreserve(int(missed * 6), int(missed * 4));
  }
}

// Segments for a curve of `full` segments spanning w × h points: fewer where the
// chords stay within a quarter point of it (the steepest bend needs about
// sqrt(h) of them, a narrow curve about 4 per point of width).
int curve_segments(int full, float w, float h) {
  const float need = std::min(4.0f * std::fabs(w), 1.6f * std::sqrt(std::fabs(h)));
  return std::clamp(int(std::ceil(need)), 1, full);
}

// A shape painted once about the origin and copied where it is needed: the
// keyframe dots and fade handles repeat on every clip, and the painter would
// otherwise work out the same outline each time.
struct Stamp {
  ImVector<ImDrawVert> vtx;
  ImVector<ImDrawIdx> idx;
};

template <class Paint>
Stamp make_stamp(const ImDrawList* like, Paint paint) {
  ImDrawList scratch(like->_Data);
  scratch._ResetForNewFrame();
  scratch.Flags = like->Flags;
  scratch.PushClipRectFullScreen();
  paint(&scratch);
  Stamp s;
  s.vtx = scratch.VtxBuffer;
  s.idx = scratch.IdxBuffer;
  return s;
}

void put(ImDrawList* dl, const Stamp& s, ImVec2 at) {
  dl->PrimReserve(s.idx.Size, s.vtx.Size);
  const ImDrawIdx base = ImDrawIdx(dl->_VtxCurrentIdx);
  ImDrawVert* __restrict out = dl->_VtxWritePtr;
  const ImDrawVert* __restrict in = s.vtx.Data;
  for (int k = 0; k < s.vtx.Size; ++k) out[k] = ImDrawVert{ImVec2(in[k].pos.x + at.x, in[k].pos.y + at.y), in[k].uv, in[k].col};
  dl->_VtxWritePtr += s.vtx.Size;
  ImDrawIdx* __restrict oi = dl->_IdxWritePtr;
  for (int k = 0; k < s.idx.Size; ++k) oi[k] = ImDrawIdx(base + s.idx.Data[k]);
  dl->_IdxWritePtr += s.idx.Size;
  dl->_VtxCurrentIdx += unsigned(s.vtx.Size);
}

// Rounded rectangles of one height are painted once SLICE_W wide and stretched:
// the corners keep their shape and the straight edges take the width, which is
// what the painter itself draws as long as the width leaves the corners whole.
constexpr float SLICE_W = 64, SLICE_MIN_W = 12;

// The stamp over x0 … x1 from y, in one colour (the edge fringe keeps alpha 0).
void put_stretched(ImDrawList* dl, const Stamp& s, float x0, float x1, float y, ImU32 colour) {
  dl->PrimReserve(s.idx.Size, s.vtx.Size);
  const ImDrawIdx base = ImDrawIdx(dl->_VtxCurrentIdx);
  const ImU32 clear = colour & ~IM_COL32_A_MASK;
  const float right = x1 - SLICE_W;
  for (const ImDrawVert& v : s.vtx) {
    ImDrawVert w = v;
    w.pos.x += v.pos.x < SLICE_W / 2 ? x0 : right;
    w.pos.y += y;
    w.col = (v.col & IM_COL32_A_MASK) ? colour : clear;
    *dl->_VtxWritePtr++ = w;
  }
  for (const ImDrawIdx i : s.idx) *dl->_IdxWritePtr++ = ImDrawIdx(base + i);
  dl->_VtxCurrentIdx += unsigned(s.vtx.Size);
}

// sin and cos of (k / n) × π/2 for curves of n ≤ 24 segments, worked out once.
struct QuarterWave {
  float sin[25][25], cos[25][25];
  QuarterWave() {
    for (int n = 1; n <= 24; ++n)
      for (int k = 0; k <= n; ++k) {
        const float ang = float(k) / float(n) * float(M_PI) / 2.0f;
        sin[n][k] = std::sin(ang);
        cos[n][k] = std::cos(ang);
      }
  }
};
const QuarterWave& quarter_wave() {
  static const QuarterWave q;
  return q;
}

// The clip and range commands, drawn inside the open pop-up, at least 220 points wide.
std::optional<std::pair<bool, uint8_t>> clip_menu(bool in_range, bool has_beats) {
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  win->DC.CursorMaxPos.x = std::max(win->DC.CursorMaxPos.x, win->DC.CursorStartPos.x + 220);
  std::optional<std::pair<bool, uint8_t>> chosen;
  for (const MenuLine& l : clip_menu_lines(in_range, has_beats)) {
    const std::string label(i18n::tr(l.label));
    switch (l.kind) {
      case MenuLine::Kind::Caption: ImGui::TextDisabled("%s", label.c_str()); break;
      case MenuLine::Kind::Separator: ImGui::Separator(); break;
      case MenuLine::Kind::Item:
        if (ImGui::MenuItem(label.c_str())) chosen = std::pair{l.range, l.code};
        break;
    }
  }
  if (chosen) ImGui::CloseCurrentPopup();
  return chosen;
}

std::string default_fade_tip(bool fade_in) {
  return fmt::format("{} — {}", i18n::tr(fade_in ? "Drag to fade in" : "Drag to fade out"),
                     i18n::tr(fade_in ? "fade in up to the playhead" : "fade out from the playhead"));
}

}  // namespace

std::string (*fade_tip)(bool fade_in) = default_fade_tip;

namespace {
bool menu_asked = false;  // open_clip_menu's request, for the next frame
}  // namespace

void open_clip_menu() { menu_asked = true; }

float row_height(size_t tracks, float lanes_h) {
  return tracks == 0 ? 100.0f : std::clamp(lanes_h / float(tracks), 74.0f, 128.0f);
}

bool audible(const Project& p, size_t t) {
  const bool any_solo = std::any_of(p.tracks.begin(), p.tracks.end(), [](const Track& x) { return x.solo; });
  return !p.tracks[t].mute && (!any_solo || p.tracks[t].solo);
}

std::string range_label(uint64_t frames, uint32_t rate) {
  const double s = double(frames) / double(std::max<uint32_t>(rate, 1));
  const double m = std::floor(s / 60.0);
  return fmt::format("{}:{:04.1f}", uint64_t(m), s - m * 60.0);
}

std::string pan_label(float pan) {
  if (std::fabs(pan) < 0.02f) return "C";
  return pan < 0 ? fmt::format("L{:.0f}", -100.0f * pan) : fmt::format("R{:.0f}", 100.0f * pan);
}

std::vector<MenuLine> clip_menu_lines(bool in_range, bool has_beats) {
  using K = MenuLine::Kind;
  auto clip = [](ClipCmd c, std::string_view l) { return MenuLine{K::Item, false, uint8_t(c), l}; };
  auto rng = [](RangeCmd c, std::string_view l) { return MenuLine{K::Item, true, uint8_t(c), l}; };
  const MenuLine sep{K::Separator, false, 0, {}};
  if (in_range)
    return {MenuLine{K::Caption, true, 0, "Selected part"},
            rng(RangeCmd::ToNewClip, "Copy Selection to a New Clip"),
            rng(RangeCmd::ToNewFile, "Copy Selection to a New File"),
            rng(RangeCmd::Duck, "Duck This Part…"),
            sep,
            rng(RangeCmd::Delete, "Delete Selection"),
            rng(RangeCmd::Clear, "Clear Selection")};
  std::vector<MenuLine> m = {clip(ClipCmd::Cut, "Cut"),
                             clip(ClipCmd::Copy, "Copy"),
                             clip(ClipCmd::Duplicate, "Duplicate"),
                             clip(ClipCmd::Delete, "Delete"),
                             sep,
                             clip(ClipCmd::Split, "Split at Playhead"),
                             clip(ClipCmd::CopyToNewFile, "Copy to New File"),
                             clip(ClipCmd::OpenInEditor, "Open in the Editor"),
                             sep,
                             clip(ClipCmd::Ducking, "Ducking…"),
                             clip(ClipCmd::Normalize, "Normalize"),
                             clip(ClipCmd::ResetVolume, "Reset Volume"),
                             clip(ClipCmd::ClearKeyframes, "Clear Keyframes"),
                             sep,
                             clip(ClipCmd::DetectBeats, "Detect Beats…")};
  if (has_beats) m.push_back(clip(ClipCmd::RemoveBeats, "Remove Beat Markers"));
  return m;
}

widgets::Response toggle_btn(const char* letter, bool on, ImU32 colour) {
  widgets::Btn b = widgets::button(letter);
  b.text_pt = 11.5f;
  b.min_size = ImVec2(20, 18);
  if (on) {
    b.fill = colour;
    b.text_color = rgb(0, 0, 0);
  } else {
    b.text_color = rgb(210, 210, 210);
  }
  return widgets::add(b);
}

namespace {

// What the header widgets ask for while the rows are drawn; carried out once
// every row is drawn with the old track list.
struct HeaderRequests {
  std::optional<std::pair<size_t, float>> volume_undo;  // track, volume before the press
  std::optional<std::pair<size_t, size_t>> move;
  std::optional<size_t> remove;
};

// One frame of the timeline: its geometry and what its parts hand on to the
// parts drawn after them. Positions are drawn with the scroll and zoom of the
// frame's start, so a wheel or auto-scroll shows from the next frame.
struct Frame {
  Project& p;
  View& view;
  ImDrawList* dl;
  const ImGuiIO& io;
  bool playing;
  uint64_t play_pos;
  std::optional<std::pair<size_t, double>> rec;
  Action act;
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  float left = 0, top = 0, W = 1, lanes_h = 0;
  double rate_d = 0, total = 0;
  float h = 0, content = 0;
  double view_scroll = 0, view_fpp = 1;
  ImVec2 mouse;
  bool mouse_known = false;
  // The toolkit has no crosshair: it is asked of the window host when no later
  // area of this frame chose a cursor of its own.
  bool crosshair = false;
  widgets::Response lanes_r;
  size_t row_begin = 0, row_end = 0;
  std::vector<Visible> vis;
  bool shift = false, key_mode = false;
  std::optional<std::pair<uint64_t, Zone>> hovered;
  std::optional<std::string> volume_readout;
  std::optional<std::pair<ImVec2, ImVec2>> band;
  HeaderRequests pending;
  ImGuiID drag_key = 0;
  std::optional<double> dragged_track;

  Frame(Project& project, View& shown, bool playing_now, uint64_t pos, std::optional<std::pair<size_t, double>> take)
      : p(project), view(shown), dl(ImGui::GetWindowDrawList()), io(ImGui::GetIO()), playing(playing_now),
        play_pos(pos), rec(take) {}

  float x_of(double frame) const { return float(left + (frame - view_scroll) / view_fpp); }
  uint64_t frame_of(float x) const { return uint64_t(std::max(view_scroll + view_fpp * double(x - left), 0.0)); }
  // The source frame of a clip under a point, held to the part it plays.
  uint64_t source_frame(const Clip& c, float x) const {
    return c.offset + std::min(std::max(frame_of(x), c.start) - c.start, c.len);
  }
  float row_y(size_t i) const { return top + h * float(i) - view.vscroll; }
  size_t row_under(float py) const {
    const double row = std::floor((view.vscroll + py - top) / std::max(h, 1.0f));
    return row < 0 ? size_t(0) : std::min(size_t(row), p.tracks.empty() ? size_t(0) : p.tracks.size() - 1);
  }
  void clamp_scroll() {
    view.scroll = std::min(std::max(view.scroll, 0.0), std::max(total - view.frames_per_px * W, 0.0));
  }
  void set_cursor(ImGuiMouseCursor c) {
    ImGui::SetMouseCursor(c);
    crosshair = false;
  }
  void seek(float x) {
    p.playhead = frame_of(x);
    act = {Action::Kind::Seek, 0, p.playhead};
  }
  // A listed clip, found where it was listed unless an edit moved it.
  Clip* clip_of(const Visible& v) {
    if (v.track < p.tracks.size() && v.index < p.tracks[v.track].clips.size() &&
        p.tracks[v.track].clips[v.index].id == v.id)
      return &p.tracks[v.track].clips[v.index];
    return p.clip(v.id);
  }
  // The zone of a point over a listed clip, as the pointer rules measure it.
  Zone zone_at(const Visible& v, const Clip& c, ImVec2 pt) const {
    const float z = std::min((v.x1 - v.x0) / 3.0f, 8.0f);
    if (std::fabs(pt.x - v.x0) <= z && v.x0 >= left - 1) return Zone::TrimStart;
    if (std::fabs(v.x1 - pt.x) <= z && v.x1 <= max_x + 1) return Zone::TrimEnd;
    const float wt = v.ir.y0 + 17, wb = v.ir.y1 - 1;
    if (!view.keyframe_mode && pt.y > wt) {
      if (std::fabs(pt.y - line_y(gain_of(c), envelope(c, source_frame(c, pt.x)), wt, wb)) <= 5) return Zone::Line;
    }
    return Zone::Body;
  }
};

// The geometry of the frame, the fit on first show and the clamps. A take being
// recorded counts as far as it came, so the view can follow it.
void lay_out(Frame& f, geom::Rect region) {
  Project& p = f.p;
  f.min_x = region.x0, f.min_y = region.y0, f.max_x = region.x1, f.max_y = region.y1;
  f.left = f.min_x + HEADER_W, f.top = f.min_y + RULER_H;
  f.W = std::max(f.max_x - f.left, 1.0f), f.lanes_h = f.max_y - f.top;
  ImGui::SetCursorScreenPos(ImVec2(f.min_x, f.min_y));
  ImGui::Dummy(ImVec2(std::max(f.max_x - f.min_x, 1.0f), std::max(f.max_y - f.min_y, 1.0f)));
  f.rate_d = double(p.rate);
  const double len =
      std::max(double(p.length()), f.rec ? double(f.view.rec_start) + f.rec->second * f.rate_d : 0.0);
  if (f.W > 10 && !f.view.fitted) {
    f.view.frames_per_px = std::max(std::max(1.08 * len, 10.0 * f.rate_d) / double(f.W), 1.0);
    f.view.scroll = 0;
    f.view.fitted = true;
  }
  f.total = std::max(1.15 * len, 10.0 * f.rate_d);
  f.clamp_scroll();
  f.h = row_height(p.tracks.size(), f.lanes_h);
  f.content = float(p.tracks.size()) * f.h;
  f.view.vscroll = std::min(std::max(f.view.vscroll, 0.0f), std::max(f.content - f.lanes_h, 0.0f));
  f.view.lanes = LanesGeometry{geom::Rect{f.left, f.top, f.max_x, f.max_y}, f.top, f.h, f.view.vscroll, f.left};
  f.view_scroll = f.view.scroll, f.view_fpp = f.view.frames_per_px;
}

// Background, ruler with the session's markers, and the corner with the track count.
void draw_ruler(Frame& f) {
  ImDrawList* dl = f.dl;
  const Project& p = f.p;
  dl->AddRectFilled(ImVec2(f.min_x, f.top), ImVec2(f.max_x, f.max_y), rgb(30, 30, 30));
  wave::draw_ruler(dl, ImVec2(f.left, f.min_y), ImVec2(f.max_x, f.top), p.rate, rgb(30, 30, 30), rgb(200, 200, 200),
                   f.view_scroll, f.view_fpp);
  // The session's markers: a tick down the ruler, its name beside it.
  for (const Marker& m : p.markers) {
    const float x = f.left + float((double(m.pos) - f.view_scroll) / f.view_fpp);
    if (x < f.left || x > f.max_x) continue;
    dl->AddLine(ImVec2(x, f.min_y), ImVec2(x, f.top), rgb(240, 200, 80), 1.5f);
    // Over the ruler's own labels, on its background, so both stay readable.
    const ImVec2 ns = widgets::text_size(m.name, 11);
    dl->AddRectFilled(ImVec2(x + 1, f.min_y), ImVec2(x + 5 + ns.x, f.min_y + ns.y + 2), rgb(30, 30, 30));
    widgets::paint_text(dl, ImVec2(x + 3, f.min_y + 1), 11, rgb(240, 200, 80), m.name);
  }
  dl->AddRectFilled(ImVec2(f.min_x, f.min_y), ImVec2(f.left, f.top), rgb(30, 30, 30));
  const std::string corner =
      fmt::format("{} {}", p.tracks.size(), i18n::tr(p.tracks.size() >= 2 ? "tracks" : "track"));
  const ImVec2 cs = widgets::text_size(corner, 12);
  widgets::paint_text(dl, ImVec2(f.min_x + 10, f.min_y + 12 - cs.y * 0.5f), 12, rgb(200, 200, 200), corner);
}

// A click or drag on the ruler moves the playhead.
void ruler_seek(Frame& f) {
  const widgets::Response ruler = widgets::interact(area_id("mt_ruler"), ImVec2(f.left, f.min_y),
                                                    ImVec2(f.max_x, f.top), widgets::ClickAndDrag);
  if (f.mouse_known && (ruler.clicked || ruler.dragged)) f.seek(f.mouse.x);
}

// The wheel over the rows and headers: Ctrl or Alt zooms about the pointer (no
// pinch on this platform), a plain wheel scrolls time while every row fits and
// the rows otherwise, a horizontal wheel or Shift scrolls time.
void wheel_zoom(Frame& f) {
  Project& p = f.p;
  const ImVec2 mouse = f.mouse;
  if (!(f.mouse_known && mouse.x >= f.min_x && mouse.x <= f.max_x && mouse.y >= f.top && mouse.y <= f.max_y &&
        ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)))
    return;
  const float dxp = f.io.MouseWheelH * 120.0f, dy = f.io.MouseWheel * 120.0f;
  const float anchor = std::max(mouse.x - f.left, 0.0f);
  if (f.io.KeyCtrl || f.io.KeyAlt) {
    if (dy != 0) timeline::zoom(f.view, p, std::exp(double(dy) / -120.0), anchor, f.W);
  } else if (dxp == 0 && !f.io.KeyShift && dy != 0) {
    if (f.content <= f.lanes_h) {
      f.view.scroll -= f.view.frames_per_px * double(dy);
      timeline::clamp_view(f.view, p, f.W);
    } else {
      f.view.vscroll -= dy;
    }
  } else if (dxp != 0 || dy != 0) {
    f.view.scroll -= f.view.frames_per_px * double(dxp != 0 ? dxp : dy);
    f.clamp_scroll();
  }
}

// The clips in view, in list order, from the rows on screen only, however many
// tracks there are.
void list_visible(Frame& f) {
  const Project& p = f.p;
  const float h = f.h, vscroll = f.view.vscroll;
  f.row_begin = size_t(std::clamp(std::floor(vscroll / std::max(h, 1.0f)) - 1.0, 0.0, double(p.tracks.size())));
  f.row_end = size_t(
      std::clamp(std::ceil((vscroll + (f.max_y - f.top)) / std::max(h, 1.0f)) + 1.0, 0.0, double(p.tracks.size())));
  for (size_t i = f.row_begin; i < f.row_end; ++i) {
    const float y = f.row_y(i);
    for (size_t ci = 0; ci < p.tracks[i].clips.size(); ++ci) {
      const Clip& c = p.tracks[i].clips[ci];
      const float x0 = f.x_of(double(c.start)), x1 = f.x_of(double(c.end()));
      if (x0 > f.max_x || x1 < f.left) continue;
      Visible v{geom::Rect{std::max(x0, f.left), y + 3, std::min(x1, f.max_x), y + h - 3}, i, ci, c.id, x0, x1, false, {}};
      v.ir = v.r;
      v.ir.y0 = std::max(v.ir.y0, f.top);
      v.ir.y1 = std::min(v.ir.y1, f.max_y);
      v.active = v.ir.y0 < v.ir.y1;
      f.vis.push_back(v);
    }
  }
}

// A drag with the secondary button selects a range of the clip's track.
void range_drag(Frame& f, const Visible& v, const widgets::Response& r) {
  Project& p = f.p;
  if (r.secondary_drag_started && ImGui::IsMousePosValid(&f.io.MouseClickedPos[1]))
    f.view.range_anchor = std::pair{v.track, f.frame_of(f.io.MouseClickedPos[1].x)};
  if (r.secondary_dragged && f.mouse_known && f.view.range_anchor) {
    const uint64_t fr = f.frame_of(f.mouse.x), a = f.view.range_anchor->second;
    p.range = Range{f.view.range_anchor->first, std::min(fr, a), std::max(fr, a)};
    p.mark_in = std::min(fr, a);
    p.mark_out = std::max(fr, a);
  }
  if (r.secondary_drag_stopped) f.view.range_anchor.reset();
}

// The context menu of a clip: the range commands over the range, else the clip's.
void context_menu(Frame& f, const Visible& v, const widgets::Response& r, const Clip& c, ImGuiID menu_tag) {
  Project& p = f.p;
  const ImVec2 at = r.pointer.value_or(f.mouse);
  const uint64_t at_frame = f.frame_of(at.x);
  const bool in_range = p.range && p.range->track == v.track && at_frame >= p.range->start && at_frame <= p.range->end;
  const ImGuiID menu = area_id(menu_tag, v.id);
  if (r.secondary_clicked) {
    p.current_clip = v.id;
    p.selected_track = v.track;
    ImGui::OpenPopupEx(menu);
  }
  if (menu_asked && p.current_clip == v.id) {
    menu_asked = false;
    ImGui::OpenPopupEx(menu);
    ImGui::SetNextWindowPos(ImVec2(v.ir.x0 + 24, v.ir.y0 + 24));
  }
  ImGui::SetNextWindowSizeConstraints(ImVec2(220, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginPopupEx(menu, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                    ImGuiWindowFlags_NoSavedSettings)) {
    widgets::keep_inside_window();
    if (auto chosen = clip_menu(in_range, !c.beats.empty())) {
      p.current_clip = v.id;
      f.act = {chosen->first ? Action::Kind::Range : Action::Kind::Clip, chosen->second, 0};
    }
    ImGui::EndPopup();
  }
}

// Selection at the press: Shift adds or removes the clip, a plain press on a clip
// outside the selection selects it alone.
void select_at_press(Frame& f, const Visible& v, const widgets::Response& r, ImGuiID prev_current_key) {
  Project& p = f.p;
  const bool down_now = r.held && f.io.MouseClicked[0];
  if (down_now) widgets::set_temp_number(prev_current_key, p.current_clip ? double(*p.current_clip) : -1.0);
  if (!(down_now || r.clicked || r.drag_started)) return;
  std::vector<uint64_t>& sel = p.selected_clips;
  auto in_list = std::find(sel.begin(), sel.end(), v.id);
  if (r.clicked && f.shift) {
    if (in_list != sel.end()) {
      sel.erase(in_list);
    } else {
      // The clip current before the press joins the selection with this one.
      const double before = widgets::temp_number(prev_current_key).value_or(-1.0);
      if (before >= 0 && uint64_t(before) != v.id && std::find(sel.begin(), sel.end(), uint64_t(before)) == sel.end())
        sel.push_back(uint64_t(before));
      sel.push_back(v.id);
    }
  } else if (in_list == sel.end() && !f.shift) {
    sel.clear();
  }
  p.current_clip = v.id;
  p.selected_track = v.track;
}

// In keyframe mode a click on a clip adds a point of its volume envelope there
// (or sets the one already at that frame).
void add_keyframe(Frame& f, const Visible& v, const widgets::Response& r) {
  Project& p = f.p;
  if (r.hovered) {
    f.set_cursor(ImGuiMouseCursor_Arrow);
    f.crosshair = true;
  }
  if (!(r.clicked && f.mouse_known)) return;
  const uint64_t at = f.source_frame(*f.clip_of(v), f.mouse.x);
  const float wt = v.ir.y0 + 17, wb = v.ir.y1 - 1;
  const float t = height_t(f.mouse.y, wb, wb - wt);
  const float a = t > 0.002f ? level_of(t) : 0.0f;
  p.snapshot_as("Add Keyframe");
  Clip& cc = *f.clip_of(v);
  const float value = std::min(a / std::max(gain_of(cc), 0.0001f), 2.0f);
  auto it = std::find_if(cc.keyframes.begin(), cc.keyframes.end(), [at](const Keyframe& k) { return k.pos >= at; });
  if (it != cc.keyframes.end() && it->pos == at)
    it->factor = value;
  else
    it = cc.keyframes.insert(it, Keyframe{at, value});
  p.selected_key = std::pair{v.id, size_t(it - cc.keyframes.begin())};
  p.mix_changed = true;
}

// A drag on a clip begins: a trim by its edges, a volume change on its line, or
// a move (of the whole selection when the clip is in it). One undo step.
void start_clip_drag(Frame& f, const Visible& v) {
  Project& p = f.p;
  const ImVec2 at = ImGui::IsMousePosValid(&f.io.MouseClickedPos[0]) ? f.io.MouseClickedPos[0] : f.mouse;
  const Clip& c = *f.clip_of(v);
  ClipDrag d;
  const Zone z = f.zone_at(v, c, at);
  d.kind = z == Zone::TrimStart ? DragKind::TrimStart
           : z == Zone::TrimEnd ? DragKind::TrimEnd
           : z == Zone::Line    ? DragKind::Volume
                                : DragKind::Move;
  d.wave_bottom = v.ir.y1 - 1;
  d.wave_height = (v.ir.y1 - 1) - (v.ir.y0 + 17);
  if (d.kind == DragKind::Volume) d.grab_value = envelope(c, f.source_frame(c, at.x));
  if (d.kind == DragKind::Move &&
      std::find(p.selected_clips.begin(), p.selected_clips.end(), v.id) != p.selected_clips.end())
    for (uint64_t o : p.selected_clips) {
      if (o == v.id) continue;
      if (auto where = p.find(o)) d.others.push_back({o, p.tracks[where->first].clips[where->second].start, where->first});
    }
  d.grab = std::max(f.view.scroll + f.view.frames_per_px * double(at.x - f.left), 0.0) - double(c.start);
  d.track = v.track;
  d.clip = v.id;
  d.start = c.start;
  d.offset = c.offset;
  d.len = c.len;
  p.snapshot_as(d.kind == DragKind::Volume ? "Clip Volume" : d.kind == DragKind::Move ? "Move Clip" : "Trim Clip");
  f.view.moving = std::move(d);
}

// The pointer over each listed clip, in list order: range drag, context menu,
// hover zone and cursor, selection, then a keyframe, a seek or a drag start.
void clip_pointer(Frame& f) {
  Project& p = f.p;
  const ImGuiID prev_current_key = area_id("press_current");
  const ImGuiID clip_tag = ImGui::GetID("clip"), menu_tag = ImGui::GetID("clip_menu");
  for (const Visible& v : f.vis) {
    if (!v.active) continue;
    const Clip* cp = f.clip_of(v);
    if (!cp) continue;
    const widgets::Response r = widgets::interact(area_id(clip_tag, v.id), ImVec2(v.ir.x0, v.ir.y0),
                                                  ImVec2(v.ir.x1, v.ir.y1), widgets::ClickAndDrag);
    range_drag(f, v, r);
    context_menu(f, v, r, *cp, menu_tag);
    if (r.hovered && f.mouse_known) {
      const Zone z = f.zone_at(v, *cp, f.mouse);
      f.hovered = std::pair{v.id, z};
      if (z == Zone::Line) f.view.hover_line = v.id;
      if (!f.view.moving && !f.key_mode)
        f.set_cursor(z == Zone::TrimStart || z == Zone::TrimEnd ? ImGuiMouseCursor_ResizeEW
                     : z == Zone::Line                           ? ImGuiMouseCursor_ResizeNS
                                                                 : ImGuiMouseCursor_Hand);
    }
    select_at_press(f, v, r, prev_current_key);
    if (f.key_mode) {
      add_keyframe(f, v, r);
      continue;
    }
    if (r.clicked || r.drag_started) p.selected_key.reset();
    if (r.clicked && f.mouse_known) f.seek(f.mouse.x);
    if (r.drag_started && f.io.MouseDown[0]) start_clip_drag(f, v);
  }
}

// The keyframe handles of a listed clip: select, drag (between its neighbours),
// and delete with a secondary or double click.
void keyframe_handles(Frame& f, const Visible& v, float wt, float wb, ImGuiID key_tag) {
  Project& p = f.p;
  std::optional<size_t> doomed;
  const float kg = gain_of(*f.clip_of(v));  // keyframe drags leave the clip gain alone
  for (size_t k = 0; k < (f.clip_of(v) ? f.clip_of(v)->keyframes.size() : 0); ++k) {
    Clip& c = *f.clip_of(v);
    const Keyframe kf = c.keyframes[k];
    const float kx = f.x_of(double(c.start) + double(std::max(kf.pos, c.offset) - c.offset));
    if (kx < f.left || kx > f.max_x) continue;
    const float ky = line_y(kg, kf.factor, wt, wb);
    if (ky < f.top || ky > f.max_y) continue;
    const widgets::Response r = widgets::interact(area_id(key_tag, v.id, k), ImVec2(kx - 7, ky - 7),
                                                  ImVec2(kx + 7, ky + 7), widgets::ClickAndDrag);
    if (r.hovered) {
      const float db = kf.factor <= 1e-6f ? -120.0f : 20.0f * std::log10(kf.factor);
      widgets::tooltip(r, fmt::format("{:+.1f} dB · drag to move · ⌫ deletes the selected point", db));
    }
    // The move cursor: this platform's cursors have only the hand for it.
    if (r.hovered || r.dragged) f.set_cursor(ImGuiMouseCursor_Hand);
    if ((r.held && f.io.MouseClicked[0]) || r.clicked || r.drag_started) {
      p.selected_key = std::pair{v.id, k};
      p.current_clip = v.id;
    }
    if (r.drag_started) {
      p.snapshot_as("Move Keyframe");
      f.view.key_drag = std::pair{v.id, k};
    }
    if (r.dragged && f.mouse_known) {
      Clip& cc = *f.clip_of(v);
      const uint64_t at = f.source_frame(cc, f.mouse.x);
      const uint64_t lo = k > 0 ? cc.keyframes[k - 1].pos + 1 : 0;
      const uint64_t hi = k + 1 < cc.keyframes.size() ? std::max(cc.keyframes[k + 1].pos, uint64_t(1)) - 1 : UINT64_MAX;
      cc.keyframes[k].pos = at >= lo ? std::min(at, std::max(hi, lo)) : lo;
      const float t = height_t(f.mouse.y, wb, wb - wt);
      cc.keyframes[k].factor = (t > 0.002f ? level_of(t) : 0.0f) / std::max(kg, 0.0001f);
      p.mix_changed = true;
    }
    if (r.drag_stopped) f.view.key_drag.reset();
    if (r.secondary_clicked || r.double_clicked) doomed = k;
  }
  if (doomed && f.clip_of(v) && *doomed < f.clip_of(v)->keyframes.size()) {
    p.snapshot_as("Delete Keyframe");
    Clip& c = *f.clip_of(v);
    c.keyframes.erase(c.keyframes.begin() + ptrdiff_t(*doomed));
    p.selected_key.reset();
    f.view.key_drag.reset();
    p.mix_changed = true;
  }
}

// The fade handles of a listed clip, offered while it is current, near the
// pointer, faded or being faded; a drag sets the fade, short of the other one.
void fade_handles(Frame& f, const Visible& v, float y, ImGuiID fade_tag) {
  Project& p = f.p;
  const ImVec2 mouse = f.mouse;
  const Clip& c = *f.clip_of(v);
  const bool near = f.mouse_known && mouse.x >= v.r.x0 - 6 && mouse.x <= v.r.x1 + 6 && mouse.y >= v.r.y0 - 6 &&
                    mouse.y <= v.r.y1 + 6;
  const bool dragging_this = f.view.fade_drag.which != FadeDrag::Which::None && f.view.fade_drag.clip == v.id;
  if (!(p.current_clip == v.id || near || c.fade_in > 0 || c.fade_out > 0 || dragging_this)) return;
  for (bool in : {true, false}) {
    const Clip& cc = *f.clip_of(v);
    const float xf =
        in ? v.x0 + float(double(cc.fade_in) / f.view_fpp) : v.x1 - float(double(cc.fade_out) / f.view_fpp);
    const float cy = y + 10;
    if (xf < f.left - 2 || xf > f.max_x + 2 || cy < f.top - 2 || cy > f.max_y + 2) continue;
    const widgets::Response r = widgets::interact(area_id(fade_tag, v.id, in), ImVec2(xf - 8, y + 1),
                                                  ImVec2(xf + 8, y + 19), widgets::Drag);
    if (r.hovered) widgets::tooltip(r, fade_tip(in));
    if (r.hovered || r.dragged) f.set_cursor(ImGuiMouseCursor_ResizeEW);
    if (r.drag_started) {
      p.snapshot_as("Fade");
      f.view.fade_drag = FadeDrag{v.id, in ? FadeDrag::Which::In : FadeDrag::Which::Out};
      p.current_clip = v.id;
    }
    if (r.dragged && f.mouse_known) {
      Clip& m = *f.clip_of(v);
      const float d = std::max(in ? mouse.x - v.x0 : v.x1 - mouse.x, 0.0f);
      const uint64_t frames = uint64_t(f.view_fpp * double(d));
      const uint64_t other = in ? m.fade_out : m.fade_in;
      const uint64_t room = other > m.len ? 0 : m.len - other;
      (in ? m.fade_in : m.fade_out) = std::min(frames, room);
      p.mix_changed = true;
    }
    if (r.drag_stopped) f.view.fade_drag.which = FadeDrag::Which::None;
  }
}

// The keyframe and fade handles of the listed clips, over the clips themselves.
void clip_handles(Frame& f) {
  const ImGuiID key_tag = ImGui::GetID("key"), fade_tag = ImGui::GetID("fade");
  for (const Visible& v : f.vis) {
    if (!v.active || !f.clip_of(v)) continue;
    const float y = f.row_y(v.track);
    keyframe_handles(f, v, y + 20, y + f.h - 4, key_tag);
    if (f.view.keyframe_mode) continue;
    fade_handles(f, v, y, fade_tag);
  }
}

// A trim by either edge, snapped to the session's start and the playhead, keeping
// the clip at least MIN_CLIP long and inside its source.
void trim_clip(Frame& f, const ClipDrag& d, Clip& c, double at, double snap) {
  const double ph = double(f.p.playhead);
  auto snapped = [&](double x) {
    if (std::fabs(x) < snap) x = 0;
    if (std::fabs(x - ph) < snap) x = ph;
    return x;
  };
  const int64_t s0 = int64_t(d.start), o0 = int64_t(d.offset), l0 = int64_t(d.len);
  const int64_t S = c.source ? int64_t(c.source->len()) : s0 + l0;
  if (d.kind == DragKind::TrimStart) {
    const int64_t lo = std::max<int64_t>(s0 - o0, 0), hi = s0 + l0 - int64_t(MIN_CLIP);
    if (hi >= lo) {
      const double cand = snapped(at - d.grab);
      const int64_t ns = std::clamp(int64_t(std::floor(std::clamp(cand, double(lo), double(hi)))), lo, hi);
      c.start = uint64_t(ns);
      c.offset = uint64_t(ns - s0 + o0);
      c.len = uint64_t(l0 - (ns - s0));
    }
  } else {
    const int64_t lo = s0 + int64_t(MIN_CLIP), hi = s0 + S - o0;
    if (hi >= lo) {
      const double cand = snapped(at + (double(l0) - d.grab));
      const int64_t e = std::clamp(int64_t(std::floor(std::clamp(cand, double(lo), double(hi)))), lo, hi);
      c.len = uint64_t(e - s0);
    }
  }
  f.set_cursor(ImGuiMouseCursor_ResizeEW);
}

// The clip gain from the pointer's height against the level under the press,
// held to -40 … +12 dB with a notch at 0.
void drag_volume(Frame& f, const ClipDrag& d, Clip& c) {
  const float t = height_t(f.mouse.y, d.wave_bottom, d.wave_height);
  const float a = std::max(t <= 0.002f ? 0.0001f : level_of(t), 0.0001f);
  const float ratio = a / std::max(d.grab_value, 0.0001f);
  float db = ratio <= 1e-6f ? -120.0f : 20.0f * std::log10(ratio);
  db = std::clamp(db, -40.0f, 12.0f);
  if (std::fabs(db) < 0.3f) db = 0;
  c.gain_db = db;
  f.volume_readout = fmt::format("{:+.1f} dB", db);
  f.set_cursor(ImGuiMouseCursor_ResizeNS);
}

// A move to the pointer's time and row, snapped to 0 and the playhead; a moved
// selection keeps its spacing in time and between tracks, held inside the tracks.
void move_clips(Frame& f, ClipDrag& d, double at, double snap) {
  Project& p = f.p;
  double cand = std::max(at - d.grab, 0.0);
  if (cand < snap) cand = 0;
  if (std::fabs(cand - double(p.playhead)) < snap) cand = double(p.playhead);
  const size_t last = p.tracks.size() - 1;
  const double row = std::floor((f.view.vscroll + f.mouse.y - f.top) / std::max(f.h, 1.0f));
  const size_t target = row < 0 ? 0 : std::min(size_t(row), last);
  if (!f.view.move_origin_track) f.view.move_origin_track = d.track;
  const size_t t0 = *f.view.move_origin_track;
  // Takes a clip out of wherever it is and appends it to a track.
  auto put = [&](uint64_t id, size_t track, uint64_t start) {
    auto where = p.find(id);
    if (!where || track >= p.tracks.size()) return;
    Clip moved = std::move(p.tracks[where->first].clips[where->second]);
    p.tracks[where->first].clips.erase(p.tracks[where->first].clips.begin() + ptrdiff_t(where->second));
    moved.start = start;
    p.tracks[track].clips.push_back(std::move(moved));
  };
  const int64_t s0 = int64_t(d.start);
  size_t new_track = target;
  if (d.others.empty()) {
    put(d.clip, target, uint64_t(cand));
  } else {
    int64_t earliest = s0;
    size_t lo = t0, hi = t0;
    for (const ClipDrag::Other& o : d.others) {
      earliest = std::min(earliest, int64_t(o.start));
      lo = std::min(lo, o.track);
      hi = std::max(hi, o.track);
    }
    const int64_t delta = std::max(int64_t(cand) - s0, -earliest);
    const int64_t shift_t = std::clamp(int64_t(target) - int64_t(t0), -int64_t(lo), int64_t(last) - int64_t(hi));
    for (const ClipDrag::Other& o : d.others)
      put(o.clip, size_t(int64_t(o.track) + shift_t), uint64_t(std::max<int64_t>(int64_t(o.start) + delta, 0)));
    new_track = size_t(int64_t(t0) + shift_t);
    put(d.clip, new_track, uint64_t(s0 + delta));
  }
  p.selected_track = new_track;
  d.track = new_track;
  f.set_cursor(ImGuiMouseCursor_Hand);
}

// A clip drag under way follows the pointer until the button is let go, and
// scrolls the view on near the right edge.
void drag_clip(Frame& f) {
  Project& p = f.p;
  if (!f.view.moving) return;
  if (!f.io.MouseDown[0]) {
    f.view.moving.reset();
    f.view.move_origin_track.reset();
    return;
  }
  if (!(f.mouse_known && p.find(f.view.moving->clip))) return;
  ClipDrag& d = *f.view.moving;
  const double at = f.view.scroll + f.view.frames_per_px * double(f.mouse.x - f.left);
  const double snap = 6.0 * f.view.frames_per_px;
  Clip& c = *p.clip(d.clip);
  if (d.kind == DragKind::TrimStart || d.kind == DragKind::TrimEnd)
    trim_clip(f, d, c, at, snap);
  else if (d.kind == DragKind::Volume)
    drag_volume(f, d, c);
  else
    move_clips(f, d, at, snap);
  if (f.mouse.x > f.max_x - 10) {
    f.view.scroll += 10.0 * f.view.frames_per_px;
    f.clamp_scroll();
  }
  p.mix_changed = true;
}

// Off the clips, a drag on the lanes is a rubber band that selects the clips it
// touches, and a click seeks, clears the selection and picks the track.
void rubber_band(Frame& f) {
  Project& p = f.p;
  const ImGuiIO& io = f.io;
  const ImVec2 mouse = f.mouse;
  if (!f.hovered) {
    if (f.lanes_r.drag_started)
      f.view.band_origin = ImGui::IsMousePosValid(&io.MouseClickedPos[0])
                          ? std::array<float, 2>{io.MouseClickedPos[0].x, io.MouseClickedPos[0].y}
                          : std::array<float, 2>{mouse.x, mouse.y};
    if (f.lanes_r.clicked && f.mouse_known) {
      p.playhead = f.frame_of(mouse.x);
      p.current_clip.reset();
      p.selected_clips.clear();
      p.selected_key.reset();
      const double row = std::floor((f.view.vscroll + mouse.y - f.top) / std::max(f.h, 1.0f));
      if (row >= 0 && size_t(row) < p.tracks.size()) p.selected_track = size_t(row);
      f.act = {Action::Kind::Seek, 0, p.playhead};
    }
  }
  if (f.view.band_origin && (f.lanes_r.dragged || f.lanes_r.drag_stopped) && f.mouse_known) {
    const ImVec2 a((*f.view.band_origin)[0], (*f.view.band_origin)[1]);
    const ImVec2 bmin(std::min(a.x, mouse.x), std::min(a.y, mouse.y)),
        bmax(std::max(a.x, mouse.x), std::max(a.y, mouse.y));
    if (!f.shift) p.selected_clips.clear();
    for (const Visible& v : f.vis)
      if (v.r.x0 <= bmax.x && v.r.x1 >= bmin.x && v.r.y0 <= bmax.y && v.r.y1 >= bmin.y &&
          std::find(p.selected_clips.begin(), p.selected_clips.end(), v.id) == p.selected_clips.end())
        p.selected_clips.push_back(v.id);
    p.current_clip = p.selected_clips.empty() ? std::nullopt : std::optional<uint64_t>(p.selected_clips.front());
    if (p.current_clip)
      if (auto where = p.find(*p.current_clip)) p.selected_track = where->first;
    f.band = std::pair{bmin, bmax};
  }
  if (f.lanes_r.drag_stopped) f.view.band_origin.reset();
}

// What drawing the rows needs across clips, made once per frame so that drawing
// them allocates nothing and repeated shapes are painted once.
struct RowPaint {
  std::vector<uint64_t> sel_ids;  // sorted
  bool any_solo = false;
  std::vector<ImVec2> line;
  std::vector<size_t> dots, drawn;
  ColumnCache columns[2];  // one per channel of a stereo source
  std::vector<std::pair<size_t, size_t>> xfades;
  Stamp dot, dot_hot, handle, body, title, outline, outline_sel;
  const QuarterWave& qw = quarter_wave();
  ImFont* name_font_11 = nullptr;

  explicit RowPaint(const Frame& f) {
    ImDrawList* dl = f.dl;
    sel_ids = f.p.selected_clips;
    std::sort(sel_ids.begin(), sel_ids.end());
    any_solo = std::any_of(f.p.tracks.begin(), f.p.tracks.end(), [](const Track& x) { return x.solo; });
    auto dot_stamp = [&](ImU32 colour) {
      // The ring covers the disc's edge, so the disc needs no soft edge of its own.
      return make_stamp(dl, [&](ImDrawList* d) {
        d->Flags &= ~ImDrawListFlags_AntiAliasedFill;
        d->AddCircleFilled(ImVec2(0, 0), 4.5f, colour);
        d->Flags = dl->Flags;
        d->AddCircle(ImVec2(0, 0), 4.5f, rgb(30, 30, 30), 0, 1.0f);
      });
    };
    dot = dot_stamp(rgb(255, 214, 90));
    dot_hot = dot_stamp(rgb(255, 236, 150));
    // A fade handle, about (its x, the row top).
    handle = make_stamp(dl, [&](ImDrawList* d) {
      const ImVec2 a(-4.5f, 2), b(4.5f, 14);
      d->Flags &= ~ImDrawListFlags_AntiAliasedFill;
      d->AddRectFilled(a, b, rgb(255, 255, 255), 4.0f, ImDrawFlags_RoundCornersBottom);
      d->Flags = dl->Flags;
      d->AddRect(a, b, rgb(40, 40, 40), 4.0f, ImDrawFlags_RoundCornersBottom, 1.0f);
    });
    // The clip body, title strip and outlines of this frame's row height.
    const float body_h = f.h - 6;
    const ImU32 white = rgb(255, 255, 255);
    // The outline drawn over the body covers its edge, so the body needs no soft edge.
    body = make_stamp(dl, [&](ImDrawList* d) {
      d->Flags &= ~ImDrawListFlags_AntiAliasedFill;
      d->AddRectFilled(ImVec2(0, 0), ImVec2(SLICE_W, body_h), white, 4);
    });
    title = make_stamp(dl, [&](ImDrawList* d) {
      d->AddRectFilled(ImVec2(0, 0), ImVec2(SLICE_W, 16), white, 4, ImDrawFlags_RoundCornersTop);
    });
    outline = make_stamp(dl, [&](ImDrawList* d) { d->AddRect(ImVec2(0, 0), ImVec2(SLICE_W, body_h), white, 4, 0, 1.0f); });
    outline_sel =
        make_stamp(dl, [&](ImDrawList* d) { d->AddRect(ImVec2(0, 0), ImVec2(SLICE_W, body_h), white, 4, 0, 2.5f); });
    name_font_11 = gui::fonts::get(11);
    if (!name_font_11) name_font_11 = ImGui::GetFont();
  }
  bool selected(const Project& p, uint64_t id) const {
    return p.current_clip == id || std::binary_search(sel_ids.begin(), sel_ids.end(), id);
  }
  bool hears(const Project& p, size_t i) const { return !p.tracks[i].mute && (!any_solo || p.tracks[i].solo); }
};

// The clip colours of one track, faded when it is not heard.
struct ClipPalette {
  ImU32 body, body_sel, title, wave, outline;
};

// One clip as drawn on its row, x0 and x1 unclipped.
struct ClipBox {
  float x0, x1, xl, xr;  // xl … xr: the part inside the lanes
  float y, ct, cb, wt, wb;  // row top, clip top and bottom, wave area top and bottom
  bool sel;
};

// Body and title strip, the name, and what a clip without sound says instead.
void draw_clip_body(Frame& f, RowPaint& rp, const ClipPalette& pal, const Clip& c, const ClipBox& b, bool stretch) {
  ImDrawList* dl = f.dl;
  const ImU32 body_col = b.sel ? pal.body_sel : pal.body, title_col = b.sel ? rgb(235, 235, 235) : pal.title;
  if (stretch) {
    put_stretched(dl, rp.body, b.x0, b.x1, b.ct, body_col);
    put_stretched(dl, rp.title, b.x0, b.x1, b.ct, title_col);
  } else {
    dl->AddRectFilled(ImVec2(b.x0, b.ct), ImVec2(b.x1, b.cb), body_col, 4);
    dl->AddRectFilled(ImVec2(b.x0, b.ct), ImVec2(b.x1, b.ct + 16), title_col, 4, ImDrawFlags_RoundCornersTop);
  }
  ImFont* font = rp.name_font_11;
  const float xl = b.xl, xr = b.xr;
  // The name, clipped to the strip only when it does not fit.
  if (!c.name.empty() && xr > xl + 5) {
    const ImVec2 ns = font->CalcTextSizeA(11, FLT_MAX, 0, c.name.data(), c.name.data() + c.name.size());
    const ImVec2 at(xl + 5, b.ct + 8 - ns.y * 0.5f);
    const ImVec4 strip(xl, b.ct, xr, b.ct + 16);
    const bool fits = at.x + ns.x <= strip.z && at.y >= strip.y && at.y + ns.y <= strip.w;
    dl->AddText(font, 11, at, rgb(16, 18, 24), c.name.data(), c.name.data() + c.name.size(), 0,
                fits ? nullptr : &strip);
  }
  if (c.offline && xr > xl + 5) {
    // Its file was not found when the session was opened: say which.
    const std::string& ref = c.offline->relative.empty() ? c.offline->absolute : c.offline->relative;
    const std::string t = fmt::format("{} {}", i18n::tr("Missing file:"), ref.substr(ref.rfind('/') + 1));
    const ImVec4 body(xl, b.wt, xr, b.wb);
    dl->AddText(font, 11, ImVec2(xl + 5, b.wt + 2), rgb(240, 120, 110), t.data(), t.data() + t.size(), 0, &body);
  }
  if (c.mute && !c.offline && xr > xl + 5) {
    // Muted in the session file it came from: it plays nothing.
    const std::string t(i18n::tr("Muted"));
    const ImVec4 body(xl, b.wt, xr, b.wb);
    dl->AddText(font, 11, ImVec2(xl + 5, b.wt + 2), rgb(200, 200, 200), t.data(), t.data() + t.size(), 0, &body);
  }
}

// The waveform, one lane per channel of the source, and the beat markers.
void draw_clip_wave(Frame& f, RowPaint& rp, ImU32 wave_col, const Clip& c, const ClipBox& b) {
  ImDrawList* dl = f.dl;
  const float xl = b.xl, xr = b.xr, wt = b.wt, wb = b.wb;
  if (c.source && !c.source->buf.chans.empty() && xr > xl) {
    const audio::Buffer& buf = c.source->buf;
    const size_t nch = buf.chans.size();
    const float lane = (wb - wt) / float(nch);
    const double first = double(c.offset) + f.view_fpp * double(xl - b.x0);
    const wave::Peaks& pk = c.source->peaks;
    for (size_t ch = 0; ch < nch; ++ch) {
      const size_t n = std::min<size_t>(buf.chans[ch].size(), size_t(c.offset + c.len));
      std::span<const wave::PeakPair> peaks, coarse;
      if (ch < pk.blocks.size()) peaks = pk.blocks[ch];
      if (ch < pk.coarse.size()) coarse = pk.coarse[ch];
      clip_channel(dl, ImVec2(xl, wt + lane * float(ch)), ImVec2(xr, wt + lane * float(ch + 1)),
                   std::span<const float>(buf.chans[ch].data(), n), peaks, coarse, first, f.view_fpp, gain_of(c),
                   wave_col, rp.line, rp.columns[ch % 2]);
    }
  }
  if (!c.beats.empty() && xr > xl) {
    dl->PushClipRect(ImVec2(xl, wt), ImVec2(xr, wb), true);
    beats::draw_clip_markers(dl, ImVec2(xl, wt), ImVec2(xr, wb), c.beats,
                             beats::ClipMap{c.start, c.offset, c.len, f.view_scroll, f.view_fpp, f.left});
    dl->PopClipRect();
  }
}

// A fade's shading and the curve the mixdown applies.
void draw_fade(Frame& f, const RowPaint& rp, const ClipBox& b, bool in, uint64_t frames) {
  if (frames == 0) return;
  ImDrawList* dl = f.dl;
  const float wt = b.wt, wb = b.wb;
  const float xa = in ? b.x0 : b.x1 - float(double(frames) / f.view_fpp),
              xb = in ? b.x0 + float(double(frames) / f.view_fpp) : b.x1;
  if (xb < f.left - 2 || xa > f.max_x + 2) return;
  if (in) dl->AddTriangleFilled(ImVec2(xa, wt), ImVec2(xb, wt), ImVec2(xa, wb), widgets::premul(0, 0, 0, 120));
  else dl->AddTriangleFilled(ImVec2(xa, wt), ImVec2(xb, wt), ImVec2(xb, wb), widgets::premul(0, 0, 0, 120));
  ImVec2 pts[21];
  const int n = curve_segments(20, xb - xa, wb - wt);
  for (int k = 0; k <= n; ++k) {
    const float tt = float(k) / float(n), s = rp.qw.sin[n][k];
    const float f2 = in ? s * s : 1.0f - s * s;
    pts[k] = ImVec2(xa + tt * (xb - xa), wb - (wb - wt) * f2);
  }
  dl->AddPolyline(pts, n + 1, widgets::premul(200, 200, 200, 200), ImDrawFlags_None, 1.5f);
}

// The gain label and the volume line over the envelope, with its keyframe dots.
void draw_volume_line(Frame& f, RowPaint& rp, const Clip& c, const ClipBox& b) {
  const Project& p = f.p;
  ImDrawList* dl = f.dl;
  const float wt = b.wt, wb = b.wb, g = gain_of(c);
  const std::optional<ClipDrag>& moving = f.view.moving;
  const bool line_hot =
      f.view.hover_line == c.id || (moving && moving->clip == c.id && moving->kind == DragKind::Volume);
  const ImU32 line_col = line_hot ? rgb(255, 236, 150) : rgb(255, 214, 90);
  std::vector<ImVec2>& line = rp.line;
  line.assign(1, ImVec2(b.x0, line_y(g, envelope(c, c.offset), wt, wb)));
  rp.dots.clear();
  for (size_t k = 0; k < c.keyframes.size(); ++k) {
    const Keyframe& kf = c.keyframes[k];
    if (kf.pos < c.offset || kf.pos > c.offset + c.len) continue;
    line.push_back(ImVec2(f.x_of(double(c.start) + double(kf.pos) - double(c.offset)), line_y(g, kf.factor, wt, wb)));
    rp.dots.push_back(k);
  }
  line.push_back(ImVec2(b.x1, line_y(g, envelope(c, c.offset + c.len), wt, wb)));
  if (line_hot || std::fabs(c.gain_db) > 0.05f) {
    const std::string gl = fmt::format("{:+.1f} dB", c.gain_db);
    const ImVec2 gs = widgets::text_size(gl, 10.5f);
    widgets::paint_text(dl, ImVec2(b.xl + 5, line.front().y - 3 - gs.y), 10.5f, line_col, gl);
  }
  dl->AddPolyline(line.data(), int(line.size()), line_col, ImDrawFlags_None, line_hot ? 2.6f : 1.6f);
  for (size_t n = 0; n < rp.dots.size(); ++n) {
    const ImVec2 pt = line[n + 1];
    if (pt.x < f.left - 10 || pt.x > f.max_x + 10 || pt.y < f.top - 10 || pt.y > f.max_y + 10) continue;
    if (p.selected_key == std::pair{c.id, rp.dots[n]}) {
      dl->AddCircleFilled(pt, 6.5f, rgb(255, 255, 255));
      dl->AddCircle(pt, 9.0f, line_col, 0, 1.5f);
    } else {
      put(dl, line_hot ? rp.dot_hot : rp.dot, pt);
    }
  }
}

// Fade handles, the outline, and the edge being trimmed or under the pointer.
void draw_clip_edges(Frame& f, RowPaint& rp, const ClipPalette& pal, const Clip& c, const ClipBox& b, bool stretch) {
  ImDrawList* dl = f.dl;
  const ImVec2 mouse = f.mouse;
  const float x0 = b.x0, x1 = b.x1;
  const bool near =
      f.mouse_known && mouse.x >= b.xl - 6 && mouse.x <= b.xr + 6 && mouse.y >= b.ct - 6 && mouse.y <= b.cb + 6;
  if (!f.view.keyframe_mode && (b.sel || c.fade_in > 0 || c.fade_out > 0 || near))
    for (const float xf : {x0 + float(double(c.fade_in) / f.view_fpp), x1 - float(double(c.fade_out) / f.view_fpp)})
      if (xf >= f.left - 5 && xf <= f.max_x + 5) put(dl, rp.handle, ImVec2(xf, b.y));
  const ImU32 outline_col = b.sel ? rgb(255, 255, 255) : pal.outline;
  if (stretch)
    put_stretched(dl, b.sel ? rp.outline_sel : rp.outline, x0, x1, b.ct, outline_col);
  else
    dl->AddRect(ImVec2(x0, b.ct), ImVec2(x1, b.cb), outline_col, 4, 0, b.sel ? 2.5f : 1.0f);
  std::optional<bool> edge;  // true: the left edge
  const auto& hovered = f.hovered;
  const std::optional<ClipDrag>& moving = f.view.moving;
  if (moving && moving->clip == c.id && moving->kind == DragKind::TrimStart) edge = true;
  else if (moving && moving->clip == c.id && moving->kind == DragKind::TrimEnd) edge = false;
  else if (!moving && hovered && hovered->first == c.id && hovered->second == Zone::TrimStart) edge = true;
  else if (!moving && hovered && hovered->first == c.id && hovered->second == Zone::TrimEnd) edge = false;
  if (edge) {
    const float s = *edge ? 1.0f : -1.0f, xe = *edge ? x0 : x1;
    const float mid = (b.ct + b.cb) * 0.5f, half = (b.cb - b.ct) * 0.5f;
    dl->AddRectFilled(ImVec2(xe + 2 * s - 2, mid - half), ImVec2(xe + 2 * s + 2, mid + half), rgb(255, 214, 90), 1);
    dl->AddTriangleFilled(ImVec2(xe + 6 * s, mid - 7), ImVec2(xe + 13 * s, mid), ImVec2(xe + 6 * s, mid + 7),
                          rgb(255, 214, 90));
  }
}

// Cross-fades: where a later clip starts inside an earlier one. Both clips of a
// region in view are drawn; pairs are found in start order and drawn in list order.
void draw_crossfades(Frame& f, RowPaint& rp, size_t i, float y) {
  ImDrawList* dl = f.dl;
  const float h = f.h;
  const std::vector<Clip>& row_clips = f.p.tracks[i].clips;
  std::vector<size_t>& drawn = rp.drawn;
  std::sort(drawn.begin(), drawn.end(), [&](size_t a, size_t b) {
    return std::pair{row_clips[a].start, a} < std::pair{row_clips[b].start, b};
  });
  rp.xfades.clear();
  for (size_t a = 0; a < drawn.size(); ++a)
    for (size_t b = a + 1; b < drawn.size() && row_clips[drawn[b]].start < row_clips[drawn[a]].end(); ++b) {
      const Clip &ca = row_clips[drawn[a]], &cb = row_clips[drawn[b]];
      if (ca.start < cb.start && ca.end() < cb.end()) rp.xfades.emplace_back(drawn[a], drawn[b]);
    }
  std::sort(rp.xfades.begin(), rp.xfades.end());
  for (const auto& [ia, ib] : rp.xfades) {
    const Clip &a = row_clips[ia], &b = row_clips[ib];
    const float xa = f.x_of(double(b.start)), xb = f.x_of(double(a.end()));
    if (xb < f.left || xa > f.max_x) continue;
    dl->AddRectFilled(ImVec2(xa, y + 3), ImVec2(xb, y + h - 3), widgets::premul(36, 36, 36, 36));
    const int n = curve_segments(24, xb - xa, h - 26);
    for (int which = 0; which < 2; ++which) {
      ImVec2 pts[25];
      for (int k = 0; k <= n; ++k) {
        const float tt = float(k) / float(n);
        const float fk = which ? rp.qw.sin[n][k] : rp.qw.cos[n][k];
        pts[k] = ImVec2(xa + tt * (xb - xa), (y + h - 3) - 2 - fk * (h - 26));
      }
      dl->AddPolyline(pts, n + 1, which ? rgb(255, 255, 255) : rgb(255, 214, 90), ImDrawFlags_None, 2.0f);
    }
    dl->AddLine(ImVec2(xa, y + 3), ImVec2(xa, y + h - 3), rgb(255, 214, 90));
    dl->AddLine(ImVec2(xb, y + 3), ImVec2(xb, y + h - 3), rgb(255, 214, 90));
    if (xb - xa > 30) {
      const float m = (xa + xb) / 2;
      dl->AddRectFilled(ImVec2(m - 20, y + 20), ImVec2(m + 20, y + 34), rgb(30, 30, 30), 3);
      widgets::paint_text_centered(dl, ImVec2(m, y + 27), 10, rgb(255, 214, 90), "X-fade");
    }
  }
}

// A track's lane: its clips, cross-fades and the take being recorded onto it.
void draw_lane(Frame& f, RowPaint& rp, size_t i, float y) {
  const Project& p = f.p;
  ImDrawList* dl = f.dl;
  const float h = f.h;
  dl->PushClipRect(ImVec2(f.left, f.top), ImVec2(f.max_x, std::max(f.max_y, f.top)), true);
  const Color base = rp.hears(p, i) ? p.tracks[i].color : scale(p.tracks[i].color, 0.35f);
  const ClipPalette pal{scaled(base, 0.28f), scaled(base, 0.45f), scaled(base, 0.75f),
                        rp.hears(p, i) ? scaled(base, 1.15f) : col(base), scaled(base, 0.9f)};
  rp.drawn.clear();
  for (size_t ci = 0; ci < p.tracks[i].clips.size(); ++ci) {
    const Clip& c = p.tracks[i].clips[ci];
    const float x0 = f.x_of(double(c.start)), x1 = f.x_of(double(c.end()));
    if (x0 > f.max_x || x1 < f.left) continue;
    rp.drawn.push_back(ci);
    const ClipBox b{x0, x1, std::max(x0, f.left), std::min(x1, f.max_x), y, y + 3, y + h - 3, y + 20, y + h - 4,
                    rp.selected(p, c.id)};
    const bool stretch = x1 - x0 >= SLICE_MIN_W;
    draw_clip_body(f, rp, pal, c, b, stretch);
    draw_clip_wave(f, rp, pal.wave, c, b);
    draw_fade(f, rp, b, true, c.fade_in);
    draw_fade(f, rp, b, false, c.fade_out);
    draw_volume_line(f, rp, c, b);
    draw_clip_edges(f, rp, pal, c, b, stretch);
  }
  draw_crossfades(f, rp, i, y);
  if (f.rec && f.rec->first == i) {
    const float xa = f.x_of(double(f.view.rec_start)), xb = f.x_of(double(f.view.rec_start) + f.rec->second * f.rate_d);
    dl->AddRectFilled(ImVec2(xa, y + 3), ImVec2(xb, y + h - 3), widgets::premul(99, 26, 26, 110), 4);
  }
  dl->PopClipRect();
}

// The grip that reorders tracks: a drag on it asks to move the track to the row
// under the pointer where it is let go.
void track_grip(Frame& f, size_t i, float y) {
  ImDrawList* dl = f.dl;
  const float min_x = f.min_x, h = f.h;
  const ImVec2 gmin(min_x + 5, std::max(y, f.top)), gmax(min_x + 17, std::min(y + h, f.max_y));
  if (gmin.y < gmax.y) {
    const widgets::Response grip = widgets::interact(area_id("grip", i), gmin, gmax, widgets::Drag);
    widgets::tooltip(grip, i18n::tr("Drag to move this track up or down"));
    const bool grip_on = f.dragged_track && size_t(*f.dragged_track) == i;
    if (grip.hovered || grip_on) {
      f.set_cursor(ImGuiMouseCursor_Hand);
      dl->AddRectFilled(gmin, gmax, widgets::premul(22, 22, 22, 22));
    }
    if (grip.drag_started) widgets::set_temp_number(f.drag_key, double(i));
    if (grip.drag_stopped) {
      const ImVec2 at = grip.pointer.value_or(f.mouse);
      if (grip.pointer || f.mouse_known) f.pending.move = std::pair{i, f.row_under(at.y)};
      widgets::erase_temp_number(f.drag_key);
    }
  }
  const float mid = y + h / 2;
  for (const float gx : {min_x + 9, min_x + 13.5f})
    for (const float gy : {mid - 6, mid, mid + 6}) dl->AddCircleFilled(ImVec2(gx, gy), 1.4f, rgb(150, 150, 150));
}

// A label and a slider without a value of its own, 112 points wide.
bool slider_row(float x, float row_y, const char* label, const char* id, float* v, float lo, float hi) {
  ImGui::SetCursorScreenPos(ImVec2(x, row_y));
  const ImVec2 lp = ImGui::GetCursorScreenPos();
  const ImVec2 ls = widgets::text_size(label, 11);
  widgets::paint_text(ImGui::GetWindowDrawList(), ImVec2(lp.x, lp.y + (16 - ls.y) * 0.5f), 11, rgb(200, 200, 200), label);
  ImGui::SetCursorScreenPos(ImVec2(lp.x + 30 + 4, lp.y));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(3, 1));
  ImGui::SetNextItemWidth(112);
  const bool changed = ImGui::SliderFloat(id, v, lo, hi, "");
  ImGui::PopStyleVar();
  return changed;
}

// A slider's read-out, right of it.
void slider_readout(const std::string& text) {
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax(), ts = widgets::text_size(text, 10.5f);
  widgets::paint_text(ImGui::GetWindowDrawList(), ImVec2(b.x + 4, (a.y + b.y - ts.y) * 0.5f), 10.5f,
                      rgb(200, 200, 200), text);
}

// Row 1 of a header: the name field, mute, solo and delete. Returns the row's height.
float name_and_buttons(Frame& f, size_t i, ImVec2 wmin) {
  Project& p = f.p;
  Track& t = p.tracks[i];
  ImGui::SetCursorScreenPos(wmin);
  ImFont* name_font = gui::fonts::get(12.5f);
  if (name_font) ImGui::PushFont(name_font);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(3, 1));
  ImGui::SetNextItemWidth(96);
  char name_buf[256];
  const size_t nl = std::min(t.name.size(), sizeof name_buf - 1);
  std::copy_n(t.name.data(), nl, name_buf);
  name_buf[nl] = 0;
  if (ImGui::InputText("##name", name_buf, sizeof name_buf)) {
    t.name = name_buf;
    p.changed_without_undo();
  }
  ImGui::PopStyleVar();
  if (name_font) ImGui::PopFont();
  const float row1_h = ImGui::GetItemRectSize().y;
  // The buttons sit centred on the name field's height.
  auto beside = [&](float item_h) {
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, wmin.y + (row1_h - item_h) * 0.5f));
  };
  beside(18);
  const widgets::Response mute = toggle_btn("M", t.mute, rgb(240, 190, 50));
  widgets::tooltip(mute, i18n::tr("Mute"));
  if (mute.clicked) {
    t.mute = !t.mute;
    p.changed_without_undo();
  }
  beside(18);
  const widgets::Response solo = toggle_btn("S", t.solo, rgb(90, 200, 110));
  widgets::tooltip(solo, i18n::tr("Solo"));
  if (solo.clicked) {
    t.solo = !t.solo;
    p.changed_without_undo();
  }
  beside(18);
  widgets::Btn del = widgets::button("×##del");
  del.text_pt = 15;
  del.text_color = rgb(255, 165, 155);
  del.min_size = ImVec2(20, 18);
  const widgets::Response del_r = widgets::add(del);
  widgets::tooltip(del_r, i18n::tr("Delete this track"));
  if (del_r.clicked) f.pending.remove = i;
  return row1_h;
}

// The header's widget rows: name and buttons, volume, and pan when the row is
// tall enough. A click in them picks the track.
void header_widgets(Frame& f, size_t i, float y) {
  Project& p = f.p;
  Track& t = p.tracks[i];
  const ImVec2 wmin(f.min_x + 19, y + 4), wmax(f.min_x + 200, y + f.h - 2);
  ImGui::PushClipRect(ImVec2(wmin.x, std::max(wmin.y, f.top)), ImVec2(wmax.x, std::min(wmax.y, f.max_y)), true);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 3));
  const float row1_h = name_and_buttons(f, i, wmin);
  const float row2 = wmin.y + row1_h + 3;
  const float vol_before = t.volume_db;
  if (slider_row(wmin.x, row2, "Vol", "##vol", &t.volume_db, -48.0f, 12.0f)) p.mix_changed = true;
  if (ImGui::IsItemActivated()) f.pending.volume_undo = std::pair{i, vol_before};
  slider_readout(fmt::format("{:+.0f} dB", t.volume_db));
  if (f.h > 80) {
    const float row3 = ImGui::GetItemRectMax().y + 3;
    bool pan_changed = slider_row(wmin.x, row3, "Pan", "##pan", &t.pan, -1.0f, 1.0f);
    if (f.io.MouseDoubleClicked[0] && ImGui::IsMouseHoveringRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax())) {
      t.pan = 0.0f;
      pan_changed = true;
    }
    if (pan_changed) p.changed_without_undo();
    slider_readout(pan_label(t.pan));
  }
  ImGui::PopStyleVar();
  ImGui::PopClipRect();
  // A modal window over the timeline takes the click for itself.
  if (f.mouse_known && f.io.MouseClicked[0] && ImRect(wmin, wmax).Contains(f.mouse) && f.mouse.y >= f.top &&
      f.mouse.y <= f.max_y && !ImGui::GetTopMostPopupModal())
    p.selected_track = i;
}

// The level meter right of a header, coloured by level.
void draw_meter(Frame& f, size_t i, float y) {
  ImDrawList* dl = f.dl;
  const float left = f.left, h = f.h;
  float level = f.playing ? std::clamp(f.p.track_level(i, f.play_pos), 0.0f, 1.0f) : 0.0f;
  const float db = level <= 1e-6f ? -120.0f : 20.0f * std::log10(level);
  const float mt = std::clamp((db + 60.0f) / 60.0f, 0.0f, 1.0f);
  dl->AddRectFilled(ImVec2(left - 10, y + 6), ImVec2(left - 4, y + h - 6), rgb(24, 24, 24), 1);
  if (mt > 0) {
    const ImU32 mc = db <= -12 ? rgb(90, 210, 110) : db <= -3 ? rgb(240, 210, 60) : rgb(240, 80, 60);
    dl->AddRectFilled(ImVec2(left - 10, (y + h - 6) - ((y + h - 6) - (y + 6)) * mt), ImVec2(left - 4, y + h - 6), mc, 1);
  }
}

// A track's header: background, colour strip, grip, widgets, lines and meter.
void track_header(Frame& f, size_t i, float y) {
  ImDrawList* dl = f.dl;
  const Track& t = f.p.tracks[i];
  const float min_x = f.min_x, left = f.left, h = f.h;
  dl->AddRectFilled(ImVec2(min_x, y), ImVec2(left, y + h), i == f.p.selected_track ? rgb(70, 70, 70) : rgb(58, 58, 58));
  dl->AddRectFilled(ImVec2(min_x, y), ImVec2(min_x + 5, y + h), rgb(t.color[0], t.color[1], t.color[2]));
  ImGui::PushID(int(i));
  track_grip(f, i, y);
  header_widgets(f, i, y);
  ImGui::PopID();
  dl->AddLine(ImVec2(min_x, y + h - 1), ImVec2(left, y + h - 1), rgb(40, 40, 40));
  dl->AddLine(ImVec2(left, y), ImVec2(left, y + h), rgb(24, 24, 24));
  draw_meter(f, i, y);
}

// The track rows on screen, top to bottom: lane and clips, then the header,
// on a painter clipped to the area below the ruler (left pushed for the overlays).
void draw_rows(Frame& f) {
  ImDrawList* dl = f.dl;
  f.drag_key = area_id("track_drag");
  f.dragged_track = widgets::temp_number(f.drag_key);
  dl->PushClipRect(ImVec2(f.min_x, f.top), ImVec2(f.max_x, std::max(f.max_y, f.top)), true);
  RowPaint rp(f);
  for (size_t i = f.row_begin; i < f.row_end; ++i) {
    const float y = f.row_y(i);
    if (y > f.max_y || y + f.h < f.top) continue;
    dl->AddRectFilled(ImVec2(f.left, y), ImVec2(f.max_x, y + f.h),
                      i == f.p.selected_track ? rgb(48, 48, 48) : rgb(40, 40, 40));
    // Lines sit on the row's last pixel row, where the next row cannot cover them.
    dl->AddLine(ImVec2(f.min_x, y + f.h - 1), ImVec2(f.max_x, y + f.h - 1), rgb(22, 22, 22));
    draw_lane(f, rp, i, y);
    track_header(f, i, y);
  }
}

// Where a dragged track would go: a bar between rows and a ghost of its header.
void draw_track_drag(Frame& f) {
  const Project& p = f.p;
  ImDrawList* dl = f.dl;
  if (!(f.dragged_track && f.mouse_known && size_t(*f.dragged_track) < p.tracks.size())) return;
  const size_t d = size_t(*f.dragged_track), t = f.row_under(f.mouse.y);
  const float ly = f.row_y(t) + (t > d ? f.h : 0.0f);
  dl->AddRectFilled(ImVec2(f.min_x, std::clamp(ly - 1.5f, f.top, f.max_y)),
                    ImVec2(f.max_x, std::clamp(ly + 1.5f, f.top, f.max_y)), rgb(90, 170, 255), 1);
  dl->AddRectFilled(ImVec2(f.min_x, f.mouse.y - 12), ImVec2(f.min_x + HEADER_W, f.mouse.y + 12),
                    widgets::premul(21, 40, 60, 60), 4);
  widgets::paint_text_centered(dl, ImVec2(f.min_x + HEADER_W / 2, f.mouse.y), 12.5f, rgb(255, 255, 255),
                               p.tracks[d].name);
}

// The selected range over its track's row, with its length.
void draw_range(Frame& f) {
  const Project& p = f.p;
  ImDrawList* dl = f.dl;
  if (!(p.range && p.range->track < p.tracks.size())) return;
  const float y = f.row_y(p.range->track);
  const float xa = std::max(f.x_of(double(p.range->start)), f.left),
              xb = std::min(f.x_of(double(p.range->end)), f.max_x);
  if (!(xa < xb)) return;
  const ImVec2 a(std::max(xa, f.min_x), std::max(y + 2, f.top)), b(xb, std::min(y + f.h - 2, f.max_y));
  dl->AddRectFilled(a, b, widgets::premul(25, 41, 70, 70), 2);
  dl->AddRect(a, b, rgb(110, 170, 255), 2, 0, 1.5f);
  const std::string d = range_label(p.range->end - p.range->start, p.rate);
  const ImVec2 ds = widgets::text_size(d, 11);
  widgets::paint_text(dl, ImVec2(a.x + 4, b.y - 6 - ds.y), 11, rgb(190, 215, 255), d);
}

// The rubber band inside the rows' clip, and a volume drag's read-out by the
// pointer outside it.
void draw_feedback(Frame& f) {
  ImDrawList* dl = f.dl;
  if (f.band && f.view.band_origin) {
    dl->AddRectFilled(f.band->first, f.band->second, widgets::premul(19, 27, 40, 40), 2);
    dl->AddRect(f.band->first, f.band->second, rgb(140, 190, 255), 2, 0, 1.0f);
  }
  dl->PopClipRect();
  if (f.volume_readout) {
    const ImVec2 rs = widgets::text_size(*f.volume_readout, 13);
    widgets::paint_text(dl, ImVec2(f.mouse.x + 14, f.mouse.y - 14 - rs.y), 13, rgb(255, 214, 90), *f.volume_readout);
  }
}

// What the headers asked for, now that every row is drawn: the volume's undo
// step, a track move and a track deletion.
void header_requests(Frame& f) {
  Project& p = f.p;
  const HeaderRequests& rq = f.pending;
  if (rq.volume_undo && rq.volume_undo->first < p.tracks.size()) {
    // The step keeps the volume from before the press.
    Track& t = p.tracks[rq.volume_undo->first];
    const float now = t.volume_db;
    t.volume_db = rq.volume_undo->second;
    p.snapshot_as("Track Volume");
    t.volume_db = now;
  }
  if (rq.move) {
    const auto [a, b] = *rq.move;
    if (a != b && a < p.tracks.size() && b < p.tracks.size()) {
      p.snapshot_as("Move Track");
      Track moved = std::move(p.tracks[a]);
      p.tracks.erase(p.tracks.begin() + ptrdiff_t(a));
      p.tracks.insert(p.tracks.begin() + ptrdiff_t(b), std::move(moved));
      size_t& s = p.selected_track;
      if (s == a) s = b;
      else if (a < s && s <= b) s -= 1;
      else if (b <= s && s < a) s += 1;
      s = std::min(s, p.tracks.size() - 1);
      p.mix_changed = true;
    }
  }
  if (rq.remove && *rq.remove < p.tracks.size()) {
    p.snapshot_as("Delete Track");
    p.tracks.erase(p.tracks.begin() + ptrdiff_t(*rq.remove));
    p.current_clip.reset();
    p.mix_changed = true;
    p.selected_track = p.tracks.empty() ? 0 : std::min(p.selected_track, p.tracks.size() - 1);
  }
}

// The empty session's message, and the header column below the last row.
void draw_below_rows(Frame& f) {
  ImDrawList* dl = f.dl;
  if (f.p.tracks.empty())
    widgets::paint_text_centered(dl, ImVec2((f.min_x + f.max_x) / 2, (f.top + f.max_y) / 2), 15, rgb(150, 150, 150),
                                 "No tracks — use “Add Track” or “Import” to start");
  const float bottom = f.top + float(f.p.tracks.size()) * f.h - f.view.vscroll;
  if (bottom < f.max_y)
    dl->AddRectFilled(ImVec2(f.min_x, std::max(bottom, f.top)), ImVec2(f.left, f.max_y), rgb(46, 46, 46));
}

// The playhead, at the playing position while playing, drawn over everything.
void draw_playhead(Frame& f) {
  const float px = f.x_of(double(f.playing ? f.play_pos : f.p.playhead));
  if (!(px >= f.left && px <= f.max_x)) return;
  f.dl->AddLine(ImVec2(px, f.min_y), ImVec2(px, f.max_y), rgb(255, 96, 80), 1.5f);
  f.dl->AddTriangleFilled(ImVec2(px - 6, f.min_y), ImVec2(px + 6, f.min_y), ImVec2(px, f.min_y + 8),
                          rgb(255, 96, 80));
}

// The order matters: every part sees what the parts before it changed, and the
// area registered last takes the pointer (handles over clips over lanes).
Action draw_timeline(View& view, Project& p, geom::Rect region, bool playing, uint64_t play_pos,
                     std::optional<std::pair<size_t, double>> rec) {
  view.hover_line.reset();
  Frame f(p, view, playing, play_pos, rec);
  lay_out(f, region);
  draw_ruler(f);
  f.mouse = f.io.MousePos;
  f.mouse_known = ImGui::IsMousePosValid(&f.mouse);
  widgets::begin_topmost();
  ruler_seek(f);
  wheel_zoom(f);
  f.lanes_r = widgets::interact(area_id("lanes"), ImVec2(f.left, f.top), ImVec2(f.max_x, std::max(f.max_y, f.top + 1)),
                                widgets::ClickAndDrag);
  list_visible(f);
  f.shift = f.io.KeyShift;
  f.key_mode = view.keyframe_mode || f.io.KeyAlt;
  clip_pointer(f);
  clip_handles(f);
  drag_clip(f);
  rubber_band(f);
  draw_rows(f);
  draw_track_drag(f);
  draw_range(f);
  draw_feedback(f);
  header_requests(f);
  widgets::end_topmost();
  draw_below_rows(f);
  if (f.crosshair) gui::cursor::request(gui::cursor::Shape::Crosshair);
  menu_asked = false;
  draw_playhead(f);
  return f.act;
}

}  // namespace

}  // namespace multitrack

namespace timeline {

void zoom(View& v, const multitrack::Project& p, double factor, float anchor_px, float width_px) {
  const double z = v.frames_per_px;
  const double z2 = std::clamp(factor * z, 1.0, std::max(2.0 * p.rate, 1.0));
  v.scroll = v.scroll + z * anchor_px - z2 * anchor_px;
  v.frames_per_px = z2;
  clamp_view(v, p, width_px);
}

void clamp_view(View& v, const multitrack::Project& p, float width_px) {
  const double total = std::max(1.15 * double(p.length()), 10.0 * p.rate);
  v.scroll = std::min(std::max(v.scroll, 0.0), std::max(total - v.frames_per_px * width_px, 0.0));
}

multitrack::Action ui(View& v, multitrack::Project& p, geom::Rect region, bool playing, uint64_t play_pos,
                      std::optional<std::pair<size_t, double>> rec) {
  return multitrack::draw_timeline(v, p, region, playing, play_pos, rec);
}

}  // namespace timeline
