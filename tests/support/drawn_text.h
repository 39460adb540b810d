// The texts a frame painted, read back from the glyph quads of its draw data, so
// a test can check what a user would read and where it sits, or point at a widget
// by the words it shows. Spaces paint nothing, so texts are compared with spaces
// left out.
#pragma once
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drawn {

// One painted glyph: its font and character, its quad, and the line box of the
// font at the size it was drawn.
struct Glyph {
  const ImFont* font = nullptr;
  unsigned code = 0;
  ImRect quad;
  float top = 0, size = 0;
  ImU32 col = 0;
  int list = 0;          // the draw list it is in
  int vtx = 0;           // its first vertex in that list
  bool follows = false;  // its quad comes right after the previous glyph's
};

// Every glyph quad of the draw data, in painting order.
inline std::vector<Glyph> glyphs(const ImDrawData* dd = ImGui::GetDrawData()) {
  struct Found {
    const ImFont* font;
    const ImFontGlyph* glyph;
  };
  std::map<std::array<float, 4>, Found> by_uv;
  for (const ImFont* f : ImGui::GetIO().Fonts->Fonts)
    for (const ImFontGlyph& g : f->Glyphs)
      if (g.Visible) by_uv[{g.U0, g.V0, g.U1, g.V1}] = {f, &g};
  std::vector<Glyph> out;
  for (int l = 0; dd && l < dd->CmdListsCount; ++l) {
    const ImVector<ImDrawVert>& v = dd->CmdLists[l]->VtxBuffer;
    bool follows = false;
    for (int i = 0; i + 3 < v.Size;) {
      auto it = by_uv.find({v[i].uv.x, v[i].uv.y, v[i + 2].uv.x, v[i + 2].uv.y});
      if (it == by_uv.end() || v[i + 1].uv.x != v[i + 2].uv.x || v[i + 1].uv.y != v[i].uv.y) {
        ++i;
        follows = false;
        continue;
      }
      const ImFontGlyph& g = *it->second.glyph;
      Glyph o;
      o.font = it->second.font;
      o.code = g.Codepoint;
      o.quad = ImRect(v[i].pos, v[i + 2].pos);
      for (int k = 0; k < 4; ++k) o.quad.Add(v[i + k].pos);
      // Glyphs drawn at another size than baked are scaled by the toolkit.
      const float scale = g.X1 > g.X0 ? (v[i + 2].pos.x - v[i].pos.x) / (g.X1 - g.X0) : 1.0f;
      o.top = v[i].pos.y - g.Y0 * scale;
      o.size = o.font->FontSize * scale;
      o.col = v[i].col;
      o.list = l;
      o.vtx = i;
      o.follows = follows;
      out.push_back(o);
      follows = true;
      i += 4;
    }
  }
  return out;
}

struct Run {
  const ImFont* font = nullptr;  // of its first glyph
  std::string text;              // UTF-8, without spaces
  ImVec2 min{1e9f, 1e9f}, max{-1e9f, -1e9f};  // the glyph quads
  float top = 1e9f, bottom = -1e9f;           // the line box
  ImU32 col = 0;                              // of its last glyph
  int list = 0, last_vtx = 0;                 // where its last glyph was painted
  ImVec2 center() const { return {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f}; }
  float cy() const { return (top + bottom) * 0.5f; }

  void add(const Glyph& g) {
    if (text.empty()) font = g.font;
    char buf[5] = {};
    ImTextCharToUtf8(buf, g.code);
    text += buf;
    min = ImVec2(std::min(min.x, g.quad.Min.x), std::min(min.y, g.quad.Min.y));
    max = ImVec2(std::max(max.x, g.quad.Max.x), std::max(max.y, g.quad.Max.y));
    top = std::min(top, g.top);
    bottom = std::max(bottom, g.top + g.size);
    col = g.col;
    list = g.list;
    last_vtx = g.vtx;
  }
};

inline std::string squeeze(std::string_view s) {
  std::string o;
  for (char c : s)
    if (c != ' ') o += c;
  return o;
}

// Glyphs joined into runs while they follow on one line, as a user reads them.
inline std::vector<Run> runs(const ImDrawData* dd = ImGui::GetDrawData()) {
  std::vector<Run> out;
  const Glyph* last = nullptr;
  for (const Glyph& g : glyphs(dd)) {
    const bool joins = g.follows && last && std::fabs(g.top - last->top) < 1 && g.quad.Min.x >= last->quad.Max.x - 4 &&
                       g.quad.Min.x - last->quad.Max.x < 8;
    if (!joins) out.push_back({});
    out.back().add(g);
    last = &g;
  }
  return out;
}

// Glyphs joined into runs as one call drew them: one font and colour, each glyph
// right of the previous one (kerning may overlap them a little) and near it, on
// its line.
inline std::vector<Run> calls(const ImDrawData* dd = ImGui::GetDrawData()) {
  std::vector<Run> out;
  const Glyph* last = nullptr;
  for (const Glyph& g : glyphs(dd)) {
    const bool joins = last && g.list == last->list && g.font == last->font && g.col == last->col && g.quad.Min.x > last->quad.Min.x &&
                       g.quad.Min.x <= last->quad.Max.x + g.size * 2 && std::fabs(g.top - out.back().top) <= g.size * 0.5f;
    if (!joins) out.push_back({});
    out.back().add(g);
    last = &g;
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

// True when a plain opaque fill (a triangle of the atlas's white texel) painted
// after the run, in its list, lies over the run's centre: the text is hidden.
inline bool painted_over(const Run& r, const ImDrawData* dd = ImGui::GetDrawData()) {
  if (!dd || r.list >= dd->CmdListsCount) return false;
  const ImDrawList* list = dd->CmdLists[r.list];
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel, c = r.center();
  auto side = [](ImVec2 a, ImVec2 b, ImVec2 p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); };
  for (const ImDrawCmd& cmd : list->CmdBuffer) {
    if (cmd.UserCallback) continue;
    for (unsigned e = cmd.IdxOffset; e + 2 < cmd.IdxOffset + cmd.ElemCount; e += 3) {
      const ImDrawVert* v[3];
      bool fill = true;
      for (int k = 0; k < 3; ++k) {
        const unsigned at = cmd.VtxOffset + list->IdxBuffer[int(e) + k];
        v[k] = &list->VtxBuffer[int(at)];
        fill = fill && int(at) > r.last_vtx && v[k]->uv.x == white.x && v[k]->uv.y == white.y &&
               (v[k]->col >> IM_COL32_A_SHIFT & 0xFF) == 255;
      }
      if (!fill) continue;
      const float d0 = side(v[0]->pos, v[1]->pos, c), d1 = side(v[1]->pos, v[2]->pos, c),
                  d2 = side(v[2]->pos, v[0]->pos, c);
      if ((d0 >= 0 && d1 >= 0 && d2 >= 0) || (d0 <= 0 && d1 <= 0 && d2 <= 0)) return true;
    }
  }
  return false;
}

// Screen rectangles of every place `text` was drawn, top first: the glyphs of its
// visible characters painted one after another in one font.
inline std::vector<ImRect> find_all(std::string_view text, const std::vector<Glyph>& gs = glyphs()) {
  std::vector<unsigned> want;
  for (const char *p = text.data(), *end = text.data() + text.size(); p < end;) {
    unsigned c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    if (n <= 0) break;
    p += n;
    if (c != ' ' && c != 0xA0) want.push_back(c);
  }
  std::vector<ImRect> found;
  for (size_t i = 0; !want.empty() && i + want.size() <= gs.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < want.size() && match; ++k)
      match = gs[i + k].code == want[k] && gs[i + k].font == gs[i].font && (k == 0 || gs[i + k].follows);
    if (!match) continue;
    ImRect r = gs[i].quad;
    for (size_t k = 1; k < want.size(); ++k) r.Add(gs[i + k].quad);
    found.push_back(r);
  }
  std::stable_sort(found.begin(), found.end(), [](const ImRect& a, const ImRect& b) { return a.Min.y < b.Min.y; });
  return found;
}

}  // namespace drawn
