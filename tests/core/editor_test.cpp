#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/editor.h"
#include "base/progress.h"
#include "core/dsp.h"
#include "core/dsp_blocks.h"

using audio::Buffer;
using audio::Plane;
using beats::Beat;
using editor::Doc;
using editor::FrameRange;
using Labels = std::vector<std::string>;

static Buffer make(std::vector<Plane> chans, uint32_t rate = 44100) {
  Buffer b;
  b.chans = std::move(chans);
  b.rate = rate;
  return b;
}

static Plane ramp(size_t n) {
  Plane p(n);
  for (size_t i = 0; i < n; i++) p[i] = float(i % 1000) / 1000.0f;
  return p;
}

static std::vector<uint64_t> positions(const Doc& d) {
  std::vector<uint64_t> v;
  for (const Beat& b : d.beats) v.push_back(b.pos);
  return v;
}

static media::Timecode tc(uint64_t start) {
  media::Timecode t;
  t.start = start;
  return t;
}

TEST(Doc, NewDocumentDefaults) {
  Doc d("take.wav", make({ramp(1000), ramp(1000)}));
  EXPECT_EQ(d.name, "take.wav");
  EXPECT_FALSE(d.path || d.sel || d.mark_in || d.mark_out || d.tempo || d.timecode);
  EXPECT_EQ(d.peaks, wave::Peaks::build(d.buf));
  EXPECT_EQ(d.cursor, 0u);
  EXPECT_EQ(d.revision, 1u);
  EXPECT_FALSE(d.dirty);
  EXPECT_EQ(d.bits, 16);
  EXPECT_EQ(d.beats_per_bar, 4);
  EXPECT_EQ(d.stem, editor::Stem::None);
  EXPECT_EQ(d.undo_max_steps, 500u);
  EXPECT_EQ(d.undo_max_bytes, 2'000'000'000u);
}

TEST(DocUndo, StepLimit) {
  Doc d("a", make({Plane(4)}));
  for (int i = 0; i < 501; i++) d.push_undo("step " + std::to_string(i));
  ASSERT_EQ(d.undo_stack.size(), 500u);
  EXPECT_EQ(d.undo_stack.front().label, "step 1");
  EXPECT_EQ(d.undo_stack.back().label, "step 500");
}

// Scaled down: entries of 600 bytes against a 2000-byte cap behave as
// entries of 600,000,000 bytes against the real one.
TEST(DocUndo, ByteLimit) {
  Doc d("a", make({Plane(150)}));
  d.undo_max_bytes = 2000;
  for (int i = 0; i < 4; i++) d.push_undo(std::to_string(i));
  EXPECT_EQ(d.history().first, (Labels{"1", "2", "3"}));

  Doc big("b", make({Plane(750)}));  // 3000 bytes
  big.undo_max_bytes = 2000;
  big.push_undo("huge");
  EXPECT_EQ(big.undo_stack.size(), 1u);  // a single entry stays whatever its size
  big.push_undo("again");
  EXPECT_EQ(big.history().first, Labels{"again"});
  EXPECT_EQ(editor::snap_bytes(big.undo_stack[0]), 3000u);
}

TEST(DocUndo, UndoRedoRestoreEveryField) {
  Doc d("a", make({ramp(2000)}, 48000));
  d.sel = FrameRange{0, 1000};
  d.cursor = 100;
  d.beats = {{50, 1}, {300, 2}, {900, 3}};
  d.tempo = 120.0f;
  d.beats_per_bar = 3;
  d.timecode = tc(1000);
  d.bits = 24;
  d.mark_in = 1900;
  Doc before = d;

  d.delete_();  // changes sound, beats, timecode, cursor, selection
  d.tempo = 90.0f;
  d.beats_per_bar = 6;
  d.bits = 8;
  Doc after = d;
  uint64_t rev = d.revision;

  d.undo();
  EXPECT_EQ(d.buf, before.buf);
  EXPECT_EQ(d.sel, before.sel);
  EXPECT_EQ(d.beats, before.beats);
  EXPECT_EQ(d.tempo, before.tempo);
  EXPECT_EQ(d.beats_per_bar, before.beats_per_bar);
  EXPECT_EQ(d.timecode, before.timecode);
  EXPECT_EQ(d.cursor, before.cursor);
  EXPECT_EQ(d.bits, before.bits);
  EXPECT_EQ(d.peaks, wave::Peaks::build(before.buf));
  EXPECT_EQ(d.mark_in, 1900u);  // marks are not history

  d.redo();
  EXPECT_EQ(d.buf, after.buf);
  EXPECT_EQ(d.sel, after.sel);
  EXPECT_EQ(d.beats, after.beats);
  EXPECT_EQ(d.tempo, after.tempo);
  EXPECT_EQ(d.beats_per_bar, after.beats_per_bar);
  EXPECT_EQ(d.timecode, after.timecode);
  EXPECT_EQ(d.cursor, after.cursor);
  EXPECT_EQ(d.bits, after.bits);
  EXPECT_EQ(d.revision, rev + 2);
  EXPECT_TRUE(d.redo_stack.empty());
  EXPECT_EQ(d.history().first, Labels{"Delete"});
}

TEST(DocUndo, HistoryOrderAndNewEditClearsRedo) {
  Doc d("a", make({ramp(100)}));
  for (const char* l : {"one", "two", "three"}) d.push_undo(l);
  d.undo();
  d.undo();
  auto [u, r] = d.history();
  EXPECT_EQ(u, Labels{"one"});
  EXPECT_EQ(r, (Labels{"two", "three"}));
  d.apply(audio::OP_GAIN, 3.0f);
  EXPECT_EQ(d.history().first, (Labels{"one", "Gain"}));
  EXPECT_TRUE(d.history().second.empty());

  Doc e("e", make({ramp(10)}));
  e.undo();
  e.redo();
  EXPECT_EQ(e.revision, 1u);  // empty stacks: nothing happens
}

TEST(DocEdit, ChangedKeepsCursorAndSelectionInside) {
  Doc d("a", make({ramp(1000)}));
  d.silences = {{1, 2}};
  d.cursor = 5000;
  d.sel = FrameRange{900, 4000};
  d.changed();
  EXPECT_EQ(d.cursor, 1000u);
  EXPECT_EQ(d.sel, (FrameRange{900, 1000}));
  EXPECT_TRUE(d.silences.empty());
  EXPECT_TRUE(d.dirty);
  EXPECT_EQ(d.revision, 2u);
  d.sel = FrameRange{1000, 4000};
  d.changed();
  EXPECT_FALSE(d.sel);
}

TEST(DocEdit, ApplyOnSelectionOrWholeSound) {
  Doc d("a", make({Plane(1000, 0.5f)}));
  d.apply(audio::OP_SILENCE, 0);  // no selection: the whole sound
  EXPECT_EQ(d.buf.chans[0], Plane(1000, 0.0f));
  EXPECT_FALSE(d.sel);
  EXPECT_EQ(d.undo_stack.back().label, "Silence");

  Doc none("n", Buffer{});
  none.apply(audio::OP_GAIN, 6.0f);
  EXPECT_TRUE(none.undo_stack.empty());
  EXPECT_EQ(none.revision, 1u);
}

TEST(DocEdit, ChangeSpeedMovesSelectionAndBeats) {
  Doc d("a", make({ramp(3000)}));
  d.sel = FrameRange{1000, 2000};
  d.beats = {{500, 1}, {1000, 2}, {1400, 3}, {1999, 4}, {2000, 1}, {2600, 2}};
  d.apply(audio::OP_CHANGE_SPEED, 2.0f);
  EXPECT_EQ(d.len(), 2500u);
  EXPECT_EQ(d.sel, (FrameRange{1000, 1500}));
  EXPECT_EQ(positions(d), (std::vector<uint64_t>{500, 1000, 1200, 1499, 1500, 2100}));
  EXPECT_EQ(d.beats[2].beat, 3);
  EXPECT_EQ(d.undo_stack.back().label, "Change Speed");
}

TEST(DocEdit, PasteIntoEmptyAndMonoDocuments) {
  Buffer clip = make({Plane(480, 1.0f), Plane(480, 0.0f)}, 48000);
  Doc empty("e", make({Plane{}}, 44100));
  empty.paste(clip, "Paste");
  EXPECT_EQ(empty.buf.channels(), 2u);
  EXPECT_EQ(empty.buf.rate, 48000u);
  EXPECT_EQ(empty.len(), 480u);
  EXPECT_EQ(empty.sel, (FrameRange{0, 480}));

  Doc none("n", Buffer{});
  none.paste(make({Plane(10, 0.5f)}, 22050), "Generate");
  EXPECT_EQ(none.buf.channels(), 1u);
  EXPECT_EQ(none.buf.rate, 22050u);

  Doc mono("m", make({Plane(100, -1.0f)}, 44100));
  mono.cursor = 40;
  mono.beats = {{39, 1}, {40, 2}, {99, 3}};
  mono.paste(clip, "Paste");
  ASSERT_EQ(mono.len(), 100u + 441u);
  EXPECT_EQ(mono.buf.chans[0][39], -1.0f);
  EXPECT_EQ(mono.buf.chans[0][40], 0.5f);
  EXPECT_EQ(mono.buf.chans[0][480], 0.5f);
  EXPECT_EQ(mono.buf.chans[0][481], -1.0f);
  EXPECT_EQ(mono.sel, (FrameRange{40, 481}));
  EXPECT_EQ(mono.cursor, 40u);
  EXPECT_EQ(positions(mono), (std::vector<uint64_t>{39, 481, 540}));
  EXPECT_EQ(mono.undo_stack.back().label, "Paste");
}

TEST(DocEdit, PasteReplacesSelection) {
  Doc d("a", make({Plane(48000 * 3, 0.25f)}, 48000));
  d.timecode = tc(90000);
  d.sel = FrameRange{0, 48000};
  d.beats = {{100, 1}, {48000, 2}, {60000, 3}};
  d.paste(make({Plane(10, 1.0f)}, 48000), "Paste");
  EXPECT_EQ(d.len(), 96010u);
  EXPECT_EQ(d.timecode->start, 90025u);
  EXPECT_EQ(positions(d), (std::vector<uint64_t>{10, 12010}));
  EXPECT_EQ(d.sel, (FrameRange{0, 10}));
}

// A paste keeps for its undo step only the frames it replaced, and undo and
// redo give back exactly the sound, peaks and fields each side had; checked
// against a plain splice of the planes, at the edges and around block edges.
TEST(DocEdit, PasteUndoKeepsOnlyTheReplacedFrames) {
  const size_t L = 48000 * 4 + 77;
  Plane l = ramp(L), r(L);
  for (size_t i = 0; i < L; i++) r[i] = -float(i % 777) / 777.0f;
  const Buffer take = make({ramp(3001)}, 44100);  // mono at another rate
  const Buffer conv = take.conform(2, 48000);
  struct Case {
    std::optional<FrameRange> sel;
    size_t cursor;
    const char* what;
  } cases[] = {
      {std::nullopt, 0, "cursor at the start"},
      {std::nullopt, L / 2, "cursor in the middle"},
      {std::nullopt, L, "cursor at the end"},
      {std::nullopt, 256 * 40, "cursor on a block edge"},
      {FrameRange{256 * 40, 256 * 44}, 0, "selection of whole blocks"},
      {FrameRange{0, 5000}, 0, "selection from the start"},
      {FrameRange{L - 100, L}, 0, "selection to the end"},
  };
  for (const Case& k : cases) {
    Doc d("long", make({l, r}, 48000));
    d.apply(audio::OP_INVERT, 0);  // an earlier step with a whole copy
    d.sel = k.sel;
    d.cursor = k.cursor;
    d.beats = {{10, 1}, {L - 1, 2}};
    const Doc before = d;

    d.paste(take, "Record");
    const size_t at = k.sel ? k.sel->first : k.cursor;
    const size_t cut = k.sel ? k.sel->second - k.sel->first : 0;
    Buffer want = before.buf;
    for (size_t c = 0; c < 2; c++) {
      Plane& p = want.chans[c];
      p.erase(p.begin() + ptrdiff_t(at), p.begin() + ptrdiff_t(at + cut));
      p.insert(p.begin() + ptrdiff_t(at), conv.chans[c].begin(), conv.chans[c].end());
    }
    ASSERT_EQ(d.buf, want) << k.what;
    EXPECT_EQ(d.peaks, wave::Peaks::build(want)) << k.what;
    EXPECT_EQ(d.sel, (FrameRange{at, at + conv.len()})) << k.what;
    EXPECT_EQ(d.history().first, (Labels{"Invert", "Record"})) << k.what;
    EXPECT_EQ(editor::snap_bytes(d.undo_stack.back()), 4 * 2 * cut) << k.what;
    const Doc pasted = d;

    d.undo();
    EXPECT_EQ(d.buf, before.buf) << k.what;
    EXPECT_EQ(d.peaks, wave::Peaks::build(before.buf)) << k.what;
    EXPECT_EQ(d.sel, before.sel) << k.what;
    EXPECT_EQ(d.cursor, before.cursor) << k.what;
    EXPECT_EQ(d.beats, before.beats) << k.what;
    d.redo();
    EXPECT_EQ(d.buf, pasted.buf) << k.what;
    EXPECT_EQ(d.peaks, pasted.peaks) << k.what;
    EXPECT_EQ(d.sel, pasted.sel) << k.what;
    EXPECT_EQ(d.beats, pasted.beats) << k.what;
    d.undo();
    d.undo();  // the whole-copy step before it still works
    EXPECT_EQ(d.buf, make({l, r}, 48000)) << k.what;
    EXPECT_EQ(d.redo_stack.size(), 2u) << k.what;
  }
}

// Room is made a slice per call without changing the sound, and a paste that
// fits it then grows the planes where they are; an edit between slices makes
// the copy start again from the edited sound.
TEST(DocRoom, MadeInSlicesThenAPasteStaysInPlace) {
  Doc d("a", make({ramp(10000), ramp(10000)}, 48000));
  d.buf.chans[0].shrink_to_fit();
  const Buffer sound = d.buf;
  const uint64_t rev = d.revision;
  editor::Room r;
  int calls = 1;
  while (!editor::make_room(d, r, 5000, 3000)) ++calls;
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(d.buf, sound);
  EXPECT_EQ(d.revision, rev);
  EXPECT_TRUE(d.undo_stack.empty());
  for (const Plane& p : d.buf.chans) EXPECT_GE(p.capacity(), 15000u);
  EXPECT_TRUE(editor::make_room(d, r, 5000, 3000)) << "already there";

  const float* at = d.buf.chans[0].data();
  d.cursor = 4000;
  d.paste(make({Plane(5000, 1.0f)}, 48000), "Record");
  EXPECT_EQ(d.buf.chans[0].data(), at) << "no new memory for the plane";
  EXPECT_EQ(d.buf.chans[0][4000], 1.0f);
  EXPECT_EQ(d.buf.chans[1][9000], sound.chans[1][4000]);

  Doc e("b", make({ramp(10000)}, 48000));
  editor::Room s;
  EXPECT_FALSE(editor::make_room(e, s, 100, 3000));
  e.apply(audio::OP_INVERT, 0);
  const Buffer edited = e.buf;
  while (!editor::make_room(e, s, 100, 3000)) {
  }
  EXPECT_EQ(e.buf, edited);
  EXPECT_GE(e.buf.chans[0].capacity(), 10100u);
}

TEST(DocEdit, DeleteAndCut) {
  Doc d("a", make({ramp(96000), ramp(96000)}, 48000));
  d.timecode = tc(90000);
  d.timecode->num = 25;
  d.sel = FrameRange{0, 48000};
  d.beats = {{10, 1}, {47999, 2}, {48000, 3}, {50000, 4}};
  d.delete_();
  EXPECT_EQ(d.len(), 48000u);
  EXPECT_EQ(d.timecode->start, 90025u);
  EXPECT_EQ(positions(d), (std::vector<uint64_t>{0, 2000}));
  EXPECT_FALSE(d.sel);
  EXPECT_EQ(d.cursor, 0u);

  d.delete_();  // no selection: nothing
  EXPECT_EQ(d.undo_stack.size(), 1u);
  EXPECT_FALSE(d.cut());

  d.sel = FrameRange{1000, 1500};
  d.timecode = tc(7);
  std::optional<Buffer> c = d.cut();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->rate, 48000u);
  ASSERT_EQ(c->channels(), 2u);
  ASSERT_EQ(c->len(), 500u);
  EXPECT_EQ(c->chans[0][0], ramp(96000)[49000]);  // frame 1000 after the first delete
  EXPECT_EQ(d.len(), 47500u);
  EXPECT_EQ(d.cursor, 1000u);
  EXPECT_EQ(d.timecode->start, 7u);  // not a head cut
  EXPECT_EQ(d.history().first, (Labels{"Delete", "Delete"}));
}

