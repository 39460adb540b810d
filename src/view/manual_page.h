// The manual's page view: litehtml lays the page out; a Painter draws it, so
// the window draws through the toolkit and the tests record what is drawn.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.h"
#include "gui/fonts.h"
#include "view/manual.h"

namespace litehtml {
class document;
class context;
class element;
class el_text;
}  // namespace litehtml

namespace manual {

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
};

using Face = gui::fonts::Family;

// Colours are 0xAARRGGBB.
struct Painter {
  virtual ~Painter() = default;
  virtual void text(std::string_view s, float x, float y, float size, Face face, uint32_t argb) = 0;
  virtual void fill(Rect r, uint32_t argb, float radius) = 0;
  virtual void image(const std::filesystem::path& file, Rect r) = 0;
  virtual void clip(const Rect* r) = 0;  // nullptr: back to the page area
};

// Width of a text run at `size` pixels; the default uses the interface fonts.
using Measure = std::function<float(std::string_view, float size, Face face)>;
float measure_with_fonts(std::string_view s, float size, Face face);

class PageView {
 public:
  // `opener` takes the addresses the view does not show itself.
  explicit PageView(Measure m = measure_with_fonts, std::function<void(std::string)> opener = {});
  ~PageView();

  Status load(const std::filesystem::path& page);
  void set_html(std::string html, std::filesystem::path folder);

  // Lays the page out for the area's width (again only when it changed) and
  // applies what was asked before the page existed.
  void layout(float width, float height);
  void draw(Painter& p, float x, float y);
  void call(const Call& c);
  void scroll_by(float dy);
  void click(float x, float y);  // in page-area coordinates

  float scroll() const { return scroll_; }
  float height() const;
  bool laid_out() const { return doc_ != nullptr; }
  // The hits of the last search marked in the page, and the current one's box
  // in page coordinates.
  unsigned marks() const { return marks_; }
  std::optional<Rect> current_mark() const { return current_box_; }
  std::optional<Rect> box_of(const std::string& selector, int nth = 0) const;

  // litehtml's callbacks (one object serves as its container).
  struct Container;

 private:
  friend struct Container;
  void rebuild();
  void render();
  void index_blocks();
  void index_text();
  void mark(const FindCall& f);
  void locate_current();
  void anchor(const std::string& url);
  void scroll_to(float y);

  std::unique_ptr<Container> box_;
  std::shared_ptr<litehtml::document> doc_;
  // The body's blocks with their vertical extents, so a frame draws only those
  // in view; empty when the page has content that must be drawn as a whole.
  struct Block {
    std::shared_ptr<litehtml::element> el;
    int top, bottom;
  };
  std::vector<Block> blocks_;
  std::shared_ptr<litehtml::element> body_;
  Measure measure_;
  std::function<void(std::string)> opener_;
  // The page's text nodes outside script and style, each as its words and
  // spaces in order (with where each starts) and its lower-case text; the
  // search marks are painted over them, so a search lays nothing out again.
  struct TextNode {
    std::vector<std::pair<litehtml::el_text*, size_t>> parts;
    std::string low;
  };
  struct Piece {
    size_t begin, end;  // bytes of the word
    bool cur;
    std::vector<litehtml::el_text*> gap;  // the spaces after it in the hit, filled with it
  };
  std::vector<TextNode> nodes_;
  std::unordered_map<const char*, std::vector<Piece>> marked_;  // by the drawn word's text
  litehtml::el_text* current_ = nullptr;  // the current hit's first shown word
  std::optional<Rect> current_box_;        // where it is drawn (tables place cells apart from rows)
  const char* locating_ = nullptr;
  std::string html_;
  std::filesystem::path folder_;
  std::optional<Call> pending_;
  std::optional<FindCall> find_;
  float width_ = -1, height_ = 0, scroll_ = 0;
  unsigned marks_ = 0;
  bool open_french_ = false;
  Painter* painter_ = nullptr;
  float ox_ = 0, oy_ = 0;
  Rect area_;
};

}  // namespace manual
