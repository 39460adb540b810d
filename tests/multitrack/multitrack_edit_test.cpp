// Clip and range edits: results, undo labels, and failing cases that record nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "base/i18n.h"
#include "multitrack/multitrack.h"

namespace {

using multitrack::Clip;
using multitrack::Project;

// One channel at 1000 frames per second, the same rate as the sessions below, so buffer frames and
// session frames are the same number and nothing is rescaled. A constant sample makes the peak of
// a clip known in advance.
audio::Buffer dc(size_t n, float v) {
  audio::Buffer b;
  b.rate = 1000;
  b.chans.assign(1, audio::Plane(n, v));
  return b;
}

// Two tracks; a clip 0 … 1000 on track 0 (source of 5000 frames played from 1000).
Project session(uint64_t* id = nullptr) {
  Project p = Project::empty(1000, 2, 32);
  p.add_track("Voice");
  p.add_track("Music");
  // The part runs from source frame 1000 to 2000, so the clip has offset 1000 and length 1000.
  // Material is left on both sides of it in the source, and a wrong offset after a cut or trim
  // shows up as a wrong number rather than as 0.
  const uint64_t a = p.add_clip_part(0, "a", dc(5000, 0.5f), 0, 1000, 2000);
  if (id) *id = a;
  // Adding a clip sets this flag, so it is cleared here; otherwise recorded() could not tell
  // whether the edit under test set it.
  p.mix_changed = false;
  return p;
}

// Gives the first clip of the track; at() throws on an empty track instead of reading past the
// end. Call it again after an edit rather than keeping the reference, since inserting or removing
// clips can move them.
Clip& only(Project& p, size_t track = 0) { return p.tracks[track].clips.at(0); }

// A clip's place and fades.
struct Shape {
  uint64_t start, offset, len, fade_in, fade_out;
};

// Returns an AssertionResult instead of a bool so that a failing EXPECT_TRUE prints the values the
// clip really has.
testing::AssertionResult shaped(const Clip& c, Shape w) {
  if (c.start == w.start && c.offset == w.offset && c.len == w.len && c.fade_in == w.fade_in &&
      c.fade_out == w.fade_out)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "start " << c.start << " offset " << c.offset << " len " << c.len
                                     << " fades " << c.fade_in << "/" << c.fade_out;
}

struct Fails {
  const char* what;
  // Runs on a fresh session before the comparison copy is made, so whatever it changes counts as
  // the starting state.
  std::function<void(Project&)> setup;
  // Cases of the form "call, false" drop the result of the call, so the checks on the undo stack,
  // revision, mix flag and clips are what decide them.
  std::function<bool(Project&)> edit;  // false when the edit reported no change
};

TEST(Edits, FailingCasesRecordNothing) {
  // A clip added in a setup becomes the current one, so the normalize cases act on it. The empty
  // clip asks for frames 200 to 300 of a 100-frame source and ends up with length 0. The clip of
  // the session covers frames 0 to 999, so a playhead at 1000 is already outside it, and a split
  // at 0 or 1000 would leave one piece empty.
  const Fails cases[] = {
      {"delete_range without a range", [](Project&) {}, [](Project& p) { return p.delete_range(); }},
      {"delete_range of 0 frames", [](Project& p) { p.range = multitrack::Range{0, 50, 50}; },
       [](Project& p) { return p.delete_range(); }},
      {"delete_range on a missing track", [](Project& p) { p.range = multitrack::Range{5, 0, 50}; },
       [](Project& p) { return p.delete_range(); }},
      {"range_to_new_clip over no clip", [](Project& p) { p.range = multitrack::Range{1, 0, 500}; },
       [](Project& p) { return p.range_to_new_clip(); }},
      {"delete_selected without a selection", [](Project& p) { p.current_clip.reset(); },
       [](Project& p) { return p.delete_selected(), false; }},
      {"delete_selected of gone clips", [](Project& p) { p.current_clip = 77, p.selected_clips = {78}; },
       [](Project& p) { return p.delete_selected(), false; }},
      {"split on the clip start", [](Project& p) { p.playhead = 0; },
       [](Project& p) { return p.split_at_playhead(); }},
      {"split on the clip end", [](Project& p) { p.playhead = 1000; },
       [](Project& p) { return p.split_at_playhead(); }},
      {"duplicate without a current clip", [](Project& p) { p.current_clip.reset(); },
       [](Project& p) { return p.duplicate_selected(), false; }},
      {"normalize a silent clip", [](Project& p) { p.add_clip(1, "s", dc(100, 0.0f), 0); },
       [](Project& p) { return p.normalize_selected(-1.0f); }},
      {"normalize an empty clip", [](Project& p) { p.add_clip_part(1, "e", dc(100, 1.0f), 0, 200, 300); },
       [](Project& p) { return p.normalize_selected(-1.0f); }},
      {"fade without a current clip", [](Project& p) { p.current_clip.reset(); },
       [](Project& p) { return p.fade_to_playhead(true); }},
      {"clear keyframes without a current clip", [](Project& p) { p.current_clip = 99; },
       [](Project& p) { return p.clear_envelope(), false; }},
      {"delete a keyframe past the list", [](Project& p) { p.selected_key = {p.tracks[0].clips[0].id, 0}; },
       [](Project& p) { return p.delete_selected_key(); }},
      {"trim start outside the clip", [](Project& p) { p.playhead = 1000; },
       [](Project& p) { return p.trim_left_at_playhead(); }},
      {"trim end outside the clip", [](Project& p) { p.playhead = 2000; },
       [](Project& p) { return p.trim_right_at_playhead(); }},
  };
  for (const Fails& c : cases) {
    Project p = session();
    c.setup(p);
    // Cleared again because a setup that adds a clip sets it.
    p.mix_changed = false;
    // Taken after the setup and before the edit. The copied clips point to the same shared
    // samples, so the copy is cheap.
    const std::vector<multitrack::Track> before = p.tracks;
    EXPECT_FALSE(c.edit(p)) << c.what;
    EXPECT_TRUE(p.undo_stack.empty()) << c.what;
    // Adding clips in a setup does not count as a step, so 0 holds for those cases too.
    EXPECT_EQ(p.revision, 0u) << c.what;
    EXPECT_FALSE(p.mix_changed) << c.what;
    // The sizes are asserted, not just expected, because the loops below index both lists with the
    // same numbers.
    ASSERT_EQ(p.tracks.size(), before.size()) << c.what;
    for (size_t t = 0; t < before.size(); ++t) {
      ASSERT_EQ(p.tracks[t].clips.size(), before[t].clips.size()) << c.what;
      for (size_t k = 0; k < before[t].clips.size(); ++k) {
        const Clip &x = p.tracks[t].clips[k], &y = before[t].clips[k];
        EXPECT_TRUE(shaped(x, {y.start, y.offset, y.len, y.fade_in, y.fade_out})) << c.what;
        EXPECT_EQ(x.gain_db, y.gain_db) << c.what;
      }
    }
  }
  // A separate case, because here the edit does change something: the clip has no keyframes, so
  // index 3 is stale. The edit still reports no change, yet it drops the selection.
  Project p = session();
  p.selected_key = {only(p).id, 3};
  EXPECT_FALSE(p.delete_selected_key());
  EXPECT_FALSE(p.selected_key) << "a stale keyframe selection is cleared";
}

// The label of the one step an edit recorded, and that it set the mix flag.
void recorded(const Project& p, const char* label) {
  // Guards the index on the next line. A failed ASSERT here leaves this helper but not the test
  // that called it.
  ASSERT_EQ(p.undo_stack.size(), 1u) << label;
  EXPECT_EQ(p.undo_stack[0].label, label);
  // Holds for the first step of a new session, so call this before any undo or second edit.
  EXPECT_EQ(p.revision, 1u);
  EXPECT_TRUE(p.mix_changed) << label;
}

// The range 100 to 200 cuts the long clip in two, drops one clip and leaves two others alone, all
// in one undo step.
TEST(Edits, DeleteRangeCutsAndKeepsFades) {
  uint64_t id;
  Project p = session(&id);
  only(p).fade_in = 50;
  only(p).fade_out = 300;
  p.add_clip(0, "touching", dc(50, 1.0f), 50);  // ends where the range starts: untouched
  p.add_clip(0, "inside", dc(50, 1.0f), 120);   // wholly inside: removed
  p.add_clip(1, "other track", dc(500, 1.0f), 0);
  p.range = multitrack::Range{0, 100, 200};
  p.mark_in = 100;
  p.mark_out = 200;
  // Read before the edit, because the right-hand piece is expected to take this id while the
  // left-hand piece keeps the old one.
  const uint64_t next = p.next_clip_id;
  ASSERT_TRUE(p.delete_range());
  recorded(p, "Delete Part");
  const auto& cl = p.tracks[0].clips;
  ASSERT_EQ(cl.size(), 3u);
  EXPECT_EQ(cl[0].id, id);
  // The left piece is 100 frames long, so its fade-out of 300 is cut to 100 while the fade-in of
  // 50 fits.
  EXPECT_TRUE(shaped(cl[0], {0, 1000, 100, 50, 100}));
  EXPECT_EQ(cl[1].id, next);
  // The right piece starts at the range end, 200 frames into the clip, so its offset is 1000 +
  // 200. Both pieces keep both fades, unlike a split, which leaves no fade at the cut.
  EXPECT_TRUE(shaped(cl[1], {200, 1200, 800, 50, 300}));
  EXPECT_EQ(cl[2].name, "touching");
  EXPECT_EQ(cl[2].len, 50u);
  // This clip spans the range in time but lies on track 1, and the range names track 0.
  EXPECT_EQ(p.tracks[1].clips.size(), 1u);
  EXPECT_FALSE(p.range || p.current_clip || p.mark_in || p.mark_out);
  p.undo();
  // Read through p again, since cl was taken before the undo. The three clips include the removed
  // one.
  EXPECT_EQ(p.tracks[0].clips.size(), 3u);
  EXPECT_EQ(p.tracks[0].clips[0].len, 1000u);
}

TEST(Edits, RangeToNewClipCopiesTheStretch) {
  // The undo label must be the same in both languages, while the name of the new track follows the
  // language.
  for (auto lang : {i18n::Lang::En, i18n::Lang::Fr}) {
    i18n::LANG = lang;
    Project p = session();
    only(p).fade_in = 20;
    p.add_clip(0, "b", dc(400, 1.0f), 1500);
    // The range covers the last 100 frames of the first clip, 900 to 1000, and the first 100 of
    // the second, 1500 to 1600.
    p.range = multitrack::Range{0, 900, 1600};
    ASSERT_TRUE(p.range_to_new_clip());
    recorded(p, "Copy Part to New Clip");
    ASSERT_EQ(p.tracks.size(), 3u);
    EXPECT_EQ(p.tracks[2].name, lang == i18n::Lang::En ? "Voice (part)" : "Voice (partie)");
    const auto& cl = p.tracks[2].clips;
    ASSERT_EQ(cl.size(), 2u);
    // Source offset 1000 + 900 = 1900. The copies start without fades, although the first clip has
    // a fade-in of 20.
    EXPECT_TRUE(shaped(cl[0], {900, 1900, 100, 0, 0}));
    EXPECT_TRUE(shaped(cl[1], {1500, 0, 100, 0, 0}));
    EXPECT_NE(cl[0].id, cl[1].id);
    EXPECT_EQ(p.tracks[0].clips[0].len, 1000u) << "the range track is unchanged";
    // Copying leaves the range in place; delete_range clears it.
    EXPECT_TRUE(p.range);
  }
  // The language is a global shared with other tests, so it has to be put back.
  i18n::LANG = i18n::Lang::En;
}

TEST(Edits, DeleteSelectedRemovesEverySelectedClip) {
  uint64_t a;
  Project p = session(&a);
  const uint64_t b = p.add_clip(1, "b", dc(10, 1.0f), 0);
  const uint64_t c = p.add_clip(1, "c", dc(10, 1.0f), 50);
  p.current_clip = c;
  // The current clip c is not in this list and must be deleted as well; the unknown id 12345 must
  // be skipped. Both removals make a single step.
  p.selected_clips = {a, 12345};
  p.delete_selected();
  recorded(p, "Delete Clip");
  EXPECT_TRUE(p.tracks[0].clips.empty());
  ASSERT_EQ(p.tracks[1].clips.size(), 1u);
  EXPECT_EQ(p.tracks[1].clips[0].id, b);
  EXPECT_FALSE(p.current_clip);
  EXPECT_TRUE(p.selected_clips.empty());
}

TEST(Edits, SplitThenUndoNeverReusesTheId) {
  uint64_t id;
  Project p = session(&id);
  only(p).fade_in = 300;
  only(p).fade_out = 900;
  p.current_clip.reset();  // the clip under the playhead on the selected track
  p.playhead = 250;
  ASSERT_TRUE(p.split_at_playhead());
  recorded(p, "Split Clip");
  const auto& cl = p.tracks[0].clips;
  ASSERT_EQ(cl.size(), 2u);
  EXPECT_EQ(cl[0].id, id);
  // The cut at 250 shortens the fade-in from 300 to the length of the piece, and the fade-out goes
  // to the right piece.
  EXPECT_TRUE(shaped(cl[0], {0, 1000, 250, 250, 0}));
  // 750 frames remain, so the fade-out of 900 is cut to 750.
  EXPECT_TRUE(shaped(cl[1], {250, 1250, 750, 0, 750}));
  EXPECT_EQ(p.current_clip, cl[1].id);
  // Copied out before the undo takes the clip away.
  const uint64_t right = cl[1].id;
  p.undo();
  ASSERT_EQ(p.tracks[0].clips.size(), 1u);
  EXPECT_EQ(only(p).fade_in, 300u);
  EXPECT_EQ(only(p).fade_out, 900u);
  // The playhead is still at 250, so this repeats the same split on the restored clip.
  p.current_clip = id;
  ASSERT_TRUE(p.split_at_playhead());
  // Undo must not wind back the id counter, or the new right piece would get the id of the undone
  // one.
  EXPECT_GT(p.tracks[0].clips[1].id, right);
}

TEST(Edits, DuplicateFollowsTheClip) {
  Project p = Project::empty(1000, 2, 32);
  p.add_track("t");
  const uint64_t id = p.add_clip(0, "c", dc(2000, 1.0f), 1000);
  p.duplicate_selected();
  recorded(p, "Duplicate Clip");
  ASSERT_EQ(p.tracks[0].clips.size(), 2u);
  const Clip& copy = p.tracks[0].clips[1];
  // The copy begins where the clip ends: 1000 + 2000 = 3000.
  EXPECT_EQ(copy.start, 3000u);
  EXPECT_EQ(copy.end(), 5000u);
  EXPECT_NE(copy.id, id);
  EXPECT_EQ(p.current_clip, copy.id);
  // Same pointer, so the duplicate shares the samples instead of copying them.
  EXPECT_EQ(copy.source, p.tracks[0].clips[0].source);
}

TEST(Edits, NormalizeUsesTheEnvelopeAndFades) {
  struct Case {
    // The key value is the factor of a single keyframe, which applies to the whole clip, so the
    // peak is sample times key.
    float sample, key, target, want_db;
  };
  // The wanted gain is the target minus the peak in dB. For 0.5 the peak is about -6.02 dB, so a
  // target of -1 needs 5.02 dB. The sample 2e-6 would need about 114 dB and stops at 48; the
  // sample 4.0 gives a negative gain of about -12 dB.
  const Case cases[] = {
      {0.5f, 1.0f, -1.0f, -1.0f - 20.0f * std::log10(0.5f)},  // ≈ 5.02 dB
      {1.0f, 0.25f, 0.0f, -20.0f * std::log10(0.25f)},
      {2e-6f, 1.0f, 0.0f, 48.0f},  // clamped
      {4.0f, 1.0f, 0.0f, -20.0f * std::log10(4.0f)},
  };
  for (const Case& c : cases) {
    Project p = Project::empty(1000, 2, 32);
    p.add_track("t");
    p.add_clip(0, "c", dc(1000, c.sample), 0);
    only(p).keyframes = {{0, c.key}};
    only(p).fade_in = 300;  // never lowers the peak of a flat clip below its middle
    ASSERT_TRUE(p.normalize_selected(c.target));
    recorded(p, "Normalize Clip");
    EXPECT_NEAR(only(p).gain_db, c.want_db, 1e-3);
  }
  // Fades count: a clip entirely inside its fade-in peaks at its last frame.
  Project p = Project::empty(1000, 2, 32);
  p.add_track("t");
  p.add_clip(0, "c", dc(4, 1.0f), 0);
  only(p).fade_in = 8;
  ASSERT_TRUE(p.normalize_selected(0.0f));
  // The last frame has index 3 and the fade is read at its centre, 3.5 of 8. The squared sine is
  // about 0.402, so normalizing to 0 dB needs about 7.9 dB.
  const float f = std::pow(std::sin(3.5f * 1.5707964f / 8.0f), 2.0f);
  EXPECT_NEAR(only(p).gain_db, -20.0f * std::log10(f), 1e-3);
}

TEST(Edits, FadeToPlayhead) {
  struct Case {
    uint64_t len, playhead, fi, fo;
    bool in;
    uint64_t want_fi, want_fo;
  };
  // The two fades never overlap: the one being set wins and the other is shortened. With the
  // playhead at 700 the fade-in takes 700 frames and the fade-out shrinks from 500 to 300; at 200
  // the fade-out takes 800 and the fade-in shrinks from 500 to 200. A tenth of 9 frames rounds
  // down to 0 and still counts as a step.
  const Case cases[] = {
      {1000, 5000, 0, 0, true, 100, 0},      // outside: a tenth
      {9, 5000, 0, 0, true, 0, 0},           // a tenth of 9 frames
      {1000, 700, 0, 500, true, 700, 300},   // meets the fade-out
      {1000, 200, 500, 0, false, 200, 800},  // fade-out from the playhead
  };
  for (const Case& c : cases) {
    Project p = Project::empty(1000, 2, 32);
    p.add_track("t");
    p.add_clip(0, "c", dc(c.len, 1.0f), 0);
    only(p).fade_in = c.fi;
    only(p).fade_out = c.fo;
    p.playhead = c.playhead;
    ASSERT_TRUE(p.fade_to_playhead(c.in));
    recorded(p, "Fade");
    EXPECT_EQ(only(p).fade_in, c.want_fi) << c.len << " " << c.playhead;
    EXPECT_EQ(only(p).fade_out, c.want_fo) << c.len << " " << c.playhead;
  }
}

TEST(Edits, KeyframeEdits) {
  Project p = session();
  p.clear_envelope();
  recorded(p, "Clear Keyframes");  // even with nothing to clear
  // A new session, so that recorded() again finds exactly one step.
  p = session();
  // Keyframe positions count source frames, not clip frames; this clip plays source frames 1000 to
  // 2000.
  only(p).keyframes = {{1000, 0.5f}, {1500, 1.0f}, {1900, 0.2f}};
  p.selected_key = {only(p).id, 1};
  ASSERT_TRUE(p.delete_selected_key());
  recorded(p, "Delete Keyframe");
  EXPECT_EQ(only(p).keyframes.size(), 2u);
  EXPECT_EQ(only(p).keyframes[1].pos, 1900u);
  EXPECT_FALSE(p.selected_key);
  // Not followed by recorded(), because this is the second step of the session.
  p.clear_envelope();
  EXPECT_TRUE(only(p).keyframes.empty());
}

TEST(Edits, TrimsKeepTheSoundInPlace) {
  struct Case {
    bool left;
    uint64_t playhead, fi, fo;
    uint64_t start, offset, len, want_fi, want_fo;
  };
  // A left trim moves start and offset by the same amount, so each sound stays at its time. The
  // cut eats into the fade on its side: 60 - 40 = 20, or 0 when the cut passes the fade. Then the
  // fade-in is limited to the new length and the fade-out to what is left: 960 - 20 = 940 in the
  // second case, 900 - 900 = 0 in the third.
  const Case cases[] = {
      {true, 100, 60, 0, 100, 1100, 900, 0, 0},
      {true, 40, 60, 990, 40, 1040, 960, 20, 940},
      {false, 900, 950, 300, 0, 1000, 900, 900, 0},
      {false, 800, 100, 300, 0, 1000, 800, 100, 100},
  };
  for (const Case& c : cases) {
    Project p = session();
    only(p).fade_in = c.fi;
    only(p).fade_out = c.fo;
    p.playhead = c.playhead;
    ASSERT_TRUE(c.left ? p.trim_left_at_playhead() : p.trim_right_at_playhead());
    recorded(p, c.left ? "Trim Clip Start" : "Trim Clip End");
    EXPECT_TRUE(shaped(only(p), {c.start, c.offset, c.len, c.want_fi, c.want_fo})) << c.playhead;
  }
}

}  // namespace
