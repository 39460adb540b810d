#include "view/manual_page.h"

#include <litehtml.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/fileio.h"
#include "core/pngfile.h"
#include "platform/gui/fonts.h"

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

litehtml::context& shared_context() {
  static litehtml::context* ctx = [] {
    auto* c = new litehtml::context;
    c->load_master_stylesheet(MASTER_CSS);
    return c;
  }();
  return *ctx;
}

uint32_t argb(const litehtml::web_color& c) {
  return (uint32_t(c.alpha) << 24) | (uint32_t(c.red) << 16) | (uint32_t(c.green) << 8) | c.blue;
}

std::string escape_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

bool starts_ci(std::string_view s, size_t at, std::string_view w) {
  if (at + w.size() > s.size()) return false;
  for (size_t i = 0; i < w.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != w[i]) return false;
  return true;
}

}  // namespace

float measure_with_fonts(std::string_view s, float size, bool) {
  if (!ImGui::GetCurrentContext()) return 0.55f * size * static_cast<float>(s.size());
  return platform::fonts::measure(s, size).x;
}

std::pair<std::string, unsigned> mark_hits(std::string_view html, std::string_view query, unsigned cur) {
  const std::string q = lower(query);
  if (q.empty()) return {std::string(html), 0};
  // Two passes: count, then wrap with the current one known.
  std::string out;
  unsigned n = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const unsigned current = n ? ((cur % n) + n) % n : 0;
    unsigned k = 0;
    out.clear();
    size_t body = html.find("<body");
    if (body == std::string_view::npos) body = 0;
    out.append(html.substr(0, body));
    size_t i = body;
    while (i < html.size()) {
      if (html[i] == '<') {
        const size_t e = html.find('>', i);
        const size_t end = e == std::string_view::npos ? html.size() : e + 1;
        out.append(html.substr(i, end - i));
        for (std::string_view raw : {"script", "style"})
          if (starts_ci(html, i + 1, raw)) {
            const size_t close = html.find(std::string("</") + std::string(raw), end);
            const size_t stop = close == std::string_view::npos ? html.size() : close;
            out.append(html.substr(end, stop - end));
            i = stop;
            goto next;
          }
        i = end;
      next:
        continue;
      }
      {
        size_t e = html.find('<', i);
        if (e == std::string_view::npos) e = html.size();
        const std::string text = plain(html.substr(i, e - i));
        const std::string low = lower(text);
        size_t at = 0;
        for (size_t p = low.find(q); p != std::string::npos; p = low.find(q, p + q.size())) {
          out += escape_text(std::string_view(text).substr(at, p - at));
          out += pass && k == current ? "<mark class=\"qu cur\">" : "<mark class=\"qu\">";
          out += escape_text(std::string_view(text).substr(p, q.size()));
          out += "</mark>";
          at = p + q.size();
          ++k;
        }
        if (at == 0) out.append(html.substr(i, e - i));
        else out += escape_text(std::string_view(text).substr(at));
        i = e;
      }
    }
    n = k;
    if (n == 0) break;
  }
  if (n == 0) return {std::string(html), 0};
  return {out, n};
}

struct PageView::Container final : litehtml::document_container {
  struct Font {
    float size;
    bool bold;
    unsigned decoration;
  };
  PageView& v;
  std::vector<std::unique_ptr<Font>> fonts;
  std::map<std::string, litehtml::size> images;
  std::unordered_map<std::string, int> widths;
  explicit Container(PageView& pv) : v(pv) {}

  Painter* painter(litehtml::uint_ptr hdc) { return reinterpret_cast<Painter*>(hdc); }
  fs::path image_path(const std::string& src) const { return v.folder_ / src; }

