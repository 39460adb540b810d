/*
 * Lays out and paints the manual's HTML with litehtml. set_html() only stores the text and drops
 * what belonged to the old page; the next layout() parses it, indexes its words, renders it and
 * replays a call that had to wait for a document. A new width renders again without parsing.
 * Container answers litehtml's requests for fonts, widths and images and sends its drawing to the
 * Painter of the moment. Searching records which pieces of which words are marked, and draw_text()
 * looks words up there; draw() skips top-level blocks outside the view where the page allows it.
 */
#include "view/manual_page.h"

#include <litehtml.h>
#include <litehtml/el_before_after.h>
#include <litehtml/el_text.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <unordered_map>

#include "base/fileio.h"
#include "base/pngfile.h"
#include "gui/fonts.h"

namespace fs = std::filesystem;

namespace manual {

namespace {

// litehtml 0.6 carries no default style sheet; this is the part the manual uses.
constexpr const char* MASTER_CSS = R"css(
html, address, blockquote, body, dd, div, dl, dt, fieldset, form, h1, h2, h3, h4, h5, h6,
ol, p, ul, center, hr, pre, section, header, footer, nav, article, figure, figcaption, main,
aside, table, caption { display: block; }
head, style, script, title, meta, link, template { display: none; }
li { display: list-item; }
body { margin: 8px; }
p, blockquote, figure, ul, ol, dl, pre { margin-top: 1em; margin-bottom: 1em; }
h1 { font-size: 2em; margin: .67em 0; font-weight: bold; }
h2 { font-size: 1.5em; margin: .83em 0; font-weight: bold; }
h3 { font-size: 1.17em; margin: 1em 0; font-weight: bold; }
h4 { margin: 1.33em 0; font-weight: bold; }
strong, b, th { font-weight: bold; }
ul, ol { padding-left: 40px; }
ul { list-style-type: disc; }
ol { list-style-type: decimal; }
table { display: table; border-spacing: 2px; }
thead { display: table-header-group; }
tbody { display: table-row-group; }
tr { display: table-row; }
td, th { display: table-cell; padding: 1px; vertical-align: top; }
a:link { color: #0b57b0; text-decoration: underline; }
code, kbd, pre, tt { font-family: monospace; }
pre { white-space: pre; }
img { display: inline-block; }
hr { border-top: 1px solid #ccc; margin: .5em 0; }
)css";

// One context serves every view, so the style sheet is parsed once. It is never deleted, so no
// document can outlive it at program exit.
litehtml::context& shared_context() {
  static litehtml::context* ctx = [] {
    auto* c = new litehtml::context;
    c->load_master_stylesheet(MASTER_CSS);
    return c;
  }();
  return *ctx;
}

// The search marks' colours, with the text over them in black.
constexpr uint32_t MARK = 0xFFFFD65A, MARK_CUR = 0xFFFF9632, MARK_TEXT = 0xFF000000;

// A word's own text, the very string litehtml hands to draw_text.
struct TextOf : litehtml::el_text {
  // Naming the member through a derived struct reaches a protected member and gives a pointer
  // usable on any el_text. The word's own string is needed, not a copy, because draw_text()
  // compares its address.
  static constexpr auto text = &TextOf::m_text;
};

uint32_t argb(const litehtml::web_color& c) {
  return (uint32_t(c.alpha) << 24) | (uint32_t(c.red) << 16) | (uint32_t(c.green) << 8) | c.blue;
}

}  // namespace

float measure_with_fonts(std::string_view s, float size, Face face) {
  // Without an ImGui context there are no fonts to ask, so the width is estimated by bytes: "abc"
  // at size 16 gives 26.4.
  if (!ImGui::GetCurrentContext()) return 0.55f * size * static_cast<float>(s.size());
  return gui::fonts::measure(s, size, face).x;
}

struct PageView::Container final : litehtml::document_container {
  struct Font {
    float size;
    Face face;
    unsigned decoration;
  };
  PageView& v;
  // litehtml holds the Font addresses as handles, so each Font sits in its own allocation and
  // stays put when the vector grows.
  std::vector<std::unique_ptr<Font>> fonts;
  std::map<std::string, litehtml::size> images;
  std::unordered_map<std::string, int> widths;
  explicit Container(PageView& pv) : v(pv) {}

