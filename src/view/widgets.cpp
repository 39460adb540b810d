/*
 * Places, paints and tracks the mouse for small custom controls on top of ImGui's internals. A
 * painted control goes through allocate or allocate_at, which register a rectangle and pass it to
 * interact; the returned Response then steers its look, tooltip and clicks. Open rows, drag owners
 * and temporary values live in the Kit that kit() returns, and shared colours in visuals(), filled
 * by setup_style. Rows and topmost regions must be opened and closed in pairs within a frame.
 */
#include "view/widgets.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>
#include <unordered_map>

#include <imgui_internal.h>

#include "base/i18n.h"
#include "platform/background.h"
#include "platform/process.h"
#include "view/widgets_kit.h"

namespace widgets {

// ---------------------------------------------------------------- kit state

Kit& kit() {
  // The first call in a frame clears the counters, so that auto_id numbers from 0 again, and the
  // rows, so that one left open cannot leak into this frame. Drag ids and temporary values stay.
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  Kit& k = per_context<Kit>();
  if (k.frame != ctx->FrameCount) {
    k.frame = ctx->FrameCount;
    k.counters.clear();
    k.rows.clear();
  }
  return k;
}

// ---------------------------------------------------------------- colours

ImU32 premul(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  if (a == 0) return 0;
  auto un = [a](uint8_t c) {
    // Divides the alpha back out, adding a / 2 to round to nearest: a channel of 64 at alpha 128
    // gives (16320 + 64) / 128 = 128. A channel larger than its alpha would exceed 255 and is
    // capped.
    return uint8_t(std::min(255, (int(c) * 255 + a / 2) / int(a)));
  };
  return IM_COL32(un(r), un(g), un(b), a);
}

ImU32 with_alpha(ImU32 c, float f) {
  const float a = float((c >> IM_COL32_A_SHIFT) & 0xff) * std::clamp(f, 0.f, 1.f);
  return (c & ~IM_COL32_A_MASK) | (ImU32(std::lround(a)) << IM_COL32_A_SHIFT);
}

// Goes through premultiplied values and back, so rounding can shift a channel: an opaque 200 at
// factor 0.5 becomes 100 with alpha 128, and premul returns (25500 + 64) / 128 = 199.
ImU32 fade(ImU32 c, float f) {
  f = std::clamp(f, 0.f, 1.f);
  const int a = int((c >> IM_COL32_A_SHIFT) & 0xff);
  auto ch = [&](int shift, bool alpha) {
    const int v = int((c >> shift) & 0xff);
    const double pm = alpha ? v : double(v) * a / 255.0;  // premultiplied
    return uint8_t(std::lround(pm * f));
  };
  return premul(ch(IM_COL32_R_SHIFT, false), ch(IM_COL32_G_SHIFT, false), ch(IM_COL32_B_SHIFT, false),
                ch(IM_COL32_A_SHIFT, true));
}

// ---------------------------------------------------------------- style

Visuals& visuals() {
  static Visuals v;
  return v;
}

void setup_style(ImGuiStyle& s) {
  Visuals& v = visuals();
  // Starting from the defaults makes a repeated call give the same result. The state looks come
  // first because the colours below read them.
  v = Visuals{};
  v.inactive = {rgb(68, 68, 72), rgb(92, 92, 98), 1.0f, 6};
  v.hovered = {rgb(84, 84, 90), rgb(120, 120, 128), 1.0f, 6};
  v.active = {rgb(98, 98, 106), rgb(140, 140, 150), 1.0f, 6};
  v.open = {rgb(84, 84, 90), rgb(92, 92, 98), 1.0f, 6};

  auto c = [](ImU32 u) { return ImGui::ColorConvertU32ToFloat4(u); };
  s.Colors[ImGuiCol_Text] = c(v.text);
  s.Colors[ImGuiCol_TextDisabled] = c(theme::DIM_TEXT);
  s.Colors[ImGuiCol_Button] = c(v.inactive.fill);
  s.Colors[ImGuiCol_ButtonHovered] = c(v.hovered.fill);
  s.Colors[ImGuiCol_ButtonActive] = c(v.active.fill);
  s.Colors[ImGuiCol_FrameBg] = c(v.extreme);
  s.Colors[ImGuiCol_FrameBgHovered] = c(rgb(42, 42, 44));
  s.Colors[ImGuiCol_FrameBgActive] = c(rgb(30, 30, 30));
  s.Colors[ImGuiCol_Border] = c(v.inactive.border);
  s.Colors[ImGuiCol_Header] = c(v.selection);
  s.Colors[ImGuiCol_HeaderHovered] = c(v.hovered.fill);
  s.Colors[ImGuiCol_HeaderActive] = c(v.selection);
  s.Colors[ImGuiCol_TextSelectedBg] = c(v.selection);
  s.Colors[ImGuiCol_WindowBg] = c(v.window_fill);
  s.Colors[ImGuiCol_PopupBg] = c(v.window_fill);
  s.Colors[ImGuiCol_ChildBg] = c(rgba(0, 0, 0, 0));
  s.Colors[ImGuiCol_MenuBarBg] = c(v.panel_fill);
  s.Colors[ImGuiCol_Separator] = c(rgb(78, 78, 78));
  s.Colors[ImGuiCol_ModalWindowDimBg] = c(rgba(0, 0, 0, 115));  // a modal darkens what it covers
  s.ChildRounding = 6;
  s.FrameRounding = 6;
  s.PopupRounding = 6;
  s.GrabRounding = 6;
  s.WindowRounding = 6;
  s.TabRounding = 6;
  s.FrameBorderSize = 1.0f;
  s.ItemSpacing = ImVec2(6, 4);
  s.FramePadding = ImVec2(8, 3);
}

// ---------------------------------------------------------------- interaction

ImGuiID auto_id(const char* salt) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImGuiID seed = w->IDStack.back();
  // The ordinal counts calls in the same ID scope, whatever their salt. Leaving out one such
  // widget gives the later ones in that scope other ids, which breaks a press or drag in progress.
  int n = kit().counters[seed]++;
  return ImHashStr(salt, 0, ImHashData(&n, sizeof n, seed));
}

