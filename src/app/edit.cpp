// Editing commands: clipboard, delete and trim, undo and redo, the quick
// operations, zoom, marks and cursor steps.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/i18n.h"
#include "base/progress.h"
#include "core/wave_time.h"
#include "app/app.h"
#include "view/ruler.h"

namespace {

// Edits pull the sound from under the engine only while the editor plays.
void stop_rule(QuillonApp& a) {
  // Multitrack playback goes on: only the editor's sound is stopped, so the commands can call this
  // before they know which view they act on.
  if (a.playback.playing == app::Playing::Editor) a.stop();
}

// The frame the engine plays at, when it plays the current document.
std::optional<size_t> playing_here(QuillonApp& a) {
  // All three must hold, or the caller falls back to the document's own cursor. Another document
  // may be the one playing, and the engine may have ended while the state still says Editor.
  if (a.playback.playing != app::Playing::Editor || a.playback.playing_doc != a.cur || !a.engine.is_playing()) return std::nullopt;
  const double p = a.engine.pos();
  // The fraction is dropped and a position before the start counts as 0: 441.7 gives 441, -3.0
  // gives 0.
  return p > 0 ? size_t(p) : 0;
}

}  // namespace

// The delete and the landing step share one buffer through the pointer: delete_fn is given it to
// fill, and the callback moves it to the clipboard.
void QuillonApp::cut() {
  stop_rule(*this);
  editor::Doc* d = current();
  if (!d || !d->selection()) return;
  // The frames go to the clipboard once the delete has landed.
  auto part = std::make_shared<audio::Buffer>();
  start_edit(*d, "Cut", editor::delete_fn(part), editor::Take::Delete,
             [part](QuillonApp& a) { a.documents.clipboard = std::move(*part); });
}

// Nothing in the document changes, so playback goes on here, unlike in cut.
void QuillonApp::copy() {
  const editor::Doc* d = current();
  if (!d || !d->selection()) return;
  const auto [a, b] = *d->selection();
  // Both ends are held to the length, so a selection of 900 to 1200 in a sound of 1000 frames
  // copies 900 to 1000.
  documents.clipboard = d->buf.slice(std::min(a, d->len()), std::min(b, d->len()));
  status = i18n::labelled(i18n::tr("Copied"), wave::fmt_short(documents.clipboard->seconds()));
}

