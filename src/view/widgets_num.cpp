// The numeric box and the time field with their text forms.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "base/text.h"
#include "core/numeric.h"
#include "core/wave_time.h"
#include "view/widgets.h"
#include "view/widgets_kit.h"

namespace widgets {

namespace {

// Counts code points by skipping UTF-8 continuation bytes, so "°C" gives 2 although it takes three
// bytes.
size_t utf8_len(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A decimal number with an optional sign, as the whole text; from_chars takes no '+'.
template <typename F>
std::optional<F> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Only plain decimals: no second sign, no "inf", "nan" or hexadecimal forms.
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '.'))
    return std::nullopt;
  F v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be consumed: "1.2.3" stops at the second point and is refused, and a lone
  // "." matches nothing.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity, too small zero, as a correctly rounded parse would give.
    const std::string_view whole = s.substr(0, s.find_first_of(".eE"));
    const bool big = whole.find_first_not_of('0') != std::string_view::npos;
    v = big ? std::numeric_limits<F>::infinity() : F(0);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

}  // namespace

// ---------------------------------------------------------------- numeric box

std::string num_text(float v, unsigned decimals) {
  std::string s = fmt::format("{:.{}f}", v, decimals);
  // Trailing zeros go only when there is a fraction: 2.50 becomes "2.5" and 3.00 becomes "3", but
  // "100" at zero decimals keeps its zeros.
  if (decimals > 0 && s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

// Keeps digits, signs and points, with a comma read as a point, so "12,5 dB" gives 12.5. A grouped
// number such as "1,234.5" ends up with two points and gives no value.
std::optional<float> parse_num(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (c == ',') c = '.';
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') kept += c;
  }
  return parse_decimal<float>(kept);
}

// Typed text lives in the kit's temporary store while the field is active, and `*value` changes
// only when editing ends or the wheel turns. Returns true in the frame in which the value was
// changed.
bool num_box(float* value, float min, float max, unsigned decimals, std::string_view unit,
             float width) {
  ImGuiContext& g = *GImGui;
  const ImGuiID id = auto_id("num_box");
  ImGui::PushID(int(id));
  const ImGuiID field_id = ImGui::GetID("##num");
  const std::string shown = num_text(*value, decimals);
  std::string* kept = temp_text(id, false);
  // While the field has the focus the user's own text is shown; otherwise the formatted value, so
  // outside changes appear at once.
  std::string buf = (g.ActiveId == field_id && kept) ? *kept : shown;

  const std::string_view unit_t = text::trim(unit);
  // The unit's room is estimated at 8 points per character plus 8: "dB" takes 24, leaving 76 of a
  // width of 100 for the field.
  const float unit_w = unit_t.empty() ? 0.f : 8.f * float(utf8_len(unit_t)) + 8.f;
  const float field_w = std::max(width - unit_w, 40.f);
  const float field_h = 28;
  const float row_h = std::max(interact_height(), field_h);

  const float total_w = std::max(width, field_w + (unit_w > 0 ? 4.f : 0.f));
  // Must come before the cursor is read, as it may move it to the item's place in the row.
  row_place(ImVec2(total_w, row_h));
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  // The field centres its text through its inner margin.
  const float tw = ImGui::CalcTextSize(buf.c_str()).x;
  const float pad_x = std::max(4.f, std::floor((field_w - tw) * 0.5f) - 1.f);
  const float pad_y = std::max(0.f, (field_h - ImGui::GetFontSize()) * 0.5f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(pad_x, pad_y));
  ImGui::SetCursorScreenPos(ImVec2(p0.x, p0.y + (row_h - field_h) * 0.5f));
  ImGui::SetNextItemWidth(field_w);
  ImGui::InputText("##num", &buf, ImGuiInputTextFlags_AutoSelectAll);
  ImGui::PopStyleVar();
  // These queries refer to the last item submitted, so they have to stay ahead of any other
  // widget.
  const bool gained = ImGui::IsItemActivated();
  const bool active = ImGui::IsItemActive();
  const bool lost = ImGui::IsItemDeactivated();
  const bool hovered = ImGui::IsItemHovered();

  bool changed = false;
  if (gained) *temp_text(id, true) = shown;
  if (active) *temp_text(id, true) = buf;
  if (lost) {
    // Text that does not parse is dropped and the old value stays.
    if (auto v = parse_num(buf)) {
      const float nv = num::clamp_nan(*v, min, max);
      // Written as a negated test so that a NaN difference counts as a change, while a tiny
      // rounding difference does not.
      if (!(std::fabs(nv - *value) <= 1.1920929e-7f)) {
        *value = nv;
        changed = true;
      }
    }
    erase_temp_text(id);
  }
  // The wheel is ignored during typing, so it cannot alter the value under an unfinished edit.
  if (hovered && !active) {
    // Claims the wheel for this item, so the window around it does not scroll as well.
    ImGui::SetItemUsingMouseWheel();
    const float wheel = g.IO.MouseWheel;
    if (wheel != 0) {
      // Two or more decimals share the step of 0.01. Only the wheel's direction counts, giving one
      // step per frame.
      const float step = decimals == 0 ? 1.f : decimals == 1 ? 0.1f : 0.01f;
      *value = num::clamp_nan(wheel > 0 ? *value + step : *value - step, min, max);
      changed = true;
    }
  }
  if (!unit_t.empty()) {
    const float pt = ImGui::GetFontSize();
    const ImVec2 ts = text_size(unit_t, pt);
    paint_text(ImGui::GetWindowDrawList(), ImVec2(p0.x + field_w + 4, p0.y + (row_h - ts.y) * 0.5f),
               pt, visuals().text, unit_t);
  }
  // The field was placed by hand; the whole box is one item of the layout.
  ImGui::SetCursorScreenPos(p0);
  ImGui::ItemSize(ImVec2(total_w, row_h));
  ImGui::PopID();
  return changed;
}

// ---------------------------------------------------------------- time

std::optional<double> parse_time(std::string_view text) {
  // Fields are folded from the left in base 60: "1:02:03.5" goes 1, 62, 3723.5. An empty field, as
  // in "1:", makes the whole text invalid.
  text = text::trim(text);
  double total = 0;
  size_t pos = 0;
  while (true) {
    const size_t colon = text.find(':', pos);
    std::string field(text::trim(text.substr(pos, colon == std::string_view::npos ? text.npos : colon - pos)));
    std::replace(field.begin(), field.end(), ',', '.');
    const auto v = parse_decimal<double>(field);
    // parse_decimal can return infinity for oversized numbers, which is no usable time.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    total = total * 60 + *v;
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (!std::isfinite(total)) return std::nullopt;
  return total;
}

// Works in two modes, chosen by whether a temporary text exists for the id: a draggable label, or
// a text field after a click. The value stays within 0 and `max` when changed in either mode.
Response time_field(double* value, double max, float width) {
  const ImGuiID id = auto_id("time_field");
  const std::string shown = wave::fmt_time(*value);
  const ImGuiStyle& st = ImGui::GetStyle();
  const float h = interact_height();
  const float w = width > 0 ? width : ImGui::CalcTextSize(shown.c_str()).x + 2 * st.FramePadding.x;
  // A NaN or negative limit becomes 0, since std::clamp requires the lower bound not to exceed the
  // upper.
  const double hi = std::isnan(max) ? 0.0 : std::max(max, 0.0);

  if (std::string* kept = temp_text(id, false)) {
    // Typing: the text is parsed once editing ends.
    row_place(ImVec2(w, h));
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    ImGui::PushID(int(id));
    // Phase 0 asks for the focus, 2 and 4 wait for it, and 1 means the field has been active.
    // Without focus it runs 0, 2, 4 and then closes, so a field that never activates cannot stay
    // open.
    const double phase = temp_number(id).value_or(0);
    // The field takes the focus in the frame after it is asked to.
    if (phase == 0) ImGui::SetKeyboardFocusHere(0);
    ImGui::SetNextItemWidth(w);
    ImGui::InputText("##time", kept, ImGuiInputTextFlags_AutoSelectAll);
    const bool active = ImGui::IsItemActive();
    Response r;
    r.id = ImGui::GetItemID();
    r.min = ImGui::GetItemRectMin();
    r.max = ImGui::GetItemRectMax();
    r.hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    if (active) {
      set_temp_number(id, 1);
    } else if (phase == 1 || phase >= 4) {
      // Editing ended (or the field never got the focus).
      const std::string text = *kept;
      // The text is copied out first because `kept` points at the entry erased here.
      erase_temp_text(id);
      erase_temp_number(id);
      // Text left as it was is not parsed, so opening and closing the field cannot replace the
      // exact value with its formatted form.
      const auto v = (phase == 1 && text != shown) ? parse_time(text) : std::nullopt;
      if (v) {
        const double nv = std::clamp(*v, 0.0, hi);
        if (nv != *value) {
          *value = nv;
          r.changed = true;
        }
      }
    } else {
      set_temp_number(id, phase + 2);  // 2, 4: waiting for the focus
    }
    ImGui::SetCursorScreenPos(p0);
    ImGui::ItemSize(ImVec2(w, h));
    return r;
  }

  Response r = allocate(ImVec2(w, h), ClickAndDrag, id);
  if (r.dragged && r.drag_delta.x != 0) {
    // Each point of horizontal movement adds 0.01, so 50 points to the right add 0.5.
    const double nv = std::clamp(*value + double(r.drag_delta.x) * 0.01, 0.0, hi);
    // Dragging on against a limit leaves the value equal and reports no change.
    if (nv != *value) {
      *value = nv;
      r.changed = true;
    }
  }
  if (r.hovered || r.dragged) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  const Visuals& v = visuals();
  const StateLook& look = r.held ? v.active : r.hovered ? v.hovered : v.inactive;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(r.min, r.max, look.fill, look.rounding);
  if (look.border_width > 0) dl->AddRect(r.min, r.max, look.border, look.rounding, 0, look.border_width);
  // Formatted again because the drag above may have changed the value since `shown` was made.
  const std::string now = wave::fmt_time(*value);
  paint_text_centered(dl, r.center(), ImGui::GetFontSize(), v.text, now);

  if (r.clicked) {
    // Switch to typing from the next frame, with the whole text selected.
    *temp_text(id, true) = now;
    // Phase 0 makes the next frame's text field ask for the focus.
    set_temp_number(id, 0);
  }
  return r;
}

}  // namespace widgets
