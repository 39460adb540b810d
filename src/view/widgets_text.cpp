// Long text from outside (release notes, logs, transcripts, error texts): wrapped
// into lines once, then drawn a line at a time and only the lines in view, so a
// text of any length neither overflows a draw list nor costs its length per frame.
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "base/text.h"
#include "gui/text_draw.h"
#include "view/widgets.h"
#include "view/widgets_kit.h"

namespace widgets {

namespace {

// A wrapped line never holds more bytes than this, whatever the width.
constexpr size_t MAX_LINE_BYTES = 2000;

struct Wrapped {
  ImGuiID id = 0;
  size_t hash = 0, bytes = 0;
  float width = 0, size = 0;
  ImFont* font = nullptr;
  int used = 0;
  float widest = 0;
  std::vector<TextLine> lines;
  std::vector<float> widths;  // of each line
  bool any_rtl = false;
  std::vector<bool> rtl;      // of each line: its paragraph reads right to left, from the right edge
  std::vector<bool> steered;  // of each line: it starts with a letter of the other direction
};

// A mark of the paragraph's direction before a line that starts with a letter of
// the other direction, so the line is ordered as part of its paragraph.
std::string_view steer(std::string_view line, bool rtl, std::string& buf) {
  buf = rtl ? "\u200F" : "\u200E";
  buf += line;
  return buf;
}

struct WrapCache {
  std::vector<Wrapped> entries;
};

const Wrapped& wrapped(ImGuiID id, std::string_view text, float width) {
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  const size_t hash = std::hash<std::string_view>{}(text);
  auto& cache = per_context<WrapCache>().entries;
  const int frame = ImGui::GetFrameCount();
  for (Wrapped& w : cache)
    if (w.id == id && w.hash == hash && w.bytes == text.size() && w.width == width && w.font == font &&
        w.size == size) {
      w.used = frame;
      return w;
    }
  // Entries of texts no longer drawn go; a few are enough for what one frame shows.
  std::erase_if(cache, [&](const Wrapped& w) { return w.id == id || frame - w.used > 2; });
  Wrapped w{id, hash, text.size(), width, size, font, frame, 0, wrap_lines(font, size, text, width), {}, false, {}, {}};
  // A wrapped line reads in its paragraph's direction (that of the paragraph's
  // first strong letter), whatever its own first word.
  size_t para = std::string_view::npos;
  bool para_rtl = false;
  std::string buf;
  for (const TextLine& l : w.lines) {
    const size_t nl = l.begin ? text.rfind('\n', l.begin - 1) : std::string_view::npos;
    const size_t starts = nl == std::string_view::npos ? 0 : nl + 1;
    if (starts != para) {
      para = starts;
      const size_t ends = text.find('\n', starts);
      para_rtl = gui::text::reads_right_to_left(
          text.substr(starts, ends == std::string_view::npos ? std::string_view::npos : ends - starts));
    }
    std::string_view line = text.substr(l.begin, l.end - l.begin);
    const bool steered = !line.empty() && gui::text::reads_right_to_left(line) != para_rtl;
    if (steered) line = steer(line, para_rtl, buf);
    w.widths.push_back(font->CalcTextSizeA(size, 1e30f, 0, line.data(), line.data() + line.size()).x);
    w.widest = std::max(w.widest, w.widths.back());
    w.rtl.push_back(para_rtl);
    w.steered.push_back(steered);
    w.any_rtl = w.any_rtl || para_rtl;
  }
  cache.push_back(std::move(w));
  return cache.back();
}

// Draws the visible lines of `w` at the cursor as one item.
void draw_lines(const Wrapped& w, std::string_view text) {
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  if (win->SkipItems) return;
  const float lh = ImGui::GetTextLineHeight();
  const ImVec2 pos = win->DC.CursorPos;
  // Lines that read right to left end at the wrap width's right edge.
  const float wide = w.any_rtl ? std::max(w.widest, w.width) : w.widest;
  const ImVec2 sz(wide, lh * float(w.lines.size()));
  const ImRect bb(pos, ImVec2(pos.x + sz.x, pos.y + sz.y));
  ImGui::ItemSize(sz);
  if (!ImGui::ItemAdd(bb, 0)) return;
  const ImRect clip = win->ClipRect;
  const size_t n = w.lines.size();
  const size_t first = size_t(std::clamp(std::floor((clip.Min.y - pos.y) / lh), 0.0f, float(n)));
  const size_t last = size_t(std::clamp(std::ceil((clip.Max.y - pos.y) / lh), 0.0f, float(n)));
  ImDrawList* dl = win->DrawList;
  const ImU32 col = ImGui::GetColorU32(ImGuiCol_Text);
  std::string buf;
  for (size_t i = first; i < last; i++) {
    const TextLine& l = w.lines[i];
    const ImVec2 at(w.rtl[i] ? pos.x + wide - w.widths[i] : pos.x, pos.y + lh * float(i));
    std::string_view line = text.substr(l.begin, l.end - l.begin);
    if (w.steered[i]) line = steer(line, w.rtl[i], buf);
    if (!line.empty()) dl->AddText(w.font, w.size, at, col, line.data(), line.data() + line.size());
    // As the toolkit's own text, it goes to the toolkit's log (copying a window's text).
    if (ImGui::GetCurrentContext()->LogEnabled) ImGui::LogRenderedText(&at, text.data() + l.begin, text.data() + l.end);
  }
}

}  // namespace

std::vector<TextLine> wrap_lines(ImFont* font, float size, std::string_view text, float width) {
  std::vector<TextLine> lines;
  const char* data = text.data();
  const float scale = size / font->FontSize;
  width = std::max(width, 1.0f);
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    const size_t para_end = nl == std::string_view::npos ? text.size() : nl;
    size_t s = pos;
    if (s == para_end) lines.push_back({s, s});
    while (s < para_end) {
      size_t brk = size_t(font->CalcWordWrapPositionA(scale, data + s, data + para_end, width) - data);
      if (brk - s > MAX_LINE_BYTES) brk = s + text::utf8_prefix(text.substr(s), MAX_LINE_BYTES).size();
      if (brk <= s) {  // not even one character fits: it gets a line of its own
        brk = s + 1;
        while (brk < para_end && (uint8_t(data[brk]) & 0xC0) == 0x80) brk++;
      }
      size_t end = brk;
      if (end < para_end) {
        while (end > s && (data[end - 1] == ' ' || data[end - 1] == '\t')) end--;
      } else if (end > s && data[end - 1] == '\r') {
        end--;
      }
      lines.push_back({s, end});
      s = brk;
      // As the toolkit does, a wrapped line does not begin with the blanks it broke at.
      while (s < para_end && (data[s] == ' ' || data[s] == '\t')) s++;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

void wrapped_text(std::string_view text, float wrap_width) {
  if (wrap_width <= 0) wrap_width = ImGui::GetContentRegionAvail().x;
  draw_lines(wrapped(auto_id("wrapped"), text, wrap_width), text);
}

void text_box(const char* id, std::string_view text, float width, float max_height, bool stick_to_end) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const ImGuiID key = ImGui::GetID(id);
  const float wrap = std::max(1.0f, width - st.ScrollbarSize);
  const Wrapped& w = wrapped(key, text, wrap);
  const float full = ImGui::GetTextLineHeight() * float(std::max<size_t>(1, w.lines.size()));
  const float h = std::min(max_height, full);
  // A short text takes only the width it needs (a right-to-left one, the whole
  // width: its lines end at the right edge).
  const float cw = std::min(width, (w.any_rtl ? wrap : w.widest) + (full > h ? st.ScrollbarSize : 0) + 1);
  if (ImGui::BeginChild(id, ImVec2(std::max(cw, 1.0f), h), false)) {
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1;
    draw_lines(wrapped(key, text, wrap), text);
    if (stick_to_end && at_bottom) ImGui::SetScrollHereY(1.0f);
  }
  ImGui::EndChild();
}

}  // namespace widgets
