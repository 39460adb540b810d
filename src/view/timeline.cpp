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

#include "core/i18n.h"
#include "core/numeric.h"
#include "core/wave_peaks.h"
#include "multitrack/multitrack.h"
#include "platform/gui/cursor.h"
#include "platform/gui/fonts.h"
#include "view/beat_markers.h"
#include "view/ruler.h"
#include "view/timeline.h"
#include "view/wave_draw.h"
#include "view/widgets.h"

namespace multitrack {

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
  Rect r;  // clipped to the lanes horizontally
  size_t track = 0;
  size_t index = 0;  // in the track's clip list when listed; edits may move it
  uint64_t id = 0;
  float x0 = 0, x1 = 0;
  bool active = false;  // some of it lies inside the lanes vertically
  Rect ir;              // r clipped to the lanes vertically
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

Action Project::ui(Rect region, bool playing, uint64_t play_pos, std::optional<std::pair<size_t, double>> rec) {
  // 1–2: the frame's result and geometry.
  hover_line.reset();
  Action act;
  const float min_x = region.x0, min_y = region.y0, max_x = region.x1, max_y = region.y1;
  const float left = min_x + HEADER_W, top = min_y + RULER_H;
  const float W = std::max(max_x - left, 1.0f), lanes_h = max_y - top;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImGui::SetCursorScreenPos(ImVec2(min_x, min_y));
  ImGui::Dummy(ImVec2(std::max(max_x - min_x, 1.0f), std::max(max_y - min_y, 1.0f)));

  // 3–5: fit once, clamp the scroll, row height and vertical clamp. A take being
  // recorded counts as far as it came, so the view can follow it.
  const double rate_d = double(rate);
  const double len = std::max(double(length()), rec ? double(rec_start) + rec->second * rate_d : 0.0);
  if (W > 10 && !fitted) {
    frames_per_px = std::max(std::max(1.08 * len, 10.0 * rate_d) / double(W), 1.0);
    scroll = 0;
    fitted = true;
  }
  const double total = std::max(1.15 * len, 10.0 * rate_d);
  auto clamp_scroll = [&] { scroll = std::min(std::max(scroll, 0.0), std::max(total - frames_per_px * W, 0.0)); };
  clamp_scroll();
  const float h = row_height(tracks.size(), lanes_h);
  const float content = float(tracks.size()) * h;
  vscroll = std::min(std::max(vscroll, 0.0f), std::max(content - lanes_h, 0.0f));
  lanes = LanesGeometry{Rect{left, top, max_x, max_y}, top, h, vscroll, left};
  const double view_scroll = scroll, view_fpp = frames_per_px;
  auto x_of = [&](double frame) { return float(left + (frame - view_scroll) / view_fpp); };
  auto frame_of = [&](float x) {
    return uint64_t(std::max(view_scroll + view_fpp * double(x - left), 0.0));
  };

  // 6: background, ruler and corner.
  dl->AddRectFilled(ImVec2(min_x, top), ImVec2(max_x, max_y), rgb(30, 30, 30));
  wave::draw_ruler(dl, ImVec2(left, min_y), ImVec2(max_x, top), rate, rgb(30, 30, 30), rgb(200, 200, 200),
                   view_scroll, view_fpp);
  // The session's markers: a tick down the ruler, its name beside it.
  for (const Marker& m : markers) {
    const float x = left + float((double(m.pos) - view_scroll) / view_fpp);
    if (x < left || x > max_x) continue;
    dl->AddLine(ImVec2(x, min_y), ImVec2(x, top), rgb(240, 200, 80), 1.5f);
    // Over the ruler's own labels, on its background, so both stay readable.
    const ImVec2 ns = widgets::text_size(m.name, 11);
    dl->AddRectFilled(ImVec2(x + 1, min_y), ImVec2(x + 5 + ns.x, min_y + ns.y + 2), rgb(30, 30, 30));
    widgets::paint_text(dl, ImVec2(x + 3, min_y + 1), 11, rgb(240, 200, 80), m.name);
  }
  dl->AddRectFilled(ImVec2(min_x, min_y), ImVec2(left, top), rgb(30, 30, 30));
  const std::string corner = fmt::format("{} {}", tracks.size(), i18n::tr(tracks.size() >= 2 ? "tracks" : "track"));
  const ImVec2 cs = widgets::text_size(corner, 12);
  widgets::paint_text(dl, ImVec2(min_x + 10, min_y + 12 - cs.y * 0.5f), 12, rgb(200, 200, 200), corner);

  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 mouse = io.MousePos;
  const bool mouse_known = ImGui::IsMousePosValid(&mouse);
  // Handles over clips over lanes: the area registered last takes the pointer.
  widgets::begin_topmost();
  // The toolkit has no crosshair: it is asked of the window host when no later
  // area of this frame chose a cursor of its own.
  bool crosshair = false;
  auto set_cursor = [&](ImGuiMouseCursor c) {
    ImGui::SetMouseCursor(c);
    crosshair = false;
  };

  // 7: the ruler seeks.
  const widgets::Response ruler =
      widgets::interact(area_id("mt_ruler"), ImVec2(left, min_y), ImVec2(max_x, top), widgets::ClickAndDrag);
  if (mouse_known && (ruler.clicked || ruler.dragged)) {
    playhead = frame_of(mouse.x);
    act = {Action::Kind::Seek, 0, playhead};
  }

  // 8: wheel (no pinch on this platform: Ctrl or Alt with the wheel zooms).
  if (mouse_known && mouse.x >= min_x && mouse.x <= max_x && mouse.y >= top && mouse.y <= max_y &&
      ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
    const float dxp = io.MouseWheelH * 120.0f, dy = io.MouseWheel * 120.0f;
    const float anchor = std::max(mouse.x - left, 0.0f);
    if (io.KeyCtrl || io.KeyAlt) {
      if (dy != 0) zoom(std::exp(double(dy) / -120.0), anchor, W);
    } else if (dxp == 0 && !io.KeyShift && dy != 0) {
      if (content <= lanes_h) {
        scroll -= frames_per_px * double(dy);
        clamp_view(W);
      } else {
        vscroll -= dy;
      }
    } else if (dxp != 0 || dy != 0) {
      scroll -= frames_per_px * double(dxp != 0 ? dxp : dy);
      clamp_scroll();
    }
  }

  // 9: the lanes.
  const widgets::Response lanes_r =
      widgets::interact(area_id("lanes"), ImVec2(left, top), ImVec2(max_x, std::max(max_y, top + 1)),
                        widgets::ClickAndDrag);

  // Only the rows on screen are looked at, however many tracks there are.
  const size_t row_begin = size_t(std::clamp(std::floor(vscroll / std::max(h, 1.0f)) - 1.0, 0.0, double(tracks.size())));
  const size_t row_end =
      size_t(std::clamp(std::ceil((vscroll + (max_y - top)) / std::max(h, 1.0f)) + 1.0, 0.0, double(tracks.size())));

  // 10: the visible clips, handled in list order.
  std::vector<Visible> vis;
  for (size_t i = row_begin; i < row_end; ++i) {
    const float y = top + h * float(i) - vscroll;
    for (size_t ci = 0; ci < tracks[i].clips.size(); ++ci) {
      const Clip& c = tracks[i].clips[ci];
      const float x0 = x_of(double(c.start)), x1 = x_of(double(c.end()));
      if (x0 > max_x || x1 < left) continue;
      Visible v{Rect{std::max(x0, left), y + 3, std::min(x1, max_x), y + h - 3}, i, ci, c.id, x0, x1, false, {}};
      v.ir = v.r;
      v.ir.y0 = std::max(v.ir.y0, top);
      v.ir.y1 = std::min(v.ir.y1, max_y);
      v.active = v.ir.y0 < v.ir.y1;
      vis.push_back(v);
    }
  }
  // A listed clip, found where it was listed unless an edit moved it.
  auto clip_of = [&](const Visible& v) -> Clip* {
    if (v.track < tracks.size() && v.index < tracks[v.track].clips.size() &&
        tracks[v.track].clips[v.index].id == v.id)
      return &tracks[v.track].clips[v.index];
    return clip(v.id);
  };
  const bool shift = io.KeyShift;
  const bool key_mode = keyframe_mode || io.KeyAlt;
  std::optional<std::pair<uint64_t, Zone>> hovered;
  const ImGuiID prev_current_key = area_id("press_current");
  const ImGuiID clip_tag = ImGui::GetID("clip"), menu_tag = ImGui::GetID("clip_menu"), key_tag = ImGui::GetID("key"),
                fade_tag = ImGui::GetID("fade");
  // The zone of a point over a listed clip, as the pointer rules measure it.
  auto zone_at = [&](const Visible& v, const Clip& c, ImVec2 p) {
    const float z = std::min((v.x1 - v.x0) / 3.0f, 8.0f);
    if (std::fabs(p.x - v.x0) <= z && v.x0 >= left - 1) return Zone::TrimStart;
    if (std::fabs(v.x1 - p.x) <= z && v.x1 <= max_x + 1) return Zone::TrimEnd;
    const float wt = v.ir.y0 + 17, wb = v.ir.y1 - 1;
    if (!keyframe_mode && p.y > wt) {
      const uint64_t sf = c.offset + std::min(std::max(frame_of(p.x), c.start) - c.start, c.len);
      if (std::fabs(p.y - line_y(gain_of(c), envelope(c, sf), wt, wb)) <= 5) return Zone::Line;
    }
    return Zone::Body;
  };
  for (const Visible& v : vis) {
    if (!v.active) continue;
    const Clip* cp = clip_of(v);
    if (!cp) continue;
    const widgets::Response r = widgets::interact(area_id(clip_tag, v.id), ImVec2(v.ir.x0, v.ir.y0),
                                                  ImVec2(v.ir.x1, v.ir.y1), widgets::ClickAndDrag);
    // 1: a range drag with the secondary button.
    if (r.secondary_drag_started && ImGui::IsMousePosValid(&io.MouseClickedPos[1]))
      range_anchor = std::pair{v.track, frame_of(io.MouseClickedPos[1].x)};
    if (r.secondary_dragged && mouse_known && range_anchor) {
      const uint64_t f = frame_of(mouse.x), a = range_anchor->second;
      range = Range{range_anchor->first, std::min(f, a), std::max(f, a)};
      mark_in = std::min(f, a);
      mark_out = std::max(f, a);
    }
    if (r.secondary_drag_stopped) range_anchor.reset();
    // 2–4: the context menu, over the range or over the clip.
    const ImVec2 at = r.pointer.value_or(mouse);
    const uint64_t at_frame = frame_of(at.x);
    const bool in_range = range && range->track == v.track && at_frame >= range->start && at_frame <= range->end;
    const ImGuiID menu = area_id(menu_tag, v.id);
    if (r.secondary_clicked) {
      current_clip = v.id;
      selected_track = v.track;
      ImGui::OpenPopupEx(menu);
    }
    if (menu_asked && current_clip == v.id) {
      menu_asked = false;
      ImGui::OpenPopupEx(menu);
      ImGui::SetNextWindowPos(ImVec2(v.ir.x0 + 24, v.ir.y0 + 24));
    }
    ImGui::SetNextWindowSizeConstraints(ImVec2(220, 0), ImVec2(FLT_MAX, FLT_MAX));
    if (ImGui::BeginPopupEx(menu, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                      ImGuiWindowFlags_NoSavedSettings)) {
      widgets::keep_inside_window();
      if (auto chosen = clip_menu(in_range, !cp->beats.empty())) {
        current_clip = v.id;
        act = {chosen->first ? Action::Kind::Range : Action::Kind::Clip, chosen->second, 0};
      }
      ImGui::EndPopup();
    }
    // 5: hover zones and cursors.
    if (r.hovered && mouse_known) {
      const Zone z = zone_at(v, *cp, mouse);
      hovered = std::pair{v.id, z};
      if (z == Zone::Line) hover_line = v.id;
      if (!moving && !key_mode)
        set_cursor(z == Zone::TrimStart || z == Zone::TrimEnd ? ImGuiMouseCursor_ResizeEW
                   : z == Zone::Line                           ? ImGuiMouseCursor_ResizeNS
                                                               : ImGuiMouseCursor_Hand);
    }
    // 6: selection at the press.
    const bool down_now = r.held && io.MouseClicked[0];
    if (down_now) widgets::set_temp_number(prev_current_key, current_clip ? double(*current_clip) : -1.0);
    if (down_now || r.clicked || r.drag_started) {
      auto in_list = std::find(selected_clips.begin(), selected_clips.end(), v.id);
      if (r.clicked && shift) {
        if (in_list != selected_clips.end()) {
          selected_clips.erase(in_list);
        } else {
          const double before = widgets::temp_number(prev_current_key).value_or(-1.0);
          if (before >= 0 && uint64_t(before) != v.id &&
              std::find(selected_clips.begin(), selected_clips.end(), uint64_t(before)) == selected_clips.end())
            selected_clips.push_back(uint64_t(before));
          selected_clips.push_back(v.id);
        }
      } else if (in_list == selected_clips.end() && !shift) {
        selected_clips.clear();
      }
      current_clip = v.id;
      selected_track = v.track;
    }
    if (key_mode) {
      // 7: keyframe mode adds points.
      if (r.hovered) {
        set_cursor(ImGuiMouseCursor_Arrow);
        crosshair = true;
      }
      if (r.clicked && mouse_known) {
        Clip& c = *clip_of(v);
        const uint64_t p = c.offset + std::min(std::max(frame_of(mouse.x), c.start) - c.start, c.len);
        const float wt = v.ir.y0 + 17, wb = v.ir.y1 - 1;
        const float t = height_t(mouse.y, wb, wb - wt);
        const float a = t > 0.002f ? level_of(t) : 0.0f;
        snapshot_as("Add Keyframe");
        Clip& cc = *clip_of(v);
        const float value = std::min(a / std::max(gain_of(cc), 0.0001f), 2.0f);
        auto it = std::find_if(cc.keyframes.begin(), cc.keyframes.end(), [p](const Keyframe& k) { return k.pos >= p; });
        if (it != cc.keyframes.end() && it->pos == p)
          it->factor = value;
        else
          it = cc.keyframes.insert(it, Keyframe{p, value});
        selected_key = std::pair{v.id, size_t(it - cc.keyframes.begin())};
        mix_changed = true;
      }
      continue;
    }
    // 8: a click seeks.
    if (r.clicked || r.drag_started) selected_key.reset();
    if (r.clicked && mouse_known) {
      playhead = frame_of(mouse.x);
      act = {Action::Kind::Seek, 0, playhead};
    }
    // 9: a drag on the clip begins.
    if (r.drag_started && io.MouseDown[0]) {
      const ImVec2 p = ImGui::IsMousePosValid(&io.MouseClickedPos[0]) ? io.MouseClickedPos[0] : mouse;
      const Clip& c = *clip_of(v);
      ClipDrag d;
      const Zone z = zone_at(v, c, p);
      d.kind = z == Zone::TrimStart ? DragKind::TrimStart
               : z == Zone::TrimEnd ? DragKind::TrimEnd
               : z == Zone::Line    ? DragKind::Volume
                                    : DragKind::Move;
      d.wave_bottom = v.ir.y1 - 1;
      d.wave_height = (v.ir.y1 - 1) - (v.ir.y0 + 17);
      if (d.kind == DragKind::Volume) {
        const uint64_t sf = c.offset + std::min(std::max(frame_of(p.x), c.start) - c.start, c.len);
        d.grab_value = envelope(c, sf);
      }
      if (d.kind == DragKind::Move &&
          std::find(selected_clips.begin(), selected_clips.end(), v.id) != selected_clips.end())
        for (uint64_t o : selected_clips) {
          if (o == v.id) continue;
          if (auto where = find(o)) d.others.push_back({o, tracks[where->first].clips[where->second].start, where->first});
        }
      d.grab = std::max(scroll + frames_per_px * double(p.x - left), 0.0) - double(c.start);
      d.track = v.track;
      d.clip = v.id;
      d.start = c.start;
      d.offset = c.offset;
      d.len = c.len;
      snapshot_as(d.kind == DragKind::Volume ? "Clip Volume" : d.kind == DragKind::Move ? "Move Clip" : "Trim Clip");
      moving = std::move(d);
    }
  }

  // 11: keyframe and fade handles of the listed clips.
  for (const Visible& v : vis) {
    if (!v.active || !clip_of(v)) continue;
    const float y = top + h * float(v.track) - vscroll;
    const float wt = y + 20, wb = y + h - 4;
    std::optional<size_t> doomed;
    const float kg = gain_of(*clip_of(v));  // keyframe drags leave the clip gain alone
    for (size_t k = 0; k < (clip_of(v) ? clip_of(v)->keyframes.size() : 0); ++k) {
      Clip& c = *clip_of(v);
      const Keyframe kf = c.keyframes[k];
      const float kx = x_of(double(c.start) + double(std::max(kf.pos, c.offset) - c.offset));
      if (kx < left || kx > max_x) continue;
      const float ky = line_y(kg, kf.factor, wt, wb);
      if (ky < top || ky > max_y) continue;
      const widgets::Response r = widgets::interact(area_id(key_tag, v.id, k), ImVec2(kx - 7, ky - 7),
                                                    ImVec2(kx + 7, ky + 7), widgets::ClickAndDrag);
      if (r.hovered) {
        const float db = kf.factor <= 1e-6f ? -120.0f : 20.0f * std::log10(kf.factor);
        widgets::tooltip(r, fmt::format("{:+.1f} dB · drag to move · ⌫ deletes the selected point", db));
      }
      // The move cursor: this platform's cursors have only the hand for it.
      if (r.hovered || r.dragged) set_cursor(ImGuiMouseCursor_Hand);
      if ((r.held && io.MouseClicked[0]) || r.clicked || r.drag_started) {
        selected_key = std::pair{v.id, k};
        current_clip = v.id;
      }
      if (r.drag_started) {
        snapshot_as("Move Keyframe");
        key_drag = std::pair{v.id, k};
      }
      if (r.dragged && mouse_known) {
        Clip& cc = *clip_of(v);
        const uint64_t p = cc.offset + std::min(std::max(frame_of(mouse.x), cc.start) - cc.start, cc.len);
        const uint64_t lo = k > 0 ? cc.keyframes[k - 1].pos + 1 : 0;
        const uint64_t hi = k + 1 < cc.keyframes.size() ? std::max(cc.keyframes[k + 1].pos, uint64_t(1)) - 1 : UINT64_MAX;
        cc.keyframes[k].pos = p >= lo ? std::min(p, std::max(hi, lo)) : lo;
        const float t = height_t(mouse.y, wb, wb - wt);
        cc.keyframes[k].factor = (t > 0.002f ? level_of(t) : 0.0f) / std::max(kg, 0.0001f);
        mix_changed = true;
      }
      if (r.drag_stopped) key_drag.reset();
      if (r.secondary_clicked || r.double_clicked) doomed = k;
    }
    if (doomed && clip_of(v) && *doomed < clip_of(v)->keyframes.size()) {
      snapshot_as("Delete Keyframe");
      Clip& c = *clip_of(v);
      c.keyframes.erase(c.keyframes.begin() + ptrdiff_t(*doomed));
      selected_key.reset();
      key_drag.reset();
      mix_changed = true;
    }
    if (keyframe_mode) continue;
    const Clip& c = *clip_of(v);
    const bool near = mouse_known && mouse.x >= v.r.x0 - 6 && mouse.x <= v.r.x1 + 6 && mouse.y >= v.r.y0 - 6 &&
                      mouse.y <= v.r.y1 + 6;
    const bool dragging_this = fade_drag.which != 2 && fade_drag.clip == v.id;
    if (!(current_clip == v.id || near || c.fade_in > 0 || c.fade_out > 0 || dragging_this)) continue;
    for (bool in : {true, false}) {
      const Clip& cc = *clip_of(v);
      const float xf = in ? v.x0 + float(double(cc.fade_in) / view_fpp) : v.x1 - float(double(cc.fade_out) / view_fpp);
      const float cy = y + 10;
      if (xf < left - 2 || xf > max_x + 2 || cy < top - 2 || cy > max_y + 2) continue;
      const widgets::Response r = widgets::interact(area_id(fade_tag, v.id, in), ImVec2(xf - 8, y + 1),
                                                    ImVec2(xf + 8, y + 19), widgets::Drag);
      if (r.hovered) widgets::tooltip(r, fade_tip(in));
      if (r.hovered || r.dragged) set_cursor(ImGuiMouseCursor_ResizeEW);
      if (r.drag_started) {
        snapshot_as("Fade");
        fade_drag = FadeDrag{v.id, uint8_t(in ? 1 : 0)};
        current_clip = v.id;
      }
      if (r.dragged && mouse_known) {
        Clip& m = *clip_of(v);
        const float d = std::max(in ? mouse.x - v.x0 : v.x1 - mouse.x, 0.0f);
        const uint64_t frames = uint64_t(view_fpp * double(d));
        const uint64_t other = in ? m.fade_out : m.fade_in;
        const uint64_t room = other > m.len ? 0 : m.len - other;
        (in ? m.fade_in : m.fade_out) = std::min(frames, room);
        mix_changed = true;
      }
      if (r.drag_stopped) fade_drag.which = 2;
    }
  }

  // 12: a clip drag under way.
  std::optional<std::string> volume_readout;
  if (moving) {
    if (!io.MouseDown[0]) {
      moving.reset();
      move_origin_track.reset();
    } else if (mouse_known && find(moving->clip)) {
      ClipDrag& d = *moving;
      const double f = scroll + frames_per_px * double(mouse.x - left);
      const double snap = 6.0 * frames_per_px, ph = double(playhead);
      auto snapped = [&](double c) {
        if (std::fabs(c) < snap) c = 0;
        if (std::fabs(c - ph) < snap) c = ph;
        return c;
      };
      const int64_t s0 = int64_t(d.start), o0 = int64_t(d.offset), l0 = int64_t(d.len);
      Clip& c = *clip(d.clip);
      const int64_t S = c.source ? int64_t(c.source->len()) : s0 + l0;
      if (d.kind == DragKind::TrimStart) {
        const int64_t lo = std::max<int64_t>(s0 - o0, 0), hi = s0 + l0 - int64_t(MIN_CLIP);
        if (hi >= lo) {
          const double cand = snapped(f - d.grab);
          const int64_t ns = std::clamp(int64_t(std::floor(std::clamp(cand, double(lo), double(hi)))), lo, hi);
          c.start = uint64_t(ns);
          c.offset = uint64_t(ns - s0 + o0);
          c.len = uint64_t(l0 - (ns - s0));
        }
        set_cursor(ImGuiMouseCursor_ResizeEW);
      } else if (d.kind == DragKind::TrimEnd) {
        const int64_t lo = s0 + int64_t(MIN_CLIP), hi = s0 + S - o0;
        if (hi >= lo) {
          const double cand = snapped(f + (double(l0) - d.grab));
          const int64_t e = std::clamp(int64_t(std::floor(std::clamp(cand, double(lo), double(hi)))), lo, hi);
          c.len = uint64_t(e - s0);
        }
        set_cursor(ImGuiMouseCursor_ResizeEW);
      } else if (d.kind == DragKind::Volume) {
        const float t = height_t(mouse.y, d.wave_bottom, d.wave_height);
        const float a = std::max(t <= 0.002f ? 0.0001f : level_of(t), 0.0001f);
        const float ratio = a / std::max(d.grab_value, 0.0001f);
        float db = ratio <= 1e-6f ? -120.0f : 20.0f * std::log10(ratio);
        db = std::clamp(db, -40.0f, 12.0f);
        if (std::fabs(db) < 0.3f) db = 0;
        c.gain_db = db;
        volume_readout = fmt::format("{:+.1f} dB", db);
        set_cursor(ImGuiMouseCursor_ResizeNS);
      } else {
        double cand = std::max(f - d.grab, 0.0);
        if (cand < snap) cand = 0;
        if (std::fabs(cand - ph) < snap) cand = ph;
        const size_t last = tracks.size() - 1;
        const double row = std::floor((vscroll + mouse.y - top) / std::max(h, 1.0f));
        const size_t target = row < 0 ? 0 : std::min(size_t(row), last);
        if (!move_origin_track) move_origin_track = d.track;
        const size_t t0 = *move_origin_track;
        // Takes a clip out of wherever it is and appends it to a track.
        auto put = [&](uint64_t id, size_t track, uint64_t start) {
          auto where = find(id);
          if (!where || track >= tracks.size()) return;
          Clip moved = std::move(tracks[where->first].clips[where->second]);
          tracks[where->first].clips.erase(tracks[where->first].clips.begin() + ptrdiff_t(where->second));
          moved.start = start;
          tracks[track].clips.push_back(std::move(moved));
        };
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
        selected_track = new_track;
        d.track = new_track;
        set_cursor(ImGuiMouseCursor_Hand);
      }
      if (mouse.x > max_x - 10) {
        scroll += 10.0 * frames_per_px;
        clamp_scroll();
      }
      mix_changed = true;
    }
  }

  // 13: the rubber band, and a click on empty lane space.
  std::optional<std::pair<ImVec2, ImVec2>> band;
  if (!hovered) {
    if (lanes_r.drag_started)
      band_origin = ImGui::IsMousePosValid(&io.MouseClickedPos[0])
                        ? std::array<float, 2>{io.MouseClickedPos[0].x, io.MouseClickedPos[0].y}
                        : std::array<float, 2>{mouse.x, mouse.y};
    if (lanes_r.clicked && mouse_known) {
      playhead = frame_of(mouse.x);
      current_clip.reset();
      selected_clips.clear();
      selected_key.reset();
      const double row = std::floor((vscroll + mouse.y - top) / std::max(h, 1.0f));
      if (row >= 0 && size_t(row) < tracks.size()) selected_track = size_t(row);
      act = {Action::Kind::Seek, 0, playhead};
    }
  }
  if (band_origin && (lanes_r.dragged || lanes_r.drag_stopped) && mouse_known) {
    const ImVec2 a((*band_origin)[0], (*band_origin)[1]);
    const ImVec2 bmin(std::min(a.x, mouse.x), std::min(a.y, mouse.y)), bmax(std::max(a.x, mouse.x), std::max(a.y, mouse.y));
    if (!shift) selected_clips.clear();
    for (const Visible& v : vis)
      if (v.r.x0 <= bmax.x && v.r.x1 >= bmin.x && v.r.y0 <= bmax.y && v.r.y1 >= bmin.y &&
          std::find(selected_clips.begin(), selected_clips.end(), v.id) == selected_clips.end())
        selected_clips.push_back(v.id);
    current_clip = selected_clips.empty() ? std::nullopt : std::optional<uint64_t>(selected_clips.front());
    if (current_clip)
      if (auto where = find(*current_clip)) selected_track = where->first;
    band = std::pair{bmin, bmax};
  }
  if (lanes_r.drag_stopped) band_origin.reset();

  // 14: the rows, top to bottom.
  struct Pending {
    std::optional<std::pair<size_t, float>> volume_undo;  // track, volume before the press
    std::optional<std::pair<size_t, size_t>> move;
    std::optional<size_t> remove;
  } pending;
  const ImGuiID drag_key = area_id("track_drag");
  const std::optional<double> dragged_track = widgets::temp_number(drag_key);
  auto row_under = [&](float py) {
    const double row = std::floor((vscroll + py - top) / std::max(h, 1.0f));
    return row < 0 ? size_t(0) : std::min(size_t(row), tracks.empty() ? size_t(0) : tracks.size() - 1);
  };
  const bool any_solo = std::any_of(tracks.begin(), tracks.end(), [](const Track& x) { return x.solo; });
  auto hears = [&](size_t i) { return !tracks[i].mute && (!any_solo || tracks[i].solo); };
  dl->PushClipRect(ImVec2(min_x, top), ImVec2(max_x, std::max(max_y, top)), true);
  std::vector<uint64_t> sel_ids = selected_clips;
  std::sort(sel_ids.begin(), sel_ids.end());
  auto selected = [&](uint64_t id) {
    return current_clip == id || std::binary_search(sel_ids.begin(), sel_ids.end(), id);
  };
  // Kept across the clips so that drawing them allocates nothing.
  std::vector<ImVec2> line;
  std::vector<size_t> dots, drawn;
  ColumnCache columns[2];  // one per channel of a stereo source
  std::vector<std::pair<size_t, size_t>> xfades;
  auto dot_stamp = [&](ImU32 colour) {
    // The ring covers the disc's edge, so the disc needs no soft edge of its own.
    return make_stamp(dl, [&](ImDrawList* d) {
      d->Flags &= ~ImDrawListFlags_AntiAliasedFill;
      d->AddCircleFilled(ImVec2(0, 0), 4.5f, colour);
      d->Flags = dl->Flags;
      d->AddCircle(ImVec2(0, 0), 4.5f, rgb(30, 30, 30), 0, 1.0f);
    });
  };
  const Stamp dot = dot_stamp(rgb(255, 214, 90)), dot_hot = dot_stamp(rgb(255, 236, 150));
  // A fade handle, about (its x, the row top).
  const Stamp handle = make_stamp(dl, [&](ImDrawList* d) {
    const ImVec2 a(-4.5f, 2), b(4.5f, 14);
    d->Flags &= ~ImDrawListFlags_AntiAliasedFill;
    d->AddRectFilled(a, b, rgb(255, 255, 255), 4.0f, ImDrawFlags_RoundCornersBottom);
    d->Flags = dl->Flags;
    d->AddRect(a, b, rgb(40, 40, 40), 4.0f, ImDrawFlags_RoundCornersBottom, 1.0f);
  });
  // The clip body, title strip and outlines of this frame's row height.
  const float body_h = h - 6;
  auto slice = [&](auto paint) { return make_stamp(dl, paint); };
  const ImU32 white = rgb(255, 255, 255);
  // The outline drawn over the body covers its edge, so the body needs no soft edge.
  const Stamp body_st = slice([&](ImDrawList* d) {
    d->Flags &= ~ImDrawListFlags_AntiAliasedFill;
    d->AddRectFilled(ImVec2(0, 0), ImVec2(SLICE_W, body_h), white, 4);
  });
  const Stamp title_st = slice([&](ImDrawList* d) {
    d->AddRectFilled(ImVec2(0, 0), ImVec2(SLICE_W, 16), white, 4, ImDrawFlags_RoundCornersTop);
  });
  const Stamp outline_st =
      slice([&](ImDrawList* d) { d->AddRect(ImVec2(0, 0), ImVec2(SLICE_W, body_h), white, 4, 0, 1.0f); });
  const Stamp outline_sel_st =
      slice([&](ImDrawList* d) { d->AddRect(ImVec2(0, 0), ImVec2(SLICE_W, body_h), white, 4, 0, 2.5f); });
  const QuarterWave& qw = quarter_wave();
  ImFont* name_font_11 = platform::fonts::get(11);
  if (!name_font_11) name_font_11 = ImGui::GetFont();
  for (size_t i = row_begin; i < row_end; ++i) {
    const float y = top + h * float(i) - vscroll;
    if (y > max_y || y + h < top) continue;
    dl->AddRectFilled(ImVec2(left, y), ImVec2(max_x, y + h), i == selected_track ? rgb(48, 48, 48) : rgb(40, 40, 40));
    // Lines sit on the row's last pixel row, where the next row cannot cover them.
    dl->AddLine(ImVec2(min_x, y + h - 1), ImVec2(max_x, y + h - 1), rgb(22, 22, 22));

    dl->PushClipRect(ImVec2(left, top), ImVec2(max_x, std::max(max_y, top)), true);
    const float wt = y + 20, wb = y + h - 4;
    // The clip colours of this track.
    const Color base = hears(i) ? tracks[i].color : scale(tracks[i].color, 0.35f);
    const struct {
      ImU32 body, body_sel, title, wave, outline;
    } pal{scaled(base, 0.28f), scaled(base, 0.45f), scaled(base, 0.75f), hears(i) ? scaled(base, 1.15f) : col(base),
          scaled(base, 0.9f)};
    drawn.clear();
    for (size_t ci = 0; ci < tracks[i].clips.size(); ++ci) {
      const Clip& c = tracks[i].clips[ci];
      const float x0 = x_of(double(c.start)), x1 = x_of(double(c.end()));
      if (x0 > max_x || x1 < left) continue;
      drawn.push_back(ci);
      const float xl = std::max(x0, left), xr = std::min(x1, max_x), ct = y + 3, cb = y + h - 3;
      const bool sel = selected(c.id);
      const ImU32 body_col = sel ? pal.body_sel : pal.body, title_col = sel ? rgb(235, 235, 235) : pal.title;
      const bool stretch = x1 - x0 >= SLICE_MIN_W;
      if (stretch) {
        put_stretched(dl, body_st, x0, x1, ct, body_col);
        put_stretched(dl, title_st, x0, x1, ct, title_col);
      } else {
        dl->AddRectFilled(ImVec2(x0, ct), ImVec2(x1, cb), body_col, 4);
        dl->AddRectFilled(ImVec2(x0, ct), ImVec2(x1, ct + 16), title_col, 4, ImDrawFlags_RoundCornersTop);
      }
      // The name, clipped to the strip only when it does not fit.
      if (!c.name.empty() && xr > xl + 5) {
        const ImVec2 ns = name_font_11->CalcTextSizeA(11, FLT_MAX, 0, c.name.data(), c.name.data() + c.name.size());
        const ImVec2 at(xl + 5, ct + 8 - ns.y * 0.5f);
        const ImVec4 strip(xl, ct, xr, ct + 16);
        const bool fits = at.x + ns.x <= strip.z && at.y >= strip.y && at.y + ns.y <= strip.w;
        dl->AddText(name_font_11, 11, at, rgb(16, 18, 24), c.name.data(), c.name.data() + c.name.size(), 0,
                    fits ? nullptr : &strip);
      }

      if (c.offline && xr > xl + 5) {
        // Its file was not found when the session was opened: say which.
        const std::string& ref = c.offline->relative.empty() ? c.offline->absolute : c.offline->relative;
        const std::string t = fmt::format("{} {}", i18n::tr("Missing file:"), ref.substr(ref.rfind('/') + 1));
        const ImVec4 body(xl, wt, xr, wb);
        dl->AddText(name_font_11, 11, ImVec2(xl + 5, wt + 2), rgb(240, 120, 110), t.data(), t.data() + t.size(), 0,
                    &body);
      }
      if (c.mute && !c.offline && xr > xl + 5) {
        // Muted in the session file it came from: it plays nothing.
        const std::string t(i18n::tr("Muted"));
        const ImVec4 body(xl, wt, xr, wb);
        dl->AddText(name_font_11, 11, ImVec2(xl + 5, wt + 2), rgb(200, 200, 200), t.data(), t.data() + t.size(), 0, &body);
      }
      const float g = gain_of(c);
      if (c.source && !c.source->buf.chans.empty() && xr > xl) {
        const audio::Buffer& b = c.source->buf;
        const size_t nch = b.chans.size();
        const float lane = (wb - wt) / float(nch);
        const ImU32 wave_col = pal.wave;
        const double first = double(c.offset) + view_fpp * double(xl - x0);
        const wave::Peaks& pk = c.source->peaks;
        for (size_t ch = 0; ch < nch; ++ch) {
          const size_t n = std::min<size_t>(b.chans[ch].size(), size_t(c.offset + c.len));
          std::span<const wave::PeakPair> peaks, coarse;
          if (ch < pk.blocks.size()) peaks = pk.blocks[ch];
          if (ch < pk.coarse.size()) coarse = pk.coarse[ch];
          clip_channel(dl, ImVec2(xl, wt + lane * float(ch)), ImVec2(xr, wt + lane * float(ch + 1)),
                       std::span<const float>(b.chans[ch].data(), n), peaks, coarse, first, view_fpp, g,
                       wave_col, line, columns[ch % 2]);
        }
      }
      if (!c.beats.empty() && xr > xl) {
        dl->PushClipRect(ImVec2(xl, wt), ImVec2(xr, wb), true);
        beats::draw_clip_markers(dl, ImVec2(xl, wt), ImVec2(xr, wb), c.beats,
                                 beats::ClipMap{c.start, c.offset, c.len, view_scroll, view_fpp, left});
        dl->PopClipRect();
      }
      // Fades: shading and the curve the mixdown applies.
      auto fade = [&](bool in, uint64_t f) {
        if (f == 0) return;
        const float xa = in ? x0 : x1 - float(double(f) / view_fpp), xb = in ? x0 + float(double(f) / view_fpp) : x1;
        if (xb < left - 2 || xa > max_x + 2) return;
        if (in) dl->AddTriangleFilled(ImVec2(xa, wt), ImVec2(xb, wt), ImVec2(xa, wb), widgets::premul(0, 0, 0, 120));
        else dl->AddTriangleFilled(ImVec2(xa, wt), ImVec2(xb, wt), ImVec2(xb, wb), widgets::premul(0, 0, 0, 120));
        ImVec2 pts[21];
        const int n = curve_segments(20, xb - xa, wb - wt);
        for (int k = 0; k <= n; ++k) {
          const float tt = float(k) / float(n), s = qw.sin[n][k];
          const float f2 = in ? s * s : 1.0f - s * s;
          pts[k] = ImVec2(xa + tt * (xb - xa), wb - (wb - wt) * f2);
        }
        dl->AddPolyline(pts, n + 1, widgets::premul(200, 200, 200, 200), ImDrawFlags_None, 1.5f);
      };
      fade(true, c.fade_in);
      fade(false, c.fade_out);
      // The gain label and the volume line over the envelope, with its keyframe dots.
      const bool line_hot = hover_line == c.id || (moving && moving->clip == c.id && moving->kind == DragKind::Volume);
      const ImU32 line_col = line_hot ? rgb(255, 236, 150) : rgb(255, 214, 90);
      line.assign(1, ImVec2(x0, line_y(g, envelope(c, c.offset), wt, wb)));
      dots.clear();
      for (size_t k = 0; k < c.keyframes.size(); ++k) {
        const Keyframe& kf = c.keyframes[k];
        if (kf.pos < c.offset || kf.pos > c.offset + c.len) continue;
        line.push_back(ImVec2(x_of(double(c.start) + double(kf.pos) - double(c.offset)), line_y(g, kf.factor, wt, wb)));
        dots.push_back(k);
      }
      line.push_back(ImVec2(x1, line_y(g, envelope(c, c.offset + c.len), wt, wb)));
      if (line_hot || std::fabs(c.gain_db) > 0.05f) {
        const std::string gl = fmt::format("{:+.1f} dB", c.gain_db);
        const ImVec2 gs = widgets::text_size(gl, 10.5f);
        widgets::paint_text(dl, ImVec2(xl + 5, line.front().y - 3 - gs.y), 10.5f, line_col, gl);
      }
      dl->AddPolyline(line.data(), int(line.size()), line_col, ImDrawFlags_None, line_hot ? 2.6f : 1.6f);
      for (size_t n = 0; n < dots.size(); ++n) {
        const ImVec2 pt = line[n + 1];
        if (pt.x < left - 10 || pt.x > max_x + 10 || pt.y < top - 10 || pt.y > max_y + 10) continue;
        if (selected_key == std::pair{c.id, dots[n]}) {
          dl->AddCircleFilled(pt, 6.5f, rgb(255, 255, 255));
          dl->AddCircle(pt, 9.0f, line_col, 0, 1.5f);
        } else {
          put(dl, line_hot ? dot_hot : dot, pt);
        }
      }
      // Fade handles.
      const bool near = mouse_known && mouse.x >= xl - 6 && mouse.x <= xr + 6 && mouse.y >= ct - 6 && mouse.y <= cb + 6;
      if (!keyframe_mode && (sel || c.fade_in > 0 || c.fade_out > 0 || near))
        for (const float xf : {x0 + float(double(c.fade_in) / view_fpp), x1 - float(double(c.fade_out) / view_fpp)})
          if (xf >= left - 5 && xf <= max_x + 5) put(dl, handle, ImVec2(xf, y));
      const ImU32 outline_col = sel ? rgb(255, 255, 255) : pal.outline;
      if (stretch)
        put_stretched(dl, sel ? outline_sel_st : outline_st, x0, x1, ct, outline_col);
      else
        dl->AddRect(ImVec2(x0, ct), ImVec2(x1, cb), outline_col, 4, 0, sel ? 2.5f : 1.0f);
      // The edge being trimmed, or the one under the pointer.
      std::optional<bool> edge;  // true: the left edge
      if (moving && moving->clip == c.id && moving->kind == DragKind::TrimStart) edge = true;
      else if (moving && moving->clip == c.id && moving->kind == DragKind::TrimEnd) edge = false;
      else if (!moving && hovered && hovered->first == c.id && hovered->second == Zone::TrimStart) edge = true;
      else if (!moving && hovered && hovered->first == c.id && hovered->second == Zone::TrimEnd) edge = false;
      if (edge) {
        const float s = *edge ? 1.0f : -1.0f, xe = *edge ? x0 : x1;
        const float mid = (ct + cb) * 0.5f, half = (cb - ct) * 0.5f;
        dl->AddRectFilled(ImVec2(xe + 2 * s - 2, mid - half), ImVec2(xe + 2 * s + 2, mid + half), rgb(255, 214, 90), 1);
        dl->AddTriangleFilled(ImVec2(xe + 6 * s, mid - 7), ImVec2(xe + 13 * s, mid), ImVec2(xe + 6 * s, mid + 7),
                              rgb(255, 214, 90));
      }
    }
    // Cross-fades: where a later clip starts inside an earlier one. Both clips of
    // a region in view are drawn; pairs are found in start order and drawn in
    // list order.
    const std::vector<Clip>& row_clips = tracks[i].clips;
    std::sort(drawn.begin(), drawn.end(), [&](size_t p, size_t q) {
      return std::pair{row_clips[p].start, p} < std::pair{row_clips[q].start, q};
    });
    xfades.clear();
    for (size_t p = 0; p < drawn.size(); ++p)
      for (size_t q = p + 1; q < drawn.size() && row_clips[drawn[q]].start < row_clips[drawn[p]].end(); ++q) {
        const Clip &a = row_clips[drawn[p]], &b = row_clips[drawn[q]];
        if (a.start < b.start && a.end() < b.end()) xfades.emplace_back(drawn[p], drawn[q]);
      }
    std::sort(xfades.begin(), xfades.end());
    for (const auto& [ia, ib] : xfades) {
        const Clip &a = row_clips[ia], &b = row_clips[ib];
        const float xa = x_of(double(b.start)), xb = x_of(double(a.end()));
        if (xb < left || xa > max_x) continue;
        dl->AddRectFilled(ImVec2(xa, y + 3), ImVec2(xb, y + h - 3), widgets::premul(36, 36, 36, 36));
        const int n = curve_segments(24, xb - xa, h - 26);
        for (int which = 0; which < 2; ++which) {
          ImVec2 pts[25];
          for (int k = 0; k <= n; ++k) {
            const float tt = float(k) / float(n);
            const float f = which ? qw.sin[n][k] : qw.cos[n][k];
            pts[k] = ImVec2(xa + tt * (xb - xa), (y + h - 3) - 2 - f * (h - 26));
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
    if (rec && rec->first == i) {
      const float xa = x_of(double(rec_start)), xb = x_of(double(rec_start) + rec->second * rate_d);
      dl->AddRectFilled(ImVec2(xa, y + 3), ImVec2(xb, y + h - 3), widgets::premul(99, 26, 26, 110), 4);
    }
    dl->PopClipRect();

    // The header: background, colour strip, grip, widgets, lines and meter.
    Track& t = tracks[i];
    dl->AddRectFilled(ImVec2(min_x, y), ImVec2(left, y + h), i == selected_track ? rgb(70, 70, 70) : rgb(58, 58, 58));
    dl->AddRectFilled(ImVec2(min_x, y), ImVec2(min_x + 5, y + h), rgb(t.color[0], t.color[1], t.color[2]));
    ImGui::PushID(int(i));
    const ImVec2 gmin(min_x + 5, std::max(y, top)), gmax(min_x + 17, std::min(y + h, max_y));
    if (gmin.y < gmax.y) {
      const widgets::Response grip = widgets::interact(area_id("grip", i), gmin, gmax, widgets::Drag);
      widgets::tooltip(grip, i18n::tr("Drag to move this track up or down"));
      const bool grip_on = dragged_track && size_t(*dragged_track) == i;
      if (grip.hovered || grip_on) {
        set_cursor(ImGuiMouseCursor_Hand);
        dl->AddRectFilled(gmin, gmax, widgets::premul(22, 22, 22, 22));
      }
      if (grip.drag_started) widgets::set_temp_number(drag_key, double(i));
      if (grip.drag_stopped) {
        const ImVec2 p = grip.pointer.value_or(mouse);
        if (grip.pointer || mouse_known) pending.move = std::pair{i, row_under(p.y)};
        widgets::erase_temp_number(drag_key);
      }
    }
    const float mid = y + h / 2;
    for (const float gx : {min_x + 9, min_x + 13.5f})
      for (const float gy : {mid - 6, mid, mid + 6}) dl->AddCircleFilled(ImVec2(gx, gy), 1.4f, rgb(150, 150, 150));

    // Widget rows: name and buttons, volume, and pan when the row is tall enough.
    const ImVec2 wmin(min_x + 19, y + 4), wmax(min_x + 200, y + h - 2);
    ImGui::PushClipRect(ImVec2(wmin.x, std::max(wmin.y, top)), ImVec2(wmax.x, std::min(wmax.y, max_y)), true);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 3));
    ImGui::SetCursorScreenPos(wmin);
    ImFont* name_font = platform::fonts::get(12.5f);
    if (name_font) ImGui::PushFont(name_font);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(3, 1));
    ImGui::SetNextItemWidth(96);
    char name_buf[256];
    const size_t nl = std::min(t.name.size(), sizeof name_buf - 1);
    std::copy_n(t.name.data(), nl, name_buf);
    name_buf[nl] = 0;
    if (ImGui::InputText("##name", name_buf, sizeof name_buf)) {
      t.name = name_buf;
      changed_without_undo();
    }
    ImGui::PopStyleVar();
    if (name_font) ImGui::PopFont();
    const float row1_h = ImGui::GetItemRectSize().y;
    auto beside = [&](float item_h) {
      ImGui::SameLine();
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, wmin.y + (row1_h - item_h) * 0.5f));
    };
    beside(18);
    const widgets::Response mute = toggle_btn("M", t.mute, rgb(240, 190, 50));
    widgets::tooltip(mute, i18n::tr("Mute"));
    if (mute.clicked) {
      t.mute = !t.mute;
      changed_without_undo();
    }
    beside(18);
    const widgets::Response solo = toggle_btn("S", t.solo, rgb(90, 200, 110));
    widgets::tooltip(solo, i18n::tr("Solo"));
    if (solo.clicked) {
      t.solo = !t.solo;
      changed_without_undo();
    }
    beside(18);
    widgets::Btn del = widgets::button("×##del");
    del.text_pt = 15;
    del.text_color = rgb(255, 165, 155);
    del.min_size = ImVec2(20, 18);
    const widgets::Response del_r = widgets::add(del);
    widgets::tooltip(del_r, i18n::tr("Delete this track"));
    if (del_r.clicked) pending.remove = i;

