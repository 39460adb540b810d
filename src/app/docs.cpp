// Document commands: opening, new documents, closing, saving and the export openers.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fileio.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/i18n.h"
#include "core/doc_file.h"
#include "core/media.h"
#include "base/progress.h"
#include "app/menus/dialog.h"
#include "platform/startup_trace.h"
#include "platform/paths.h"
#include "shell/actions.h"
#include "app/app.h"
#include "view/credits.h"

namespace fs = std::filesystem;

namespace {


constexpr const char* OPEN_EXTS[] = {"wav", "mp3", "flac", "ogg", "m4a", "aac", "aif", "aiff", "caf",
                                     "mka", "mp4", "m4v", "mov", "mxf", "mkv", "webm", "3gp"};

// The extension a name typed without one is given; none for a file of no fixed type.
std::string typed_extension(const app::PanelAsk& ask) {
  switch (ask.kind) {
    case app::PanelAsk::Kind::Open:
    case app::PanelAsk::Kind::Licences: return {};
    case app::PanelAsk::Kind::Picture: return "png";
    case app::PanelAsk::Kind::Transcript: return ask.ext;
    case app::PanelAsk::Kind::Save:
    case app::PanelAsk::Kind::SaveSelection:
    case app::PanelAsk::Kind::Trimmed: break;
  }
  return "wav";
}

platform::panels::Request save_request(std::string name) {
  platform::panels::Request r;
  r.kind = platform::panels::Kind::Save;
  r.name = std::move(name);
  r.filters = {{"WAV", {"wav"}}};
  return r;
}

// A long selection is copied and written behind the progress window, from the
// planes of its document, which stays as it is meanwhile. A stop or a failure
// leaves the file on disk as it was.
void save_long_selection(QuillonApp& a, const app::PanelAsk& ask, const std::string& path) {
  const std::optional<size_t> at = app::find_doc(a.docs, ask.doc);
  if (!at) return;
  editor::Doc& d = a.docs[*at];
  if (d.revision != ask.revision) {
    a.message(i18n::labelled(i18n::tr("Save failed"), i18n::tr("The sound has changed meanwhile")));
    return;
  }
  auto run = [src = editor::lend(d.buf), range = ask.range, path]() -> Status {
    audio::Buffer part;
    {
      progress::Stage stage(0, 0.2);
      part = editor::copy_of(src, range.first, range.second);
    }
    if (progress::stopped()) return err(progress::STOPPED);
    progress::Stage stage(0.2, 1);
    return audio::save_wav(part, path, false);
  };
  auto land = [path](QuillonApp& app) { app.status = i18n::labelled(i18n::tr("Saved"), paths::shown(path)); };
  a.start_work(std::string(i18n::tr("Save")), std::move(run), std::move(land));
  if (!a.long_work.work) return;
  a.long_work.work->lent = d.id;
  a.long_work.work->failed = [](QuillonApp& app, const std::string& why) {
    app.message(i18n::labelled(i18n::tr("Save failed"), why));
  };
}

}  // namespace

// ---------------------------------------------------------------- panels

void QuillonApp::poll_panels() {
  const bool zenity = asks.panels.backend() == platform::panels::Backend::Zenity;
  if (std::optional<platform::panels::Answer> a = asks.panels.poll()) {
    if (zenity) asks.zenity_closed_at = host.clock();
    panel_answer(*a);
  }
}

bool QuillonApp::ask_panel(platform::panels::Request r, PanelThen then) {
  if (!asks.panels.start(std::move(r))) return false;
  asks.then = std::move(then);
  return true;
}

bool QuillonApp::ask_file(platform::panels::Request r) {
  return ask_panel(std::move(r), [](QuillonApp& app, const platform::panels::Answer& a) { app.file_answer(a); });
}

void QuillonApp::panel_answer(const platform::panels::Answer& answer) {
  // Taken out first: the continuation may start the next panel.
  PanelThen then = std::move(asks.then);
  asks.then = nullptr;
  if (then) then(*this, answer);
}

