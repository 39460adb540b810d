// Commands whose features come with later work: they say so in the status line
// instead of doing nothing. Each is replaced by its real definition when it lands.
#include "shell/app.h"

void QuillonApp::add_track() { status = "This command is not available yet"; }
void QuillonApp::clip_to_editor() { status = "This command is not available yet"; }
void QuillonApp::clip_fade(bool) { status = "This command is not available yet"; }
void QuillonApp::copy_clip() { status = "This command is not available yet"; }
void QuillonApp::delete_track() { status = "This command is not available yet"; }
void QuillonApp::drop_doc_on_multi(size_t, std::optional<size_t>, size_t) { status = "This command is not available yet"; }
void QuillonApp::import_path_to_multi(const std::string&) { status = "This command is not available yet"; }
void QuillonApp::import_to_multi() { status = "This command is not available yet"; }
void QuillonApp::mix_to_editor() { status = "This command is not available yet"; }
void QuillonApp::new_session() { status = "This command is not available yet"; }
void QuillonApp::open_separation(size_t) { status = "This command is not available yet"; }
void QuillonApp::open_session() { status = "This command is not available yet"; }
void QuillonApp::open_transcribe(size_t) { status = "This command is not available yet"; }
void QuillonApp::open_vad(size_t) { status = "This command is not available yet"; }
void QuillonApp::save_session(bool) { status = "This command is not available yet"; }
void QuillonApp::send_to_multi(bool) { status = "This command is not available yet"; }
void QuillonApp::stems_to_new_session() { status = "This command is not available yet"; }
