// The session as a whole: new, open and save, with the save question before an
// unsaved session is replaced.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include "base/i18n.h"
#include "base/progress.h"
#include "base/paths.h"
#include "multitrack/session.h"
#include "shell/actions.h"
#include "app/app.h"

namespace fs = std::filesystem;

namespace {

using Then = app::SessionStep::Then;

// The destination with the extension "sesx" exactly, replaced or added.
std::string sesx_path(const std::string& chosen) {
  fs::path p(chosen);
  if (p.extension() != ".sesx") p.replace_extension(".sesx");
  return p.string();
}

void fresh_session(QuillonApp& a) {
  a.stop();
  a.project = multitrack::Project::empty(a.prefs.session_rate, uint16_t(a.prefs.session_channels), a.prefs.session_bits);
  a.sessions.timeline_view = {};
  a.project.add_track("Track 1");
  a.project.add_track("Track 2");
  a.sessions.multitrack = true;
  a.status = i18n::tr("New session");
}

void load_session(QuillonApp& a, const std::string& path);

void ask_open(QuillonApp& a) {
  platform::panels::Request r;
  r.kind = platform::panels::Kind::Open;
  r.filters = {{"Audition / Quillon session", {"sesx"}}};
  a.ask_panel(std::move(r), [](QuillonApp& app, const platform::panels::Answer& ans) {
    if (!ans.cancelled && !ans.paths.empty()) load_session(app, ans.paths.front());
  });
}

void load_session(QuillonApp& a, const std::string& path) {
  Result<session::Opened> o = session::load(path, 44100);
  if (!o) {
    a.message(o.error());
    return;
  }
  a.stop();
  a.project = std::move(o->project);
  a.sessions.timeline_view = {};
  a.sessions.multitrack = true;
  a.status = fmt::format("{} {}", i18n::tr("Session opened:"), path);
  std::string text;
  if (!o->missing.empty()) {
    std::string names;
    for (const std::string& n : o->missing) names += (names.empty() ? "" : "\n") + n;
    text = fmt::format("{}\n{}", i18n::tr("These audio files were not found:"), names);
  }
  // Clips that do not play as the other program played them, named under what they lost.
  for (const auto& [clips, lost] : {std::pair{&o->unstretched, "Opened without their time stretch:"},
                                    std::pair{&o->unlooped, "Opened without their loop:"}}) {
    if (clips->empty()) continue;
    std::string names;
    for (const std::string& n : *clips) names += (names.empty() ? "" : ", ") + n;
    text += fmt::format("{}{} {}", text.empty() ? "" : "\n\n", i18n::tr(lost), names);
  }
  if (!text.empty()) a.message(text);
}

// What was waiting for the session to be saved or given up.
void go_on(QuillonApp& a) {
  const Then t = a.sessions.session_step.then;
  a.sessions.session_step.then = Then::Nothing;
  if (t == Then::New) fresh_session(a);
  if (t == Then::Open) ask_open(a);
  if (t == Then::Stems) a.stems_session();
  if (t == Then::OpenFile) load_session(a, std::exchange(a.sessions.session_step.open, {}));
}

// Replacing an unsaved session first asks whether to save it.
void replace_session(QuillonApp& a, Then then) {
  if (!a.project.unsaved()) {
    a.sessions.session_step.then = then;
    go_on(a);
    return;
  }
  platform::panels::Request r;
  r.kind = platform::panels::Kind::Message;
  r.title = "Quillon";
  r.text = i18n::tr("Do you want to save the changes to this session?");
  r.buttons = {std::string(i18n::tr("Save")), std::string(i18n::tr("Don't Save")), std::string(i18n::tr("Cancel"))};
  auto answered = [](QuillonApp& app, const platform::panels::Answer& ans) {
    if (ans.cancelled || ans.button < 0 || ans.button == 2) {
      app.sessions.session_step.then = Then::Nothing;
    } else if (ans.button == 1) {
      go_on(app);
    } else {
      app.save_session(false);  // goes on once the session is written
    }
  };
  if (a.ask_panel(std::move(r), answered)) a.sessions.session_step.then = then;
}

void session_failed(QuillonApp& a, const std::string& why) {
  a.sessions.session_step.then = Then::Nothing;
  a.message(fmt::format("{} {}", i18n::tr("Could not save the session:"), why));
}

// The session at `revision` is in `dest`: what follows.
void session_written(QuillonApp& a, const std::string& dest, bool as, uint64_t revision,
                     const multitrack::FileMark& mark) {
  a.status = i18n::labelled(i18n::tr("Session saved"), dest);
  // Saved by Quit's Save All, the window is about to close: the note would only
  // take the question's place and keep it open.
  const app::dlg::Quit* quitting = a.dialog ? std::get_if<app::dlg::Quit>(&*a.dialog) : nullptr;
  if ((!a.project.path || as) && !(quitting && quitting->saving))
    a.message(fmt::format("{}\n{}\n\n{} “{} Files”.", i18n::tr("Session saved:"), dest,
                          i18n::tr("The clips' audio is in the folder"),
                          paths::stem(dest)));
  a.project.path = dest;
  a.project.foreign = false;  // the file is now what we wrote
  a.project.own_file = mark;
  a.project.saved_revision = revision;
  go_on(a);
}

void write_session(QuillonApp& a, const std::string& dest, bool as) {
  // Long sounds are written behind the progress window from a copy of the
  // session that shares them; a stop or a failure leaves the files as they were.
  if (a.long_work.work || multitrack::sound_bytes(a.project) <= a.long_work.land_bytes) {
    if (a.prefs.backup) actions::backup_copy(dest, a.prefs.backup_keep, a.prefs.backup_max_mb);
    multitrack::FileMark mark;
    if (Status s = session::save(a.project, dest, &mark); !s) return session_failed(a, s.error());
    return session_written(a, dest, as, a.project.revision, mark);
  }
  std::shared_ptr<const multitrack::Project> copy = multitrack::copy_to_save(a.project);
  auto mark = std::make_shared<multitrack::FileMark>();
  auto run = [copy, dest, mark, p = a.prefs]() -> Status {
    if (p.backup) actions::backup_copy(dest, p.backup_keep, p.backup_max_mb);
    if (progress::stopped()) return err(progress::STOPPED);
    return session::save(*copy, dest, mark.get());
  };
  auto land = [copy, dest, as, mark](QuillonApp& app) { session_written(app, dest, as, copy->revision, *mark); };
  auto end = [](QuillonApp& app, bool landed) {
    if (!landed) app.sessions.session_step.then = Then::Nothing;
  };
  a.start_work(std::string(i18n::tr("Save Session")), std::move(run), std::move(land), std::move(end));
  if (a.long_work.work) a.long_work.work->failed = session_failed;
}

}  // namespace

