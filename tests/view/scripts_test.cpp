// Names in the world's scripts drawn through the kit: every glyph must come from
// a face that has it (not the atlas's missing-glyph picture), and right-to-left
// words must be shown in visual order with their letters joined.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "../support/drawn_text.h"
#include "gui/fonts.h"
#include "gui/text_draw.h"
#include "view/widgets.h"

namespace {

namespace fonts = gui::fonts;

struct Name {
  const char* script;
  const char* text;
};

const Name NAMES[] = {
    {"Cyrillic", "Привет мир.wav"},
    {"Greek", "Καλημέρα κόσμε"},
    {"Hebrew", "שלום עולם"},
    {"Arabic", "كتب"},
    {"Persian", "گوینده ۱"},
    {"Devanagari", "नमस्ते दुनिया"},
    {"Thai", "สวัสดีชาวโลก"},
    {"Chinese", "你好世界"},
    {"Japanese", "日本語のテスト.wav"},
    {"Korean", "안녕하세요 세계"},
    {"Mixed", "Track 1 – گوینده"},
    {"Tamil", "வணக்கம் உலகம்"},
    {"Telugu", "నమస్కారం"},
};

std::vector<unsigned> code_points(std::string_view s) {
  std::vector<unsigned> out;
  for (const char *p = s.data(), *end = p + s.size(); p < end;) {
    unsigned c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    if (n <= 0) break;
    p += n;
    out.push_back(c);
  }
  return out;
}

// The atlas texels a glyph is drawn from.
std::vector<unsigned char> texels(const ImFontAtlas& atlas, const ImFontGlyph& g) {
  const int x0 = int(g.U0 * float(atlas.TexWidth) + 0.5f), x1 = int(g.U1 * float(atlas.TexWidth) + 0.5f);
  const int y0 = int(g.V0 * float(atlas.TexHeight) + 0.5f), y1 = int(g.V1 * float(atlas.TexHeight) + 0.5f);
  std::vector<unsigned char> out;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) out.push_back(atlas.TexPixelsAlpha8[size_t(y) * size_t(atlas.TexWidth) + size_t(x)]);
  return out;
}

class Scripts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fonts::build(atlas_, 1.0f).ok());
    ctx_ = ImGui::CreateContext(&atlas_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(900, 700);
    io.DeltaTime = 1.0f / 60;
    fonts::adopt(1.0f);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    atlas_.GetTexDataAsAlpha8(&px, &w, &h);
  }
  void TearDown() override { ImGui::DestroyContext(ctx_); }

  // One frame with every name on its own line, first through the kit's label,
  // then as a toolkit button; the glyphs drawn, by line.
  std::map<int, std::vector<drawn::Glyph>> draw() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("names", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    tops_.clear();
    for (const Name& n : NAMES) {
      tops_.push_back(ImGui::GetCursorScreenPos().y);
      widgets::label(n.text, 13, widgets::rgb(225, 225, 225));
    }
    for (const Name& n : NAMES) {
      tops_.push_back(ImGui::GetCursorScreenPos().y);
      ImGui::Button(n.text);
    }
    ImGui::End();
    ImGui::Render();
    std::map<int, std::vector<drawn::Glyph>> lines;
    for (const drawn::Glyph& g : drawn::glyphs()) {
      const float cy = (g.quad.Min.y + g.quad.Max.y) * 0.5f;
      int line = -1;
      for (size_t i = 0; i < tops_.size(); ++i)
        if (cy >= tops_[i]) line = int(i);
      if (line >= 0) lines[line].push_back(g);
    }
    for (auto& [l, gs] : lines)
      std::sort(gs.begin(), gs.end(), [](const drawn::Glyph& a, const drawn::Glyph& b) { return a.quad.Min.x < b.quad.Min.x; });
    return lines;
  }

  // Updates as the window does between frames, until the text needs no more
  // glyphs (shaped text takes two: its letters' faces, then its glyphs).
  void settle() {
    for (int i = 0; i < 4 && fonts::wants_update(atlas_); ++i) {
      (void)fonts::update(atlas_, 1.0f);
      fonts::adopt(1.0f);
      (void)draw();
    }
  }

  ImFontAtlas atlas_;
  ImGuiContext* ctx_ = nullptr;
  std::vector<float> tops_;
};