// Uses ImGui's active id for the primary button and the kit's own ids for drags and the secondary
// button. A pressed widget must come here every frame, since this keeps its id alive and notices
// the release.
Response interact(ImGuiID id, ImVec2 min, ImVec2 max, Sense sense, bool enabled) {
  ImGuiContext& g = *GImGui;
  ImGuiIO& io = g.IO;
  ImGuiWindow* win = g.CurrentWindow;
  Kit& k = kit();
  Response r;
  r.id = id;
  r.min = min;
  r.max = max;
  r.enabled = enabled;

  // The flag lets the window count as hovered while some item is active; whether that item shuts
  // this one out is settled by blocked below.
  bool over = ImGui::IsMouseHoveringRect(min, max) &&
              ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  // Last frame's rectangles decide, because those registered later in this frame are not known
  // yet. The backward walk stops at the last one under the pointer; if none contains it, as in the
  // first frame, over stays as it was.
  if (k.topmost) {
    k.top_cur.emplace_back(id, ImRect(min, max));
    for (auto it = k.top_prev.rbegin(); over && it != k.top_prev.rend(); ++it)
      if (it->second.Contains(io.MousePos)) {
        over = it->first == id;
        break;
      }
  }
  const bool blocked = (g.ActiveId != 0 && g.ActiveId != id && !g.ActiveIdAllowOverlap) ||
                       (g.HoveredId != 0 && g.HoveredId != id && !g.HoveredIdAllowOverlap);
  r.hovered = over && !blocked;
  if (r.hovered) {
    r.pointer = io.MousePos;
    // Claiming the hovered id keeps widgets handled later from reacting too. A Hover or disabled
    // rectangle does not claim it and so blocks nothing after it.
    if (enabled && sense != Hover) ImGui::SetHoveredID(id);
  }
  if (!enabled || sense == Hover) return r;

  const float th2 = io.MouseDragThreshold * io.MouseDragThreshold;
  if (r.hovered && io.MouseClicked[0]) {
    // Taking the active id at the press ties the button to this widget until release, even when
    // the pointer leaves its rectangle.
    ImGui::SetActiveID(id, win);
    ImGui::SetFocusID(id, win);
    ImGui::FocusWindow(win);
    if (io.MouseDoubleClicked[0]) r.double_clicked = true;
  }
  if (g.ActiveId == id) {
    // This is the greatest distance since the press, not the present one, so moving away and back
    // still counts as a drag and gives no click.
    const bool past = io.MouseDragMaxDistanceSqr[0] >= th2;
    r.pointer = io.MousePos;
    if (io.MouseDown[0]) {
      ImGui::KeepAliveID(id);
      r.held = true;
      if ((sense & Drag) && past) {
        // The ids differ only in the first frame past the threshold, so drag_started lasts one
        // frame. Movement in the frames before that is not reported in drag_delta.
        if (k.drag_id != id) {
          k.drag_id = id;
          r.drag_started = true;
        }
        r.dragged = true;
        r.drag_delta = io.MouseDelta;
      }
    } else {
      // A release ends a drag if there is one; otherwise a click needs the pointer still over the
      // widget. A Click widget moved past the threshold reports neither.
      if (k.drag_id == id) {
        r.drag_stopped = true;
        k.drag_id = 0;
      } else if (!past && r.hovered) {
        r.clicked = true;
      }
      ImGui::ClearActiveID();
    }
  } else if (k.drag_id == id) {
    k.drag_id = 0;  // taken away by the toolkit
    r.drag_stopped = true;
  }
  if (r.hovered && io.MouseClicked[1]) k.sec_press_id = id;
  if (k.sec_press_id == id) {
    r.pointer = io.MousePos;
    if (io.MouseDown[1]) {
      if ((sense & Drag) && io.MouseDragMaxDistanceSqr[1] >= th2) {
        if (k.sec_drag_id != id) {
          k.sec_drag_id = id;
          r.secondary_drag_started = true;
        }
        r.secondary_dragged = true;
      }
    } else {
      if (k.sec_drag_id == id) {
        r.secondary_drag_stopped = true;
        k.sec_drag_id = 0;
      }
      k.sec_press_id = 0;
    }
  }
  // The press must have begun inside this rectangle as well, so a press just outside it followed
  // by a release here is no click.
  if (r.hovered && io.MouseReleased[1] && io.MouseDragMaxDistanceSqr[1] < th2 &&
      ImRect(min, max).Contains(io.MouseClickedPos[1]))
    r.secondary_clicked = true;
  if (g.NavActivateId == id) {
    r.clicked = true;
    r.pointer.reset();  // a keyboard activation has no pointer position
  }
  return r;
}