TEST(DocEdit, TrimKeepsSelection) {
  Doc d("a", make({ramp(10000)}, 48000));
  d.timecode = tc(0);
  d.sel = FrameRange{4800, 9600};
  d.beats = {{100, 1}, {4800, 2}, {7000, 3}, {9599, 4}, {9600, 1}, {9999, 2}};
  d.mark_out = 9999;
  d.trim();
  EXPECT_EQ(d.len(), 4800u);
  EXPECT_EQ(d.buf.chans[0][0], ramp(10000)[4800]);
  EXPECT_EQ(positions(d), (std::vector<uint64_t>{0, 2200, 4799}));
  EXPECT_EQ(d.timecode->start, 3u);  // 4800 frames at 48 kHz and 25 fps = 2.5 frames, rounded up
  EXPECT_FALSE(d.sel);
  EXPECT_EQ(d.mark_out, 9999u);  // marks survive, even past the end
  EXPECT_EQ(d.undo_stack.back().label, "Trim");
}

TEST(DocEdit, ConvertScalesPositions) {
  Doc d("a", make({ramp(44100)}, 44100));
  d.sel = FrameRange{441, 882};
  d.cursor = 441;
  d.beats = {{22050, 1}};
  d.convert(2, 88200);
  EXPECT_EQ(d.buf.channels(), 2u);
  EXPECT_EQ(d.len(), 88200u);
  EXPECT_EQ(d.sel, (FrameRange{882, 1764}));
  EXPECT_EQ(d.cursor, 882u);
  EXPECT_EQ(positions(d), std::vector<uint64_t>{44100});
  EXPECT_EQ(d.undo_stack.back().label, "Convert");
}

