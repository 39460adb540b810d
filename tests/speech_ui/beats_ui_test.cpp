// The beat window's state and the names given to a video's sound tracks, without
// a window.
#include <gtest/gtest.h>

#include "core/audio.h"
#include "core/media.h"
#include "speech_ui/beats_ui.h"

namespace {

TEST(BeatDlgState, VerdictsAndTempoButtons) {
  // 0.35 and 0.15 themselves get the weaker wording, so a limit made inclusive fails here.
  EXPECT_STREQ(beats_ui::verdict(0.36f), "very clear beat");
  EXPECT_STREQ(beats_ui::verdict(0.35f), "clear beat");
  EXPECT_STREQ(beats_ui::verdict(0.16f), "clear beat");
  EXPECT_STREQ(beats_ui::verdict(0.15f), "uncertain: check the markers");

  // A step that would leave the range 30 to 300 changes nothing and sets no hint: 59.9 would halve
  // to 29.95 and stays, while 60 halves to exactly 30.
  struct Step {
    float from;
    bool twice;
    float want;
    bool hinted;
  } steps[] = {{59.9f, false, 59.9f, false}, {60.0f, false, 30.0f, true}, {150.1f, true, 150.1f, false},
               {150.0f, true, 300.0f, true}, {99.9f, true, 199.8f, true}, {33.3f, false, 33.3f, false}};
  for (const Step& s : steps) {
    beats_ui::BeatDlg d;
    d.tempo = s.from;
    s.twice ? d.twice() : d.half();
    EXPECT_FLOAT_EQ(d.tempo, s.want) << s.from;
    EXPECT_EQ(d.hint.has_value(), s.hinted) << s.from;
  }

  // Nothing found: no Reset even after a change, no counts.
  beats_ui::BeatDlg d;
  d.twice();
  // The state starts at a tempo of 120, so one doubling gives 240.
  EXPECT_EQ(d.tempo, 240.0f);
  EXPECT_FALSE(d.can_reset());
  d.reset();
  EXPECT_EQ(d.tempo, 240.0f);
  EXPECT_EQ(d.counts(), (std::pair<size_t, size_t>{0, 0}));
}

TEST(BeatDlgState, ClipMeter) {
  EXPECT_EQ(beats_ui::clip_meter({}), 4);
  EXPECT_EQ(beats_ui::clip_meter({{0, 1}, {10, 1}}), 2);
  // Beats numbered 1 2 3 1 give 3; ones alone give 2, and no beats give 4.
  EXPECT_EQ(beats_ui::clip_meter({{0, 1}, {10, 2}, {20, 3}, {30, 1}}), 3);
}

TEST(VideoNames, LabelsAndDurations) {
  EXPECT_EQ(beats_ui::stem_of("/v/clip.mov"), "clip");
  EXPECT_EQ(beats_ui::stem_of("/v/"), "video");
  EXPECT_EQ(beats_ui::short_label("A2 · stereo, 48 kHz, PCM"), "A2");
  EXPECT_EQ(beats_ui::track_name("/v/clip.mov", "A2 · stereo, 48 kHz, PCM"), "clip A2");
  // Without a dot separator the whole label is used, its space dropped.
  EXPECT_EQ(beats_ui::track_name("/v/clip.mov", "Track 2"), "clip Track2");
  media::TrackInfo t{"A1 · mono", 1, 1000, {}};
  audio::Buffer silence;
  silence.rate = 1000;
  // 187500 frames at 1000 a second are 187.5 s, shown as 3:07.5.
  silence.chans.assign(1, audio::Plane(187500, 0.0f));
  EXPECT_EQ(beats_ui::tick_label(t, silence), "A1 · mono  (3:07.5)");
}

}  // namespace
