// The texts a frame painted, read back from the glyph quads of its draw data, so
// a test can check what a user would read and where it sits. Spaces paint
// nothing, so runs are compared with spaces left out.
#pragma once
#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace drawn {

struct Run {
  std::string text;  // UTF-8, without spaces
  ImVec2 min{1e9f, 1e9f}, max{-1e9f, -1e9f};
  ImU32 col = 0;
  ImVec2 center() const { return {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f}; }
};

inline std::string squeeze(std::string_view s) {
  std::string o;
  for (char c : s)
    if (c != ' ') o += c;
  return o;
}

// Glyphs in painting order, joined into runs while they follow on one line.
inline std::vector<Run> runs(const ImDrawData* dd = ImGui::GetDrawData()) {
  std::map<std::array<float, 4>, const ImFontGlyph*> by_uv;
  for (const ImFont* f : ImGui::GetIO().Fonts->Fonts)
    for (const ImFontGlyph& g : f->Glyphs)
      if (g.Visible) by_uv[{g.U0, g.V0, g.U1, g.V1}] = &g;
  std::vector<Run> out;
  for (int l = 0; dd && l < dd->CmdListsCount; ++l) {
    const ImVector<ImDrawVert>& v = dd->CmdLists[l]->VtxBuffer;
    std::optional<ImVec2> last;  // right end and line top of the previous glyph
    for (int i = 0; i + 3 < v.Size;) {
      auto it = by_uv.find({v[i].uv.x, v[i].uv.y, v[i + 2].uv.x, v[i + 2].uv.y});
      if (it == by_uv.end() || v[i + 1].uv.x != v[i + 2].uv.x || v[i + 1].uv.y != v[i].uv.y) {
        ++i;
        last.reset();
        continue;
      }
      const ImVec2 a = v[i].pos, c = v[i + 2].pos;
      const float line = a.y - it->second->Y0;
      const bool joins = last && std::fabs(line - last->y) < 1 && a.x >= last->x - 4 && a.x - last->x < 8;
      if (!joins) out.push_back({});
      Run& r = out.back();
      const unsigned ch = it->second->Codepoint;
      char buf[5] = {};
      ImTextCharToUtf8(buf, ch);
      r.text += buf;
      r.min = ImVec2(std::min(r.min.x, a.x), std::min(r.min.y, a.y));
      r.max = ImVec2(std::max(r.max.x, c.x), std::max(r.max.y, c.y));
      r.col = v[i].col;
      last = ImVec2(c.x, line);
      i += 4;
    }
  }
  return out;
}

// The first run that holds `text` (spaces ignored).
inline std::optional<Run> find(std::string_view text, const std::vector<Run>& rs = runs()) {
  const std::string want = squeeze(text);
  for (const Run& r : rs)
    if (r.text.find(want) != std::string::npos) return r;
  return std::nullopt;
}

inline bool shows(std::string_view text) { return find(text).has_value(); }

}  // namespace drawn