TEST(DocEdit, ChangeFormat) {
  Doc d("a", make({ramp(5000), ramp(5000)}));
  d.change_format(44100, 16);
  EXPECT_TRUE(d.undo_stack.empty());
  EXPECT_EQ(d.revision, 1u);

  d.buf.chans[1][3] = 1.5f;
  d.buf.chans[1][4] = -3.0f;
  d.buf.chans[1][5] = NAN;
  Buffer orig = d.buf;
  d.change_format(44100, 8);
  EXPECT_EQ(d.bits, 8);
  EXPECT_EQ(d.history().first, Labels{"Change Format"});
  for (const Plane& p : d.buf.chans)
    for (float s : p) {
      EXPECT_EQ(s * 128.0f, std::round(s * 128.0f));
      EXPECT_GE(s, -1.0f);
      EXPECT_LE(s, 127.0f / 128.0f);
    }
  EXPECT_EQ(d.buf.chans[1][3], 127.0f / 128.0f);
  EXPECT_EQ(d.buf.chans[1][4], -1.0f);
  EXPECT_EQ(d.buf.chans[1][5], 0.0f);
  // Dither plus rounding moves a sample by at most 1.5 steps.
  EXPECT_NEAR(d.buf.chans[0][1000], orig.chans[0][1000], 1.5f / 128.0f);
  Buffer once = d.buf;

  d.undo();
  EXPECT_EQ(d.bits, 16);
  EXPECT_EQ(d.buf.chans[0], orig.chans[0]);
  d.redo();
  EXPECT_EQ(d.bits, 8);

  // Same seed on every call: the same input requantises the same way.
  Doc again("b", orig);
  again.change_format(44100, 8);
  EXPECT_EQ(again.buf, once);

  // A new rate records "Convert" only, and undoing it restores the bits too.
  d.change_format(22050, 24);
  EXPECT_EQ(d.history().first, (Labels{"Change Format", "Convert"}));
  EXPECT_EQ(d.buf.rate, 22050u);
  EXPECT_EQ(d.bits, 24);
  d.undo();
  EXPECT_EQ(d.buf.rate, 44100u);
  EXPECT_EQ(d.bits, 8);

  d.change_format(44100, 32);  // float: samples left as they are
  EXPECT_EQ(d.buf, once);
  EXPECT_EQ(d.bits, 32);
}

TEST(DocEdit, RemoveRanges) {
  Doc d("a", make({Plane(48000, 0.5f)}, 48000));
  d.timecode = tc(100);
  d.beats = {{50, 1}, {1000, 2}, {1500, 3}, {2500, 4}, {10000, 1}};
  d.sel = FrameRange{5, 9};
  d.cursor = 40000;
  d.remove_ranges({}, "Delete Silences");
  EXPECT_TRUE(d.undo_stack.empty());

  // Out of order and overlapping: the frames 0..100 and 900..2000 go.
  d.remove_ranges({{1200, 2000}, {0, 100}, {900, 1300}}, "Delete Silences");
  EXPECT_EQ(d.len(), 48000u - 100u - 1100u);
  EXPECT_EQ(positions(d), (std::vector<uint64_t>{1300, 8800}));
  EXPECT_EQ(d.timecode->start, 100u);  // 100 frames at 48 kHz = 0.05 timecode frames
  EXPECT_EQ(d.buf.chans[0][0], 0.0f);  // pieces are faded in
  EXPECT_EQ(d.buf.chans[0][400], 0.5f);
  EXPECT_FALSE(d.sel);
  EXPECT_EQ(d.cursor, 0u);
  EXPECT_EQ(d.undo_stack.back().label, "Delete Silences");

  Doc head("h", make({Plane(96000, 0.5f)}, 48000));
  head.timecode = tc(0);
  head.remove_ranges({{0, 96000 / 2}}, "Delete Silences");
  EXPECT_EQ(head.timecode->start, 25u);
}

