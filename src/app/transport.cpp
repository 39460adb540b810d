// Transport commands: play, pause, stop, seek, shuttle, go to end and loop, for
// the current document or the multitrack mixdown through the one engine.
#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "base/i18n.h"
#include "base/progress.h"
#include "app/app.h"
#include "platform/background.h"

namespace {

// Audio a mixdown renders in a moment (about a minute of clip audio in 4 ms):
// past this a window of it plays while the rest is mixed elsewhere.
constexpr double kQuickMixSeconds = 300.0;

bool mix_is_long(const multitrack::Project& p) {
  double frames = 0;
  for (const multitrack::Track& t : p.tracks)
    for (const multitrack::Clip& c : t.clips) frames += double(c.len);
  // A long timeline takes a while too, even where no clip lies.
  const double quick = kQuickMixSeconds * double(std::max<uint32_t>(p.rate, 1));
  return frames > quick || double(p.length()) > quick;
}

// Something plays and the engine says so.
bool live(QuillonApp& a) { return a.playback.playing != app::Playing::Nothing && a.engine.is_playing(); }

// After an engine call: its error replaces the status and nothing counts as playing.
bool engine_failed(QuillonApp& a) {
  if (!a.engine.err) return false;
  a.status = *std::exchange(a.engine.err, std::nullopt);
  a.playback.playing = app::Playing::Nothing;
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
size_t window_frames(const QuillonApp& a) { return std::max<size_t>(a.long_work.land_bytes / sizeof(engine::Frame) / 2, 2); }

// Seconds of a long session mixed at once while the rest is mixed elsewhere:
// ten tracks of it take a few milliseconds.
constexpr double kMixWindowSeconds = 15.0;

size_t mix_window_frames(const multitrack::Project& p) {
  return size_t(kMixWindowSeconds * double(std::max<uint32_t>(p.rate, 1)));
}

// Hands the current document (editor) or the session's mixdown (multitrack) to
// the engine, from `start` to `end`. False when there was nothing to hand over
// (a mixdown too long for memory), which the status line then says.
bool begin(QuillonApp& a, size_t start, size_t end, bool loop) {
  if (!a.sessions.multitrack) {
    const editor::Doc& d = a.docs[a.cur];
    a.playback.played_revision = d.revision;
    a.playback.played_window = !a.frames_made(d) && d.len() * sizeof(engine::Frame) > a.long_work.land_bytes;
    if (a.playback.played_window) {
      // A long sound's frames take a while to make: a window of them plays at
      // once while the rest are made (live_swap).
      const auto [lo, hi] = engine::window_round(start, d.len(), window_frames(a), true);
      a.free_frames(a.engine.play(std::make_shared<const engine::Frames>(engine::frames_in(d.buf, lo, hi)), lo, d.len(),
                             d.buf.rate, start, end, loop));
    } else {
      a.free_frames(a.engine.play(a.doc_frames(d), d.buf.rate, start, end, loop));
    }
    a.playback.playing = app::Playing::Editor;
    a.playback.playing_doc = a.cur;
  } else {
    multitrack::Project& p = a.project;
    const size_t L = p.length();
    // A long session's mixdown takes a while: a window of it plays at once while
    // the rest is mixed elsewhere (live_mix).
    const bool window = mix_is_long(p);
    if (window && !p.mix_fits()) {  // too long for memory: nothing plays
      a.status = multitrack::MIX_NO_MEMORY;
      return false;
    }
    const auto [lo, hi] = window ? engine::window_round(start, L, mix_window_frames(p), true) : std::pair<size_t, size_t>{0, L};
    Result<engine::Frames> mix = p.mix(lo, hi, {});
    p.mix_changed = false;
    if (!mix.ok()) {  // too long for memory: nothing plays
      a.status = mix.error();
      return false;
    }
    a.free_frames(a.engine.play(std::make_shared<const engine::Frames>(std::move(*mix)), lo, L, p.rate, start, end, loop));
    a.playback.playing = app::Playing::Multitrack;
    a.playback.played_mix_window = window;
    if (window) a.start_mix_build();
  }
  return true;
}

}  // namespace

bool QuillonApp::frames_made(const editor::Doc& d) const {
  const Playback::PlayedFrames& c = playback.played_frames;
  const float* data = d.buf.chans.empty() ? nullptr : d.buf.chans[0].data();
  return c.frames && c.doc == d.id && c.revision == d.revision && c.data == data && c.len == d.len();
}

engine::FramesRef QuillonApp::keep_frames(const editor::Doc& d, engine::Frames frames) {
  Playback::PlayedFrames& c = playback.played_frames;
  c.frames.reset();  // the old frames go before the new ones are kept
  c.frames = std::make_shared<const engine::Frames>(std::move(frames));
  c.doc = d.id;
  c.revision = d.revision;
  c.data = d.buf.chans.empty() ? nullptr : d.buf.chans[0].data();
  c.len = d.len();
  return c.frames;
}

void QuillonApp::free_frames(engine::FramesRef old) const {
  if (old && old.use_count() == 1 && old->size() * sizeof(engine::Frame) > long_work.land_bytes)
    platform::background::let_go(std::move(old));
}

void QuillonApp::follow_window(const editor::Doc& d) {
  const size_t n = d.len();
  if (const auto r = engine::window_needed(engine.window(), n, window_frames(*this)))
    free_frames(engine.swap(std::make_shared<const engine::Frames>(engine::frames_in(d.buf, r->first, r->second)), r->first, n));
}

void QuillonApp::start_mix_build() {
  project.mix_changed = false;
  auto what = std::make_shared<const multitrack::Project>(project.mix_copy());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    playback.mix_build.made = std::async(std::launch::async, [what, stop] { return what->mix(0, UINT64_MAX, [&stop] { return !*stop; }); });
  } catch (const std::system_error&) {  // no thread to be had: tried again next frame
    project.mix_changed = true;
    return;
  }
  playback.mix_build.stop = std::move(stop);
}

