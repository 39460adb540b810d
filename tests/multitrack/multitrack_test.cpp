// Session records, history, marks and the time axis.
#include "multitrack/multitrack.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

audio::Buffer ramp(size_t chans, size_t n, uint32_t rate) {
  audio::Buffer b;
  b.rate = rate;
  for (size_t c = 0; c < chans; ++c) {
    audio::Plane p(n);
    // Each channel has its own slope, so a swapped or averaged channel is noticed. The ramp starts
    // over every 1000 frames.
    for (size_t i = 0; i < n; ++i) p[i] = float(c + 1) * 0.001f * float(i % 1000);
    b.chans.push_back(std::move(p));
  }
  return b;
}

multitrack::Project session(uint32_t rate = 44100) {
  multitrack::Project p = multitrack::Project::empty(rate, 2, 32);
  p.add_track("Track 1");
  p.add_track("Track 2");
  return p;
}

TEST(Session, AddClipPartBounds) {
  struct Case {
    const char* what;
    uint32_t buf_rate;
    size_t chans, frames;
    // Given in frames of the buffer at its own rate, while offset and len below are in session
    // frames.
    uint64_t from, to;
    uint64_t offset, len;
    size_t source_chans;
  };
  const uint64_t n48 = 132300;  // 144000 frames at 48 kHz, at 44.1 kHz
  // Positions scale by 44100 / 48000, so 48000 becomes 44100. A range that is empty or reversed
  // runs from its start to the end of the source: 900 to 100 gives 5000 - 900 = 4100 frames.
  // Starts and ends past the source are clamped to it.
  const Case cases[] = {
      {"48 kHz part rescaled", 48000, 1, 144000, 48000, 96000, 44100, 44100, 1},
      {"from = to runs over the whole source", 44100, 2, 5000, 0, 0, 0, 5000, 2},
      {"from = to inside runs to the end", 44100, 2, 5000, 700, 700, 700, 4300, 2},
      {"reversed runs to the end", 44100, 1, 5000, 900, 100, 900, 4100, 1},
      {"from past the end gives an empty clip at the end", 44100, 1, 5000, 6000, 7000, 5000, 0, 1},
      {"to past the end is clamped", 48000, 2, 144000, 0, 999999, 0, n48, 2},
      {"six channels become two", 44100, 6, 3000, 0, 3000, 0, 3000, 2},
  };
  for (const Case& c : cases) {
    multitrack::Project p = session();
    const uint64_t next = p.next_clip_id;
    p.mix_changed = false;
    const audio::Buffer b = ramp(c.chans, c.frames, c.buf_rate);
    const uint64_t id = p.add_clip_part(1, "clip", b, 123, c.from, c.to);
    ASSERT_EQ(p.tracks[1].clips.size(), 1u) << c.what;
    const multitrack::Clip& cl = p.tracks[1].clips[0];
    // The new clip takes the id the counter showed before the call.
    EXPECT_EQ(id, next) << c.what;
    EXPECT_EQ(cl.id, id);
    EXPECT_EQ(p.next_clip_id, next + 1);
    EXPECT_EQ(cl.offset, c.offset) << c.what;
    EXPECT_EQ(cl.len, c.len) << c.what;
    EXPECT_EQ(cl.start, 123u);
    EXPECT_EQ(cl.source->buf.channels(), c.source_chans) << c.what;
    EXPECT_EQ(cl.source->buf.rate, 44100u);
    // The peaks must be built from the stored buffer, after rescaling and dropping channels, not
    // from the one passed in.
    EXPECT_EQ(cl.source->peaks, wave::Peaks::build(cl.source->buf));
    // A clip never reaches past its source, even after the bounds are rescaled.
    EXPECT_LE(cl.offset + cl.len, cl.source->len()) << c.what;
    EXPECT_EQ(p.selected_track, 1u);
    EXPECT_EQ(p.current_clip, id);
    EXPECT_TRUE(p.mix_changed);
    // Recording an undo step is left to the caller, who takes a snapshot first.
    EXPECT_EQ(p.revision, 0u) << "no undo step";
    if (c.chans == 6) {
      // The first two of six channels are kept as they are, not mixed down.
      EXPECT_EQ(cl.source->buf.chans[0], b.chans[0]);
      EXPECT_EQ(cl.source->buf.chans[1], b.chans[1]);
    }
  }
}

TEST(Session, AddClipToAMissingTrackUsesUpTheId) {
  multitrack::Project p = session();
  const uint64_t id = p.add_clip(5, "x", ramp(1, 10, 44100), 0);
  // The id is spent although nothing was added, so the returned id finds no clip and a later clip
  // cannot get it.
  EXPECT_EQ(p.next_clip_id, id + 1);
  EXPECT_EQ(p.length(), 0u);
  EXPECT_FALSE(p.current_clip);
  EXPECT_FALSE(p.find(id));
}