// Pastes into the current document or, in multitrack, as a new part on the selected track. Either
// way a clip of more than land_bytes is handled as long work, and so is a clip of any size that
// goes into a document with sound.
void QuillonApp::paste() {
  stop_rule(*this);
  if (!documents.clipboard) return;
  if (!sessions.multitrack) {
    editor::Doc* d = current();
    if (!d) return;
    const bool empty = d->buf.chans.empty() || d->buf.chans[0].empty();
    // A short clip goes into an empty document at once.
    if (empty && documents.clipboard->bytes() <= long_work.land_bytes) return d->paste(*documents.clipboard, "Paste");
    // Checked before the clipboard is emptied, so a refused paste leaves the clip where it was.
    if (long_work.work) {
      status = i18n::tr("Wait for the running task to finish");
      return;
    }
    // The work reads the clip where it is: it leaves the clipboard for the
    // work's length and comes back once it is over.
    auto clip = std::make_shared<audio::Buffer>(std::move(*documents.clipboard));
    // A moved-from optional still holds a value. Without the reset a second paste would find a
    // hollow clip, and the hand-back below would take the clipboard for occupied.
    documents.clipboard.reset();
    // Something copied while the work ran is newer and stays; the clip returns only to an empty
    // clipboard, whatever the outcome flag says.
    auto back = [clip](QuillonApp& a, bool) {
      if (!a.documents.clipboard) a.documents.clipboard = std::move(*clip);
    };
    // Into a sound, the clip is converted and put in on the work thread; an
    // empty document takes a copy of it as it is, its overview made there too.
    if (!empty) {
      start_edit(*d, "Paste", editor::paste_fn(std::shared_ptr<const audio::Buffer>(clip)), editor::Take::Paste, {},
                 std::move(back));
      return;
    }
    struct Out {
      audio::Buffer buf;
      wave::Peaks peaks;
    };
    auto out = std::make_shared<Out>();
    // The clip is copied, not moved, because the hand-back still needs it whole. A Stop during the
    // copy skips the overview.
    auto run = [out, clip]() -> Status {
      out->buf = *clip;
      if (progress::stopped()) return err(progress::STOPPED);
      out->peaks = wave::Peaks::build(out->buf);
      return {};
    };
    // The document is looked up by id, since its place in the list may shift or it may be closed
    // meanwhile. If its revision changed, the result is dropped rather than put over newer edits.
    auto land = [out, id = d->id, revision = d->revision](QuillonApp& a) {
      const std::optional<size_t> at = app::find_doc(a.docs, id);
      if (at && a.docs[*at].revision == revision)
        a.docs[*at].adopt_paste("Paste", std::move(out->buf), std::move(out->peaks));
    };
    start_work(std::string(i18n::tr("Paste")), std::move(run), std::move(land), std::move(back));
    // start_work may leave no work set, so this is checked before the document's id is noted on
    // it.
    if (long_work.work) long_work.work->lent = d->id;
    return;
  }
  // The clip's source is made from the clipboard where it is: a long one on the
  // work thread (conversion and overview), and the clip lands at the playhead
  // of the command.
  auto place = [at = project.playhead](QuillonApp& a, multitrack::SourceRef src, uint32_t rate, uint64_t len) {
    // With no tracks, size() - 1 below would wrap round to a huge index.
    if (a.project.tracks.empty()) a.project.add_track("Track 1");
    a.project.snapshot_as("Paste");
    // A selection past the last track falls back to it: index 5 among 3 tracks becomes 2.
    const size_t track = std::min(a.project.selected_track, a.project.tracks.size() - 1);
    a.project.add_part_over(track, "Pasted", std::move(src), rate, at, 0, len);
  };
  if (documents.clipboard->bytes() <= long_work.land_bytes)
    return place(*this, multitrack::source_for(*documents.clipboard, project.rate), documents.clipboard->rate, documents.clipboard->len());
  if (long_work.work) {
    status = i18n::tr("Wait for the running task to finish");
    return;
  }
  auto clip = std::make_shared<audio::Buffer>(std::move(*documents.clipboard));
  documents.clipboard.reset();
  auto made = std::make_shared<multitrack::SourceRef>();
  // The project's rate is copied here, so the work thread does not read the project.
  auto run = [made, clip, rate = project.rate]() -> Status {
    *made = multitrack::source_for(*clip, rate);
    if (progress::stopped()) return err(progress::STOPPED);
    return {};
  };
  // Has to run before the hand-back: this still reads the clip's rate and length, and the
  // hand-back moves the buffer away.
  auto land = [made, clip, place](QuillonApp& a) { place(a, std::move(*made), clip->rate, clip->len()); };
  auto back = [clip](QuillonApp& a, bool) {
    if (!a.documents.clipboard) a.documents.clipboard = std::move(*clip);
  };
  start_work(std::string(i18n::tr("Paste")), std::move(run), std::move(land), std::move(back));
}

void QuillonApp::delete_() {
  // Returns before stop_rule, so a multitrack delete leaves any playback alone.
  if (sessions.multitrack) {
    project.delete_selected();
    return;
  }
  stop_rule(*this);
  editor::Doc* d = current();
  if (d && d->selection()) start_edit(*d, "Delete", editor::delete_fn(), editor::Take::Delete);
}

void QuillonApp::trim() {
  stop_rule(*this);
  editor::Doc* d = current();
  if (!d || !d->selection()) return;
  // The kept frames are copied on the work thread; the whole sound as it was
  // becomes the step without a copy.
  const editor::FrameRange r = d->range();
  // The range is captured by value, so the work does not depend on a selection that may change
  // while it runs.
  auto make = [r](const editor::Lent& src) -> Result<audio::Buffer> {
    audio::Buffer kept = editor::copy_of(src, r.first, r.second);
    if (progress::stopped()) return err(progress::STOPPED);
    return kept;
  };
  auto take = [r](QuillonApp& a, editor::Doc& doc, audio::Buffer kept, wave::Peaks pk) {
    // The kept frames fit only the selection they were cut from. The selection is tested as well,
    // since range() also gives a range when there is none, as fx relies on.
    if (doc.range() != r || !doc.selection()) return;
    doc.adopt_trim(std::move(kept), std::move(pk));
    editor::refit(a.view_of(doc));
  };
  start_remake(*d, std::string(i18n::tr("Trim")), std::move(make), std::move(take));
}

