// The statistics and spectrum commands: measured on the current document's
// range and shown in their dialogs.
#include "app/app.h"
#include "core/stats.h"

void QuillonApp::open_stats() {
  if (const editor::Doc* d = current()) set_dialog(app::dlg::Statistics{stats::rows(*d)});
}

void QuillonApp::open_fft() {
  if (const editor::Doc* d = current()) set_dialog(app::dlg::FftAnalysis{stats::spectrum(*d), d->buf.rate});
}
