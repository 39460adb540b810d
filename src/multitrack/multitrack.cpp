/*
 * Keeps the session's records: it wraps sounds as shared sources, places clips over them, looks
 * clips up by id and steps through the history. Adding a clip from a buffer runs from add_clip
 * through add_clip_part and add_part_over to place, which alone creates the clip. An undoable edit
 * calls snapshot_as before it touches the tracks; undo and redo then trade whole track lists
 * between the two stacks. `revision` tells unsaved() about changes, while `mix_changed` marks that
 * the sound may differ.
 */
#include "multitrack/multitrack.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <cmath>

#include "core/numeric.h"

namespace multitrack {

// Members are initialised in the order declared, so `peaks` reads the finished `buf` and not the
// emptied parameter. Swapping the two declarations would break this.
Source::Source(audio::Buffer b) : buf(std::move(b)), peaks(wave::Peaks::build(buf)) {}

float envelope(const Clip& c, uint64_t p) {
  const std::vector<Keyframe>& k = c.keyframes;
  if (k.empty()) return 1.0f;
  if (k.size() == 1 || p <= k[0].pos) return k[0].factor;
  for (size_t i = 1; i < k.size(); ++i) {
    if (k[i].pos < p) continue;
    const Keyframe &a = k[i - 1], &b = k[i];
    // The key before lies below `p`, so the unsigned subtraction cannot wrap. With keys {44100,
    // 1.0} and {176400, 0.35}, frame 110250 gives t = 0.5 and a factor of 0.675.
    const float t = a.pos < b.pos ? float(p - a.pos) / float(b.pos - a.pos) : 1.0f;
    return a.factor + (b.factor - a.factor) * t;
  }
  return k.back().factor;
}

// A rate of 0 becomes 44100 and a channel count other than 1 becomes 2; `bits` is stored as given.
Project Project::empty(uint32_t rate, uint16_t channels, uint16_t bits) {
  Project p;
  p.rate = rate ? rate : 44100;
  p.channels = channels == 1 ? 1 : 2;
  p.bits = bits;
  return p;
}

// Atomic, so sessions made on different threads still get distinct numbers. The first is 1; 0 is
// not handed out at the start.
uint64_t Project::new_identity() {
  static std::atomic<uint64_t> n{0};
  return ++n;
}

// Starts from empty(), so the copy has a new identity, revision 0 and no path, markers or
// selection. It serves mixing, not saving.
Project Project::mix_copy() const {
  Project p = empty(rate, channels, bits);
  p.tracks = tracks;
  p.master_db = master_db;
  return p;
}

size_t Project::add_track(std::string name) {
  Track t;
  t.name = std::move(name);
  // Colours repeat after the palette's eight: the ninth track gets the first one again.
  t.color = PALETTE[tracks.size() % PALETTE.size()];
  tracks.push_back(std::move(t));
  mix_changed = true;
  return tracks.size() - 1;
}

// A buffer that already fits is moved into the source; only a differing rate or more than two
// channels takes the converting path.
SourceRef Project::make_source(audio::Buffer buf) const {
  if (buf.rate != rate || buf.channels() > 2) return source_for(buf, rate);
  return std::make_shared<const Source>(std::move(buf));
}

uint64_t Project::place(size_t track, std::string name, SourceRef src, uint64_t at, uint64_t offset,
                        uint64_t len) {
  // The id is used up even when the track does not exist, so the caller gets a number that find()
  // will not match.
  const uint64_t id = next_clip_id++;
  if (track >= tracks.size()) return id;
  Clip cl;
  cl.id = id;
  cl.name = std::move(name);
  cl.source = std::move(src);
  cl.start = at;
  cl.offset = offset;
  cl.len = len;
  tracks[track].clips.push_back(std::move(cl));
  selected_track = track;
  current_clip = id;
  mix_changed = true;
  return id;
}

SourceRef source_for(const audio::Buffer& buf, uint32_t rate) {
  const size_t c = buf.channels();
  if (buf.rate != rate || c > 2) return std::make_shared<const Source>(buf.conform(std::min<size_t>(c, 2), rate));
  return std::make_shared<const Source>(buf);
}

uint64_t Project::add_clip_part(size_t track, std::string name, const audio::Buffer& buf, uint64_t at,
                                uint64_t from, uint64_t to) {
  // Tested before make_source, which would otherwise convert the sound and build its peaks for
  // nothing.
  if (track >= tracks.size()) return next_clip_id++;
  return add_part_over(track, std::move(name), make_source(buf), buf.rate, at, from, to);
}

uint64_t Project::add_part_over(size_t track, std::string name, SourceRef src, uint32_t buf_rate, uint64_t at,
                                uint64_t from, uint64_t to) {
  if (track >= tracks.size() || !src) return next_clip_id++;
  const uint64_t n = src->len();

  // Bounds in the source's frames, rounded half away from zero.
  const double q = double(rate) / double(std::max<uint32_t>(buf_rate, 1));
  // A buffer at 48000 Hz in a 44100 Hz session has q = 0.91875, so frames 48000 to 96000 become
  // 44100 to 88200.
  const double a = std::round(double(from) * q), e_raw = std::round(double(to) * q);
  const uint64_t s = std::min(num::to_u64(a), n);
  const uint64_t e = std::clamp(num::to_u64(e_raw), s, n);
  // Compares with the unclamped start, so a reversed or empty part runs to the end. This is how
  // add_clip's 0, 0 comes to mean the whole sound.
  const uint64_t end = double(e) > a ? e : n;
  return place(track, std::move(name), std::move(src), at, s, end - s);
}

uint64_t Project::add_clip(size_t track, std::string name, const audio::Buffer& buf, uint64_t at) {
  return add_clip_part(track, std::move(name), buf, at, 0, 0);
}

uint64_t Project::add_clip_over(size_t track, std::string name, SourceRef src, uint64_t at) {
  const uint64_t n = src ? src->len() : 0;
  return place(track, std::move(name), std::move(src), at, 0, n);
}

void Project::snapshot_as(std::string label) {
  ++revision;
  // Makes room for one more step: at 500 entries the oldest one goes, and the push below brings
  // the count back to 500.
  if (undo_stack.size() >= HISTORY_STEPS)
    undo_stack.erase(undo_stack.begin(), undo_stack.begin() + ptrdiff_t(undo_stack.size() - HISTORY_STEPS + 1));
  undo_stack.push_back({std::move(label), tracks, master_db});
  redo_stack.clear();
}

namespace {

// Moves the newest step of `from` into the session, the current tracks onto `to`.
void step(Project& p, std::vector<Snapshot>& from, std::vector<Snapshot>& to) {
  if (from.empty()) return;
  Snapshot s = std::move(from.back());
  from.pop_back();
  // The current tracks must be moved out before the next line overwrites them. The label goes
  // along, so an edit keeps its name on either stack.
  to.push_back({s.label, std::move(p.tracks), p.master_db});
  p.tracks = std::move(s.tracks);
  p.master_db = s.master_db;
  p.mix_changed = true;
  // The tracks now differ from what was last saved or autosaved.
  ++p.revision;
  // The restored list may be shorter than the one it replaces, so the selection is pulled back to
  // the last track.
  p.selected_track = p.tracks.empty() ? 0 : std::min(p.selected_track, p.tracks.size() - 1);
}

}  // namespace

void Project::undo() { step(*this, undo_stack, redo_stack); }
void Project::redo() { step(*this, redo_stack, undo_stack); }

void Project::changed_without_undo() {
  ++revision;
  mix_changed = true;
}

std::pair<std::vector<std::string>, std::vector<std::string>> Project::history() const {
  std::pair<std::vector<std::string>, std::vector<std::string>> h;
  for (const Snapshot& s : undo_stack) h.first.push_back(s.label);
  for (auto it = redo_stack.rbegin(); it != redo_stack.rend(); ++it) h.second.push_back(it->label);
  return h;
}

std::optional<std::pair<size_t, size_t>> Project::find(uint64_t id) const {
  for (size_t t = 0; t < tracks.size(); ++t)
    for (size_t c = 0; c < tracks[t].clips.size(); ++c)
      if (tracks[t].clips[c].id == id) return std::pair{t, c};
  return std::nullopt;
}

// The pointer is good only until the track or clip lists change; keep the id and look it up again
// after an edit.
Clip* Project::clip(uint64_t id) {
  auto at = find(id);
  return at ? &tracks[at->first].clips[at->second] : nullptr;
}

const Clip* Project::clip(uint64_t id) const {
  auto at = find(id);
  return at ? &tracks[at->first].clips[at->second] : nullptr;
}

uint64_t Project::length() const {
  uint64_t n = 0;
  for (const Track& t : tracks)
    for (const Clip& c : t.clips) n = std::max(n, c.end());
  return n;
}

void Project::mark_at(bool is_in, uint64_t frame) {
  (is_in ? mark_in : mark_out) = frame;
  // With just one mark set, an existing range stays as it is. Once both are set, equal or reversed
  // marks clear it.
  if (!mark_in || !mark_out) return;
  if (*mark_in < *mark_out) {
    const size_t t = tracks.empty() ? 0 : std::min(selected_track, tracks.size() - 1);
    range = Range{t, *mark_in, *mark_out};
  } else {
    range.reset();
  }
}

bool Project::unsaved() const {
  if (revision == saved_revision) return false;
  // A session without clips reports false even if its revision has moved on.
  return std::any_of(tracks.begin(), tracks.end(), [](const Track& t) { return !t.clips.empty(); });
}

size_t sound_bytes(const Project& p) {
  std::set<const Source*> seen;
  size_t n = 0;
  for (const Track& t : p.tracks)
    for (const Clip& c : t.clips)
      if (c.source && seen.insert(c.source.get()).second) n += c.source->buf.bytes();
  return n;
}

std::shared_ptr<const Project> copy_to_save(Project& p) {
  // The stacks are taken out so that the copy does not duplicate up to 500 track lists, then put
  // back. `p` is altered meanwhile, so no other thread may use it during the call.
  std::vector<Snapshot> undo = std::move(p.undo_stack), redo = std::move(p.redo_stack);
  auto c = std::make_shared<const Project>(p);
  p.undo_stack = std::move(undo);
  p.redo_stack = std::move(redo);
  return c;
}

// Takes no undo step and leaves `revision` at 0, so unsaved() is false for the fresh
// demonstration.
Project demo_session(const audio::Buffer& melody, const audio::Buffer& bass) {
  Project p = Project::empty(44100, 2, 32);
  const audio::Buffer drums = audio::demo("drums", 44100, 8.0f);
  const size_t t_drums = p.add_track("Drums");
  p.add_clip(t_drums, "Drums", drums, 0);
  p.add_clip(t_drums, "Drums", drums, 308700);

  const size_t t_bass = p.add_track("Bass");
  p.add_clip(t_bass, "Bass loop", bass, 88200);

  const size_t t_pad = p.add_track("Pad");
  const uint64_t pad = p.add_clip(t_pad, "Pad", audio::demo("pad", 44100, 12.0f), 176400);
  if (auto at = p.find(pad)) {
    Clip& c = p.tracks[at->first].clips[at->second];
    c.fade_in = 88200;
    c.fade_out = 44100;
  }
  p.tracks[t_pad].volume_db = -3.0f;
  p.tracks[t_pad].pan = -0.35f;

  const size_t t_mel = p.add_track("Melody");
  const uint64_t mel =
      p.add_clip_part(t_mel, "Demo melody", melody, 264600, 0, std::min<size_t>(melody.len(), 352800));
  if (auto at = p.find(mel))
    p.tracks[at->first].clips[at->second].keyframes = {{44100, 1.0f}, {176400, 0.35f}, {264600, 1.0f}};
  p.tracks[t_mel].pan = 0.3f;

  p.selected_track = t_mel;
  p.playhead = 264600;
  p.mix_changed = true;
  return p;
}

}  // namespace multitrack
