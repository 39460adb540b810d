#include "multitrack/multitrack.h"

#include <algorithm>
#include <cmath>

namespace multitrack {

Source::Source(audio::Buffer b) : buf(std::move(b)), peaks(wave::Peaks::build(buf)) {}

Project Project::empty(uint32_t rate, uint16_t channels, uint16_t bits) {
  Project p;
  p.rate = rate ? rate : 44100;
  p.channels = channels == 1 ? 1 : 2;
  p.bits = bits;
  return p;
}

size_t Project::add_track(std::string name) {
  Track t;
  t.name = std::move(name);
  t.colour = uint8_t(tracks.size() % 8);
  tracks.push_back(std::move(t));
  mix_changed = true;
  return tracks.size() - 1;
}

uint64_t Project::add_clip_part(size_t track, std::string name, const audio::Buffer& buf, size_t at,
                                size_t first, size_t end) {
  const size_t ch = std::clamp<size_t>(buf.channels(), 1, 2);
  audio::Buffer conv = (buf.rate == rate && buf.channels() == ch) ? buf : buf.conform(ch, rate);
  const size_t n = conv.len();
  auto rescale = [&](size_t f) {
    if (buf.rate == rate || buf.rate == 0) return std::min(f, n);
    return std::min(size_t(std::llround(double(f) * rate / buf.rate)), n);
  };
  const size_t a = rescale(std::min(first, end)), b = rescale(std::max(first, end));
  Clip c;
  c.id = next_clip_id++;
  c.name = std::move(name);
  c.source = std::make_shared<const Source>(std::move(conv));
  c.start = at;
  c.offset = a;
  c.len = b - a;
  if (track >= tracks.size()) return 0;
  tracks[track].clips.push_back(std::move(c));
  selected_track = track;
  current_clip = next_clip_id - 1;
  mix_changed = true;
  return next_clip_id - 1;
}

uint64_t Project::add_clip(size_t track, std::string name, const audio::Buffer& buf, size_t at) {
  return add_clip_part(track, std::move(name), buf, at, 0, buf.len());
}

std::optional<std::pair<size_t, size_t>> Project::find(uint64_t id) const {
  for (size_t t = 0; t < tracks.size(); ++t)
    for (size_t c = 0; c < tracks[t].clips.size(); ++c)
      if (tracks[t].clips[c].id == id) return std::pair{t, c};
  return std::nullopt;
}

size_t Project::length() const {
  size_t n = 0;
  for (const Track& t : tracks)
    for (const Clip& c : t.clips) n = std::max(n, c.end());
  return n;
}

namespace {

float db_factor(float db) { return std::pow(10.0f, db / 20.0f); }

// The clip's keyframe envelope at a source frame: linear between points, flat outside.
float envelope(const Clip& c, size_t src) {
  const auto& k = c.keyframes;
  if (k.empty()) return 1.0f;
  if (src <= k.front().pos) return k.front().factor;
  if (src >= k.back().pos) return k.back().factor;
  auto hi = std::upper_bound(k.begin(), k.end(), src, [](size_t s, const Keyframe& kf) { return s < kf.pos; });
  auto lo = hi - 1;
  const double t = double(src - lo->pos) / double(hi->pos - lo->pos);
  return float(lo->factor + (hi->factor - lo->factor) * t);
}

}  // namespace

engine::Frames Project::mix() const {
  engine::Frames out(length(), engine::Frame{0.0f, 0.0f});
  const bool any_solo = std::any_of(tracks.begin(), tracks.end(), [](const Track& t) { return t.solo; });
  const float master = db_factor(master_db);
  for (const Track& t : tracks) {
    if (t.mute || (any_solo && !t.solo)) continue;
    const float vol = db_factor(t.volume_db) * master;
    const float pan = std::clamp(t.pan, -1.0f, 1.0f);
    const float gl = vol * (pan > 0 ? 1.0f - pan : 1.0f), gr = vol * (pan < 0 ? 1.0f + pan : 1.0f);
    for (const Clip& c : t.clips) {
      if (!c.source) continue;
      const audio::Buffer& s = c.source->buf;
      const size_t n = s.len();
      const float g = db_factor(c.gain_db);
      for (size_t i = 0; i < c.len; ++i) {
        const size_t src = c.offset + i;
        if (src >= n || c.start + i >= out.size()) break;
        float f = g * envelope(c, src);
        if (c.fade_in && i < c.fade_in) f *= float(i) / float(c.fade_in);
        if (c.fade_out && c.len - i <= c.fade_out) f *= float(c.len - i - 1) / float(c.fade_out);
        const float l = s.chans[0][src];
        const float r = s.chans.size() > 1 ? s.chans[1][src] : l;
        out[c.start + i][0] += l * f * gl;
        out[c.start + i][1] += r * f * gr;
      }
    }
  }
  return out;
}

void Project::set_clip_beats(uint64_t id, bool has_tempo, const std::vector<beats::Beat>& found,
                             uint32_t beats_rate, float tempo) {
  auto at = find(id);
  if (!at) return;
  Clip& c = tracks[at->first].clips[at->second];
  c.tempo = has_tempo ? std::optional<float>(tempo) : std::nullopt;
  c.beats.clear();
  for (const beats::Beat& b : found)
    c.beats.push_back({uint64_t(std::llround(double(b.pos) * rate / std::max<uint32_t>(beats_rate, 1))), b.beat});
  mix_changed = true;
}

bool Project::unsaved() const {
  if (revision == saved_revision) return false;
  return std::any_of(tracks.begin(), tracks.end(), [](const Track& t) { return !t.clips.empty(); });
}

}  // namespace multitrack
