// The side bar's file-list reports: row choices, the context menu, splitting into
// mono files and showing a file in the file manager.
#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/i18n.h"
#include "platform/background.h"
#include "platform/process.h"
#include "app/app.h"
#include "app/file_list.h"

namespace app {

std::string file_uri(const std::string& path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Read as unsigned: a byte of 0x80 or more could otherwise be negative and give a bad index into
  // HEX.
  for (unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace app

namespace {

// Asks the desktop's file manager to show the file selected; without one that
// answers, opens its folder. In the background; failures are not reported.
void show_in_file_manager(std::string path) {
  // The calls below may block for many seconds, so the path is moved into a task of its own.
  platform::background::spawn([p = std::move(path)] {
    // A file URI needs a full path; a relative one is resolved against the working directory.
    const std::string abs = std::filesystem::absolute(p).lexically_normal().string();
    platform::process::Options opt;
    opt.timeout_s = 3;
    auto r = platform::process::run({"gdbus", "call", "--session", "--timeout", "3", "--dest",
                                     "org.freedesktop.FileManager1", "--object-path",
                                     "/org/freedesktop/FileManager1", "--method",
                                     "org.freedesktop.FileManager1.ShowItems",
                                     "['" + app::file_uri(abs) + "']", ""},
                                    opt);
    // The folder is opened unless the call started, ended in time and returned 0.
    if (r.ok() && !r->timed_out && r->status == 0) return;
    const std::string folder = std::filesystem::path(abs).parent_path().string();
    // A leading dash would be read as an option by xdg-open.
    if (folder.empty() || folder.front() == '-') return;
    opt.timeout_s = 30;
    (void)platform::process::run({"xdg-open", folder}, opt);
  });
}

}  // namespace

// A drag start is noted beside the rest; of the other reports only the first one set, in the order
// below, is acted on.
void QuillonApp::file_list_report(const app::FileListReport& r) {
  if (r.drag_began) documents.drag_doc = *r.drag_began;
  // Choosing another row stops the editor's playback; choosing the current row again lets it play
  // on.
  auto pick = [&](size_t i) {
    if (i != cur && playback.playing == app::Playing::Editor) stop();
    cur = i;
  };
  if (r.new_track) {
    // send_to_multi is given no row, so the current document has to be set first.
    cur = *r.new_track;
    send_to_multi(false);
  } else if (r.to_track) {
    const auto [row, t] = *r.to_track;
    // The file goes after the last clip. Clips need not be in order, so the furthest end is
    // sought: ends at 900 and 300 give 900, and an empty track gives 0.
    size_t at = 0;
    if (t < project.tracks.size())
      for (const multitrack::Clip& c : project.tracks[t].clips) at = std::max(at, c.end());
    drop_doc_on_multi(row, t, at);
    sessions.multitrack = true;
  } else if (r.menu) {
    // The row becomes current first, because items such as the statistics and the duplicate are
    // given no row.
    pick(r.menu->first);
    file_menu_item(r.menu->first, r.menu->second);
  } else if (r.open) {
    open_files();
  } else if (r.new_) {
    new_doc();
  } else if (r.save) {
    save(false);
  } else if (r.close) {
    if (*r.close < docs.size()) {
      cur = *r.close;
      close_docs({cur});
    }
  } else if (r.send) {
    cur = *r.send;
    send_to_multi(false);
  } else if (r.clicked) {
    pick(*r.clicked);
    if (sessions.multitrack) {
      // Leaving multitrack stops whatever plays, not only the editor.
      stop();
      sessions.multitrack = false;
    }
  }
}

void QuillonApp::file_menu_item(size_t i, uint8_t code) {
  if (i >= docs.size()) return;
  editor::Doc& d = docs[i];
  switch (code) {
    case 0:
    case 1:
      stop_editor();
      // Code 0 asks for one channel, code 1 for two.
      convert_channels(i, code == 0 ? 1 : 2);
      break;
    case 2:
      if (d.buf.chans.size() <= 1)
        status = "This file is already mono";
      else
        split_to_mono(i);
      break;
    // The dialog keeps the document's id, not its row, since rows can shift while it is open.
    case 3: open_dialog(app::Dialog{app::dlg::ChangeFormat{d.id, d.buf.rate, d.bits}}); break;
    case 4: export_doc(i); break;
    case 5: open_dialog(app::Dialog{app::dlg::Rename{d.name, d.id}}); break;
    case 6:
      if (d.path) show_in_file_manager(*d.path);
      break;
    case 7:
      sessions.multitrack = false;
      open_stats();
      break;
    case 8: duplicate_doc(); break;
    case 9:
      sessions.multitrack = false;
      open_transcribe(i);
      break;
    case 10:
      sessions.multitrack = false;
      open_separation(i);
      break;
    case 11:
      sessions.multitrack = false;
      open_beats_for_doc(i);
      break;
    case 12: clear_doc_beats(false); break;
    case 13: send_to_multi(false); break;
    case 14: close_docs({i}); break;
    default: break;
  }
}

// Makes one new document for each of the first eight channels and leaves the source as it is.
void QuillonApp::split_to_mono(size_t i) {
  if (i >= docs.size()) return;
  // A reference into docs: growing the list may move its elements, so the new documents are
  // gathered in a separate vector and added only after the last use of src.
  const editor::Doc& src = docs[i];
  // Named after the file; a document never saved goes by its own name.
  const std::filesystem::path named = src.path ? std::filesystem::path(*src.path) : std::filesystem::path(src.name);
  const std::string stem = named.stem().string();
  const size_t n = std::min<size_t>(src.buf.chans.size(), 8);
  std::vector<editor::Doc> made;
  for (size_t c = 0; c < n; ++c) {
    // Channels of "song.flac" become "song L.wav", "song R.wav", "song 3.wav" and so on.
    const std::string label = c == 0 ? "L" : c == 1 ? "R" : std::to_string(c + 1);
    audio::Buffer b;
    b.rate = src.buf.rate;
    b.chans = {src.buf.chans[c]};
    editor::Doc d(fmt::format("{} {}.wav", stem, label), std::move(b));
    // Marked as changed because nothing has been written to disk under the new name.
    d.dirty = true;
    made.push_back(std::move(d));
  }
  // Taken before the list grows, so it is the index of the first new document, which then becomes
  // current.
  const size_t first = docs.size();
  for (editor::Doc& d : made) docs.push_back(std::move(d));
  cur = first;
  sessions.multitrack = false;
  status = fmt::format("{} {} {}", i18n::tr("Split into"), n, i18n::tr("mono files"));
}
