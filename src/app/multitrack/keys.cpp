// The multitrack side of the key bindings: undo and redo, zoom, clip edits at
// the playhead and deletion.
#include "base/i18n.h"
#include "app/app.h"

void QuillonApp::multi_history(bool undo) { undo ? project.undo() : project.redo(); }

void QuillonApp::multi_zoom(double factor, float anchor) {
  timeline::zoom(sessions.timeline_view, project, factor, anchor, layout.view_width);
}

void QuillonApp::multi_clip_edit(prefs::Action a) {
  using A = prefs::Action;
  switch (a) {
    case A::Split: project.split_at_playhead(); break;
    case A::TrimLeft:
    case A::TrimRight:
      if (!(a == A::TrimLeft ? project.trim_left_at_playhead() : project.trim_right_at_playhead()))
        status = i18n::tr("Select a clip and put the playhead inside it");
      break;
    case A::Duplicate: project.duplicate_selected(); break;
    default: break;
  }
}

// The range first, else the selected keyframe, else the selected clips.
void QuillonApp::multi_delete() {
  if (project.range) {
    stop();
    project.delete_range();
  } else if (!project.delete_selected_key()) {
    project.delete_selected();
  }
}
