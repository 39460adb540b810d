// Autosave: changed documents are written at the chosen interval, or shortly after
// every change. WAV files on disk, and a session with a file, are saved in place
// exactly as Save writes them; everything else goes to the autosave folder and
// stays unsaved.
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/i18n.h"
#include "base/paths.h"
#include "multitrack/session.h"
#include "shell/actions.h"
#include "app/app.h"

namespace fs = std::filesystem;

uint64_t QuillonApp::change_sig() const {
  uint64_t sig = 0;
  for (const editor::Doc& d : docs) sig += d.revision;
  return sig + project.revision * 1000003ull;
}

void QuillonApp::autosave(bool pointer_down) {
  const uint64_t sig = change_sig();
  if (sig == autosave_sig || prefs.autosave == prefs::Autosave::Off || job) return;
  const auto now = clock();
  const auto elapsed = now - last_autosave;
  using std::chrono::duration_cast;
  if (prefs.autosave == prefs::Autosave::EveryAction) {
    if (pointer_down || duration_cast<std::chrono::milliseconds>(elapsed).count() <= 800) return;
  } else {
    const int64_t need = prefs.autosave == prefs::Autosave::Min1 ? 60 : prefs.autosave == prefs::Autosave::Min5 ? 300 : 600;
    if (duration_cast<std::chrono::seconds>(elapsed).count() < need) return;
  }

  const fs::path folder = actions::autosave_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);

  size_t written = 0;
  std::optional<std::string> failure;
  std::optional<std::string> kept;  // the status of a save that kept the original
  std::set<std::string> taken;  // autosave file names given out in this pass
  prefs::Prefs no_backup = prefs;
  no_backup.backup = false;  // nothing of the user's is replaced in the autosave folder
  for (size_t i = 0; i < docs.size(); ++i) {
    editor::Doc& d = docs[i];
    if (!d.dirty || d.len() == 0) continue;
    // Opening converted it and nothing else changed it: nothing of the user's to keep yet.
    if (d.converted_at == d.revision) continue;
    if (d.path && paths::is_wav(*d.path)) {
      // In place, exactly what Save writes.
      Result<app::Written> r = app::write_doc(d, *d.path, prefs);
      if (r.ok()) {
        d.dirty = false;
        ++written;
        if (r->original) kept = app::saved_status(*r, d, *d.path);
      } else {
        failure = r.error();
      }
      continue;
    }
    // Same-stemmed documents get names of their own rather than overwriting
    // each other: "take.wav", "take (2).wav"…
    std::string stem = paths::stem(d.name);
    if (stem.empty()) stem = "Untitled";
    std::string name = stem + ".wav";
    for (int n = 2; taken.count(name); ++n) name = fmt::format("{} ({}).wav", stem, n);
    taken.insert(name);
    Result<app::Written> r = app::write_doc(d, (folder / name).string(), no_backup);
    if (r.ok())
      ++written;
    else
      failure = r.error();
  }

  // The session, once it holds a clip: in place when it has a file (which then
  // counts as saved), else aside under a fixed name.
  if (project.unsaved()) {
    const std::string target = project.path ? *project.path : (folder / "Untitled Session.sesx").string();
    if (project.path && prefs.backup) actions::backup_copy(*project.path, prefs.backup_keep, prefs.backup_max_mb);
    Status r = session::save(project, target);
    if (r.ok()) {
      if (project.path) project.saved_revision = project.revision;
      ++written;
    } else {
      failure = r.error();
    }
  }

  last_autosave = now;
  if (failure) {
    // The signature stays, so the next interval tries again.
    status = i18n::labelled(i18n::tr("Autosave failed"), *failure);
    return;
  }
  if (written > 0) status = kept ? *kept : fmt::format("{} ({})", i18n::tr("Autosaved"), written);
  autosave_sig = sig;
}