  Painter* painter(litehtml::uint_ptr hdc) { return reinterpret_cast<Painter*>(hdc); }
  fs::path image_path(const std::string& src) const { return v.folder_ / src; }

  litehtml::uint_ptr create_font(const char* family, int size, int weight, litehtml::font_style, unsigned int deco,
                                 litehtml::font_metrics* fm) override {
    // A monospace family in the list takes the mono face (it has no bold of its own).
    const std::string names = lower(family ? family : "");
    const Face face = names.find("mono") != std::string::npos ? Face::Mono
                      : weight >= 600                          ? Face::Bold
                                                               : Face::Sans;
    // One handle per face and size across re-parses, so the fonts stay few.
    const Font want{float(size), face, deco};
    auto same = std::find_if(fonts.begin(), fonts.end(), [&](const auto& f) {
      return f->size == want.size && f->face == want.face && f->decoration == want.decoration;
    });
    if (same == fonts.end()) same = fonts.insert(fonts.end(), std::make_unique<Font>(want));
    if (fm) {
      // Metrics are fixed shares of the size, not read from the font: size 16 gives ascent 15,
      // descent 4 and height 19.
      fm->ascent = int(std::lround(size * 0.93));
      fm->descent = int(std::lround(size * 0.24));
      fm->height = fm->ascent + fm->descent;
      fm->x_height = int(std::lround(size * 0.55));
      // Spaces are drawn only in decorated text, so that an underline runs on between words.
      fm->draw_spaces = deco != 0;
    }
    return reinterpret_cast<litehtml::uint_ptr>(same->get());
  }
  // Handles are shared between documents and are part of the width cache's keys, so a Font lives
  // as long as the Container.
  void delete_font(litehtml::uint_ptr) override {}
  int text_width(const char* text, litehtml::uint_ptr f) override {
    // Layout asks for the same words again and again (tables measure twice).
    std::string key(reinterpret_cast<const char*>(&f), sizeof f);
    // The key is the handle's raw bytes followed by the text, so the same word in another font has
    // its own entry.
    key += text;
    auto [it, fresh] = widths.try_emplace(std::move(key), 0);
    if (fresh) {
      const Font* font = reinterpret_cast<Font*>(f);
      it->second = int(std::ceil(v.measure_(text, font->size, font->face)));
    }
    return it->second;
  }
  void draw_text(litehtml::uint_ptr hdc, const char* text, litehtml::uint_ptr f, litehtml::web_color c,
                 const litehtml::position& pos) override {
    const Font* font = reinterpret_cast<Font*>(f);
    // An address comparison, not a text comparison: only the one word that locate_current() asks
    // for reports its box, not its equals elsewhere.
    if (text == v.locating_) v.current_box_ = Rect{float(pos.x), float(pos.y), float(pos.width), float(pos.height)};
    Painter& p = *painter(hdc);
    const auto marked = v.marked_.find(text);
    if (marked == v.marked_.end()) {
      p.text(text, float(pos.x), float(pos.y), font->size, font->face, argb(c));
    } else {
      // The word in pieces: plain, marked (on its fill), plain.
      const std::string_view word(text);
      float x = float(pos.x);
      size_t at = 0;
      // Draws the word from `at` to `end` and moves on. The fill is widened by the spaces that
      // belong to the hit, except those layout skipped, but `x` advances by the text alone because
      // the next piece is in the same word.
      auto piece = [&](size_t end, uint32_t colour, uint32_t fill, const std::vector<litehtml::el_text*>& gap) {
        const std::string_view s = word.substr(at, end - at);
        const float w = v.measure_(s, font->size, font->face);
        float filled = w;
        for (litehtml::el_text* space : gap)
          if (!space->skip()) filled += float(space->get_position().width);
        if (fill) p.fill({x, float(pos.y), filled, float(pos.height)}, fill, 2);
        if (!s.empty()) p.text(s, x, float(pos.y), font->size, font->face, colour);
        x += w;
        at = end;
      };
      static const std::vector<litehtml::el_text*> none;
      // Pieces come in ascending order and do not overlap, as mark() stores them. A hit on "an" in
      // "manual" has begin 1 and end 3 and is drawn as "m", marked "an", "ual".
      for (const Piece& m : marked->second) {
        if (m.begin > at) piece(m.begin, argb(c), 0, none);
        piece(m.end, MARK_TEXT, m.cur ? MARK_CUR : MARK, m.gap);
      }
      if (at < word.size()) piece(word.size(), argb(c), 0, none);
    }
    if (font->decoration & litehtml::font_decoration_underline)
      painter(hdc)->fill({float(pos.x), float(pos.y + pos.height - 2), float(pos.width), 1}, argb(c), 0);
  }
  int pt_to_px(int pt) const override { return pt * 96 / 72; }
  int get_default_font_size() const override { return 16; }
  const char* get_default_font_name() const override { return "DejaVu Sans"; }
  void draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker& m) override {
    const float s = float(std::min(m.pos.width, m.pos.height));
    const bool round = m.marker_type != litehtml::list_style_type_square;
    painter(hdc)->fill({float(m.pos.x), float(m.pos.y), s, s}, argb(m.color), round ? s / 2 : 0);
  }
  void load_image(const char* src, const char*, bool) override {
    if (images.count(src)) return;
    auto img = pngfile::read_size(image_path(src));  // the pixels are read when drawn
    litehtml::size sz;
    // An unreadable image is recorded as 0 by 0, so it is not tried again.
    sz.width = img ? int(img->width) : 0;
    sz.height = img ? int(img->height) : 0;
    images[src] = sz;
  }
  void get_image_size(const char* src, const char* base, litehtml::size& sz) override {
    load_image(src, base, false);
    sz = images[src];
  }
  void draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint& bg) override {
    const auto& b = bg.clip_box;
    // With an image, only the image is painted, once, into a rectangle of image_size; the colour
    // below is left out.
    if (!bg.image.empty()) {
      const auto& o = bg.origin_box;
      painter(hdc)->image(image_path(bg.image), {float(o.x), float(o.y), float(bg.image_size.width),
                                                  float(bg.image_size.height)});
      return;
    }
    if (bg.color.alpha == 0) return;
    painter(hdc)->fill({float(b.x), float(b.y), float(b.width), float(b.height)}, argb(bg.color),
                       float(bg.border_radius.top_left_x));
  }
  void draw_borders(litehtml::uint_ptr hdc, const litehtml::borders& bd, const litehtml::position& p, bool) override {
    // Each side is a plain filled strip whatever its visible line style, and the strips overlap at
    // the corners.
    auto side = [&](const litehtml::border& s, Rect r) {
      if (s.width > 0 && s.style != litehtml::border_style_none && s.style != litehtml::border_style_hidden)
        painter(hdc)->fill(r, argb(s.color), 0);
    };
    side(bd.top, {float(p.x), float(p.y), float(p.width), float(bd.top.width)});
    side(bd.bottom, {float(p.x), float(p.bottom() - bd.bottom.width), float(p.width), float(bd.bottom.width)});
    side(bd.left, {float(p.x), float(p.y), float(bd.left.width), float(p.height)});
    side(bd.right, {float(p.right() - bd.right.width), float(p.y), float(bd.right.width), float(p.height)});
  }
  void set_caption(const char*) override {}
  void set_base_url(const char*) override {}
  void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
  void on_anchor_click(const char* url, const litehtml::element::ptr&) override { v.anchor(url); }
  void set_cursor(const char*) override {}
  void transform_text(litehtml::tstring& t, litehtml::text_transform tt) override {
    if (tt == litehtml::text_transform_uppercase)
      for (char& c : t) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (tt == litehtml::text_transform_lowercase) t = lower(t);
  }
  void import_css(litehtml::tstring&, const litehtml::tstring&, litehtml::tstring&) override {}
  // litehtml passes no drawing handle here, so the painter comes from the view; outside draw() and
  // locate_current() there is none and the call is ignored.
  void set_clip(const litehtml::position& p, const litehtml::border_radiuses&, bool, bool) override {
    if (v.painter_) {
      const Rect r{float(p.x), float(p.y), float(p.width), float(p.height)};
      v.painter_->clip(&r);
    }
  }
  void del_clip() override {
    if (v.painter_) v.painter_->clip(nullptr);
  }
  void get_client_rect(litehtml::position& c) const override {
    c = litehtml::position(0, 0, int(v.width_), int(v.height_));
  }
  std::shared_ptr<litehtml::element> create_element(const char*, const litehtml::string_map&,
                                                    const std::shared_ptr<litehtml::document>&) override {
    return nullptr;
  }
  void get_media_features(litehtml::media_features& m) const override {
    // The type must be screen for the "@media screen" rules that injected_block() adds to apply.
    m.type = litehtml::media_type_screen;
    m.width = m.device_width = int(v.width_);
    m.height = m.device_height = int(v.height_);
    m.color = 8;
    m.resolution = 96;
  }
  void get_language(litehtml::tstring& lang, litehtml::tstring& culture) const override {
    lang = "en";
    culture.clear();
  }
};

