// Painted glyphs: the concave polygon fill the toolkit lacks, the walk over the
// shared glyph descriptions, and the icon buttons of the bars.
#include <algorithm>
#include <cmath>

#include <imgui_internal.h>

#include "base/i18n.h"
#include "view/widgets.h"

namespace widgets {

// Fills a closed outline, concave or not, by triangulating it here and writing vertices and
// indices straight into the draw list. Fewer than three points or a fully transparent colour draws
// nothing.
void fill_polygon(ImDrawList* dl, const ImVec2* in, int count, ImU32 col) {
  if (count < 3 || (col & IM_COL32_A_MASK) == 0) return;
  std::vector<icons::Pt> pts(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) pts[size_t(i)] = {in[i].x, in[i].y};
  // The fringe below needs the points clockwise on screen.
  if (icons::signed_area2(pts) < 0) std::reverse(pts.begin(), pts.end());
  const auto tris = icons::triangulate(pts);
  // Leaving before any PrimReserve keeps the draw list untouched when the outline yields no
  // triangles.
  if (tris.empty()) return;
  // A white texel of the atlas lets the vertex colour through unchanged.
  const ImVec2 uv = dl->_Data->TexUvWhitePixel;
  const int n = count;

  if (!(dl->Flags & ImDrawListFlags_AntiAliasedFill)) {
    dl->PrimReserve(int(tris.size()) * 3, n);
    // Read only after PrimReserve, which can begin a new vertex offset and restart the current
    // index at zero.
    const ImDrawIdx base = ImDrawIdx(dl->_VtxCurrentIdx);
    for (int i = 0; i < n; ++i) {
      dl->_VtxWritePtr[0] = {ImVec2(pts[size_t(i)].x, pts[size_t(i)].y), uv, col};
      ++dl->_VtxWritePtr;
    }
    for (const auto& t : tris)
      for (uint16_t k : t) *dl->_IdxWritePtr++ = ImDrawIdx(base + k);
    // The vertices were written by hand, so the index must be advanced here or the next primitive
    // would point into this one.
    dl->_VtxCurrentIdx += unsigned(n);
    return;
  }

  // As the toolkit's own convex fill: inner points half a pixel inside carry the
  // colour, outer points half a pixel outside are transparent.
  const float aa = dl->_FringeScale;
  // Same colour with zero alpha, so the fringe fades in opacity without shifting in hue.
  const ImU32 col_trans = col & ~IM_COL32_A_MASK;
  std::vector<ImVec2> normals(static_cast<size_t>(n));
  // `i0` trails `i1` and starts at the last point, so the closing edge is included. normals[i0]
  // belongs to the edge from i0 to i1.
  for (int i0 = n - 1, i1 = 0; i1 < n; i0 = i1++) {
    float dx = pts[size_t(i1)].x - pts[size_t(i0)].x, dy = pts[size_t(i1)].y - pts[size_t(i0)].y;
    const float d2 = dx * dx + dy * dy;
    // Repeated points give a zero-length edge; its normal stays (0, 0) instead of dividing by
    // zero.
    if (d2 > 0) {
      const float inv = 1.0f / std::sqrt(d2);
      dx *= inv;
      dy *= inv;
    }
    // Points outward for clockwise points: a top edge running right, (1, 0), gives (0, -1), which
    // is up on screen.
    normals[size_t(i0)] = ImVec2(dy, -dx);
  }
  // Each edge adds a fringe quad of two triangles. A square takes 2 * 3 + 4 * 6 = 30 indices and 8
  // vertices.
  const int idx_count = int(tris.size()) * 3 + n * 6;
  dl->PrimReserve(idx_count, n * 2);
  const unsigned base = dl->_VtxCurrentIdx;
  for (int i0 = n - 1, i1 = 0; i1 < n; i0 = i1++) {
    const ImVec2 n0 = normals[size_t(i0)], n1 = normals[size_t(i1)];
    float dmx = (n0.x + n1.x) * 0.5f, dmy = (n0.y + n1.y) * 0.5f;
    float d2 = dmx * dmx + dmy * dmy;
    // Dividing the averaged normal by its squared length moves both adjoining edges by the same
    // distance. At a right angle, (0, -1) and (1, 0) average to (0.5, -0.5), d2 is 0.5, and the
    // result is (1, -1). Nearly opposite normals skip this, and the cap of 100 keeps sharp spikes
    // from shooting far out.
    if (d2 > 0.000001f) {
      float inv = 1.0f / d2;
      if (inv > 100.0f) inv = 100.0f;
      dmx *= inv;
      dmy *= inv;
    }
    dmx *= aa * 0.5f;
    dmy *= aa * 0.5f;
    const ImVec2 p(pts[size_t(i1)].x, pts[size_t(i1)].y);
    // Each point becomes a pair, inner vertex at the even offset and outer at the odd one; the
    // index loops below rely on this layout.
    dl->_VtxWritePtr[0] = {ImVec2(p.x - dmx, p.y - dmy), uv, col};
    dl->_VtxWritePtr[1] = {ImVec2(p.x + dmx, p.y + dmy), uv, col_trans};
    dl->_VtxWritePtr += 2;
  }
  // The body uses the inner vertices only, hence the doubled index.
  for (const auto& t : tris)
    for (uint16_t k : t) *dl->_IdxWritePtr++ = ImDrawIdx(base + unsigned(k) * 2);
  for (int i0 = n - 1, i1 = 0; i1 < n; i0 = i1++) {
    const unsigned a = base + unsigned(i0) * 2, b = base + unsigned(i1) * 2;
    *dl->_IdxWritePtr++ = ImDrawIdx(b);
    *dl->_IdxWritePtr++ = ImDrawIdx(a);
    *dl->_IdxWritePtr++ = ImDrawIdx(a + 1);
    *dl->_IdxWritePtr++ = ImDrawIdx(a + 1);
    *dl->_IdxWritePtr++ = ImDrawIdx(b + 1);
    *dl->_IdxWritePtr++ = ImDrawIdx(b);
  }
  dl->_VtxCurrentIdx += unsigned(n) * 2;
  // Indices reserved for triangles the clipper could not find stay unused.
  const int unused = idx_count - (int(tris.size()) * 3 + n * 6);
  if (unused > 0) dl->PrimUnreserve(unused, 0);
}

// Draws the commands in list order, so later shapes cover earlier ones. Coordinates are offsets
// from `c`, and `scale` applies to positions, line widths and radii alike.
void paint_shapes(ImDrawList* dl, ImVec2 c, float scale, const std::vector<icons::Cmd>& cmds, float alpha) {
  auto at = [&](icons::Pt p) { return ImVec2(c.x + p.x * scale, c.y + p.y * scale); };
  std::vector<ImVec2> pts;
  for (const icons::Cmd& m : cmds) {
    const ImU32 col = alpha >= 1 ? to_u32(m.color) : with_alpha(to_u32(m.color), alpha);
    const float w = m.width * scale;
    switch (m.kind) {
      case icons::Kind::Polyline:
        pts.clear();
        for (const auto& p : m.pts) pts.push_back(at(p));
        dl->AddPolyline(pts.data(), int(pts.size()), col, m.closed ? ImDrawFlags_Closed : 0, w);
        break;
      case icons::Kind::Polygon:
        pts.clear();
        for (const auto& p : m.pts) pts.push_back(at(p));
        fill_polygon(dl, pts.data(), int(pts.size()), col);
        break;
      case icons::Kind::Circle:
        if (m.fill)
          dl->AddCircleFilled(at(m.a), m.r * scale, col, 0);
        else
          dl->AddCircle(at(m.a), m.r * scale, col, 0, w);
        break;
      case icons::Kind::RoundRect: {
        const ImVec2 a = at(m.a), b = at(m.b);
        // The radius is held to half the shorter side: a 10 by 6 box asking for 5 gets 3.
        const float r = std::min({m.r * scale, std::fabs(b.x - a.x) * 0.5f, std::fabs(b.y - a.y) * 0.5f});
        if (m.fill)
          dl->AddRectFilled(a, b, col, r);
        else
          dl->AddRect(a, b, col, r, 0, w);
        break;
      }
    }
  }
}

namespace {

// Shapes scaled into points, with corner radii in whole points up to 255 as the
// logo and the file glyphs are specified for the toolkit.
std::vector<icons::Cmd> in_points(std::vector<icons::Cmd> cmds, float s) {
  for (icons::Cmd& m : cmds) {
    for (icons::Pt& p : m.pts) p = {p.x * s, p.y * s};
    m.a = {m.a.x * s, m.a.y * s};
    m.b = {m.b.x * s, m.b.y * s};
    m.width *= s;
    // Only rounded rectangles get whole radii: 1.3 at a scale of 2 becomes 3, while a circle keeps
    // 2.6.
    m.r = m.kind == icons::Kind::RoundRect ? std::min(std::round(m.r * s), 255.0f) : m.r * s;
  }
  return cmds;
}

}  // namespace

// The shapes are already requested at `size`, so the factor of 1 serves only to round the corner
// radii.
void wave_logo(ImDrawList* dl, ImVec2 center, float size) {
  paint_shapes(dl, center, 1.0f, in_points(icons::logo(size), 1.0f));
}

void file_icon(ImDrawList* dl, ImU32 color, uint8_t kind, ImVec2 center, float size) {
  const icons::Rgb c{uint8_t(color >> IM_COL32_R_SHIFT), uint8_t(color >> IM_COL32_G_SHIFT),
                     uint8_t(color >> IM_COL32_B_SHIFT)};
  // Rgb holds no alpha, so it travels separately and is applied to every shape while painting.
  const float alpha = float((color >> IM_COL32_A_SHIFT) & 0xff) / 255.0f;
  paint_shapes(dl, center, 1.0f, in_points(icons::file_glyph(kind, c), icons::file_unit(kind, size)), alpha);
}

Response icon_btn_sized(Icon icon, std::string_view tip, bool selected, bool enabled, float width) {
  const uint8_t num = uint8_t(icon);
  // The id mixes the icon with the untranslated tip, so it survives a change of language. Two
  // buttons with the same icon and tip in one id scope would share an id.
  const ImGuiID id = ImHashData(&num, 1, ImGui::GetID(tip.data(), tip.data() + tip.size()));
  // A disabled button still senses hovering, which keeps its tooltip working.
  Response r = allocate(ImVec2(width, 28), enabled ? Click : Hover, id, enabled);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (selected)
    dl->AddRectFilled(r.min, r.max, rgb(64, 84, 72), 5);
  else if (enabled && r.hovered)
    dl->AddRectFilled(r.min, r.max, rgb(66, 66, 66), 5);
  paint_shapes(dl, r.center(), 1.0f, icons::glyph(icon, selected, enabled));
  if (r.hovered && !tip.empty()) tooltip(r, i18n::tr(tip));
  // Callers can test the click flags without checking `enabled` themselves.
  if (!enabled) r.clicked = r.double_clicked = r.secondary_clicked = false;
  return r;
}

}  // namespace widgets
