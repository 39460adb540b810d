// Closing documents. A document with unsaved changes is not dropped silently: the
// message box asks Save / Don't Save / Cancel for each one in turn, the way quitting
// does; a clean document closes at once.
#include <algorithm>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/media.h"
#include "app/app.h"

namespace {

audio::WavSample wav_sample_for(uint16_t bits) {
  switch (bits) {
    case 8: return audio::WavSample::U8;
    case 24: return audio::WavSample::I24;
    case 32: return audio::WavSample::F32;
    default: return audio::WavSample::I16;
  }
}

bool needs_question(const editor::Doc& d) { return d.dirty && d.len() > 0; }

}  // namespace

void QuillonApp::remove_doc(size_t i) {
  if (i >= docs.size()) return;
  docs.erase(docs.begin() + std::ptrdiff_t(i));
  if (playing_doc > i) --playing_doc;
  cur = docs.empty() ? 0 : std::min(cur, docs.size() - 1);
  for (size_t& q : close_queue)
    if (q > i) --q;
}

void QuillonApp::close_docs(std::vector<size_t> which) {
  if (which.empty()) return;
  if (playing == app::Playing::Editor) stop();
  std::sort(which.begin(), which.end());
  which.erase(std::unique(which.begin(), which.end()), which.end());
  close_queue.clear();
  // Clean documents go now, from the back so the other indices stay right.
  for (auto it = which.rbegin(); it != which.rend(); ++it)
    if (*it < docs.size() && !needs_question(docs[*it])) remove_doc(*it);
    else if (*it < docs.size()) close_queue.insert(close_queue.begin(), *it);
  ask_next_close();
}

void QuillonApp::ask_next_close() {
  while (!close_queue.empty() && close_queue.front() >= docs.size()) close_queue.erase(close_queue.begin());
  if (close_queue.empty()) return;
  const editor::Doc& d = docs[close_queue.front()];
  platform::panels::Request r;
  r.kind = platform::panels::Kind::Message;
  r.tag = app::TAG_CLOSE_ASK;
  r.title = "Quillon";
  r.text = fmt::format("{}\n\n{}", i18n::tr("Do you want to save the changes to this file before closing it?"), d.name);
  r.buttons = {std::string(i18n::tr("Save")), std::string(i18n::tr("Don't Save")), std::string(i18n::tr("Cancel"))};
  // Another panel is showing: the close waits for the user to ask again.
  if (!panels.start(std::move(r))) close_queue.clear();
}

bool QuillonApp::close_answer(const platform::panels::Answer& a) {
  if (a.tag != app::TAG_CLOSE_ASK && a.tag != app::TAG_CLOSE_SAVE) return false;
  if (close_queue.empty() || close_queue.front() >= docs.size()) {
    close_queue.clear();
    return true;
  }
  const size_t i = close_queue.front();
  editor::Doc& d = docs[i];
  auto done = [&] {
    close_queue.erase(close_queue.begin());
    remove_doc(i);
    ask_next_close();
  };

  if (a.tag == app::TAG_CLOSE_SAVE) {
    if (a.cancelled || a.paths.empty()) {
      close_queue.clear();
      return true;
    }
    std::string path = a.paths.front();
    if (std::filesystem::path(path).extension().empty()) path += ".wav";
    if (write_doc(d, path)) done();
    return true;
  }

  if (a.cancelled || a.button == 2 || a.button < 0) {
    close_queue.clear();  // Cancel keeps this document and every one after it
  } else if (a.button == 1) {
    done();
  } else if (d.path) {
    if (write_doc(d, *d.path)) done();
  } else {
    platform::panels::Request r;
    r.kind = platform::panels::Kind::Save;
    r.tag = app::TAG_CLOSE_SAVE;
    std::filesystem::path name = d.name.empty() ? std::filesystem::path("Untitled") : std::filesystem::path(d.name);
    if (name.extension() != ".wav") name += ".wav";
    r.name = name.filename().string();
    r.filters = {{"WAV", {"wav"}}};
    if (!panels.start(std::move(r))) close_queue.clear();
  }
  return true;
}

bool QuillonApp::write_doc(editor::Doc& d, const std::string& path) {
  media::WavMeta meta{d.beats, d.tempo, d.timecode, d.beats_per_bar};
  auto r = media::save_wav(d.buf, path, wav_sample_for(d.bits), meta, int64_t(std::time(nullptr)));
  if (!r) {
    close_queue.clear();
    message(fmt::format("{}: {}", i18n::tr("Save failed"), r.error()));
    return false;
  }
  d.path = path;
  d.dirty = false;
  status = *r == media::MetaOutcome::LeftOut ? std::string(i18n::tr(media::SAVED_WITHOUT_MARKERS))
                                             : fmt::format("{}: {}", i18n::tr("Saved"), path);
  return true;
}
