// The side bar: the file list's header, rows, menus and popups, then the selection
// box (editor) or the clip box (multitrack) and the status line. The list only
// reports what was asked; file_list_report carries it out after drawing.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "base/i18n.h"
#include "app/app.h"
#include "app/file_list.h"
#include "view/bars.h"
#include "view/panels.h"
#include "view/widgets.h"
#include "view/widgets_kit.h"

namespace {

using widgets::rgb;

constexpr ImU32 WHITE = rgb(255, 255, 255);
constexpr ImU32 SEP = rgb(74, 74, 74);

// Reserves a strip one point high across the available width and paints it in the window's draw
// list. Going through allocate moves the layout cursor on, so whatever follows starts below the
// line. The floor of 1 keeps the width positive in a collapsed column.
void separator_line() {
  const float w = std::max(widgets::available_width(), 1.0f);
  const widgets::Response r = widgets::allocate(ImVec2(w, 1), widgets::Hover, 0);
  ImGui::GetWindowDrawList()->AddRectFilled(r.min, ImVec2(r.min.x + w, r.min.y + 1), SEP);
}

// ImGui adds ItemSpacing.y after every item, so that amount is taken off the dummy's height and
// the total advance comes to h. With a spacing of 4, space(8) submits a dummy 4 high. An h below
// the spacing still advances by the whole spacing, since the dummy cannot go below 0.
void space(float h) { ImGui::Dummy(ImVec2(1, std::max(h - ImGui::GetStyle().ItemSpacing.y, 0.0f))); }

// One step of undo per gesture: the first change while the pointer holds an editor,
// or each change made without it (a typed value). Called every frame per editor.
bool new_step(ImGuiID id, bool held, bool changed) {
  // The id of the editor whose current gesture already has its undo step, or 0 when there is none.
  // It is one value shared by the editors that call this, kept from frame to frame.
  ImGuiID& open = widgets::per_context<ImGuiID>();
  // Only the editor that owns the gesture may end it. The others also call in the same frame
  // without being held, and clearing for them would give a single drag a new step on every change.
  if (!held && open == id) open = 0;
  if (!changed) return false;
  if (!held) return true;
  // For a drag that changes the value on three frames, the first returns true and stores the id,
  // and the next two stop here with false. The caller still applies those changes, only without a
  // new undo step.
  if (open == id) return false;
  open = id;
  return true;
}

// Starts a row, writes the translated label in column 0 and leaves the cursor in column 1, so the
// next widget submitted becomes the row's value. It is valid only between a begin_grid that
// returned true and its EndTable.
void grid_label(const char* en) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(i18n::tr(en));
  ImGui::TableSetColumnIndex(1);
}

// On false no table is open, and the caller must then skip both the rows and EndTable.
bool begin_grid(const char* id) {
  if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit)) return false;
  ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);  // as wide as the longest label
  ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
  return true;
}

// A slider over dB values, 100 points wide; the value set is rounded to `step`.
bool db_slider(const char* id, float* v, float lo, float hi, float step, const char* format, bool* held,
               ImGuiID* item) {
  // The slider works on a copy, so *v changes only when the rounded value differs from the old
  // one. held and item are handed to the slider even on frames that return false, because callers
  // pass them to new_step every frame.
  float x = *v;
  const bool moved = widgets::value_slider(id, &x, lo, hi, format, ImGuiSliderFlags_AlwaysClamp, 150, item, held);
  if (!moved) return false;
  // With a step of 0.1, -3.14 becomes -31.4 steps, rounds to -31 and gives -3.1. The clamp comes
  // after the rounding, which could otherwise land just outside lo or hi.
  x = std::clamp(std::round(x / step) * step, lo, hi);
  // A movement smaller than one step rounds back to the old value and counts as no change, so it
  // opens no undo step.
  if (x == *v) return false;
  *v = x;
  return true;
}

}  // namespace

