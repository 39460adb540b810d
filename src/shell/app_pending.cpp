// Temporary: removed when the issue that defines these lands.
#include "shell/app.h"

void QuillonApp::stop() {
  engine.stop();
  playing = app::Playing::Nothing;
}
void QuillonApp::new_doc() {
  audio::Buffer b;
  b.chans.assign(2, {});
  docs.emplace_back("Untitled " + std::to_string(++untitled_count), std::move(b));
  cur = docs.size() - 1;
}
void QuillonApp::save(bool) { status = "Save is not available yet"; }
void QuillonApp::save_session(bool) { status = "Save is not available yet"; }
void QuillonApp::run_export() { status = "Export is not available yet"; }
void QuillonApp::toggle_preview() {}
void QuillonApp::live_preview() {}
