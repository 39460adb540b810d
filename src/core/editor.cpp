#include "core/editor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <type_traits>

#include "core/numeric.h"
#include "base/parallel.h"
#include "base/progress.h"

namespace editor {

namespace {

// The markers of a document that follow its edits: its beats and the cue
// points of other programs (both lists of frames in `pos`).
template <class Mark>
void drop_marks(std::vector<Mark>& bl, size_t lo, size_t hi) {
  std::erase_if(bl, [&](const Mark& b) { return b.pos >= lo && b.pos < hi; });
}

// Markers at or after `from` move back by `by` (the frames removed before them).
template <class Mark>
void shift_marks_back(std::vector<Mark>& bl, size_t from, size_t by) {
  for (Mark& b : bl)
    if (b.pos >= from) b.pos -= by;
}

template <class Mark>
void shift_marks_fwd(std::vector<Mark>& bl, size_t from, size_t by) {
  for (Mark& b : bl)
    if (b.pos >= from) b.pos += by;
}

// Range (b, a) became (b, c): markers inside scale to its new length, those
// after it move by c - a.
template <class Mark>
void follow_marks(std::vector<Mark>& bl, size_t b, size_t a, size_t c) {
  const double d = double(c - b) / double(a - b);
  for (Mark& m : bl) {
    if (m.pos >= a)
      m.pos = c + (m.pos - a);
    else if (m.pos >= b)
      m.pos = b + num::to_u64(std::floor(d * double(m.pos - b)));
  }
}

template <class Mark>
void scale_marks(std::vector<Mark>& bl, double k) {
  for (Mark& b : bl) b.pos = num::to_u64(double(b.pos) * k);
}

// Frames [lo, hi) removed: markers in them go, those after move back.
template <class Mark>
void remove_marks(std::vector<Mark>& bl, size_t lo, size_t hi) {
  drop_marks(bl, lo, hi);
  shift_marks_back(bl, hi, hi - lo);
}

void erase_frames(audio::Buffer& buf, size_t lo, size_t hi) {
  for (audio::Plane& p : buf.chans) {
    size_t a = std::min(lo, p.size()), b = std::min(hi, p.size());
    p.erase(p.begin() + a, p.begin() + b);
  }
}

size_t scale_pos(size_t pos, double k) { return num::to_usize(double(pos) * k); }

// Sorted, clamped to `len`, overlaps merged: the frames a list of ranges
// removes, as disjoint ranges in time order.
std::vector<FrameRange> merged(std::vector<FrameRange> rs, size_t len) {
  std::sort(rs.begin(), rs.end());
  std::vector<FrameRange> out;
  for (auto [s, e] : rs) {
    s = std::min(s, len);
    e = std::min(e, len);
    if (s >= e) continue;
    if (!out.empty() && s <= out.back().second)
      out.back().second = std::max(out.back().second, e);
    else
      out.push_back({s, e});
  }
  return out;
}

}  // namespace

size_t snap_bytes(const Snap& s) {
  size_t n = 4 * s.buf.chans.size() * s.buf.len();
  if (s.splice && !s.splice->planes.empty()) n += 4 * s.splice->planes.size() * s.splice->planes[0].size();
  return n;
}

namespace {

// Frames [at, at + removed) of `p` (clamped) become `with`: one move of the
// frames after them.
void replace_frames(audio::Plane& p, size_t at, size_t removed, const audio::Plane& with) {
  at = std::min(at, p.size());
  removed = std::min(removed, p.size() - at);
  const size_t common = std::min(removed, with.size());
  std::copy(with.begin(), with.begin() + ptrdiff_t(common), p.begin() + ptrdiff_t(at));
  if (with.size() > removed)
    p.insert(p.begin() + ptrdiff_t(at + removed), with.begin() + ptrdiff_t(common), with.end());
  else
    p.erase(p.begin() + ptrdiff_t(at + common), p.begin() + ptrdiff_t(at + removed));
}

using Pairs = std::vector<std::pair<float, float>>;

// Whether `s` keeps the length of a sound `buf` holds in full.
bool fits(const audio::Buffer& buf, const Splice& s) {
  if (s.planes.size() != buf.chans.size() || !s.same_length()) return false;
  for (const audio::Plane& p : buf.chans)
    if (s.at + s.removed > p.size()) return false;
  return true;
}

// A splice that keeps the length done by trading its frames with the sound's
// in place: no allocation, and `s` then holds what undoes it. False (nothing
// done) when the lengths or planes differ.
bool swap_in(audio::Buffer& buf, Splice& s) {
  if (!fits(buf, s)) return false;
  (void)trade_some(buf, s, SIZE_MAX);
  s.traded = 0;
  return true;
}

// Overview blocks from `at` traded with `with` (blocks of the same frames as
// they are to be), then the coarse pairs over them folded again. False
// (nothing done) when they do not fit.
bool trade_blocks(wave::Peaks& pk, size_t at, std::vector<Pairs>& with) {
  if (with.size() != pk.blocks.size() || pk.coarse.size() != pk.blocks.size()) return false;
  for (size_t c = 0; c < with.size(); ++c)
    if (with[c].size() != with[0].size() || at + with[c].size() > pk.blocks[c].size()) return false;
  for (size_t c = 0; c < with.size(); ++c)
    std::swap_ranges(with[c].begin(), with[c].end(), pk.blocks[c].begin() + ptrdiff_t(at));
  pk.refold_coarse(at, at + (with.empty() ? 0 : with[0].size()));
  return true;
}

size_t block_count(size_t n) { return n / wave::PEAK_BLOCK + (n % wave::PEAK_BLOCK != 0); }

// The overview blocks of the sound `src` would be with frames [b, b + len)
// replaced by `part` (same length), for the blocks those frames touch; the
// first block's index goes into `at`.
std::vector<Pairs> range_blocks(const Lent& src, const std::vector<audio::Plane>& part, size_t b, size_t& at) {
  const size_t n = src.len(), len = part.empty() ? 0 : part[0].size();
  at = b / wave::PEAK_BLOCK;
  const size_t end = std::min(block_count(b + len), block_count(n));
  std::vector<Pairs> out(part.size());
  float edge[wave::PEAK_BLOCK];
  for (size_t c = 0; c < part.size(); ++c) {
    const float* old = src.chans[c].data();
    const float* now = part[c].data();
    out[c].resize(end > at ? end - at : 0);
    for (size_t k = at; k < end; ++k) {
      const size_t lo = k * wave::PEAK_BLOCK, count = std::min(wave::PEAK_BLOCK, n - lo);
      if (lo >= b && lo + count <= b + len) {
        out[c][k - at] = wave::block_peak(now + (lo - b), count);
        continue;
      }
      for (size_t f = 0; f < count; ++f) edge[f] = lo + f >= b && lo + f < b + len ? now[lo + f - b] : old[lo + f];
      out[c][k - at] = wave::block_peak(edge, count);
    }
  }
  return out;
}

}  // namespace

bool Splice::same_length() const {
  return std::all_of(planes.begin(), planes.end(), [&](const audio::Plane& p) { return p.size() == removed; });
}

bool trade_some(audio::Buffer& buf, Splice& s, size_t budget) {
  if (!fits(buf, s)) return true;
  const size_t to = s.removed - s.traded > budget ? s.traded + budget : s.removed;
  for (size_t i = 0; i < s.planes.size(); ++i)
    swap_frames(s.planes[i].data() + s.traded, buf.chans[i].data() + s.at + s.traded, to - s.traded);
  s.traded = to;
  return to == s.removed;
}

Splice apply_splice(audio::Buffer& buf, Splice&& s) {
  Splice undo;
  undo.at = s.at;
  undo.removed = s.planes.empty() ? 0 : s.planes[0].size();
  undo.planes.reserve(buf.chans.size());
  for (size_t i = 0; i < buf.chans.size(); i++) {
    audio::Plane& p = buf.chans[i];
    const size_t a = std::min(s.at, p.size()), b = std::min(s.at + s.removed, p.size());
    undo.planes.emplace_back(p.begin() + ptrdiff_t(a), p.begin() + ptrdiff_t(b));
    replace_frames(p, s.at, s.removed, i < s.planes.size() ? s.planes[i] : audio::Plane{});
  }
  return undo;
}

// The document list grows by moving its documents, which keeps the planes (and
// a reader's view of them) where they are; a copy would make the reader stop.
static_assert(std::is_nothrow_move_constructible_v<Doc>);

void Doc::lend_to(std::shared_ptr<Reading> r) {
  read_by.release();
  read_by.r = std::move(r);
}

uint64_t Doc::next_id() {
  static std::atomic<uint64_t> n{0};
  return ++n;
}

Doc::Doc(std::string name_, audio::Buffer buf_) : name(std::move(name_)), buf(std::move(buf_)) {
  peaks = wave::Peaks::build(buf);
}

std::optional<FrameRange> Doc::selection() const {
  if (sel && sel->first < sel->second) return sel;
  return std::nullopt;
}

FrameRange Doc::range() const {
  size_t n = len();
  if (auto s = selection()) return {std::min(s->first, n), std::min(s->second, n)};
  return {0, n};
}

Snap Doc::fields(std::string label) const {
  Snap s{std::move(label), {}, sel, beats, tempo, beats_per_bar, timecode, cursor, bits, {}, {}, false, false, {}};
  s.cues = cues;
  return s;
}

Snap Doc::snap(std::string label) const {
  Snap s = fields(std::move(label));
  s.buf = buf;
  s.peaks = peaks;
  return s;
}

void Doc::restore(Snap&& s, bool sound) {
  if (sound) buf = std::move(s.buf);
  sel = s.sel;
  beats = std::move(s.beats);
  cues = std::move(s.cues);
  tempo = s.tempo;
  beats_per_bar = s.beats_per_bar;
  timecode = s.timecode;
  cursor = s.cursor;
  bits = s.bits;
}

void Doc::commit_undo(Snap&& s) {
  take_back();
  undo_stack.push_back(std::move(s));
  size_t total = 0;
  for (const Snap& e : undo_stack) total += snap_bytes(e);
  size_t drop = 0;
  while (undo_stack.size() - drop > undo_max_steps ||
         (undo_stack.size() - drop >= 2 && total > undo_max_bytes)) {
    total -= snap_bytes(undo_stack[drop]);
    drop++;
  }
  undo_stack.erase(undo_stack.begin(), undo_stack.begin() + drop);
  redo_stack.clear();
}

void Doc::push_undo(std::string label) { commit_undo(snap(std::move(label))); }

void Doc::changed() {
  peaks = wave::Peaks::build(buf);
  settle();
}

void Doc::changed_splice(size_t at, size_t removed, size_t inserted) {
  peaks.splice(buf, at, removed, inserted);
  settle();
}

void Doc::settle() {
  silences.clear();
  revision++;
  dirty = true;
  size_t n = len();
  cursor = std::min(cursor, n);
  if (sel) {
    size_t e = std::min(sel->second, n);
    if (sel->first < e)
      sel = FrameRange{sel->first, e};
    else
      sel.reset();
  }
}

void Doc::step(std::vector<Snap>& from, std::vector<Snap>& to) {
  take_back();
  if (from.empty()) return;
  Snap s = std::move(from.back());
  from.pop_back();
  Snap now = fields(s.label);
  if (s.swapped || s.marks_only) {
    now.swapped = s.swapped;
    now.marks_only = s.marks_only;
    if (s.swapped) swap_planes();
    to.push_back(std::move(now));
    restore(std::move(s), false);
    settle();
    return;
  }
  if (s.splice) {
    Splice& sp = *s.splice;
    const size_t at = sp.at, removed = sp.removed;
    const size_t inserted = sp.planes.empty() ? 0 : sp.planes[0].size();
    // A trade keeps the length: the blocks it holds trade places too.
    bool peaks_done = false;
    if (swap_in(buf, sp)) {
      peaks_done = trade_blocks(peaks, sp.block_at, sp.blocks);
      if (!peaks_done) sp.blocks.clear();
      now.splice = std::move(sp);
    } else {
      now.splice = apply_splice(buf, std::move(sp));
    }
    s.splice.reset();
    to.push_back(std::move(now));
    restore(std::move(s), false);
    if (peaks_done)
      settle();
    else
      changed_splice(at, removed, inserted);
    return;
  }
  now.buf = std::move(buf);
  now.peaks = std::move(peaks);
  std::optional<wave::Peaks> pk = std::move(s.peaks);
  to.push_back(std::move(now));
  restore(std::move(s), true);
  take_peaks(std::move(pk));
}

void Doc::swap_planes() {
  take_back();
  if (buf.chans.size() != 2) return;
  std::swap(buf.chans[0], buf.chans[1]);
  if (peaks.blocks.size() == 2) std::swap(peaks.blocks[0], peaks.blocks[1]);
  if (peaks.coarse.size() == 2) std::swap(peaks.coarse[0], peaks.coarse[1]);
}

void Doc::swap_channels() {
  if (buf.chans.size() != 2) return;
  Snap s = fields("Swap Channels");
  s.swapped = true;
  swap_planes();
  commit_undo(std::move(s));
  settle();
}

Snap* Doc::next_step(bool undo) {
  std::vector<Snap>& from = undo ? undo_stack : redo_stack;
  return from.empty() ? nullptr : &from.back();
}

audio::Buffer Doc::take_step(bool undo, Made&& m) {
  take_back();
  std::vector<Snap>& from = undo ? undo_stack : redo_stack;
  std::vector<Snap>& to = undo ? redo_stack : undo_stack;
  if (from.empty()) return std::move(m.buf);
  Snap s = std::move(from.back());
  from.pop_back();
  Snap now = fields(s.label);
  now.splice = Splice{m.b, m.c - m.b, std::move(m.old)};
  std::swap(buf, m.buf);
  peaks = std::move(m.peaks);
  s.splice.reset();
  to.push_back(std::move(now));
  restore(std::move(s), false);
  settle();
  return std::move(m.buf);
}

void Doc::undo() { step(undo_stack, redo_stack); }

void Doc::redo() { step(redo_stack, undo_stack); }

std::pair<std::vector<std::string>, std::vector<std::string>> Doc::history() const {
  std::vector<std::string> u, r;
  for (const Snap& s : undo_stack) u.push_back(s.label);
  for (auto it = redo_stack.rbegin(); it != redo_stack.rend(); ++it) r.push_back(it->label);
  return {u, r};
}

void Doc::shift_timecode(size_t n) {
  if (!timecode) return;
  double fps = double(timecode->num) / double(std::max<uint32_t>(timecode->den, 1));
  double secs = double(n) / double(std::max<uint32_t>(buf.rate, 1));
  double start = double(timecode->start) + fps * secs;
  timecode->start = num::round_u64(std::max(start, 0.0));
}

void Doc::apply(uint8_t code, float x) {
  take_back();
  if (buf.chans.empty()) return;
  auto [b, a] = range();
  if (b >= a) return;
  bool had_sel = selection().has_value();
  // Only the range goes into the step: the rest of the sound stays as it is.
  Snap s = fields(audio::op_name(code));
  std::vector<audio::Plane> old = audio::copy_range(buf, b, a);
  size_t c = audio::apply(buf, b, a, code, x);
  follow_end(b, a, c, had_sel);
  s.splice = Splice{b, c - b, std::move(old)};
  commit_undo(std::move(s));
  changed_splice(b, a - b, c - b);
}

void Doc::follow_end(size_t b, size_t a, size_t c, bool had_sel) {
  if (c != a && a > b) {
    follow_marks(beats, b, a, c);
    follow_marks(cues, b, a, c);
  }
  if (had_sel) sel = FrameRange{b, c};
}

void Doc::paste(const audio::Buffer& clip, std::string label) {
  take_back();
  if (buf.chans.empty() || buf.chans[0].empty()) {
    // The document takes the clip's format: the whole (empty) sound is the step.
    push_undo(std::move(label));
    const size_t p = std::min(cursor, len());
    buf.chans.assign(std::max<size_t>(clip.channels(), 1), audio::Plane{});
    buf.rate = clip.rate;
    buf.insert(0, clip);
    const size_t c = len();
    shift_marks_fwd(beats, p, c);
    shift_marks_fwd(cues, p, c);
    sel = FrameRange{0, c};
    cursor = 0;
    changed();
    return;
  }
  // The same format before and after: the step keeps only the frames replaced.
  Snap s = fields(std::move(label));
  const auto [p, end] = paste_at();
  audio::Buffer conv = clip.conform(buf.channels(), buf.rate);
  const size_t c = conv.len();
  paste_follow(p, end - p, c);
  s.splice = apply_splice(buf, Splice{p, end - p, std::move(conv.chans)});
  commit_undo(std::move(s));
  changed_splice(p, end - p, c);
}

void Doc::adopt_paste(std::string label, audio::Buffer clip, std::optional<wave::Peaks> pk) {
  take_back();
  if (!buf.chans.empty() && !buf.chans[0].empty()) return paste(clip, std::move(label));
  push_undo(std::move(label));  // the whole (empty) sound is the step
  const size_t p = std::min(cursor, len());
  if (clip.chans.empty()) clip.chans.emplace_back();
  buf = std::move(clip);
  const size_t c = len();
  shift_marks_fwd(beats, p, c);
  shift_marks_fwd(cues, p, c);
  sel = FrameRange{0, c};
  cursor = 0;
  take_peaks(std::move(pk));
}

FrameRange Doc::paste_at() const {
  if (selection()) return range();
  const size_t p = std::min(cursor, len());
  return {p, p};
}

void Doc::paste_follow(size_t p, size_t removed, size_t c) {
  if (removed > 0) {
    remove_marks(beats, p, p + removed);
    remove_marks(cues, p, p + removed);
    if (p == 0) shift_timecode(removed);
  }
  shift_marks_fwd(beats, p, c);
  shift_marks_fwd(cues, p, c);
  sel = FrameRange{p, p + c};
  cursor = p;
}

audio::Buffer Doc::take_made(Snap&& s, Made& m, Take kind, bool had_sel) {
  take_back();
  put_back_shown();  // the blocks the step keeps are the sound's
  bool peaks_done = false;
  if (m.range_only) {
    // The new frames traded places with the document's (the rest trade now
    // when the caller did not spread it), and so do their blocks: what they
    // took out is the step.
    (void)land_some(*this, m, SIZE_MAX);
    Splice sp{m.b, m.a - m.b, std::move(m.buf.chans)};
    m.buf = {};
    peaks_done = trade_blocks(peaks, m.block_at, m.blocks);
    if (peaks_done) {
      sp.block_at = m.block_at;
      sp.blocks = std::move(m.blocks);
    }
    s.splice = std::move(sp);
  } else {
    s.splice = Splice{m.b, m.c - m.b, std::move(m.old)};
    std::swap(buf, m.buf);
    peaks = std::move(m.peaks);
    peaks_done = true;
  }
  if (kind == Take::Regain) {
    // The step on top stays as it is: what the frames were is let go of.
    if (s.splice) m.buf.chans = std::move(s.splice->planes);
  } else if (kind == Take::Edit) {
    follow_end(m.b, m.a, m.c, had_sel);
  } else {
    paste_follow(m.b, m.a - m.b, m.c - m.b);
    if (kind == Take::Delete) sel.reset();
  }
  if (kind != Take::Regain) commit_undo(std::move(s));
  if (peaks_done)
    settle();
  else
    changed_splice(m.b, m.a - m.b, m.c - m.b);
  return std::move(m.buf);
}

audio::Buffer Doc::take_edit(std::string label, Made&& m, bool had_sel) {
  return take_made(fields(std::move(label)), m, Take::Edit, had_sel);
}

audio::Buffer Doc::take_paste(std::string label, Made&& m) {
  return take_made(fields(std::move(label)), m, Take::Paste, false);
}

audio::Buffer Doc::take_delete(Made&& m) { return take_made(fields("Delete"), m, Take::Delete, false); }

audio::Buffer Doc::take_regain(Made&& m) {
  if (!m.range_only) return std::move(m.buf);  // a gain keeps the length
  return take_made(fields("Selection Gain"), m, Take::Regain, false);
}

namespace {

// Frames of one plane a block of make_frames covers: a whole number of
// overview blocks, so each overview block is measured by one thread.
constexpr size_t kFrameBlock = size_t(1) << 16;
static_assert(kFrameBlock % wave::PEAK_BLOCK == 0);

// Frames [from, to) of plane `c` of a range of `n` frames as `op` makes them
// from `range` (the range as it is), or from the frames lent in `lent`: past
// their end, and for planes it lacks, the frames stay as they are.
void recipe_run(const audio::PerFrame& op, const Lent& lent, const float* range, size_t n, size_t c, size_t from,
                size_t to, float* out) {
  const bool other = lent.count > 0;
  const float* src = !other ? range : c < lent.count ? lent.chans[c].data() : nullptr;
  const size_t have = !other ? n : c < lent.count ? std::min(n, lent.chans[c].size()) : 0;
  const size_t split = std::clamp(have, from, to);
  if (from < split) op.run(src, have, from, split, out);
  if (split < to) std::copy(range + split, range + to, out + (split - from));
}

// The copy of the range a frame-by-frame edit's landing keeps for its step:
// the room of a step to redo of about the same size when there is one (the
// new step lets go of them all; much more room would stay held, unseen by the
// history's byte cap), else new room.
void begin_landing(Doc& d, Made& m) {
  const size_t n = m.a - m.b, ch = d.buf.chans.size();
  std::vector<audio::Plane> spare;
  if (!m.from.count) {
    for (Snap& s : d.redo_stack)
      if (s.splice && s.splice->planes.size() == ch && spare.empty()) {
        const auto& ps = s.splice->planes;
        if (std::all_of(ps.begin(), ps.end(),
                        [n](const audio::Plane& p) { return p.capacity() >= n && p.capacity() - n <= n / 8; }))
          spare = std::move(s.splice->planes);
      }
    d.redo_stack.clear();
  }
  m.buf.chans.resize(ch);
  for (size_t c = 0; c < ch; ++c) {
    audio::Plane& p = m.buf.chans[c];
    if (c < spare.size()) {
      p = std::move(spare[c]);
      if (p.size() > n) p.resize(n);
    } else {
      // Plain pages: on this thread, asking for large ones can have the
      // kernel stop to gather them.
      p.reserve(n);
    }
  }
}

// A slice of a frame-by-frame edit lands: the range's frames are copied into
// the step, then made anew in place from that copy, in blocks across the
// cores. Reverse reads the whole range, so all of it is copied first (its
// frames count twice); Remove DC lands whole stretches of its plans.
bool land_recipe(Doc& d, Made& m, size_t budget) {
  const size_t n = m.a - m.b, ch = d.buf.chans.size();
  const bool dc = !m.dc.empty();
  const bool whole_first = !dc && m.recipe->kind == audio::PerFrame::Reverse;
  const size_t total = whole_first ? 2 * n : n;
  if (m.buf.chans.size() != ch) begin_landing(d, m);
  size_t to = total - m.landed > budget ? m.landed + budget : total;
  if (dc) to = m.dc[0].edge(m.dc[0].stretch_of(to - 1) + 1);
  const size_t copy_from = std::min(m.landed, n), copy_to = std::min(to, n);
  for (size_t c = 0; c < ch && copy_from < copy_to; ++c) {
    const float* from = d.buf.chans[c].data() + m.b;
    audio::Plane& keep = m.buf.chans[c];
    const size_t have = std::clamp(keep.size(), copy_from, copy_to);
    std::copy(from + copy_from, from + have, keep.data() + copy_from);
    if (have < copy_to) keep.insert(keep.end(), from + have, from + copy_to);
  }
  const size_t make_from = whole_first ? std::max(m.landed, n) - n : m.landed;
  const size_t make_to = whole_first ? std::max(to, n) - n : to;
  if (make_from < make_to) {
    // Blocks of the work: Remove DC's stretches, else kFrameBlock frames.
    const size_t k0 = dc ? m.dc[0].stretch_of(make_from) : 0;
    const size_t per = dc ? m.dc[0].stretch_of(make_to - 1) + 1 - k0
                          : (make_to - make_from + kFrameBlock - 1) / kFrameBlock;
    parallel::each_block(per * ch, parallel::threads_for((make_to - make_from) * ch * sizeof(float)), [&](size_t j) {
      const size_t c = j / per;
      const float* keep = m.buf.chans[c].data();
      float* out = d.buf.chans[c].data() + m.b;
      if (dc) {
        thread_local std::vector<double> work;
        work.resize(kFrameBlock);
        const size_t k = k0 + j % per;
        m.dc[c].make(keep, k, out + m.dc[c].edge(k), work.data());
        return;
      }
      const size_t lo = make_from + (j % per) * kFrameBlock, hi = std::min(make_to, lo + kFrameBlock);
      recipe_run(*m.recipe, m.from, keep, n, c, lo, hi, out + lo);
    });
  }
  m.landed = to;
  return to == total;
}

}  // namespace

bool land_some(Doc& d, Made& m, size_t budget) {
  d.take_back();
  const size_t n = m.a - m.b;
  if (!m.range_only || d.len() < m.a) return true;
  if (m.recipe || !m.dc.empty()) return land_recipe(d, m, budget);
  if (m.buf.chans.size() != d.buf.chans.size()) return true;
  const size_t to = n - m.landed > budget ? m.landed + budget : n;
  for (size_t i = 0; i < m.buf.chans.size(); ++i)
    swap_frames(m.buf.chans[i].data() + m.landed, d.buf.chans[i].data() + m.b + m.landed, to - m.landed);
  m.landed = to;
  return to == n;
}

namespace {

// Frames [lo, hi) of every lent plane into `out`, in slices so a stop is
// heard within one; false when stopped.
bool copy_planes(const Lent& src, size_t lo, size_t hi, std::vector<audio::Plane>& out) {
  constexpr size_t kSlice = size_t(1) << 16;
  const size_t n = hi - lo;
  out.resize(src.count);
  for (size_t c = 0; c < src.count; ++c) {
    const audio::Plane& from = src.chans[c];
    audio::Plane& to = out[c];
    to.clear();
    to.reserve(n);
    audio::prefer_large_pages(to);
    for (size_t at = lo; at < hi; at += kSlice) {
      if (!progress::report(c * n + (at - lo), src.count * n)) return false;
      to.insert(to.end(), from.begin() + ptrdiff_t(at), from.begin() + ptrdiff_t(std::min(at + kSlice, hi)));
    }
  }
  return true;
}

}  // namespace

audio::Buffer copy_of(const Lent& src, size_t lo, size_t hi) {
  audio::Buffer b;
  b.rate = src.rate;
  hi = std::min(hi, src.len());
  if (!copy_planes(src, std::min(lo, hi), hi, b.chans)) b.chans.clear();
  return b;
}

namespace {

// Frames [lo, hi) of `from` onto the end of `to`, in slices that report how
// much of `total` frames `to` holds; false when stopped.
bool append_frames(audio::Plane& to, const audio::Plane& from, size_t lo, size_t hi, size_t total) {
  constexpr size_t kSlice = size_t(1) << 16;
  for (size_t at = lo; at < hi; at += kSlice) {
    if (!progress::report(to.size(), total)) return false;
    to.insert(to.end(), from.begin() + ptrdiff_t(at), from.begin() + ptrdiff_t(std::min(at + kSlice, hi)));
  }
  return true;
}

// The whole sound `src` with frames [b, a) of every plane replaced by `mid`,
// and its overview (spliced from `peaks` when given).
Status join_around(const Lent& src, size_t b, size_t a, const audio::Plane* mid, const wave::Peaks* peaks,
                   Made& m) {
  const size_t n = src.len(), ch = src.count;
  const size_t made = ch ? mid[0].size() : 0;
  QTRY(audio::check_memory(uint64_t(n - (a - b) + made) * std::max<size_t>(ch, 1) * sizeof(float)));
  m.buf.rate = src.rate;
  m.buf.chans.resize(ch);
  for (size_t i = 0; i < ch; ++i) {
    const progress::Stage plane(double(i) / double(ch), double(i + 1) / double(ch));
    const audio::Plane& from = src.chans[i];
    audio::Plane& to = m.buf.chans[i];
    const size_t total = n - (a - b) + made;
    to.reserve(total);
    if (!append_frames(to, from, 0, b, total)) return err(progress::STOPPED);
    to.insert(to.end(), mid[i].begin(), mid[i].end());
    if (!append_frames(to, from, a, n, total)) return err(progress::STOPPED);
  }
  if (peaks && peaks->blocks.size() == ch) {
    m.peaks = *peaks;
    m.peaks.splice(m.buf, b, a - b, made);
  } else {
    m.peaks = wave::Peaks::build(m.buf);
  }
  return {};
}

}  // namespace

Result<Made> make_edit(const Lent& src, size_t b, size_t a, const RangeFn& fn, const wave::Peaks* peaks) {
  const size_t n = src.len(), ch = src.count;
  a = std::min(a, n);
  b = std::min(b, a);
  QTRY(audio::check_memory(uint64_t(2 * (a - b)) * std::max<size_t>(ch, 1) * sizeof(float)));
  Made m;
  m.b = b;
  m.a = a;
  // The edit sees the range alone: the rest of the sound stays where it is.
  audio::Buffer part;
  part.rate = src.rate;
  {
    const progress::Stage copying(0, 0.05);
    if (!copy_planes(src, b, a, part.chans)) return err(progress::STOPPED);
  }
  {
    const progress::Stage working(0.05, 0.9);
    Result<size_t> r = fn(part, 0, a - b);
    if (!r) return r.take_err();
  }
  if (progress::stopped()) return err(progress::STOPPED);
  if (part.channels() != ch) return err("The edit changed the channel count");
  const size_t made = part.len();
  m.c = b + made;
  const progress::Stage joining(0.9, 1.0);
  if (made == a - b) {
    // Only the range's blocks are read; landing copies the frames in.
    m.range_only = true;
    m.blocks = range_blocks(src, part.chans, b, m.block_at);
    m.buf = std::move(part);
    return m;
  }
  // A new length: the whole new sound is put together here, away from the
  // interface thread, with its overview; the frames as they were are the step.
  m.old.resize(ch);
  for (size_t i = 0; i < ch; ++i) m.old[i].assign(src.chans[i].begin() + ptrdiff_t(b), src.chans[i].begin() + ptrdiff_t(a));
  QTRY(join_around(src, b, a, part.chans.data(), peaks, m));
  return m;
}

namespace {


// The largest absolute sample of frames [b, a) of every plane, in parallel.
std::optional<float> parallel_peak(const Lent& src, size_t b, size_t a, size_t threads) {
  const size_t n = a - b, per = (n + kFrameBlock - 1) / kFrameBlock;
  std::vector<float> peaks(per * src.count, 0.0f);
  const bool ok = parallel::for_blocks(peaks.size(), threads, [&](size_t j) {
    const size_t c = j / per, at = (j % per) * kFrameBlock;
    peaks[j] = audio::range_peak(src.chans[c].data() + b + at, std::min(kFrameBlock, n - at));
  });
  if (!ok || progress::stopped()) return std::nullopt;
  float peak = 0.0f;
  for (float p : peaks) peak = num::fmax_nan(peak, p);
  return peak;
}

// Remove DC's passes in order over frames [b, a) of every plane, the planes
// side by side, in parts so a stop is heard within one; none when stopped.
std::optional<std::vector<audio::DcPlan>> dc_plans(const Lent& src, size_t b, size_t a, size_t threads) {
  constexpr size_t kPart = 16 * kFrameBlock;
  const size_t n = a - b, head = (b / kFrameBlock + 1) * kFrameBlock - b;
  std::vector<audio::DcPlan> plans(src.count, audio::DcPlan(n, src.rate, head, kFrameBlock));
  std::vector<char> done(src.count, 0);
  // Three passes, each a part a round, and a round to close each.
  const size_t rounds = 3 * ((n + kPart - 1) / kPart + 1);
  for (size_t round = 1;; ++round) {
    parallel::each_block(src.count, std::min(threads, src.count), [&](size_t c) {
      if (!done[c]) done[c] = plans[c].advance(src.chans[c].data() + b, kPart);
    });
    if (std::all_of(done.begin(), done.end(), [](char d) { return d != 0; })) return plans;
    if (!progress::report(std::min(round, rounds), rounds)) return std::nullopt;
  }
}

}  // namespace

Result<Made> make_frames(const Lent& src, size_t b, size_t a, const FrameEdit& e, size_t threads) {
  const size_t len = src.len(), ch = src.count;
  a = std::min(a, len);
  b = std::min(b, a);
  const size_t n = a - b;
  // The new frames, here or as they land.
  QTRY(audio::check_memory(uint64_t(n) * std::max<size_t>(ch, 1) * sizeof(float)));
  if (!threads) threads = parallel::threads_for(n * ch * sizeof(float));
  std::optional<audio::PerFrame> op;
  std::vector<audio::DcPlan> dc;
  double head_end = 0;  // the part of the progress the passes before the making take
  if (e.factor) {
    op = audio::PerFrame{audio::PerFrame::Scale, *e.factor};
  } else if (e.code == audio::OP_REMOVE_DC) {
    if (e.from.count) return err("Remove DC works on the sound's own frames");
    head_end = 0.6;
    const progress::Stage passes(0, head_end);
    std::optional<std::vector<audio::DcPlan>> p = dc_plans(src, b, a, threads);
    if (!p) return err(progress::STOPPED);
    dc = std::move(*p);
  } else {
    float peak = 0.0f;
    if (e.code == audio::OP_NORMALIZE) {
      head_end = 0.3;
      const progress::Stage scan(0, head_end);
      const std::optional<float> p = parallel_peak(src, b, a, threads);
      if (!p) return err(progress::STOPPED);
      peak = *p;
    }
    op = audio::per_frame(e.code, e.x, peak);
  }
  if (!op && dc.size() != ch) return err("This operation does not work frame by frame");
  const progress::Stage making(head_end, 1);
  Made m;
  m.b = b;
  m.a = a;
  m.c = a;
  m.range_only = true;
  m.buf.rate = src.rate;
  // The new frames are made again as they land, from the frames then copied
  // for the step: here they are only measured, so the sound's new frames are
  // never held beside the old ones and the step to redo.
  if (!dc.empty()) {
    double sum = 0.0;
    for (const audio::DcPlan& p : dc) sum += p.sum;
    m.mean = n ? float(sum / double(n * ch)) : 0.0f;
  } else {
    m.recipe = op;
    m.from = e.from;
  }
  // Overview blocks [at, end): those the range touches; the edge ones read the
  // frames around the range as they are.
  m.block_at = b / wave::PEAK_BLOCK;
  const size_t end = n ? block_count(a) : m.block_at;
  m.blocks.assign(ch, Pairs(end - m.block_at));
  // Work blocks lie on whole overview blocks of the sound: block j covers the
  // sound's frames [(first + j) * kFrameBlock, ...) within the range.
  const size_t first = b / kFrameBlock, per = n ? (a - 1) / kFrameBlock + 1 - first : 0;
  const bool ok = parallel::for_blocks(per * ch, threads, [&](size_t j) {
    const size_t c = j / per, whole = (first + j % per) * kFrameBlock;
    const size_t lo = std::max(b, whole), hi = std::min(a, whole + kFrameBlock);
    const float* old = src.chans[c].data();
    // The new frames [lo, hi), made into a block of their own to measure.
    thread_local std::vector<float> made;
    made.resize(kFrameBlock);
    float* out = made.data();
    if (!dc.empty()) {
      thread_local std::vector<double> work;
      work.resize(kFrameBlock);
      dc[c].make(old + b, j % per, out, work.data());
    } else {
      recipe_run(*m.recipe, e.from, old + b, n, c, lo - b, hi - b, out);
    }
    // The overview blocks within this work block's whole stretch, whose
    // frames in the range it has just made.
    float edge[wave::PEAK_BLOCK];
    for (size_t k = std::max(m.block_at, whole / wave::PEAK_BLOCK); k < end && k * wave::PEAK_BLOCK < whole + kFrameBlock;
         ++k) {
      const size_t s = k * wave::PEAK_BLOCK, count = std::min(wave::PEAK_BLOCK, len - s);
      if (s < b || s + count > a) {
        for (size_t f = 0; f < count; ++f) edge[f] = s + f >= b && s + f < a ? out[s + f - lo] : old[s + f];
        m.blocks[c][k - m.block_at] = wave::block_peak(edge, count);
      } else {
        m.blocks[c][k - m.block_at] = wave::block_peak(out + (s - lo), count);
      }
    }
  });
  // A stop asked while the last blocks were made counts too.
  if (!ok || progress::stopped()) return err(progress::STOPPED);
  m.dc = std::move(dc);
  return m;
}

void swap_frames(float* x, float* y, size_t n, size_t threads) {
  if (!threads) threads = parallel::threads_for(2 * n * sizeof(float));
  constexpr size_t kSwap = size_t(1) << 18;
  (void)parallel::for_blocks((n + kSwap - 1) / kSwap, threads, [&](size_t j) {
    const size_t lo = j * kSwap, hi = std::min(n, lo + kSwap);
    std::swap_ranges(x + lo, x + hi, y + lo);
  });
}

Result<Made> make_splice(const Lent& src, size_t at, size_t removed, const Lent& with, const wave::Peaks* peaks) {
  const size_t n = src.len();
  if (with.count != src.count) return err("The step does not fit the sound");
  Made m;
  m.b = std::min(at, n);
  m.a = m.b + std::min(removed, n - m.b);
  m.c = m.b + with.len();
  m.old.resize(src.count);
  for (size_t i = 0; i < src.count; ++i)
    m.old[i].assign(src.chans[i].begin() + ptrdiff_t(m.b), src.chans[i].begin() + ptrdiff_t(m.a));
  QTRY(join_around(src, m.b, m.a, with.chans, peaks, m));
  return m;
}

RangeFn delete_fn(std::shared_ptr<audio::Buffer> cut) {
  return [cut = std::move(cut)](audio::Buffer& buf, size_t lo, size_t hi) -> Result<size_t> {
    if (cut) {
      cut->rate = buf.rate;
      cut->chans = audio::copy_range(buf, lo, hi);
    }
    erase_frames(buf, lo, hi);
    return lo;
  };
}

RangeFn gain_fn(float factor, Lent from) {
  return [factor, from](audio::Buffer& buf, size_t lo, size_t hi) -> Result<size_t> {
    constexpr size_t kSlice = size_t(1) << 16;
    const size_t n = hi - lo, ch = buf.chans.size();
    for (size_t c = 0; c < ch; ++c) {
      float* to = buf.chans[c].data() + lo;
      const bool other = from.count > 0;
      const float* src = !other ? to : c < from.count ? from.chans[c].data() : nullptr;
      const size_t m = !other ? n : c < from.count ? std::min(n, from.chans[c].size()) : 0;
      for (size_t k = 0; k < m; k += kSlice) {
        if (!progress::report(c * n + k, ch * n)) return err(progress::STOPPED);
        for (size_t i = k, e = std::min(k + kSlice, m); i < e; ++i) to[i] = src[i] * factor;
      }
    }
    return hi;
  };
}

RangeFn paste_fn(audio::Buffer clip) { return paste_fn(std::make_shared<const audio::Buffer>(std::move(clip))); }

RangeFn paste_fn(std::shared_ptr<const audio::Buffer> clip) {
  return [clip = std::move(clip)](audio::Buffer& buf, size_t lo, size_t hi) -> Result<size_t> {
    audio::Buffer conv = clip->conform(buf.channels(), buf.rate);
    for (size_t i = 0; i < buf.chans.size(); ++i) replace_frames(buf.chans[i], lo, hi - lo, conv.chans[i]);
    return lo + conv.len();
  };
}

void Doc::delete_() {
  take_back();
  if (!selection()) return;
  push_undo("Delete");
  auto [s, e] = range();
  erase_frames(buf, s, e);
  remove_marks(beats, s, e);
  remove_marks(cues, s, e);
  if (s == 0) shift_timecode(e - s);
  sel.reset();
  cursor = s;
  changed();
}

std::optional<audio::Buffer> Doc::cut() {
  if (!selection()) return std::nullopt;
  auto [s, e] = range();
  audio::Buffer out = buf.slice(s, e);
  delete_();
  return out;
}

void Doc::trim() {
  if (!selection()) return;
  const auto [a, b] = range();
  adopt_trim(buf.slice(a, b), std::nullopt);
}

void Doc::adopt_trim(audio::Buffer kept, std::optional<wave::Peaks> pk) {
  take_back();
  if (!selection()) return;
  Snap s = fields("Trim");
  size_t n = len();
  auto [a, b] = range();
  if (b < n) {
    remove_marks(beats, b, n);
    remove_marks(cues, b, n);
  }
  if (a > 0) {
    remove_marks(beats, 0, a);
    remove_marks(cues, 0, a);
    shift_timecode(a);
  }
  sel.reset();
  cursor = 0;
  commit_whole(std::move(s), std::move(kept), std::move(pk));
}

void Doc::convert(size_t channels, uint32_t rate) { adopt_converted(buf.conform(channels, rate), std::nullopt); }

void Doc::adopt_converted(audio::Buffer made, std::optional<wave::Peaks> pk) {
  take_back();
  Snap s = fields("Convert");
  const double k = double(made.rate) / double(std::max<uint32_t>(buf.rate, 1));
  follow_rate(s.sel, k);
  commit_whole(std::move(s), std::move(made), std::move(pk));
}

void Doc::follow_rate(std::optional<FrameRange> was, double k) {
  cursor = scale_pos(cursor, k);
  scale_marks(beats, k);
  scale_marks(cues, k);
  if (was && was->first < was->second)
    sel = FrameRange{scale_pos(was->first, k), scale_pos(was->second, k)};
  else
    sel.reset();
}

void Doc::commit_whole(Snap&& s, audio::Buffer made, std::optional<wave::Peaks> pk) {
  s.buf = std::move(buf);
  s.peaks = std::move(peaks);
  buf = std::move(made);
  commit_undo(std::move(s));
  take_peaks(std::move(pk));
}

void Doc::take_peaks(std::optional<wave::Peaks> pk) {
  if (pk && pk->blocks.size() == buf.chans.size()) {
    peaks = std::move(*pk);
    settle();
  } else {
    changed();
  }
}

void Doc::change_format(uint32_t rate, uint16_t new_bits) {
  if (rate == buf.rate && new_bits == bits) return;
  adopt_format(formatted(buf, rate, new_bits), rate, new_bits);
}

void Doc::adopt_format(audio::Buffer made, uint32_t rate, uint16_t new_bits, std::optional<wave::Peaks> pk) {
  take_back();
  if (rate == buf.rate && new_bits == bits) return;
  const bool resampled = rate != buf.rate;
  const double k = double(rate) / double(std::max<uint32_t>(buf.rate, 1));
  Snap s = fields(resampled ? "Convert" : "Change Format");
  if (resampled) follow_rate(s.sel, k);
  if (new_bits != bits) int32 = false;
  bits = new_bits;
  commit_whole(std::move(s), std::move(made), std::move(pk));
}

audio::WavSample Doc::save_sample() const {
  return bits == 32 && int32 ? audio::WavSample::I32 : audio::wav_sample(bits);
}

audio::Buffer formatted(audio::Buffer b, uint32_t rate, uint16_t bits) {
  // Resampling is most of the work when there is any; the dither the rest.
  const double split = rate != b.rate ? (bits < 32 ? 0.7 : 1.0) : 0.0;
  audio::Buffer out = [&] {
    const progress::Stage resampling(0, split);
    return rate != b.rate ? b.conform(b.channels(), rate) : std::move(b);
  }();
  if (!progress::report(split) || bits >= 32) return out;
  const progress::Stage dithering(split, 1);
  // Triangular dither from a fixed seed, so equal input gives equal output.
  float d = std::ldexp(1.0f, int(bits) - 1);
  float top = 1.0f - 1.0f / d;
  uint32_t x = 0x12345678u;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return float(x) / 4294967296.0f;
  };
  for (size_t c = 0; c < out.chans.size(); ++c) {
    for (float& s : out.chans[c]) {
      float u1 = next();
      float u2 = next();
      float v = std::round((s + (u1 - u2) / d) * d) / d;
      // A NaN has no nearest level; it becomes silence.
      s = v != v ? 0.0f : std::clamp(v, -1.0f, top);
    }
    if (!progress::report(c + 1, out.chans.size())) break;
  }
  return out;
}