// The list's header: the title at the left, Save, New file and Open files from the right.
void QuillonApp::file_list_header(app::FileListReport& rep) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float x0 = ImGui::GetCursorScreenPos().x;
  const float right = x0 + std::max(widgets::available_width(), 1.0f);
  space(8);
  {
    const float y0 = ImGui::GetCursorScreenPos().y;
    const char* title = i18n::tr("Opened Files");
    const ImVec2 ts = widgets::text_size(title, 16);
    widgets::paint_text(dl, ImVec2(x0 + 6, y0 + (28 - ts.y) * 0.5f), 16, WHITE, title);
    // Each button is tied to the report flag it raises; nothing is opened or saved while the
    // header is being drawn.
    struct H {
      icons::Icon icon;
      const char* tip;
      bool enabled;
      bool* slot;
    } hs[] = {{icons::Icon::Save, "Save", !docs.empty(), &rep.save},
              {icons::Icon::New, "New file", true, &rep.new_},
              {icons::Icon::Open, "Open files", true, &rep.open}};
    // Buttons are placed from the right edge inwards, so the first entry ends up rightmost. With
    // right at 300 their left edges are 268, 240 and 212: 26 points each with a gap of 2.
    float x = right - 6;
    for (const H& h : hs) {
      x -= 26;
      ImGui::SetCursorScreenPos(ImVec2(x, y0));
      if (widgets::icon_btn_sized(h.icon, h.tip, false, h.enabled, 26).clicked) *h.slot = true;
      x -= 2;
    }
    // The buttons moved the cursor about, so it is put back at the left edge under the 28-point
    // header. The empty dummy submits an item there, which ImGui needs in order to count the moved
    // cursor in the window's extent.
    ImGui::SetCursorScreenPos(ImVec2(x0, y0 + 28));
    ImGui::Dummy(ImVec2(1, 0));
  }
  space(4);
  separator_line();
}