void QuillonApp::file_answer(const platform::panels::Answer& answer) {
  if (!asks.panel_ask) return;
  app::PanelAsk ask = std::move(*asks.panel_ask);
  asks.panel_ask.reset();
  // A close waiting for this save stops with it.
  auto give_up = [&] {
    if (ask.closing) documents.close_queue.clear();
  };
  std::string path;
  if (ask.dest) {
    // The answer to whether the file named with its extension may be replaced.
    if (answer.cancelled || answer.button != 0) return give_up();
    path = *ask.dest;
  } else {
    if (answer.cancelled || answer.paths.empty()) return give_up();
    if (ask.kind == app::PanelAsk::Kind::Open) {
      open_paths(answer.paths);
      return;
    }
    path = answer.paths[0];
    const std::string ext = typed_extension(ask);
    if (!ext.empty() && fs::path(path).extension().empty()) {
      path += "." + ext;
      // The panel asked about the name as typed, not about this one.
      std::error_code ec;
      if (fs::exists(fs::symlink_status(path, ec))) {
        ask.dest = path;
        if (ask_file(app::replace_question(path)))
          asks.panel_ask = std::move(ask);
        else
          give_up();
        return;
      }
    }
  }
  // A failed write is said, so nobody believes the file was saved.
  auto saved = [&](const Status& s) {
    if (s.ok())
      status = i18n::labelled(i18n::tr("Saved"), paths::shown(path));
    else
      message(i18n::labelled(i18n::tr("Save failed"), s.error()));
  };
  switch (ask.kind) {
    case app::PanelAsk::Kind::Open: break;
    case app::PanelAsk::Kind::Save: {
      const std::optional<size_t> at = app::find_doc(docs, ask.doc);
      if (!at) return give_up();
      save_to(*at, path, ask.closing);
      break;
    }
    case app::PanelAsk::Kind::SaveSelection:
      if (held_by_open_doc(path)) break;
      if (ask.part)
        saved(audio::save_wav(*ask.part, path, false));
      else
        save_long_selection(*this, ask, path);
      break;
    case app::PanelAsk::Kind::Licences: saved(credits::save(path)); break;
    case app::PanelAsk::Kind::Picture:
      if (Status s = pngfile::write_rgba(path, *ask.picture); s)
        status = i18n::labelled(i18n::tr("Picture saved"), path);
      else
        message(i18n::labelled(i18n::tr("Could not save the picture"), s.error()));
      break;
    case app::PanelAsk::Kind::Trimmed:
      if (held_by_open_doc(path)) break;
      write_trimmed(path, std::move(*ask.part)); break;
    case app::PanelAsk::Kind::Transcript: write_transcript(path, ask.text); break;
  }
}

namespace app {

platform::panels::Request replace_question(const std::string& path) {
  platform::panels::Request r;
  r.kind = platform::panels::Kind::Message;
  r.title = i18n::tr("Replace the file?");
  r.text = fmt::format("{}\n{}", path, i18n::tr("already exists. Replace it?"));
  r.buttons = {std::string(i18n::tr("Yes")), std::string(i18n::tr("No"))};
  return r;
}

}  // namespace app

// ---------------------------------------------------------------- opening

void QuillonApp::open_files() {
  platform::panels::Request r;
  r.kind = platform::panels::Kind::OpenMany;
  r.filters = app::open_filters();
  if (ask_file(std::move(r))) asks.panel_ask.emplace().kind = app::PanelAsk::Kind::Open;
}

namespace app {

std::optional<audio::Target> open_target(const prefs::Prefs& p) {
  if (!p.convert_opened) return std::nullopt;
  return audio::Target{size_t(p.new_channels), p.new_rate};
}

std::pair<audio::Buffer, bool> adopt(audio::Buffer sound, const prefs::Prefs& p) {
  const std::optional<audio::Target> to = open_target(p);
  if (!to || !to->changes(sound.channels(), sound.rate)) return {std::move(sound), false};
  audio::Buffer out = sound.conform(to->chans_for(sound.channels()), to->rate);
  return {std::move(out), true};
}

Result<editor::Doc> read_doc(const std::string& path, const prefs::Prefs& p) {
  const std::optional<audio::Target> to = open_target(p);
  return editor::doc_from_file(path, editor::Opening{to ? &*to : nullptr, p.new_bits});
}

}  // namespace app

