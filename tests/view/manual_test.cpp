/*
 * Checks the manual from its source page to the window that shows it. Manual::prepare finds the
 * page, writes a filled-in copy to a cache and collects chapters and a lower-case search index;
 * find and step then turn a search into a script call, which PageView carries out on the laid-out
 * page. Most tests use a small page written to a temporary folder, with text widths that need no
 * font. The last ones read the real manual and compare its two languages with each other and with
 * the default shortcuts.
 */
#include "view/manual.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "base/fileio.h"
#include "base/pngfile.h"
#include "../support/fixtures.h"
#include "../support/gui_headless.h"
#include "shell/prefs.h"
#include "view/manual_page.h"

namespace fs = std::filesystem;
using manual::Manual;

namespace {

// Makes the parent folders first and replaces a file that is already there. Binary mode keeps the
// byte count exact, which the copy tests depend on.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The tests count on this text. "Export" occurs four times: three in the first chapter and one
// beside #far, which the 2000-pixel paragraph pushes well below a 300-pixel view. The second
// heading has a line break and runs of spaces to be collapsed, and the French chapters start again
// at 1.
const char* PAGE = R"(<html><head><title>{{VERSION}}</title></head><body>
<div class="cover">Quillon {{VERSION}} &amp; {{VERSION_FILE}}</div>
<section class="chapter"><h2><span>1</span>Getting   started</h2><p id="top">Export a sound. Export it again. Then export.</p></section>
<section class="chapter"><h2><span>2</span>Cutting
    and    pasting</h2><p>Use <a href="#far">the far note</a> or <a href="https://example.org/x">the site</a>.</p></section>
<section class="chapter"><h2><span>3</span>Cutting</h2><p style="height:2000px">Long.</p><p id="far">Far away. Export.</p></section>
<div lang="fr"><div class="opener" lang="fr">Ouvrir</div>
<section class="chapter"><h2><span>1</span>Démarrer</h2><p>Été.</p></section>
<section class="chapter"><h2><span>2</span>Couper</h2><p style="height:600px">x</p></section></div>
</body></html>)";

struct Folder {
  fixtures::TempDir tmp;
  fs::path src() const { return tmp.path / "manual"; }
  fs::path cache() const { return tmp.path / "cache"; }
  // The first folder does not exist, so each prepare also has to go on to the second one.
  manual::Places places(bool french = false) const { return {{tmp.path / "none", src()}, cache(), french}; }
  Folder() {
    put(src() / "manual.html", PAGE);
    put(src() / "img" / "a.png", "aaaa");
    put(src() / "img" / "b.png", "bbbbbb");
  }
};

fs::file_time_type mtime(const fs::path& p) { return fs::last_write_time(p); }

}  // namespace

TEST(Manual, MissingManualIsAnErrorWithNothingElse) {
  fixtures::TempDir tmp;
  Manual m = Manual::prepare({{tmp.path / "a", tmp.path / "b"}, tmp.path / "cache", false});
  // Two folders are searched and neither exists. The window stays open so that the message can be
  // seen.
  EXPECT_EQ(m.error, "The manual (manual.html) was not found.");
  EXPECT_FALSE(m.page);
  EXPECT_TRUE(m.chapters.empty());
  EXPECT_TRUE(m.index.empty());
  EXPECT_TRUE(m.open);
}

TEST(Manual, PreparedPageHasTheBlockAndTheVersion) {
  Folder f;
  for (bool french : {false, true}) {
    Manual m = Manual::prepare(f.places(french));
    ASSERT_FALSE(m.error) << *m.error;
    ASSERT_EQ(m.page, f.cache() / "manual.html");
    const std::string text = *fileio::read_capped(m.page->string(), 1 << 20);
    EXPECT_EQ(text.find("{{VERSION"), std::string::npos);
    EXPECT_NE(text.find(std::string("Quillon ") + QUILLON_VERSION + " &amp; " + QUILLON_VERSION), std::string::npos);
    // The added style block must stand inside the head.
    const size_t block = text.find("<style>@media screen");
    ASSERT_NE(block, std::string::npos);
    EXPECT_LT(block, text.find("</head>"));
    EXPECT_EQ(text.find("mark.qu.cur { background: #ff9632; }"), text.find("mark.qu.cur"));
    // Only the French page gets a rule for the French opener, so the cached page depends on the
    // language and not just on the source.
    EXPECT_EQ(text.find(".opener[lang=fr]") != std::string::npos, french);
    EXPECT_TRUE(fs::exists(f.cache() / "img" / "a.png"));
  }
}

