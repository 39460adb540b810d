// The top bar, the edit bar and the multitrack toolbar: rows of buttons drawn from
// the lists in view/bars.h, each carrying out its command in the frame it is clicked.
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "base/i18n.h"
#include "app/app.h"
#include "shell/prefs.h"
#include "view/bars.h"
#include "view/widgets.h"
#include "view/widgets_kit.h"

namespace {

bars::Facts facts(QuillonApp& a) {
  bars::Facts f;
  f.multitrack = a.sessions.multitrack;
  f.has_docs = !a.docs.empty();
  const editor::Doc* d = a.current();
  f.has_current = d != nullptr;
  f.has_selection = d && d->selection().has_value();
  f.has_clip = a.project.current_clip && a.project.find(*a.project.current_clip);
  f.has_tracks = !a.project.tracks.empty();
  f.clipboard = a.documents.clipboard.has_value();
  f.playing = a.playback.playing != app::Playing::Nothing && a.engine.is_playing();
  f.recording = a.playback.recording.has_value();
  f.looping = a.playback.looping;
  f.sidebar = a.layout.show_sidebar;
  f.view_mode = a.layout.view_mode;
  f.normalize_db = a.prefs.normalize_db;
  return f;
}

// Room before the next item on top of the row's item spacing, as a blank item.
void gap(float w) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  widgets::allocate(ImVec2(std::max(w - spacing, 0.0f), 1), widgets::Hover, 0);
}

widgets::Response icon(const bars::Button& b) {
  if (b.sep_before) widgets::sep();
  return widgets::icon_btn_sized(b.icon, b.tip, b.selected, b.enabled, b.width);
}

// A row over the whole inner height of the current panel, items `spacing` apart.
struct PanelRow {
  explicit PanelRow(float spacing) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing, ImGui::GetStyle().ItemSpacing.y));
    widgets::begin_row(std::max(ImGui::GetContentRegionAvail().y, 28.0f));
  }
  ~PanelRow() {
    widgets::end_row();
    ImGui::PopStyleVar();
  }
};

}  // namespace

void QuillonApp::top_bar() {
  const bars::Facts f = facts(*this);
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowSize().x;
  const std::vector<bars::Button> bs = bars::top_buttons(f);
  auto clicked = [&](bars::Cmd c) {
    for (const bars::Button& b : bs)
      if (b.cmd == c) return icon(b).clicked;
    return false;
  };
  // A narrow window (a large font scale) takes the room from the document's name
  // first, then from the time display, so the row's right end stays in view. How
  // far the row ran past the bar is known from the last frame.
  ImGuiStorage* store = ImGui::GetStateStorage();
  const ImGuiID over_key = ImGui::GetID("##topbar_over");
  const float over = std::max(store->GetFloat(over_key, 0), 0.0f);
  const float title_w = std::max(150 - over, 0.0f);
  PanelRow row(4);
  gap(4);
  if (clicked(bars::Cmd::Sidebar)) layout.show_sidebar = !layout.show_sidebar;
  gap(10);
  {
    const char* title = sessions.multitrack ? i18n::tr("Multitrack") : current() ? current()->name.c_str() : "Quillon";
    const widgets::Response r = widgets::allocate(ImVec2(title_w, 28), widgets::Hover, 0);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRect(r.min, r.max, true);
    const ImVec2 ts = widgets::text_size(title, 16);
    if (title_w >= 30)
      widgets::paint_text(dl, ImVec2(r.min.x, r.center().y - ts.y * 0.5f), 16, widgets::rgb(255, 255, 255),
                          widgets::one_line_fit(title, 16, title_w));
    dl->PopClipRect();
  }
  gap(8);
  if (clicked(bars::Cmd::Record)) toggle_record();
  if (clicked(bars::Cmd::PlayPause)) play_pause();
  if (clicked(bars::Cmd::Stop)) stop();
  if (clicked(bars::Cmd::GoStart)) key_action(prefs::Action::Start);
  if (clicked(bars::Cmd::GoEnd)) to_end();
  if (clicked(bars::Cmd::Stats)) open_stats();
  gap(12);
  const float x = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
  const float time_full = std::clamp(right - x - 300, 240.0f, 380.0f);
  const float time_w = std::max(time_full - std::max(over - 150, 0.0f), 200.0f);
  time_display(time_w);
  gap(10);
  if (clicked(bars::Cmd::Loop)) toggle_loop();
  widgets::sep();
  {
    widgets::row_place(ImVec2(70, widgets::interact_height()));
    ImGui::SetNextItemWidth(70);
    if (ImGui::SliderFloat("##volume", &playback.volume, 0.0f, 1.5f, "")) {
      playback.volume = std::clamp(playback.volume, 0.0f, 1.5f);
      engine.set_volume(playback.volume);
    }
    widgets::Response hover;
    hover.min = ImGui::GetItemRectMin(), hover.max = ImGui::GetItemRectMax();
    hover.hovered = ImGui::IsItemHovered();
    widgets::tooltip(hover, i18n::tr("Playback volume"));
  }
  if (clicked(bars::Cmd::Spectral)) layout.view_mode = layout.view_mode == 0 ? 1 : 0;
  const float natural_end = ImGui::GetItemRectMax().x + (150 - title_w) + (time_full - time_w);
  store->SetFloat(over_key, natural_end + 6 - right);
}