TEST(Session, TracksTakeThePaletteInTurn) {
  multitrack::Project p = multitrack::Project::empty(44100, 2, 16);
  // The palette has eight colours, so the ninth track, index 8, gets the first one again.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p.add_track("t"), size_t(i));
  EXPECT_EQ(p.tracks[0].color, (multitrack::Color{62, 170, 118, 255}));
  EXPECT_EQ(p.tracks[7].color, (multitrack::Color{160, 150, 240, 255}));
  EXPECT_EQ(p.tracks[8].color, p.tracks[0].color);
  EXPECT_EQ(p.selected_track, 0u) << "adding a track does not select it";
}

TEST(Session, HistoryKeepsFiveHundredStepsAndNewStepsClearRedo) {
  multitrack::Project p = session();
  for (int i = 1; i <= 501; ++i) {
    // A snapshot comes before its change: step "1" holds the state before volume 1 is set, and
    // step "501" the state with volume 500.
    p.snapshot_as(std::to_string(i));
    p.tracks[0].volume_db = float(i);
  }
  EXPECT_EQ(p.undo_stack.size(), 500u);
  EXPECT_EQ(p.undo_stack.front().label, "2") << "the oldest step is dropped";
  EXPECT_EQ(p.undo_stack.back().label, "501");
  // The revision counts steps taken, so dropping the oldest snapshot does not lower it.
  EXPECT_EQ(p.revision, 501u);
  p.undo();
  p.undo();
  // Two undos go back from 501 to 500 and then to 499.
  EXPECT_FLOAT_EQ(p.tracks[0].volume_db, 499.0f);
  auto [undo, redo] = p.history();
  EXPECT_EQ(undo.front(), "2");
  EXPECT_EQ(undo.back(), "499");
  EXPECT_EQ(redo, (std::vector<std::string>{"500", "501"})) << "next redo first";
  p.redo();
  EXPECT_FLOAT_EQ(p.tracks[0].volume_db, 500.0f);
  // A new step makes the undone ones unreachable, so they are discarded.
  p.snapshot_as("new");
  EXPECT_TRUE(p.redo_stack.empty());
}

TEST(Session, UndoOnAnEmptyStackChangesNothing) {
  multitrack::Project p = session();
  p.mix_changed = false;
  p.selected_track = 7;  // out of range: the clamp only runs on a real step
  p.undo();
  p.redo();
  EXPECT_FALSE(p.mix_changed);
  EXPECT_EQ(p.selected_track, 7u);
  EXPECT_EQ(p.revision, 0u);
}

TEST(Session, UndoOfAddTrackMovesTheSelectionUp) {
  multitrack::Project p = session();
  p.snapshot_as("Add Track");
  // The new track has index 2. After the undo two tracks remain, so the selection is moved to the
  // last one, index 1.
  p.selected_track = p.add_track("Track 3");
  p.mix_changed = false;
  p.undo();
  EXPECT_EQ(p.tracks.size(), 2u);
  EXPECT_EQ(p.selected_track, 1u);
  EXPECT_TRUE(p.mix_changed);
  // The label travels with its step to the redo stack and back again.
  EXPECT_EQ(p.redo_stack.back().label, "Add Track");
  p.redo();
  EXPECT_EQ(p.tracks.size(), 3u);
  EXPECT_EQ(p.undo_stack.back().label, "Add Track");
}

TEST(Session, RedoAfterSavingTheUndoneStateIsUnsaved) {
  multitrack::Project p = session();
  p.add_clip(0, "c", ramp(1, 100, 44100), 0);
  EXPECT_FALSE(p.unsaved()) << "a new session starts saved";
  p.snapshot_as("Fade");
  p.tracks[0].clips[0].fade_in = 10;
  EXPECT_TRUE(p.unsaved());
  p.undo();
  EXPECT_TRUE(p.unsaved()) << "undo changes the tracks too";
  // Stands in for a save: the session counts as saved while the two numbers agree.
  p.saved_revision = p.revision;  // saved
  EXPECT_FALSE(p.unsaved());
  p.redo();
  EXPECT_TRUE(p.unsaved()) << "the redone edit is not in the file";
}

