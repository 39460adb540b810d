// Commands whose features come with later work: they say so in the status line
// instead of doing nothing. Each is replaced by its real definition when it lands.
#include "shell/app.h"

void QuillonApp::open_separation(size_t) { status = "This command is not available yet"; }
void QuillonApp::open_transcribe(size_t) { status = "This command is not available yet"; }
void QuillonApp::open_vad(size_t) { status = "This command is not available yet"; }
void QuillonApp::stems_to_new_session() { status = "This command is not available yet"; }