std::pair<audio::Buffer, bool> QuillonApp::adopt_opened(audio::Buffer sound) const {
  return app::adopt(std::move(sound), prefs);
}

bool QuillonApp::select_open(const std::string& path) {
  const std::optional<size_t> at = app::find_doc_of(docs, path);
  if (!at) return false;
  // One document per file: a second one would be saved over the first's edits.
  cur = *at;
  status = i18n::labelled(i18n::tr("Already open"), docs[*at].name);
  return true;
}

void QuillonApp::open_path(const std::string& path) {
  if (open_sessions_in({path}).empty()) return;  // a session file opens as a session
  if (select_open(path)) return;
  if (media::is_video(path)) {
    open_video(path, false);
    return;
  }
  Result<editor::Doc> d = app::read_doc(path, prefs);
  if (!d.ok()) {
    message(d.error());
    return;
  }
  docs.push_back(std::move(*d));
  cur = docs.size() - 1;
  doc_status(docs.back(), i18n::labelled(i18n::tr("Opened"), paths::shown(path)));
}

void QuillonApp::open_paths(std::vector<std::string> paths) {
  paths = open_sessions_in(std::move(paths));
  std::vector<std::string> sounds;
  for (std::string& p : paths) {
    if (p.empty() || select_open(p)) continue;
    // The same file given twice opens once.
    if (std::any_of(sounds.begin(), sounds.end(), [&](const std::string& q) { return fileio::same_file(p, q); }))
      continue;
    if (media::is_video(p))
      open_video(p, false);  // its own window picks the tracks first
    else
      sounds.push_back(std::move(p));
  }
  if (sounds.empty()) return;
  if (long_work.work) {
    status = i18n::tr("Wait for the running task to finish");
    return;
  }
  // Read behind the progress window, one stage of the bar per file.
  struct Read {
    std::string path;
    std::optional<editor::Doc> doc;
    std::string error;
  };
  auto out = std::make_shared<std::vector<Read>>();
  auto run = [out, sounds, p = prefs]() -> Status {
    for (size_t i = 0; i < sounds.size(); ++i) {
      const progress::Stage one(double(i) / double(sounds.size()), double(i + 1) / double(sounds.size()));
      Result<editor::Doc> d = app::read_doc(sounds[i], p);
      if (!d.ok() && d.error() == progress::STOPPED) return d.take_err();
      out->push_back(d.ok() ? Read{sounds[i], std::move(*d), {}} : Read{sounds[i], std::nullopt, d.error()});
    }
    return {};
  };
  auto land = [out](QuillonApp& a) {
    std::vector<std::string> errors;
    for (Read& r : *out) {
      if (!r.doc) {
        errors.push_back(std::move(r.error));
        continue;
      }
      if (a.select_open(r.path)) continue;  // opened meanwhile
      a.docs.push_back(std::move(*r.doc));
      a.cur = a.docs.size() - 1;
      a.doc_status(a.docs.back(), i18n::labelled(i18n::tr("Opened"), paths::shown(r.path)));
    }
    if (!errors.empty()) a.message(fmt::format("{}", fmt::join(errors, "\n\n")));
    // The frame after this one shows what was opened: the end of an opening, for its timing.
    platform::startup_trace::mark_with_frame("opened");
  };
  const std::string title = sounds.size() == 1
                                ? fmt::format("{} “{}”", i18n::tr("Opening"), paths::file_name(sounds[0]))
                                : fmt::format("{} {} {}", i18n::tr("Opening"), sounds.size(), i18n::tr("files"));
  start_work(title, std::move(run), std::move(land));
}