TEST(DocProcess, SuccessRecordsOneStep) {
  Doc d("a", make({Plane(100, 0.5f), Plane(100, 0.5f)}));
  d.sel = FrameRange{10, 20};
  Status st = d.process_range("Echo", [](Buffer& b, size_t lo, size_t hi) -> Status {
    for (auto& p : b.chans)
      for (size_t i = lo; i < hi; i++) p[i] = 1.0f;
    return {};
  });
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(d.buf.chans[1][10], 1.0f);
  EXPECT_EQ(d.buf.chans[1][20], 0.5f);
  EXPECT_EQ(d.history().first, Labels{"Echo"});
  EXPECT_EQ(d.revision, 2u);
  d.undo();
  EXPECT_EQ(d.buf.chans[1][10], 0.5f);

  // Plug-in form: a shorter or narrower result leaves the rest of the range.
  Doc p("p", make({Plane(100, 0.5f), Plane(100, 0.5f)}));
  auto step = editor::copy_back([](const Buffer& range) -> Result<Buffer> {
    EXPECT_EQ(range.len(), 100u);
    return make({Plane(60, -1.0f)});
  });
  EXPECT_TRUE(p.process_range("Plug", step).ok());
  EXPECT_EQ(p.buf.chans[0][59], -1.0f);
  EXPECT_EQ(p.buf.chans[0][60], 0.5f);
  EXPECT_EQ(p.buf.chans[1][0], 0.5f);

  Doc none("n", Buffer{});
  bool ran = false;
  EXPECT_TRUE(none.process_range("x", [&](Buffer&, size_t, size_t) -> Status { ran = true; return {}; }).ok());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(none.undo_stack.empty());
}

// A failed step must leave the sound and both history stacks exactly as they
// were: no step, nothing trimmed by the limits, the redo list kept.
TEST(DocProcess, FailureLeavesEverythingAsItWas) {
  Doc d("a", make({ramp(200)}));
  d.push_undo("one");  // entries of 800 bytes
  d.push_undo("two");
  d.push_undo("three");
  d.undo();
  d.undo_max_bytes = 1900;  // a step of the range's 400 bytes would now trim the oldest
  d.sel = FrameRange{50, 150};
  uint64_t rev = d.revision;
  auto hist = d.history();
  Buffer orig = d.buf;

  Status st = d.process_range("Broken", [](Buffer& b, size_t lo, size_t hi) -> Status {
    for (auto& p : b.chans) p.erase(p.begin() + lo, p.begin() + hi);
    b.chans.push_back(Plane(3));
    return err("The plug-in failed to render.");
  });
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "The plug-in failed to render.");
  EXPECT_EQ(d.buf, orig);
  EXPECT_EQ(d.history(), hist);
  EXPECT_EQ(d.redo_stack.size(), 1u);
  EXPECT_EQ(d.revision, rev);
  EXPECT_EQ(d.sel, (FrameRange{50, 150}));

  // The same step succeeding commits the push: limits apply, redo is cleared.
  EXPECT_TRUE(d.process_range("Fine", [](Buffer&, size_t, size_t) -> Status { return {}; }).ok());
  EXPECT_EQ(d.history().first, (Labels{"two", "Fine"}));
  EXPECT_TRUE(d.redo_stack.empty());
}

// ---------------------------------------------------------------- selection gain

TEST(DocSelGain, OneStepFromOneCopyAndZeroRestoresExactly) {
  Doc d("g", make({ramp(3000), ramp(3000)}));
  const Buffer before = d.buf;
  d.sel = FrameRange{1000, 2000};
  const uint64_t rev = d.revision;
  d.check_sel_gain();
  EXPECT_TRUE(d.set_sel_gain(6.0f));
  d.check_sel_gain();  // the next frame keeps the copy
  EXPECT_TRUE(d.set_sel_gain(-12.0f));
  EXPECT_FALSE(d.set_sel_gain(-12.0f));  // no change, no revision
  EXPECT_EQ(d.history().first, Labels{"Selection Gain"});
  EXPECT_EQ(snap_bytes(d.undo_stack[0]), 4u * 2 * 1000) << "the step keeps the selection alone";
  EXPECT_EQ(d.revision, rev + 2);  // one per change: what the live swap keys on
  EXPECT_TRUE(d.dirty);
  const float k = std::pow(10.0f, -12.0f / 20.0f);
  EXPECT_FLOAT_EQ(d.buf.chans[1][1500], before.chans[1][1500] * k);  // from the copy, not compounded
  EXPECT_EQ(d.buf.chans[0][999], before.chans[0][999]);
  EXPECT_EQ(d.buf.chans[0][2000], before.chans[0][2000]);
  EXPECT_EQ(d.peaks, wave::Peaks::build(d.buf));
  d.check_sel_gain();
  EXPECT_TRUE(d.set_sel_gain(0.0f));
  EXPECT_EQ(d.buf.chans, before.chans);
  d.undo();
  EXPECT_EQ(d.buf.chans, before.chans);
  d.check_sel_gain();  // the undo moved the revision: slider back to 0 dB
  EXPECT_EQ(d.sel_gain_db, 0.0f);
  EXPECT_FALSE(d.sel_gain_src);
}

TEST(DocSelGain, AnEditAfterTheGainIsNotRevertedByTheNextMove) {
  Doc d("g", make({Plane(100, 0.5f)}));
  d.sel = FrameRange{10, 20};
  d.check_sel_gain();
  ASSERT_TRUE(d.set_sel_gain(6.0f));
  // An effect inside the selection, after the gain.
  ASSERT_TRUE(d.process_range("Reverse", [](Buffer& b, size_t lo, size_t hi) -> Status {
    for (size_t i = lo; i < hi; ++i) b.chans[0][i] = 0.25f;
    return {};
  }).ok());
  d.check_sel_gain();
  EXPECT_EQ(d.sel_gain_db, 0.0f);
  ASSERT_TRUE(d.set_sel_gain(-6.0f));
  EXPECT_FLOAT_EQ(d.buf.chans[0][15], 0.25f * std::pow(10.0f, -6.0f / 20.0f));
  EXPECT_EQ(d.history().first, (Labels{"Selection Gain", "Reverse", "Selection Gain"}));
}

TEST(DocSelGain, SelectionChangesAndEdges) {
  Doc d("g", make({Plane(100, 0.5f), Plane(100, 0.5f)}));
  d.check_sel_gain();
  EXPECT_FALSE(d.set_sel_gain(3.0f));  // no selection
  d.sel = FrameRange{90, 150};         // reaches past the end
  ASSERT_TRUE(d.set_sel_gain(20.0f * std::log10(2.0f)));
  EXPECT_FLOAT_EQ(d.buf.chans[1][99], 1.0f);
  EXPECT_EQ(d.sel_gain_src->buf.len(), 10u);
  d.sel = FrameRange{0, 10};  // another selection: copy dropped, sound keeps its gain
  d.check_sel_gain();
  EXPECT_EQ(d.sel_gain_db, 0.0f);
  EXPECT_FALSE(d.sel_gain_src);
  EXPECT_FLOAT_EQ(d.buf.chans[0][95], 1.0f);
  ASSERT_TRUE(d.set_sel_gain(-6.0f));
  EXPECT_EQ(d.undo_stack.size(), 2u);  // a new selection, a new step
}

