// Recording commands: a take from the input device goes into the current
// document, or onto a multitrack track where recording began.
#include <fmt/format.h>

#include "core/i18n.h"
#include "core/wave_time.h"
#include "app/app.h"

void QuillonApp::toggle_record() {
  if (recording) {
    stop_recording();
    return;
  }
  const bool was_live = playing != app::Playing::Nothing && engine.is_playing();
  app::Recording target;
  if (!multitrack) {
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
  recording = target;
  if (target.target == app::Recording::Target::Multitrack) {
    project.rec_start = target.start;
    // The other clips sound while the take is recorded.
    if (project.length() > target.start) start_play();
  }
  status = "Recording…";
}

void QuillonApp::stop_recording() {
  if (!recording) return;
  const app::Recording target = *recording;
  recording.reset();
  if (playing != app::Playing::Nothing && engine.is_playing()) {
    engine.stop();
    playing = app::Playing::Nothing;
  }
  std::optional<audio::Buffer> take = engine.stop_recording();
  if (!take) return;
  ++take_count;
  const std::string length = wave::fmt_short(take->seconds());
  if (target.target == app::Recording::Target::Multitrack) {
    project.snapshot_as("Record");
    project.add_clip_part(target.track, fmt::format("Recording {}", take_count), *take, target.start, 0, take->len());
    status = i18n::labelled(i18n::tr("Saved"), length);
    return;
  }
  // A take that finds no document gets one of its own rather than being lost;
  // nothing was written, so it says so.
  editor::Doc* d = current();
  if (!d) {
    ++untitled_count;
    editor::Doc fresh(fmt::format("{} {}", i18n::tr("Untitled"), untitled_count), audio::Buffer{{}, take->rate});
    fresh.bits = prefs.new_bits;
    fresh.paste(*take, "Record");
    docs.push_back(std::move(fresh));
    cur = docs.size() - 1;
    status = i18n::labelled(i18n::tr("Recorded"), length);
    return;
  }
  if (d->buf.channels() > 0 && d->len() > 0)
    d->paste(take->conform(d->buf.channels(), d->buf.rate), "Record");
  else
    d->paste(*take, "Record");
  status = i18n::labelled(i18n::tr("Saved"), length);
}