void QuillonApp::change_format(size_t index, uint32_t rate, uint16_t bits) {
  if (index >= docs.size()) return;
  const editor::Doc& d = docs[index];
  if (rate == d.buf.rate && bits == d.bits) return;
  // Made on the work thread from the sound as it is; it replaces the sound as
  // one undo step unless the sound changed meanwhile.
  auto make = [rate, bits](const editor::Lent& src) -> Result<audio::Buffer> {
    audio::Buffer copy = editor::copy_of(src);
    if (progress::stopped()) return err(progress::STOPPED);
    return editor::formatted(std::move(copy), rate, bits);
  };
  auto take = [rate, bits](QuillonApp& a, editor::Doc& doc, audio::Buffer made, wave::Peaks pk) {
    const uint32_t was = doc.buf.rate;
    doc.adopt_format(std::move(made), rate, bits, std::move(pk));
    if (rate != was) editor::follow_rate(a.view_of(doc), was, rate);
    a.status = fmt::format("{}{}{} · {}-bit", i18n::tr("Format changed"), i18n::colon(), menus::rate_text(rate), bits);
  };
  start_remake(docs[index], std::string(i18n::tr("Change Audio Format")), std::move(make), std::move(take));
}

void QuillonApp::convert_channels(size_t index, size_t channels) {
  if (index >= docs.size() || long_work.work) return;
  editor::Doc& d = docs[index];
  const uint32_t rate = d.buf.rate;
  auto make = [channels, rate](const editor::Lent& src) -> Result<audio::Buffer> {
    // The planes the result needs are copied; conform reads no others.
    audio::Buffer part;
    part.rate = src.rate;
    const editor::Lent few{src.chans, std::min(src.count, channels == 1 ? src.count : size_t(2)), src.rate};
    part = editor::copy_of(few);
    if (progress::stopped()) return err(progress::STOPPED);
    return part.conform(channels, rate);
  };
  auto take = [](QuillonApp& a, editor::Doc& doc, audio::Buffer made, wave::Peaks pk) {
    const uint32_t was = doc.buf.rate;
    doc.adopt_converted(std::move(made), std::move(pk));
    editor::follow_rate(a.view_of(doc), was, doc.buf.rate);
  };
  start_remake(d, std::string(i18n::tr("Convert")), std::move(make), std::move(take));
}

// ---------------------------------------------------------------- new documents

void QuillonApp::new_doc() {
  ++documents.untitled_count;
  audio::Buffer b;
  b.rate = prefs.new_rate;
  b.chans.assign(2, audio::Plane{});
  editor::Doc d(fmt::format("{} {}", i18n::tr("Untitled"), documents.untitled_count), std::move(b));
  d.bits = prefs.new_bits;
  docs.push_back(std::move(d));
  cur = docs.size() - 1;
  stop();
  sessions.multitrack = false;
}

void QuillonApp::paste_new() {
  if (!documents.clipboard) return;
  ++documents.untitled_count;
  editor::Doc d(fmt::format("{} {}", i18n::tr("Untitled"), documents.untitled_count), *documents.clipboard);
  d.dirty = true;
  docs.push_back(std::move(d));
  cur = docs.size() - 1;
  stop();
  sessions.multitrack = false;
}

void QuillonApp::duplicate_doc() {
  const editor::Doc* c = current();
  if (!c) return;
  editor::Doc d(paths::stem(c->name) + " copy", c->buf);
  d.bits = c->bits;  // a copy saves at the resolution of its original
  d.int32 = c->int32;
  d.dirty = true;
  docs.push_back(std::move(d));
  cur = docs.size() - 1;
}

size_t QuillonApp::new_file_doc(std::string name, audio::Buffer sound) {
  if (sound.rate != prefs.new_rate) sound = sound.conform(sound.channels(), prefs.new_rate);
  editor::Doc d(std::move(name), std::move(sound));
  d.bits = prefs.new_bits;
  d.dirty = true;
  docs.push_back(std::move(d));
  return docs.size() - 1;
}