void Doc::remove_ranges(const std::vector<FrameRange>& ranges, std::string label) {
  if (ranges.empty()) return;
  adopt_removed(ranges, std::move(label), audio::remove_ranges(buf, removed_ranges(ranges)), std::nullopt);
}

std::vector<FrameRange> Doc::removed_ranges(const std::vector<FrameRange>& ranges) const {
  return merged(ranges, len());
}

void Doc::adopt_removed(const std::vector<FrameRange>& ranges, std::string label, audio::Buffer made,
                        std::optional<wave::Peaks> pk) {
  if (ranges.empty()) return;
  take_back();
  Snap s = fields(std::move(label));
  // Beats, timecode and sound all follow the same disjoint, ordered ranges,
  // whatever order or overlap the caller's list had.
  std::vector<FrameRange> rs = removed_ranges(ranges);
  for (size_t i = rs.size(); i-- > 0;) {
    auto [b, c] = rs[i];
    remove_marks(beats, b, c);
    remove_marks(cues, b, c);
    if (b == 0) shift_timecode(c - b);
  }
  sel.reset();
  cursor = 0;
  commit_whole(std::move(s), std::move(made), std::move(pk));
}

void Doc::push_marks_undo(std::string label) {
  Snap s = fields(std::move(label));
  s.marks_only = true;
  commit_undo(std::move(s));
}