// The kit holds one pair of lists, so this serves one bracketed region per frame: a second would
// be tested against the rectangles of the first.
void begin_topmost() {
  Kit& k = kit();
  k.topmost = true;
  k.top_cur.clear();
}

void end_topmost() {
  Kit& k = kit();
  k.topmost = false;
  std::swap(k.top_prev, k.top_cur);
  k.top_cur.clear();
}

void row_place(ImVec2 size) {
  Kit& k = kit();
  if (k.rows.empty()) return;
  Row& row = k.rows.back();
  if (row.count > 0) ImGui::SameLine();
  ImVec2 p = ImGui::GetCursorScreenPos();
  const float h = row.height > 0 ? row.height : 0;
  // A 24 point item in a 30 point row starts 3 points down, and max_h becomes 3 + 24 = 27. An item
  // taller than the row, or a row of height 0, starts at the top.
  p.y = row.start.y + (h > size.y ? (h - size.y) * 0.5f : 0.f);
  ImGui::SetCursorScreenPos(p);
  row.max_h = std::max(row.max_h, p.y - row.start.y + size.y);
  row.max_x = std::max(row.max_x, p.x + size.x);
  ++row.count;
}

Response allocate(ImVec2 size, Sense sense, ImGuiID id, bool enabled) {
  row_place(size);
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  const ImVec2 p = win->DC.CursorPos;
  const ImRect bb(p, ImVec2(p.x + size.x, p.y + size.y));
  ImGui::ItemSize(size);
  ImGui::ItemAdd(bb, id);
  return interact(id, bb.Min, bb.Max, sense, enabled);
}