// A selection too long to rescale at every change: the sound waits and only the
// overview shows the gain; another selection drops what was shown, and the
// overview is the sound's again.
TEST(DocSelGain, ALongSelectionShowsTheGainOnTheOverviewAlone) {
  Doc d("g", make({ramp(256 * 40), ramp(256 * 40)}));
  d.sel_gain_live_bytes = 0;
  const Buffer before = d.buf;
  const wave::Peaks shown = d.peaks;
  const uint64_t rev = d.revision;
  d.sel = FrameRange{1000, 9000};
  d.check_sel_gain();
  ASSERT_TRUE(d.set_sel_gain(6.0f, true));
  EXPECT_FALSE(d.sel_gain_due()) << "held";
  EXPECT_FALSE(d.set_sel_gain(6.0f, false));
  EXPECT_TRUE(d.sel_gain_due());
  EXPECT_EQ(d.buf.chans, before.chans);
  EXPECT_EQ(d.revision, rev);
  EXPECT_TRUE(d.undo_stack.empty());
  const float k = std::pow(10.0f, 6.0f / 20.0f);
  EXPECT_FLOAT_EQ(d.peaks.blocks[1][20].second, shown.blocks[1][20].second * k);
  EXPECT_EQ(d.peaks.blocks[1][36], shown.blocks[1][36]) << "past the selection";
  d.check_sel_gain();  // the same selection keeps it
  EXPECT_TRUE(d.sel_gain_due());
  d.sel = FrameRange{0, 10};
  d.check_sel_gain();
  EXPECT_FALSE(d.sel_gain_src);
  EXPECT_EQ(d.sel_gain_db, 0.0f);
  EXPECT_EQ(d.peaks, shown);
  EXPECT_EQ(d.buf.chans, before.chans);
}

// Every edit of a range keeps only that range in its step, and undo and redo
// give back the exact samples, peaks and fields, whether the edit ran on the
// document (apply, process_range) or was made from a copy elsewhere
// (make_edit, then take_edit or take_paste).
TEST(DocUndo, RangeStepsKeepOnlyTheRangeAndRestoreExactly) {
  const size_t L = 256 * 300 + 19;
  Plane l = ramp(L), r(L);
  for (size_t i = 0; i < L; i++) r[i] = std::sin(float(i) * 0.01f) * 0.8f;
  const Buffer orig = make({l, r}, 48000);
  const std::optional<FrameRange> ranges[] = {
      std::nullopt,                       // the whole sound
      FrameRange{0, 1000},                // from the start
      FrameRange{256 * 10 + 3, 256 * 90}, // across block edges
      FrameRange{L - 1, L},               // the last frame
      FrameRange{L / 3, L},               // to the end
  };
  enum class Way { Apply, Process, Made };
  struct Edit {
    const char* what;
    Way way;
    uint8_t op;  // Apply and Made
    float x;
  } edits[] = {
      {"Gain", Way::Apply, audio::OP_GAIN, 6},        {"Normalize", Way::Apply, audio::OP_NORMALIZE, -1},
      {"Fade In", Way::Apply, audio::OP_FADE_IN, 0},  {"Fade Out", Way::Apply, audio::OP_FADE_OUT, 0},
      {"Reverse", Way::Apply, audio::OP_REVERSE, 0},  {"Silence", Way::Apply, audio::OP_SILENCE, 0},
      {"Speed x2", Way::Apply, audio::OP_CHANGE_SPEED, 2}, {"Speed x0.5", Way::Apply, audio::OP_CHANGE_SPEED, 0.5f},
      {"process: same length", Way::Process, 0, 0},  {"process: longer", Way::Process, 1, 0},
      {"process: shorter", Way::Process, 2, 0},
      {"made: Normalize", Way::Made, audio::OP_NORMALIZE, -3}, {"made: Speed x3", Way::Made, audio::OP_CHANGE_SPEED, 3},
      {"made: Speed x0.7", Way::Made, audio::OP_CHANGE_SPEED, 0.7f}, {"made: Fade In", Way::Made, audio::OP_FADE_IN, 0},
      {"made: Reverse", Way::Made, audio::OP_REVERSE, 0},
  };
  // The process form: values inside the range changed, or the range made 7
  // frames longer or (when it can) 1 frame shorter.
  auto process = [](uint8_t kind) {
    return [kind](Buffer& b, size_t lo, size_t hi) -> Status {
      for (Plane& p : b.chans) {
        for (size_t i = lo; i < hi; i++) p[i] = -p[i] * 0.5f;
        if (kind == 1) p.insert(p.begin() + ptrdiff_t(hi), 7, 0.25f);
        if (kind == 2 && hi - lo > 1) p.erase(p.begin() + ptrdiff_t(lo));
      }
      return {};
    };
  };
  for (const auto& range : ranges) {
    for (const Edit& e : edits) {
      const std::string what = std::string(e.what) + (range ? " on a selection " + std::to_string(range->first) : " on all");
      Doc d("d", orig);
      d.apply(audio::OP_INVERT, 0);  // an earlier step
      d.apply(audio::OP_INVERT, 0);
      d.sel = range;
      d.cursor = 5;
      d.beats = {{100, 1}, {L / 2, 2}, {L - 1, 3}};
      const Doc before = d;
      const auto [b, a] = d.range();
      // What the edit must make, from a whole copy.
      Buffer want = before.buf;
      switch (e.way) {
        case Way::Apply:
          d.apply(e.op, e.x);
          (void)audio::apply(want, b, a, e.op, e.x);
          break;
        case Way::Process:
          ASSERT_TRUE(d.process_range(e.what, process(e.op)).ok());
          ASSERT_TRUE(process(e.op)(want, b, a).ok());
          break;
        case Way::Made: {
          // The edit is handed the range alone, as a sound of its own.
          auto m = editor::make_edit(d.buf, b, a, [&](Buffer& buf, size_t lo, size_t hi) -> Result<size_t> {
            EXPECT_EQ(lo, 0u) << what;
            EXPECT_EQ(hi, a - b) << what;
            EXPECT_EQ(buf.len(), a - b) << what;
            return audio::apply(buf, lo, hi, e.op, e.x);
          });
          ASSERT_TRUE(m.ok()) << what;
          const bool same_length = m->c == a;
          // Only a new length makes the whole sound anew; otherwise the range's
          // frames are all that was made and nothing whole is handed back.
          EXPECT_EQ(m->range_only, same_length) << what;
          if (same_length) {
            EXPECT_EQ(m->buf.len(), a - b) << what;
            // Landing spread over calls: the step is not taken meanwhile.
            const uint64_t rev = d.revision;
            while (!editor::land_some(d, *m, 37)) ASSERT_EQ(d.revision, rev) << what;
          }
          const Buffer gone = d.take_edit(e.what, std::move(*m), range.has_value());
          if (same_length) {
            EXPECT_TRUE(gone.chans.empty()) << what;
          } else {
            EXPECT_EQ(gone, before.buf) << what;
          }
          (void)audio::apply(want, b, a, e.op, e.x);
          break;
        }
      }
      ASSERT_EQ(d.buf, want) << what;
      EXPECT_EQ(d.peaks, wave::Peaks::build(want)) << what;
      ASSERT_EQ(d.undo_stack.size(), 3u) << what;
      EXPECT_EQ(editor::snap_bytes(d.undo_stack.back()), 4 * 2 * (a - b)) << what;
      const Doc edited = d;

      // A step that keeps the length may be traded a slice at a time first.
      if (editor::Snap* st = d.next_step(true); st->splice && st->splice->same_length())
        while (!editor::trade_some(d.buf, *st->splice, 53)) {
        }
      d.undo();
      EXPECT_EQ(d.buf, before.buf) << what;
      EXPECT_EQ(d.peaks, before.peaks) << what;
      EXPECT_EQ(d.sel, before.sel) << what;
      EXPECT_EQ(d.cursor, before.cursor) << what;
      EXPECT_EQ(d.beats, before.beats) << what;
      d.redo();
      EXPECT_EQ(d.buf, edited.buf) << what;
      EXPECT_EQ(d.peaks, edited.peaks) << what;
      EXPECT_EQ(d.sel, edited.sel) << what;
      EXPECT_EQ(d.beats, edited.beats) << what;
      d.undo();
      d.undo();
      d.undo();
      EXPECT_EQ(d.buf, orig) << what;
      EXPECT_EQ(d.revision, before.revision + 6) << what;
    }
  }
}