void QuillonApp::edit_bar_cmd(bars::Cmd cmd) {
  editor::Doc* d = current();
  using C = bars::Cmd;
  switch (cmd) {
    case C::Undo: undo(); break;
    case C::Redo: redo(); break;
    case C::Cut: cut(); break;
    case C::Copy: copy(); break;
    case C::Paste: paste(); break;
    case C::Delete: delete_(); break;
    case C::Trim: trim(); break;
    case C::FadeIn:
    case C::FadeOut:
      if (sessions.multitrack)
        project.fade_to_playhead(cmd == C::FadeIn);
      else
        fx(cmd == C::FadeIn ? audio::OP_FADE_IN : audio::OP_FADE_OUT, 0);
      break;
    case C::Normalize:
      if (sessions.multitrack)
        project.normalize_selected(prefs.normalize_db);
      else
        fx(audio::OP_NORMALIZE, prefs.normalize_db);
      break;
    case C::Reverse: fx(audio::OP_REVERSE, 0); break;
    case C::ZoomIn: zoom(0.5); break;
    case C::ZoomOut: zoom(2.0); break;
    case C::ZoomSel:
      if (d) editor::zoom_sel(view_of(*d), *d, layout.view_width);
      break;
    case C::ZoomFit:
      if (sessions.multitrack)
        sessions.timeline_view.fitted = false;
      else if (d)
        view_of(*d).fitted = false;
      break;
    default: break;
  }
}

void QuillonApp::edit_bar() {
  const bars::Facts f = facts(*this);
  const std::vector<bars::Button> bs = bars::edit_buttons(f);
  // The icons start over the waveform; a narrow window (a large font scale) moves
  // them left, down to just past the logo, so the mode switch stays in view. How far
  // the row ran past the bar is known from the last frame.
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowSize().x;
  ImGuiStorage* store = ImGui::GetStateStorage();
  const ImGuiID over_key = ImGui::GetID("##editbar_over");
  const float over = std::max(store->GetFloat(over_key, 0), 0.0f);
  const float lead = layout.show_sidebar ? 294.0f : 52.0f, lead_w = std::max(lead - over, 52.0f);
  PanelRow row(3);
  gap(lead_w);
  widgets::sep();
  for (const bars::Button& b : bs)
    if (icon(b).clicked) edit_bar_cmd(b.cmd);
  widgets::sep();
  gap(6);
  const std::string tip = prefs::tip("Switch between the editor and the multitrack mode", prefs::Action::Mode);
  if (std::optional<bool> side = widgets::switch_(i18n::tr("Editor"), i18n::tr("Multitrack"), sessions.multitrack, tip);
      side && *side != sessions.multitrack) {
    stop();
    sessions.multitrack = *side;
  }
  store->SetFloat(over_key, ImGui::GetItemRectMax().x + (lead - lead_w) + 6 - right);
}

void QuillonApp::multi_toolbar() {
  const std::vector<bars::ToolButton> bs = bars::toolbar_buttons(project, sessions.timeline_view.keyframe_mode);
  // Tighter than dialog buttons, so that the twelve fit beside the meter at the
  // window's default width.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, ImGui::GetStyle().ItemSpacing.y));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6, ImGui::GetStyle().FramePadding.y));
  auto make = [&](float pt) {
    std::vector<widgets::Btn> out;
    for (const bars::ToolButton& b : bs) {
      widgets::Btn btn = widgets::button(b.label);
      btn.text_pt = pt;
      btn.min_size = ImVec2(0, 0);
      btn.enabled = b.enabled;
      btn.selected = b.selected;
      if (b.cmd == bars::ToolCmd::DeleteTrack) btn.text_color = widgets::rgb(255, 165, 155);
      out.push_back(btn);
    }
    return out;
  };
  auto width = [&](const std::vector<widgets::Btn>& v) {
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    float w = 0;
    for (size_t i = 0; i < v.size(); ++i) w += widgets::size_of(v[i]).x + gap + (bs[i].sep_before ? 11 + gap : 0);
    return w - gap;
  };
  // Longer labels (French) take a smaller text before they would run off the strip.
  std::vector<widgets::Btn> btns = make(ImGui::GetFontSize());
  const float room = ImGui::GetContentRegionAvail().x - 8;  // the strip keeps 8 points at the right
  for (float pt = ImGui::GetFontSize() - 1; width(btns) > room && pt >= 10; pt -= 1) btns = make(pt);
  widgets::begin_row(widgets::interact_height());
  for (size_t i = 0; i < bs.size(); ++i) {
    const bars::ToolButton& b = bs[i];
    if (b.sep_before) widgets::sep();
    const widgets::Response r = widgets::add(btns[i]);
    widgets::tooltip(r, b.tip);
    if (!r.clicked || !b.enabled) continue;
    using C = bars::ToolCmd;
    switch (b.cmd) {
      case C::AddTrack: add_track(); break;
      case C::DeleteTrack: delete_track(); break;
      case C::Keyframes: sessions.timeline_view.keyframe_mode = !sessions.timeline_view.keyframe_mode; break;
      case C::SaveSession: save_session(!project.path.has_value()); break;
      case C::Import: import_to_multi(); break;
      case C::Split: project.split_at_playhead(); break;
      case C::Duplicate: project.duplicate_selected(); break;
      case C::DeleteClip: project.delete_selected(); break;
      case C::EditClip: clip_to_editor(); break;
      case C::ExportMix: export_mix(); break;
      case C::ExportTracks: export_tracks(); break;
      case C::MixToEditor: mix_to_editor(); break;
    }
  }
  widgets::end_row();
  ImGui::PopStyleVar(2);
}
