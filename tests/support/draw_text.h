// Finds drawn text in the last frame's draw data by its glyph quads, so GUI tests
// can point at a widget by the words it shows.
#pragma once
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace draw_text {

// The codepoints of a UTF-8 text that draw a glyph (spaces draw none).
inline std::vector<ImWchar> visible(std::string_view s) {
  std::vector<ImWchar> out;
  const char* p = s.data();
  const char* end = s.data() + s.size();
  while (p < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    if (n <= 0) break;
    p += n;
    if (c != ' ' && c != 0xA0) out.push_back(ImWchar(c));
  }
  return out;
}

// Screen rectangles of every place `text` was drawn in the last frame, top first.
inline std::vector<ImRect> find_all(std::string_view text) {
  std::vector<ImRect> found;
  const std::vector<ImWchar> cs = visible(text);
  ImDrawData* dd = ImGui::GetDrawData();
  if (cs.empty() || !dd) return found;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  for (int l = 0; l < dd->CmdListsCount; ++l) {
    const ImVector<ImDrawVert>& v = dd->CmdLists[l]->VtxBuffer;
    for (ImFont* font : atlas->Fonts) {
      std::vector<const ImFontGlyph*> gs;
      for (ImWchar c : cs) gs.push_back(font->FindGlyphNoFallback(c));
      if (std::find(gs.begin(), gs.end(), nullptr) != gs.end()) continue;
      for (int i = 0; i + 4 * int(gs.size()) <= v.Size; ++i) {
        bool match = true;
        for (size_t k = 0; k < gs.size() && match; ++k) {
          const ImDrawVert& a = v[i + 4 * int(k)];
          const ImDrawVert& c = v[i + 4 * int(k) + 2];
          match = a.uv.x == gs[k]->U0 && a.uv.y == gs[k]->V0 && c.uv.x == gs[k]->U1 && c.uv.y == gs[k]->V1;
        }
        if (!match) continue;
        ImRect r(v[i].pos, v[i + 4 * int(gs.size()) - 2].pos);
        for (int k = 0; k < 4 * int(gs.size()); ++k) r.Add(v[i + k].pos);
        found.push_back(r);
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const ImRect& a, const ImRect& b) { return a.Min.y < b.Min.y; });
  return found;
}

}  // namespace draw_text