TEST(Manual, UnchangedFilesAreNotCopiedOrWrittenAgain) {
  Folder f;
  ASSERT_FALSE(Manual::prepare(f.places()).error);
  const fs::path page = f.cache() / "manual.html", a = f.cache() / "img" / "a.png", b = f.cache() / "img" / "b.png";
  // Old times on the copies show whether anything rewrote them.
  const auto old = mtime(page) - std::chrono::hours(1);
  fs::last_write_time(page, old);
  const auto src_b = mtime(f.src() / "img" / "b.png");
  // Same length and an hour newer than its source: this copy must be left alone.
  fs::last_write_time(a, mtime(f.src() / "img" / "a.png") + std::chrono::hours(1));
  put(b, "bb");  // another length: copied again
  // The copy of b.png is newer than its source as well, so its length, 2 bytes against 6, is the
  // one reason left to copy it again.
  fs::last_write_time(b, src_b + std::chrono::hours(1));
  const auto a_time = mtime(a);

  ASSERT_FALSE(Manual::prepare(f.places()).error);
  EXPECT_EQ(mtime(page), old);
  EXPECT_EQ(mtime(a), a_time);
  EXPECT_EQ(*fileio::read_capped(b.string(), 100), "bbbbbb");

  // An older copy of the same length is refreshed too.
  put(a, "xxxx");
  // Here the lengths agree, 4 bytes each, and only the earlier time shows that the copy is out of
  // date.
  fs::last_write_time(a, mtime(f.src() / "img" / "a.png") - std::chrono::hours(1));
  ASSERT_FALSE(Manual::prepare(f.places()).error);
  EXPECT_EQ(*fileio::read_capped(a.string(), 100), "aaaa");
}

TEST(Manual, CacheTakenByAFileGivesTheError) {
  Folder f;
  // A plain file where the cache folder should be makes the preparation fail although the manual
  // itself is readable. The wording of the error is left open; what counts is that no page or
  // chapters come with it.
  put(f.cache(), "not a folder");
  Manual m = Manual::prepare(f.places());
  ASSERT_TRUE(m.error);
  EXPECT_FALSE(m.error->empty());
  EXPECT_FALSE(m.page);
  EXPECT_TRUE(m.chapters.empty());
}

TEST(Manual, PlainText) {
  // Each entity is decoded once, so "&amp;lt;" gives "&lt;" and not "<". A lone ">" is dropped,
  // leaving the two spaces around it, and a tag that never closes swallows the rest of the text.
  const std::pair<const char*, const char*> cases[] = {
      {"<b>bold</b> text", "bold text"},
      {"a > b", "a  b"},
      {"&amp;lt; &nbsp;&quot;x&#39;", "&lt;  \"x'"},
      {"&lt;tag&gt;", "<tag>"},
      {"<p class=\"x\">unclosed <i", "unclosed "},
  };
  for (auto [in, out] : cases) EXPECT_EQ(manual::plain(in), out) << in;
}

TEST(Manual, ChaptersFromTheUntouchedPage) {
  Folder f;
  Manual m = Manual::prepare(f.places());
  ASSERT_EQ(m.chapters.size(), 5u);
  // The title carries the number printed in the page, which starts again for French. The separate
  // number counts from 0 through both languages, so "1. Démarrer" is 3.
  const std::tuple<const char*, unsigned, bool> want[] = {{"1. Getting started", 0, false},
                                                           {"2. Cutting and pasting", 1, false},
                                                           {"3. Cutting", 2, false},
                                                           {"1. Démarrer", 3, true},
                                                           {"2. Couper", 4, true}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(m.chapters[i].title, std::get<0>(want[i]));
    EXPECT_EQ(m.chapters[i].number, std::get<1>(want[i]));
    EXPECT_EQ(m.chapters[i].french, std::get<2>(want[i]));
  }
  // The index is the body's lower-case text, French letters included.
  EXPECT_NE(m.index.find("quillon {{version}} & {{version_file}}"), std::string::npos);
  EXPECT_NE(m.index.find("été."), std::string::npos);
  EXPECT_EQ(m.index.find("<title>"), std::string::npos);
  // Œ and Ÿ lie outside the Latin-1 block that holds É and À, and × lies among that block's
  // capitals without being a letter, so a fixed offset over the block would get all three wrong.
  EXPECT_EQ(manual::lower("ÉTÉ ŒUVRE Ÿ À×"), "été œuvre ÿ à×");
}