TEST_F(Scripts, EveryScriptIsDrawnFromAFaceThatHasIt) {
  (void)draw();
  ASSERT_TRUE(fonts::wants_update(atlas_)) << "the names' code points were not noted";
  settle();
  const auto lines = draw();
  EXPECT_FALSE(fonts::wants_update(atlas_)) << "glyphs still missing after the update";

  const size_t n = std::size(NAMES);
  for (size_t line = 0; line < 2 * n; ++line) {
    const Name& name = NAMES[line % n];
    SCOPED_TRACE(std::string(name.script) + (line < n ? " label" : " button"));
    auto it = lines.find(int(line));
    ASSERT_NE(it, lines.end()) << "nothing drawn";
    // Shaped scripts are drawn from their glyphs, the others one code point each.
    std::string shown;
    std::string_view text = gui::text::visual(name.text, shown);
    std::string glyphs;
    if (fonts::shape(it->second.front().font, text, glyphs)) text = glyphs;
    size_t visible = 0;
    for (unsigned c : code_points(text))
      if (c != ' ') ++visible;
    EXPECT_EQ(it->second.size(), visible);
    for (const drawn::Glyph& g : it->second) {
      const ImFont& f = *g.font;
      ASSERT_NE(f.FallbackGlyph, nullptr);
      EXPECT_NE(g.code, unsigned('?'));
      EXPECT_NE(g.code, unsigned(f.FallbackGlyph->Codepoint));
      const ImFontGlyph* fg = f.FindGlyphNoFallback(ImWchar(g.code));
      ASSERT_NE(fg, nullptr) << std::hex << g.code;
      // The pixels differ from the missing-glyph picture and from "?".
      EXPECT_NE(texels(atlas_, *fg), texels(atlas_, *f.FallbackGlyph)) << std::hex << g.code;
      if (const ImFontGlyph* q = f.FindGlyphNoFallback('?')) {
        EXPECT_NE(texels(atlas_, *fg), texels(atlas_, *q)) << std::hex << g.code;
      }
    }
  }
}

// Fallback faces are sized by their em, as the interface font is: a face whose
// line is tall (Tamil, Telugu, Thai) must not come out at half the size.
TEST_F(Scripts, EveryScriptIsDrawnAtTheInterfaceSize) {
  (void)draw();
  settle();
  const auto lines = draw();
  const size_t mixed = 10;
  ASSERT_STREQ(NAMES[mixed].script, "Mixed");
  float cap = 0;
  for (const drawn::Glyph& g : lines.at(int(mixed)))
    if (g.code == 'T') cap = g.quad.GetHeight();
  ASSERT_GT(cap, 5.0f);
  for (size_t line = 0; line < std::size(NAMES); ++line) {
    float tallest = 0;
    for (const drawn::Glyph& g : lines.at(int(line))) tallest = std::max(tallest, g.quad.GetHeight());
    EXPECT_GT(tallest, 0.6f * cap) << NAMES[line].script;
    EXPECT_LT(tallest, 2.0f * cap) << NAMES[line].script;
  }
}

