// A file-list row dragged onto the multitrack timeline: the label that follows
// the pointer, and the drop on the row and frame under it.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include "base/i18n.h"
#include "core/wave_time.h"
#include "gui/fonts.h"
#include "shell/shortcuts.h"
#include "app/app.h"
#include "view/widgets.h"

namespace {

struct DropTarget {
  std::optional<size_t> track;  // none: a new track below the last
  size_t at = 0;                // timeline frame
};

// The row and frame under the pointer, read from the lanes as the timeline drew
// them last frame; none outside them.
std::optional<DropTarget> drop_target(const multitrack::Project& p, const timeline::View& v,
                                      std::pair<float, float> ptr) {
  if (!v.lanes || !v.lanes->rect.contains(ptr.first, ptr.second)) return std::nullopt;
  const timeline::LanesGeometry& g = *v.lanes;
  const double row = std::floor((double(g.vscroll) + ptr.second - g.top) / std::max(double(g.track_h), 1.0));
  DropTarget t;
  if (row >= 0 && row < double(p.tracks.size())) t.track = size_t(row);
  t.at = size_t(std::max(v.scroll + double(std::max(ptr.first - g.left, 0.0f)) * v.frames_per_px, 0.0));
  return t;
}

// An Escape press of this frame, taken so it does not also clear the selection.
bool take_escape(gui::window::Frame& f) {
  const std::span<gui::window::KeyEvent> ev = f.key_events();
  return shortcuts::take_escape(ev, [ev](size_t i) { ev[i].consumed = true; });
}

// The label beside the pointer, above every panel and window.
void paint_label(std::pair<float, float> ptr, const std::string& text) {
  constexpr float SIZE = 13;
  ImFont* font = gui::fonts::get(SIZE);
  if (!font) font = ImGui::GetFont();
  const ImVec2 ts = gui::fonts::measure(text, SIZE);
  const ImVec2 a(ptr.first + 14, ptr.second + 10);
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  dl->AddRectFilled(a, ImVec2(a.x + ts.x + 16, a.y + ts.y + 10), widgets::premul(36, 99, 180, 230), 6);
  dl->AddText(font, SIZE, ImVec2(a.x + 8, a.y + 5), IM_COL32_WHITE, text.c_str());
}

}  // namespace

void QuillonApp::file_drag(gui::window::Frame& f) {
  if (!documents.drag_doc) return;
  const size_t doc = *documents.drag_doc;
  if (take_escape(f)) {
    documents.drag_doc.reset();
    return;
  }
  const std::optional<std::pair<float, float>> ptr = f.pointer();
  std::optional<DropTarget> target;
  if (sessions.multitrack && ptr) target = drop_target(project, sessions.timeline_view, *ptr);

  if (f.pointer_down()) {
    if (doc < docs.size() && ptr && ImGui::GetCurrentContext()) {
      std::string where;
      if (!sessions.multitrack)
        where = i18n::tr("Switch to Multitrack to drop it there");
      else if (!target)
        where = i18n::tr("Drop on a track");
      else if (!target->track)
        where = fmt::format("→ {}", i18n::tr("new track"));
      else
        where = fmt::format("→ T{} · {}", *target->track + 1,
                            wave::fmt_short(double(target->at) / double(std::max(project.rate, 1u))));
      paint_label(*ptr, fmt::format("♪ {}   {}", docs[doc].name, where));
    }
    f.request_repaint();
    return;
  }
  documents.drag_doc.reset();
  if (target) drop_doc_on_multi(doc, target->track, target->at);
}
