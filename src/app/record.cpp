// Recording commands: a take from the input device goes into the current
// document, or onto a multitrack track where recording began. While it runs the
// take is read in a frame's worth at a time for the views.
#include <algorithm>

#include <fmt/format.h>

#include "base/i18n.h"
#include "core/wave_time.h"
#include "app/app.h"
#include "app/layout.h"

namespace app {

std::pair<double, double> reveal(double start, double per_px, double width, double a, double b) {
  const double w = std::max(width, 1.0), span = per_px * w, len = b - a;
  if (a >= start && b <= start + span) return {start, per_px};
  if (len <= 0.9 * span) return {std::max(a - (span - len) / 2, 0.0), per_px};
  return {std::max(a - 0.05 * len, 0.0), len * 1.1 / w};
}

}  // namespace app

namespace {

// Where an editor take lands in `d`: the selection's start, else the cursor.
size_t landing(const editor::Doc& d) {
  if (auto s = d.selection()) return std::min(s->first, d.len());
  return std::min(d.cursor, d.len());
}

// The growing end of a take stays this share of the view from the right edge.
constexpr double kAhead = 0.1;
// An empty document shows the first seconds of a take at this zoom, then the
// whole take.
constexpr double kFirstSeconds = 10.0;

// What a landing may move on the interface thread at once, in frames' budgets
// (app::LAND_BYTES): a copy of well under a tenth of a second.
constexpr size_t kMoveAtOnce = 4;

// Frames of each plane copied per frame while a document gets room for a take.
constexpr size_t kRoomSlice = size_t(1) << 20;

// The room a document keeps for a take of `frames` so far: whole minutes,
// doubling, at least half again the take, so it is made again only a few times
// over a long take.
size_t room_for(size_t frames, uint32_t rate) {
  size_t room = size_t(std::max<uint32_t>(rate, 1)) * 60;
  while (room < frames + frames / 2) room *= 2;
  return room;
}

// The first visible frame that keeps a take's growing end in a view `span`
// frames wide: a take that begins out of view is brought in with room to grow,
// and the end is followed while it was in view before it grew, so a view
// scrolled elsewhere during the take stays there.
double keep_end(double start, double span, double before, double end, bool first) {
  if (first && (end < start || end > start + span)) return std::max(end - kAhead * span, 0.0);
  const bool seen = first || (before >= start && before <= start + span);
  if (!seen || end <= start + (1 - kAhead) * span) return start;
  return std::max(end - (1 - kAhead) * span, 0.0);
}

// Bytes of sound the paste of a take of `lands` frames moves on the interface
// thread in `d`: the frames it replaces and those after them, and the whole
// sound when the planes have no room for it yet (less the `copied` frames of
// room already made).
size_t landing_bytes(const editor::Doc& d, size_t copied, size_t lands) {
  size_t frames = d.len() - d.paste_at().first;
  const bool roomy = std::all_of(d.buf.chans.begin(), d.buf.chans.end(),
                                 [&](const audio::Plane& pl) { return pl.capacity() >= pl.size() + lands; });
  if (!roomy) frames += d.len() - std::min(copied, d.len());
  return frames * std::max<size_t>(d.buf.channels(), 1) * sizeof(float);
}

}  // namespace

void QuillonApp::toggle_record() {
  if (playback.recording) {
    stop_recording();
    return;
  }
  const bool was_live = playback.playing != app::Playing::Nothing && engine.is_playing();
  app::Recording target;
  if (!sessions.multitrack) {
    if (docs.empty()) new_doc();
    if (was_live) pause();
    target.target = app::Recording::Target::Editor;
  } else {
    if (project.tracks.empty()) project.add_track("Track 1");
    target.target = app::Recording::Target::Multitrack;
    target.track = std::min(project.selected_track, project.tracks.size() - 1);
    if (was_live) pause();
    target.start = project.playhead;
  }
  if (!engine.start_recording()) {
    if (engine.err) message(*std::exchange(engine.err, std::nullopt));
    return;
  }
  playback.recording = target;
  playback.rec_take = {};
  if (target.target == app::Recording::Target::Multitrack) {
    sessions.timeline_view.rec_start = target.start;
    // The other clips sound while the take is recorded.
    if (project.length() > target.start) start_play();
  }
  status = "Recording…";
}