Response allocate_at(ImVec2 pos, ImVec2 size, Sense sense, ImGuiID id, bool enabled) {
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  // Register the item without moving the layout cursor or its line.
  const ImVec2 keep = win->DC.CursorPos;
  // Growing the content extent by hand makes an auto-sized or scrolling window take the rectangle
  // into account, which ItemAdd alone does not do.
  win->DC.CursorMaxPos = ImMax(win->DC.CursorMaxPos, bb.Max);
  ImGui::ItemAdd(bb, id);
  win->DC.CursorPos = keep;
  return interact(id, bb.Min, bb.Max, sense, enabled);
}

void tooltip(const Response& r, std::string_view text) {
  if (!r.hovered || text.empty()) return;
  // Under the widget (over it near the bottom of the window), not at the pointer:
  // the buttons beside it in its row stay in sight and within reach.
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // On a display 1000 by 800, a widget starting at x 700 is past 600, so the tip is pinned by its
  // right edge and grows leftwards; one ending at y 750 gives 810 > 800, so the tip goes above.
  const bool right = r.min.x > display.x * 0.6f, up = r.max.y + 60 > display.y;
  ImGui::SetNextWindowPos(ImVec2(right ? r.max.x : r.min.x, up ? r.min.y - 4 : r.max.y + 4), ImGuiCond_Always,
                          ImVec2(right ? 1.0f : 0.0f, up ? 1.0f : 0.0f));
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
}

// ---------------------------------------------------------------- layout

float interact_height() { return ImGui::GetFrameHeight(); }
float available_width() { return ImGui::GetContentRegionAvail().x; }

void begin_row(float height) {
  Kit& k = kit();
  Row row;
  row.start = ImGui::GetCursorScreenPos();
  row.max_x = row.start.x;
  row.height = height;
  k.rows.push_back(row);
}

void end_row() {
  Kit& k = kit();
  if (k.rows.empty()) return;
  const Row row = k.rows.back();
  k.rows.pop_back();
  const float h = std::max(row.height, row.max_h);
  // The whole row then counts as one item of the surrounding layout.
  ImGui::SetCursorScreenPos(row.start);
  ImGui::ItemSize(ImVec2(row.max_x - row.start.x, h));
}

// Returns null for an unknown id unless create is set. Entries outlast the frame and stay until
// they are erased.
std::string* temp_text(ImGuiID id, bool create) {
  Kit& k = kit();
  auto it = k.texts.find(id);
  if (it != k.texts.end()) return &it->second;
  if (!create) return nullptr;
  return &k.texts[id];
}
void erase_temp_text(ImGuiID id) { kit().texts.erase(id); }
std::optional<double> temp_number(ImGuiID id) {
  Kit& k = kit();
  auto it = k.numbers.find(id);
  if (it == k.numbers.end()) return std::nullopt;
  return it->second;
}
void set_temp_number(ImGuiID id, double v) { kit().numbers[id] = v; }
void erase_temp_number(ImGuiID id) { kit().numbers.erase(id); }
namespace {
template <class M>
std::optional<typename M::mapped_type> find_temp(const M& m, ImGuiID id) {
  auto it = m.find(id);
  if (it == m.end()) return std::nullopt;
  return it->second;
}
}  // namespace
std::optional<std::pair<float, float>> temp_pair(ImGuiID id) { return find_temp(kit().pairs, id); }
void set_temp_pair(ImGuiID id, std::pair<float, float> v) { kit().pairs[id] = v; }
void erase_temp_pair(ImGuiID id) { kit().pairs.erase(id); }
std::optional<ImVec4> temp_rect(ImGuiID id) { return find_temp(kit().rects, id); }
void set_temp_rect(ImGuiID id, ImVec4 r) { kit().rects[id] = r; }
void erase_temp_rect(ImGuiID id) { kit().rects.erase(id); }

