/*
 * Answers one pending panel request at a time with a modal ImGui window, either a file list or a
 * message box. Each frame draw compares the request with the one its kept State belongs to, starts
 * afresh if they differ, and passes control to file_panel or message_box, which read the keys
 * before they draw. A change of folder goes through go, which replaces the entries, the selection
 * and the cursor together so that their indices keep matching. An answer ends the request, so the
 * code asks kit_request again after steps that may have answered.
 */
#include "view/file_dialog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "base/paths.h"
#include "base/text.h"
#include "base/i18n.h"
#include "gui/fonts.h"
#include "view/widgets.h"
#include "view/widgets_kit.h"

namespace file_dialog {

namespace fs = std::filesystem;
namespace pn = platform::panels;
using i18n::tr;

namespace {

// Names in the order people expect: letter case ignored, runs of digits by their
// value ("take 2" before "take 10"), the plain bytes deciding last.
int natural_compare(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      // Leading zeros are skipped, then the longer run of digits is the larger number: "10" has
      // two digits and "2" one, so "take 2" comes first. Runs of equal length compare as text.
      // Nothing is converted to an integer, so very long runs cannot overflow.
      size_t i2 = i, j2 = j;
      while (i2 < a.size() && a[i2] == '0') ++i2;
      while (j2 < b.size() && b[j2] == '0') ++j2;
      size_t ie = i2, je = j2;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      if (ie - i2 != je - j2) return ie - i2 < je - j2 ? -1 : 1;
      if (const int c = a.substr(i2, ie - i2).compare(b.substr(j2, je - j2)); c != 0) return c < 0 ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    // tolower is undefined for negative values, which bytes above 127 would give where char is
    // signed.
    const int x = std::tolower(static_cast<unsigned char>(a[i]));
    const int y = std::tolower(static_cast<unsigned char>(b[j]));
    if (x != y) return x < y ? -1 : 1;
    ++i;
    ++j;
  }
  // One name ran out first: the shorter sorts before the longer, "take" before "take 2".
  if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
  // Names that differ only in case or in leading zeros get this far. The byte order settles them,
  // "a01" before "a1", so only identical names count as equal and the sort order is repeatable.
  return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

}  // namespace

// Only trouble with the folder itself is returned as an error; trouble with a single entry leaves
// that entry's size or date at 0.
Result<std::vector<Entry>> list_folder(const fs::path& folder, pn::Kind kind, const pn::Filter* filter,
                                       bool hidden, size_t cap) {
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return err(ec.message());
  std::vector<Entry> out;
  // The cap counts kept entries, so skipped names do not use it up. Sorting comes later, so which
  // entries a capped list holds depends on the order the file system reports them in.
  for (; it != fs::directory_iterator() && out.size() < cap; it.increment(ec)) {
    if (ec) break;
    Entry e;
    e.name = it->path().filename().string();
    if (!hidden && !e.name.empty() && e.name[0] == '.') continue;
    // Kept apart from ec, so an entry whose details cannot be read does not end the loop.
    std::error_code sec;
    e.dir = it->is_directory(sec);  // follows links: a link to a folder is a folder
    if (!e.dir) {
      if (kind == pn::Kind::Folder) continue;
      if (filter && !paths::has_extension(e.name, filter->exts)) continue;
      e.size = it->is_regular_file(sec) ? it->file_size(sec) : 0;
      // On failure file_size returns the largest possible value, which must not reach the size
      // column.
      if (sec) e.size = 0;
    }
    // The time is carried over by its distance from now: a file written 60 s ago on the file clock
    // becomes 60 s ago on the system clock. If it cannot be read, modified stays 0 and date_text
    // leaves the cell empty.
    const auto t = it->last_write_time(sec);
    if (!sec)  // the file clock counts from another epoch than the system clock
      e.modified = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          t - fs::file_time_type::clock::now() + std::chrono::system_clock::now()));
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    // With one folder and one file, a.dir is true exactly when a is the folder, which puts folders
    // first.
    if (a.dir != b.dir) return a.dir;
    return natural_compare(a.name, b.name) < 0;
  });
  return out;
}