TEST(Manual, FindWalksTheHits) {
  Manual m;
  // Setting the index by hand lets find and step run without any files.
  m.index = manual::lower("Export a sound. Export it again. Then export.");
  m.search = "  EXPORT ";
  m.find();
  EXPECT_EQ(m.hits, 3u);
  // The query is trimmed but keeps its typed case; only the comparison with the index ignores
  // case.
  EXPECT_EQ(m.script, manual::Call(manual::FindCall{"EXPORT", 0}));
  m.hit = 2;
  // The argument is true for walking backward. With three hits the walk wraps at both ends: 2 goes
  // to 0, and 0 goes to 2.
  m.step(false);  // from hit 3 to hit 1
  EXPECT_EQ(m.hit, 0u);
  m.step(true);  // from hit 1 to hit 3
  EXPECT_EQ(m.hit, 2u);
  m.step(true);
  EXPECT_EQ(m.hit, 1u);
  EXPECT_EQ(m.script, manual::Call(manual::FindCall{"EXPORT", 1}));
  // With three hits 7 becomes 1, the remainder of the division; a clamp to the last hit would give
  // 2.
  m.hit = 7;
  m.find();
  EXPECT_EQ(m.hit, 1u);  // kept in range

  m.search = "   ";
  // A query of blanks only counts as empty, but it still sends a call, and the current hit keeps
  // its number.
  m.find();
  EXPECT_EQ(m.hits, 0u);
  EXPECT_EQ(m.script, manual::Call(manual::FindCall{"", 1}));  // clears the page's marks
  m.step(false);
  EXPECT_EQ(m.hit, 1u);  // no hits, nothing to walk

  m.search = "nowhere";
  m.find();
  EXPECT_EQ(m.hits, 0u);
}

// ---------------------------------------------------------------- page view

namespace {

// Stands in for the screen by keeping the texts and fills in the order they are painted. Clipping
// is ignored, so the lists hold what the page view asks for even where a clip would hide it.
struct Recorder final : manual::Painter {
  struct Text {
    std::string s;
    float x, y;
    uint32_t c;
  };
  std::vector<Text> texts;
  std::vector<std::pair<manual::Rect, uint32_t>> fills;
  void text(std::string_view s, float x, float y, float, manual::Face, uint32_t c) override {
    texts.push_back({std::string(s), x, y, c});
  }
  void fill(manual::Rect r, uint32_t c, float) override { fills.push_back({r, c}); }
  void image(const fs::path&, manual::Rect) override {}
  void clip(const manual::Rect*) override {}
  size_t fills_of(uint32_t c) const {
    return size_t(std::count_if(fills.begin(), fills.end(), [&](auto& f) { return f.second == c; }));
  }
  // The pointer leads into `texts`, so it holds only until the recorder is drawn into again.
  const Text* find(std::string_view s) const {
    for (const Text& t : texts)
      if (t.s == s) return &t;
    return nullptr;
  }
};

// Half the font size for each byte, so "far" at size 16 is 24 wide. Layouts come out the same on
// any machine, with no font loaded.
float fixed_width(std::string_view s, float size, manual::Face) { return 0.5f * size * float(s.size()); }

// The opacity byte comes first. CUR is the #ff9632 that the prepared page's style gives the
// current mark.
constexpr uint32_t MARK = 0xFFFFD65A, CUR = 0xFFFF9632;

}  // namespace

