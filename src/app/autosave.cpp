// Autosave: changed documents are written at the chosen interval, or shortly after
// every change. WAV files on disk, and a session with a file of our own, are saved
// in place exactly as Save writes them; everything else goes to the autosave
// folder and stays unsaved. A pass with long sounds to write runs on a thread of its own,
// silently: the documents stay in use, and an edit of one takes its sound back
// (its write stops; the next pass writes it again).
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/i18n.h"
#include "base/paths.h"
#include "base/progress.h"
#include "multitrack/session.h"
#include "platform/background.h"
#include "platform/wake.h"
#include "shell/actions.h"
#include "app/app.h"

namespace fs = std::filesystem;

namespace {

// One file of a pass: a document's sound, or the session.
struct Item {
  uint64_t doc = 0;        // the document's id; 0: the session
  uint64_t revision = 0;   // the document's or the session's when the pass began
  uint64_t identity = 0;   // the session's
  bool own = false;        // in place: a success counts as saved
  std::string target;
  prefs::Prefs prefs;
  std::optional<app::SaveSource> src;                     // a document
  std::shared_ptr<editor::Reading> reading;              // its planes, lent while written in the background
  std::shared_ptr<const multitrack::Project> session;    // the session as it was, sharing its sounds
  std::optional<Result<app::Written>> out;
  multitrack::FileMark mark;  // of the session file written
};

// Writes one item; any thread. In the background a document's planes are held
// only while a block of them is copied out, so an edit never waits for the
// disk; its write stops as soon as the document wants them back.
void write_item(Item& it) {
  if (it.session) {
    if (it.own && it.prefs.backup) actions::backup_copy(it.target, it.prefs.backup_keep, it.prefs.backup_max_mb);
    Status s = session::save(*it.session, it.target, &it.mark);
    it.out = s ? Result<app::Written>(app::Written{}) : Result<app::Written>(s.take_err());
    return;
  }
  if (!it.reading) {
    it.out = app::write_doc(*it.src, it.target, it.prefs);
    return;
  }
  editor::Reading& r = *it.reading;
  progress::Scope scope([&r](double) { return !r.wanted(); });
  it.out = app::write_doc(*it.src, it.target, it.prefs, &r);
}

// Bytes a pass writes or copies, to choose between now and the background.
size_t item_bytes(const Item& it) {
  if (it.session) return multitrack::sound_bytes(*it.session);
  const editor::Lent& s = it.src->sound;
  return s.len() * s.count * sizeof(float) + app::copy_bytes(*it.src, it.target, it.prefs);
}

}  // namespace

// A pass running in the background: its items, and when they are all written.
struct QuillonApp::AutosaveRun {
  std::vector<Item> items;
  uint64_t sig = 0;
  std::mutex mu;
  bool done = false;
};

namespace {

// One document's or session's part of the signature, from an identity never
// given out twice and its revision.
uint64_t sig_part(uint64_t identity, uint64_t revision) {
  uint64_t h = identity * 0x9E3779B97F4A7C15ull ^ (revision + 0x632BE59BD9B4E019ull);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}

}  // namespace

// Revisions start again at 0 in every document and session opened: a plain sum of
// them could give back the last autosave's signature after a change, which would
// then not be written.
uint64_t QuillonApp::change_sig() const {
  uint64_t sig = sig_part(~project.identity, project.revision);
  for (const editor::Doc& d : docs) sig += sig_part(d.id, d.revision);
  return sig;
}