// ---------------------------------------------------------------- text

namespace {
ImFont* font_for(float size_pt, Family f) {
  ImFont* font = gui::fonts::get(size_pt, f);
  return font ? font : ImGui::GetFont();
}
std::string_view shown_part(std::string_view label) {
  const size_t hash = label.find("##");
  return hash == std::string_view::npos ? label : label.substr(0, hash);
}
}  // namespace

ImVec2 text_size(std::string_view text, float size_pt, Family f) {
  ImFont* font = font_for(size_pt, f);
  if (!font || text.empty()) return ImVec2(0, size_pt);
  return font->CalcTextSizeA(size_pt, 1e30f, 0.f, text.data(), text.data() + text.size());
}

bool value_slider(const char* id, float* v, float lo, float hi, const char* format, ImGuiSliderFlags flags,
                  float width, ImGuiID* item, bool* active) {
  // Room for the widest value the range gives, so the rail keeps its length.
  char a[64], b[64], now[64];
  // format has to take one double. The present value is measured too, as it may lie outside the
  // range.
  std::snprintf(a, sizeof a, format, double(lo));
  std::snprintf(b, sizeof b, format, double(hi));
  std::snprintf(now, sizeof now, format, double(*v));
  const float text_w = std::max({ImGui::CalcTextSize(a).x, ImGui::CalcTextSize(b).x, ImGui::CalcTextSize(now).x});
  const float gap = ImGui::GetStyle().ItemInnerSpacing.x;
  // With width 200, text 40 and gap 4 the rail gets 156. It is kept at 24 or more, even if that
  // exceeds width.
  ImGui::SetNextItemWidth(std::max(width - text_w - gap, 24.0f));
  const bool moved = ImGui::SliderFloat(id, v, lo, hi, "", flags);
  // Both queries refer to the last item, so they must come before the value's text is added.
  if (active) *active = ImGui::IsItemActive();
  if (item) *item = ImGui::GetItemID();
  std::snprintf(now, sizeof now, format, double(*v));
  ImGui::SameLine(0, gap);
  ImGui::TextUnformatted(now);
  return moved;
}

