// How the transcript window lays out a segment's words, without a window.
#include <gtest/gtest.h>

#include <imgui.h>

#include <cstdint>
#include <vector>

#include "speech_ui/transcript_window.h"

namespace {

// Boxes in a line of 100 points, 4 apart, lines 3 apart; levels of the words and
// the gaps between them as the bidirectional algorithm gives them.
TEST(TranscriptFlow, WordsStartAtTheEdgeTheirSegmentReadsFrom) {
  struct Case {
    const char* what;
    std::vector<ImVec2> sizes;
    std::vector<uint8_t> levels;
    bool rtl;
    std::vector<ImVec2> want;
  };
  const std::vector<ImVec2> three = {{30, 10}, {40, 12}, {50, 10}};
  const std::vector<ImVec2> four = {{20, 10}, {20, 10}, {20, 10}, {20, 10}};
  for (const Case& c : {
           Case{"left to right, the third wraps", three, {}, false, {{0, 0}, {34, 0}, {0, 15}}},
           Case{"right to left, the third wraps", three, {}, true, {{70, 0}, {26, 0}, {50, 15}}},
           Case{"right to left, exactly full", {{48, 10}, {48, 10}}, {}, true, {{52, 0}, {0, 0}}},
           Case{"a word wider than the line keeps a line of its own", {{120, 10}, {10, 10}}, {}, true,
                {{-20, 0}, {90, 13}}},
           Case{"no words", {}, {}, true, {}},
           // Arabic, two English words, Arabic: the English pair reads left to right
           // between the Arabic words, the line ending at the right edge.
           Case{"an English run in a right-to-left segment", four, {1, 1, 2, 2, 2, 1, 1}, true,
                {{80, 0}, {32, 0}, {56, 0}, {8, 0}}},
           Case{"an Arabic run in a left-to-right segment", four, {0, 0, 1, 1, 1, 0, 0}, false,
                {{0, 0}, {48, 0}, {24, 0}, {72, 0}}},
           // Arabic, then three English words of which the third wraps: each line
           // is ordered on its own.
           Case{"an English run wraps",
                {{30, 10}, {30, 10}, {30, 10}, {30, 10}},
                {1, 1, 2, 2, 2, 2, 2},
                true,
                {{70, 0}, {2, 0}, {36, 0}, {70, 13}}},
       }) {
    SCOPED_TRACE(c.what);
    const std::vector<ImVec2> got = transcript::flow_boxes(c.sizes, c.levels, 0, 100, 0, c.rtl, {4, 3});
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_FLOAT_EQ(got[i].x, c.want[i].x) << i;
      EXPECT_FLOAT_EQ(got[i].y, c.want[i].y) << i;
    }
  }
}

}  // namespace