void QuillonApp::play_pause() {
  if (playback.recording)
    stop_recording();
  else if (playback.playing != app::Playing::Nothing && engine.is_playing())
    pause();
  else
    start_play();
}

void QuillonApp::follow_take() {
  if (!playback.recording) return;
  const double w = std::max(double(layout.view_width), 1.0);
  const bool first = playback.rec_take.secs < 0;
  const double before = std::max(playback.rec_take.secs, 0.0);
  if (playback.recording->target == app::Recording::Target::Multitrack) {
    const double rate = double(project.rate), start = double(sessions.timeline_view.rec_start);
    playback.rec_take.secs = engine.rec_status().first;
    sessions.timeline_view.scroll = keep_end(sessions.timeline_view.scroll, sessions.timeline_view.frames_per_px * w, start + before * rate,
                              start + playback.rec_take.secs * rate, first);
    return;
  }
  if (playback.rec_take.buf.chans.empty()) playback.rec_take.buf.chans.emplace_back();
  editor::Doc* d = current();
  const std::optional<editor::LiveTake> was = d ? take_overlay(*d) : std::nullopt;
  const size_t had = playback.rec_take.buf.len();
  const std::optional<uint32_t> rate = engine.rec_read(had, playback.rec_take.buf.chans[0]);
  if (!rate) return;
  playback.rec_take.buf.rate = *rate;
  playback.rec_take.secs = playback.rec_take.buf.seconds();
  // Only the blocks the new samples reach are computed.
  playback.rec_take.peaks.update(playback.rec_take.buf, had, playback.rec_take.buf.len());
  if (!d || !was) return;
  const std::optional<editor::LiveTake> t = take_overlay(*d);
  const double end = double(t->at + t->frames);
  // So the paste at the end moves the sound after the cursor in place instead
  // of copying the whole document to new memory at once.
  // Not while work reads the planes it would replace, nor when the sound after
  // the landing is too long to move then anyway (the take lands on the work thread).
  if (d->len() > 0 && !lent(*d) && landing_bytes(*d, d->len(), 0) <= kMoveAtOnce * long_work.land_bytes)
    editor::make_room(*d, playback.rec_take.room, room_for(t->frames, d->buf.rate), kRoomSlice);
  editor::View& v = view_of(*d);
  if (d->len() == 0) {
    // Nothing to scroll along: the view widens to hold the whole take.
    v.samples_per_px = std::max(end, kFirstSeconds * double(d->buf.rate ? d->buf.rate : *rate)) / w;
    v.view_start = 0;
    v.fitted = true;
    return;
  }
  v.view_start = keep_end(v.view_start, v.samples_per_px * w, double(was->at + was->frames), end, first);
}

std::optional<editor::LiveTake> QuillonApp::take_overlay(const editor::Doc& d) const {
  if (!playback.recording || playback.recording->target != app::Recording::Target::Editor || playback.rec_take.buf.chans.empty()) return std::nullopt;
  editor::LiveTake t;
  t.buf = &playback.rec_take.buf;
  t.peaks = &playback.rec_take.peaks;
  const size_t n = playback.rec_take.buf.len();
  // Drawn at the document's rate (an empty document takes the take's own
  // format only once it lands, and its view is fitted again then).
  const uint32_t rate = d.buf.rate ? d.buf.rate : playback.rec_take.buf.rate;
  t.at = d.len() > 0 ? landing(d) : 0;
  t.frames = audio::resampled_len(n, playback.rec_take.buf.rate, rate);
  t.ratio = double(playback.rec_take.buf.rate) / double(std::max<uint32_t>(rate, 1));
  return t;
}

