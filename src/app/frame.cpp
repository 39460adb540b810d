// The frame's drawing and input: clipboard events, key bindings, forward delete and
// dropped files, the window title, the fixed panels, then dialogs on top.
#include <imgui.h>
#include <imgui_internal.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "base/i18n.h"
#include "core/wave_time.h"
#include "app/app.h"
#include "app/layout.h"
#include "shell/shortcuts.h"
#include "view/file_dialog.h"
#include "view/widgets.h"

namespace app {

PanelLayout panel_layout(float width, float height, float menu_h, bool sidebar, bool meter) {
  PanelLayout p;
  p.menu = {0, 0, width, menu_h};
  p.topbar = {0, menu_h, width, menu_h + TOPBAR_H};
  p.editbar = {0, p.topbar.y1, width, p.topbar.y1 + EDITBAR_H};
  const float top = p.editbar.y1;
  float left = 0, right = width;
  if (sidebar) {
    p.files = geom::Rect{0, top, std::min(FILES_W, width), height};
    left = p.files->x1;
  }
  if (meter) {
    p.meter = geom::Rect{std::max(width - METER_W, left), top, width, height};
    right = p.meter->x0;
  }
  p.central = {left, top, std::max(right, left), height};
  return p;
}

}  // namespace app

namespace {

using widgets::rgb;

constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoScrollbar |
                                         ImGuiWindowFlags_NoScrollWithMouse;

enum class Edge : uint8_t { None, Bottom, Right, Left };

// One fixed panel: an undecorated window over `r` with its fill and inner margins,
// the toolkit's separator line on its inner edge. `body` runs inside.
// The toolkit's lines run through pixel centres on their own, so these coordinates
// name the first pixel row or column of each line.
template <class F>
void panel(const char* id, const geom::Rect& r, ImU32 fill, ImVec4 margin, Edge edge, std::optional<ImU32> stroke,
           F&& body) {
  ImGui::SetNextWindowPos(ImVec2(r.x0, r.y0));
  ImGui::SetNextWindowSize(ImVec2(r.x1 - r.x0, r.y1 - r.y0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  const bool open = ImGui::Begin(id, nullptr, PANEL_FLAGS);
  // The panel itself is flush to its edges; the context menus and tooltips its
  // body opens keep the margins of the menu bar's menus.
  ImGui::PopStyleVar();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, widgets::menu_padding());
  if (open) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 sep = ImGui::GetColorU32(ImGuiCol_Separator);
    switch (edge) {
      case Edge::Bottom: dl->AddLine(ImVec2(r.x0, r.y1 - 1), ImVec2(r.x1, r.y1 - 1), sep); break;
      case Edge::Right: dl->AddLine(ImVec2(r.x1 - 1, r.y0), ImVec2(r.x1 - 1, r.y1), sep); break;
      case Edge::Left: dl->AddLine(ImVec2(r.x0, r.y0), ImVec2(r.x0, r.y1), sep); break;
      case Edge::None: break;
    }
    if (stroke) dl->AddRect(ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1), *stroke, 0, 0, 1.0f);
    // Inner margins: left, top, right, bottom.
    const ImVec2 a(r.x0 + margin.x, r.y0 + margin.y), b(r.x1 - margin.z, r.y1 - margin.w);
    ImGui::SetCursorScreenPos(a);
    ImGui::PushClipRect(a, ImVec2(std::max(a.x, b.x), std::max(a.y, b.y)), true);
    body(a, b);
    ImGui::PopClipRect();
  }
  ImGui::End();
  ImGui::PopStyleVar(4);
  ImGui::PopStyleColor();
}

}  // namespace

