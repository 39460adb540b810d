// Messages that must not be lost: failures that come together are listed in one
// message, and every status line is kept in a log the user can open.
#include <imgui.h>

#include <fmt/format.h>

#include "base/text.h"
#include "base/i18n.h"
#include "app/app.h"
#include "view/widgets.h"

namespace {

// Enough for many failures; a message past it says how many more there were.
constexpr size_t MAX_MESSAGE_BYTES = 64 * 1024;
// Past this many lines note_status drops the oldest one first.
constexpr size_t MAX_LOG_LINES = 500;

}  // namespace

// Joins the text to the message already on screen, separated by a blank line. With no dialog open,
// or one of another kind, it goes to set_dialog as a new message instead.
void QuillonApp::message(std::string text) {
  if (dialog)
    if (auto* m = std::get_if<app::dlg::Message>(&*dialog)) {
      // Only the whole text or its last paragraph counts as a repeat: A, A lists A once, but A, B,
      // A lists A twice.
      if (m->text == text || m->text.ends_with("\n\n" + text)) return;
      if (m->text.size() + text.size() > MAX_MESSAGE_BYTES) {
        // The text that no longer fits is left out whole. The ellipsis is added once, however many
        // texts follow.
        if (!m->text.ends_with("…")) m->text += "\n\n…";
        return;
      }
      m->text += "\n\n" + text;
      return;
    }
  set_dialog(app::Dialog{app::dlg::Message{std::move(text)}});
}

// Ties the text to one document, so that follow_status can take it away when another becomes
// current. The copy is made from `status`, as `text` has already been moved from.
void QuillonApp::doc_status(const editor::Doc& d, std::string text) {
  status = std::move(text);
  messages.status_doc.emplace(d.id, status);
}

void QuillonApp::follow_status() {
  if (!messages.status_doc) return;
  const editor::Doc* d = current();
  // Replaced only while it is still the text doc_status set; a status written since by something
  // else stays, and the next line merely drops the tie.
  if (status == messages.status_doc->second && (!d || d->id != messages.status_doc->first)) status = "Ready";
  if (status != messages.status_doc->second) messages.status_doc.reset();
}

void QuillonApp::note_status() {
  // Compares with the last status seen, so repeated calls add no lines. An empty status is
  // remembered too but not logged, which lets the same text be logged again after it.
  if (status == messages.status_logged) return;
  messages.status_logged = status;
  if (status.empty()) return;
  messages.status_log.push_back(std::string(text::utf8_prefix(status, 4096)));
  while (messages.status_log.size() > MAX_LOG_LINES) messages.status_log.pop_front();
}

void QuillonApp::status_log_window() {
  if (!messages.show_status_log) return;
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowSize(ImVec2(620, 360), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_FirstUseEver,
                          ImVec2(0.5f, 0.5f));
  // ImGui takes the window's identity from the part after "###", so size and position survive a
  // change of the title's language.
  const std::string title = fmt::format("{}###statuslog", i18n::tr("Status Messages"));
  if (widgets::begin_window(title.c_str(), &messages.show_status_log, ImGuiWindowFlags_NoCollapse)) {
    std::string all;
    for (const std::string& l : messages.status_log) {
      all += i18n::tr(l);
      all += '\n';
    }
    // Drops the last newline, which would show as an empty line; pop_back on an empty string is
    // undefined, hence the test.
    if (!all.empty()) all.pop_back();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    widgets::text_box("log", all, avail.x, std::max(avail.y, 40.0f), true);
  }
  // Outside the `if`, since ImGui wants End for every Begin, also when the window is collapsed.
  ImGui::End();
}

void QuillonApp::status_line() {
  constexpr float PT = 11;
  const std::string shown(i18n::tr(status));
  const float w = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 ts = widgets::text_size(shown, PT);
  widgets::Response r = widgets::allocate(ImVec2(std::min(ts.x, w), ts.y), widgets::Click, widgets::auto_id("status"));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 col = widgets::rgb(178, 178, 178);
  const bool cut = ts.x > w;
  if (!cut) {
    widgets::paint_text(dl, r.min, PT, col, shown);
  } else {
    // As much as fits, then an ellipsis; the whole text is in the tooltip and the log.
    const float room = std::max(0.0f, w - widgets::text_size("…", PT).x);
    // Binary search for the longest prefix that fits. `mid` rounds up so that `lo = mid` always
    // advances: with lo 4 and hi 5 it tries 5, where rounding down would try 4 forever.
    size_t lo = 0, hi = shown.size();
    while (lo < hi) {
      const size_t mid = (lo + hi + 1) / 2;
      if (widgets::text_size(text::utf8_prefix(shown, mid), PT).x <= room) lo = mid;
      else hi = mid - 1;
    }
    widgets::paint_text(dl, r.min, PT, col, std::string(text::utf8_prefix(shown, lo)) + "…");
  }
  if (r.hovered) {
    ImGui::BeginTooltip();
    if (cut) widgets::wrapped_text(shown, 480);
    ImGui::TextDisabled("%s", i18n::tr("Click to see the earlier messages"));
    ImGui::EndTooltip();
  }
  if (r.clicked) messages.show_status_log = true;
}