    auto slider_row = [&](float row_y, const char* label, const char* id, float* v, float lo, float hi) {
      ImGui::SetCursorScreenPos(ImVec2(wmin.x, row_y));
      const ImVec2 lp = ImGui::GetCursorScreenPos();
      const ImVec2 ls = widgets::text_size(label, 11);
      widgets::paint_text(ImGui::GetWindowDrawList(), ImVec2(lp.x, lp.y + (16 - ls.y) * 0.5f), 11, rgb(200, 200, 200), label);
      ImGui::SetCursorScreenPos(ImVec2(lp.x + 30 + 4, lp.y));
      ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(3, 1));
      ImGui::SetNextItemWidth(112);
      const bool changed = ImGui::SliderFloat(id, v, lo, hi, "");
      ImGui::PopStyleVar();
      return changed;
    };
    const float row2 = wmin.y + row1_h + 3;
    const float vol_before = t.volume_db;
    if (slider_row(row2, "Vol", "##vol", &t.volume_db, -48.0f, 12.0f)) mix_changed = true;
    if (ImGui::IsItemActivated()) pending.volume_undo = std::pair{i, vol_before};
    // A slider's read-out, right of it.
    auto readout = [](const std::string& text) {
      const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax(), ts = widgets::text_size(text, 10.5f);
      widgets::paint_text(ImGui::GetWindowDrawList(), ImVec2(b.x + 4, (a.y + b.y - ts.y) * 0.5f), 10.5f,
                          rgb(200, 200, 200), text);
    };
    readout(fmt::format("{:+.0f} dB", t.volume_db));
    if (h > 80) {
      const float row3 = ImGui::GetItemRectMax().y + 3;
      bool pan_changed = slider_row(row3, "Pan", "##pan", &t.pan, -1.0f, 1.0f);
      if (io.MouseDoubleClicked[0] && ImGui::IsMouseHoveringRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax())) {
        t.pan = 0.0f;
        pan_changed = true;
      }
      if (pan_changed) changed_without_undo();
      readout(pan_label(t.pan));
    }
    ImGui::PopStyleVar();
    ImGui::PopClipRect();
    ImGui::PopID();
    // A modal window over the timeline takes the click for itself.
    if (mouse_known && io.MouseClicked[0] && ImRect(wmin, wmax).Contains(mouse) && mouse.y >= top && mouse.y <= max_y &&
        !ImGui::GetTopMostPopupModal())
      selected_track = i;

    dl->AddLine(ImVec2(min_x, y + h - 1), ImVec2(left, y + h - 1), rgb(40, 40, 40));
    dl->AddLine(ImVec2(left, y), ImVec2(left, y + h), rgb(24, 24, 24));
    float level = playing ? std::clamp(track_level(i, play_pos), 0.0f, 1.0f) : 0.0f;
    const float db = level <= 1e-6f ? -120.0f : 20.0f * std::log10(level);
    const float mt = std::clamp((db + 60.0f) / 60.0f, 0.0f, 1.0f);
    dl->AddRectFilled(ImVec2(left - 10, y + 6), ImVec2(left - 4, y + h - 6), rgb(24, 24, 24), 1);
    if (mt > 0) {
      const ImU32 mc = db <= -12 ? rgb(90, 210, 110) : db <= -3 ? rgb(240, 210, 60) : rgb(240, 80, 60);
      dl->AddRectFilled(ImVec2(left - 10, (y + h - 6) - ((y + h - 6) - (y + 6)) * mt), ImVec2(left - 4, y + h - 6), mc, 1);
    }
  }

  // 15: where a dragged track would go.
  if (dragged_track && mouse_known && size_t(*dragged_track) < tracks.size()) {
    const size_t d = size_t(*dragged_track), t = row_under(mouse.y);
    const float ly = top + h * float(t) - vscroll + (t > d ? h : 0.0f);
    dl->AddRectFilled(ImVec2(min_x, std::clamp(ly - 1.5f, top, max_y)), ImVec2(max_x, std::clamp(ly + 1.5f, top, max_y)),
                      rgb(90, 170, 255), 1);
    dl->AddRectFilled(ImVec2(min_x, mouse.y - 12), ImVec2(min_x + HEADER_W, mouse.y + 12),
                      widgets::premul(21, 40, 60, 60), 4);
    widgets::paint_text_centered(dl, ImVec2(min_x + HEADER_W / 2, mouse.y), 12.5f, rgb(255, 255, 255), tracks[d].name);
  }

  // 16: the range selection.
  if (range && range->track < tracks.size()) {
    const float y = top + h * float(range->track) - vscroll;
    const float xa = std::max(x_of(double(range->start)), left), xb = std::min(x_of(double(range->end)), max_x);
    if (xa < xb) {
      const ImVec2 a(std::max(xa, min_x), std::max(y + 2, top)), b(xb, std::min(y + h - 2, max_y));
      dl->AddRectFilled(a, b, widgets::premul(25, 41, 70, 70), 2);
      dl->AddRect(a, b, rgb(110, 170, 255), 2, 0, 1.5f);
      const std::string d = range_label(range->end - range->start, rate);
      const ImVec2 ds = widgets::text_size(d, 11);
      widgets::paint_text(dl, ImVec2(a.x + 4, b.y - 6 - ds.y), 11, rgb(190, 215, 255), d);
    }
  }
  // 17: the rubber band and the volume read-out.
  if (band && band_origin) {
    dl->AddRectFilled(band->first, band->second, widgets::premul(19, 27, 40, 40), 2);
    dl->AddRect(band->first, band->second, rgb(140, 190, 255), 2, 0, 1.0f);
  }
  dl->PopClipRect();
  if (volume_readout) {
    const ImVec2 rs = widgets::text_size(*volume_readout, 13);
    widgets::paint_text(dl, ImVec2(mouse.x + 14, mouse.y - 14 - rs.y), 13, rgb(255, 214, 90), *volume_readout);
  }

  // 18: what the headers asked for, now that every row is drawn.
  if (pending.volume_undo && pending.volume_undo->first < tracks.size()) {
    // The step keeps the volume from before the press.
    Track& t = tracks[pending.volume_undo->first];
    const float now = t.volume_db;
    t.volume_db = pending.volume_undo->second;
    snapshot_as("Track Volume");
    t.volume_db = now;
  }
  if (pending.move) {
    const auto [a, b] = *pending.move;
    if (a != b && a < tracks.size() && b < tracks.size()) {
      snapshot_as("Move Track");
      Track moved = std::move(tracks[a]);
      tracks.erase(tracks.begin() + ptrdiff_t(a));
      tracks.insert(tracks.begin() + ptrdiff_t(b), std::move(moved));
      size_t& s = selected_track;
      if (s == a) s = b;
      else if (a < s && s <= b) s -= 1;
      else if (b <= s && s < a) s += 1;
      s = std::min(s, tracks.size() - 1);
      mix_changed = true;
    }
  }
  if (pending.remove && *pending.remove < tracks.size()) {
    snapshot_as("Delete Track");
    tracks.erase(tracks.begin() + ptrdiff_t(*pending.remove));
    current_clip.reset();
    mix_changed = true;
    selected_track = tracks.empty() ? 0 : std::min(selected_track, tracks.size() - 1);
  }
  widgets::end_topmost();

  // 19–20: the empty session, the header column below the rows.
  if (tracks.empty())
    widgets::paint_text_centered(dl, ImVec2((min_x + max_x) / 2, (top + max_y) / 2), 15, rgb(150, 150, 150),
                                 "No tracks — use “Add Track” or “Import” to start");
  const float bottom = top + float(tracks.size()) * h - vscroll;
  if (bottom < max_y) dl->AddRectFilled(ImVec2(min_x, std::max(bottom, top)), ImVec2(left, max_y), rgb(46, 46, 46));

  if (crosshair) platform::cursor::request(platform::cursor::Shape::Crosshair);
  menu_asked = false;

  // 21: the playhead.
  const float px = x_of(double(playing ? play_pos : playhead));
  if (px >= left && px <= max_x) {
    dl->AddLine(ImVec2(px, min_y), ImVec2(px, max_y), rgb(255, 96, 80), 1.5f);
    dl->AddTriangleFilled(ImVec2(px - 6, min_y), ImVec2(px + 6, min_y), ImVec2(px, min_y + 8), rgb(255, 96, 80));
  }
  return act;
}

}  // namespace multitrack
