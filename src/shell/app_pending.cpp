// Commands whose features come with later work: they say so in the status line
// instead of doing nothing. Each is replaced by its real definition when it lands.
#include "shell/app.h"

// The speech window and its progress panel.
void QuillonApp::speech_windows() {}
void QuillonApp::job_progress_ex(bool) {}
void QuillonApp::open_transcribe(size_t) { status = "This command is not available yet"; }
void QuillonApp::open_transcribe_new(size_t) { status = "This command is not available yet"; }
void QuillonApp::start_transcribe(size_t, speech::WhisperModel, const std::string&, bool) {}
void QuillonApp::transcribe_body(fx_app::speech_dlg::Transcribe&, bool, fx_app::SpeechRequests&) {}
void QuillonApp::models_body(bool, fx_app::SpeechRequests&) {}
