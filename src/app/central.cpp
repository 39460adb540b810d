// The central panel: the current document's waveform view or the multitrack's toolbar
// strip and timeline, what the views ask for, and the live swap of an edited sound
// into the engine while it plays.
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "base/i18n.h"
#include "app/app.h"
#include "app/layout.h"
#include "platform/background.h"
#include "view/ruler.h"
#include "view/timeline.h"
#include "view/widgets.h"

namespace app {

double follow_start(double start, double span, double pos, double limit) {
  if (pos >= start && pos <= start + span) return start;
  return std::min(std::max(pos - 0.1 * span, 0.0), std::max(limit - span, 0.0));
}

}  // namespace app

void QuillonApp::central(gui::window::Frame& f) {
  const bool engine_playing = playback.playing != app::Playing::Nothing && engine.is_playing();
  // A preview of part of the current document shows where it plays, as Play does.
  const std::optional<size_t> previewed = sessions.multitrack ? std::nullopt : preview_frame();
  const size_t pos = previewed ? *previewed : engine_playing ? size_t(std::max(engine.pos(), 0.0)) : 0;
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float L = p0.x, T = p0.y, R = p0.x + std::max(avail.x, 0.f), B = p0.y + std::max(avail.y, 0.f);
  const float W = R - L;
  ImDrawList* dl = ImGui::GetWindowDrawList();

  if (!sessions.multitrack) {
    const bool show_playhead = previewed || (engine_playing && playback.playing == app::Playing::Editor && playback.playing_doc == cur);
    layout.view_width = W - app::DB_SCALE_W;
    follow_take();
    if (editor::Doc* d = current()) {
      if (layout.follow && show_playhead) {
        editor::View& v = view_of(*d);
        const double span = v.samples_per_px * double(layout.view_width);
        v.view_start = app::follow_start(v.view_start, span, double(pos), double(d->len()));
      }
      editor_view(f, *d, show_playhead, pos);
    } else {
      dl->AddRectFilled(ImVec2(L, T), ImVec2(R, B), widgets::rgb(28, 28, 28));
      const float mid = std::floor((T + B) * 0.5f);  // the toolkit centres lines on pixels itself
      dl->AddLine(ImVec2(L, mid), ImVec2(R - app::DB_SCALE_W, mid), widgets::rgb(20, 110, 20), 1.0f);
      editor::draw_bottom_ruler(0.0, 100.0, dl, ImVec2(L, B - 24), ImVec2(R - app::DB_SCALE_W, B), 44100);
    }
    return;
  }

  dl->AddRectFilled(ImVec2(L, T), ImVec2(R, T + app::MULTI_TOOLBAR_H), widgets::rgb(40, 40, 40));
  // The toolbar row in (L + 8, T + 4) … (R - 8, T + 30); the timeline below it.
  ImGui::SetCursorScreenPos(ImVec2(L + 8, T + 4 + (app::MULTI_TOOLBAR_H - 8 - widgets::interact_height()) * 0.5f));
  ImGui::PushClipRect(ImVec2(L + 8, T + 4), ImVec2(std::max(R - 8, L + 8), T + app::MULTI_TOOLBAR_H - 4), true);
  multi_toolbar();
  ImGui::PopClipRect();
  ImGui::SetCursorScreenPos(ImVec2(L, T + app::MULTI_TOOLBAR_H));
  layout.view_width = W - app::TRACK_HEADER_W;
  follow_take();
  const bool show_playhead = engine_playing && playback.playing == app::Playing::Multitrack;
  if (show_playhead && layout.follow) {
    const double span = sessions.timeline_view.frames_per_px * double(layout.view_width);
    const double limit = std::max(double(project.length()) * 1.15, double(project.rate) * 10.0);
    sessions.timeline_view.scroll = app::follow_start(sessions.timeline_view.scroll, span, double(pos), limit);
  }
  const ImVec2 area = ImGui::GetContentRegionAvail();
  multitrack::Action act;
  multitrack::fade_tip = app::fade_tip;
  if (ImGui::BeginChild("timeline", ImVec2(std::max(area.x, 1.0f), std::max(area.y, 1.0f)), false,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
    const ImVec2 a0 = ImGui::GetCursorScreenPos(), sz = ImGui::GetContentRegionAvail();
    std::optional<std::pair<size_t, double>> rec;
    if (playback.recording && playback.recording->target == app::Recording::Target::Multitrack)
      rec = std::pair{playback.recording->track, engine.rec_status().first};
    const geom::Rect region{a0.x, a0.y, a0.x + sz.x, a0.y + sz.y};
    act = timeline::ui(sessions.timeline_view, project, region, show_playhead, pos, rec);
  }
  ImGui::EndChild();
  timeline_action(act);
}

// The waveform view of the current document draws here and hands what it asks for
// to view_action; until it is linked in, the area keeps its fill.
void QuillonApp::editor_view(gui::window::Frame& f, editor::Doc& d, bool show_playhead, size_t pos) {
  // Follow playback was applied above, where the width is known.
  const editor::ViewInput in{show_playhead, uint64_t(pos), false, editor::ViewMode(layout.view_mode), layout.show_navigator,
                             take_overlay(d)};
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  editor::ViewAction act;
  if (ImGui::BeginChild("editorview", ImVec2(std::max(avail.x, 1.0f), std::max(avail.y, 1.0f)), false,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse))
    act = editor::ui(view_of(d), d, in, documents.spec_caches);
  ImGui::EndChild();
  land_sel_gain(d);
  if (act.kind != editor::ViewAction::Kind::None)
    view_action(f, uint8_t(act.kind), act.frame, geom::Rect{act.rect[0], act.rect[1], act.rect[2], act.rect[3]},
                act.item);
}

void QuillonApp::view_action(gui::window::Frame& f, uint8_t kind, uint64_t at, geom::Rect rect, uint8_t item) {
  switch (kind) {
    case 1: seek(size_t(at)); break;
    case 2: {
      script.picture_req = rect;
      std::shared_ptr<gui::window::ImageSlot> slot = script.picture;
      f.request_capture([slot](gui::window::ImagePtr img) { slot->put(std::move(img)); });
      break;
    }
    case 3: copy(); break;
    case 4:
      if (editor::Doc* d = current()) editor::zoom_sel(view_of(*d), *d, layout.view_width);
      break;
    case 5: wave_menu_item(item); break;
    default: break;
  }
}

void QuillonApp::wave_menu_item(uint8_t code) {
  editor::Doc* d = current();
  switch (code) {
    case 0: clear_doc_beats(false); break;
    case 1: clear_doc_beats(true); break;
    case 2: copy(); break;
    case 3: cut(); break;
    case 4: paste(); break;
    case 5:
      stop_editor();
      delete_();
      break;
    case 6:
      if (d && d->len() > 0) d->sel = editor::FrameRange{0, d->len()};
      break;
    case 7: selection_to_new_file(); break;
    case 8:
      if (auto made = selection_to_new_file()) export_doc(*made);
      break;
    case 9: send_to_multi(d && d->selection().has_value()); break;
    case 10: open_transcribe(cur); break;
    case 11: open_translate(cur); break;
    case 12: open_vad(cur); break;
    case 13:
      if (d) editor::zoom_sel(view_of(*d), *d, layout.view_width);
      break;
    case 14: open_beats_for_doc(cur); break;
    default: break;
  }
}

namespace {

// A build of frames no longer wanted stops and lets its document's planes go.
void drop_swap_build(QuillonApp& a) {
  QuillonApp::Playback::SwapBuild& b = a.playback.swap_build;
  if (!b.reading) return;
  const std::optional<size_t> at = app::find_doc(a.docs, b.doc);
  if (at && a.docs[*at].read_by.r == b.reading)
    a.docs[*at].take_back();
  else
    b.reading->take_back();
  b.made = {};
  b.reading.reset();
}

}  // namespace

void QuillonApp::live_swap() {
  const bool plays = playback.playing == app::Playing::Editor && playback.playing_doc < docs.size();
  editor::Doc* d = plays ? &docs[playback.playing_doc] : current();
  const bool building = d && playback.swap_build.reading && playback.swap_build.doc == d->id && playback.swap_build.revision == d->revision;
  if (!d || !plays) {
    // Frames still being made for the sound as it is are kept for its next play.
    if (!building) return drop_swap_build(*this);
    if (playback.swap_build.made.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    std::optional<engine::Frames> f = playback.swap_build.made.get();
    drop_swap_build(*this);
    if (f) keep_frames(*d, std::move(*f));
    return;
  }
  if (d->revision == playback.played_revision && !playback.played_window) return drop_swap_build(*this);
  if (playback.played_window) follow_window(*d);
  std::optional<engine::FramesRef> made;
  if (d->len() * sizeof(engine::Frame) <= long_work.land_bytes) {
    drop_swap_build(*this);
    made = doc_frames(*d);
  } else if (building) {
    // Made off this thread while the old frames play on; swapped once ready.
    if (playback.swap_build.made.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    std::optional<engine::Frames> f = playback.swap_build.made.get();
    drop_swap_build(*this);
    if (!f) return;  // stopped: made again next frame
    made = keep_frames(*d, std::move(*f));
  } else {
    drop_swap_build(*this);
    // Another reader of the planes (a background save) goes first.
    if (d->read_by.r) return;
    auto reading = std::make_shared<editor::Reading>();
    auto build = [src = editor::lend(d->buf), reading]() -> std::optional<engine::Frames> {
      if (!reading->begin()) return std::nullopt;
      std::optional<engine::Frames> f =
          engine::frames_of(src.chans, src.count, [&reading] { return !reading->wanted(); });
      reading->let_go();
      return f;
    };
    d->lend_to(reading);
    try {
      playback.swap_build.made = std::async(std::launch::async, std::move(build));
    } catch (const std::system_error&) {  // no thread to be had: try again next frame
      d->take_back();
      return;
    }
    playback.swap_build.doc = d->id;
    playback.swap_build.revision = d->revision;
    playback.swap_build.reading = std::move(reading);
    return;
  }
  // One pointer swap under the lock; position, end, loop and speed stay.
  // The old sound is freed outside the lock; an hour of it takes a while, so elsewhere.
  free_frames(engine.swap(std::move(*made), 0, d->len()));
  playback.played_window = false;
  playback.played_revision = d->revision;
}