TEST(ManualPage, QueriesReachThePageAsTyped) {
  // Quotes, backslashes, tags and line breaks would change meaning if the query were pasted into a
  // script or into markup; the call must carry them unaltered.
  for (std::string q : {"it's", "a\\b", "<b>", "two\nlines"}) {
    Manual m;
    m.index = manual::lower("x " + q + " y " + q);
    m.search = q;
    m.find();
    EXPECT_EQ(m.hits, 2u) << q;
    EXPECT_EQ(m.script, manual::Call(manual::FindCall{q, 0})) << q;
  }
  // The page finds what is typed in its text, entities decoded, across words
  // and a line break, case aside; the marked words are painted on their fill.
  manual::PageView v(fixed_width);
  v.set_html("<html><body><p>a &lt;b&gt; c it's A\\B two\nlines</p><pre>two\nlines</pre></body></html>", ".");
  v.layout(600, 300);
  // "two\nlines" counts twice: in the paragraph, where the break is mere white space, and in the
  // <pre>, where it is a real line break.
  const std::pair<const char*, unsigned> cases[] = {{"<b>", 1}, {"it's", 1}, {"a\\b", 1}, {"two\nlines", 2}, {"<", 1}};
  for (auto [q, n] : cases) {
    v.call(manual::FindCall{q, 0});
    EXPECT_EQ(v.marks(), n) << q;
  }
  v.call(manual::FindCall{"&lt;B", 0});
  EXPECT_EQ(v.marks(), 0u) << "the page's text, not its source";
  // In the page's text "<b" is followed by ">", so a query that goes on with "&" must find
  // nothing.
  v.call(manual::FindCall{"<B&", 0});
  EXPECT_EQ(v.marks(), 0u);
  v.call(manual::FindCall{"<b>", 0});
  Recorder r;
  v.draw(r, 0, 0);
  const Recorder::Text* word = r.find("<b>");
  ASSERT_TRUE(word);
  EXPECT_EQ(word->c, 0xFF000000u);
  EXPECT_EQ(r.fills_of(CUR), 1u);
}

TEST(ManualPage, MarksMatchTheCountAndTheCurrentIsCentred) {
  Folder f;
  Manual m = Manual::prepare(f.places());
  manual::PageView v(fixed_width);
  ASSERT_TRUE(v.load(*m.page));
  m.search = "export";
  m.find();
  v.call(*m.script);  // asked before the page is laid out
  v.layout(600, 300);
  EXPECT_EQ(v.marks(), m.hits);
  // At this height all four hits are drawn at once: three ordinary marks and the current one.
  v.layout(600, 20000);  // an area showing the whole page
  Recorder r;
  v.draw(r, 0, 0);
  EXPECT_EQ(r.fills_of(MARK), 3u);
  EXPECT_EQ(r.fills_of(CUR), 1u);

  v.layout(600, 300);
  // Hits count from 0, so 3 is the "Export" next to #far, below the 2000-pixel paragraph.
  m.hit = 3;  // the one far down the page
  m.find();
  v.call(*m.script);
  auto cur = v.current_mark();
  ASSERT_TRUE(cur);
  EXPECT_GT(v.scroll(), 1000);
  // The middle of the mark, measured from the top of the view, must be half the view's height of
  // 300.
  EXPECT_NEAR(cur->y + cur->h / 2 - v.scroll(), 150, 1.0f);

  v.call(manual::FindCall{"", 0});
  Recorder clean;
  v.draw(clean, 0, 0);
  EXPECT_EQ(clean.fills_of(MARK) + clean.fills_of(CUR), 0u);
}