void QuillonApp::close_doc() {
  if (cur >= docs.size()) return;
  // Work reading its sound ends first; the document stays until it has.
  if (lent(docs[cur])) {
    stop_work();
    status = i18n::tr("Wait for the running task to finish");
    return;
  }
  if (playback.playing == app::Playing::Editor) stop();
  if (playback.playing_doc > cur && playback.playing_doc < docs.size()) --playback.playing_doc;
  if (playback.played_frames.doc == docs[cur].id) playback.played_frames = {};
  documents.doc_views.erase(docs[cur].id);
  docs.erase(docs.begin() + std::ptrdiff_t(cur));
  cur = docs.empty() ? 0 : std::min(cur, docs.size() - 1);
}

// ---------------------------------------------------------------- saving

namespace app {

std::vector<platform::panels::Filter> open_filters() {
  return {{std::string(i18n::tr("Audio and video files")), {std::begin(OPEN_EXTS), std::end(OPEN_EXTS)}},
          {"All files", {"*"}},
          {"Audition / Quillon session", {"sesx"}}};
}

namespace {

// Whether writing `d` over a file holding `f` loses rate, resolution or channels
// (64-bit floats are more than any document saves).
bool lowers(const SaveSource& d, const media::Format& f) {
  return d.sound.rate < f.rate || d.sound.count < f.channels || d.bits < audio::save_bits(f.depth) ||
         (f.depth.float_ && f.depth.bits > 32);
}

}  // namespace

SaveSource save_source(const editor::Doc& d) {
  return {editor::lend(d.buf), d.save_sample(), d.bits, media::WavMeta{d.beats, d.tempo, d.timecode, d.beats_per_bar, d.cues},
          d.wav_keep, d.path};
}

Result<Written> write_doc(const editor::Doc& d, const std::string& path, const prefs::Prefs& p) {
  return write_doc(save_source(d), path, p);
}

namespace {

// The document's own file written at a lower format loses what it held: it is
// kept in the backups folder whatever the backup setting, or not written over.
bool lowers_own(const SaveSource& d, const std::string& path) {
  if (!d.own || *d.own != path) return false;
  const std::optional<media::Format> on_disk = media::probe(path);
  return on_disk && lowers(d, *on_disk);
}

uint64_t size_on_disk(const std::string& path) {
  std::error_code ec;
  const uint64_t n = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
  return ec ? 0 : n;
}

}  // namespace

uint64_t copy_bytes(const SaveSource& d, const std::string& path, const prefs::Prefs& p) {
  return p.backup || lowers_own(d, path) ? size_on_disk(path) : 0;
}

Result<Written> write_doc(const SaveSource& d, const std::string& path, const prefs::Prefs& p,
                          editor::Reading* lent) {
  // Where the samples lie, noted while the planes are held: past this, only
  // the samples are read.
  Result<audio::Conformed> in = err(progress::STOPPED);
  if (const editor::Reading::Hold h(lent); h) in = audio::view_of(d.sound.chans, d.sound.count, d.sound.rate);
  QTRY(in);
  const bool lowering = lowers_own(d, path);
  std::optional<fs::path> kept;
  // Behind a progress bar, the copy and the writing share it by their bytes.
  const double copying = double(p.backup || lowering ? size_on_disk(path) : 0);
  const double writing = double(in->len()) * double(in->channels()) * (audio::wav_bits(d.sample) / 8.0);
  const double share = copying + writing > 0 ? copying / (copying + writing) : 0;
  if (p.backup || lowering) {
    // The original goes apart from the dated copies, where no trimming reaches it.
    progress::Stage stage(0, share);
    kept = lowering ? actions::keep_original(path) : actions::backup_copy(path, p.backup_keep, p.backup_max_mb);
  }
  // A stop during the copy leaves the file on disk as it was.
  if (progress::stopped()) return err(progress::STOPPED);
  if (lowering && !kept)
    return err(fmt::format("{} {}", i18n::tr("The original could not be kept in the backups folder:"),
                           actions::originals_folder(path).string()));
  // Samples and chunks go into one temporary file that replaces the destination
  // only when complete: a failure or a stop leaves the file on disk as it was.
  progress::Stage stage(share, 1);
  Result<media::MetaOutcome> r =
      media::save_wav(*in, path, d.sample, d.meta, int64_t(std::time(nullptr)), d.keep.get(), lent);
  if (!r.ok()) return r.take_err();
  Written w{*r, std::nullopt};
  if (lowering) w.original = kept->string();
  return w;
}

std::string saved_status(const Written& w, const editor::Doc& d, const std::string& path) {
  if (w.original) {
    const std::string format = fmt::format("{} {}-bit", menus::rate_text(d.buf.rate), d.bits);
    const char* semi = i18n::LANG.load() == i18n::Lang::Fr ? "\u00a0; " : "; ";
    return fmt::format("{} {}{}{} {}", i18n::tr("Saved at"), format, semi, i18n::tr("the original is kept in"),
                       paths::shown(*w.original));
  }
  if (w.meta == media::MetaOutcome::LeftOut) return std::string(i18n::tr(media::SAVED_WITHOUT_MARKERS));
  return i18n::labelled(i18n::tr("Saved"), paths::shown(path));
}

}  // namespace app