// A paste made elsewhere lands as Paste does: the same sound, fields and step.
TEST(DocUndo, PasteMadeElsewhereMatchesPaste) {
  const size_t L = 256 * 50 + 5;
  const Buffer clip = make({ramp(777)}, 44100);  // converted on the way in
  // The last selection is as long as the converted clip: the paste keeps the length.
  const size_t same = clip.conform(2, 48000).len();
  const std::optional<FrameRange> sels[] = {std::nullopt, FrameRange{0, 300}, FrameRange{1000, 4000},
                                            FrameRange{2000, 2000 + same}};
  for (const auto& sel : sels) {
    Doc d("d", make({ramp(L), Plane(L, 0.25f)}, 48000));
    d.sel = sel;
    d.cursor = 900;
    d.beats = {{10, 1}, {2000, 2}, {L - 1, 3}};
    d.timecode = tc(90000);
    Doc direct = d;
    direct.paste(clip, "Generate");
    const auto [p, end] = d.paste_at();
    auto m = editor::make_edit(d.buf, p, end, editor::paste_fn(clip));
    ASSERT_TRUE(m.ok());
    (void)d.take_paste("Generate", std::move(*m));
    EXPECT_EQ(d.buf, direct.buf);
    EXPECT_EQ(d.peaks, direct.peaks);
    EXPECT_EQ(d.sel, direct.sel);
    EXPECT_EQ(d.cursor, direct.cursor);
    EXPECT_EQ(d.beats, direct.beats);
    EXPECT_EQ(d.timecode->start, direct.timecode->start);
    EXPECT_EQ(editor::snap_bytes(d.undo_stack.back()), editor::snap_bytes(direct.undo_stack.back()));
    d.undo();
    direct.undo();
    EXPECT_EQ(d.buf, direct.buf);
    EXPECT_EQ(d.peaks, direct.peaks);
    EXPECT_EQ(d.beats, direct.beats);
    EXPECT_EQ(d.timecode->start, 90000u);
    d.redo();
    direct.redo();
    EXPECT_EQ(d.buf, direct.buf);
    EXPECT_EQ(d.peaks, direct.peaks);
  }
}

// Work made elsewhere hears a stop in its copy and in the processing, and an
// error of the processing comes back unchanged.
TEST(DocUndo, MadeEditStopsAndFails) {
  const Buffer src = make({ramp(3 << 20)}, 48000);
  {
    progress::Scope scope([](double) { return false; });
    bool ran = false;
    auto m = editor::make_edit(src, 0, 10, [&](Buffer&, size_t lo, size_t) -> Result<size_t> {
      ran = true;
      return lo;
    });
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), progress::STOPPED);
    EXPECT_FALSE(ran);
  }
  auto m = editor::make_edit(src, 0, 10, [](Buffer&, size_t, size_t) -> Result<size_t> { return err("no unit"); });
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "no unit");
}

// The frame-by-frame edits made in parallel blocks land as the one-thread
// apply makes them: the same samples, overview, history, undo and redo, on
// ranges that start and end off the blocks the work is cut into.
TEST(DocUndo, FrameEditsInParallelMatchTheOneThreadOnes) {
  const size_t B = size_t(1) << 16;  // the work's block
  const size_t L = 3 * B + 777;
  Plane l = ramp(L), r(L);
  for (size_t i = 0; i < L; i++) r[i] = std::sin(float(i) * 0.01f) * 0.8f;
  r[B + 5] = NAN;   // ignored by Normalize's peak
  l[2 * B] = -0.0f;  // Invert flips its sign
  const Buffer orig = make({l, r}, 48000);
  const FrameRange ranges[] = {
      {B - 37, 2 * B + 1001},  // across two block edges, off the overview blocks
      {3, B / 2},              // inside the first block
      {B + 256, L},            // to the end, which is off every block
      {0, L},                  // the whole sound
  };
  const struct {
    uint8_t op;
    float x;
  } ops[] = {{audio::OP_GAIN, -4.5f},   {audio::OP_NORMALIZE, -1.0f}, {audio::OP_FADE_IN, 0},
             {audio::OP_FADE_OUT, 0},   {audio::OP_REVERSE, 0},       {audio::OP_INVERT, 0},
             {audio::OP_SILENCE, 0},    {audio::OP_REMOVE_DC, 0}};
  for (const FrameRange& range : ranges) {
    for (const auto& o : ops) {
      for (size_t threads : {size_t(1), size_t(4)}) {
        const std::string what = std::string(audio::op_name(o.op)) + " from " + std::to_string(range.first) +
                                 " on " + std::to_string(threads) + " threads";
        Doc d("d", orig);
        d.sel = range;
        d.beats = {{100, 1}, {L / 2, 2}};
        Doc direct = d;
        direct.apply(o.op, o.x);
        auto m = editor::make_frames(editor::lend(d.buf), range.first, range.second, editor::FrameEdit{o.op, o.x, {}, {}},
                                     threads);
        ASSERT_TRUE(m.ok()) << what;
        ASSERT_TRUE(m->range_only) << what;
        while (!editor::land_some(d, *m, 4099)) {
        }
        (void)d.take_edit(audio::op_name(o.op), std::move(*m), true);
        auto same = [&](const char* when) {
          // NaN never equals itself: the samples are compared as bits.
          ASSERT_EQ(d.buf.chans.size(), direct.buf.chans.size()) << what << when;
          for (size_t c = 0; c < d.buf.chans.size(); ++c)
            ASSERT_EQ(0, std::memcmp(d.buf.chans[c].data(), direct.buf.chans[c].data(), L * sizeof(float)))
                << what << when << " plane " << c;
          EXPECT_EQ(d.peaks, direct.peaks) << what << when;
          EXPECT_EQ(d.peaks, wave::Peaks::build(d.buf)) << what << when;
          EXPECT_EQ(d.sel, direct.sel) << what << when;
          EXPECT_EQ(d.beats, direct.beats) << what << when;
          EXPECT_EQ(d.history(), direct.history()) << what << when;
          for (auto [mine, theirs] : {std::pair{&d.undo_stack, &direct.undo_stack}, {&d.redo_stack, &direct.redo_stack}})
            if (!mine->empty() && !theirs->empty())
              EXPECT_EQ(snap_bytes(mine->back()), snap_bytes(theirs->back())) << what << when;
        };
        same(" edited");
        if (o.op == audio::OP_FADE_IN || o.op == audio::OP_REVERSE) {
          // Past the first block, the fade counts frames from the range's start
          // and the reverse mirrors the whole range.
          const size_t n = range.second - range.first, i = std::min(n - 1, B + 3);
          const float t = float(i) / float(n), curve = t * t * (3.0f - 2.0f * t);
          const float want = o.op == audio::OP_FADE_IN ? l[range.first + i] * curve : l[range.second - 1 - i];
          EXPECT_EQ(d.buf.chans[0][range.first + i], want) << what;
        }
        d.undo(), direct.undo();
        same(" undone");
        EXPECT_EQ(0, std::memcmp(d.buf.chans[1].data(), orig.chans[1].data(), L * sizeof(float))) << what;
        d.redo(), direct.redo();
        same(" redone");
      }
    }
  }
}