// Wider than its 860-pixel column, the page shows its white body centred on
// the page's green-grey.
TEST(ManualPage, TheBodyStandsOnThePageColour) {
  Folder f;
  Manual m = Manual::prepare(f.places());
  manual::PageView v(fixed_width);
  ASSERT_TRUE(v.load(*m.page));
  v.layout(1000, 400);
  Recorder r;
  v.draw(r, 0, 0);
  // A single fill has to span the whole width asked for and the full height of 400; several pieces
  // side by side would not count.
  auto covers = [&](uint32_t c, float x0, float x1) {
    for (auto& [rect, col] : r.fills)
      if (col == c && rect.x <= x0 && rect.x + rect.w >= x1 && rect.y <= 0 && rect.y + rect.h >= 400) return true;
    return false;
  };
  EXPECT_TRUE(covers(0xFFE9EEEA, 0, 1000));
  // (1000 - 860) / 2 = 70, so the column runs from 70 to 930. No white fill may span the ten
  // pixels more on both sides that the next check asks for.
  EXPECT_TRUE(covers(0xFFFFFFFF, 70, 930));
  EXPECT_FALSE(covers(0xFFFFFFFF, 60, 940));
}

TEST(ManualPage, ChaptersLinksAndFrench) {
  Folder f;
  Manual en = Manual::prepare(f.places());
  std::vector<std::string> opened;
  // The opener only notes the addresses, so the test launches no browser.
  manual::PageView v(fixed_width, [&](std::string u) { opened.push_back(std::move(u)); });
  ASSERT_TRUE(v.load(*en.page));
  v.layout(600, 300);
  EXPECT_EQ(v.scroll(), 0);
  // Chapter numbers count from 0, so 2 is the third heading, which lands exactly at the top of the
  // view.
  v.call(manual::ChapterCall{2});
  auto third = v.box_of("h2", 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(v.scroll(), third->y);

  // Links: "#id" scrolls, other addresses go to the opener.
  v.call(manual::ChapterCall{0});
  Recorder r;
  v.draw(r, 0, 0);
  const Recorder::Text* far = r.find("far");
  const Recorder::Text* site = r.find("site");
  ASSERT_TRUE(far && site);
  // The recorded position is the word's top left corner as drawn, and the small offset puts the
  // click inside it.
  v.click(far->x + 2, far->y + 4);
  // The scroll stops where the page's end meets the bottom of the 300-pixel view, so a target near
  // the end may not reach the top.
  EXPECT_EQ(v.scroll(), std::min(v.box_of("#far")->y, v.height() - 300));
  EXPECT_GT(v.scroll(), 1000);
  // The position of "site" was recorded at this scroll, so the page must be back there before the
  // click.
  v.call(manual::ChapterCall{0});
  v.click(site->x + 2, site->y + 4);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/x"});

  // French: the opener comes into view, and the French contents send the
  // numbers counted over all chapters.
  Manual fr = Manual::prepare(f.places(true));
  manual::PageView vf(fixed_width);
  ASSERT_TRUE(vf.load(*fr.page));
  vf.layout(600, 300);
  // No call was made: a French page goes to its opener at its first layout.
  EXPECT_EQ(vf.scroll(), vf.box_of(".opener")->y);
  std::vector<unsigned> numbers;
  for (const manual::Chapter& c : fr.chapters)
    if (c.french == fr.french) numbers.push_back(c.number);
  EXPECT_EQ(numbers, (std::vector<unsigned>{3, 4}));
}

// ---------------------------------------------------------------- the window

// Enter in the search field walks the hits forward, Shift+Enter backward, and
// the field keeps the keyboard, as the toolkit delivers the keys.
TEST(ManualWindow, EnterAndShiftEnterWalkTheHitsInTheField) {
  Folder f;
  Manual m = Manual::prepare(f.places());
  ASSERT_FALSE(m.error);
  ImGuiContext* ctx = gui_test::make_context(ImVec2(1320, 820));
  ImGui::NewFrame();  // the draw lists' shared data, before the page view's first draw
  ImGui::Render();
  auto frame = [&] {
    ImGui::NewFrame();
    m.window(ctx, false);
    ImGui::Render();
  };
  ASSERT_TRUE(headless::click("###manualwin", "##msearch", frame));
  const ImGuiID field = ImGui::GetActiveID();
  ASSERT_NE(field, 0u);
  ImGuiIO& io = ImGui::GetIO();
  io.AddInputCharactersUTF8("export");
  frame();
  EXPECT_EQ(m.search, "export");
  // The count comes from the text typed a frame ago; nothing has to be pressed to start the
  // search.
  ASSERT_EQ(m.hits, 4u);
  EXPECT_EQ(m.hit, 0u);
  // The key is down for one frame and up for the next, so every call counts as a new press. Shift
  // is held through both and let go before a last frame.
  auto enter = [&](bool shift) {
    io.KeyShift = shift;
    io.KeysDown[GLFW_KEY_ENTER] = true;
    frame();
    io.KeysDown[GLFW_KEY_ENTER] = false;
    frame();
    io.KeyShift = false;
    frame();
  };
  // Starting from hit 0 of four, the walk goes 1, 2, back to 1 and 0, wraps backward to 3 and
  // forward to 0 again.
  const std::pair<bool, unsigned> steps[] = {{false, 1}, {false, 2}, {true, 1}, {true, 0}, {true, 3}, {false, 0}};
  for (auto [shift, want] : steps) {
    enter(shift);
    EXPECT_EQ(m.hit, want) << (shift ? "Shift+Enter" : "Enter");
    EXPECT_EQ(ImGui::GetActiveID(), field) << "the field keeps the focus";
    EXPECT_EQ(m.script, manual::Call(manual::FindCall{"export", want}));
  }
  EXPECT_EQ(m.search, "export") << "Enter adds nothing to the text";
  ImGui::DestroyContext(ctx);
}

// ---------------------------------------------------------------- the real manual

TEST(ManualContent, BothHalvesMatchAndEveryPictureExists) {
  const fs::path dir = fs::path(QUILLON_SOURCE_DIR) / "data" / "manual";
  const std::string text = *fileio::read_capped((dir / "manual.html").string(), 1 << 22);
  ASSERT_NE(text.find("{{VERSION}}"), std::string::npos);
  const auto chapters = manual::chapters_of(text);
  std::vector<std::string> en, fr;
  // The part of the title before the first full stop is the chapter number, so the halves are
  // compared by number and order while their titles differ.
  for (const auto& c : chapters) (c.french ? fr : en).push_back(c.title.substr(0, c.title.find('.')));
  EXPECT_EQ(en.size(), 12u);
  EXPECT_EQ(en, fr);  // the same numbered chapters in both halves
  const std::regex img("<img src=\"([^\"]+)\"");
  int pictures = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), img), end; it != end; ++it, ++pictures) {
    // Decoding each picture catches a damaged file as well as a missing one.
    auto png = pngfile::read_rgba(dir / (*it)[1].str());
    EXPECT_TRUE(png) << (*it)[1].str();
  }
  EXPECT_GT(pictures, 0);
  EXPECT_EQ(text.find("<script"), std::string::npos);
  // Even "&amp;" counts as a named entity here; a numeric one such as "&#39;" passes.
  EXPECT_FALSE(std::regex_search(text, std::regex("&[a-z]+;")));  // characters, not named entities
}