namespace {

// A save's end on the interface thread: the document takes its new file, or the
// failure is said (the status line too: a dialog coming back over the message,
// the quit question, must not leave "Saved" or "Ready" there).
bool take_saved(QuillonApp& a, editor::Doc& d, const Result<app::Written>& r, const std::string& path) {
  if (!r.ok()) {
    a.status = i18n::labelled(i18n::tr("Save failed"), r.error());
    a.message(a.status);
    return false;
  }
  d.path = path;
  d.name = paths::file_name(path);
  d.dirty = false;
  a.status = app::saved_status(*r, d, path);
  return true;
}

}  // namespace

bool QuillonApp::held_by_open_doc(const std::string& path, uint64_t other_than) {
  const std::optional<size_t> other = app::find_doc_of(docs, path, other_than);
  if (!other) return false;
  message(fmt::format("{}\n{} “{}”. {}", paths::shown(path), i18n::tr("This file is open as another document:"),
                      docs[*other].name, i18n::tr("Close it first, or save under another name.")));
  return true;
}

bool QuillonApp::save_to(size_t index, const std::string& path, bool closing) {
  editor::Doc& d = docs[index];
  // What follows the save when it was asked for by a close.
  auto then = [closing, id = d.id](QuillonApp& a, bool ok) {
    if (!closing) return;
    const std::optional<size_t> at = app::find_doc(a.docs, id);
    if (ok && at)
      a.close_saved(*at);
    else
      a.documents.close_queue.clear();
  };
  // A file held by another open document is that document's to save.
  if (held_by_open_doc(path, d.id)) {
    then(*this, false);
    return false;
  }
  // A short sound is written at once; a long one, or one whose save first
  // copies a long file to the backups folder, behind the progress window, from
  // its planes where they are. A stop or a failure leaves the file on disk as
  // it was and the document unsaved.
  const bool quick = d.buf.bytes() <= long_work.land_bytes && app::copy_bytes(app::save_source(d), path, prefs) <= long_work.land_bytes;
  if (quick || long_work.work) {
    if (long_work.work) {
      status = i18n::tr("Wait for the running task to finish");
      then(*this, false);
      return false;
    }
    const bool ok = take_saved(*this, d, app::write_doc(d, path, prefs), path);
    then(*this, ok);
    return ok;
  }
  auto out = std::make_shared<std::optional<Result<app::Written>>>();
  auto run = [out, src = app::save_source(d), path, p = prefs]() -> Status {
    Result<app::Written> r = app::write_doc(src, path, p);
    if (!r.ok()) return r.take_err();
    out->emplace(std::move(r));
    return {};
  };
  auto land = [out, path, id = d.id](QuillonApp& a) {
    const std::optional<size_t> at = app::find_doc(a.docs, id);
    if (at && *out) take_saved(a, a.docs[*at], **out, path);
  };
  start_work(std::string(i18n::tr("Save")), std::move(run), std::move(land), std::move(then));
  if (!long_work.work) return false;
  long_work.work->lent = d.id;
  long_work.work->failed = [path, id = d.id](QuillonApp& a, const std::string& why) {
    const std::optional<size_t> at = app::find_doc(a.docs, id);
    if (at) take_saved(a, a.docs[*at], err(why), path);
  };
  return false;
}

