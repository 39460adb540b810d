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
#include <vector>

#include "core/result.h"
#include "view/manual.h"

namespace litehtml {
class document;
class context;
}  // namespace litehtml

namespace manual {

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
};

// Colours are 0xAARRGGBB.
struct Painter {
  virtual ~Painter() = default;
  virtual void text(std::string_view s, float x, float y, float size, bool bold, uint32_t argb) = 0;
  virtual void fill(Rect r, uint32_t argb, float radius) = 0;
  virtual void image(const std::filesystem::path& file, Rect r) = 0;
  virtual void clip(const Rect* r) = 0;  // nullptr: back to the page area
};

// Width of a text run at `size` pixels; the default uses the interface fonts.
using Measure = std::function<float(std::string_view, float size, bool bold)>;
float measure_with_fonts(std::string_view s, float size, bool bold);

// Inserts <mark class="qu"> around the hits of `query` (case-insensitive, left
// to right, no overlaps) in the body's text outside script and style; hit
// ((cur mod n) + n) mod n gets the class "cur". Returns the page and n.
std::pair<std::string, unsigned> mark_hits(std::string_view html, std::string_view query, unsigned cur);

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
  unsigned marks() const { return marks_; }
  // The current mark's box in page coordinates, if any.
  std::optional<Rect> current_mark() const;
  std::optional<Rect> box_of(const std::string& selector, int nth = 0) const;

  // litehtml's callbacks (one object serves as its container).
  struct Container;

 private:
  friend struct Container;
  void rebuild();
  void anchor(const std::string& url);
  void scroll_to(float y);

  std::unique_ptr<Container> box_;
  std::shared_ptr<litehtml::document> doc_;
  Measure measure_;
  std::function<void(std::string)> opener_;
  std::string html_, shown_;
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