// The Container keeps a reference to this view, so a PageView must not change its address; Manual
// holds it by pointer, and moving a Manual leaves it in place.
PageView::PageView(Measure m, std::function<void(std::string)> opener)
    : box_(std::make_unique<Container>(*this)), measure_(std::move(m)), opener_(std::move(opener)) {}
// Elements go before their document, and the document before box_, because litehtml calls the
// container while a document is destroyed.
PageView::~PageView() {
  blocks_.clear();
  body_.reset();
  doc_.reset();
}

Status PageView::load(const fs::path& page) {
  auto text = fileio::read_capped(page.string(), 16u << 20);
  if (!text) return text.take_err();
  set_html(std::move(*text), page.parent_path());
  return {};
}

void PageView::set_html(std::string html, fs::path folder) {
  html_ = std::move(html);
  folder_ = std::move(folder);
  open_french_ = html_.find("<meta name=\"quillon-open\" content=\".opener[lang=fr]\">") != std::string::npos;
  blocks_.clear();
  body_.reset();
  // The marks and current_ refer to the old document's words, so they must go with it.
  marked_.clear();
  current_ = nullptr;
  current_box_.reset();
  nodes_.clear();
  doc_.reset();
  scroll_ = 0;
  marks_ = 0;
  // The last search is queued again, so that it is applied to the new page once that is laid out.
  if (find_) pending_ = *find_;
  find_.reset();
}