std::string one_line_fit(std::string_view text, float size_pt, float width, std::string_view tail, Family f) {
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    // The CR of a CR LF pair is dropped, so the pair gives one mark; a lone CR or LF gives one
    // each.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' || text[i] == '\r')
      line += "⏎";
    else
      line += text[i];
  }
  if (text_size(line + std::string(tail), size_pt, f).x <= width) return line + std::string(tail);
  // Drop whole characters from the end until the cut text, "…" and the tail fit.
  while (!line.empty()) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut steps back to its first
    // byte: for "é", C3 A9, it moves from A9 to C3 and both go.
    size_t cut = line.size() - 1;
    while (cut > 0 && (uint8_t(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    const std::string s = line + "…" + std::string(tail);
    if (text_size(s, size_pt, f).x <= width) return s;
  }
  // Reached when no character fits beside the tail; this result may be wider than width.
  return "…" + std::string(tail);
}

void paint_text(ImDrawList* dl, ImVec2 pos, float size_pt, ImU32 col, std::string_view text,
                Family f) {
  if (text.empty()) return;
  dl->AddText(font_for(size_pt, f), size_pt, pos, col, text.data(), text.data() + text.size());
}

void paint_text_centered(ImDrawList* dl, ImVec2 c, float size_pt, ImU32 col,
                         std::string_view text, Family f) {
  const ImVec2 ts = text_size(text, size_pt, f);
  paint_text(dl, ImVec2(c.x - ts.x * 0.5f, c.y - ts.y * 0.5f), size_pt, col, text, f);
}

void label(std::string_view text, float size_pt, ImU32 col, Family f) {
  const ImVec2 ts = text_size(text, size_pt, f);
  Response r = allocate(ts, Hover, 0);
  paint_text(ImGui::GetWindowDrawList(), r.min, size_pt, col, text, f);
}

// ---------------------------------------------------------------- buttons

Btn button(std::string_view label) {
  Btn b;
  b.label = label;
  return b;
}

Btn primary(std::string_view label) {
  Btn b;
  b.label = label;
  b.text_color = ON_FILL;
  // A set fill overrides the state fill, so hovering or pressing such a button changes only its
  // border.
  b.fill = ACCENT;
  b.min_size = ImVec2(96, 30);
  return b;
}

ImVec2 size_of(const Btn& b) {
  const ImVec2 ts = text_size(shown_part(b.label), b.text_pt);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  return ImVec2(std::max(b.min_size.x, ts.x + 2 * pad.x),
                std::max({b.min_size.y, ts.y + 2 * pad.y, interact_height()}));
}

namespace {
void paint_button(const Btn& b, const Response& r) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Visuals& v = visuals();
  const StateLook& look = !b.enabled ? v.inactive : r.held ? v.active : r.hovered ? v.hovered
                                                                                 : v.inactive;
  const float fade = b.enabled ? 1.f : 0.5f;
  // An explicit fill wins over selected, and the text colour below follows the same order.
  ImU32 fill = b.fill ? *b.fill : b.selected ? v.selection : look.fill;
  dl->AddRectFilled(r.min, r.max, with_alpha(fill, fade), look.rounding);
  if (look.border_width > 0)
    dl->AddRect(r.min, r.max, with_alpha(look.border, fade), look.rounding, 0, look.border_width);
  const ImU32 tc = b.text_color ? *b.text_color : b.selected && !b.fill ? ON_FILL : v.text;
  paint_text_centered(dl, r.center(), b.text_pt, with_alpha(tc, fade), shown_part(b.label));
}
}  // namespace

Response add(const Btn& b) {
  const ImVec2 sz = size_of(b);
  // The id comes from the whole label, "##" part included, so two buttons with the same visible
  // text can be told apart by their suffix.
  Response r = allocate(sz, b.enabled ? Click : Hover, ImGui::GetID(b.label.c_str()), b.enabled);
  paint_button(b, r);
  return r;
}

// Leaves the row's count and extents alone; a caller inside a row has to record the space itself,
// as bottom_bar does.
Response add_at(const Btn& b, ImVec2 pos) {
  const ImVec2 sz = size_of(b);
  Response r =
      allocate_at(pos, sz, b.enabled ? Click : Hover, ImGui::GetID(b.label.c_str()), b.enabled);
  paint_button(b, r);
  return r;
}

// ---------------------------------------------------------------- switch, prop, sep

std::optional<bool> switch_(std::string_view left, std::string_view right, bool side,
                            std::string_view tip) {
  Response r = allocate(ImVec2(168, 24), Click, auto_id("switch"));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(r.min, r.max, rgb(58, 58, 58), 6);
  const float mid = (r.min.x + r.max.x) * 0.5f;
  const ImVec2 kmin(side ? mid : r.min.x, r.min.y), kmax(side ? r.max.x : mid, r.max.y);
  dl->AddRectFilled(ImVec2(kmin.x + 2, kmin.y + 2), ImVec2(kmax.x - 2, kmax.y - 2),
                    SELECTION, 5);
  const float cy = (r.min.y + r.max.y) * 0.5f;
  // The unchosen side is 200 grey, not 180: in the light theme 180 gives 3.6:1 on the
  // switch's fill, 200 gives 4.6:1.
  const ImU32 on = ON_FILL, off = rgb(200, 200, 200);
  paint_text_centered(dl, ImVec2((r.min.x + mid) * 0.5f, cy), 12, side ? off : on, left);
  paint_text_centered(dl, ImVec2((mid + r.max.x) * 0.5f, cy), 12, side ? on : off, right);
  tooltip(r, tip);
  // The half is taken from the pointer, so a keyboard activation, which has none, returns nothing.
  // Clicking the half already chosen returns that same side again.
  if (r.clicked && r.pointer) return r.pointer->x >= mid;
  return std::nullopt;
}