TEST(ManualContent, ShortcutTablesMatchTheDefaults) {
  const fs::path dir = fs::path(QUILLON_SOURCE_DIR) / "data" / "manual";
  const std::string text = *fileio::read_capped((dir / "manual.html").string(), 1 << 22);
  const size_t fr = text.find("<div lang=\"fr\"");
  ASSERT_NE(fr, std::string::npos);
  // Searching each half by itself keeps a row in one language from making up for its absence in
  // the other.
  for (const std::string_view half : {std::string_view(text).substr(0, fr), std::string_view(text).substr(fr)}) {
    for (const prefs::ActionInfo& a : prefs::ActionInfo::all()) {
      const std::string row = fmt::format("<tr data-key=\"{}\">", a.key);
      const size_t at = half.find(row);
      ASSERT_NE(at, std::string_view::npos) << a.key;
      // Cut off at the end of the row, so that a key shown in a later row is not taken for this
      // action's.
      const std::string_view line = half.substr(at, half.find("</tr>", at) - at);
      // An action without a default shortcut must show no key at all; any other must show its
      // default spelled exactly as in the preferences.
      if (a.default_.empty()) EXPECT_EQ(line.find("<kbd>"), std::string_view::npos) << a.key;
      else EXPECT_NE(line.find(fmt::format("<kbd>{}</kbd>", a.default_)), std::string_view::npos) << a.key;
    }
  }
}