void PageView::rebuild() {
  blocks_.clear();
  body_.reset();
  doc_ = litehtml::document::createFromString(html_.c_str(), box_.get(), &shared_context());
  index_text();
  render();
}

// Each node is a run of text under one parent with the byte offset of each word in it: "Save file"
// has "Save" at 0, the space at 4 and "file" at 5. A child element ends the run, so a hit cannot
// reach across a tag.
void PageView::index_text() {
  nodes_.clear();
  const auto root = doc_->root();
  auto start = root ? root->select_one("body") : nullptr;
  if (!start) start = root;
  if (!start) return;
  // litehtml keeps a text node as its words and spaces, side by side.
  auto walk = [this](auto& self, const litehtml::element::ptr& el) -> void {
    TextNode run;
    auto flush = [&] {
      if (run.parts.empty()) return;
      // The offsets were taken before lowering; they still hold because lower() keeps the byte
      // length.
      run.low = lower(run.low);
      nodes_.push_back(std::move(run));
      run = {};
    };
    for (size_t i = 0, n = el->get_children_count(); i < n; ++i) {
      const auto c = el->get_child(int(i));
      if (auto* t = dynamic_cast<litehtml::el_text*>(c.get())) {
        run.parts.emplace_back(t, run.low.size());
        run.low += t->*TextOf::text;
        continue;
      }
      flush();
      // Generated content is not the page's text; scripts and styles hold no words.
      if (!dynamic_cast<litehtml::el_before_after_base*>(c.get())) self(self, c);
    }
    flush();
  };
  walk(walk, start);
}

