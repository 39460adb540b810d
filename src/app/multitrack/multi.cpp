// Commands that move sound between the editor and the multitrack session and
// edit its track list.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/i18n.h"
#include "base/paths.h"
#include "core/media.h"
#include "app/app.h"
#include "core/wave_time.h"
#include "view/timeline.h"

namespace fs = std::filesystem;

namespace {

// A document's clip name: its stem, or the whole name when there is no stem.
std::string clip_name(const std::string& doc_name) {
  std::string s = paths::stem(doc_name);
  return s.empty() ? doc_name : s;
}

// The frames a clip plays, in its source's order and held to the source.
audio::Buffer clip_sound(const multitrack::Clip& c) {
  // Reads only the source's frames: the clip's gain, fades and envelope are not applied. A clip
  // without a source gives an empty buffer.
  audio::Buffer out;
  if (!c.source) return out;
  const audio::Buffer& src = c.source->buf;
  out.rate = src.rate;
  const uint64_t n = src.chans.empty() ? 0 : src.len();
  // Both ends are held to the source: offset 900 and length 300 in a source of 1000 frames give
  // 900 to 1000. An offset past the end gives channels with no frames.
  const uint64_t a = std::min(c.offset, n), b = std::min(c.offset + c.len, n);
  for (const audio::Plane& p : src.chans) out.chans.emplace_back(p.begin() + ptrdiff_t(a), p.begin() + ptrdiff_t(b));
  return out;
}

// A new document from the session, made current; the editor takes over.
// Its bit depth stays the document's own 16, whatever new files get.
void to_editor(QuillonApp& a, editor::Doc d, bool dirty) {
  d.dirty = dirty;
  // May move the documents in memory, so pointers and references into `docs` must not be used
  // after this call.
  a.docs.push_back(std::move(d));
  a.cur = a.docs.size() - 1;
  a.stop();
  a.sessions.multitrack = false;
}

void add_beats(multitrack::Project& p, uint64_t id, const editor::Doc& d) {
  // A document with neither tempo nor beats leaves the clip's as they are. Its rate goes along
  // because the beat positions count its own frames.
  if (d.tempo || !d.beats.empty()) p.set_clip_beats(id, d.tempo, d.beats, d.buf.rate);
}

}  // namespace

// `at_playhead` decides two things: the clip starts at the playhead instead of frame 0, and it
// holds only the selection, if there is one, instead of the whole document.
void QuillonApp::send_to_multi(bool at_playhead) {
  const editor::Doc* d = current();
  if (!d || d->buf.chans.empty() || d->len() == 0) return;
  uint64_t from = 0, to = d->len();
  if (at_playhead)
    if (std::optional<editor::FrameRange> s = d->selection()) from = s->first, to = s->second;
  const std::string name = clip_name(d->name);
  // Taken before the track is added, so that the new track and its clip are undone together.
  project.snapshot_as("Add Clip");
  const size_t t = project.add_track(name);
  const uint64_t id = project.add_clip_part(t, name, d->buf, at_playhead ? project.playhead : 0, from, to);
  add_beats(project, id, *d);
  stop();
  sessions.multitrack = true;
  status = fmt::format("“{}” {}", name, i18n::tr("added to the multitrack"));
}

void QuillonApp::import_to_multi() {
  platform::panels::Request r;
  r.kind = platform::panels::Kind::OpenMany;
  r.filters = app::open_filters();
  // The lambda receives the app as an argument instead of capturing `this`. A cancelled panel
  // changes nothing.
  ask_panel(std::move(r), [](QuillonApp& app, const platform::panels::Answer& a) {
    if (a.cancelled || a.paths.empty()) return;
    // Every file starts at the playhead. The first may fill an empty selected track; the next
    // finds that track occupied and gets one of its own.
    for (const std::string& p : a.paths) app.import_path_to_multi(p, false);
    app.sessions.timeline_view.fitted = false;
  });
}

