// Beat markers through a recording painter: which shapes come out where.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "view/beat_markers.h"
#include "view/widgets.h"

namespace {

using beats::Beat;

// Lists each shape as "line x", "tag x", "tick x" or "num x text" (x rounded).
struct Rec : beats::Painter {
  // Kept in call order, and the tests compare the whole vector, so a shape drawn too early, twice
  // or not at all fails just as a wrong position does.
  std::vector<std::string> out;
  void line(ImVec2 a, ImVec2 b, ImU32 col) override {
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, 50);
    EXPECT_EQ(b.y, 200);
    // Bar lines and the fainter beat lines both pass here; the entry does not say which colour was
    // used.
    EXPECT_TRUE(col == widgets::premul(38, 88, 150, 150) || col == widgets::premul(18, 41, 70, 70));
    // The cast drops the fraction: a marker at x = 106.5 is listed as 106.
    out.push_back(fmt::format("line {}", int(a.x)));
  }
  void path(std::span<const ImVec2> pts, ImU32 fill, ImU32 outline) override {
    // The number of points tells the shapes apart. Each is listed by the x of its tip, point 3 of
    // a tag and point 2 of a tick, which is the marker's own x.
    if (pts.size() == 5) {
      EXPECT_EQ(fill, widgets::rgb(64, 150, 255));
      EXPECT_EQ(outline, widgets::rgb(20, 40, 70));
      EXPECT_EQ(pts[3].y, 62);  // the tag's point, 12 below the top
      out.push_back(fmt::format("tag {}", int(pts[3].x)));
    } else {
      EXPECT_EQ(pts.size(), 3u);
      EXPECT_EQ(fill, widgets::premul(51, 120, 204, 204));
      EXPECT_EQ(outline, 0u);
      out.push_back(fmt::format("tick {}", int(pts[2].x)));
    }
  }
  void text(ImVec2 pos, float size_pt, ImU32 col, std::string_view s) override {
    EXPECT_EQ(size_pt, 10);
    EXPECT_EQ(pos.y, 51);
    EXPECT_EQ(col, widgets::rgb(170, 205, 255));
    out.push_back(fmt::format("num {} {}", int(pos.x), s));
  }
};

// Makes n beats, step frames apart, in bars of four starting on beat 1: meter4(9, 5) has its bar
// starts at 0, 20 and 40.
std::vector<Beat> meter4(uint64_t n, uint64_t step) {
  std::vector<Beat> l;
  for (uint64_t i = 0; i < n; ++i) l.push_back({i * step, uint8_t(i % 4 + 1)});
  return l;
}

struct Case {
  const char* what;
  std::vector<Beat> list;
  float x0, scale;  // x = x0 + pos * scale
  std::vector<std::string> want;
};

// The cases sit on both sides of each spacing limit: beats 6.5 apart keep their ticks and 5 apart
// lose them; bars 26 apart keep their numbers, 20 apart lose them, and 5 apart draw nothing.
TEST(BeatMarkers, ShapesBySpacingAndEdge) {
  const std::vector<Case> cases = {
      {"one marker", {{0, 1}}, 100, 1, {}},
      {"two markers", {{0, 1}, {100, 2}}, 100, 1, {"line 100", "tag 100", "num 107 1", "line 200", "tick 200"}},
      {"all bar lines", {{0, 1}, {30, 1}, {60, 1}}, 100, 1,
       {"line 100", "tag 100", "num 107 1", "line 130", "tag 130", "num 137 2", "line 160", "tag 160",
        "num 167 3"}},
      {"beats 5 apart, bars 20", meter4(9, 5), 100, 1,
       {"line 100", "tag 100", "line 120", "tag 120", "line 140", "tag 140"}},
      {"bars 26 apart bring the numbers back", meter4(5, 13), 100, 0.5f,
       {"line 100", "tag 100", "num 107 1", "line 106", "tick 106", "line 113", "tick 113", "line 119",
        "tick 119", "line 126", "tag 126", "num 133 2"}},
      {"bars 5 apart draw nothing", {{0, 1}, {5, 1}, {10, 1}}, 100, 1, {}},
      {"20 px left: tag and number, no line", {{0, 1}, {40, 1}}, 80, 1,
       {"tag 80", "num 87 1", "line 120", "tag 120", "num 127 2"}},
      {"31 px left: nothing, yet counted", {{0, 1}, {40, 1}}, 69, 1,
       {"line 109", "tag 109", "num 116 2"}},
      {"past the right edge", {{0, 1}, {400, 1}, {600, 1}}, 100, 1,
       {"line 100", "tag 100", "num 107 1", "line 500", "tag 500", "num 507 2"}},
      {"a list starting inside a bar calls it bar 1", {{0, 3}, {30, 4}, {60, 1}, {90, 2}}, 100, 1,
       {"line 100", "tick 100", "line 130", "tick 130", "line 160", "tag 160", "num 167 2", "line 190",
        "tick 190"}},
  };
  for (const Case& c : cases) {
    Rec r;
    const float x0 = c.x0, k = c.scale;
    // The top and bottom given here, 50 and 200, are the ones Rec checks every line against.
    beats::draw_markers(r, ImVec2(100, 50), ImVec2(600, 200), c.list,
                        [x0, k](uint64_t p) { return x0 + float(p) * k; });
    EXPECT_EQ(r.out, c.want) << c.what;
  }
}

// A clip playing source frames 1000…1400 from timeline frame 5000: only its
// markers count, numbered from the first one inside its range.
TEST(BeatMarkers, ClipRangeAndMapping) {
  // The markers at 900 and 1500 would land at x = 245 and 395, inside the painted area, so only
  // the clip's range keeps them out. The one at 1400, exactly on the range's end, is still drawn.
  const std::vector<Beat> src = {{900, 1}, {1000, 2}, {1100, 3}, {1200, 4}, {1300, 1}, {1400, 2}, {1500, 3}};
  beats::ClipMap m;
  m.start = 5000;
  m.offset = 1000;
  m.len = 400;
  m.view_start = 4000;
  m.frames_per_px = 4;
  // The x where view_start falls, separate from the painted area's left edge at 100.
  m.left = 20;
  Rec r;
  beats::draw_clip_markers(r, ImVec2(100, 50), ImVec2(600, 200), src, m);
  // x = 20 + (5000 + f − 1000 − 4000) / 4: 1000 → 270, 1300 → 345.
  EXPECT_EQ(r.out, (std::vector<std::string>{"line 270", "tick 270", "line 295", "tick 295", "line 320",
                                             "tick 320", "line 345", "tag 345", "num 352 2", "line 370",
                                             "tick 370"}));
}

}  // namespace