Status Doc::process_range(std::string label, const ProcessFn& fn) {
  take_back();
  if (buf.chans.empty()) return {};
  auto [b, a] = range();
  if (b >= a) return {};
  // Only the range is kept: it is both the undo step and what a failure puts back.
  Snap s = fields(std::move(label));
  const size_t n = len();
  std::vector<audio::Plane> old = audio::copy_range(buf, b, a);
  Status st = fn(buf, b, a);
  const size_t now = len();
  const size_t c = now + a >= n + b ? now + a - n : b;
  if (!st) {
    // Planes a failed step added go; the range goes back as it was.
    if (buf.chans.size() > old.size()) buf.chans.resize(old.size());
    (void)apply_splice(buf, Splice{b, c - b, std::move(old)});
    return st;
  }
  s.splice = Splice{b, c - b, std::move(old)};
  commit_undo(std::move(s));
  changed_splice(b, a - b, c - b);
  return {};
}

void Doc::commit_processed(std::string label, audio::Buffer processed) {
  take_back();
  Snap s = fields(std::move(label));
  s.buf = std::move(buf);
  s.peaks = std::move(peaks);
  buf = std::move(processed);
  commit_undo(std::move(s));
  changed();
}

namespace {

// The overview blocks [at, end) of every channel.
std::vector<Pairs> blocks_of(const wave::Peaks& pk, size_t at, size_t end) {
  std::vector<Pairs> out(pk.blocks.size());
  for (size_t c = 0; c < out.size(); ++c) {
    const Pairs& b = pk.blocks[c];
    out[c].assign(b.begin() + ptrdiff_t(std::min(at, b.size())), b.begin() + ptrdiff_t(std::min(end, b.size())));
  }
  return out;
}

// Blocks from `at` put in place of the overview's, times `factor`.
void put_blocks(wave::Peaks& pk, size_t at, const std::vector<Pairs>& with, float factor) {
  size_t end = at;
  for (size_t c = 0; c < std::min(pk.blocks.size(), with.size()); ++c) {
    Pairs& b = pk.blocks[c];
    const size_t n = std::min(with[c].size(), b.size() - std::min(at, b.size()));
    for (size_t k = 0; k < n; ++k) b[at + k] = {with[c][k].first * factor, with[c][k].second * factor};
    end = std::max(end, at + n);
  }
  if (pk.coarse.size() == pk.blocks.size()) pk.refold_coarse(at, end);
}

}  // namespace