void QuillonApp::import_path_to_multi(const std::string& path, bool new_track) {
  // Videos may hold several sound tracks: their own window chooses.
  if (media::is_video(path)) {
    open_video(path, true);
    return;
  }
  Result<audio::Loaded> loaded = audio::load(path);
  if (!loaded) {
    // The path is included because several files may fail in one import, and message() lists them
    // in one dialog.
    message(fmt::format("{}\n{}", path, loaded.error()));
    return;
  }
  const audio::Buffer& sound = loaded->buf;
  const std::string name = paths::stem(path);
  // Comes after loading, so a file that cannot be read leaves no undo step.
  project.snapshot_as("Import");
  size_t t = project.selected_track;
  // Reuses the selected track only when it exists and has no clips. The range test must come
  // before the index.
  if (new_track || t >= project.tracks.size() || !project.tracks[t].clips.empty()) t = project.add_track(name);
  project.add_clip_part(t, name, sound, project.playhead, 0, sound.chans.empty() ? 0 : sound.len());
}

void QuillonApp::drop_doc_on_multi(size_t doc, std::optional<size_t> track, size_t at) {
  if (doc >= docs.size() || docs[doc].buf.chans.empty() || docs[doc].len() == 0) return;
  const editor::Doc& d = docs[doc];
  const std::string name = clip_name(d.name);
  stop();
  project.snapshot_as("Add Clip");
  // A drop outside the tracks, or on an index that no longer exists, makes a new track named after
  // the document.
  const size_t t = track && *track < project.tracks.size() ? *track : project.add_track(name);
  const uint64_t id = project.add_clip_part(t, name, d.buf, at, 0, d.len());
  add_beats(project, id, d);
  project.selected_track = t;
  status = fmt::format("“{}” → {}", name, project.tracks[t].name);
}

void QuillonApp::clip_to_editor() {
  // The selected id may outlive its clip, so the lookup can still give null.
  const multitrack::Clip* c = project.current_clip ? project.clip(*project.current_clip) : nullptr;
  if (!c) return;
  editor::Doc d(fmt::format("{} {}", c->name, i18n::tr("(clip)")), clip_sound(*c));
  // Keeps the beats inside the clip and counts them from its first frame. With offset 1000 and
  // length 500 a beat at 1200 becomes 200, while one at 1500 is left out, as the end is exclusive.
  for (const beats::Beat& b : c->beats)
    if (b.pos >= c->offset && b.pos < c->offset + c->len) d.beats.push_back({b.pos - c->offset, b.beat});
  d.tempo = c->tempo;
  to_editor(*this, std::move(d), false);
}

void QuillonApp::mix_to_editor() {
  if (project.length() == 0) return;
  Result<engine::Frames> m = project.mix();
  // On failure the mode and the current document stay as they were.
  if (!m) {
    message(m.error());
    return;
  }
  to_editor(*this, editor::Doc(std::string(i18n::tr("Multitrack mix")), app::frames_to_buffer(*m, project.rate)), true);
}

void QuillonApp::add_track() {
  project.snapshot_as("Add Track");
  // The number is the count of tracks plus one, so a name can come up again after a deletion.
  project.selected_track = project.add_track(fmt::format("Track {}", project.tracks.size() + 1));
}

void QuillonApp::delete_track() {
  if (project.tracks.empty()) return;
  if (playback.playing == app::Playing::Multitrack) stop();
  // The selected index may lie past the end; it is held to the last track.
  const size_t t = std::min(project.selected_track, project.tracks.size() - 1);
  // Copied before the erase, since the status line below still needs it.
  const std::string name = project.tracks[t].name;
  project.snapshot_as("Delete Track");
  project.tracks.erase(project.tracks.begin() + ptrdiff_t(t));
  // All selections are dropped, whichever track they were on, so that none refers to a clip that
  // went with the track.
  project.current_clip.reset();
  project.selected_clips.clear();
  project.selected_key.reset();
  // Set by hand because the track list is edited directly here, not through a method of the
  // project.
  project.mix_changed = true;
  // Deleting the last of three tracks moves the selection from 2 to 1. The empty case is apart
  // because size() - 1 would wrap around.
  project.selected_track = project.tracks.empty() ? 0 : std::min(project.selected_track, project.tracks.size() - 1);
  status = fmt::format("{} “{}”", i18n::tr("Deleted track"), name);
}