namespace {

// The most rows the list holds. go asks for one more to learn whether anything was left out.
constexpr size_t CAP = 100000;

// What the dialog remembers between frames, since ImGui itself keeps neither the list nor the
// choice. selected runs parallel to entries, and cursor and anchor are indices into both, with -1
// for none.
struct State {
  // Together with serial this tells which request the state belongs to; draw compares the address
  // but does not follow it.
  const void* owner = nullptr;
  uint64_t serial = 0;
  bool fresh = true;          // first frame of this request
  fs::path folder;
  std::vector<Entry> entries;
  bool truncated = false;
  std::string error;          // shown under the list
  std::string path_text;      // the editable folder path
  std::string name_text;      // the save panel's file name
  // Index into the request's filters; current_filter clamps it before use.
  int filter = 0;
  bool hidden = false;
  std::vector<bool> selected;
  int cursor = -1;            // keyboard position in the list
  int anchor = -1;            // where a Shift range starts
  bool list_focus = false;    // the list, not the name field, was used last
  bool typing = false;        // a text field had the keyboard last frame
  // Both flags are written as the fields are drawn, so keys sees the values of the frame before.
  bool path_active = false;
  bool name_active = false;
  // Asks the table to bring the cursor's row into view; cleared once that is done.
  bool scroll = false;
  // Asks for the keyboard to go to the name field when it is next drawn.
  bool focus_name = false;
  std::optional<fs::path> confirm;  // the file waiting for "replace?"
};

// For display only. Paths are built from the raw entry names, so a name that is not valid UTF-8
// can still be opened.
std::string shown(std::string_view raw) { return text::utf8_lossy(raw, text::Lossy::PerSequence); }

// Without repeat a held key counts once, so a long press on Enter does not choose twice.
bool pressed(ImGuiKey k, bool repeat = false) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(k), repeat); }
bool enter() { return pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter); }

// An absolute, lexically clean folder path without a trailing slash.
fs::path norm(const fs::path& where) {
  std::error_code ec;
  fs::path p = fs::absolute(where, ec);
  if (ec) p = where;
  p = p.lexically_normal();
  // "/a/b/" has an empty last part, and its parent would be "/a/b", the same folder again.
  // Dropping the slash here makes going to the parent really move up. The root keeps its slash.
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  return p;
}

// Null means no filter, so every file is listed. The pointer refers into the request and lives no
// longer than it.
const pn::Filter* current_filter(const pn::Request& r, const State& s) {
  if (r.filters.empty()) return nullptr;
  return &r.filters[size_t(std::clamp(s.filter, 0, int(r.filters.size()) - 1))];
}

// Lists first and changes the state only on success: a folder that cannot be read leaves the old
// list and selection in place, with the reason in error.
bool go(State& s, const pn::Request& r, const fs::path& where) {
  const fs::path p = norm(where);
  // With 100001 entries the list is cut and marked as truncated; with exactly 100000 it is
  // complete.
  auto list = list_folder(p, r.kind, current_filter(r, s), s.hidden, CAP + 1);
  if (!list.ok()) {
    s.error = i18n::labelled(tr("This folder cannot be read"), shown(list.error()));
    return false;
  }
  s.truncated = list->size() > CAP;
  if (s.truncated) list->resize(CAP);
  s.folder = p;
  s.entries = std::move(*list);
  s.selected.assign(s.entries.size(), false);
  s.cursor = s.anchor = -1;
  s.error.clear();
  // Text being typed into the path field is not overwritten.
  if (!s.path_active) s.path_text = s.folder.string();
  return true;
}

// Used when the filter or the hidden setting changes. The selection is lost, since its indices no
// longer fit the new list.
void relist(State& s, const pn::Request& r) {
  const fs::path keep = s.folder;
  go(s, r, keep);
}

// Tries the requested folder, then its parent, so "/music/a.wav" starts in "/music". After that
// come the working directory, HOME and the root.
fs::path start_folder(const pn::Request& r) {
  std::error_code ec;
  if (!r.folder.empty()) {
    const fs::path f(r.folder);
    if (fs::is_directory(f, ec)) return f;
    if (fs::is_directory(f.parent_path(), ec)) return f.parent_path();
  }
  fs::path cwd = fs::current_path(ec);
  if (!ec) return cwd;
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  return "/";
}

void begin(State& s, const pn::Request& r) {
  s = State{};
  s.fresh = true;
  s.name_text = r.name;
  if (!go(s, r, start_folder(r))) {
    // A successful go clears the error, so the first reason is saved and put back. The user then
    // sees why the panel opened somewhere else.
    const std::string why = s.error;
    const char* home = std::getenv("HOME");
    if (!(home && *home && go(s, r, home)) && !go(s, r, "/")) s.folder = "/";
    s.error = why;
  }
}

