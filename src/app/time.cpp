// The top bar's time read-out, gathered from the application state.
#include "app/app.h"
#include "view/time_display.h"

namespace {

// Gathers playback, engine, document and project state into one set of facts. The position and the
// status word both derive from it, so they agree on what is playing; current_pos and time_shown
// each gather it afresh.
time_display::PosFacts pos_facts(QuillonApp& a) {
  time_display::PosFacts f;
  f.multitrack = a.sessions.multitrack;
  const editor::Doc* d = a.current();
  f.has_doc = d != nullptr;
  f.engine_playing = a.playback.playing != app::Playing::Nothing && a.engine.is_playing();
  f.editor_plays = a.playback.playing == app::Playing::Editor;
  f.playing_current = a.playback.playing_doc == a.cur;
  f.engine_pos = a.engine.pos();
  if (!a.sessions.multitrack)
    if (const std::optional<size_t> at = a.preview_frame()) {
      // The read-out follows a preview of the current document as it follows Play.
      f.engine_playing = f.editor_plays = f.playing_current = true;
      // Must follow the engine_pos assignment above, since the preview's frame replaces the
      // engine's own position.
      f.engine_pos = double(*at);
    }
  f.playhead = a.project.playhead;
  // Without a document the cursor is 0, as at a real first frame; has_doc tells the two apart.
  f.cursor = d ? d->cursor : 0;
  f.session_rate = a.project.rate;
  f.doc_rate = d ? d->buf.rate : 0;
  return f;
}

}  // namespace

double QuillonApp::current_pos() { return time_display::current_pos(pos_facts(*this)); }

time_display::Shown QuillonApp::time_shown() {
  time_display::PosFacts pf = pos_facts(*this);
  time_display::Shown s;
  s.recording = playback.recording.has_value();
  // While recording the digits count the take.
  s.pos = s.recording ? engine.rec_status().first : time_display::current_pos(pf);
  const editor::Doc* d = current();
  if (sessions.multitrack) {
    s.rate = project.rate;
    s.channels = 2;
  } else if (d) {
    s.rate = d->buf.rate;
    s.channels = d->buf.chans.size();
  }
  // Dim means no document outside multitrack; rate and channels then keep the defaults of Shown.
  s.dim = !sessions.multitrack && !d;
  time_display::StatusFacts st;
  st.recording = s.recording;
  // Taken from the gathered facts rather than the engine, so a preview counts as playing here too.
  st.engine_playing = pf.engine_playing;
  st.speed = engine.speed();
  if (!sessions.multitrack && d) st.timecode = d->timecode;
  st.pos = s.pos;
  s.status = time_display::status_word(st);
  return s;
}

void QuillonApp::time_display(float width) { time_display::draw(width, time_shown()); }