// The selection gain made in parallel, from the range's own frames or from the
// frames the step on top keeps, as gain_fn makes it.
TEST(DocUndo, SelectionGainInParallelMatchesTheGainFunction) {
  const size_t B = size_t(1) << 16, L = 2 * B + 300;
  const Buffer orig = make({ramp(L), Plane(L, 0.5f)}, 48000);
  const FrameRange range{B - 1, 2 * B + 7};
  const size_t n = range.second - range.first;
  const std::vector<Plane> kept = {Plane(n, 0.25f), Plane(n / 2, -0.125f)};  // the second runs out early
  const editor::Lent from{kept.data(), kept.size(), 48000};
  for (const editor::Lent& f : {editor::Lent{}, from}) {
    const float factor = 1.75f;
    auto want = editor::make_edit(orig, range.first, range.second, editor::gain_fn(factor, f));
    editor::FrameEdit e;
    e.factor = factor;
    e.from = f;
    auto got = editor::make_frames(editor::lend(orig), range.first, range.second, e, 3);
    ASSERT_TRUE(want.ok() && got.ok());
    EXPECT_EQ(got->block_at, want->block_at);
    EXPECT_EQ(got->blocks, want->blocks) << f.count;
    // Landed, the frames are the same, and so is what the step keeps.
    Doc by_fn("d", orig), by_blocks("d", orig);
    while (!editor::land_some(by_fn, *want, 5000)) {
    }
    while (!editor::land_some(by_blocks, *got, 5000)) {
    }
    EXPECT_EQ(by_blocks.buf, by_fn.buf) << f.count;
    EXPECT_EQ(got->buf, want->buf) << f.count;
  }
}

// A Stop during a parallel edit: nothing of the document changes, and a stop
// while Normalize searches for its peak ends the work there.
TEST(DocUndo, StopDuringAParallelEditLeavesTheDocumentAsItWas) {
  const size_t L = (size_t(1) << 16) * 6 + 5;
  Doc d("d", make({ramp(L), ramp(L)}, 48000));
  d.sel = FrameRange{1000, L - 1000};
  d.apply(audio::OP_GAIN, 2.0f);  // a step to keep
  d.undo();                       // and one to redo
  const Doc before = d;
  for (uint8_t op : {audio::OP_NORMALIZE, audio::OP_FADE_IN, audio::OP_REVERSE, audio::OP_REMOVE_DC}) {
    for (int stop_after : {0, 1, 3, 7}) {
      int reports = 0;
      Result<editor::Made> m = err("not run");
      {
        progress::Scope scope([&](double) { return reports++ < stop_after; });
        m = editor::make_frames(editor::lend(d.buf), 1000, L - 1000, editor::FrameEdit{op, -1.0f, {}, {}}, 4);
      }
      ASSERT_FALSE(m.ok()) << audio::op_name(op) << " " << stop_after;
      EXPECT_EQ(m.error(), progress::STOPPED);
      EXPECT_EQ(d.buf, before.buf);
      EXPECT_EQ(d.peaks, before.peaks);
      EXPECT_EQ(d.revision, before.revision);
      EXPECT_EQ(d.history(), before.history());
    }
  }
  d.redo();
  EXPECT_EQ(d.history().first, Labels{"Gain"}) << "the step to redo is still there";
}

// A frame-by-frame edit holds no second copy of its new frames: they are
// made as they land, and the copy its step keeps takes the room of the step
// to redo it lets go of, so the sound is never held more than twice over the
// range. Made from the frames the step on top keeps, it keeps the redo step.
TEST(DocUndo, FrameEditsLandInTheRoomOfTheStepToRedo) {
  const size_t B = size_t(1) << 16, L = 3 * B + 11;
  Doc d("d", make({ramp(L), ramp(L)}, 48000));
  d.sel = FrameRange{B / 3, 2 * B + 5};
  d.apply(audio::OP_GAIN, 3.0f);
  d.undo();
  const Doc before = d;
  for (uint8_t op : {audio::OP_FADE_OUT, audio::OP_REMOVE_DC}) {
    d = before;
    const float* redo_room = d.redo_stack.back().splice->planes[1].data();
    auto m = editor::make_frames(editor::lend(d.buf), d.sel->first, d.sel->second, editor::FrameEdit{op, 0, {}, {}}, 3);
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(m->buf.chans.empty()) << "no frames are made before they land";
    EXPECT_EQ(d.history(), before.history());
    ASSERT_FALSE(editor::land_some(d, *m, 1000));
    EXPECT_TRUE(d.redo_stack.empty());
    EXPECT_EQ(m->buf.chans[1].data(), redo_room);
    while (!editor::land_some(d, *m, 1000)) {
    }
    (void)d.take_edit(audio::op_name(op), std::move(*m), true);
    Doc direct = before;
    direct.apply(op, 0);
    EXPECT_EQ(d.buf, direct.buf) << audio::op_name(op);
    EXPECT_EQ(d.peaks, direct.peaks);
    EXPECT_EQ(d.history(), direct.history());
    d.undo();
    EXPECT_EQ(d.buf, before.buf);
  }

  // The selection gain made again from the step on top: no step of its own.
  Doc g = before;
  g.redo();
  g.apply(audio::OP_INVERT, 0);
  g.undo();
  const Labels redo_left = g.history().second;
  const editor::Splice& top = *g.undo_stack.back().splice;
  editor::FrameEdit e;
  e.factor = 0.5f;
  e.from = editor::Lent{top.planes.data(), top.planes.size(), 48000};
  auto again = editor::make_frames(editor::lend(g.buf), top.at, top.at + top.removed, e, 2);
  ASSERT_TRUE(again.ok());
  while (!editor::land_some(g, *again, 777)) {
  }
  EXPECT_EQ(g.history().second, redo_left) << "the step to redo stays";
  EXPECT_EQ(g.buf.chans[0][top.at + 1], top.planes[0][1] * 0.5f);
}

// Whole-sound steps (format changes) carry their overview, so undo and redo
// put back the exact peaks without a pass over the sound.
TEST(DocUndo, FormatStepsRestoreSoundAndPeaks) {
  Doc d("d", make({ramp(256 * 20 + 1), Plane(256 * 20 + 1, -0.5f)}, 48000));
  const Doc before = d;
  d.convert(1, 24000);
  const Doc conv = d;
  EXPECT_EQ(d.peaks, wave::Peaks::build(d.buf));
  Buffer made = editor::formatted(d.buf, 24000, 8);
  wave::Peaks pk = wave::Peaks::build(made);
  d.adopt_format(made, 24000, 8, pk);
  EXPECT_EQ(d.peaks, pk);
  EXPECT_EQ(d.bits, 8u);
  d.undo();
  EXPECT_EQ(d.buf, conv.buf);
  EXPECT_EQ(d.peaks, conv.peaks);
  EXPECT_EQ(d.bits, 16u);
  d.undo();
  EXPECT_EQ(d.buf, before.buf);
  EXPECT_EQ(d.peaks, before.peaks);
  d.redo();
  d.redo();
  EXPECT_EQ(d.buf, made);
  EXPECT_EQ(d.peaks, pk);
}