void QuillonApp::ui(gui::window::Frame& f) {
  gui::window::Host* h = f.host();
  layout.ui_frame = &f;
  struct Drawn { QuillonApp& a; ~Drawn() { a.layout.ui_frame = nullptr; } } drawn{*this};
  // The native window, once known. The window's close button and the menu's Quit
  // both arrive as close requests here already, so nothing needs re-routing.
  if (!host.window && h) {
    host.window = h->glfw_window();
    // zenity's boxes stay over the window and keep it from taking clicks meanwhile,
    // and say what they are for rather than "zenity".
    asks.panels.set_parent_window(h->x11_id());
    asks.panels.set_default_title([](platform::panels::Kind k) {
      using K = platform::panels::Kind;
      switch (k) {
        case K::Open:
        case K::OpenMany: return std::string(i18n::tr("Open"));
        case K::Save: return std::string(i18n::tr("Save"));
        case K::Folder: return std::string(i18n::tr("Choose a folder"));
        case K::Message: break;
      }
      return std::string("Quillon");
    });
  }

  const bool has_ctx = ImGui::GetCurrentContext() != nullptr;
  // While the in-window file dialog is up, keys belong to it.
  // While long work runs, input belongs to its progress window: nothing is kept for later.
  if (has_ctx && h && !script.screenshot_mode && !asks.capture && !asks.panels.kit_request() && !long_work.work) shortcuts(f);
  if (!long_work.work) handle_drops(f);

  // Every frame (the host sends it only when it changes), so it never names a
  // document that is no longer the current one.
  if (h) h->set_title(window_title());
  if (!has_ctx) return;

  const ImGuiIO& io = ImGui::GetIO();
  const float menu_h = std::max(std::round(widgets::interact_height() + 4), 20.0f);
  const app::PanelLayout L = app::panel_layout(io.DisplaySize.x, io.DisplaySize.y, menu_h, layout.show_sidebar, layout.show_meter);
  // The bars' rows (menu bar, top bar, edit bar, file list) draw into these panels.
  const auto none = std::nullopt;
  panel("menu", L.menu, rgb(38, 38, 38), ImVec4(6, 2, 6, 2), Edge::Bottom, none, [&](ImVec2, ImVec2) { menu_bar(); });
  panel("topbar", L.topbar, rgb(46, 46, 46), ImVec4(6, 4, 6, 4), Edge::Bottom, rgb(20, 20, 20),
        [&](ImVec2, ImVec2) { top_bar(); });
  panel("editbar", L.editbar, rgb(30, 30, 30), ImVec4(6, 2, 6, 2), Edge::Bottom, none, [&](ImVec2 a, ImVec2 b) {
    widgets::wave_logo(ImGui::GetWindowDrawList(), ImVec2(a.x + 26, (a.y + b.y) * 0.5f), 30);
    edit_bar();
  });
  if (L.files) panel("files", *L.files, rgb(58, 58, 58), ImVec4(0, 0, 0, 0), Edge::Right, none,
                     [&](ImVec2, ImVec2) { file_list(); });
  if (L.meter) panel("meter", *L.meter, rgb(30, 30, 30), ImVec4(0, 0, 0, 0), Edge::Left, none,
                      [&](ImVec2, ImVec2) { meter_panel(); });
  panel("central", L.central, rgb(30, 30, 30), ImVec4(6, 4, 0, 0), Edge::None, none, [&](ImVec2, ImVec2) { central(f); });

  dialogs();
  credits_window();
  status_log_window();
  if (tools.manual && (tools.manual->window(ImGui::GetCurrentContext(), dialog.has_value()), !tools.manual->open)) tools.manual.reset();
  beats_window();
  video_window();
  draw_fx_windows();
  transcript_window();
  translation_languages_window();
  // The effect windows come with their features.
  file_dialog::draw(asks.panels);
  work_window();
  // A close asked for in this frame is carried out by the next one, input or not.
  if (host.close_window) f.request_repaint();
}

std::string QuillonApp::window_title() const {
  if (sessions.multitrack) return std::string("Quillon — ") + i18n::tr("Multitrack");
  if (const editor::Doc* d = current())
    return "Quillon — " + d->name + (d->dirty ? std::string(" ") + i18n::tr("(edited)") : "");
  return "Quillon";
}

// ---------------------------------------------------------------- input

void QuillonApp::shortcuts(gui::window::Frame& f) {
  gui::window::Host* h = f.host();
  if (!h) return;
  std::span<gui::window::KeyEvent> ev = h->key_events();
  const bool text = ImGui::GetIO().WantTextInput;
  const bool multi = sessions.multitrack;
  auto consume = [h](size_t i) { h->consume(i); };
  dispatch_keys(ev, text, multi, consume);
}