void QuillonApp::stop_recording() {
  if (!playback.recording) return;
  const app::Recording target = *playback.recording;
  playback.recording.reset();
  editor::Room room = std::move(playback.rec_take.room);
  playback.rec_take = {};
  if (playback.playing != app::Playing::Nothing && engine.is_playing()) {
    engine.stop();
    playback.playing = app::Playing::Nothing;
  }
  std::optional<audio::Buffer> take = engine.stop_recording();
  if (!take) return;
  ++playback.take_count;
  const std::string length = wave::fmt_short(take->seconds());
  const double w = double(layout.view_width);
  if (target.target == app::Recording::Target::Multitrack) {
    project.snapshot_as("Record");
    project.add_clip_part(target.track, fmt::format("Recording {}", playback.take_count), *take, target.start, 0, take->len());
    // The new clip in view.
    for (const multitrack::Track& t : project.tracks)
      for (const multitrack::Clip& c : t.clips)
        if (project.current_clip == c.id)
          std::tie(sessions.timeline_view.scroll, sessions.timeline_view.frames_per_px) =
              app::reveal(sessions.timeline_view.scroll, sessions.timeline_view.frames_per_px, w, double(c.start), double(c.end()));
    status = i18n::labelled(i18n::tr("Saved"), length);
    return;
  }
  // A take that finds no document, or one that work is reading, gets one of
  // its own rather than being lost; nothing was written, so it says so.
  editor::Doc* d = current();
  if (d && lent(*d)) d = nullptr;
  if (!d) {
    ++documents.untitled_count;
    editor::Doc fresh(fmt::format("{} {}", i18n::tr("Untitled"), documents.untitled_count), audio::Buffer{{}, take->rate});
    fresh.bits = prefs.new_bits;
    fresh.paste(*take, "Record");
    docs.push_back(std::move(fresh));
    cur = docs.size() - 1;
    status = i18n::labelled(i18n::tr("Recorded"), length);
    return;
  }
  // The paste converts the take to a document with sound; an empty one takes
  // the take's format.
  const bool was_empty = d->len() == 0;
  // Room begun during the take is finished rather than thrown away, when the
  // take fits it.
  const size_t lands = audio::resampled_len(take->len(), take->rate, d->buf.rate);
  const bool room_fits = room.doc == d->id && room.revision == d->revision && room.want >= d->len() + lands;
  auto shown = [w, length](QuillonApp& app, editor::Doc& doc, bool was_empty) {
    // The take is selected; the view shows it.
    editor::View& v = app.view_of(doc);
    if (was_empty) {
      v.fitted = false;
    } else if (auto s = doc.selection()) {
      std::tie(v.view_start, v.samples_per_px) =
          app::reveal(v.view_start, v.samples_per_px, w, double(s->first), double(s->second));
    }
    app.status = i18n::labelled(i18n::tr("Saved"), length);
  };
  if (was_empty || landing_bytes(*d, room_fits ? room.done : 0, lands) <= kMoveAtOnce * long_work.land_bytes) {
    if (!was_empty && room_fits) editor::make_room(*d, room, room.want - d->len(), SIZE_MAX);
    d->paste(*take, "Record");
    shown(*this, *d, was_empty);
    return;
  }
  // A long document takes the take on the work thread; stopped there, the take
  // gets a document of its own rather than being lost.
  auto held = std::make_shared<audio::Buffer>(std::move(*take));
  auto in = std::make_shared<bool>(false);
  auto landed = [in, shown, id = d->id](QuillonApp& app) {
    *in = true;
    if (const std::optional<size_t> at = app::find_doc(app.docs, id)) shown(app, app.docs[*at], false);
  };
  auto end = [in, held, length](QuillonApp& app, bool) {
    if (*in) return;
    ++app.documents.untitled_count;
    editor::Doc fresh(fmt::format("{} {}", i18n::tr("Untitled"), app.documents.untitled_count), audio::Buffer{{}, held->rate});
    fresh.bits = app.prefs.new_bits;
    fresh.adopt_paste("Record", std::move(*held), std::nullopt);
    app.docs.push_back(std::move(fresh));
    app.cur = app.docs.size() - 1;
    app.status = i18n::labelled(i18n::tr("Recorded"), length);
  };
  start_edit(*d, "Record", editor::paste_fn(std::shared_ptr<const audio::Buffer>(held)), editor::Take::Paste,
             std::move(landed), std::move(end));
}