void QuillonApp::undo() {
  stop_rule(*this);
  if (sessions.multitrack)
    project.undo();
  else
    history_step(true);
}

void QuillonApp::redo() {
  stop_rule(*this);
  if (sessions.multitrack)
    project.redo();
  else
    history_step(false);
}

// Negative steps go back, positive ones forward: -3 undoes three steps.
void QuillonApp::history_jump(int steps) {
  stop_rule(*this);
  // Widened first, because the absolute value of the lowest int does not fit in an int.
  const size_t n = size_t(std::abs(int64_t(steps)));
  if (sessions.multitrack)
    for (size_t i = 0; i < n; ++i) steps < 0 ? project.undo() : project.redo();
  else
    history_walk(steps < 0, n);
  // The steps behind the progress window leave it; a Stop says so instead.
  status = fmt::format("{} {} {}", i18n::tr("History:"), n, i18n::tr(steps < 0 ? "steps back" : "steps forward"));
}

void QuillonApp::fx(uint8_t op, float value) {
  stop_rule(*this);
  editor::Doc* d = current();
  if (!d) return;
  // Remembered before the checks below, so an effect refused because of running work still becomes
  // the last one.
  effects.last_fx = fx_app::LastFx{fx_app::LastFx::Quick{op, value}};
  if (long_work.work) {  // one at a time
    status = i18n::tr("Wait for the running task to finish");
    return;
  }
  if (d->buf.chans.empty() || d->range().first >= d->range().second) return;
  // Run on the work thread: its cost grows with the sound. Remove DC (made in
  // blocks like the frame-by-frame edits) reports the offset it found.
  auto mean = std::make_shared<float>(0.0f);
  auto fn = [op, value](audio::Buffer& buf, size_t lo, size_t hi) -> Result<size_t> {
    return audio::apply(buf, lo, hi, op, value);
  };
  // Called once the edit is in. The mean is a share of full scale: 0.0123 reads as 1.23 %, and
  // below 0.00001 the sound counts as having no offset.
  auto landed = [op, mean](QuillonApp& a) {
    if (op != audio::OP_REMOVE_DC)
      a.status = i18n::labelled(i18n::tr("Effect applied"), i18n::tr(audio::op_name(op)));
    else if (std::fabs(*mean) < 1e-5f)
      a.status = i18n::tr("Remove DC: there was no DC offset to remove");
    else
      a.status = fmt::format("{}{}{} {:.2f} % {}", i18n::tr("Remove DC"), i18n::colon(), i18n::tr("offset of"),
                             *mean * 100.0f, i18n::tr("removed"));
  };
  if (op == audio::OP_REMOVE_DC) {
    // Wraps make_frames only to carry the mean out to the status line; it is stored only on
    // success and otherwise stays 0.
    auto make = [mean](const editor::Lent& src, size_t b, size_t a) {
      Result<editor::Made> m = editor::make_frames(src, b, a, editor::FrameEdit{audio::OP_REMOVE_DC, 0, {}, {}});
      if (m) *mean = m->mean;
      return m;
    };
    start_made(*d, audio::op_name(op), std::move(make), editor::Take::Edit, std::move(landed));
  } else if (audio::is_per_frame(op)) {
    // Per-frame operations are described by a FrameEdit; the others need the whole buffer and go
    // through fn.
    start_frame_edit(*d, audio::op_name(op), editor::FrameEdit{op, value, {}, {}}, editor::Take::Edit,
                     std::move(landed));
  } else
    start_edit(*d, audio::op_name(op), std::move(fn), editor::Take::Edit, std::move(landed));
}

// Zooms about the playhead or cursor while it is on screen, otherwise about the middle of the
// view.
void QuillonApp::zoom(double factor) {
  const float w = layout.view_width;
  if (sessions.multitrack) {
    // For example, playhead 48000, scroll 24000 and 100 frames per pixel give pixel 240.
    const float px = float((double(project.playhead) - sessions.timeline_view.scroll) / sessions.timeline_view.frames_per_px);
    timeline::zoom(sessions.timeline_view, project, factor, px >= 0 && px <= w ? px : w / 2, w);
    return;
  }
  editor::Doc* d = current();
  if (!d) return;
  editor::View& v = view_of(*d);
  const float px = float((double(d->cursor) - v.view_start) / v.samples_per_px);
  editor::zoom(v, *d, factor, px >= 0 && px <= w ? px : w / 2, w);
}