  litehtml::uint_ptr create_font(const char*, int size, int weight, litehtml::font_style, unsigned int deco,
                                 litehtml::font_metrics* fm) override {
    // One handle per face and size across re-parses, so the fonts stay few.
    const Font want{float(size), weight >= 600, deco};
    auto same = std::find_if(fonts.begin(), fonts.end(), [&](const auto& f) {
      return f->size == want.size && f->bold == want.bold && f->decoration == want.decoration;
    });
    if (same == fonts.end()) same = fonts.insert(fonts.end(), std::make_unique<Font>(want));
    if (fm) {
      fm->ascent = int(std::lround(size * 0.93));
      fm->descent = int(std::lround(size * 0.24));
      fm->height = fm->ascent + fm->descent;
      fm->x_height = int(std::lround(size * 0.55));
      fm->draw_spaces = deco != 0;
    }
    return reinterpret_cast<litehtml::uint_ptr>(same->get());
  }
  void delete_font(litehtml::uint_ptr) override {}
  int text_width(const char* text, litehtml::uint_ptr f) override {
    // Layout asks for the same words again and again (tables measure twice).
    std::string key(reinterpret_cast<const char*>(&f), sizeof f);
    key += text;
    auto [it, fresh] = widths.try_emplace(std::move(key), 0);
    if (fresh) {
      const Font* font = reinterpret_cast<Font*>(f);
      it->second = int(std::ceil(v.measure_(text, font->size, font->bold)));
    }
    return it->second;
  }
  void draw_text(litehtml::uint_ptr hdc, const char* text, litehtml::uint_ptr f, litehtml::web_color c,
                 const litehtml::position& pos) override {
    const Font* font = reinterpret_cast<Font*>(f);
    painter(hdc)->text(text, float(pos.x), float(pos.y), font->size, font->bold, argb(c));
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
    auto img = pngfile::read_rgba(image_path(src));
    litehtml::size sz;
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

PageView::PageView(Measure m, std::function<void(std::string)> opener)
    : box_(std::make_unique<Container>(*this)), measure_(std::move(m)), opener_(std::move(opener)) {}
PageView::~PageView() { doc_.reset(); }

Status PageView::load(const fs::path& page) {
  auto text = fileio::read_capped(page.string(), 16u << 20);
  if (!text) return text.take_err();
  set_html(std::move(*text), page.parent_path());
  return {};
}

void PageView::set_html(std::string html, fs::path folder) {
  html_ = std::move(html);
  shown_ = html_;
  folder_ = std::move(folder);
  open_french_ = html_.find("<meta name=\"quillon-open\" content=\".opener[lang=fr]\">") != std::string::npos;
  doc_.reset();
  scroll_ = 0;
  marks_ = 0;
  if (find_) pending_ = *find_;
  find_.reset();
}

void PageView::rebuild() {
  doc_ = litehtml::document::createFromString(shown_.c_str(), box_.get(), &shared_context());
  doc_->render(int(width_));
}

void PageView::layout(float width, float height) {
  height_ = height;
  if (doc_ && width == width_) return;
  const bool first = !doc_;
  width_ = width;
  if (first) rebuild();
  else doc_->render(int(width_));  // a new width needs a new layout, not a new parse
  if (first) {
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

void PageView::scroll_to(float y) { scroll_ = std::clamp(y, 0.0f, std::max(0.0f, height() - height_)); }
void PageView::scroll_by(float dy) { scroll_to(scroll_ + dy); }

std::optional<Rect> PageView::box_of(const std::string& selector, int nth) const {
  if (!doc_) return std::nullopt;
  const auto all = doc_->root()->select_all(selector);
  if (nth < 0 || size_t(nth) >= all.size()) return std::nullopt;
  const litehtml::position p = all[size_t(nth)]->get_placement();
  return Rect{float(p.x), float(p.y), float(p.width), float(p.height)};
}

std::optional<Rect> PageView::current_mark() const { return box_of("mark.cur"); }

void PageView::call(const Call& c) {
  if (!doc_) {
    pending_ = c;
    return;
  }
  if (const auto* f = std::get_if<FindCall>(&c)) {
    auto [html, n] = mark_hits(html_, f->query, f->i);
    shown_ = std::move(html);
    marks_ = n;
    find_ = *f;
    rebuild();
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
  const bool relative = colon == std::string::npos || (slash != std::string::npos && slash < colon);
  if (relative && url[0] != '/') {
    const std::string file = url.substr(0, url.find('#'));
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(folder_, ec);
    const fs::path target = fs::weakly_canonical(folder_ / file, ec);
    const auto rel = target.lexically_relative(base);
    const bool inside = !ec && !rel.empty() && *rel.begin() != "..";
    if (inside && target.extension() == ".html" && fileio::is_regular(target.string())) {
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
  const int dx = int(x), dy = int(y + scroll_);
  doc_->on_lbutton_down(dx, dy, int(x), int(y), redraw);
  doc_->on_lbutton_up(dx, dy, int(x), int(y), redraw);
}

void PageView::draw(Painter& p, float x, float y) {
  if (!doc_) return;
  painter_ = &p;
  area_ = {x, y, width_, height_};
  const litehtml::position clip{int(x), int(y), int(width_), int(height_)};
  doc_->draw(reinterpret_cast<litehtml::uint_ptr>(&p), int(x), int(y - scroll_), &clip);
  painter_ = nullptr;
}

}  // namespace manual
