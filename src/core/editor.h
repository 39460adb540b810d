// One open file of the editor: its sound, overview, selection, beat markers
// and start timecode, with whole-buffer undo and redo. How a view shows it is
// the view's (editor::View).
//
// Every edit of the sound goes through the operations below, which keep the
// selection, cursor, beats and timecode consistent, record one undo step and
// finish with `changed`. UI thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/audio.h"
#include "core/media.h"
#include "platform/result.h"
#include "core/wave_peaks.h"
#include "core/beat.h"

namespace editor {

using FrameRange = std::pair<size_t, size_t>;  // (start, end) in frames

inline constexpr size_t UNDO_MAX_STEPS = 500;
inline constexpr size_t UNDO_MAX_BYTES = 2'000'000'000;
// Selections up to this many bytes of sound take a selection-gain change at once.
inline constexpr size_t SEL_GAIN_LIVE_BYTES = size_t(32) << 20;

// Frames [at, at + removed) of every plane replaced by `planes` (one per
// plane, all of one length).
struct Splice {
  Splice() = default;
  Splice(size_t at_, size_t removed_, std::vector<audio::Plane> planes_)
      : at(at_), removed(removed_), planes(std::move(planes_)) {}
  size_t at = 0;
  size_t removed = 0;
  std::vector<audio::Plane> planes;
  // For a splice that keeps the length: the overview blocks of `planes`, from
  // block `block_at` (edge blocks read the frames around them), so putting it
  // back trades blocks instead of reading the frames again; and the frames
  // from the start already traded with the sound (trade_some).
  size_t block_at = 0;
  std::vector<std::vector<std::pair<float, float>>> blocks;
  size_t traded = 0;
  bool same_length() const;
};

// Trades at most `budget` more frames of each plane of a same-length splice
// with the sound, so a long undo can be spread over several frames of the
// window; true when all are traded (the splice then holds what undoes it
// once its step is taken, see Doc::undo).
bool trade_some(audio::Buffer& buf, Splice& s, size_t budget);

// Carries out `s` on `buf` and returns the splice that undoes it (the frames it
// took out, in place of those it put in). Costs a move of the frames after the
// change, never a copy of the whole sound.
Splice apply_splice(audio::Buffer& buf, Splice&& s);

// One undo or redo entry: what an undo puts back.
struct Snap {
  std::string label;
  // The whole sound, or, for an edit that replaced one stretch of frames in a
  // sound of the same format, only that stretch as it was (`splice`; `buf`
  // then stays empty), so a long sound is not copied for the step.
  audio::Buffer buf;
  std::optional<FrameRange> sel;
  std::vector<beats::Beat> beats;
  std::optional<float> tempo;
  uint8_t beats_per_bar = 4;
  std::optional<media::Timecode> timecode;
  size_t cursor = 0;
  uint16_t bits = 16;  // so undoing a format change restores the resolution
  std::optional<Splice> splice;
  // The overview of `buf` when the entry holds the whole sound, so putting it
  // back needs no pass over the samples.
  std::optional<wave::Peaks> peaks;
  bool swapped = false;  // the step swapped the two channels, nothing more
  bool marks_only = false;  // the step changed markers, tempo or meter, not the sound
  std::vector<media::KeptCue> cues;
};

// A sound's planes read by another thread while they stay where they are: a
// document's, while its owner changes neither them nor the document list's
// hold on them (moving the document moves the planes' array intact).
struct Lent {
  const audio::Plane* chans = nullptr;
  size_t count = 0;
  uint32_t rate = 0;
  size_t len() const { return count ? chans[0].size() : 0; }
};

// A range edit worked out away from the document, on any thread, from a sound
// nothing changes meanwhile: the whole new sound with its overview, so taking
// it in costs the interface thread no pass over the samples, and the frames
// the edit replaced, which are all its undo step keeps.
struct Made {
  size_t b = 0, a = 0, c = 0;  // frames (b, a) became (b, c)
  // Only the range kept its length: buf holds its new frames alone, which
  // land_some trades with the document's (buf then holds the old ones, the
  // undo step), and `blocks` their overview blocks from block `block_at`, so
  // taking it in reads no frames.
  bool range_only = false;
  audio::Buffer buf;  // frames [b, c) when range_only, else the whole new sound
  wave::Peaks peaks;  // of the whole new sound
  std::vector<audio::Plane> old;  // frames [b, a) as they were, for a new length
  size_t block_at = 0;
  std::vector<std::vector<std::pair<float, float>>> blocks;
  // Frames of buf copied into the document so far (for an edit of
  // make_frames, frames landed; Reverse counts its range twice: copied, made).
  size_t landed = 0;
  // An edit of make_frames holds no new frames: they are made in
  // place as they land, by `recipe` from the range as it was (which buf
  // then holds, copied as they land) or from the planes lent in `from`. Its
  // landing lets go of the steps to redo first, as its new step would, and
  // takes their room for the copy; made from `from` (the step on top) it
  // makes no step and keeps them.
  std::optional<audio::PerFrame> recipe;
  Lent from;
  // Remove DC lands the same way, each plane by its plan.
  std::vector<audio::DcPlan> dc;
  float mean = 0.0f;  // Remove DC: the range's mean over every plane
};

// How a range edit made elsewhere lands: as an edit of the range (beats and
// selection follow its end), as a paste, as a delete, or as a new value of the
// step on top (the selection gain of a long selection made again from the
// frames that step keeps: no step of its own).
enum class Take : uint8_t { Edit, Paste, Delete, Regain };

// Trades at most `budget` more frames of each plane of a range-only edit with
// `d`'s sound (same revision, nothing else changes), or, for an edit of
// make_frames, copies them into the step and makes them in place (Remove DC
// a whole stretch at a time, Reverse copying all before it makes any); true
// when all are in. take_edit then finishes the step.
struct Doc;
bool land_some(Doc& d, Made& m, size_t budget);

// Processing of frames [lo, hi) of `buf` in place; returns where the range
// now ends (an edit may make it longer or shorter), or an error.
using RangeFn = std::function<Result<size_t>(audio::Buffer& buf, size_t lo, size_t hi)>;

inline Lent lend(const audio::Buffer& b) { return {b.chans.data(), b.chans.size(), b.rate}; }
// A thread reading a document's planes where they are while the document stays
// in use (a silent background save): every change of its sound takes them
// back first.
using audio::Reading;

struct ReadBy {
  std::shared_ptr<Reading> r;
  ReadBy() = default;
  ReadBy(const ReadBy&) {}
  ReadBy(ReadBy&& o) noexcept : r(std::move(o.r)) {}
  ReadBy& operator=(const ReadBy& o) {
    if (this != &o) release();
    return *this;
  }
  ReadBy& operator=(ReadBy&& o) noexcept {
    if (this != &o) {
      release();
      r = std::move(o.r);
    }
    return *this;
  }
  ~ReadBy() { release(); }
  void release() {
    if (r) r->take_back();
    r.reset();
  }
};

// A copy of frames [lo, hi) of the lent planes (all of them by default);
// empty when stopped.
audio::Buffer copy_of(const Lent& src, size_t lo = 0, size_t hi = SIZE_MAX);

// `fn` run on a copy of frames [b, a) of `src`, as a sound of their own (it
// sees nothing outside the range); reports progress and stops
// when asked (progress::STOPPED).
// When the length changes, the whole new sound is made with its overview:
// `peaks` (the source's, when given) keeps the blocks the edit did not touch.
Result<Made> make_edit(const Lent& src, size_t b, size_t a, const RangeFn& fn, const wave::Peaks* peaks = nullptr);
inline Result<Made> make_edit(const audio::Buffer& src, size_t b, size_t a, const RangeFn& fn) {
  return make_edit(lend(src), b, a, fn);
}
// A quick operation that works frame by frame (audio::is_per_frame) on a
// range, or the selection gain (Gain with `factor` set): from the range's
// own frames, or with `from` lent (the range as it was, plane by plane)
// from those, as gain_fn reads them.
struct FrameEdit {
  uint8_t code = audio::OP_GAIN;
  float x = 0.0f;
  std::optional<float> factor;
  Lent from;
};
// make_edit of `e` (or of Remove DC, `code` OP_REMOVE_DC), bit for bit, in
// one pass over the range split into blocks across `threads` threads (0: as
// many as the work is worth): each block is read from the sound, made into
// its new frames and measured for the overview while it is at hand; the
// frames themselves are made again as they land (land_some). Normalize's peak
// is found by a parallel pass of its own first; Remove DC's filter states at
// the block edges by passes in order over each plane (audio::DcPlan), the
// planes side by side. Reports progress and stops when asked (the sound is
// only read, so it stays as it was).
Result<Made> make_frames(const Lent& src, size_t b, size_t a, const FrameEdit& e, size_t threads = 0);

// `n` frames of `x` and `y` trade places, in blocks across `threads` threads
// (0: as many as the work is worth); the landing of a long edit and its undo.
void swap_frames(float* x, float* y, size_t n, size_t threads = 0);

// The whole sound `s` makes of `src` (a splice that changes the length, as an
// undo step holds), with its overview and, in `old`, the frames it replaces:
// what Doc::take_step puts in place.
// `with` is lent from the step's planes, which stay where they are while it runs.
Result<Made> make_splice(const Lent& src, size_t at, size_t removed, const Lent& with,
                         const wave::Peaks* peaks = nullptr);

// The selection's samples before a selection-gain drag began. The copy holds
// only while the document is at the revision the last gain change left it at:
// any other edit makes it stale.
struct SelGainSrc {
  size_t start = 0;
  size_t end = 0;
  audio::Buffer buf;
  uint64_t revision = 0;
  // A selection too long to rescale at every change: the sound waits for the
  // end of the drag (`pending` while `held`), then the gain is made on the
  // work thread; until it lands the view shows it (`shown`) on the range's
  // overview blocks from `block_at`: `blocks` of the frames as they were
  // before the first change, `now` as the sound has them. Once `landed`, the
  // step on top keeps the frames as they were, at `landed_db`.
  bool pending = false, held = false, shown = false, landed = false;
  float landed_db = 0.0f;
  size_t block_at = 0;
  std::vector<std::vector<std::pair<float, float>>> blocks, now;
};

// A processing step run on frames [lo, hi) of the sound, in place.
using ProcessFn = std::function<Status(audio::Buffer& buf, size_t lo, size_t hi)>;

// The sound change_format makes of `b`: resampled to `rate`, dithered to `bits`
// below 32. Any thread; reports its progress (progress::report) and stops early
// when asked, the result then being of no use.
audio::Buffer formatted(audio::Buffer b, uint32_t rate, uint16_t bits);

// The part a separation made a document of; None for any other document.
enum class Stem : uint8_t { None, Vocals, Drums, Bass, Other };

struct Doc {
  // Unique for the run, never reused: dialogs and jobs name documents by it.
  uint64_t id = next_id();
  std::string name;
  std::optional<std::string> path;
  // Another thread reading the planes where they are (lend_to); every change
  // of the sound takes them back first. Before `buf`, so that an assignment
  // takes them back before it overwrites the planes.
  ReadBy read_by;
  audio::Buffer buf;
  wave::Peaks peaks;
  std::optional<FrameRange> sel;  // counts only when start < end
  std::optional<size_t> mark_in, mark_out;
  size_t cursor = 0;
  std::vector<Snap> undo_stack;  // oldest first
  std::vector<Snap> redo_stack;  // next redo last
  uint64_t revision = 1;
  bool dirty = false;
  // The revision at which opening converted the sound (0: not converted): while
  // the revision is still this one, that conversion is the only change.
  uint64_t converted_at = 0;
  uint16_t bits = 16;
  // At 32 bits: integer samples, as the file it was opened from held them, rather than float.
  bool int32 = false;
  std::vector<beats::Beat> beats;
  std::optional<float> tempo;
  uint8_t beats_per_bar = 4;
  std::optional<media::Timecode> timecode;
  // What the WAV file it was opened from held besides sound and markers, which
  // saving gives back (null for any other document).
  std::shared_ptr<const media::WavKeep> wav_keep;
  // Cue points of other programs from that file, in this sound's frames: they
  // follow every edit as the beat markers do, and saving writes them there.
  std::vector<media::KeptCue> cues;
  std::vector<FrameRange> silences;
  float sel_gain_db = 0.0f;
  std::optional<SelGainSrc> sel_gain_src;
  Stem stem = Stem::None;
  // History limits applied after every push (the step cap and the byte cap
  // over all entries; a single entry stays whatever its size).
  size_t undo_max_steps = UNDO_MAX_STEPS;
  size_t undo_max_bytes = UNDO_MAX_BYTES;
  size_t sel_gain_live_bytes = SEL_GAIN_LIVE_BYTES;  // tests make it small

