// The credits and licences window, drawn while show_credits is set.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/i18n.h"
#include "app/app.h"
#include "view/credits.h"
#include "view/widgets.h"

namespace {

using widgets::dim;
using widgets::STRONG;
ImU32 normal() { return ImGui::GetColorU32(ImGuiCol_Text); }
using widgets::space;

// Wrapping text at a size in points.
void para(std::string_view t, float pt, ImU32 col) {
  // When no font comes back for the size, the text is drawn in the current font. Push and pop test
  // the same pointer, so the font stack stays balanced.
  ImFont* f = gui::fonts::get(pt);
  if (f) ImGui::PushFont(f);
  ImGui::PushStyleColor(ImGuiCol_Text, col);
  widgets::wrapped_text(t);
  ImGui::PopStyleColor();
  if (f) ImGui::PopFont();
}

// A striped grid with the given spacing between cells.
template <class F>
void grid(const char* id, int cols, ImVec2 spacing, F&& rows) {
  // Cell padding counts on both sides of a cell, so half the spacing gives the full gap between
  // neighbours: 14 by 6 becomes padding of 7 by 3.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(spacing.x * 0.5f, spacing.y * 0.5f));
  // EndTable may be called only when BeginTable returned true, while the pushed style has to be
  // popped either way.
  if (ImGui::BeginTable(id, cols, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    rows();
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

void main_components() {
  grid("maincredits", 3, ImVec2(14, 6), [] {
    ImGui::TableNextRow();
    for (const char* h : {"Component", "Used for", "Licence"}) {
      ImGui::TableNextColumn();
      widgets::label(i18n::tr(h), gui::fonts::BODY, STRONG);
    }
    for (const credits::MainRow& r : credits::main_rows()) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      widgets::hyperlink(r.name, r.url);
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(i18n::tr(r.used_for));
      ImGui::TableNextColumn();
      widgets::label(r.licence, 11.5f, normal(), widgets::Family::Mono);
    }
  });
  space(10);
  widgets::label(i18n::tr("Methods from published research (Quillon's own code)"), gui::fonts::BODY, STRONG);
  grid("methods", 2, ImVec2(14, 4), [] {
    for (const credits::Method& m : credits::methods()) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(i18n::tr(m.topic));
      ImGui::TableNextColumn();
      widgets::label(m.source, gui::fonts::BODY, dim());
    }
  });
  space(8);
  para(i18n::tr("The MP3 encoder, LAME, is a separate library (libmp3lame.so.0) that Quillon loads only to save MP3 "
                "files; you may replace it with any compatible build. Its source code is available from the LAME "
                "project (lame.sourceforge.io). The audio decoding library, FFmpeg, comes from the system's packages; "
                "its source code is at ffmpeg.org. VST and Audio Units are trademarks of their respective owners."),
       11.5f, dim());
}

// Rows of one fixed height in a scroll area of at most `max_h`, only those in view
// drawn: the long lists hold hundreds and thousands of rows.
template <class F>
void rows(const char* id, size_t n, float row_h, float max_h, F&& draw_row) {
  // The clipper works out positions from this step, so it must equal what a row really advances:
  // its height plus the item spacing ImGui adds. With a spacing of 4, rows of 20 step by 24.
  const float step = row_h + ImGui::GetStyle().ItemSpacing.y;
  const float h = std::min(max_h, float(n) * step + ImGui::GetStyle().WindowPadding.y * 2);
  // An empty list still gets one row of height. EndChild is due even when BeginChild returns
  // false, unlike EndTable.
  if (ImGui::BeginChild(id, ImVec2(0, std::max(h, step)), false, ImGuiWindowFlags_HorizontalScrollbar)) {
    ImGuiListClipper clip;
    clip.Begin(int(std::min<size_t>(n, size_t(INT32_MAX))), step);
    while (clip.Step())
      for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
        const ImVec2 p = ImGui::GetCursorScreenPos();
        // The index keeps ids apart when two rows show the same text.
        ImGui::PushID(i);
        draw_row(size_t(i), p);
        ImGui::PopID();
        // Drawing may leave the cursor anywhere. Going back to the row's corner and placing a
        // blank item of the fixed height makes each row advance by exactly one step.
        ImGui::SetCursorScreenPos(p);
        ImGui::Dummy(ImVec2(1, row_h));
      }
  }
  ImGui::EndChild();
}

void all_libraries(float h) {
  // Search text and chosen tab live in this shared state, so they outlast closing the window.
  credits::Credits& st = credits::STATE;
  widgets::begin_row(widgets::interact_height());
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(i18n::tr("Search"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(220);
  ImGui::InputText("##creditsearch", &st.search);
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Text, dim());
  ImGui::TextUnformatted(fmt::format("{} {}", credits::library_count(), i18n::tr("libraries")).c_str());
  ImGui::PopStyleColor();
  widgets::end_row();
  const auto listed = credits::filter(credits::libraries(), st.search);
  rows("creditlibs", listed.size(), 20, h - 30, [&](size_t i, ImVec2 p) {
    const auto& f = listed[i];
    const std::string name = fmt::format("{} {}", f[0], f[1]);
    // The name in a box of its own, so the licences line up.
    ImGui::PushClipRect(p, ImVec2(p.x + 220, p.y + 18), true);
    ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + 1));
    widgets::hyperlink(name, f[3]);
    ImGui::PopClipRect();
    // The licence starts 8 past the name's clip edge at 220, however long the name is. The clip
    // has to be popped first, or it would hide the licence.
    ImGui::SetCursorScreenPos(ImVec2(p.x + 228, p.y + 2));
    widgets::label(f[2], 11.5f, normal(), widgets::Family::Mono);
  });
}