// Delete, cut and trim made elsewhere land as the direct commands do, and an
// undo or redo whose sound is made elsewhere (make_splice, take_step) gives the
// same sound, peaks and fields as the direct one.
TEST(DocUndo, LongEditsMadeElsewhereMatchTheDirectOnes) {
  const size_t L = 256 * 80 + 11;
  Plane l = ramp(L), r(L);
  for (size_t i = 0; i < L; i++) r[i] = std::sin(float(i) * 0.02f) * 0.7f;
  enum class Kind { Delete, Cut, Trim };
  const struct {
    const char* what;
    Kind kind;
    FrameRange sel;
  } cases[] = {
      {"delete inside", Kind::Delete, {1000, 5003}}, {"delete from the start", Kind::Delete, {0, 256 * 4}},
      {"delete to the end", Kind::Delete, {L - 300, L}}, {"cut across blocks", Kind::Cut, {255, 2561}},
      {"trim inside", Kind::Trim, {700, 9000}},        {"trim from the start", Kind::Trim, {0, 4000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Doc d("d", make({l, r}, 48000));
    d.sel = c.sel;
    d.cursor = 10;
    d.beats = {{5, 1}, {c.sel.first + 1, 2}, {L - 1, 3}};
    d.timecode = tc(90000);
    Doc direct = d;
    std::optional<Buffer> direct_cut;
    if (c.kind == Kind::Trim) {
      direct.trim();
      d.adopt_trim(d.buf.slice(c.sel.first, c.sel.second), std::nullopt);
    } else {
      direct_cut = direct.cut();
      auto part = std::make_shared<Buffer>();
      auto m = editor::make_edit(editor::lend(d.buf), c.sel.first, c.sel.second,
                                 editor::delete_fn(c.kind == Kind::Cut ? part : nullptr), &d.peaks);
      ASSERT_TRUE(m.ok());
      EXPECT_FALSE(m->range_only);
      (void)d.take_delete(std::move(*m));
      if (c.kind == Kind::Cut) EXPECT_EQ(*part, *direct_cut);
    }
    auto same = [&](const char* when) {
      EXPECT_EQ(d.buf, direct.buf) << when;
      EXPECT_EQ(d.peaks, direct.peaks) << when;
      EXPECT_EQ(d.sel, direct.sel) << when;
      EXPECT_EQ(d.cursor, direct.cursor) << when;
      EXPECT_EQ(d.beats, direct.beats) << when;
      EXPECT_EQ(d.timecode->start, direct.timecode->start) << when;
      EXPECT_EQ(d.history(), direct.history()) << when;
    };
    same("edited");
    // Undo and redo, the sound of a step that changes the length made elsewhere.
    for (bool undo : {true, false, true}) {
      const editor::Snap* st = d.next_step(undo);
      ASSERT_TRUE(st);
      if (st->splice) {
        const editor::Splice& sp = *st->splice;
        auto m = editor::make_splice(editor::lend(d.buf), sp.at, sp.removed,
                                     editor::Lent{sp.planes.data(), sp.planes.size(), d.buf.rate}, &d.peaks);
        ASSERT_TRUE(m.ok());
        (void)d.take_step(undo, std::move(*m));
      } else {
        undo ? d.undo() : d.redo();
      }
      undo ? direct.undo() : direct.redo();
      same(undo ? "undone" : "redone");
    }
    EXPECT_EQ(d.buf, make({l, r}, 48000));
  }
}

// Swapping the channels moves no samples: the planes trade places, the step
// holds none, and undo and redo trade them back with their overviews.
TEST(DocUndo, SwapChannelsTradesPlanes) {
  Doc d("d", make({ramp(5000), Plane(5000, -0.5f)}, 48000));
  const Buffer orig = d.buf;
  const wave::Peaks peaks = d.peaks;
  const float* left = d.buf.chans[0].data();
  d.swap_channels();
  EXPECT_EQ(d.buf.chans[1].data(), left) << "the planes moved, not their samples";
  EXPECT_EQ(d.buf.chans[0], orig.chans[1]);
  EXPECT_EQ(d.peaks, wave::Peaks::build(d.buf));
  ASSERT_EQ(d.undo_stack.size(), 1u);
  EXPECT_EQ(d.undo_stack[0].label, "Swap Channels");
  EXPECT_EQ(editor::snap_bytes(d.undo_stack[0]), 0u);
  EXPECT_TRUE(d.dirty);
  d.undo();
  EXPECT_EQ(d.buf, orig);
  EXPECT_EQ(d.peaks, peaks);
  d.redo();
  EXPECT_EQ(d.buf.chans[0], orig.chans[1]);
  EXPECT_EQ(d.peaks, wave::Peaks::build(d.buf));
  Doc mono("m", make({ramp(10)}));
  mono.swap_channels();
  EXPECT_TRUE(mono.undo_stack.empty()) << "a mono sound has nothing to swap";
}

// A change of beat markers or tempo alone is a step without sound: undo and
// redo bring the markers back and leave the samples where they are.
TEST(DocUndo, MarkerStepsHoldNoSound) {
  Doc d("d", make({ramp(5000), Plane(5000, -0.5f)}, 48000));
  d.beats = {{100}, {2000}};
  d.tempo = 120.0f;
  const float* left = d.buf.chans[0].data();
  const Buffer orig = d.buf;
  d.push_marks_undo("Detect Beats");
  d.beats = {{10}, {20}, {30}};
  d.tempo = 90.0f;
  ASSERT_EQ(d.undo_stack.size(), 1u);
  EXPECT_EQ(editor::snap_bytes(d.undo_stack[0]), 0u);
  d.undo();
  EXPECT_EQ(positions(d), (std::vector<uint64_t>{100, 2000}));
  EXPECT_EQ(d.tempo, 120.0f);
  EXPECT_EQ(d.buf.chans[0].data(), left) << "the sound stayed in place";
  EXPECT_EQ(d.buf, orig);
  d.redo();
  EXPECT_EQ(positions(d), (std::vector<uint64_t>{10, 20, 30}));
  EXPECT_EQ(d.tempo, 90.0f);
  EXPECT_EQ(d.buf, orig);
}

// A filter over a long range moves the bar from inside the work: the effect's
// share of the edit fills with many rising steps, not one jump at its end.
TEST(MakeEdit, AFilterOnALongRangeReportsRisingProgress) {
  const size_t n = dsp::kBlockFrames * 12;
  Plane p(n);
  for (size_t i = 0; i < n; i++) p[i] = float(i % 97) / 97.0f - 0.5f;
  const Buffer src = make({p, p});
  const dsp::Biquad lp = dsp::Biquad::make(dsp::FilterKind::LowPass, 500, 0.7f, 0, 44100);
  std::vector<double> seen;
  {
    progress::Scope scope([&](double f) { return seen.push_back(f), true; });
    auto m = editor::make_edit(src, 1000, n - 1000, [&](Buffer& buf, size_t lo, size_t hi) -> Result<size_t> {
      dsp::apply_filters(buf, lo, hi, std::span(&lp, 1));
      return hi;
    });
    ASSERT_TRUE(m.ok());
  }
  std::vector<double> inside;
  for (double f : seen) {
    if (f > 0.05 && f < 0.9) inside.push_back(f);
  }
  EXPECT_GE(inside.size(), 10u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LT(inside.front(), 0.2);
  EXPECT_GT(inside.back(), 0.8);
}