void prop(std::string_view name, std::string_view value) {
  const float w = std::max(available_width(), 1.f), h = interact_height();
  Response r = allocate(ImVec2(w, h), Hover, 0);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 ns = text_size(name, 11.5f), vs = text_size(value, 11.5f);
  paint_text(dl, ImVec2(r.min.x, r.min.y + (h - ns.y) * 0.5f), 11.5f, rgb(175, 175, 175), name);
  paint_text(dl, ImVec2(r.max.x - vs.x, r.min.y + (h - vs.y) * 0.5f), 11.5f, rgb(225, 225, 225),
             value);
}

void sep() {
  Response r = allocate(ImVec2(11, 22), Hover, 0);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float x0 = r.min.x + 3;
  for (float dx : {0.5f, 2.5f, 4.5f})
    dl->AddLine(ImVec2(x0 + dx, r.min.y), ImVec2(x0 + dx, r.max.y), rgb(78, 78, 78), 1.0f);
}

// ---------------------------------------------------------------- links

bool open_url(std::string url) {
  // xdg-open takes a leading dash as an option; an empty text opens nothing.
  if (url.empty() || url.front() == '-') return false;
  // The handler runs in the background and its result is dropped, so true means that it was handed
  // over, not that anything opened.
  platform::background::spawn([u = std::move(url)] {
    platform::process::Options opt;
    opt.timeout_s = 30;
    (void)platform::process::run({"xdg-open", u}, opt);
  });
  return true;
}

void keep_inside_window() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  const ImVec2 lo = vp->WorkPos, hi(vp->WorkPos.x + vp->WorkSize.x, vp->WorkPos.y + vp->WorkSize.y);
  // The lower limit is applied last, so the top left wins. In a work area from 0 to 1200, a window
  // 400 wide at 900 moves to 800; one 1400 wide gets -200, then 0.
  const ImVec2 to(std::max(std::min(pos.x, hi.x - size.x), lo.x), std::max(std::min(pos.y, hi.y - size.y), lo.y));
  if (to.x != pos.x || to.y != pos.y) ImGui::SetWindowPos(to);
}

bool begin_window(const char* name, bool* open, ImGuiWindowFlags flags) {
  // Begin draws the title: whether it will show as active is known from the window
  // that has the focus now (a window appearing for the first time takes it).
  const ImGuiWindow* w = ImGui::FindWindowByName(name);
  const ImGuiWindow* focus = GImGui->NavWindow;
  const bool active = !w || (focus && focus->RootWindowForTitleBarHighlight == w->RootWindowForTitleBarHighlight);
  if (active) ImGui::PushStyleColor(ImGuiCol_Text, ON_FILL);
  const bool shown = ImGui::Begin(name, open, flags);
  if (active) ImGui::PopStyleColor();
  return shown;
}

bool begin_popup_modal(const char* name, ImGuiWindowFlags flags) {
  ImGui::PushStyleColor(ImGuiCol_Text, ON_FILL);
  const bool shown = ImGui::BeginPopupModal(name, nullptr, flags);
  ImGui::PopStyleColor();
  return shown;
}

