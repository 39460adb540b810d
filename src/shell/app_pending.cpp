// Temporary: removed when the issue that defines these lands.
#include "shell/app.h"

void QuillonApp::clear_doc_beats(bool) {}
void QuillonApp::clip_fade(bool) {}
void QuillonApp::copy() {}
void QuillonApp::copy_clip() {}
void QuillonApp::cut() {}
void QuillonApp::delete_() {}
void QuillonApp::delete_track() {}
void QuillonApp::dialogs() {}
void QuillonApp::open_dialog(app::Dialog d) { dialog = std::move(d); }
void QuillonApp::duplicate_doc() {}
void QuillonApp::drop_doc_on_multi(size_t, std::optional<size_t>, size_t) {}
void QuillonApp::export_doc(size_t) {}
void QuillonApp::export_mix() {}
void QuillonApp::import_path_to_multi(const std::string&) {}
void QuillonApp::mark(bool) {}
void QuillonApp::new_doc() {}
void QuillonApp::new_session() {}
void QuillonApp::nudge(bool) {}
void QuillonApp::open_beats_for_doc(size_t) {}
void QuillonApp::open_files() {}
void QuillonApp::open_path(const std::string&) {}
void QuillonApp::open_prefs() {}
void QuillonApp::open_separation(size_t) {}
void QuillonApp::open_session() {}
void QuillonApp::open_stats() {}
void QuillonApp::open_transcribe(size_t) {}
void QuillonApp::open_vad(size_t) {}
void QuillonApp::paste() {}
void QuillonApp::pause() {}
void QuillonApp::repeat_effect() {}
void QuillonApp::save(bool) {}
void QuillonApp::save_session(bool) {}
void QuillonApp::seek(size_t) {}
std::optional<size_t> QuillonApp::selection_to_new_file() { return std::nullopt; }
void QuillonApp::send_to_multi(bool) {}
void QuillonApp::shuttle(int) {}
void QuillonApp::start_play() {}
void QuillonApp::stop() {}
void QuillonApp::to_end() {}
void QuillonApp::toggle_record() {}
void QuillonApp::trim() {}