void licence_texts(float h) {
  const std::vector<std::string_view>& lines = credits::licence_lines();
  // Lines are not wrapped, since a second line would break the fixed row height; long ones are
  // reached with the horizontal scroll bar.
  rows("creditlicences", lines.size(), 15, h, [&](size_t i, ImVec2) {
    widgets::label(lines[i], 11, normal(), widgets::Family::Mono);
  });
}

}  // namespace

void QuillonApp::open_credits() { tools.show_credits = true; }

void QuillonApp::open_manual() {
  tools.manual.reset();  // takes the open manual's view off the window first
  // Without the separate reset, the new manual would be built while the old one still existed.
  tools.manual = manual::Manual::default_();
}

void QuillonApp::credits_window() {
  if (!tools.show_credits) return;
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowSize(ImVec2(760, 560), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_FirstUseEver,
                          ImVec2(0.5f, 0.5f));
  // ImGui takes the id from the part after ###, so a title in another language keeps the same
  // window, with its place and size.
  const std::string title = fmt::format("{}###creditswin", i18n::tr("Credits & Licences"));
  bool open = true;
  if (widgets::begin_window(title.c_str(), &open, ImGuiWindowFlags_NoCollapse)) {
    credits::Credits& st = credits::STATE;
    para(i18n::tr("Quillon is built with the help of these open-source projects. Thank you to their authors."),
         gui::fonts::BODY, dim());
    space(4);
    const char* tabs[] = {"Main components", "All libraries", "Licence texts"};
    // The index is cast straight to the tab value, so the order of these names must match the
    // enum's.
    for (uint8_t t = 0; t < 3; ++t) {
      if (t) ImGui::SameLine();
      const char* label = i18n::tr(tabs[t]);
      if (widgets::selectable(label, st.tab == credits::Credits::Tab(t), 0, ImGui::CalcTextSize(label)))
        st.tab = credits::Credits::Tab(t);
    }
    ImGui::Separator();
    // Leaves 50 for the buttons below, but never goes under 200: 480 available gives 430, and 180
    // gives 200.
    const float h = std::max(ImGui::GetContentRegionAvail().y - 50, 200.0f);
    if (st.tab == credits::Credits::Tab::MainComponents) {
      if (ImGui::BeginChild("creditmain", ImVec2(0, h), false, ImGuiWindowFlags_HorizontalScrollbar))
        main_components();
      ImGui::EndChild();
    } else if (st.tab == credits::Credits::Tab::AllLibraries) {
      all_libraries(h);
    } else {
      licence_texts(h);
    }
    space(6);
    const widgets::Btn save = widgets::button(i18n::tr("Save Licence Texts…"));
    const widgets::Btn close = widgets::button(i18n::tr("Close"));
    // Taken before Save is added, because that moves the cursor. Close then shares the row, flush
    // right: a right edge of 750 and a width of 60 put it at 690.
    const ImVec2 row = ImGui::GetCursorScreenPos();
    const float right = row.x + ImGui::GetContentRegionAvail().x;
    if (widgets::add(save).clicked) {
      platform::panels::Request r;
      r.kind = platform::panels::Kind::Save;
      r.name = credits::SAVE_NAME;
      r.filters = {{"Text", {"txt"}}, {"All files", {"*"}}};
      // Recorded only once the panel has started, so a refused request leaves the pending ask of
      // another panel alone. file_answer ignores an answer with no ask, and uses this kind to
      // write the licence texts.
      if (ask_file(std::move(r))) asks.panel_ask.emplace().kind = app::PanelAsk::Kind::Licences;
    }
    if (widgets::add_at(close, ImVec2(right - widgets::size_of(close).x, row.y)).clicked) open = false;
  }
  ImGui::End();
  // The flag drops after End, so the frame in which the user closes the window is still finished
  // properly.
  if (!open) tools.show_credits = false;
}