void QuillonApp::new_session() { replace_session(*this, Then::New); }

void QuillonApp::open_session() { replace_session(*this, Then::Open); }

void QuillonApp::ask_replace_session(Then then) { replace_session(*this, then); }

void QuillonApp::open_session_file(const std::string& path) {
  // A question already waiting keeps its own step.
  if (project.unsaved() && sessions.session_step.then != Then::Nothing) return;
  sessions.session_step.open = path;
  replace_session(*this, Then::OpenFile);
}

std::vector<std::string> QuillonApp::open_sessions_in(std::vector<std::string> paths) {
  std::vector<std::string> rest;
  bool opened = false;
  for (std::string& p : paths) {
    std::string ext = fs::path(p).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext != ".sesx") {
      rest.push_back(std::move(p));
    } else if (!opened) {
      opened = true;  // one session at a time: the first one given
      open_session_file(p);
    }
  }
  return rest;
}

void QuillonApp::save_session(bool as) {
  if (!as && project.path) {
    write_session(*this, *project.path, false);
    return;
  }
  platform::panels::Request r;
  r.kind = platform::panels::Kind::Save;
  r.name = std::string(i18n::tr("Untitled Session")) + ".sesx";
  r.filters = {{"Session (.sesx)", {"sesx"}}};
  if (ask_panel(std::move(r), [](QuillonApp& app, const platform::panels::Answer& a) { app.session_save_answer(a); }))
    sessions.session_step.as = as;
  else
    sessions.session_step.then = app::SessionStep::Then::Nothing;
}

void QuillonApp::session_save_answer(const platform::panels::Answer& a) {
  if (a.cancelled || a.paths.empty()) {
    sessions.session_step.then = Then::Nothing;
    return;
  }
  const std::string dest = sesx_path(a.paths.front());
  std::error_code ec;
  // The panel asked about the name chosen, not about the corrected one.
  if (dest != a.paths.front() && fs::exists(fs::symlink_status(dest, ec))) {
    sessions.session_step.dest = dest;
    auto replace = [](QuillonApp& app, const platform::panels::Answer& r) {
      if (!r.cancelled && r.button == 0)
        write_session(app, app.sessions.session_step.dest, app.sessions.session_step.as);
      else
        app.sessions.session_step.then = Then::Nothing;
    };
    if (!ask_panel(app::replace_question(dest), replace)) sessions.session_step.then = Then::Nothing;
    return;
  }
  write_session(*this, dest, sessions.session_step.as);
}