TEST_F(Scripts, RightToLeftWordsAreShownInVisualOrderAndJoined) {
  (void)draw();
  settle();
  const auto lines = draw();
  auto codes = [&](int line) {
    std::vector<unsigned> out;
    for (const drawn::Glyph& g : lines.at(line)) out.push_back(g.code);
    return out;
  };
  // كتب (kaf, teh, beh), left to right: final beh, medial teh, initial kaf.
  EXPECT_EQ(codes(3), (std::vector<unsigned>{0xFE90, 0xFE98, 0xFEDB}));
  // A left-to-right line keeps its Latin start at the left and shows the Persian
  // word after it, read from the right: گوینده as heh, dal, noon, yeh, waw, gaf.
  const std::vector<unsigned> mixed = codes(10);
  const std::vector<unsigned> latin = code_points("Track1–");
  ASSERT_GE(mixed.size(), latin.size() + 6);
  EXPECT_EQ(std::vector<unsigned>(mixed.begin(), mixed.begin() + long(latin.size())), latin);
  EXPECT_EQ(std::vector<unsigned>(mixed.end() - 6, mixed.end()),
            (std::vector<unsigned>{0xFEE9, 0xFEAA, 0xFEE8, 0xFBFE, 0xFEEE, 0xFB94}));
  // A right-to-left line puts its digit at the left: "گوینده ۱".
  EXPECT_EQ(codes(4).front(), 0x06F1u);
}

// Glyphs added between frames are baked on their own and put below the
// texture: they must be the glyphs a whole bake makes, read from the same place
// they are drawn from, and the glyphs already there must not move or change.
TEST_F(Scripts, GlyphsAddedBetweenFramesMatchAWholeBake) {
  struct Seen {
    float x0, y0, x1, y1, advance;
    std::vector<unsigned char> px;
    bool operator==(const Seen&) const = default;
  };
  auto seen = [&](const ImFont* f, unsigned c) -> std::optional<Seen> {
    const ImFontGlyph* g = f->FindGlyphNoFallback(ImWchar(c));
    if (!g) return std::nullopt;
    return Seen{g->X0, g->Y0, g->X1, g->Y1, g->AdvanceX, texels(atlas_, *g)};
  };
  const std::vector<unsigned> latin = code_points("Aé?—");
  std::vector<std::optional<Seen>> before;
  for (const ImFont* f : atlas_.Fonts)
    for (unsigned c : latin) before.push_back(seen(f, c));
  const int white_y = int(atlas_.TexUvWhitePixel.y * float(atlas_.TexHeight));

  (void)draw();
  ASSERT_TRUE(fonts::update(atlas_, 1.0f));
  fonts::adopt(1.0f);
  settle();
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  atlas_.GetTexDataAsAlpha8(&px, &w, &h);
  size_t k = 0;
  for (const ImFont* f : atlas_.Fonts)
    for (unsigned c : latin) EXPECT_EQ(seen(f, c), before[k++]) << "U+" << std::hex << c;
  EXPECT_EQ(int(atlas_.TexUvWhitePixel.y * float(atlas_.TexHeight)), white_y);
  EXPECT_EQ(atlas_.TexPixelsAlpha8[size_t(white_y) * size_t(w) + size_t(atlas_.TexUvWhitePixel.x * float(w))], 0xFF);
  // One tab glyph, still four spaces wide.
  const ImFont* body = fonts::get(fonts::BODY);
  EXPECT_EQ(std::count_if(body->Glyphs.begin(), body->Glyphs.end(), [](const ImFontGlyph& g) { return g.Codepoint == '\t'; }), 1);
  EXPECT_FLOAT_EQ(body->FindGlyph('\t')->AdvanceX, 4 * body->FindGlyph(' ')->AdvanceX);

  // The names' glyphs, in the sizes that met them, as updated...
  std::vector<std::pair<int, unsigned>> added;
  std::vector<std::optional<Seen>> updated;
  for (int i = 0; i < atlas_.Fonts.Size; ++i)
    for (const Name& n : NAMES)
      for (unsigned c : code_points(n.text))
        if (c > 0x17F)
          if (auto s = seen(atlas_.Fonts[i], c)) {
            added.emplace_back(i, c);
            updated.push_back(std::move(s));
          }
  ASSERT_GT(added.size(), 100u);
  // ...and as a whole bake of the same atlas makes them.
  ASSERT_TRUE(fonts::build(atlas_, 1.0f).ok());
  fonts::adopt(1.0f);
  atlas_.GetTexDataAsAlpha8(&px, &w, &h);
  for (size_t i = 0; i < added.size(); ++i)
    EXPECT_EQ(seen(atlas_.Fonts[added[i].first], added[i].second), updated[i])
        << "size " << added[i].first << " U+" << std::hex << added[i].second;
}