namespace {

// Escape with a menu, a context menu or a drop-down list open closes it and does
// nothing else (it is not Select None then). Modal boxes handle their own Escape.
void close_menu_on_escape(std::span<gui::window::KeyEvent> ev, const std::function<void(size_t)>& consume) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g || g->OpenPopupStack.Size == 0) return;
  for (const ImGuiPopupData& p : g->OpenPopupStack)
    if (p.Window && (p.Window->Flags & ImGuiWindowFlags_Modal)) return;
  if (shortcuts::take_escape(ev, consume)) ImGui::ClosePopupToLevel(0, true);
}

}  // namespace

void QuillonApp::dispatch_keys(std::span<gui::window::KeyEvent> ev, bool text, bool multi,
                               const std::function<void(size_t)>& consume) {
  // A zenity box takes a moment to show and the window gets the keys meanwhile (R
  // would record); one typed as the box closes is no command either.
  using namespace std::chrono_literals;
  const bool zenity = asks.panels.backend() == platform::panels::Backend::Zenity;
  if (!text && zenity && (asks.panels.busy() || (asks.zenity_closed_at && host.clock() - *asks.zenity_closed_at < 500ms)))
    shortcuts::hold_plain_keys(ev, consume);
  close_menu_on_escape(ev, consume);
  if (dialog) {
    modal_keys(ev, text, consume);
    return;
  }
  if (!text) {
    const shortcuts::ClipboardEvents c = shortcuts::clipboard_events(ev);
    if (c.copy) multi ? copy_clip() : copy();
    if (c.cut) cut();
    if (c.paste) paste();
  }
  for (const shortcuts::Fired& x : shortcuts::fire(ev, shortcuts::triples(prefs.keys), multi, text, consume)) {
    layout.key_shift = x.held.shift;
    layout.key_alt = x.held.alt;
    key_action(x.action);
  }
  // Quit goes through the window's close request, which asks about unsaved work.
  for (shortcuts::Fixed k : shortcuts::fire_fixed(ev, text, consume))
    k == shortcuts::Fixed::Quit ? void(host.close_window = true) : void(layout.view_mode = uint8_t(size_t(k) - 1));
  if (!text && shortcuts::forward_delete(ev, consume)) delete_forward();
}

void QuillonApp::modal_keys(std::span<gui::window::KeyEvent> ev, bool text,
                            const std::function<void(size_t)>& consume) {
  // Behind a modal dialog no binding acts on the documents or the session: the keys
  // are the dialog's. Escape is its Cancel, unless a panel it opened is answering.
  if (!asks.panels.busy() && shortcuts::take_escape(ev, consume)) {
    set_dialog(std::nullopt);
    return;
  }
  // Quit still asks to close the window (the close question itself asks only once).
  const bool asking = std::holds_alternative<app::dlg::Quit>(*dialog);
  for (shortcuts::Fixed k : shortcuts::fire_fixed(ev, text, consume))
    if (k == shortcuts::Fixed::Quit && !asking) host.close_window = true;
}

void QuillonApp::handle_drops(gui::window::Frame& f) {
  gui::window::Host* h = f.host();
  if (!h) return;
  // A copy: opening a file may run frames of its own toolkit work.
  open_dropped(h->dropped_files());
}

void QuillonApp::open_dropped(std::vector<std::string> paths) {
  paths = open_sessions_in(std::move(paths));
  if (!sessions.multitrack) {
    open_paths(std::move(paths));
    return;
  }
  for (const std::string& p : paths)
    if (!p.empty()) import_path_to_multi(p, true);
}

namespace {

bool engine_plays(QuillonApp& a) { return a.playback.playing != app::Playing::Nothing && a.engine.is_playing(); }

}  // namespace

void QuillonApp::stop_editor() {
  if (playback.playing == app::Playing::Editor) stop();
}

float QuillonApp::zoom_anchor() const {
  double x = -1;
  if (sessions.multitrack) {
    const timeline::View& tv = sessions.timeline_view;
    if (tv.frames_per_px > 0) x = (double(project.playhead) - tv.scroll) / tv.frames_per_px;
  } else if (const editor::Doc* d = current()) {
    if (const editor::View v = view_of(*d); v.samples_per_px > 0)
      x = (double(d->cursor) - v.view_start) / v.samples_per_px;
  }
  return x >= 0 && x <= layout.view_width ? float(x) : layout.view_width * 0.5f;
}