void PageView::mark(const FindCall& f) {
  marked_.clear();
  current_ = nullptr;
  marks_ = 0;
  const std::string q = lower(f.query);
  if (q.empty()) return;
  struct Hit {
    const TextNode* node;
    size_t at;
  };
  std::vector<Hit> hits;
  for (const TextNode& t : nodes_)
    for (size_t at = t.low.find(q); at != std::string::npos; at = t.low.find(q, at + q.size()))
      hits.push_back({&t, at});
  if (hits.empty()) return;
  // An index past the end wraps around: 7 with 5 hits is hit 2.
  const size_t n = hits.size(), cur = ((size_t(f.i) % n) + n) % n;
  marks_ = unsigned(n);
  for (size_t k = 0; k < n; ++k) {
    const auto& parts = hits[k].node->parts;
    const size_t b = hits[k].at, e = b + q.size();
    Piece* last = nullptr;
    for (size_t j = 0; j < parts.size(); ++j) {
      const size_t s = parts[j].second;
      const size_t len = (j + 1 < parts.size() ? parts[j + 1].second : hits[k].node->low.size()) - s;
      // A word takes part if it overlaps the hit [b, e). For "e f" in "Save file" that is 3 to 6:
      // "Save" gets the piece 3 to 4, the space joins its gap, and "file" gets 0 to 1.
      if (s + len <= b || s >= e) continue;
      litehtml::el_text* word = parts[j].first;
      // Spaces are not drawn: their share of the fill goes with the word before.
      if (word->is_white_space()) {
        if (last) last->gap.push_back(word);
        continue;
      }
      auto& pieces = marked_[(word->*TextOf::text).c_str()];
      pieces.push_back({std::max(b, s) - s, std::min(e, s + len) - s, k == cur, {}});
      last = &pieces.back();
      // A hit may span several words; its first drawn word stands for its place.
      if (k == cur && !current_) current_ = word;
    }
  }
}

void PageView::render() {
  doc_->render(int(width_));
  // The order matters: blocks need the finished layout, and locating the current mark uses the
  // blocks. A new width moves the mark, so its box is found again.
  index_blocks();
  locate_current();
}

namespace {

// The vertical extent of an element and everything it draws, relative to the
// content origin of its parent; false when something in it is positioned (it
// would be drawn with the page's stacking order, not with its block).
bool extent(const litehtml::element::ptr& el, int y, int& top, int& bottom) {
  if (!el->is_visible()) return true;
  if (el->is_positioned()) return false;
  top = std::min(top, y + el->top());
  bottom = std::max(bottom, y + el->bottom());
  if (el->get_overflow() != litehtml::overflow_visible) return true;  // its content is clipped to it
  const int inner = y + el->get_position().y;
  for (size_t i = 0, n = el->get_children_count(); i < n; ++i)
    if (!extent(el->get_child(int(i)), inner, top, bottom)) return false;
  return true;
}

}  // namespace