// Devanagari is drawn from HarfBuzz's glyphs: a conjunct is one glyph, and the
// vowel sign written after its consonant is drawn before it.
// Text that keeps bringing a few new characters (a transcript scrolling by)
// grows the texture by their glyphs, not by doubling it each time.
TEST_F(Scripts, UpdatesGrowTheTextureByWhatTheyAdd) {
  const ImFont* body = fonts::get(fonts::BODY);
  ASSERT_NE(body, nullptr);
  const int first = atlas_.TexHeight;
  std::vector<unsigned> met;
  for (int round = 0; round < 8; ++round) {
    std::string text;
    for (unsigned c = 0x4E00 + unsigned(round) * 40; c < 0x4E00 + unsigned(round + 1) * 40; ++c) {
      char u[5] = {};
      ImTextCharToUtf8(u, c);
      text += u;
      met.push_back(c);
    }
    fonts::note_missing(body, text);
    ASSERT_TRUE(fonts::update(atlas_, 1.0f)) << "round " << round;
    fonts::adopt(1.0f);
  }
  EXPECT_LE(atlas_.TexHeight, 2 * first);
  body = fonts::get(fonts::BODY);
  for (unsigned c : met) {
    const ImFontGlyph* g = body->FindGlyphNoFallback(ImWchar(c));
    ASSERT_NE(g, nullptr) << "U+" << std::hex << c;
    ASSERT_LE(g->V1, 1.0f);
    const std::vector<unsigned char> px = texels(atlas_, *g);
    EXPECT_TRUE(std::any_of(px.begin(), px.end(), [](unsigned char v) { return v > 128; })) << "U+" << std::hex << c;
  }
}

