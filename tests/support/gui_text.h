// Reads back the text a frame drew: every glyph quad of the draw data matched to
// the font and character it came from in the atlas, gathered into runs (the
// glyphs of one call, in drawing order). Blanks draw nothing, so runs hold the
// visible characters only.
#pragma once
#include <imgui.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace gui_text {

struct Run {
  const ImFont* font = nullptr;
  std::string text;  // UTF-8, without blanks
  ImVec2 min{1e9f, 1e9f}, max{-1e9f, -1e9f};
  ImU32 col = 0;
  float cy() const { return (min.y + max.y) * 0.5f; }
};

inline void append_utf8(std::string& s, unsigned c) {
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
}

// The runs of the last rendered frame.
inline std::vector<Run> runs(const ImDrawData* dd = ImGui::GetDrawData()) {
  struct Found {
    const ImFont* font;
    const ImFontGlyph* glyph;
  };
  std::map<std::pair<float, float>, Found> by_uv;
  for (const ImFont* f : ImGui::GetIO().Fonts->Fonts)
    for (const ImFontGlyph& g : f->Glyphs)
      if (g.Visible) by_uv[{g.U0, g.V0}] = {f, &g};
  std::vector<Run> out;
  for (int l = 0; l < dd->CmdListsCount; ++l) {
    const ImVector<ImDrawVert>& v = dd->CmdLists[l]->VtxBuffer;
    Run cur;
    float prev_left = -1e9f, prev_right = -1e9f;
    auto flush = [&] {
      if (!cur.text.empty()) out.push_back(cur);
      cur = Run{};
    };
    for (int i = 0; i + 3 < v.Size; ++i) {
      auto it = by_uv.find({v[i].uv.x, v[i].uv.y});
      const bool quad = it != by_uv.end() && v[i + 1].uv.x == it->second.glyph->U1 &&
                        v[i + 2].uv.y == it->second.glyph->V1;
      if (!quad) continue;
      const Found& f = it->second;
      const ImFontGlyph& g = *f.glyph;
      // Glyphs drawn at another size than baked are scaled by the toolkit.
      const float scale = g.X1 > g.X0 ? (v[i + 2].pos.x - v[i].pos.x) / (g.X1 - g.X0) : 1.0f;
      const float top = v[i].pos.y - g.Y0 * scale, size = f.font->FontSize * scale;
      // A new call: another font or colour, or a glyph that starts left of the
      // previous one (kerning may overlap them a little), far to its right or
      // on another line.
      const bool apart = cur.text.empty() || v[i].pos.x <= prev_left || v[i].pos.x > prev_right + size * 2 ||
                         std::fabs(top - cur.min.y) > size * 0.5f;
      if (cur.font != f.font || cur.col != v[i].col || apart) flush();
      cur.font = f.font;
      cur.col = v[i].col;
      append_utf8(cur.text, g.Codepoint);
      cur.min = ImVec2(std::min(cur.min.x, v[i].pos.x), std::min(cur.min.y, top));
      cur.max = ImVec2(std::max(cur.max.x, v[i + 2].pos.x), std::max(cur.max.y, top + size));
      prev_left = v[i].pos.x;
      prev_right = v[i + 2].pos.x;
      i += 3;
    }
    flush();
  }
  return out;
}

// `s` without blanks, as runs hold it.
inline std::string squeeze(std::string_view s) {
  std::string r;
  for (char c : s)
    if (c != ' ') r += c;
  return r;
}

}  // namespace gui_text
