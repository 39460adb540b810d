// The interface fonts baked on several threads: the merged atlas must hold the
// same fonts, glyphs and glyph pictures as one baked alone.
#include "gui/fonts.h"

#include <cmath>

#include <gtest/gtest.h>
#include <imgui.h>

namespace {

namespace fonts = gui::fonts;

// A borrowed view of an atlas texture with one byte per texel, stored row by row. The atlas keeps
// ownership of the pixels, so a view must not outlive its atlas or a rebuild of it.
struct Tex {
  const unsigned char* px;
  int w, h;
  int at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }
};

Tex tex_of(ImFontAtlas& a) {
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  a.GetTexDataAsAlpha8(&px, &w, &h);
  return {px, w, h};
}

// The texel a texture coordinate starts at; fails unless it lies exactly on one.
::testing::AssertionResult texel(float uv, int size, int& out) {
  // An edge at texel k is stored as k / size, so multiplying by size must give back a whole
  // number. With a size of 512, texel 37 is 0.072265625, which multiplies back to exactly 37. The
  // comparison below has no tolerance, so a coordinate rescaled wrongly in a merge is reported
  // instead of rounded away.
  const float t = uv * float(size);
  out = int(std::lround(t));
  if (float(out) != t) return ::testing::AssertionFailure() << uv << " is not on a texel of " << size;
  return ::testing::AssertionSuccess();
}

// The same place and pixels, each read from its own atlas's texture.
::testing::AssertionResult same_glyph(const ImFontGlyph& x, const Tex& a, const ImFontGlyph& y, const Tex& b) {
  auto fail = [&] { return ::testing::AssertionFailure() << "glyph U+" << std::hex << x.Codepoint << ": "; };
  if (x.X0 != y.X0 || x.Y0 != y.Y0 || x.X1 != y.X1 || x.Y1 != y.Y1) return fail() << "placed elsewhere";
  int ax0, ay0, ax1, ay1, bx0, by0, bx1, by1;
  // The braced list runs all eight calls before the loop body starts, so every corner is set by
  // the time one is used, and the first bad coordinate ends the comparison.
  for (auto r : {texel(x.U0, a.w, ax0), texel(x.V0, a.h, ay0), texel(x.U1, a.w, ax1), texel(x.V1, a.h, ay1),
                 texel(y.U0, b.w, bx0), texel(y.V0, b.h, by0), texel(y.U1, b.w, bx1), texel(y.V1, b.h, by1)})
    if (!r) return fail() << r.message();
  // Only the extents are compared, not the positions: the two atlases may pack the same glyph in
  // different places.
  if (ax1 - ax0 != bx1 - bx0 || ay1 - ay0 != by1 - by0) return fail() << "another size in the texture";
  for (int r = 0; r < ay1 - ay0; ++r)
    for (int c = 0; c < ax1 - ax0; ++c)
      if (a.at(ax0 + c, ay0 + r) != b.at(bx0 + c, by0 + r)) return fail() << "pixel " << c << "," << r << " differs";
  return ::testing::AssertionSuccess();
}

TEST(Fonts, ThreadedBakingMatchesOneAtlas) {
  for (float ppp : {1.0f, 2.0f}) {
    SCOPED_TRACE(ppp);
    ImFontAtlas one, many;
    ASSERT_TRUE(fonts::build(one, ppp, 1).ok());
    ASSERT_TRUE(fonts::build(many, ppp, 4).ok());
    const Tex a = tex_of(one), b = tex_of(many);
    ASSERT_TRUE(a.px && b.px);
    // A power of two shares no bit with the number below it: 1024 & 1023 is 0, while 768 & 767 is
    // 512.
    EXPECT_EQ(b.h & (b.h - 1), 0) << "height " << b.h << " is not a power of two";
    EXPECT_LE(b.h, 2 * a.h);
    ASSERT_EQ(one.Fonts.Size, many.Fonts.Size);
    for (int i = 0; i < one.Fonts.Size; ++i) {
      const ImFont& fa = *one.Fonts[i];
      const ImFont& fb = *many.Fonts[i];
      // A font's back pointers must lead into the merged atlas, not to another one it was baked
      // in. The second check also expects one config per font, in font order.
      ASSERT_EQ(fb.ContainerAtlas, &many);
      ASSERT_EQ(fb.ConfigData, &many.ConfigData[i]);
      ASSERT_EQ(fa.FontSize, fb.FontSize) << "font " << i;
      ASSERT_EQ(fa.Ascent, fb.Ascent);
      ASSERT_EQ(fa.Descent, fb.Descent);
      ASSERT_EQ(fa.Glyphs.Size, fb.Glyphs.Size) << "font " << i;
      // Glyphs are paired by index, so the threaded bake must also keep their order.
      for (int g = 0; g < fa.Glyphs.Size; ++g) {
        const ImFontGlyph& x = fa.Glyphs[g];
        const ImFontGlyph& y = fb.Glyphs[g];
        ASSERT_EQ(x.Codepoint, y.Codepoint);
        ASSERT_EQ(x.AdvanceX, y.AdvanceX);
        ASSERT_TRUE(same_glyph(x, a, y, b)) << "font " << i;
      }
    }
    // The white pixel the shapes are filled with, and the line strips' rows.
    int wx, wy;
    // ImGui stores the centre of the white texel, so half a texel is taken off to reach its edge.
    // At width 512, texel 3 is stored as 3.5 / 512 and becomes 3 / 512.
    ASSERT_TRUE(texel(many.TexUvWhitePixel.x - 0.5f / float(b.w), b.w, wx));
    ASSERT_TRUE(texel(many.TexUvWhitePixel.y - 0.5f / float(b.h), b.h, wy));
    EXPECT_EQ(b.at(wx, wy), 255);
    // The heights may differ, so each v is scaled to a row in its own texture before comparing.
    // Entry 0, the line of no width, is left out.
    for (int n = 1; n < 8; ++n) {
      const ImVec4 la = one.TexUvLines[n], lb = many.TexUvLines[n];
      EXPECT_FLOAT_EQ(la.y * float(a.h), lb.y * float(b.h));
    }
  }
}