void QuillonApp::clip_fade(bool fade_in) {
  // One status serves both cases: no current clip, or a fade the project did not make.
  if (!project.current_clip || !project.fade_to_playhead(fade_in)) status = i18n::tr("Select a clip first");
}

void QuillonApp::copy_clip() {
  const multitrack::Clip* c = project.current_clip ? project.clip(*project.current_clip) : nullptr;
  if (!c) return;
  documents.clipboard = clip_sound(*c);
  status = i18n::tr("Clip copied");
}

namespace {

// The track a ducked clip listens to: the last one used, unless that is the
// clip's own track or gone; then the first other track.
uint64_t listened_track(const multitrack::Project& p, size_t clip_track, uint64_t last) {
  // With three tracks, a clip on track 0 and a last choice of 0 gives 1; a clip on track 2 and a
  // last choice of 5 gives 0. A lone track yields 0, the clip's own.
  if (last < p.tracks.size() && last != clip_track) return last;
  if (p.tracks.size() <= 1) return 0;
  return clip_track == 0 ? 1 : 0;
}

// A new document from the session, appended; the current one and the mode stay.
void append_doc(QuillonApp& a, std::string name, audio::Buffer sound) {
  editor::Doc d(std::move(name), std::move(sound));
  // Takes the bit depth set for new files, unlike to_editor.
  d.bits = a.prefs.new_bits;
  d.dirty = true;
  a.docs.push_back(std::move(d));
}

}  // namespace

