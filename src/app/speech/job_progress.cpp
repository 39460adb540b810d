// The running job's progress row: the bar with the worker's own text, Stop, and
// the child's log under it. Drawn by the speech dialogs, the update dialog and
// the progress window of the window's own long work.
#include <algorithm>
#include <cmath>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/i18n.h"
#include "fx/fx_widgets.h"
#include "app/app.h"
#include "view/widgets.h"

namespace {

constexpr float BAR_H = 22, ROUNDING = 6, LOG_MAX_H = 120, LOG_PT = 10;

void paint_bar(ImVec2 p, float w, float frac, const std::string& text) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImRect r(p, ImVec2(p.x + w, p.y + BAR_H));
  dl->AddRectFilled(r.Min, r.Max, ImGui::GetColorU32(ImGuiCol_FrameBg), ROUNDING);
  if (frac > 0) ImGui::RenderRectFilledRangeH(dl, r, fx_ui::ACCENT, 0, frac, ROUNDING);
  // A turning arc at the left end says the job is alive even while its value stands still.
  const ImU32 fg = ImGui::GetColorU32(ImGuiCol_Text);
  const ImVec2 c(p.x + 13, p.y + BAR_H / 2);
  const float a0 = float(std::fmod(ImGui::GetTime() * 6.0, 2 * IM_PI));
  dl->PathArcTo(c, 5.5f, a0, a0 + 1.5f * IM_PI, 12);
  dl->PathStroke(fg, 0, 1.5f);
  if (text.empty()) return;
  const ImVec2 ts = widgets::text_size(text, gui::fonts::BODY);
  dl->PushClipRect(r.Min, r.Max, true);
  widgets::paint_text(dl, ImVec2(p.x + 26, p.y + (BAR_H - ts.y) / 2), gui::fonts::BODY, fg, text);
  dl->PopClipRect();
}

void log_area(const std::string& log, float w) {
  ImFont* f = gui::fonts::get(LOG_PT, gui::fonts::Family::Mono);
  if (f) ImGui::PushFont(f);
  // Stuck to the bottom unless the user scrolled up to read.
  ImGui::PushStyleColor(ImGuiCol_Text, fx_ui::weak());
  widgets::text_box("joblog", log, w, LOG_MAX_H, true);
  ImGui::PopStyleColor();
  if (f) ImGui::PopFont();
}

}  // namespace

void QuillonApp::job_progress_ex(bool show_log) {
  if (speech.job) job_progress_row(speech.job->second, show_log);
}

void QuillonApp::job_progress_row(const speech::Job& rec, bool show_log) {
  if (!rec || !ImGui::GetCurrentContext()) return;
  speech::JobState& j = *rec;
  float progress = 0;
  std::string msg, log;
  bool cancel = false;
  {
    std::lock_guard lk(j.mu);
    progress = j.progress;
    msg = j.message;
    log = j.log;
    cancel = j.cancel;
  }
  const float frac = std::isfinite(progress) ? std::clamp(progress, 0.0f, 1.0f) : 0.0f;

  widgets::Btn stop = widgets::button(i18n::tr("Stop"));
  stop.enabled = !cancel;
  const ImVec2 bs = widgets::size_of(stop);
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const float avail = ImGui::GetContentRegionAvail().x;
  // The bar takes what the button leaves, so the row never widens the window.
  const float w = std::max(avail - std::max(bs.x, 90.0f) - gap, 120.0f);
  const float row_h = std::max(bs.y, BAR_H);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  paint_bar(ImVec2(p.x, p.y + (row_h - BAR_H) / 2), w, frac, cancel ? std::string(i18n::tr("Stopping…")) : msg);
  const widgets::Response r = widgets::add_at(stop, ImVec2(p.x + w + gap, p.y + (row_h - bs.y) / 2));
  widgets::tooltip(r, i18n::tr("Stop now"));
  ImGui::SetCursorScreenPos(p);
  ImGui::Dummy(ImVec2(w + gap + bs.x, row_h));
  if (r.clicked && !cancel) {
    std::lock_guard lk(j.mu);
    j.cancel = true;
  }
  if (show_log && !log.empty()) log_area(log, w + gap + bs.x);
  if (layout.ui_frame) layout.ui_frame->request_repaint_after(0.15);
}