// Sets one end at the playing frame, or at the cursor when this document is not playing, and
// rebuilds the selection from the two ends.
void QuillonApp::mark(bool in) {
  editor::Doc* d = current();
  if (!d) return;
  const std::optional<size_t> here = playing_here(*this);
  const size_t p = std::min(here.value_or(d->cursor), d->len());
  if (in) {
    d->mark_in = p;
    std::optional<size_t> end = d->mark_out;
    // Without an out mark, the end of the present selection serves as one.
    if (!end && d->sel) end = d->sel->second;
    // In at 500 with an end at 900 selects 500 to 900. In at 1000 lies past that end, so the
    // selection and the old out mark are dropped.
    if (end && *end > p) {
      d->sel = editor::FrameRange{p, *end};
    } else {
      d->sel.reset();
      d->mark_out.reset();
    }
    if (!here) d->cursor = p;
  } else {
    d->mark_out = p;
    std::optional<size_t> start = d->mark_in;
    if (!start && d->sel) start = d->sel->first;
    // Strictly before, so an empty range is never selected.
    if (start && *start < p) d->sel = editor::FrameRange{*start, p};
  }
  const double secs = d->buf.rate ? double(p) / d->buf.rate : 0.0;
  status = i18n::labelled(i18n::tr(in ? "In" : "Out"), wave::fmt_time(secs));
}

void QuillonApp::nudge(bool right) {
  const int64_t dir = right ? 1 : -1;
  const double w = layout.view_width;
  if (sessions.multitrack) {
    multitrack::Project& p = project;
    timeline::View& tv = sessions.timeline_view;
    // One pixel's worth of frames, or twenty with Alt, but at least one frame, or a close zoom
    // could leave the playhead stuck.
    const double step = std::max(tv.frames_per_px * (layout.key_alt ? 20.0 : 1.0), 1.0);
    const bool live = playback.playing == app::Playing::Multitrack && engine.is_playing();
    const double base = live ? std::trunc(engine.pos()) : double(p.playhead);
    // Held at 0 but not at the project's end: the playhead may go past the last clip.
    p.playhead = size_t(std::max(base + step * double(dir), 0.0));
    const double v = tv.frames_per_px * w;
    if (double(p.playhead) < tv.scroll || double(p.playhead) > tv.scroll + v) {
      // The scrollable length is 1.15 times the project or ten seconds, whichever is longer: 48000
      // frames at rate 48000 give 480000, not 55200.
      const double limit = std::max(1.15 * double(p.length()), 10.0 * p.rate);
      // Puts the playhead a tenth of the view from the left. The inner max keeps the upper bound
      // from falling below 0, which std::clamp does not allow.
      tv.scroll = std::clamp(double(p.playhead) - 0.1 * v, 0.0, std::max(limit - v, 0.0));
    }
    if (live) seek(p.playhead);
    return;
  }
  editor::Doc* d = current();
  if (!d || d->buf.rate == 0) return;
  const double n = double(d->len());
  editor::View& view = view_of(*d);
  // A fifth of a ruler step: a step of 1 s at 44100 moves 8820 frames.
  const double step = std::max(editor::ruler_step(view.samples_per_px / d->buf.rate) / 5.0 * d->buf.rate, 1.0);
  const std::optional<size_t> here = playing_here(*this);
  const double base = here ? double(*here) : double(d->cursor);
  const size_t moved = size_t(std::clamp(base + step * double(dir), 0.0, n));
  if (layout.key_shift) {
    size_t anchor = d->cursor;
    // The end away from the cursor stays put. With 100 to 200 selected and the cursor at 200, a
    // move to 250 selects 100 to 250.
    if (d->sel) anchor = d->cursor == d->sel->first ? d->sel->second : d->sel->first;
    // Back on the anchor there is nothing left to select, so the selection goes instead of
    // becoming empty.
    if (moved == anchor)
      d->sel.reset();
    else
      d->sel = editor::FrameRange{std::min(moved, anchor), std::max(moved, anchor)};
  } else {
    d->sel.reset();
  }
  d->cursor = moved;
  const double v = view.samples_per_px * w;
  if (double(moved) < view.view_start || double(moved) > view.view_start + v)
    view.view_start = std::clamp(double(moved) - 0.1 * v, 0.0, std::max(n - v, 0.0));
  // The engine is moved too, or the next step would start again from its old position.
  if (here) seek(moved);
}
