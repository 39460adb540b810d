// The pieces the dynamics views share.
#include "fx/dyn_views.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "core/dsp.h"
#include "base/i18n.h"
#include "view/widgets.h"

namespace dyn_views {

using widgets::rgb;
using widgets::rgba;

bool same_name(std::string_view a, std::string_view b) {
  // The loop below indexes b by the length of a, so unequal sizes have to leave here.
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// The pointer leads into the vector itself: edits through it change the unit's list, and it is
// valid only until the list is resized.
plugins::Param* find(Params& p, std::string_view name) {
  for (auto& q : p)
    if (same_name(q.name, name)) return &q;
  return nullptr;
}
const plugins::Param* find(const Params& p, std::string_view name) {
  for (auto& q : p)
    if (same_name(q.name, name)) return &q;
  return nullptr;
}
// The fallback lets a view draw a curve or a label for a unit that lacks the parameter.
float get(const Params& p, std::string_view name, float fallback) {
  const auto* q = find(p, name);
  return q ? q->value : fallback;
}
void set(Params& p, std::string_view name, float v) {
  // A name the list lacks is skipped silently. The clamp lets callers pass raw pointer positions.
  if (auto* q = find(p, name)) q->value = std::clamp(v, q->min, q->max);
}

float dyn_curve(const Params& p, float x) {
  // The values are passed by position, so their order has to stay as dsp::dyn_curve expects it.
  return dsp::dyn_curve({get(p, "Compression Threshold", 0), get(p, "headroom", 0.1f),
                         get(p, "expansion ratio", 0), get(p, "Expansion Threshold", 0),
                         get(p, "master gain", 0)},
                        x);
}

// Up to t the output equals the input. Above it the output bends towards t + h; the slope at t is
// 1, so the two pieces join without a corner. With t = -20 and h = 10, an input of -10 gives -20 +
// 10 * (1 - 1/e), about -13.7 dB.
float band_curve(float t, float h, float x) { return x <= t ? x : t + h * (1 - std::exp(-(x - t) / h)); }

namespace {
// An amplitude of 1e-6 is exactly -120 dB, so the floor joins the logarithm without a jump and
// log10 never sees zero.
float to_db(double v) { return v <= 1e-6 ? -120.f : float(20 * std::log10(v)); }
float rms_db(const audio::Buffer& b) {
  if (b.chans.empty()) return -120;
  double sum = 0;
  for (auto& c : b.chans)
    for (float s : c) sum += double(s) * s;
  // One mean over the samples of all channels together. Channels without frames would divide by
  // zero; counting at least one frame gives a sum of 0 and so -120 dB.
  return to_db(std::sqrt(sum / (double(std::max<size_t>(b.len(), 1)) * double(b.chans.size()))));
}
}  // namespace

float reduction(const audio::Buffer& dry, const audio::Buffer& wet) {
  // A sound of -18 dB RMS that comes out at -24 dB shows 6 dB; one made louder shows 0.
  return std::max(rms_db(dry) - rms_db(wet), 0.f);
}

float peak_db(const audio::Buffer& b) {
  float m = 0;
  for (auto& c : b.chans)
    for (float s : c) m = std::max(m, std::fabs(s));
  return to_db(m);
}

std::string short_num(float v) { return fmt::format("{}", v); }

namespace {
// Hashed without a seed from the id stack, so writer and reader get the same key from whatever
// window they run in.
ImGuiID live_key() { return ImHashStr("fx_live_peak_db"); }
}  // namespace
// An empty value removes the entry instead of storing a level, which is how live_peak can tell
// "not playing" from a quiet sound.
void set_live_peak(std::optional<float> db) {
  if (db)
    widgets::set_temp_number(live_key(), *db);
  else
    widgets::erase_temp_number(live_key());
}
std::optional<float> live_peak() {
  auto v = widgets::temp_number(live_key());
  if (!v) return std::nullopt;
  return float(*v);
}

// ---------------------------------------------------------------- transfer graph

void draw_io(ImDrawList* dl, ImVec2 mn, ImVec2 mx, const std::function<float(float)>& f) {
  const float w = mx.x - mn.x, h = mx.y - mn.y;
  // Both axes span 160 dB from -120 to +40, so 0 dB lies three quarters of the way along.
  auto xo = [&](float v) { return mn.x + (v + 120) / 160 * w; };
  // Only y is clamped: the inputs stay within the axis, but the output of f may leave it.
  auto yo = [&](float v) { return mx.y - std::clamp((v + 120) / 160, 0.f, 1.f) * h; };
  dl->AddRectFilled(mn, mx, rgb(18, 20, 34));
  const ImU32 grid = rgb(70, 72, 92), label = rgb(220, 220, 220);
  // The labels are painted above and to the left of the rectangle, so the caller has to leave room
  // there.
  for (int v = -120; v <= 40; v += 20) {
    const float x = xo(float(v)), y = yo(float(v));
    dl->AddLine({x, mn.y}, {x, mx.y}, grid, 1);
    dl->AddLine({mn.x, y}, {mx.x, y}, grid, 1);
    widgets::paint_text_centered(dl, {x, mn.y - 12}, 12, label, fmt::format("{}", v));
    std::string t = fmt::format("{} dB", v);
    ImVec2 ts = widgets::text_size(t, 12);
    widgets::paint_text(dl, {mn.x - 6 - ts.x, y - ts.y / 2}, 12, label, t);
  }
  ImVec2 ds = widgets::text_size("dB", 12);
  widgets::paint_text(dl, {mx.x + 6, mn.y - 12 - ds.y / 2}, 12, rgb(150, 150, 150), "dB");
  const ImU32 title = rgb(150, 150, 160);
  widgets::paint_text_centered(dl, {(mn.x + mx.x) / 2 - 60, mn.y + 14}, 12.5f, title, i18n::tr("Input"));
  // Both axes have the same range, so the diagonal is the line where output equals input; the
  // curve below it means the level is lowered.
  dl->AddLine({mn.x, mx.y}, {mx.x, mn.y}, rgb(200, 200, 210), 1);
  std::vector<ImVec2> pts;
  // One sample of f for each whole point of width, both ends included. At 400 points wide, p = 300
  // stands for 300 / 400 * 160 - 120 = 0 dB.
  for (int p = 0; p <= int(std::floor(w)); ++p) {
    const float in = float(p) / w * 160 - 120;
    pts.push_back({mn.x + float(p), yo(f(in))});
  }
  // A narrower graph yields a single point, which makes neither a quad nor a line.
  if (pts.size() >= 2) {
    const ImU32 area = rgba(36, 56, 104, 220);
    // The area under the curve need not be convex, so it is filled one column at a time down to
    // the bottom edge.
    for (size_t i = 0; i + 1 < pts.size(); ++i)
      dl->AddQuadFilled(pts[i], pts[i + 1], {pts[i + 1].x, mx.y}, {pts[i].x, mx.y}, area);
    dl->AddPolyline(pts.data(), int(pts.size()), rgb(140, 170, 255), 0, 2.5f);
  }
  // Inset by half the line width, so the stroke stays inside the rectangle. Drawn last, it covers
  // the ends of the grid and the curve.
  dl->AddRect({mn.x + 0.75f, mn.y + 0.75f}, {mx.x - 0.75f, mx.y - 0.75f}, rgb(255, 255, 255), 0, 0, 1.5f);
  std::string_view out = i18n::tr(std::string_view("Output"));
  ImVec2 os = widgets::text_size(out, 12.5f);
  widgets::paint_text(dl, {mn.x + 10, (mn.y + mx.y) / 2 + 30 - os.y / 2}, 12.5f, title, out);
}

// ---------------------------------------------------------------- Details

void details(bool& open, Params& p) {
  // The text changes with the state and the language, so the id below comes from a fixed string
  // instead.
  const std::string text = fmt::format("{}  {}", open ? "⌄" : "›", i18n::tr("Details"));
  const ImVec2 size = widgets::text_size(text, 15);
  widgets::Response r = widgets::allocate(size, widgets::Click, ImGui::GetID("##dyn_details"));
  widgets::paint_text(ImGui::GetWindowDrawList(), r.min, 15, ImGui::GetColorU32(ImGuiCol_Text), text);
  // Flipped before the test, so the table appears or goes in the frame of the click; the arrow,
  // already painted, follows in the next one.
  if (r.clicked) open = !open;
  if (!open) return;
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6, 3));
  if (ImGui::BeginTable(fmt::format("##grid{}", widgets::auto_id("details")).c_str(), 2,
                        ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoHostExtendX)) {
    // The index as id keeps the "##v" sliders apart, even when two parameters share a name.
    for (size_t i = 0; i < p.size(); ++i) {
      auto& q = p[i];
      ImGui::PushID(int(i));
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      ImGui::TextUnformatted(q.name.c_str());
      ImGui::TableSetColumnIndex(1);
      std::string unit;
      // The unit becomes part of a printf format, where a percent sign has to be doubled.
      for (char c : q.unit) unit += c == '%' ? std::string("%%") : std::string(1, c);
      const std::string fmt_s = q.unit.empty() ? "%.4g" : "%.4g " + unit;
      ImGuiSliderFlags fl = ImGuiSliderFlags_AlwaysClamp;
      // The logarithmic scale is kept to ranges that lie wholly above zero.
      if ((q.unit == "s" || q.unit == "Hz") && q.min > 0) fl |= ImGuiSliderFlags_Logarithmic;
      ImGui::SetNextItemWidth(260);
      ImGui::SliderFloat("##v", &q.value, q.min, q.max, fmt_s.c_str(), fl);
      // The slider's own clamp acts on edits only; this one also pulls in a value that was out of
      // range before. It needs min <= max.
      q.value = std::clamp(q.value, q.min, q.max);
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

// ---------------------------------------------------------------- knob

void knob(plugins::Param& p, std::string_view title, std::string_view value_text) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The group makes title, dial and value text one item, so a caller can place knobs side by side.
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 2));
  const std::string_view t = i18n::tr(title);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float th = widgets::text_size(t, 15).y;
  widgets::paint_text_centered(dl, {top.x + 60, top.y + th / 2}, 15, rgb(220, 220, 220), t);
  ImGui::Dummy({120, th});
  widgets::Response r = widgets::allocate({120, 70}, widgets::ClickAndDrag, widgets::auto_id("knob"));
  // Screen y grows downwards, hence the minus sign: dragging up raises the value, and 150 points
  // cover the whole range. For a range of 80 dB, 15 points up add 8 dB.
  if (r.dragged) p.value = std::clamp(p.value + (p.max - p.min) * (r.drag_delta.y / -150.f), p.min, p.max);
  // Comes after the drag, so a reset wins if both happen in one frame.
  if (r.double_clicked) p.value = p.default_;
  const ImVec2 c = r.center();
  // Angles run clockwise from the right, since y points down. The arc starts at the lower left and
  // sweeps three quarters of a turn, leaving the gap at the bottom.
  const float a0 = 3 * std::numbers::pi_v<float> / 4, span = 1.5f * std::numbers::pi_v<float>;
  // An empty range would divide by zero; the tiny divisor puts the pointer at the start instead.
  const float tv = std::clamp((p.value - p.min) / std::max(p.max - p.min, 1e-9f), 0.f, 1.f);
  dl->AddCircleFilled(c, 34, rgb(10, 10, 12), 48);
  dl->PathArcTo(c, 30, a0, a0 + span, 30);
  dl->PathStroke(rgb(50, 50, 56), 0, 6);
  if (tv > 0) {
    // The segment count follows the length of the arc, 15 at half travel, so the curve looks
    // equally smooth at each setting; very short arcs keep two.
    dl->PathArcTo(c, 30, a0, a0 + tv * span, std::max(2, int(std::ceil(30 * tv))));
    dl->PathStroke(rgb(70, 110, 200), 0, 6);
  }
  dl->AddCircleFilled(c, 22, rgb(28, 28, 32), 40);
  const float a = a0 + tv * span;
  dl->AddLine(c, {c.x + 26 * std::cos(a), c.y + 26 * std::sin(a)}, rgb(255, 255, 255), 2.5f);
  widgets::tooltip(r, i18n::tr(std::string_view("Drag up or down; double-click to reset")));
  const ImVec2 below = ImGui::GetCursorScreenPos();
  const float vh = widgets::text_size(value_text, 13.5f).y;
  widgets::paint_text_centered(dl, {below.x + 60, below.y + vh / 2}, 13.5f, ImGui::GetColorU32(ImGuiCol_Text),
                               value_text);
  // Painting text does not move the layout cursor, so its space is reserved by hand.
  ImGui::Dummy({120, vh});
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

// ---------------------------------------------------------------- before/after strip

namespace {
// Per-column maxima and minima over all channels, for the columns that have frames.
struct Cols {
  // Both have the same length, one entry per column from the left, and may hold fewer columns than
  // were asked for.
  std::vector<float> hi, lo;
};
Cols columns(const audio::Buffer& b, size_t n) {
  Cols out;
  const size_t frames = b.len();
  if (!n || !frames) return out;
  // At least one frame per column, so a short sound keeps its width of one point per frame and
  // fills only part of the strip.
  const double d = std::max(double(frames) / double(n), 1.0);
  for (size_t i = 0; i < n; ++i) {
    const size_t a = size_t(std::floor(double(i) * d));
    if (a >= frames) break;  // past the end of a short sound: not drawn
    // Each column ends where the next begins, so no frame is skipped: 1000 frames in 300 columns
    // give 0 to 3, then 3 to 6. The end is also at least a + 1, so no column is empty.
    const size_t e = std::min(frames, std::max(std::min(frames, size_t(std::floor(double(i + 1) * d))), a + 1));
    float hi = -1e30f, lo = 1e30f;
    // The check against c.size() covers a channel shorter than b.len().
    for (auto& c : b.chans)
      for (size_t k = a; k < e && k < c.size(); ++k) hi = std::max(hi, c[k]), lo = std::min(lo, c[k]);
    // The start values are still crossed when no sample was read; such a column counts as silence.
    if (hi < lo) hi = lo = 0;
    out.hi.push_back(std::clamp(hi, -1.f, 1.f));
    out.lo.push_back(std::clamp(lo, -1.f, 1.f));
  }
  return out;
}
}  // namespace

void before_after(const audio::Buffer& dry, const audio::Buffer& wet) {
  const ImVec2 size{std::max(widgets::available_width(), 300.f), 120};
  widgets::Response r = widgets::allocate(size, widgets::Hover, widgets::auto_id("before_after"));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(r.min, r.max, rgb(24, 24, 28), 6);
  const float mid = (r.min.y + r.max.y) / 2, half = 0.45f * size.y;
  dl->AddLine({r.min.x, mid}, {r.max.x, mid}, rgb(60, 60, 66), 1);
  const size_t n = size_t(std::floor(size.x));
  auto y = [&](float v) { return mid - v * half; };
  Cols a = columns(dry, n);
  for (size_t i = 0; i < a.hi.size(); ++i) {
    // At least one point tall, so silence still shows as a line.
    const float x = r.min.x + float(i), y0 = y(a.hi[i]), y1 = std::max(y(a.lo[i]), y0 + 1);
    dl->AddRectFilled({x, y0}, {x + 1, y1}, rgb(90, 90, 96));
  }
  // Each sound is spread over the strip by its own length, so after an effect that changes the
  // duration the columns match by relative position, not by time.
  Cols b = columns(wet, n);
  std::vector<ImVec2> hi, lo;
  for (size_t i = 0; i < b.hi.size(); ++i) {
    hi.push_back({r.min.x + float(i), y(b.hi[i])});
    lo.push_back({r.min.x + float(i), y(b.lo[i])});
  }
  if (hi.size() >= 2) {
    dl->AddPolyline(hi.data(), int(hi.size()), rgb(90, 170, 255), 0, 1.3f);
    dl->AddPolyline(lo.data(), int(lo.size()), rgb(90, 170, 255), 0, 1.3f);
  }
  const std::string l = fmt::format("{} {:.1f} dB", i18n::tr("Original peak"), peak_db(dry));
  const std::string rt = fmt::format("{} {:.1f} dB", i18n::tr("With effect"), peak_db(wet));
  widgets::paint_text(dl, {r.min.x + 8, r.min.y + 6}, 11, rgb(170, 170, 176), l);
  // The right-hand text is measured first, so that it ends 8 points before the edge in any
  // language.
  widgets::paint_text(dl, {r.max.x - 8 - widgets::text_size(rt, 11).x, r.min.y + 6}, 11, rgb(110, 180, 255), rt);
}

}  // namespace dyn_views
