// Transport commands: play, pause, stop, seek, shuttle, go to end and loop, for
// the current document or the multitrack mixdown through the one engine.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/i18n.h"
#include "base/progress.h"
#include "app/app.h"

namespace {

// Audio a mixdown renders in well under a second (about a minute of clip audio in
// 25 ms): past this it goes behind the progress window.
constexpr double kQuickMixSeconds = 300.0;

bool mix_is_long(const multitrack::Project& p) {
  double frames = 0;
  for (const multitrack::Track& t : p.tracks)
    for (const multitrack::Clip& c : t.clips) frames += double(c.len);
  return frames > kQuickMixSeconds * double(std::max<uint32_t>(p.rate, 1));
}

// Something plays and the engine says so.
bool live(QuillonApp& a) { return a.playing != app::Playing::Nothing && a.engine.is_playing(); }

// After an engine call: its error replaces the status and nothing counts as playing.
bool engine_failed(QuillonApp& a) {
  if (!a.engine.err) return false;
  a.status = *std::exchange(a.engine.err, std::nullopt);
  a.playing = app::Playing::Nothing;
  return true;
}

// Keeps `target` visible: when outside [start, start + span], the view start puts
// it a tenth of the span from the right edge, within [0, max(limit - span, 0)].
double scrolled_to(double start, double span, double target, double limit) {
  if (start <= target && target <= start + span) return start;
  return std::clamp(target - 0.1 * span, 0.0, std::max(limit - span, 0.0));
}

// Frames in a window of a long sound: half of what lands at once (16 MB, about
// 40 s of 48 kHz sound), made in a few milliseconds.
size_t window_frames(const QuillonApp& a) { return std::max<size_t>(a.land_bytes / sizeof(engine::Frame) / 2, 2); }

// The window [lo, hi) of an `n`-frame sound round frame `at`: mostly ahead of it
// in the direction of play.
std::pair<size_t, size_t> window_round(size_t at, size_t n, size_t span, bool forward) {
  const size_t behind = forward ? span / 8 : span - span / 8;
  const size_t lo = std::min(at > behind ? at - behind : 0, n > span ? n - span : 0);
  return {lo, std::min(n, lo + span)};
}

// Hands the current document (editor) or the session's mixdown (multitrack) to
// the engine, from `start` to `end`. False when there was nothing to hand over
// (a mixdown too long for memory), which the status line then says.
bool begin(QuillonApp& a, size_t start, size_t end, bool loop) {
  if (!a.multitrack) {
    const editor::Doc& d = a.docs[a.cur];
    a.played_revision = d.revision;
    a.played_window = !a.frames_made(d) && d.len() * sizeof(engine::Frame) > a.land_bytes;
    if (a.played_window) {
      // A long sound's frames take a while to make: a window of them plays at
      // once while the rest are made (live_swap).
      const auto [lo, hi] = window_round(start, d.len(), window_frames(a), true);
      a.engine.play(std::make_shared<const engine::Frames>(engine::frames_in(d.buf, lo, hi)), lo, d.len(), d.buf.rate,
                    start, end, loop);
    } else {
      a.engine.play(a.doc_frames(d), d.buf.rate, start, end, loop);
    }
    a.playing = app::Playing::Editor;
    a.playing_doc = a.cur;
  } else {
    Result<engine::Frames> mix = a.project.mix();
    a.project.mix_changed = false;
    if (!mix.ok()) {  // too long for memory: nothing plays
      a.status = mix.error();
      return false;
    }
    a.engine.play(std::move(*mix), a.project.rate, start, end, loop);
    a.playing = app::Playing::Multitrack;
  }
  return true;
}

// The session's mixdown made behind the progress window, from a copy of what it
// mixes (the interface keeps drawing the session meanwhile), then played.
void play_long_mix(QuillonApp& a, size_t start, size_t end, bool loop) {
  if (a.work) return;
  auto what = std::make_shared<multitrack::Project>();
  what->tracks = a.project.tracks;
  what->rate = a.project.rate;
  what->channels = a.project.channels;
  what->master_db = a.project.master_db;
  auto mixed = std::make_shared<engine::Frames>();
  a.project.mix_changed = false;
  auto run = [what, mixed]() -> Status {
    if (!progress::report(0.0)) return err(progress::STOPPED);
    Result<engine::Frames> m = what->mix();
    if (!m.ok()) return err(m.error());
    if (!progress::report(1.0)) return err(progress::STOPPED);
    *mixed = std::move(*m);
    return {};
  };
  auto land = [what, mixed, start, end, loop](QuillonApp& app) {
    if (!app.multitrack) return;
    app.engine.play(std::move(*mixed), what->rate, start, end, loop);
    app.playing = app::Playing::Multitrack;
    app.loop_range.reset();
    if (!engine_failed(app)) app.status = "Playing";
  };
  a.start_work(std::string(i18n::tr("Mixing down the session")), std::move(run), std::move(land));
}

}  // namespace

bool QuillonApp::frames_made(const editor::Doc& d) const {
  const PlayedFrames& c = played_frames;
  const float* data = d.buf.chans.empty() ? nullptr : d.buf.chans[0].data();
  return c.frames && c.doc == d.id && c.revision == d.revision && c.data == data && c.len == d.len();
}