  Doc() = default;
  Doc(std::string name, audio::Buffer buf);
  Doc(const Doc&) = default;
  Doc(Doc&&) = default;
  Doc& operator=(const Doc&) = default;
  Doc& operator=(Doc&&) = default;
  // Any reader of the planes lets go before they go.
  ~Doc() { take_back(); }
  static uint64_t next_id();

  // The planes lent to `r` until it lets go or the sound changes.
  void lend_to(std::shared_ptr<Reading> r);
  // Waits until no other thread reads the planes (none: at once).
  void take_back() { read_by.release(); }
  size_t len() const { return buf.len(); }
  // The selection when it counts (start < end).
  std::optional<FrameRange> selection() const;
  // The range edits work on: the counting selection, else the whole sound.
  FrameRange range() const;

  void push_undo(std::string label);
  void changed();
  void undo();
  void redo();
  // Undo labels oldest first; redo labels next redo first.
  std::pair<std::vector<std::string>, std::vector<std::string>> history() const;

  // Quick operation `code` (audio::apply) on the range.
  void apply(uint8_t code, float x);
  // After range (b, a) became (b, c): beats inside are scaled to the new
  // length, beats after it move by c - a, and a counting selection (had_sel)
  // becomes (b, c).
  void follow_end(size_t b, size_t a, size_t c, bool had_sel);
  // Replaces the selection (or inserts at the cursor) with `clip`, converted
  // to the document's format.
  void paste(const audio::Buffer& clip, std::string label);
  // paste into a document without sound, with the clip (and its overview) made
  // elsewhere: the clip becomes the sound as it is, without a copy.
  void adopt_paste(std::string label, audio::Buffer clip, std::optional<wave::Peaks> pk);
  // The frames a paste replaces: the counting selection, else none at the cursor.
  FrameRange paste_at() const;
  std::optional<audio::Buffer> cut();
  void delete_();
  // A view of the document is not the document's: its owner fits it again
  // after trim and remove_ranges and scales it with a new rate (editor::refit,
  // editor::follow_rate).
  void trim();
  void convert(size_t channels, uint32_t rate);
  void change_format(uint32_t rate, uint16_t bits);
  // The sample encoding a save writes: the document's bits, integers at 32
  // bits when the file held them.
  audio::WavSample save_sample() const;
  // change_format with its sound made elsewhere by formatted(); the sound it
  // replaces is kept for undo without a copy.
  void adopt_format(audio::Buffer made, uint32_t rate, uint16_t bits, std::optional<wave::Peaks> pk = {});
  void remove_ranges(const std::vector<FrameRange>& ranges, std::string label);
  // The frames remove_ranges keeps: the ranges as it removes them.
  std::vector<FrameRange> removed_ranges(const std::vector<FrameRange>& ranges) const;
  // remove_ranges with the sound (and its overview) made elsewhere from
  // removed_ranges; the whole sound it replaces is the step, kept without a copy.
  void adopt_removed(const std::vector<FrameRange>& ranges, std::string label, audio::Buffer made,
                     std::optional<wave::Peaks> pk);
  // An undo step for a change of markers, tempo or meter alone: it holds no sound.
  void push_marks_undo(std::string label);
  // Runs `fn` on the range as one undo step. On failure the sound and both
  // history stacks stay as they were and the error comes back.
  Status process_range(std::string label, const ProcessFn& fn);
  // The sound replaced by `processed` (made from a copy of it elsewhere) as one
  // undo step, the sound it replaces kept for undo without a copy.
  void commit_processed(std::string label, audio::Buffer processed);
  // A range edit made by make_edit from this document's sound as one undo step
  // that keeps only the replaced frames. Beats and a counting selection
  // (had_sel) follow the range's end as apply does. Returns the sound it
  // replaced (nothing when only the range was made), for the caller to let go
  // of where a long free does not matter.
  audio::Buffer take_edit(std::string label, Made&& m, bool had_sel);
  // The same for a paste made by make_edit with paste_fn: beats, timecode,
  // selection and cursor as paste sets them.
  audio::Buffer take_paste(std::string label, Made&& m);
  // delete_ with the sound made by make_edit with delete_fn.
  audio::Buffer take_delete(Made&& m);
  // A range-only edit made by make_edit as the new state of the step on top:
  // no step is recorded (Take::Regain).
  audio::Buffer take_regain(Made&& m);
  // trim with the kept frames (and their overview) made elsewhere; the whole
  // sound it replaces is the step, kept without a copy.
  void adopt_trim(audio::Buffer kept, std::optional<wave::Peaks> pk);
  // The two channels trade places: no copy, an undo step without samples.
  void swap_channels();
  // The entry the next undo (or redo) puts back; null when there is none.
  Snap* next_step(bool undo);
  // Undo or redo with the sound made by make_splice from that step.
  audio::Buffer take_step(bool undo, Made&& m);
  // convert and change_format with the new sound (and its overview) made
  // elsewhere; the old sound and overview are kept for undo without a copy.
  void adopt_converted(audio::Buffer made, std::optional<wave::Peaks> pk);