void QuillonApp::save(bool as) {
  if (current()) save_doc(cur, as, false);
}

void QuillonApp::save_doc(size_t index, bool as, bool closing) {
  if (index >= docs.size()) return;
  const editor::Doc& d = docs[index];
  if (!as && d.path && paths::is_wav(*d.path)) {
    save_to(index, *d.path, closing);
    return;
  }
  const std::string stem = paths::stem(d.name);
  platform::panels::Request r = save_request((stem.empty() ? std::string("sound") : stem) + ".wav");
  if (ask_file(std::move(r))) {
    app::PanelAsk& ask = asks.panel_ask.emplace();
    ask.kind = app::PanelAsk::Kind::Save;
    ask.doc = d.id;
    ask.closing = closing;
  } else if (closing) {
    documents.close_queue.clear();
  }
}

void QuillonApp::save_selection() {
  const editor::Doc* d = current();
  if (!d || !d->selection()) return;
  const auto [a, b] = *d->selection();
  const size_t lo = std::min(a, d->len()), hi = std::min(b, d->len());
  platform::panels::Request r = save_request("selection.wav");
  if (!ask_file(std::move(r))) return;
  app::PanelAsk& ask = asks.panel_ask.emplace();
  ask.kind = app::PanelAsk::Kind::SaveSelection;
  if ((hi - lo) * d->buf.chans.size() * sizeof(float) <= long_work.land_bytes) {
    ask.part = d->buf.slice(lo, hi);
    return;
  }
  ask.doc = d->id;
  ask.range = {lo, hi};
  ask.revision = d->revision;
}

// ---------------------------------------------------------------- export openers

namespace app {

std::optional<std::string> default_export_dir(std::optional<std::string> dir) {
  if (dir) return dir;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  std::error_code ec;
  const fs::path music = platform::paths::music_dir();
  if (fs::is_directory(music, ec)) return music.string();
  return std::string(home);
}

audio::Buffer frames_to_buffer(const engine::Frames& frames, uint32_t rate) {
  audio::Buffer b;
  b.rate = rate;
  b.chans.assign(2, audio::Plane(frames.size()));
  for (size_t i = 0; i < frames.size(); ++i) {
    b.chans[0][i] = frames[i][0];
    b.chans[1][i] = frames[i][1];
  }
  return b;
}

}  // namespace app

void QuillonApp::export_doc(size_t index) {
  if (index >= docs.size()) return;
  const editor::Doc& d = docs[index];
  const std::string stem = paths::stem(d.name);
  exports.name = stem.empty() ? "sound" : stem;
  std::optional<std::string> folder;
  std::error_code ec;
  if (d.path) {
    // A file opened by a relative path lies in the folder the program started in.
    const fs::path parent = fs::absolute(fs::path(*d.path), ec).parent_path();
    if (!ec && !parent.empty() && fs::is_directory(parent, ec)) folder = parent.string();
  }
  exports.dir = app::default_export_dir(folder);
  if (d.len() == 0) return;
  set_dialog(app::Dialog{app::dlg::Export{exports.settings, d.id, false}});
}

namespace {

void export_session(QuillonApp& a, size_t target) {
  if (a.project.length() == 0) {
    a.message("The multitrack project is empty.");
    return;
  }
  std::optional<std::string> folder;
  std::string stem;
  if (a.project.path) {
    std::error_code ec;
    const fs::path p = fs::absolute(fs::path(*a.project.path), ec);
    if (!ec) folder = p.parent_path().string();
    stem = paths::stem(p.filename().string());
  }
  if (target == 0)
    a.exports.name = stem.empty() ? "mix" : stem + " mix";
  else
    a.exports.name.clear();
  a.exports.dir = app::default_export_dir(folder);
  a.set_dialog(app::Dialog{app::dlg::Export{a.exports.settings, target, true}});
}

}  // namespace

void QuillonApp::export_mix() { export_session(*this, 0); }
void QuillonApp::export_tracks() { export_session(*this, 1); }
