// The read-out's texts, position source and status word priority.
#include "view/time_display.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "base/i18n.h"
#include "core/wave_time.h"
#include "view/widgets.h"

namespace {

namespace td = time_display;

TEST(TimeDisplay, RateAndChannelTexts) {
  struct R {
    std::optional<uint32_t> rate;
    const char* want;
  } rates[] = {{22050, "22.1 kHz"}, {96000, "96 kHz"}, {8000, "8 kHz"}, {44100, "44.1 kHz"},
               {48000, "48 kHz"},   {11025, "11 kHz"}, {0, "0 kHz"},   {std::nullopt, "0 Hz"}};
  for (const R& r : rates) EXPECT_EQ(td::rate_text(r.rate), r.want);
  struct C {
    std::optional<size_t> ch;
    const char* want;
  } chans[] = {{1, "mono"}, {2, "stereo"}, {6, "6 ch"}, {std::nullopt, "0 ch"}};
  for (const C& c : chans) EXPECT_EQ(td::channel_text(c.ch), c.want);
  i18n::LANG = i18n::Lang::Fr;
  EXPECT_EQ(td::channel_text(2), "stéréo");
  i18n::LANG = i18n::Lang::En;
}

TEST(TimeDisplay, PositionFollowsTheEngineOnlyForWhatIsShown) {
  td::PosFacts ed;
  ed.has_doc = true;
  ed.cursor = 44100;
  ed.doc_rate = 44100;
  ed.engine_pos = 88200;
  EXPECT_DOUBLE_EQ(td::current_pos(ed), 1);  // stopped: the cursor
  ed.engine_playing = ed.editor_plays = ed.playing_current = true;
  EXPECT_DOUBLE_EQ(td::current_pos(ed), 2);
  ed.playing_current = false;  // another document plays
  EXPECT_DOUBLE_EQ(td::current_pos(ed), 1);
  ed.playing_current = true;
  ed.editor_plays = false;  // the multitrack plays
  EXPECT_DOUBLE_EQ(td::current_pos(ed), 1);
  ed.editor_plays = true;
  ed.doc_rate = 0;  // never divides by zero
  EXPECT_DOUBLE_EQ(td::current_pos(ed), 0);
  ed.has_doc = false;
  ed.doc_rate = 44100;
  EXPECT_DOUBLE_EQ(td::current_pos(ed), 0);

  td::PosFacts mt;
  mt.multitrack = true;
  mt.playhead = 96000;
  mt.session_rate = 48000;
  mt.engine_pos = 24000;
  EXPECT_DOUBLE_EQ(td::current_pos(mt), 2);
  mt.engine_playing = true;
  EXPECT_DOUBLE_EQ(td::current_pos(mt), 0.5);
  // The position text: 3723.4567 s and 100 hours.
  EXPECT_EQ(wave::fmt_time(3723.4567), "01:02:03.457");
  EXPECT_EQ(wave::fmt_time(360000), "100:00:00.000");
}

TEST(TimeDisplay, StatusWordPriority) {
  media::Timecode tc;
  tc.start = 25 * 3600;  // 01:00:00:00 at 25 fps
  struct Case {
    td::StatusFacts f;
    std::string want;
  } cases[] = {
      {{true, true, -2, tc, 0}, "REC"},           // recording wins over speed and timecode
      {{false, true, -2, tc, 0}, "◀ 2×"},
      {{false, true, 1.5, tc, 0}, "▶ 1.5×"},
      {{false, true, 2, std::nullopt, 0}, "▶ 2×"},
      {{false, false, 2, tc, 0}, tc.at(0).insert(0, "TC ")},  // speed counts only while playing
      {{false, true, 1.0000005, tc, 1}, "TC " + tc.at(1)},
      {{false, false, 1, std::nullopt, 0}, "Decimal"},
  };
  for (const Case& c : cases) EXPECT_EQ(td::status_word(c.f), c.want);
  i18n::LANG = i18n::Lang::Fr;
  EXPECT_EQ(td::status_word({}), "Décimal");
  i18n::LANG = i18n::Lang::En;
}

TEST(TimeDisplay, InkColours) {
  td::Shown s;
  EXPECT_EQ(td::ink(s), widgets::rgb(92, 214, 140));
  s.dim = true;
  EXPECT_EQ(td::ink(s), widgets::rgb(36, 74, 52));
  s.recording = true;
  EXPECT_EQ(td::ink(s), widgets::rgb(255, 110, 100));
  // The status word's ink at 85 %: an opaque ink gets alpha 217.
  EXPECT_EQ(widgets::fade(widgets::rgb(92, 214, 140), 0.85f) >> IM_COL32_A_SHIFT, 217u);
}

// The figures keep their 24 points and the box's centre while the box is wide; in
// the narrow box of a large font scale they shrink and move so that they clear the
// rate, channel and status texts on either side.
TEST(TimeDisplay, FiguresClearTheSideTexts) {
  struct Case {
    float x0, x1, left_w, right_w, width_24;
    bool full_size;
  };
  for (const Case c : {Case{0, 380, 45, 40, 173, true}, Case{100, 340, 45, 40, 173, false},
                       Case{0, 240, 45, 60, 173, false}}) {
    SCOPED_TRACE(c.x1 - c.x0);
    const td::Figures f = td::figures_place(c.x0, c.x1, c.left_w, c.right_w, c.width_24);
    const float w = c.width_24 * f.size_pt / 24;
    EXPECT_GE(f.center_x - w / 2, c.x0 + 8 + c.left_w + 6 - 0.01f) << "clear of the rate and channels";
    EXPECT_LE(f.center_x + w / 2, c.x1 - 8 - c.right_w - 6 + 0.01f) << "clear of the status word";
    if (c.full_size) {
      EXPECT_EQ(f.size_pt, 24);
      EXPECT_FLOAT_EQ(f.center_x, (c.x0 + c.x1) / 2 + 4);
    } else {
      EXPECT_LT(f.size_pt, 24);
      EXPECT_GT(f.size_pt, 12) << "still large enough to read";
    }
  }
}

}  // namespace