void Doc::check_sel_gain() {
  const auto s = selection();
  const bool keep = s && sel_gain_src && sel_gain_src->start == s->first &&
                    sel_gain_src->end == s->second && sel_gain_src->revision == revision;
  if (keep) return;
  put_back_shown();
  sel_gain_src.reset();
  sel_gain_db = 0.0f;
}

bool Doc::sel_gain_due() const { return sel_gain_src && sel_gain_src->pending && !sel_gain_src->held; }

void Doc::sel_gain_landing() {
  if (sel_gain_src) sel_gain_src->pending = false;
}

void Doc::put_back_shown() {
  if (!sel_gain_src || !sel_gain_src->shown) return;
  SelGainSrc& g = *sel_gain_src;
  // An edit since moved the blocks about: the overview is made again.
  if (g.revision == revision)
    put_blocks(peaks, g.block_at, g.now, 1.0f);
  else
    peaks = wave::Peaks::build(buf);
  g.now.clear();
  g.shown = false;
}

void Doc::sel_gain_unshow() {
  if (!sel_gain_src) return;
  put_back_shown();
  sel_gain_src->pending = false;
  sel_gain_db = sel_gain_src->landed_db;
}

void Doc::sel_gain_landed(float db) {
  if (!sel_gain_src) return;
  sel_gain_src->revision = revision;
  sel_gain_src->landed = true;
  sel_gain_src->landed_db = db;
  sel_gain_db = db;
}