// Carries out what the timeline reported. `cmd` is a RangeCmd or a ClipCmd depending on `kind`, so
// it may be cast only after the kind is known. Range commands are handled first and need no
// current clip.
void QuillonApp::timeline_action(const multitrack::Action& act) {
  using K = multitrack::Action::Kind;
  using C = multitrack::ClipCmd;
  using R = multitrack::RangeCmd;
  if (act.kind == K::Seek) {
    seek(size_t(act.frame));
    return;
  }
  if (act.kind == K::Range) {
    if (!project.range) return;
    // A copy, so the bounds stay at hand whatever a command does to the project's range.
    const multitrack::Range r = *project.range;
    switch (R(act.cmd)) {
      case R::ToNewClip: project.range_to_new_clip(); break;
      case R::ToNewFile: {
        Result<engine::Frames> m = project.mix_track(r.track);
        if (!m) {
          message(m.error());
          return;
        }
        // The mix may be shorter than the range: 48000 to 96000 of a mix of 60000 frames gives
        // 48000 to 60000. The max below turns a range whose end lies before its start into an
        // empty part.
        const size_t a = std::min<size_t>(r.start, m->size()), b = std::min<size_t>(r.end, m->size());
        const engine::Frames part(m->begin() + ptrdiff_t(a), m->begin() + ptrdiff_t(std::max(a, b)));
        const std::string track = r.track < project.tracks.size() ? project.tracks[r.track].name : "";
        // The range's start in seconds, for the file name: frame 96000 at 48000 is 2.0. The rate
        // is held to at least 1 against a division by zero.
        const double at = double(r.start) / double(std::max<uint32_t>(project.rate, 1));
        append_doc(*this, fmt::format("{} ({}).wav", track, wave::fmt_short(at)),
                   app::frames_to_buffer(part, project.rate));
        status = i18n::tr("The selected part is a new file in the editor");
        break;
      }
      case R::Duck: {
        // The current clip is preferred, if the project still has it. Otherwise the first clip on
        // the range's track that overlaps the range is taken; one that ends exactly where the
        // range starts does not count.
        std::optional<uint64_t> id = project.current_clip && project.find(*project.current_clip)
                                         ? project.current_clip
                                         : std::nullopt;
        if (!id && r.track < project.tracks.size())
          for (const multitrack::Clip& c : project.tracks[r.track].clips)
            if (c.start < r.end && c.end() > r.start) {
              id = c.id;
              break;
            }
        if (!id) return;
        multitrack::DuckParams params = sessions.duck_params;
        // Turned off in the copy for this dialog only; the session's own parameters are not
        // touched here.
        params.auto_level = false;
        open_dialog(app::dlg::Ducking{std::pair<size_t, size_t>{r.start, r.end}, params, *id});
        break;
      }
      case R::Delete:
        // Playback ends before the frames under it are removed, as in multi_delete.
        stop();
        project.delete_range();
        break;
      case R::Clear:
        project.range.reset();
        // The marks go with the range, so no half-set range remains.
        project.mark_in.reset();
        project.mark_out.reset();
        break;
    }
    return;
  }
  if (act.kind != K::Clip || !project.current_clip) return;
  const std::optional<std::pair<size_t, size_t>> where = project.find(*project.current_clip);
  if (!where) return;
  // A copy, because the commands below may remove the clip or move it in memory, and its name and
  // id are still read afterwards.
  const multitrack::Clip c = project.tracks[where->first].clips[where->second];
  switch (C(act.cmd)) {
    case C::Ducking: {
      multitrack::DuckParams params = sessions.duck_params;
      params.listen_track = listened_track(project, where->first, sessions.duck_params.listen_track);
      open_dialog(app::dlg::Ducking{std::nullopt, params, c.id});
      break;
    }
    case C::Cut:
    case C::Copy:
      // The clipboard is filled before Cut deletes, since both commands share this path.
      documents.clipboard = clip_sound(c);
      if (C(act.cmd) == C::Cut) project.delete_selected();
      status = i18n::labelled(i18n::tr("Copied"), c.name);
      break;
    case C::Delete: project.delete_selected(); break;
    case C::Duplicate: project.duplicate_selected(); break;
    case C::Split:
      if (!project.split_at_playhead()) status = i18n::tr("Put the playhead over the clip to split it");
      break;
    case C::CopyToNewFile:
      // The session stays open, whereas OpenInEditor switches to the editor.
      append_doc(*this, fmt::format("{}.wav", c.name), clip_sound(c));
      status = i18n::labelled(i18n::tr("New file"), docs.back().name);
      break;
    case C::OpenInEditor: clip_to_editor(); break;
    case C::Normalize: project.normalize_selected(prefs.normalize_db); break;
    case C::ResetVolume:
      project.snapshot_as("Reset Clip Volume");
      // Looked up again by id, as `c` is a copy and writing to it would not reach the project.
      project.clip(c.id)->gain_db = 0;
      project.mix_changed = true;
      break;
    case C::ClearKeyframes: project.clear_envelope(); break;
    case C::DetectBeats: open_beats(c.id); break;
    case C::RemoveBeats:
      project.snapshot_as("Remove Beat Markers");
      // Only the beats are emptied; the clip's tempo is passed back unchanged.
      project.set_clip_beats(c.id, c.tempo, {}, project.rate);
      status = i18n::tr("Beat markers removed from the clip");
      break;
  }
}

std::string app::fade_tip(bool fade_in) {
  return fmt::format("{} — {}", i18n::tr(fade_in ? "Drag to fade in" : "Drag to fade out"),
                     prefs::tip(fade_in ? "fade in up to the playhead" : "fade out from the playhead",
                                fade_in ? prefs::Action::ClipFadeIn : prefs::Action::ClipFadeOut));
}
