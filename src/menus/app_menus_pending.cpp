// Temporary: the FFT Analysis dialog's opener comes with its own work. This weak
// stand-in gives way to that definition when it is linked in; delete it then.
#include "shell/app.h"

__attribute__((weak)) void QuillonApp::open_fft() { status = "This command is not available yet"; }
