// Commands whose features come with later work: they say so in the status line
// instead of doing nothing. Each is replaced by its real definition when it lands.
#include "shell/app.h"

// The separation and voice activity dialogs.
void QuillonApp::open_separation(size_t) { status = "This command is not available yet"; }
void QuillonApp::open_vad(size_t) { status = "This command is not available yet"; }
void QuillonApp::separate_body(fx_app::speech_dlg::Separate&, bool, fx_app::SpeechRequests&) {}
void QuillonApp::vad_body(fx_app::speech_dlg::Vad&, bool, fx_app::SpeechRequests&) {}
void QuillonApp::silence_action(const fx_app::SpeechRequests::SilenceAction&, std::optional<fx_app::SpeechDlg>&) {}
void QuillonApp::stems_to_new_session() { status = "This command is not available yet"; }