engine::FramesRef QuillonApp::keep_frames(const editor::Doc& d, engine::Frames frames) {
  PlayedFrames& c = played_frames;
  c.frames.reset();  // the old frames go before the new ones are kept
  c.frames = std::make_shared<const engine::Frames>(std::move(frames));
  c.doc = d.id;
  c.revision = d.revision;
  c.data = d.buf.chans.empty() ? nullptr : d.buf.chans[0].data();
  c.len = d.len();
  return c.frames;
}

void QuillonApp::follow_window(const editor::Doc& d) {
  const engine::Engine::Window w = engine.window();
  const size_t n = d.len(), span = window_frames(*this);
  const bool forward = w.speed >= 0;
  const double lo = double(w.base), hi = double(w.base + w.count), margin = double(span / 4);
  const bool ahead = forward ? (w.pos + margin < hi || w.base + w.count >= n) : (w.pos - margin >= lo || w.base == 0);
  if (w.pos >= lo && w.pos < hi && ahead) return;
  const auto [a, b] = window_round(w.pos > 0 ? size_t(w.pos) : 0, n, span, forward);
  engine.swap(std::make_shared<const engine::Frames>(engine::frames_in(d.buf, a, b)), a, n);
}

engine::FramesRef QuillonApp::doc_frames(const editor::Doc& d) {
  if (frames_made(d)) return played_frames.frames;
  played_frames.frames.reset();  // the old frames go before the new ones are made
  return keep_frames(d, engine::frames_of(d.buf));
}

void QuillonApp::start_play() {
  if (!multitrack) {
    editor::Doc* d = current();
    if (!d || d->len() == 0) return;
    const size_t n = d->len();
    auto [start, end] = d->selection().value_or(editor::FrameRange{d->cursor, n});
    if (start + 1 >= n) start = 0;
    if (!begin(*this, start, end, looping)) return;
  } else {
    const size_t L = project.length();
    if (L == 0) return;
    if (project.playhead >= L) project.playhead = 0;
    if (mix_is_long(project)) return play_long_mix(*this, project.playhead, L, looping);
    if (!begin(*this, project.playhead, L, looping)) return;
  }
  loop_range.reset();
  if (!engine_failed(*this)) status = "Playing";
}

void QuillonApp::pause() {
  const double pos = engine.pos();
  const size_t p = pos > 0 ? size_t(pos) : 0;
  engine.stop();
  const app::Playing was = std::exchange(playing, app::Playing::Nothing);
  if (was == app::Playing::Editor && playing_doc < docs.size()) {
    editor::Doc& d = docs[playing_doc];
    if (!d.selection()) d.cursor = std::min(p, d.len());
  } else if (was == app::Playing::Multitrack) {
    project.playhead = p;
  }
  status = "Pause";
}

void QuillonApp::stop() {
  if (recording) stop_recording();
  engine.stop();
  playing = app::Playing::Nothing;
  status = "Stopped";
}

void QuillonApp::seek(size_t frame) {
  if (!live(*this)) return;
  std::lock_guard lk(engine.shared->mu);
  engine::Shared& s = engine.shared->st;
  s.pos = double(frame);
  s.loop_start = double(frame);
  // Out of a played selection, playing goes on to the end of the file.
  if (playing == app::Playing::Editor && playing_doc < docs.size()) s.end = double(docs[playing_doc].len());
}

void QuillonApp::shuttle(int direction) {
  const bool was_live = live(*this);
  const double s = was_live ? engine.speed() : 0.0;
  const bool fwd = direction > 0;
  const double speed = fwd ? (s > 0 ? std::min(s + 1, 8.0) : 1.0) : (s < 0 ? std::max(s - 1, -8.0) : -1.0);
  if (!was_live) {
    if (!multitrack) {
      editor::Doc* d = current();
      if (!d || d->len() == 0) return;
      const size_t n = d->len();
      if (!begin(*this, fwd && d->cursor + 1 >= n ? 0 : std::min(d->cursor, n), n, false)) return;
    } else {
      const size_t L = project.length();
      if (L == 0) return;
      if (!begin(*this, fwd && project.playhead >= L ? 0 : project.playhead, L, false)) return;
    }
    if (engine_failed(*this)) return;
  }
  engine.set_speed(speed);
  if (speed > 0)
    status = fmt::format("▶ Forward {}×", speed);
  else
    status = fmt::format("◀ Reverse {}×", -speed);
}

void QuillonApp::to_end() {
  if (live(*this)) stop();
  const double w = view_width;
  if (!multitrack) {
    editor::Doc* d = current();
    if (!d) return;
    const size_t n = d->len();
    d->cursor = n;
    d->sel.reset();
    editor::View& v = view_of(*d);
    v.view_start = scrolled_to(v.view_start, v.samples_per_px * w, double(n), double(n));
  } else {
    const size_t L = project.length();
    project.playhead = L;
    const double limit = std::max(1.15 * double(L), 10.0 * project.rate);
    timeline_view.scroll = scrolled_to(timeline_view.scroll, timeline_view.frames_per_px * w, double(L), limit);
  }
}

void QuillonApp::toggle_loop() {
  looping = !looping;
  loop_range.reset();
  if (playing != app::Playing::Nothing) engine.set_looping(looping);
  status = looping ? "Loop playback on" : "Loop playback off";
}