  // Selection gain. The check runs every frame before the control: the copy
  // and the slider value are dropped (slider back to 0 dB) unless the copy
  // covers the current selection and nothing edited the sound since the last
  // gain change. set_sel_gain applies `db` to the selection from the copy
  // (taking the copy and one "Selection Gain" undo step first when there is
  // none) and moves the revision by one; false when nothing changed.
  // On a selection of more than sel_gain_live_bytes the sound is left as it is
  // and only the view shows `db` until sel_gain_due (`held`: the slider is
  // still held).
  void check_sel_gain();
  bool set_sel_gain(float db, bool held = false);
  // A long selection's gain waits to be made: the drag is over.
  bool sel_gain_due() const;
  // The gain is being made: it waits no longer, and stays shown until it lands.
  void sel_gain_landing();
  // The gain that was shown did not land: the overview as the sound has it,
  // the slider at the gain the sound has.
  void sel_gain_unshow();
  // The gain made elsewhere has landed at `db` (the step on top keeps the
  // frames as they were).
  void sel_gain_landed(float db);

 private:
  Snap snap(std::string label) const;
  // The step's fields without the sound, for a splice.
  Snap fields(std::string label) const;
  // The entry's fields back into the document; its sound too with `sound`.
  void restore(Snap&& s, bool sound);
  // Undo or redo: the newest entry of `from` put back, the document as it is
  // going onto `to`.
  void step(std::vector<Snap>& from, std::vector<Snap>& to);
  // What changed() does past the peaks.
  void settle();
  // Beats, timecode, selection and cursor after a paste of `c` frames at `p`
  // in place of `removed` frames.
  void paste_follow(size_t p, size_t removed, size_t c);
  // Peaks made with the sound when they fit it, else built; then settle().
  void take_peaks(std::optional<wave::Peaks> pk);
  // changed() after a splice: only the peaks the splice moved or touched are
  // computed again.
  void changed_splice(size_t at, size_t removed, size_t inserted);
  void commit_undo(Snap&& s);
  // Cursor, marks and the selection `was` (as it counted) moved to a sound at
  // `k` times the rate.
  void follow_rate(std::optional<FrameRange> was, double k);
  // A whole new sound as one step: the sound as it was (with its overview)
  // goes into `s`, `made` takes its place, then its peaks as take_peaks.
  void commit_whole(Snap&& s, audio::Buffer made, std::optional<wave::Peaks> pk);
  // take_edit, take_paste and take_delete with the step's fields taken.
  audio::Buffer take_made(Snap&& s, Made& m, Take kind, bool had_sel);
  // The two planes and their overviews trade places.
  void swap_planes();
  // Start timecode after `n` frames were removed from the head.
  void shift_timecode(size_t n);
  // The overview as the sound has it where a long selection's gain was shown.
  void put_back_shown();
};

// Room made in a document's planes a slice at a time (make_room).
struct Room {
  uint64_t doc = 0;       // the document's id
  uint64_t revision = 0;  // the revision the copies were taken at
  size_t want = 0;        // frames each copy has room for
  size_t done = 0;        // frames copied so far
  std::vector<audio::Plane> planes;
};

// Makes room in every plane of `d` for `extra` more frames without a long pause:
// each call copies at most `budget` frames of each plane into planes that have
// the room, and once all is copied they take the old planes' place (same
// samples). An edit of the document between calls starts the copy again. True
// when the room is there, so growing by `extra` frames moves no sound to new
// memory.
bool make_room(Doc& d, Room& r, size_t extra, size_t budget);

// Entry size counted by the byte cap: 4 bytes x planes x frames of plane 0, of
// the whole sound or of the splice it holds.
size_t snap_bytes(const Snap& s);

// A processing step for routines that take a copy of the range and hand back
// new planes (plug-in renders): plane i of the result is copied over plane i
// of the range, for planes both have, at most the range's length.
// What paste makes of the range: the clip, converted to the document's format,
// in place of frames [lo, hi). A RangeFn for make_edit.
RangeFn paste_fn(audio::Buffer clip);
// The same reading a clip shared with its owner, which leaves it as it is
// while the edit runs.
RangeFn paste_fn(std::shared_ptr<const audio::Buffer> clip);
// What delete makes of the range: nothing. The frames it takes go into `cut`
// when given.
RangeFn delete_fn(std::shared_ptr<audio::Buffer> cut = nullptr);
// What the selection gain makes of the range: its frames, or the same frames
// of `from` (the range as it was, lent), times `factor`.
RangeFn gain_fn(float factor, Lent from = {});

ProcessFn copy_back(std::function<Result<audio::Buffer>(const audio::Buffer& range)> render);

}  // namespace editor