// An empty list of paths means cancelled, so callers that have a choice must pass at least one
// path.
void answer(pn::Panels& p, std::vector<std::string> paths) {
  pn::Answer a;
  a.cancelled = paths.empty();
  a.paths = std::move(paths);
  p.kit_answer(std::move(a));
}

// An index of -1 clears both the selection and the cursor.
void select_only(State& s, int i) {
  std::fill(s.selected.begin(), s.selected.end(), false);
  if (i >= 0 && i < int(s.selected.size())) s.selected[size_t(i)] = true;
  s.cursor = s.anchor = i;
}

// Puts the cursor on `i`. In a many-file panel Shift selects the range from the
// anchor and Ctrl (`toggle`, for clicks) adds or removes `i`; otherwise `i` alone.
void select_at(State& s, int i, bool many, bool toggle) {
  // `i` must be a valid row: the branches below index selected with it unchecked.
  const ImGuiIO& io = ImGui::GetIO();
  if (many && toggle && io.KeyCtrl) {
    s.selected[size_t(i)] = !s.selected[size_t(i)];
    s.cursor = s.anchor = i;
  } else if (many && io.KeyShift && s.anchor >= 0) {
    std::fill(s.selected.begin(), s.selected.end(), false);
    for (int k = std::min(s.anchor, i); k <= std::max(s.anchor, i); ++k) s.selected[size_t(k)] = true;
    // The anchor stays where it was, so the range can be turned round: with anchor 3, Shift on 6
    // selects 3 to 6, and Shift on 1 then selects 1 to 3.
    s.cursor = i;
  } else {
    select_only(s, i);
  }
}

// Replaces the save panel's name; an active field keeps its own copy of the text,
// so it lets go and takes the keyboard again in the next frame.
void set_name(State& s, std::string name) {
  if (s.name_active) {
    ImGui::ClearActiveID();
    s.name_active = false;
    s.focus_name = true;
  }
  s.name_text = std::move(name);
}

// A click or key put `i` under the cursor; the save panel takes a file's name.
void picked(State& s, const pn::Request& r, int i) {
  // Marks the list as used last, which lets Enter open a folder in the save panel instead of
  // saving. Landing on a folder leaves the name as it is, so a typed name survives browsing.
  s.list_focus = true;
  s.scroll = true;
  if (r.kind == pn::Kind::Save && i >= 0 && !s.entries[size_t(i)].dir) set_name(s, s.entries[size_t(i)].name);
}

// The save panel's chosen name: a folder is entered, an existing file may be asked
// about first. Names may hold a relative or absolute path.
void save_to(State& s, const pn::Request& r, pn::Panels& p) {
  const std::string name(text::trim(s.name_text));
  if (name.empty()) return;
  // An absolute name replaces the folder in this join. In "/music", "x/../a.wav" gives
  // "/music/a.wav", while "/tmp/a.wav" stays as typed.
  const fs::path target = (s.folder / name).lexically_normal();
  std::error_code ec;
  if (fs::is_directory(target, ec)) {
    if (go(s, r, target)) set_name(s, "");
    return;
  }
  // Missing folders are not created; the name stays in the field to be corrected.
  if (!fs::is_directory(target.parent_path(), ec)) {
    s.error = i18n::labelled(tr("No such file or folder"), shown(target.parent_path().string()));
    return;
  }
  // symlink_status looks at the link itself, so a link whose target is gone also counts as
  // existing and is asked about.
  if (r.confirm_replace && fs::exists(fs::symlink_status(target, ec))) {
    s.confirm = target;
    return;
  }
  answer(p, {target.string()});
}