// The sizes left out of the first bake are baked between frames: every size
// must then hold the glyphs, metrics and pictures a whole bake gives it, and a
// frame that drew one of them before is told so.
TEST(Fonts, SizesBakedAfterTheFirstFrameMatchAWholeBake) {
  for (float ppp : {1.0f, 2.0f}) {
    SCOPED_TRACE(ppp);
    ImFontAtlas whole, first;
    ASSERT_TRUE(fonts::build(whole, ppp).ok());
    ASSERT_TRUE(fonts::build(first, ppp, 0, true).ok());
    ASSERT_EQ(first.Fonts.Size, whole.Fonts.Size);
    // A shorter texture shows that sizes really were left out; otherwise the rest of the test
    // would prove nothing.
    EXPECT_LT(tex_of(first).h, tex_of(whole).h);
    // The context borrows the atlas passed to it, so destroying the context leaves the atlas to
    // its own destructor. The context has to go first, at the end of each pass.
    ImGuiContext* ctx = ImGui::CreateContext(&first);
    fonts::adopt(ppp);
    (void)fonts::drew_unbaked();
    ASSERT_NE(fonts::get(fonts::BODY), nullptr);
    EXPECT_FALSE(fonts::drew_unbaked());
    // Looking up a size not yet baked still gives a font, though one without glyphs, and the
    // lookup alone raises the flag: no frame is drawn in this test.
    ImFont* heading = fonts::get(42, fonts::Family::Bold);
    ASSERT_NE(heading, nullptr);
    EXPECT_TRUE(fonts::drew_unbaked());
    EXPECT_EQ(heading->FindGlyphNoFallback('A'), nullptr);
    EXPECT_TRUE(fonts::wants_update(first));

    ASSERT_TRUE(fonts::update(first, ppp));
    fonts::adopt(ppp);
    EXPECT_FALSE(fonts::wants_update(first));
    // The update fills the font in place, so a pointer fetched before it remains good.
    EXPECT_EQ(fonts::get(42, fonts::Family::Bold), heading);
    EXPECT_FALSE(fonts::drew_unbaked());
    const Tex a = tex_of(whole), b = tex_of(first);
    for (int i = 0; i < whole.Fonts.Size; ++i) {
      const ImFont& fa = *whole.Fonts[i];
      const ImFont& fb = *first.Fonts[i];
      ASSERT_EQ(fa.FontSize, fb.FontSize) << "font " << i;
      EXPECT_EQ(fa.Ascent, fb.Ascent);
      EXPECT_EQ(fa.Descent, fb.Descent);
      EXPECT_EQ(fa.FallbackChar, fb.FallbackChar) << "font " << i;
      EXPECT_EQ(fa.FallbackAdvanceX, fb.FallbackAdvanceX);
      EXPECT_EQ(fa.EllipsisChar, fb.EllipsisChar);
      EXPECT_EQ(fa.DotChar, fb.DotChar);
      ASSERT_EQ(fa.Glyphs.Size, fb.Glyphs.Size) << "font " << i;
      for (const ImFontGlyph& x : fa.Glyphs) {
        // Paired by code point, unlike in the threaded test, so a different glyph order is
        // accepted here. Equal counts were checked above.
        const ImFontGlyph* y = fb.FindGlyphNoFallback(ImWchar(x.Codepoint));
        ASSERT_NE(y, nullptr) << "font " << i << " U+" << std::hex << x.Codepoint;
        ASSERT_EQ(x.AdvanceX, y->AdvanceX);
        ASSERT_EQ(x.Visible, y->Visible);
        ASSERT_TRUE(same_glyph(x, a, *y, b)) << "font " << i;
      }
    }
    ImGui::DestroyContext(ctx);
  }
}

TEST(Fonts, LookupFindsTheNearestBakedSize) {
  ImFontAtlas atlas;
  ASSERT_TRUE(fonts::build(atlas, 1.0f).ok());
  ImGuiContext* ctx = ImGui::CreateContext(&atlas);
  fonts::adopt(1.0f);
  ImFont* body = fonts::get(fonts::BODY);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body, atlas.Fonts[0]);  // the default text comes first
  EXPECT_EQ(ImGui::GetIO().FontDefault, body);
  // At one pixel per point the baked size equals the size in points, so 23 resolves to 24 and, in
  // bold, 41 to 42.
  EXPECT_FLOAT_EQ(fonts::get(23.f)->FontSize, 24.f);
  EXPECT_FLOAT_EQ(fonts::get(41.f, fonts::Family::Bold)->FontSize, 42.f);
  EXPECT_FLOAT_EQ(fonts::get(12.f, fonts::Family::Mono)->FontSize, 12.f);
  EXPECT_NE(fonts::get(12.f, fonts::Family::Mono), fonts::get(12.f));
  ImGui::DestroyContext(ctx);
}

}  // namespace
