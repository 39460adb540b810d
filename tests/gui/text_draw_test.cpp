// Words of mixed directions in one paragraph: where the bidirectional algorithm
// shows each of them.
#include "gui/text_draw.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace text = gui::text;

// The words of one line as shown from left to right.
std::vector<std::string> shown(const std::vector<std::string_view>& words, bool rtl) {
  // Levels alternate between words and the gaps between them: word k is at 2k and the gap after it
  // at 2k + 1, so three words give five levels. No words must give none, since 2 * 0 - 1 would
  // wrap round in size_t.
  const std::vector<uint8_t> levels = text::word_levels(words, rtl);
  EXPECT_EQ(levels.size(), words.empty() ? 0 : 2 * words.size() - 1);
  std::vector<std::string> out;
  // The order holds indices into the levels. Odd ones are gaps and are dropped; index 4 stands for
  // words[2].
  for (const size_t i : text::visual_order(levels))
    if (i % 2 == 0) out.emplace_back(words[i / 2]);
  return out;
}

TEST(WordOrder, FollowsTheBidirectionalAlgorithm) {
  struct Case {
    const char* what;
    std::vector<std::string_view> words;
    bool rtl;
    std::vector<std::string> want;  // left to right
  };
  // The gaps decide the harder cases. Between two English words in Arabic the gap joins their run,
  // so they keep their order. Between two numbers it stays at the Arabic level, so 2024 and 12
  // change places.
  for (const Case& c : {
           Case{"Latin alone", {"Hello", "there."}, false, {"Hello", "there."}},
           Case{"Arabic alone", {"مرحبا", "بكم", "جميعا"}, true, {"جميعا", "بكم", "مرحبا"}},
           Case{"an English name in Arabic",
                {"استمع", "إلى", "Apple", "Music", "الآن"},
                true,
                {"الآن", "Apple", "Music", "إلى", "استمع"}},
           Case{"two Arabic words in English",
                {"Say", "مرحبا", "بكم", "now"},
                false,
                {"Say", "بكم", "مرحبا", "now"}},
           Case{"a neutral word between English ones joins their run",
                {"قال", "Apple", "-", "Music"},
                true,
                {"Apple", "-", "Music", "قال"}},
           Case{"separate numbers in Arabic each read on their own",
                {"عام", "2024", "12", "جديد"},
                true,
                {"جديد", "12", "2024", "عام"}},
           Case{"a word takes the level of its first letter", {"قال", "(Apple", "Music)"}, true,
                {"(Apple", "Music)", "قال"}},
           Case{"Hebrew", {"שלום", "Tel", "Aviv"}, true, {"Tel", "Aviv", "שלום"}},
           Case{"no words", {}, true, {}},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(c.words, c.rtl), c.want);
  }
}

TEST(WordOrder, ReversesRunsFromTheHighestLevelDown) {
  struct Case {
    std::vector<uint8_t> levels;
    std::vector<size_t> want;
  };
  // In the fourth case, level 2 first turns 4, 5 into 5, 4. Level 1 then turns 1, 2 into 2, 1 and
  // 5, 4, 6 into 6, 4, 5, which gives 0, 2, 1, 3, 6, 4, 5. A run at level 2 is reversed twice and
  // so reads forwards again.
  for (const Case& c : {
           Case{{0, 0, 0}, {0, 1, 2}},
           Case{{1, 1, 1}, {2, 1, 0}},
           Case{{1, 1, 2, 2, 2, 1, 1}, {6, 5, 2, 3, 4, 1, 0}},
           Case{{0, 1, 1, 0, 2, 2, 1}, {0, 2, 1, 3, 6, 4, 5}},
           Case{{2, 2, 0}, {0, 1, 2}},  // an even run above an even level stays
           Case{{}, {}},
       }) {
    EXPECT_EQ(text::visual_order(c.levels), c.want) << ::testing::PrintToString(c.levels);
  }
}

}  // namespace