// Enter, or the primary button.
void choose(State& s, const pn::Request& r, pn::Panels& p, bool from_key) {
  // The cursor can rest on a row that Ctrl has deselected; such a folder does not count as chosen.
  const int c = s.cursor;
  const bool cursor_dir = c >= 0 && c < int(s.entries.size()) && s.entries[size_t(c)].dir &&
                          s.selected[size_t(c)];
  if (r.kind == pn::Kind::Save) {
    // Only Enter opens the folder here. The Save button goes on to save_to even while a folder is
    // selected.
    if (from_key && s.list_focus && cursor_dir) {
      go(s, r, s.folder / s.entries[size_t(c)].name);
      return;
    }
    save_to(s, r, p);
    return;
  }
  // With "takes" selected in "/music", Enter opens it and the button answers "/music/takes". With
  // nothing selected both answer "/music".
  if (r.kind == pn::Kind::Folder) {
    if (from_key && cursor_dir) {
      go(s, r, s.folder / s.entries[size_t(c)].name);
      return;
    }
    answer(p, {(cursor_dir ? s.folder / s.entries[size_t(c)].name : s.folder).string()});
    return;
  }
  // Selected files win over selected folders. With folders alone, the one under the cursor is
  // opened, or else the last selected one.
  std::vector<std::string> files;
  int dirs = 0, last_dir = -1;
  for (size_t i = 0; i < s.entries.size(); ++i) {
    if (!s.selected[i]) continue;
    if (s.entries[i].dir) {
      ++dirs;
      last_dir = int(i);
    } else {
      files.push_back((s.folder / s.entries[i].name).string());
    }
  }
  if (files.empty()) {
    if (dirs > 0) go(s, r, s.folder / s.entries[size_t(cursor_dir ? c : last_dir)].name);
    return;
  }
  if (r.kind == pn::Kind::Open) files.resize(1);
  answer(p, std::move(files));
}

// A path typed into the path field: a folder is entered, a file is chosen.
void typed_path(State& s, const pn::Request& r, pn::Panels& p) {
  fs::path t(std::string(text::trim(s.path_text)));
  if (t.empty()) return;
  if (t.is_relative()) t = s.folder / t;
  t = t.lexically_normal();
  std::error_code ec;
  // Cleared before go, which would otherwise keep the typed text in place of the new folder's
  // path.
  s.path_active = false;
  if (fs::is_directory(t, ec)) {
    go(s, r, t);
    return;
  }
  if (r.kind == pn::Kind::Save) {
    // The typed path is split into folder and name and then sent through save_to, so the question
    // about replacing a file is asked here as well.
    if (go(s, r, t.parent_path())) {
      set_name(s, t.filename().string());
      save_to(s, r, p);
    }
    return;
  }
  // The filter is not consulted: a typed path is accepted even if the list would not show the
  // file. A folder panel falls through to the error.
  if (r.kind != pn::Kind::Folder && fs::exists(t, ec)) {
    answer(p, {t.string()});
    return;
  }
  s.error = i18n::labelled(tr("No such file or folder"), shown(t.string()));
}

// Units are decimal: 999 gives "999 B" and 1500 gives "1.5 kB".
std::string size_text(uintmax_t n) {
  char buf[32];
  if (n < 1000) std::snprintf(buf, sizeof buf, "%ju B", n);
  else if (n < 1000 * 1000) std::snprintf(buf, sizeof buf, "%.1f kB", double(n) / 1e3);
  else if (n < uintmax_t(1000) * 1000 * 1000) std::snprintf(buf, sizeof buf, "%.1f MB", double(n) / 1e6);
  else std::snprintf(buf, sizeof buf, "%.1f GB", double(n) / 1e9);
  return buf;
}