// Document i's row: its name, format and length, its Close and Send buttons, and its menus.
void QuillonApp::file_row(size_t i, const std::vector<std::string>& track_names, app::FileListReport& rep) {
  ImDrawList* cl = ImGui::GetWindowDrawList();
  // The reference and the index i hold for the whole row because drawing only writes into rep;
  // docs must not be changed from here.
  const editor::Doc& d = docs[i];
  // The button ids and popup names are the same in every row, and the pushed index keeps them
  // apart. OpenPopup and BeginPopup must both run inside this scope, or their ids no longer match.
  ImGui::PushID(int(i));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float w = std::max(widgets::available_width(), 1.0f);
  const float rx0 = p.x, ry0 = p.y, rx1 = p.x + w, ry1 = p.y + 66;
  // The buttons first, so that a click on them is never the row's.
  const widgets::Response close =
      widgets::allocate_at(ImVec2(rx1 - 23, ry0 + 7), ImVec2(18, 18), widgets::Click, ImGui::GetID("close"));
  const widgets::Response send =
      widgets::allocate_at(ImVec2(rx1 - 23, ry0 + 35), ImVec2(18, 18), widgets::Click, ImGui::GetID("tomt"));
  const widgets::Response row =
      widgets::allocate(ImVec2(w, 66), widgets::ClickAndDrag, ImGui::GetID("row"));
  const bool hot = row.hovered || close.hovered || send.hovered;
  // In multitrack mode no row is marked as current; rows there only light up under the pointer.
  if (i == cur && !sessions.multitrack) {
    cl->AddRectFilled(ImVec2(rx0, ry0), ImVec2(rx1, ry1), rgb(68, 68, 68));
    cl->AddRectFilled(ImVec2(rx0, ry0 + 4), ImVec2(rx0 + 3, ry1 - 4), WHITE);
  } else if (hot) {
    cl->AddRectFilled(ImVec2(rx0, ry0), ImVec2(rx1, ry1), rgb(64, 64, 64));
  }
  cl->AddLine(ImVec2(rx0 + 12, ry1 - 0.5f), ImVec2(rx1 - 12, ry1 - 0.5f), SEP, 1.0f);
  widgets::file_icon(cl, WHITE, uint8_t(d.stem), ImVec2(rx0 + 36, (ry0 + ry1) * 0.5f), 30);
  cl->PushClipRect(ImVec2(rx0 + 66, ry0), ImVec2(rx1 - 26, ry1), true);
  // One line whatever the name holds; a long one is cut so the edited mark stays.
  widgets::paint_text(cl, ImVec2(rx0 + 66, ry0 + 9), 13, WHITE,
                      widgets::one_line_fit(d.name, 13, rx1 - 26 - (rx0 + 66), d.dirty ? " •" : ""));
  cl->PopClipRect();
  widgets::paint_text(cl, ImVec2(rx0 + 66, ry0 + 27), 12, rgb(220, 220, 220), panels::format_label(d));
  // A sample rate of 0 gives a length of 0 instead of a division by zero.
  const double secs = d.buf.rate ? double(d.len()) / double(d.buf.rate) : 0.0;
  // Fractions of a second are dropped and there is no hours field: 125.9 s shows as 02:05 and 3725
  // s as 62:05.
  const uint64_t whole = uint64_t(std::max(secs, 0.0));
  widgets::paint_text(cl, ImVec2(rx0 + 66, ry0 + 44), 12, rgb(220, 220, 220),
                      fmt::format("{:02}:{:02}", whole / 60, whole % 60));
  widgets::tooltip(close, "Close");
  if (hot || close.hovered) widgets::paint_text_centered(cl, close.center(), 15, WHITE, "×");
  widgets::tooltip(send, i18n::tr("Send to the multitrack: a new track, or the end of a track"));
  if (hot || sessions.multitrack) widgets::paint_text_centered(cl, send.center(), 16, WHITE, "»");
  if (send.clicked) {
    ImGui::SetNextWindowPos(ImVec2(send.min.x, send.max.y));
    ImGui::OpenPopup("tomtpop");
  }
  if (row.drag_started) rep.drag_began = i;
  if (row.secondary_clicked) ImGui::OpenPopup("rowmenu");

  // ImGui applies these constraints to the next window only, so they are set again before the
  // second popup.
  ImGui::SetNextWindowSizeConstraints(ImVec2(230, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginPopup("tomtpop")) {
    widgets::keep_inside_window();
    if (ImGui::MenuItem(i18n::tr("New Track"))) rep.new_track = i;
    if (!track_names.empty()) {
      ImGui::Separator();
      ImGui::TextDisabled("%s", i18n::tr("Append to the end of"));
      for (size_t k = 0; k < track_names.size(); ++k) {
        ImGui::PushID(int(k));
        // The label counts tracks from 1 while the report carries the index from 0: choosing T1
        // reports k = 0.
        if (ImGui::MenuItem(fmt::format("T{} · {}", k + 1, track_names[k]).c_str())) rep.to_track = {i, k};
        ImGui::PopID();
      }
    }
    ImGui::EndPopup();
  }
  ImGui::SetNextWindowSizeConstraints(ImVec2(230, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginPopup("rowmenu")) {
    widgets::keep_inside_window();
    // The name goes through "%s" so that a percent sign in it is not read as a format.
    ImGui::TextColored(ImVec4(1, 1, 1, 1), "%s", d.name.c_str());
    ImGui::Separator();
    for (const bars::MenuEntry& e : bars::file_menu(d)) {
      if (e.sep_before) ImGui::Separator();
      if (ImGui::MenuItem(i18n::tr(e.label.c_str()), nullptr, false, e.enabled)) rep.menu = {i, e.code};
    }
    ImGui::EndPopup();
  }

  // At most one of these is reported per row and frame. Close wins, then a double click in
  // multitrack mode, which sends the file rather than selecting it, then a plain click.
  if (close.clicked)
    rep.close = i;
  else if (row.double_clicked && sessions.multitrack)
    rep.send = i;
  else if (row.clicked)
    rep.clicked = i;
  ImGui::PopID();
}

// Below the list: the selection or clip boxes and the status line.
void QuillonApp::file_list_props() {
  const float rest = ImGui::GetContentRegionAvail().y;
  // Pushes the boxes down until about 188 points remain below, with a gap of at least 4, rounded
  // to 1/32 of a point. With 208 points left the gap is 20; with 150 left it is 4.
  space(std::round(std::max(rest - 188, 4.0f) * 32) / 32);
  separator_line();
  space(6);
  // The frame: 10 points in at the sides, 2 at the top and bottom.
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  ImGui::SetCursorScreenPos(ImVec2(a.x + 10, a.y + 2));
  // The floors of 1 matter because ImGui takes a child size of 0 or less as relative to the space
  // that remains.
  ImGui::BeginChild("props", ImVec2(std::max(avail.x - 20, 1.0f), std::max(avail.y - 4, 1.0f)), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground);
  if (sessions.multitrack) {
    widgets::label(i18n::tr("Multitrack"), 13, WHITE);
    clip_box();
  } else if (current()) {
    widgets::label(i18n::tr("Selection"), 13, WHITE);
    selection_box();
    const editor::Doc& d = *current();
    widgets::prop(i18n::tr("Format"),
                  fmt::format("{} Hz · {}", d.buf.rate, i18n::tr(editor::chan_name(d.buf.chans.size()))));
  } else {
    ImGui::TextDisabled("%s", i18n::tr("No file"));
  }
  space(4);
  status_line();
  // EndChild is due whatever BeginChild returned, which is why its result can be ignored here.
  ImGui::EndChild();
}

// Rows and header only fill in rep, and file_list_report acts on it as the last step. Acting
// inside the row loop could change docs while it is being walked and make the reported indexes
// wrong.
void QuillonApp::file_list() {
  app::FileListReport rep;
  file_list_header(rep);

  std::vector<std::string> track_names;
  for (const multitrack::Track& t : project.tracks) track_names.push_back(t.name);

  // Keeps 196 points for the boxes below, but the list never gets less than 80: 700 points
  // available give a list of 504, and 200 give 80.
  const float list_h = std::max(ImGui::GetContentRegionAvail().y - 196, 80.0f);
  if (ImGui::BeginChild("filelist", ImVec2(0, list_h), false)) {
    for (size_t i = 0; i < docs.size(); ++i) file_row(i, track_names, rep);
    if (docs.empty()) panels::drop_hint();
  }
  ImGui::EndChild();

  // On a frame where a menu entry or a target track was chosen, the boxes are left out; the report
  // is still carried out.
  if (!rep.menu && !rep.new_track && !rep.to_track) file_list_props();

  file_list_report(rep);
}

// Edits a copy of the selection's times and writes it back once, after all three fields are drawn
// and only if one changed.
void QuillonApp::selection_box() {
  editor::Doc* d = current();
  if (!d) return;
  panels::SelTimes t = panels::sel_times(*d);
  bool changed = false;
  if (begin_grid("selgrid")) {
    grid_label("Start");
    changed |= widgets::time_field(&t.start, t.total).changed;
    grid_label("End");
    changed |= widgets::time_field(&t.end, t.total).changed;
    grid_label("Length");
    double len = std::max(t.end - t.start, 0.0);
    // A new length keeps the start and moves the end: a start of 2 s with a length of 3 s gives an
    // end of 5 s.
    if (widgets::time_field(&len, t.total).changed) {
      t.end = t.start + len;
      changed = true;
    }
    ImGui::EndTable();
  }
  if (changed) panels::set_sel_times(*d, t.start, t.end);
}

void QuillonApp::clip_box() {
  multitrack::Project& p = project;
  // A project rate of 0 is treated as 1, since every time below is divided by it.
  const double rate = double(std::max<uint32_t>(p.rate, 1));
  // The fields accept at least 600 seconds, so a time past the end of a short or empty project can
  // be typed.
  const double max_s = std::max(double(p.length()) / rate, 600.0);
  bool changed = false;
  if (!begin_grid("clipgrid")) return;
  grid_label("Playhead");
  // While the session plays, where it plays, as the time read-out shows it; a time
  // typed then moves the playing there.
  const bool plays = playback.playing == app::Playing::Multitrack && engine.is_playing();
  double head = (plays ? std::max(engine.pos(), 0.0) : double(p.playhead)) / rate;
  if (widgets::time_field(&head, max_s).changed) {
    // The edit comes before the seek, which reads p.playhead. Its result is not added to changed,
    // so moving the playhead alone does not set mix_changed.
    panels::clip_edit(p, panels::ClipField::Playhead, head, false);
    if (plays) seek(p.playhead);
  }

  bool held = false;
  ImGuiID item = 0;
  grid_label("Master");
  float master = p.master_db;
  bool moved = db_slider("##master", &master, -24, 6, 1, "%.0f dB", &held, &item);
  // new_step sits in the if's initializer so that it runs every frame, even when nothing moved;
  // otherwise the release of the slider would go unnoticed and the next drag would get no undo
  // step.
  if (bool step = new_step(item, held, moved); moved)
    changed |= panels::clip_edit(p, panels::ClipField::Master, master, step);

  const multitrack::Clip* c = p.current_clip ? p.clip(*p.current_clip) : nullptr;
  if (c) {
    grid_label("Clip start");
    double start = double(c->start) / rate;
    const widgets::Response r = widgets::time_field(&start, max_s);
    // A time field can also be changed by dragging, so held or dragged both count as one gesture
    // here.
    if (bool step = new_step(r.id, r.held || r.dragged, r.changed); r.changed)
      changed |= panels::clip_edit(p, panels::ClipField::ClipStart, start, step);

    grid_label("Clip gain");
    float gain = c->gain_db;
    moved = db_slider("##clipgain", &gain, -24, 12, 0.1f, "%.1f dB", &held, &item);
    if (bool step = new_step(item, held, moved); moved)
      changed |= panels::clip_edit(p, panels::ClipField::ClipGain, gain, step);
  } else {
    grid_label("Tip");
    // Without the small font, both the push and the pop are skipped, which keeps ImGui's font
    // stack balanced.
    ImFont* small = gui::fonts::get(11);
    if (small) ImGui::PushFont(small);
    ImGui::TextWrapped("%s", i18n::tr("drag clips · edges trim · Alt+click adds a volume point"));
    if (small) ImGui::PopFont();
  }
  ImGui::EndTable();
  if (changed) p.mix_changed = true;
}