// All or nothing: blocks_ and body_ are set only when the whole page passes the checks for
// painting block by block. A float, an inline or a positioned child of the body leaves both empty,
// and draw() then paints the whole document.
void PageView::index_blocks() {
  blocks_.clear();
  body_.reset();
  const auto root = doc_->root();
  const auto body = root ? root->select_one("body") : nullptr;
  if (!body || body->parent() != root || body->get_overflow() != litehtml::overflow_visible ||
      root->get_overflow() != litehtml::overflow_visible)
    return;
  // Everything else the page holds is hidden (head) or is the body.
  for (size_t i = 0, n = root->get_children_count(); i < n; ++i)
    if (const auto c = root->get_child(int(i)); c != body && c->is_visible()) return;
  if (root->is_positioned() || body->is_positioned()) return;
  const int y = body->get_placement().y;
  std::vector<Block> out;
  for (size_t i = 0, n = body->get_children_count(); i < n; ++i) {
    const auto c = body->get_child(int(i));
    if (!c->is_visible()) continue;
    if (c->is_white_space()) continue;  // spaces between blocks draw nothing
    if (c->is_inline_box() || c->get_float() != litehtml::float_none) return;
    Block b{c, INT_MAX, INT_MIN};
    if (!extent(c, y, b.top, b.bottom)) return;
    out.push_back(std::move(b));
  }
  blocks_ = std::move(out);
  body_ = body;
}

void PageView::layout(float width, float height) {
  height_ = height;
  if (doc_ && width == width_) return;
  const bool first = !doc_;
  width_ = width;
  if (first) rebuild();
  else render();  // a new width needs a new layout, not a new parse
  if (first) {
    // The French opener comes first and the waiting call second, so a waiting chapter jump or a
    // search with a hit decides the final position.
    if (open_french_)
      if (auto b = box_of(".opener[lang=fr]")) scroll_to(b->y);
    if (pending_) {
      const Call c = *pending_;
      pending_.reset();
      call(c);
    }
  }
  scroll_to(scroll_);
}

float PageView::height() const { return doc_ ? float(doc_->height()) : 0; }

// A page 1000 high in a view of 300 scrolls from 0 to 700; one shorter than the view stays at 0.
void PageView::scroll_to(float y) { scroll_ = std::clamp(y, 0.0f, std::max(0.0f, height() - height_)); }
void PageView::scroll_by(float dy) { scroll_to(scroll_ + dy); }

std::optional<Rect> PageView::box_of(const std::string& selector, int nth) const {
  if (!doc_) return std::nullopt;
  const auto all = doc_->root()->select_all(selector);
  if (nth < 0 || size_t(nth) >= all.size()) return std::nullopt;
  // The border box, which a jump puts on top (the padding shows above the content).
  const auto& el = all[size_t(nth)];
  const litehtml::position p = el->get_placement();
  const int left = el->padding_left() + el->border_left(), top = el->padding_top() + el->border_top();
  return Rect{float(p.x - left), float(p.y - top), float(p.width + left + el->padding_right() + el->border_right()),
              float(p.height + top + el->padding_bottom() + el->border_bottom())};
}

// Finds the current word's place by drawing to a painter that discards everything; draw_text()
// notes the box when it meets the word's address. A word that is not drawn leaves current_box_
// empty.
void PageView::locate_current() {
  struct Nothing final : Painter {
    void text(std::string_view, float, float, float, Face, uint32_t) override {}
    void fill(Rect, uint32_t, float) override {}
    void image(const fs::path&, Rect) override {}
    void clip(const Rect*) override {}
  };
  current_box_.reset();
  if (!doc_ || !current_) return;
  // Drawn once unclipped at the page's origin, the word reports its place.
  Nothing p;
  painter_ = &p;
  locating_ = (current_->*TextOf::text).c_str();
  const auto hdc = reinterpret_cast<litehtml::uint_ptr>(&p);
  const Block* block = nullptr;
  if (body_)
    for (auto el = current_->parent(); el && !block; el = el->parent())
      for (const Block& b : blocks_)
        if (b.el == el) block = &b;
  if (block) {
    // Only the block holding it.
    const litehtml::position at = body_->get_placement();
    // The offset is the body's place on the page, so the box comes out in page coordinates, as
    // with a full draw.
    block->el->draw_stacking_context(hdc, at.x, at.y, nullptr, false);
  } else {
    doc_->draw(hdc, 0, 0, nullptr);
  }
  locating_ = nullptr;
  painter_ = nullptr;
}