std::string date_text(std::time_t t) {
  // 0 stands for a time that could not be read, see list_folder.
  if (t == 0) return {};
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// A folder or page glyph, `h` points tall, with its top left at `p`.
void glyph(ImDrawList* dl, ImVec2 p, float h, bool dir) {
  if (dir) {
    const ImU32 c = widgets::rgb(222, 178, 82);
    dl->AddRectFilled(ImVec2(p.x, p.y + h * 0.12f), ImVec2(p.x + h * 0.5f, p.y + h * 0.35f), c, 1.5f);
    dl->AddRectFilled(ImVec2(p.x, p.y + h * 0.25f), ImVec2(p.x + h * 1.1f, p.y + h * 0.9f), c, 2);
  } else {
    const ImU32 c = widgets::rgb(170, 178, 190);
    const ImVec2 a(p.x + h * 0.15f, p.y + h * 0.05f), b(p.x + h * 0.85f, p.y + h * 0.95f);
    dl->AddRect(a, b, c, 1.5f, 0, 1.2f);
    for (float f : {0.35f, 0.55f, 0.75f})
      dl->AddLine(ImVec2(a.x + h * 0.15f, p.y + h * f), ImVec2(b.x - h * 0.15f, p.y + h * f), c, 1);
  }
}

constexpr const char* POPUP = "##quillon_panel";
constexpr ImGuiWindowFlags MODAL_FLAGS = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoScrollbar;

void heading(std::string_view title) {
  widgets::label(title, 15, widgets::rgb(240, 240, 240));
  ImGui::Dummy(ImVec2(0, 4));
}

// The first button is the primary one, the last one declines, and those between are extras.
// Without any buttons a single OK is shown.
void message_box(State& s, const pn::Request& r, pn::Panels& p) {
  const std::vector<std::string> one{std::string(tr("OK"))};
  const auto& b = r.buttons.empty() ? one : r.buttons;
  const int n = int(b.size());
  auto pick = [&](int i, bool closed) {
    pn::Answer a;
    // The last of several buttons counts as cancelling. A lone OK does not when clicked, but
    // Escape reports cancelled even then.
    a.cancelled = closed || (i == n - 1 && n > 1);
    a.button = i;
    p.kit_answer(std::move(a));
  };
  // Keys are ignored in the first frame, so the key press that brought the box up cannot also
  // answer it.
  if (!s.fresh && pressed(ImGuiKey_Escape)) return pick(n - 1, true);
  if (!s.fresh && enter()) return pick(0, false);
  if (!r.title.empty()) heading(r.title);
  ImFont* body = gui::fonts::get(14);
  if (body) ImGui::PushFont(body);
  widgets::wrapped_text(r.text, 420);
  if (body) ImGui::PopFont();
  // The click is only noted while the bar is being laid out and is answered after it is finished.
  int extra = -1;
  const auto [ok, no] = widgets::bottom_bar(
      widgets::Primary{b[0], true}, n > 1 ? std::optional<std::string>(b.back()) : std::nullopt, [&] {
        for (int i = 1; i + 1 < n; ++i)
          if (widgets::add(widgets::button(b[size_t(i)])).clicked) extra = i;
      });
  if (ok) pick(0, false);
  else if (no) pick(n - 1, false);
  else if (extra >= 0) pick(extra, false);
}

void keys(State& s, const pn::Request& r, pn::Panels& p) {
  // While the replace question is open it takes Enter and Escape, and no other key reaches the
  // list.
  if (s.confirm) {
    if (pressed(ImGuiKey_Escape)) s.confirm.reset();
    else if (enter()) answer(p, {s.confirm->string()});
    return;
  }
  if (pressed(ImGuiKey_Escape)) return answer(p, {});
  const int n = int(s.entries.size());
  const bool many = r.kind == pn::Kind::OpenMany;
  const int step = pressed(ImGuiKey_DownArrow, true) ? 1 : pressed(ImGuiKey_UpArrow, true) ? -1 : 0;
  if (step != 0 && n > 0) {
    // The first arrow press, up or down, lands on row 0; later ones stop at either end.
    const int to = s.cursor < 0 ? 0 : std::clamp(s.cursor + step, 0, n - 1);
    select_at(s, to, many, false);
    picked(s, r, to);
  }
  if (enter()) {
    if (r.kind == pn::Kind::Save && !s.path_active) s.focus_name = true;  // Enter leaves the field
    if (s.path_active) typed_path(s, r, p);
    else choose(s, r, p, true);
    return;
  }
  // In a text field Backspace must delete a character instead. At the root the parent is the root
  // again.
  if (!s.typing && pressed(ImGuiKey_Backspace, true)) go(s, r, s.folder.parent_path());
}

void file_panel(State& s, const pn::Request& r, pn::Panels& p) {
  // Keys come before drawing, so this frame already shows what they changed.
  if (!s.fresh) keys(s, r, p);
  if (!p.kit_request()) return;  // answered by a key

  const char* fallback = r.kind == pn::Kind::Save     ? "Save"
                         : r.kind == pn::Kind::Folder ? "Choose a folder"
                                                      : "Open";
  heading(r.title.empty() ? std::string_view(tr(fallback)) : std::string_view(r.title));

  bool typing = false;
  // Folder row: up, then the editable path.
  widgets::Btn up = widgets::button("\xE2\x86\x91##up");  // ↑
  up.min_size = ImVec2(34, widgets::interact_height());
  const widgets::Response ur = widgets::add(up);
  widgets::tooltip(ur, tr("Parent folder"));
  if (ur.clicked) go(s, r, s.folder.parent_path());
  ImGui::SameLine();
  ImGui::SetNextItemWidth(-1);
  ImGui::InputText("##path", &s.path_text, ImGuiInputTextFlags_AutoSelectAll);
  s.path_active = ImGui::IsItemActive();
  typing |= s.path_active;
  // An edit that was abandoned gives way to the path of the folder actually shown.
  if (ImGui::IsItemDeactivated() && !s.path_active) s.path_text = s.folder.string();
  ImGui::Dummy(ImVec2(0, 2));

  // The list.
  // Room under the list: the name row, the bottom row (8 + 30) and the error line.
  const float gap = ImGui::GetStyle().ItemSpacing.y;
  // The error or notice line is counted only when there is one, so the table shrinks and the
  // buttons stay inside the window.
  const float footer = 8 + 30 + gap + (r.kind == pn::Kind::Save ? widgets::interact_height() + 2 + 2 * gap : 0) +
                       (s.error.empty() && !s.truncated ? 0 : ImGui::GetTextLineHeightWithSpacing());
  const ImGuiTableFlags tf = ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersOuter |
                             ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_SizingFixedFit;
  const float row_h = ImGui::GetTextLineHeight();
  if (ImGui::BeginTable("##files", 3, tf, ImVec2(0, std::max(120.f, ImGui::GetContentRegionAvail().y - footer)))) {
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn(tr("Name"), ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn(tr("Size"), ImGuiTableColumnFlags_WidthFixed, 80);
    ImGui::TableSetupColumn(tr("Modified"), ImGuiTableColumnFlags_WidthFixed, 120);
    ImGui::TableHeadersRow();
    const bool many = r.kind == pn::Kind::OpenMany;
    // Entering a folder or choosing changes the list: done once it is drawn.
    std::optional<int> enter_dir;
    bool choose_now = false;
    ImGuiListClipper clip;
    clip.Begin(int(s.entries.size()));
    // The clipper submits only visible rows. The cursor's row is forced in, because scrolling to
    // it works only while it is being drawn.
    if (s.scroll && s.cursor >= 0) clip.ForceDisplayRangeByIndices(s.cursor, s.cursor + 1);
    while (clip.Step()) {
      for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
        const Entry& e = s.entries[size_t(i)];
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        // The row index keeps ImGui IDs distinct even if two names look the same on screen.
        ImGui::PushID(i);
        const ImVec2 at = ImGui::GetCursorScreenPos();
        // The spaces leave room for the glyph, which is drawn after the row so that the highlight
        // does not cover it.
        const std::string label = "      " + shown(e.name);
        if (widgets::selectable(label.c_str(), s.selected[size_t(i)],
                              ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowDoubleClick)) {
          select_at(s, i, many, true);
          picked(s, r, i);
          // A clicked row is already in view, so the scroll that picked asked for is dropped.
          s.scroll = false;
          if (ImGui::IsMouseDoubleClicked(0)) {
            // Undoes any Ctrl or Shift effect of the clicks, so that choose acts on this row
            // alone. In a save panel picked has already copied the file's name.
            select_only(s, i);
            if (e.dir) enter_dir = i;
            else choose_now = true;
          }
        }
        if (s.scroll && i == s.cursor) {
          ImGui::SetScrollHereY();
          s.scroll = false;
        }
        glyph(ImGui::GetWindowDrawList(), ImVec2(at.x + 2, at.y + 1), row_h - 2, e.dir);
        ImGui::TableSetColumnIndex(1);
        if (!e.dir) ImGui::TextDisabled("%s", size_text(e.size).c_str());
        ImGui::TableSetColumnIndex(2);
        ImGui::TextDisabled("%s", date_text(e.modified).c_str());
        ImGui::PopID();
      }
    }
    ImGui::EndTable();
    if (enter_dir) go(s, r, s.folder / s.entries[size_t(*enter_dir)].name);
    else if (choose_now) choose(s, r, p, false);
  }
  if (!p.kit_request()) return;  // chosen by a double click

  if (!s.error.empty()) ImGui::TextColored(ImVec4(1.f, 0.45f, 0.4f, 1.f), "%s", s.error.c_str());
  else if (s.truncated) ImGui::TextDisabled("%s", tr("Only part of this folder is shown"));

  if (r.kind == pn::Kind::Save) {
    ImGui::Dummy(ImVec2(0, 2));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(tr("Name"));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-1);
    if (s.fresh || s.focus_name) ImGui::SetKeyboardFocusHere();
    s.focus_name = false;
    if (ImGui::InputText("##name", &s.name_text)) {
      // Typing a name makes Enter save it, even if a folder is still selected in the list.
      s.list_focus = false;
      s.error.clear();
    }
    s.name_active = ImGui::IsItemActive();
    typing |= s.name_active;
  }

  // Bottom row: file types and hidden files at the left, the buttons at the right.
  const char* verb = r.kind == pn::Kind::Save ? "Save" : r.kind == pn::Kind::Folder ? "Choose" : "Open";
  // A folder panel can always be confirmed, since the folder being shown is itself a valid answer.
  bool can = true;
  if (r.kind == pn::Kind::Save) can = !text::trim(s.name_text).empty();
  else if (r.kind != pn::Kind::Folder) can = std::find(s.selected.begin(), s.selected.end(), true) != s.selected.end();
  if (s.confirm) {
    ImGui::Dummy(ImVec2(0, 4));
    const std::string q = shown(s.confirm->filename().string()) + " " + std::string(tr("already exists. Replace it?"));
    ImGui::TextUnformatted(q.c_str());
    const auto [yes, no] = widgets::bottom_bar(widgets::Primary{"Replace", true}, std::string("Cancel"));
    if (yes) answer(p, {s.confirm->string()});
    else if (no) s.confirm.reset();
  } else {
    const auto [ok, no] = widgets::bottom_bar(widgets::Primary{verb, can}, std::string("Cancel"), [&] {
      // Centres the controls in the 30-point row: a frame 20 points high moves down by 5.
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (30 - ImGui::GetFrameHeight()) * 0.5f);
      if (!r.filters.empty() && r.kind != pn::Kind::Folder) {
        const pn::Filter* f = current_filter(r, s);
        ImGui::SetNextItemWidth(220);
        if (ImGui::BeginCombo("##type", f ? f->name.c_str() : "")) {
          for (size_t i = 0; i < r.filters.size(); ++i)
            if (widgets::selectable(r.filters[i].name.c_str(), int(i) == s.filter) && int(i) != s.filter) {
              s.filter = int(i);
              // The table is finished by now, so replacing the entries disturbs no row loop.
              relist(s, r);
            }
          ImGui::EndCombo();
        }
        ImGui::SameLine();
      }
      if (ImGui::Checkbox(tr("Show hidden files"), &s.hidden)) relist(s, r);
    });
    if (no) answer(p, {});
    else if (ok && can) choose(s, r, p, false);
  }
  // Read by keys in the next frame, before the fields are drawn again.
  s.typing = typing;
}

}  // namespace