bool selectable(const char* label, bool selected, ImGuiSelectableFlags flags, const ImVec2& size) {
  // Hover must be known before the item is drawn, so last frame's hovered id is used and the text
  // colour follows a hover one frame late.
  const bool on_fill = selected && GImGui->HoveredIdPreviousFrame != ImGui::GetID(label);
  if (on_fill) ImGui::PushStyleColor(ImGuiCol_Text, ON_FILL);
  const bool clicked = ImGui::Selectable(label, selected, flags, size);
  if (on_fill) ImGui::PopStyleColor();
  return clicked;
}

bool selectable(const char* label, bool* selected, ImGuiSelectableFlags flags, const ImVec2& size) {
  if (!selectable(label, *selected, flags, size)) return false;
  *selected = !*selected;
  return true;
}

bool open_folder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return !ec && open_url(dir);
}

Response hyperlink(std::string_view text, std::string_view url) {
  const float pt = ImGui::GetFontSize();
  const ImVec2 ts = text_size(text, pt);
  // The id is made from the text alone, so links with equal text in one ID scope need separate
  // scopes around them.
  Response r = allocate(ts, Click, ImGui::GetID(text.data(), text.data() + text.size()));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 col = rgb(90, 170, 255);
  paint_text(dl, r.min, pt, col, text);
  if (r.hovered) {
    dl->AddLine(ImVec2(r.min.x, r.max.y - 0.5f), ImVec2(r.max.x, r.max.y - 0.5f), col, 1.0f);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  tooltip(r, url);
  if (r.clicked) open_url(std::string(url));
  return r;
}

// ---------------------------------------------------------------- footer

std::pair<bool, bool> bottom_bar(const std::optional<Primary>& primary,
                                 const std::optional<std::string>& cancel,
                                 const std::function<void()>& extras) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 8);
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const float w = std::max(available_width(), 300.f);
  const float gap = ImGui::GetStyle().ItemSpacing.x;

  // The buttons are built and measured before the row opens, because begin_row needs the final
  // height to centre the extras in it.
  std::optional<Btn> pb, cb;
  if (primary) {
    pb = widgets::primary(i18n::tr(primary->label));
    pb->enabled = primary->enabled;
  }
  if (cancel) cb = button(i18n::tr(*cancel));
  float row_h = std::max(interact_height(), 30.f);
  if (pb) row_h = std::max(row_h, size_of(*pb).y);
  if (cb) row_h = std::max(row_h, size_of(*cb).y);

  begin_row(row_h);
  // extras must close any row it opens: the code below takes the last row on the stack for this
  // one.
  if (extras) extras();
  // The two standard buttons go right; when the extras reach further than that
  // leaves them, the row grows so that none covers another.
  float right_w = 0;
  if (pb) right_w += size_of(*pb).x;
  if (cb) right_w += size_of(*cb).x;
  if (pb && cb) right_w += gap;
  const float extras_end = kit().rows.back().max_x;
  // With p0.x 0, w 300, gap 6, extras ending at 150 and buttons of 96 and 90, reach is 150 + 6 +
  // 192 = 348. The primary button then spans 252 to 348 and cancel 156 to 246. Without extras or
  // buttons reach is 0 and w decides.
  const float reach = extras_end > p0.x && right_w > 0 ? extras_end + gap + right_w : 0;
  float x = std::max(p0.x + w, reach);
  const float right_edge = x;
  bool ok = false, no = false;
  if (pb) {
    const ImVec2 s = size_of(*pb);
    x -= s.x;
    ok = add_at(*pb, ImVec2(x, p0.y + (row_h - s.y) * 0.5f)).clicked && pb->enabled;
    x -= gap;
  }
  if (cb) {
    const ImVec2 s = size_of(*cb);
    x -= s.x;
    no = add_at(*cb, ImVec2(x, p0.y + (row_h - s.y) * 0.5f)).clicked;
  }
  // add_at does not update the row, so the buttons' extent is entered here before end_row turns it
  // into the size of one layout item.
  Row& row = kit().rows.back();
  row.max_x = std::max(row.max_x, right_edge);
  row.max_h = std::max(row.max_h, row_h);
  end_row();
  return {ok, no};
}

}  // namespace widgets