TEST(Session, ClipBeatsAreRescaledAndMakeTheSessionUnsaved) {
  multitrack::Project p = session();
  const uint64_t id = p.add_clip(0, "c", ramp(1, 200000, 44100), 0);
  p.mix_changed = false;
  // The beats are given at 48 kHz and stored at the session rate: 48000 becomes 44100 and 96000
  // becomes 88200. Frame 1 scales to about 0.92 and is rounded to 1, not cut to 0.
  p.set_clip_beats(id, 120.0f, {{48000, 1}, {96000, 2}, {1, 3}}, 48000);
  // Refers to the live clip, so the checks after the second call see its new state.
  const multitrack::Clip& c = *p.clip(id);
  EXPECT_EQ(c.beats, (std::vector<beats::Beat>{{44100, 1}, {88200, 2}, {1, 3}}));
  EXPECT_EQ(c.tempo, 120.0f);
  EXPECT_TRUE(p.mix_changed);
  EXPECT_TRUE(p.unsaved()) << "the markers are saved with the session";
  EXPECT_TRUE(p.undo_stack.empty());
  const uint64_t rev = p.revision;
  // An empty list has no positions to convert, so a rate of 0 does no harm here. Clearing raises
  // the revision by one.
  p.set_clip_beats(id, std::nullopt, {}, 0);
  EXPECT_TRUE(c.beats.empty());
  EXPECT_FALSE(c.tempo);
  p.set_clip_beats(999, 100.0f, {{5, 1}}, 44100);
  EXPECT_EQ(p.revision, rev + 1) << "a missing clip changes nothing";
}

TEST(Session, MarksMakeARange) {
  multitrack::Project p = session();
  p.selected_track = 1;
  // True sets the in mark and false the out mark; a range exists once in lies before out.
  p.mark_at(true, 500);
  EXPECT_FALSE(p.range);
  p.mark_at(false, 100);
  EXPECT_FALSE(p.range) << "out before in";
  p.mark_at(false, 900);
  EXPECT_EQ(p.range, (multitrack::Range{1, 500, 900}));
  // An index past the two tracks is limited to the last one, 1.
  p.selected_track = 9;
  p.mark_at(true, 600);
  EXPECT_EQ(p.range, (multitrack::Range{1, 600, 900})) << "the track index stays in the list";
  // In and out are now equal, and an empty range is dropped rather than kept with no frames.
  p.mark_at(true, 900);
  EXPECT_FALSE(p.range);
}

TEST(Session, EnvelopeValues) {
  using K = std::vector<multitrack::Keyframe>;
  struct Case {
    K keys;
    uint64_t p;
    float want;
  };
  // Two keyframes at 200 make a jump: the line falls to 0.5 up to that frame and goes on from 0.25
  // after it.
  const K several{{100, 1.0f}, {200, 0.5f}, {200, 0.25f}, {400, 0.75f}};
  const Case cases[] = {
      {{}, 50, 1.0f},
      {{{100, 0.3f}}, 0, 0.3f},
      {{{100, 0.3f}}, 1000, 0.3f},
      {several, 0, 1.0f},      // before the first
      {several, 100, 1.0f},    // on the first
      {several, 150, 0.75f},   // half-way down
      {several, 200, 0.5f},    // the first keyframe at or past the frame wins
      {several, 300, 0.5f},    // from the second 200 to 400: 0.25 … 0.75
      {several, 400, 0.75f},
      {several, 9999, 0.75f},  // after the last
  };
  for (const Case& c : cases) {
    multitrack::Clip cl;
    cl.keyframes = c.keys;
    EXPECT_FLOAT_EQ(multitrack::envelope(cl, c.p), c.want) << c.keys.size() << " keyframes at " << c.p;
  }
}

TEST(Session, HistoryOfALongSourceSharesItsSamples) {
  multitrack::Project p = multitrack::Project::empty(48000, 2, 32);
  p.add_track("t");
  {
    // The inner scope frees this buffer before the holders are counted. The samples take about 230
    // MB, so a copy in each of 500 snapshots would not fit in memory.
    audio::Buffer b;
    b.rate = 48000;
    b.chans.assign(2, audio::Plane(size_t(48000) * 600, 0.25f));
    p.add_clip(0, "long", b, 0);
  }
  const multitrack::SourceRef src = p.tracks[0].clips[0].source;
  // More rounds than the history keeps, so the count below also shows that dropped snapshots
  // release the source.
  for (int i = 0; i < 600; ++i) {
    p.snapshot_as("Fade");
    p.tracks[0].clips[0].fade_in = uint64_t(i);
  }
  EXPECT_EQ(p.undo_stack.size(), 500u);
  // One holder in the session, one per snapshot, and this test's own.
  EXPECT_EQ(src.use_count(), 1 + 500 + 1);
  for (const multitrack::Snapshot& s : p.undo_stack) ASSERT_EQ(s.tracks[0].clips[0].source.get(), src.get());
}

TEST(Session, FindMissingClip) {
  multitrack::Project p = session();
  const uint64_t a = p.add_clip(1, "a", ramp(1, 10, 44100), 0);
  // The pair is the track index followed by the clip's index on that track.
  EXPECT_EQ(p.find(a), (std::pair<size_t, size_t>{1, 0}));
  EXPECT_FALSE(p.find(a + 1));
}

}  // namespace