void QuillonApp::autosave(bool pointer_down) {
  if (autosaves.autosave_run && !poll_autosave(false)) return;  // one pass at a time
  const uint64_t sig = change_sig();
  if (sig == autosaves.autosave_sig || prefs.autosave == prefs::Autosave::Off || speech.job || long_work.work) return;
  const auto now = host.clock();
  const auto elapsed = now - autosaves.last_autosave;
  using std::chrono::duration_cast;
  if (prefs.autosave == prefs::Autosave::EveryAction) {
    if (pointer_down || duration_cast<std::chrono::milliseconds>(elapsed).count() <= 800) return;
  } else {
    const int64_t need = prefs.autosave == prefs::Autosave::Min1 ? 60 : prefs.autosave == prefs::Autosave::Min5 ? 300 : 600;
    if (duration_cast<std::chrono::seconds>(elapsed).count() < need) return;
  }
  autosaves.last_autosave = now;

  const fs::path folder = actions::autosave_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);

  auto run = std::make_shared<AutosaveRun>();
  run->sig = sig;
  std::set<std::string> taken;  // autosave file names given out in this pass
  prefs::Prefs no_backup = prefs;
  no_backup.backup = false;  // nothing of the user's is replaced in the autosave folder
  for (const editor::Doc& d : docs) {
    if (!d.dirty || d.len() == 0) continue;
    // Opening converted it and nothing else changed it: nothing of the user's to keep yet.
    if (d.converted_at == d.revision) continue;
    Item it;
    it.doc = d.id;
    it.revision = d.revision;
    it.src = app::save_source(d);
    // In place only from the one document that holds the file.
    if (d.path && paths::is_wav(*d.path) && !app::find_doc_of(docs, *d.path, d.id)) {
      // In place, exactly what Save writes.
      it.own = true;
      it.target = *d.path;
      it.prefs = prefs;
    } else {
      // Same-stemmed documents get names of their own rather than overwriting
      // each other: "take.wav", "take (2).wav"…
      std::string stem = paths::stem(d.name);
      if (stem.empty()) stem = "Untitled";
      std::string name = stem + ".wav";
      for (int n = 2; taken.count(name); ++n) name = fmt::format("{} ({}).wav", stem, n);
      taken.insert(name);
      it.target = (folder / name).string();
      it.prefs = no_backup;
    }
    run->items.push_back(std::move(it));
  }

  // The session, once it holds a clip: in place when its file is one this
  // program wrote and nothing has changed since (it then counts as saved), else
  // aside under a fixed name. A file of anyone else's, or one holding more than
  // a save writes back, is replaced only by the user's own Save. Its sounds
  // never change, so the copy written shares them; its history is not written.
  if (project.unsaved()) {
    Item it;
    it.revision = project.revision;
    it.identity = project.identity;
    it.own = project.path && !project.foreign && project.own_file &&
             session::mark_of_file(*project.path) == project.own_file;
    it.target = it.own ? *project.path : (folder / "Untitled Session.sesx").string();
    it.prefs = prefs;
    it.session = multitrack::copy_to_save(project);
    run->items.push_back(std::move(it));
  }

  size_t bytes = 0;
  for (const Item& it : run->items) bytes += item_bytes(it);
  if (bytes <= long_work.land_bytes) {
    for (Item& it : run->items) write_item(it);
    run->done = true;
    autosaves.autosave_run = std::move(run);
    poll_autosave(true);
    return;
  }
  // Long sounds: the documents lend their planes to the writer meanwhile.
  for (Item& it : run->items) {
    if (!it.doc) continue;
    const std::optional<size_t> at = app::find_doc(docs, it.doc);
    it.reading = std::make_shared<editor::Reading>();
    docs[*at].lend_to(it.reading);
  }
  autosaves.autosave_run = run;
  platform::background::spawn([run] {
    for (Item& it : run->items) write_item(it);
    std::lock_guard lk(run->mu);
    run->done = true;
  });
}

bool QuillonApp::poll_autosave(bool wait) {
  if (!autosaves.autosave_run) return false;
  for (int tries = 0;; ++tries) {
    {
      std::lock_guard lk(autosaves.autosave_run->mu);
      if (autosaves.autosave_run->done) break;
    }
    // A test waits for the writer; the window never does.
    if (!wait || tries > 600000) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  std::shared_ptr<AutosaveRun> run = std::move(autosaves.autosave_run);
  autosaves.autosave_run.reset();
  size_t written = 0;
  std::optional<std::string> failure;
  std::optional<std::string> kept;  // the status of a save that kept the original
  bool stopped = false;
  for (Item& it : run->items) {
    const std::optional<size_t> at = it.doc ? app::find_doc(docs, it.doc) : std::nullopt;
    if (at && docs[*at].read_by.r == it.reading) docs[*at].take_back();  // the writer is done with it
    const Result<app::Written>& r = *it.out;
    if (!r.ok()) {
      // A document edited meanwhile is written by the next pass.
      if (r.error() == progress::STOPPED)
        stopped = true;
      else
        failure = r.error();
      continue;
    }
    ++written;
    if (!it.own) continue;
    if (!it.doc) {
      if (project.identity != it.identity || project.path != it.target) continue;
      project.own_file = it.mark;  // what the file now holds, changed since or not
      if (project.revision == it.revision) project.saved_revision = it.revision;
      continue;
    }
    if (!at) continue;
    editor::Doc& d = docs[*at];
    if (d.revision == it.revision) d.dirty = false;
    if (r->original) kept = app::saved_status(*r, d, it.target);
  }
  if (failure) {
    // The signature stays, so the next interval tries again.
    status = i18n::labelled(i18n::tr("Autosave failed"), *failure);
    return true;
  }
  if (written > 0) status = kept ? *kept : fmt::format("{} ({})", i18n::tr("Autosaved"), written);
  if (!stopped) autosaves.autosave_sig = run->sig;
  return true;
}