bool Doc::set_sel_gain(float db, bool held) {
  if (sel_gain_src) sel_gain_src->held = held;
  const auto s = selection();
  if (!s || !(std::fabs(db - sel_gain_db) > 0.0001f)) return false;
  take_back();
  const auto [start, end] = *s;
  const size_t lo = std::min(start, len()), hi = std::min(end, len());
  const bool fresh = !sel_gain_src || sel_gain_src->start != start || sel_gain_src->end != end ||
                     sel_gain_src->revision != revision;
  const float factor = std::pow(10.0f, db / 20.0f);
  if ((hi - lo) * std::max<size_t>(buf.channels(), 1) * sizeof(float) > sel_gain_live_bytes) {
    // Too long to rescale at every change: the view shows the gain on the
    // overview alone until the drag is over.
    const size_t at = lo / wave::PEAK_BLOCK, to = block_count(hi);
    if (fresh) {
      sel_gain_src.emplace();
      sel_gain_src->start = start, sel_gain_src->end = end, sel_gain_src->revision = revision;
      sel_gain_src->block_at = at;
      sel_gain_src->blocks = blocks_of(peaks, at, to);
    }
    SelGainSrc& g = *sel_gain_src;
    g.held = held;
    if (!g.shown) g.now = blocks_of(peaks, at, to);
    g.shown = g.pending = true;
    put_blocks(peaks, g.block_at, g.blocks, factor);
    sel_gain_db = db;
    return true;
  }
  if (fresh) {
    // The step keeps the selected frames alone.
    Snap st = fields("Selection Gain");
    audio::Buffer copy;
    copy.rate = buf.rate;
    copy.chans = audio::copy_range(buf, lo, hi);
    st.splice = Splice{lo, hi - lo, copy.chans};
    commit_undo(std::move(st));
    sel_gain_src.emplace();
    sel_gain_src->start = start, sel_gain_src->end = end, sel_gain_src->buf = std::move(copy);
  }
  const audio::Buffer& src = sel_gain_src->buf;
  const size_t planes = std::min(src.chans.size(), buf.chans.size());
  for (size_t c = 0; c < planes; ++c) {
    const audio::Plane& from = src.chans[c];
    audio::Plane& to = buf.chans[c];
    const size_t n = std::min({from.size(), end - start, to.size() - std::min(start, to.size())});
    for (size_t k = 0; k < n; ++k) to[start + k] = from[k] * factor;
  }
  sel_gain_db = db;
  peaks.update(buf, start, end);
  ++revision;
  dirty = true;
  sel_gain_src->revision = revision;
  return true;
}