void QuillonApp::key_action(prefs::Action a) {
  using A = prefs::Action;
  editor::Doc* d = current();
  switch (a) {
    case A::Play: play_pause(); break;
    case A::Stop: stop(); break;
    case A::Record: toggle_record(); break;
    case A::Start:
      if (sessions.multitrack) {
        project.playhead = 0;
        sessions.timeline_view.scroll = 0;
      } else if (d) {
        d->sel.reset();
        d->cursor = 0;
        view_of(*d).view_start = 0;
      }
      seek(0);
      break;
    case A::End: to_end(); break;
    case A::ShuttleBack: shuttle(-1); break;
    case A::ShuttlePause:
      if (engine_plays(*this)) pause();
      break;
    case A::ShuttleFwd: shuttle(1); break;
    case A::Undo:
    case A::Redo:
      stop_editor();
      if (sessions.multitrack) {
        multi_history(a == A::Undo);
      } else if (d) {
        history_step(a == A::Undo);
      }
      break;
    case A::Cut: cut(); break;
    case A::Copy: copy(); break;
    case A::Paste: paste(); break;
    case A::Delete:
      if (sessions.multitrack)
        delete_forward();
      else
        delete_();
      break;
    case A::SelectAll:
      if (d && d->len() > 0) d->sel = editor::FrameRange{0, d->len()};
      break;
    case A::Deselect:
      if (d) {
        d->sel.reset();
        d->mark_in.reset();
        d->mark_out.reset();
      }
      project.current_clip.reset();
      project.selected_clips.clear();
      project.selected_key.reset();
      break;
    case A::ZoomIn:
    case A::ZoomOut: {
      const double factor = a == A::ZoomIn ? 0.5 : 2.0;
      if (sessions.multitrack)
        multi_zoom(factor, zoom_anchor());
      else if (d)
        editor::zoom(view_of(*d), *d, factor, zoom_anchor(), layout.view_width);
      break;
    }
    case A::Left: nudge(false); break;
    case A::Right: nudge(true); break;
    case A::MarkIn:
    case A::MarkOut: {
      const bool in = a == A::MarkIn;
      if (!sessions.multitrack) {
        mark(in);
        break;
      }
      const size_t pos = playback.playing == app::Playing::Multitrack && engine.is_playing() ? size_t(engine.pos())
                                                                                     : project.playhead;
      project.mark_at(in, pos);
      status = i18n::labelled(i18n::tr(in ? "In" : "Out"),
                           wave::fmt_time(double(pos) / double(std::max<uint32_t>(project.rate, 1))));
      break;
    }
    case A::Split:
    case A::TrimLeft:
    case A::TrimRight:
    case A::Duplicate: multi_clip_edit(a); break;
    case A::ClipFadeIn: clip_fade(true); break;
    case A::ClipFadeOut: clip_fade(false); break;
    case A::Envelope:
      status = sessions.timeline_view.keyframe_mode ? "Keyframes off" : "Keyframes: click a clip to add a point";
      sessions.timeline_view.keyframe_mode = !sessions.timeline_view.keyframe_mode;
      break;
    case A::DeleteTrack: delete_track(); break;
    case A::New: sessions.multitrack ? new_session() : new_doc(); break;
    case A::Open: sessions.multitrack ? open_session() : open_files(); break;
    case A::Save: sessions.multitrack ? save_session(false) : save(false); break;
    case A::SaveAs: sessions.multitrack ? save_session(true) : save(true); break;
    case A::Export: sessions.multitrack ? export_mix() : export_doc(cur); break;
    case A::Mode:
      stop();
      sessions.multitrack = !sessions.multitrack;
      break;
    case A::Prefs: open_prefs(); break;
    case A::RepeatFx: repeat_effect(); break;
    case A::Trim:
      if (d && d->selection()) trim();
      break;
    case A::Close:
      if (d) close_docs({cur});
      break;
    case A::CloseAll: {
      stop();
      std::vector<size_t> all(docs.size());
      for (size_t i = 0; i < all.size(); ++i) all[i] = i;
      close_docs(std::move(all));
      break;
    }
    case A::Properties:
      if (!docs.empty()) open_stats();
      break;
  }
}

void QuillonApp::delete_forward() {
  if (sessions.multitrack) {
    multi_delete();
    return;
  }
  stop_editor();
  delete_();
}