namespace {

// A mix no longer wanted stops within a few blocks, and its thread is waited for.
void drop_mix_build(QuillonApp::Playback::MixBuild& b) {
  if (b.stop) *b.stop = true;
  b.made = {};
  b.stop.reset();
}

}  // namespace

void QuillonApp::live_mix() {
  if (playback.playing != app::Playing::Multitrack) return drop_mix_build(playback.mix_build);
  multitrack::Project& p = project;
  const size_t L = p.length();
  if (playback.mix_build.made.valid()) {
    if (playback.mix_build.made.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      Result<engine::Frames> m = playback.mix_build.made.get();
      drop_mix_build(playback.mix_build);
      if (!m.ok()) {
        // A mix that does not fit leaves what plays; the next change tries again.
        if (m.error() != progress::STOPPED) status = m.error();
      } else if (!p.mix_changed) {
        free_frames(engine.replace(std::move(*m), L));
        playback.played_mix_window = false;
      }
    }
  }
  if (p.mix_changed && !playback.mix_build.made.valid()) {
    if (mix_is_long(p)) {
      start_mix_build();
    } else {
      // A mix that does not fit leaves the old one playing; the next edit tries again.
      Result<engine::Frames> mix = p.mix();
      p.mix_changed = false;
      if (!mix.ok()) {
        status = mix.error();
      } else {
        free_frames(engine.replace(std::move(*mix), L));
        playback.played_mix_window = false;
      }
    }
  }
  if (playback.played_mix_window)
    if (const auto r = engine::window_needed(engine.window(), L, mix_window_frames(p))) {
      Result<engine::Frames> w = p.mix(r->first, r->second, {});
      if (w.ok()) free_frames(engine.swap(std::make_shared<const engine::Frames>(std::move(*w)), r->first, L));
    }
}

engine::FramesRef QuillonApp::doc_frames(const editor::Doc& d) {
  if (frames_made(d)) return playback.played_frames.frames;
  playback.played_frames.frames.reset();  // the old frames go before the new ones are made
  return keep_frames(d, engine::frames_of(d.buf));
}

void QuillonApp::start_play() {
  if (!sessions.multitrack) {
    editor::Doc* d = current();
    if (!d || d->len() == 0) return;
    const size_t n = d->len();
    auto [start, end] = d->selection().value_or(editor::FrameRange{d->cursor, n});
    if (start + 1 >= n) start = 0;
    if (!begin(*this, start, end, playback.looping)) return;
  } else {
    const size_t L = project.length();
    if (L == 0) return;
    if (project.playhead >= L) project.playhead = 0;
    if (!begin(*this, project.playhead, L, playback.looping)) return;
  }
  playback.loop_range.reset();
  if (!engine_failed(*this)) status = "Playing";
}

void QuillonApp::pause() {
  const double pos = engine.pos();
  const size_t p = pos > 0 ? size_t(pos) : 0;
  engine.stop();
  const app::Playing was = std::exchange(playback.playing, app::Playing::Nothing);
  if (was == app::Playing::Editor && playback.playing_doc < docs.size()) {
    editor::Doc& d = docs[playback.playing_doc];
    if (!d.selection()) d.cursor = std::min(p, d.len());
  } else if (was == app::Playing::Multitrack) {
    project.playhead = p;
  }
  status = "Pause";
}

void QuillonApp::stop() {
  if (playback.recording) stop_recording();
  engine.stop();
  playback.playing = app::Playing::Nothing;
  status = "Stopped";
}

void QuillonApp::seek(size_t frame) {
  if (!live(*this)) return;
  std::lock_guard lk(engine.shared->mu);
  engine::Shared& s = engine.shared->st;
  s.pos = double(frame);
  s.loop_start = double(frame);
  // Out of a played selection, playing goes on to the end of the file.
  if (playback.playing == app::Playing::Editor && playback.playing_doc < docs.size()) s.end = double(docs[playback.playing_doc].len());
}

void QuillonApp::shuttle(int direction) {
  const bool was_live = live(*this);
  const double s = was_live ? engine.speed() : 0.0;
  const bool fwd = direction > 0;
  const double speed = fwd ? (s > 0 ? std::min(s + 1, 8.0) : 1.0) : (s < 0 ? std::max(s - 1, -8.0) : -1.0);
  if (!was_live) {
    if (!sessions.multitrack) {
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
  const double w = layout.view_width;
  if (!sessions.multitrack) {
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
    sessions.timeline_view.scroll = scrolled_to(sessions.timeline_view.scroll, sessions.timeline_view.frames_per_px * w, double(L), limit);
  }
}

void QuillonApp::toggle_loop() {
  playback.looping = !playback.looping;
  playback.loop_range.reset();
  if (playback.playing != app::Playing::Nothing) engine.set_looping(playback.looping);
  status = playback.looping ? "Loop playback on" : "Loop playback off";
}
