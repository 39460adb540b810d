// Closing documents, and what closing the window would lose. A document with
// unsaved changes is not dropped silently: the message box asks Save / Don't Save /
// Cancel for each one in turn, the way quitting does; a clean document closes at once.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/i18n.h"
#include "app/app.h"

namespace {

bool needs_question(const editor::Doc& d) { return d.dirty && d.len() > 0; }

}  // namespace

void QuillonApp::remove_doc(size_t i) {
  if (i >= docs.size()) return;
  // Work reading its sound ends first; the document stays until it has.
  if (lent(docs[i])) {
    stop_work();
    status = i18n::tr("Wait for the running task to finish");
    return;
  }
  if (playback.played_frames.doc == docs[i].id) playback.played_frames = {};
  documents.doc_views.erase(docs[i].id);
  docs.erase(docs.begin() + std::ptrdiff_t(i));
  if (playback.playing_doc > i) --playback.playing_doc;
  cur = docs.empty() ? 0 : std::min(cur, docs.size() - 1);
  for (size_t& q : documents.close_queue)
    if (q > i) --q;
}

void QuillonApp::close_docs(std::vector<size_t> which) {
  if (which.empty()) return;
  if (playback.playing == app::Playing::Editor) stop();
  std::sort(which.begin(), which.end());
  which.erase(std::unique(which.begin(), which.end()), which.end());
  documents.close_queue.clear();
  // Clean documents go now, from the back so the other indices stay right.
  for (auto it = which.rbegin(); it != which.rend(); ++it)
    if (*it < docs.size() && !needs_question(docs[*it])) remove_doc(*it);
    else if (*it < docs.size()) documents.close_queue.insert(documents.close_queue.begin(), *it);
  ask_next_close();
}

void QuillonApp::ask_next_close() {
  while (!documents.close_queue.empty() && documents.close_queue.front() >= docs.size()) documents.close_queue.erase(documents.close_queue.begin());
  if (documents.close_queue.empty()) return;
  const editor::Doc& d = docs[documents.close_queue.front()];
  platform::panels::Request r;
  r.kind = platform::panels::Kind::Message;
  r.title = "Quillon";
  r.text = fmt::format("{}\n\n{}", i18n::tr("Do you want to save the changes to this file before closing it?"), d.name);
  r.buttons = {std::string(i18n::tr("Save")), std::string(i18n::tr("Don't Save")), std::string(i18n::tr("Cancel"))};
  // Another panel is showing: the close waits for the user to ask again.
  if (!ask_panel(std::move(r), [](QuillonApp& app, const platform::panels::Answer& a) { app.close_answer(a); }))
    documents.close_queue.clear();
}

void QuillonApp::close_answer(const platform::panels::Answer& a) {
  if (documents.close_queue.empty() || documents.close_queue.front() >= docs.size()) {
    documents.close_queue.clear();
    return;
  }
  const size_t i = documents.close_queue.front();
  if (a.cancelled || a.button == 2 || a.button < 0) {
    documents.close_queue.clear();  // Cancel keeps this document and every one after it
  } else if (a.button == 1) {
    close_saved(i);
  } else {
    save_doc(i, false, true);  // exactly File ▸ Save; the close goes on once written
  }
}

void QuillonApp::close_saved(size_t i) {
  if (documents.close_queue.empty() || documents.close_queue.front() != i) return;
  documents.close_queue.erase(documents.close_queue.begin());
  remove_doc(i);
  ask_next_close();
}

// What closing the window would lose.
std::vector<std::string> QuillonApp::unsaved() const {
  std::vector<std::string> names;
  for (const editor::Doc& d : docs)
    if (d.dirty && d.len() > 0) names.push_back(d.name);
  if (project.unsaved())
    names.push_back(project.path ? std::filesystem::path(*project.path).filename().string()
                                 : std::string(i18n::tr("Multitrack session")));
  return names;
}