void PageView::call(const Call& c) {
  if (!doc_) {
    // Only the latest call waits; layout() replays it.
    pending_ = c;
    return;
  }
  if (const auto* f = std::get_if<FindCall>(&c)) {
    mark(*f);
    locate_current();
    // Kept so that set_html() can repeat the search on another page.
    find_ = *f;
    // Centres the mark: at y 500 and 20 high in a view of 400, the page scrolls to 310.
    if (auto m = current_mark()) scroll_to(m->y + m->h / 2 - height_ / 2);
  } else if (auto b = box_of("h2", int(std::get<ChapterCall>(c).i))) {
    scroll_to(b->y);
  }
}

void PageView::anchor(const std::string& url) {
  if (url.empty()) return;
  if (url[0] == '#') {
    const std::string id = url.substr(1);
    if (id.empty()) return scroll_to(0);
    auto b = box_of("#" + id);
    if (!b) b = box_of("[name=" + id + "]");
    if (b) scroll_to(b->y);
    return;
  }
  const size_t colon = url.find(':'), slash = url.find('/');
  // A colon marks a scheme only if no slash comes before it: "a/b:c.html" is relative, "mailto:x"
  // is not.
  const bool relative = colon == std::string::npos || (slash != std::string::npos && slash < colon);
  if (relative && url[0] != '/') {
    const std::string file = url.substr(0, url.find('#'));
    std::error_code ec;
    // Both paths are resolved first, so ".." and symbolic links count by where they lead; a target
    // outside the folder gives a relative path that starts with "..".
    const fs::path base = fs::weakly_canonical(folder_, ec);
    const fs::path target = fs::weakly_canonical(folder_ / file, ec);
    const auto rel = target.lexically_relative(base);
    const bool inside = !ec && !rel.empty() && *rel.begin() != "..";
    if (inside && target.extension() == ".html" && fileio::is_regular(target.string())) {
      // load() drops the document, so layout() parses the new page even though the width is
      // unchanged.
      if (load(target)) layout(width_, height_);
      return;
    }
    if (inside) {
      if (opener_) opener_(target.string());
      return;
    }
    return;  // a path leading out of the manual's folder is not followed
  }
  if (opener_) opener_(url);
}

void PageView::click(float x, float y) {
  if (!doc_) return;
  litehtml::position::vector redraw;
  // The click comes in view coordinates; the page position adds the scroll. Pressing and releasing
  // at one point makes litehtml report a link through on_anchor_click().
  const int dx = int(x), dy = int(y + scroll_);
  doc_->on_lbutton_down(dx, dy, int(x), int(y), redraw);
  doc_->on_lbutton_up(dx, dy, int(x), int(y), redraw);
}

void PageView::draw(Painter& p, float x, float y) {
  if (!doc_) return;
  painter_ = &p;
  area_ = {x, y, width_, height_};
  const litehtml::position clip{int(x), int(y), int(width_), int(height_)};
  const auto hdc = reinterpret_cast<litehtml::uint_ptr>(&p);
  // Where the page's origin falls on the screen: with y 50 and scroll 200 it is -150, so a block
  // ending at 100 on the page ends at -50, above the view, and is skipped below.
  const int ox = int(x), oy = int(y - scroll_);
  if (!body_) {
    doc_->draw(hdc, ox, oy, &clip);
  } else {
    // What the document would draw, in its order, skipping the blocks out of view.
    const auto root = doc_->root();
    root->draw(hdc, ox, oy, &clip);
    // The root and the body paint only their own backgrounds and borders here; what they contain
    // comes from the blocks below.
    body_->draw(hdc, ox + root->get_position().x, oy + root->get_position().y, &clip);
    const litehtml::position at = body_->get_placement();
    for (const Block& b : blocks_) {
      if (oy + b.bottom < clip.top() || oy + b.top >= clip.bottom()) continue;
      b.el->draw(hdc, ox + at.x, oy + at.y, &clip);
      b.el->draw_stacking_context(hdc, ox + at.x, oy + at.y, &clip, false);
    }
  }
  painter_ = nullptr;
}

}  // namespace manual
