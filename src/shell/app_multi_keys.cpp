// The multitrack side of the key bindings that edit the session through its model:
// undo and redo, zoom, clip edits at the playhead and deletion. The model's edits
// they stand for (undo, redo, zoom, split and trims, duplicate, range and clip
// deletion) are not in the session model yet; until they are, these change nothing.
#include "shell/app.h"

void QuillonApp::multi_history(bool) {}
void QuillonApp::multi_zoom(double, float) {}
void QuillonApp::multi_clip_edit(prefs::Action) {}
void QuillonApp::multi_delete() {}