void draw(pn::Panels& panels) {
  const pn::Request* r = panels.kit_request();
  if (!r) return;
  State& s = widgets::per_context<State>();
  if (s.owner != &panels || s.serial != panels.serial()) {
    begin(s, *r);
    s.owner = &panels;
    s.serial = panels.serial();
  }
  const pn::Request req = *r;  // the answer below ends the request
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const bool msg = req.kind == pn::Kind::Message;
  // Height 0 lets the message box fit its text. The file panel is 780 × 540 at most and keeps a
  // margin: in an 800 × 400 window it becomes 760 × 360.
  const ImVec2 size = msg ? ImVec2(std::min(470.f, vp->Size.x - 20), 0)
                          : ImVec2(std::min(780.f, vp->Size.x - 40), std::min(540.f, vp->Size.y - 40));
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(size);
  // Reopened whenever it is found closed, so the modal stays up as long as a request is pending.
  if (!ImGui::IsPopupOpen(POPUP)) ImGui::OpenPopup(POPUP);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 14));
  ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, ImVec4(0, 0, 0, 0.45f));
  const bool open = ImGui::BeginPopupModal(POPUP, nullptr, MODAL_FLAGS);
  // Popped before the early return, so the style stacks balance whether or not the popup is open.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  if (!open) return;
  if (msg) message_box(s, req, panels);
  else file_panel(s, req, panels);
  // Reached only when the popup was really drawn, so the name field does not miss its first focus.
  s.fresh = false;
  // ImGui closes the popup being built, so this must come before EndPopup.
  if (!panels.kit_request()) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

}  // namespace file_dialog