TEST_F(Scripts, DevanagariIsDrawnFromShapedGlyphs) {
  const char* const texts[] = {"क", "कि", "क्ष", "สวัสดี"};
  auto frame = [&] {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("shaped", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    std::vector<float> tops;
    for (const char* t : texts) {
      tops.push_back(ImGui::GetCursorScreenPos().y);
      widgets::label(t, 20, widgets::rgb(225, 225, 225));
    }
    ImGui::End();
    ImGui::Render();
    std::vector<std::vector<drawn::Glyph>> lines(std::size(texts));
    for (const drawn::Glyph& g : drawn::glyphs()) {
      size_t line = 0;
      for (size_t i = 0; i < tops.size(); ++i)
        if (g.quad.GetCenter().y >= tops[i]) line = i;
      lines[line].push_back(g);
    }
    for (auto& gs : lines)
      std::sort(gs.begin(), gs.end(), [](const drawn::Glyph& a, const drawn::Glyph& b) { return a.quad.Min.x < b.quad.Min.x; });
    return lines;
  };
  (void)frame();
  for (int i = 0; i < 4 && fonts::wants_update(atlas_); ++i) {
    (void)fonts::update(atlas_, 1.0f);
    fonts::adopt(1.0f);
    (void)frame();
  }
  const auto lines = frame();
  EXPECT_FALSE(fonts::wants_update(atlas_));
  for (size_t i = 0; i < lines.size(); ++i)
    for (const drawn::Glyph& g : lines[i]) EXPECT_TRUE(g.code >= 0xE000 && g.code <= 0xF8FF) << texts[i] << " U+" << std::hex << g.code;
  ASSERT_EQ(lines[0].size(), 1u);
  ASSERT_EQ(lines[1].size(), 2u);
  const ImFont* f = lines[0][0].font;
  auto pixels = [&](const drawn::Glyph& g) { return texels(atlas_, *g.font->FindGlyphNoFallback(ImWchar(g.code))); };
  // कि: the i sign stands left of क.
  EXPECT_EQ(pixels(lines[1][1]), pixels(lines[0][0]));
  EXPECT_NE(pixels(lines[1][0]), pixels(lines[0][0]));
  EXPECT_LT(lines[1][0].quad.Min.x, lines[1][1].quad.Min.x);
  // क्ष: three code points, one conjunct.
  EXPECT_EQ(lines[2].size(), 1u);
  // Thai: the shaped text draws every glyph HarfBuzz gives.
  std::string thai;
  ASSERT_TRUE(fonts::shape(f, texts[3], thai));
  EXPECT_EQ(lines[3].size(), code_points(thai).size());
}

TEST_F(Scripts, LatinTextLeavesTheAtlasAsItIs) {
  const int glyphs = atlas_.Fonts[0]->Glyphs.Size;
  ImGui::NewFrame();
  ImGui::Begin("latin");
  widgets::label("Ça reste « Latin » — 44100 Hz · Stéréo", 13, widgets::rgb(225, 225, 225));
  ImGui::End();
  ImGui::Render();
  EXPECT_FALSE(fonts::wants_update(atlas_));
  EXPECT_FALSE(fonts::update(atlas_, 1.0f));
  EXPECT_EQ(atlas_.Fonts[0]->Glyphs.Size, glyphs);
}

TEST_F(Scripts, ACodePointNoFaceHasIsAskedForOnce) {
  // U+FDD0 is a noncharacter: no font maps it.
  auto frame = [] {
    ImGui::NewFrame();
    ImGui::Begin("none");
    ImGui::TextUnformatted("a\xEF\xB7\x90z");
    ImGui::End();
    ImGui::Render();
  };
  frame();
  ASSERT_TRUE(fonts::wants_update(atlas_));
  EXPECT_FALSE(fonts::update(atlas_, 1.0f)) << "nothing could be added";
  frame();
  EXPECT_FALSE(fonts::wants_update(atlas_));
}

TEST(Bidi, ShownTextPerLine) {
  std::string buf;
  const std::string latin = "Track 1.wav";
  EXPECT_EQ(gui::text::visual(latin, buf).data(), latin.data()) << "Latin text is not copied";
  EXPECT_FALSE(gui::text::has_rtl("日本語 Привет"));
  EXPECT_TRUE(gui::text::has_rtl("a\u200Fb"));
  // Hebrew has no joining: only the order changes; each line on its own, and the
  // right-to-left mark shows nothing.
  EXPECT_EQ(gui::text::visual("שלום\nab\u200F", buf), "םולש\nab");
  // Numbers inside right-to-left text keep their own order.
  EXPECT_EQ(gui::text::visual("עמוד 12", buf), "12 דומע");
  // A sentence reads from its first letter's side: its full stop ends at the left.
  EXPECT_EQ(gui::text::visual("שלום עולם.", buf), ".םלוע םולש");
  // A file name or path reads as a left-to-right list shows it: the extension
  // and the folders stay where they are written.
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case names[] = {
      {"שלום.wav", "םולש.wav"},
      {"שלום (2).flac", "(2) םולש.flac"},
      {"/home/שלום/take", "/home/םולש/take"},
      {"/שלום/עולם", "/םלוע/םולש"},  // folders in one right-to-left run read from the right
      {"שלום.", ".םולש"},  // a full stop alone is no extension
      {"שלום.wav •", "םולש.wav •"},  // the side bar's edited mark follows the name
  };
  for (const Case& c : names) EXPECT_EQ(gui::text::visual(c.text, buf), c.shown) << c.text;
}

}  // namespace
