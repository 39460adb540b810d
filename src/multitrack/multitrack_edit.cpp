// Clip and range edits of the session; each change is one undo step.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/i18n.h"
#include "core/numeric.h"
#include "multitrack/multitrack.h"
#include "multitrack/multitrack_render.h"

namespace multitrack {

namespace {

// Edits clips on the session's tracks by changing timeline start, source offset and length
// together, so the samples that remain keep their place in time. The editing commands check their
// target first, then call snapshot_as, then change the clips and set mix_changed. A refused edit
// therefore leaves no undo step. Clips are addressed by id, and split-off or copied clips take
// fresh ids from next_clip_id. Keyframes hold source positions, so cutting a clip needs no change
// to them.
uint64_t sub_sat(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

bool Project::delete_range() {
  if (!range || range->start >= range->end || range->track >= tracks.size()) return false;
  const auto [ti, s, e] = *range;
  snapshot_as("Delete Part");
  std::vector<Clip> kept;
  for (Clip& c : tracks[ti].clips) {
    const uint64_t end = c.end();
    // Ranges are half-open: a clip that ends exactly at s or starts exactly at e is kept
    // untouched.
    if (!(c.start < e && s < end)) {
      kept.push_back(std::move(c));
      continue;
    }
    if (e < end) {
      // The copy must come before the left part is shortened and moved from. For a clip at 100
      // with length 100 and offset 0, deleting 120 to 150 leaves 100 to 120, plus a right part at
      // 150 with offset 50 and length 50.
      Clip right = c;
      right.id = next_clip_id++;
      right.start = e;
      right.offset = c.offset + (e - c.start);
      right.len = end - e;
      right.fade_in = std::min(c.fade_in, right.len);
      if (c.start < s) {
        c.len = s - c.start;
        c.fade_out = std::min(c.fade_out, c.len);
        kept.push_back(std::move(c));
      }
      kept.push_back(std::move(right));
    } else if (c.start < s) {
      c.len = s - c.start;
      c.fade_out = std::min(c.fade_out, c.len);
      kept.push_back(std::move(c));
    }
  }
  tracks[ti].clips = std::move(kept);
  range.reset();
  current_clip.reset();
  mark_in.reset();
  mark_out.reset();
  mix_changed = true;
  return true;
}

bool Project::range_to_new_clip() {
  if (!range || range->track >= tracks.size()) return false;
  const auto [ti, s, e] = *range;
  auto overlaps = [&](const Clip& c) { return c.start < e && s < c.end(); };
  // Without an overlapping clip, neither an undo step nor an empty track is made.
  if (std::none_of(tracks[ti].clips.begin(), tracks[ti].clips.end(), overlaps)) return false;
  snapshot_as("Copy Part to New Clip");
  const size_t nt = add_track(fmt::format("{} ({})", tracks[ti].name, i18n::tr(std::string_view("part"))));
  for (const Clip& c : tracks[ti].clips) {
    if (!overlaps(c)) continue;
    Clip part = c;
    part.id = next_clip_id++;
    // A clip at 100 with offset 10 and length 100, copied over 150 to 300, gives start 150, offset
    // 60 and length 50.
    part.start = std::max(c.start, s);
    part.offset = c.offset + (part.start - c.start);
    part.len = std::min(e, c.end()) - part.start;
    part.fade_in = part.fade_out = 0;
    tracks[nt].clips.push_back(std::move(part));
  }
  mix_changed = true;
  return true;
}

void Project::delete_selected() {
  std::vector<uint64_t> ids = selected_clips;
  if (current_clip && std::find(ids.begin(), ids.end(), *current_clip) == ids.end()) ids.push_back(*current_clip);
  auto chosen = [&](const Clip& c) { return std::find(ids.begin(), ids.end(), c.id) != ids.end(); };
  bool any = false;
  // Ids that no longer match a clip are ignored, and if none match there is no undo step.
  for (const Track& t : tracks) any = any || std::any_of(t.clips.begin(), t.clips.end(), chosen);
  if (!any) return;
  snapshot_as("Delete Clip");
  for (Track& t : tracks) std::erase_if(t.clips, chosen);
  current_clip.reset();
  selected_clips.clear();
  mix_changed = true;
}

// Prefers the current clip; if the playhead is not inside it, takes the first clip in stored order
// on the selected track that contains the playhead.
bool Project::split_at_playhead() {
  const uint64_t t = playhead;
  // Strict on both sides, so neither half can be empty.
  auto inside = [&](const Clip& c) { return c.start < t && t < c.end(); };
  std::optional<std::pair<size_t, size_t>> at;
  if (current_clip)
    if (auto f = find(*current_clip); f && inside(tracks[f->first].clips[f->second])) at = f;
  if (!at && selected_track < tracks.size()) {
    const auto& cl = tracks[selected_track].clips;
    auto it = std::find_if(cl.begin(), cl.end(), inside);
    if (it != cl.end()) at = std::pair{selected_track, size_t(it - cl.begin())};
  }
  if (!at) return false;
  snapshot_as("Split Clip");
  std::vector<Clip>& cl = tracks[at->first].clips;
  Clip right = cl[at->second];
  Clip& left = cl[at->second];
  const uint64_t d = t - left.start;
  left.len = d;
  left.fade_in = std::min(left.fade_in, d);
  // The fades at the cut are dropped on both halves so the sound runs through it without a dip.
  left.fade_out = 0;
  right.id = next_clip_id++;
  right.start = t;
  right.offset += d;
  right.len -= d;
  right.fade_in = 0;
  right.fade_out = std::min(right.fade_out, right.len);
  current_clip = right.id;
  // This may reallocate the list and invalidate `left`, so it comes after the last use of that
  // reference.
  cl.push_back(std::move(right));
  mix_changed = true;
  return true;
}

void Project::duplicate_selected() {
  auto at = current_clip ? find(*current_clip) : std::nullopt;
  if (!at) return;
  snapshot_as("Duplicate Clip");
  std::vector<Clip>& cl = tracks[at->first].clips;
  Clip copy = cl[at->second];
  copy.id = next_clip_id++;
  // The copy begins where the original ends; later clips are not pushed along, so it may overlap
  // them.
  copy.start = copy.start + copy.len;
  current_clip = copy.id;
  cl.push_back(std::move(copy));
  mix_changed = true;
}

// Measures the peak with envelope and fades but without the clip's present gain, so the result
// replaces gain_db rather than adding to it. Track volume, pan and automatic cross-fades are not
// counted.
bool Project::normalize_selected(float target_db) {
  Clip* c = current_clip ? clip(*current_clip) : nullptr;
  if (!c || !c->source || c->source->buf.chans.empty() || c->len == 0) return false;
  float peak = 0.0f;
  const Fades fades{c->len, c->fade_in, c->fade_out};
  for (const audio::Plane& ch : c->source->buf.chans) {
    for (uint64_t k = 0; k < c->len; ++k) {
      const uint64_t p = c->offset + k;
      // A clip may run past the end of its source; those frames add nothing to the peak.
      if (p >= ch.size()) break;
      peak = std::max(peak, std::fabs(envelope(*c, p) * ch[p] * fades.factor(k)));
    }
  }
  // Near silence is refused, since the logarithm of a zero peak is infinite.
  if (!(peak >= 1e-6f)) return false;
  snapshot_as("Normalize Clip");
  c = clip(*current_clip);
  // With a target of -1 dB and a peak of 0.5 (about -6 dB), the gain becomes about +5 dB.
  c->gain_db = std::clamp(target_db - 20.0f * std::log10(peak), -48.0f, 48.0f);
  mix_changed = true;
  return true;
}

bool Project::fade_to_playhead(bool fade_in) {
  Clip* c = current_clip ? clip(*current_clip) : nullptr;
  if (!c) return false;
  snapshot_as("Fade");
  c = clip(*current_clip);
  const uint64_t t = playhead;
  // The fallback when the playhead is not inside the clip: a tenth of its length.
  uint64_t n = c->len / 10;
  if (c->start < t && t < c->end()) n = fade_in ? t - c->start : c->end() - t;
  if (fade_in) {
    c->fade_in = n;
    // The opposite fade gives way so the two never overlap: with length 1000 and n = 700, a
    // fade-out of 500 shrinks to 300. As n never exceeds the length, the subtraction cannot wrap.
    c->fade_out = std::min(c->fade_out, c->len - n);
  } else {
    c->fade_out = n;
    c->fade_in = std::min(c->fade_in, c->len - n);
  }
  mix_changed = true;
  return true;
}

void Project::clear_envelope() {
  if (!current_clip || !find(*current_clip)) return;
  snapshot_as("Clear Keyframes");
  // An empty list means a constant envelope factor of 1 in the mix.
  clip(*current_clip)->keyframes.clear();
  mix_changed = true;
}

bool Project::delete_selected_key() {
  if (!selected_key) return false;
  const auto [id, index] = *selected_key;
  // The selection is cleared even when the deletion fails, so a stale index is not tried again.
  selected_key.reset();
  const Clip* c = clip(id);
  if (!c || index >= c->keyframes.size()) return false;
  snapshot_as("Delete Keyframe");
  std::vector<Keyframe>& k = clip(id)->keyframes;
  k.erase(k.begin() + ptrdiff_t(index));
  mix_changed = true;
  return true;
}

bool Project::trim_left_at_playhead() {
  const Clip* c0 = current_clip ? clip(*current_clip) : nullptr;
  const uint64_t t = playhead;
  if (!c0 || !(c0->start < t && t < c0->end())) return false;
  snapshot_as("Trim Clip Start");
  Clip& c = *clip(*current_clip);
  const uint64_t d = t - c.start;
  c.start = t;
  c.offset += d;
  c.len -= d;
  // The fade-in keeps its end point on the timeline: cutting 20 frames from a fade of 30 leaves
  // 10, and cutting 50 leaves none.
  c.fade_in = std::min(sub_sat(c.fade_in, d), c.len);
  c.fade_out = std::min(c.fade_out, c.len - c.fade_in);
  mix_changed = true;
  return true;
}

bool Project::trim_right_at_playhead() {
  const Clip* c0 = current_clip ? clip(*current_clip) : nullptr;
  const uint64_t t = playhead;
  if (!c0 || !(c0->start < t && t < c0->end())) return false;
  snapshot_as("Trim Clip End");
  Clip& c = *clip(*current_clip);
  // Must be taken before the length changes, because end() depends on it.
  const uint64_t cut = c.end() - t;
  c.len = t - c.start;
  c.fade_in = std::min(c.fade_in, c.len);
  c.fade_out = std::min(sub_sat(c.fade_out, cut), c.len - c.fade_in);
  mix_changed = true;
  return true;
}

void Project::set_clip_beats(uint64_t id, std::optional<float> tempo, const std::vector<beats::Beat>& markers,
                             uint32_t markers_rate) {
  Clip* c = clip(id);
  if (!c) return;
  c->tempo = tempo;
  c->beats.clear();
  // Converts marker positions to the session rate: position 44100 at 44100 Hz becomes 48000 in a
  // 48000 Hz session. A markers_rate of zero counts as 1 to avoid dividing by zero.
  const double q = double(rate) / double(std::max<uint32_t>(markers_rate, 1));
  for (const beats::Beat& b : markers) c->beats.push_back({num::to_u64(std::round(q * double(b.pos))), b.beat});
  // The markers are saved with the session, so the session is now unsaved.
  changed_without_undo();
}

}  // namespace multitrack