bool make_room(Doc& d, Room& r, size_t extra, size_t budget) {
  const size_t n = d.len();
  const size_t want = n + extra;
  const bool roomy = std::all_of(d.buf.chans.begin(), d.buf.chans.end(),
                                 [&](const audio::Plane& p) { return p.capacity() >= p.size() + extra; });
  if (roomy) {
    r = {};
    return true;
  }
  if (r.doc != d.id || r.revision != d.revision || r.planes.size() != d.buf.chans.size() || r.want < want) {
    r = {};
    r.doc = d.id;
    r.revision = d.revision;
    r.want = want;
    r.planes.resize(d.buf.chans.size());
    for (audio::Plane& p : r.planes) p.reserve(want);
  }
  const size_t step = std::min(std::max<size_t>(budget, 1), n - std::min(r.done, n));
  for (size_t i = 0; i < r.planes.size(); i++) {
    const audio::Plane& src = d.buf.chans[i];
    const size_t from = std::min(r.done, src.size()), to = std::min(r.done + step, src.size());
    r.planes[i].insert(r.planes[i].end(), src.begin() + ptrdiff_t(from), src.begin() + ptrdiff_t(to));
  }
  r.done += step;
  if (r.done < n) return false;
  // The copies hold the same samples: no change of revision, peaks or history.
  d.take_back();
  for (size_t i = 0; i < r.planes.size(); i++) d.buf.chans[i].swap(r.planes[i]);
  r = {};
  return true;
}

ProcessFn copy_back(std::function<Result<audio::Buffer>(const audio::Buffer& range)> render) {
  return [render = std::move(render)](audio::Buffer& buf, size_t lo, size_t hi) -> Status {
    audio::Buffer part;
    part.rate = buf.rate;
    part.chans = audio::copy_range(buf, lo, hi);
    Result<audio::Buffer> r = render(part);
    if (!r) return r.take_err();
    size_t planes = std::min(buf.chans.size(), r->chans.size());
    for (size_t i = 0; i < planes; i++) {
      const audio::Plane& src = r->chans[i];
      size_t n = std::min(src.size(), hi - lo);
      std::copy(src.begin(), src.begin() + n, buf.chans[i].begin() + lo);
    }
    return {};
  };
}

}  // namespace editor
