/*
 * Shows which target languages a transcript's language can be translated into on this computer,
 * and which Debian packages provide or would add them. check asks translate::reach about each
 * target through row and stores the answers in the Window; status, packages and install_command
 * turn those rows into text. draw runs once per frame and works from the stored rows, so they
 * change only when the source is changed or a new check is asked for.
 */
#include "speech_ui/translation_languages.h"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "base/i18n.h"
#include "gui/fonts.h"
#include "speech/translate.h"
#include "speech_ui/transcript.h"
#include "view/widgets.h"

namespace translation_languages {

using i18n::tr;
using widgets::rgb;

// Turns a route into plain strings for display. A target with no route keeps Row's default kind
// and carries either the missing packages or the nearest pair, as far as the route has them.
Row row(const std::string& source, const std::string& target) {
  using apertium::Route;
  const Route r = translate::reach(source, target);
  Row out;
  out.target = target;
  if (r.kind == Route::Same || r.kind == Route::Ready) out.kind = r.hops.size() > 1 ? Row::Through : Row::Available;
  // The pivot is where the first hop arrives: for a route from A through B to C it is B.
  if (r.kind == Route::Ready && r.hops.size() > 1) out.pivot = r.hops.front()->to;
  for (const apertium::Pair* p : r.hops)
    if (r.kind == Route::Ready && std::find(out.serving.begin(), out.serving.end(), p->package) == out.serving.end())
      out.serving.emplace_back(p->package);
  if (r.kind == Route::Missing) out.missing = r.packages;
  if (r.nearest) {
    out.nearest = r.nearest->package;
    out.nearest_from = r.nearest->from;
  }
  return out;
}

// Must run after each change of `source`, as the rows hold answers for the source they were made
// with. Setting `checked` keeps draw from asking again in every frame.
void check(Window& w) {
  w.rows.clear();
  for (const transcript::Target& t : transcript::TARGETS) w.rows.push_back(row(w.source, t.code));
  w.checked = true;
}

std::string status(const Row& r) {
  if (r.kind == Row::Available) return std::string(tr("available"));
  if (r.kind == Row::Through) return fmt::format("{} {}", tr("through"), tr(translate::lang_label(r.pivot)));
  return std::string(tr("not available"));
}

// Picks the most useful answer in order: the packages in use, those to install, the nearest pair,
// or a note that there is none. A reachable target that needs no package shows a dash.
std::string packages(const Row& r) {
  const auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& n : v) out += (out.empty() ? "" : ", ") + n;
    return out;
  };
  if (r.kind != Row::NotAvailable) return r.serving.empty() ? "—" : join(r.serving);
  if (!r.missing.empty()) return join(r.missing);
  if (!r.nearest.empty())
    return fmt::format("{} ({} → {})", r.nearest, tr(translate::lang_label(r.nearest_from)),
                       tr(translate::target_name(r.target)));
  return std::string(tr("no Debian package"));
}

// Joins the missing packages of the rows, each once, in the order first met: rows missing {a, b}
// and {b, c} give "sudo apt install a b c". An empty result means nothing can be added, and draw
// then shows a message instead. A row with just a nearest pair adds nothing.
std::string install_command(const std::vector<Row>& rows) {
  std::vector<std::string> all;
  for (const Row& r : rows)
    for (const std::string& p : r.missing)
      if (std::find(all.begin(), all.end(), p) == all.end()) all.push_back(p);
  if (all.empty()) return {};
  std::string cmd = "sudo apt install";
  for (const std::string& p : all) cmd += " " + p;
  return cmd;
}

namespace {

ImU32 weak() { return ImGui::GetColorU32(ImGuiCol_TextDisabled); }
ImU32 strong() { return ImGui::GetColorU32(ImGuiCol_Text); }

void para(std::string_view t, ImU32 col) {
  ImGui::PushStyleColor(ImGuiCol_Text, col);
  widgets::wrapped_text(t);
  ImGui::PopStyleColor();
}

void source_choice(Window& w) {
  ImGui::AlignTextToFramePadding();
  widgets::label(tr("Translate from"), gui::fonts::BODY, strong());
  ImGui::SameLine();
  ImGui::SetNextItemWidth(200);
  if (ImGui::BeginCombo("##trfrom", tr(translate::lang_label(w.source).c_str()))) {
    for (const std::string& c : translate::source_codes()) {
      if (c == "auto") continue;  // a transcript always knows its language
      // Picking the language already chosen does not trigger a new check.
      if (ImGui::Selectable(tr(translate::lang_label(c).c_str()), c == w.source) && c != w.source) {
        w.source = c;
        check(w);
      }
    }
    ImGui::EndCombo();
  }
}

void table(const Window& w, float h) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7, 3));
  constexpr ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_ScrollY;
  if (ImGui::BeginTable("trlangrows", 3, flags, ImVec2(0, h))) {
    // Keeps the heading row in place while the languages scroll; ImGui needs this set before the
    // first row.
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableNextRow();
    for (const char* head : {"Language", "Status", "Debian package"}) {
      ImGui::TableNextColumn();
      widgets::label(tr(head), gui::fonts::BODY, strong());
    }
    for (const Row& r : w.rows) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(tr(translate::target_name(r.target).c_str()));
      ImGui::TableNextColumn();
      const bool ready = r.kind != Row::NotAvailable;
      widgets::label(status(r), gui::fonts::BODY, ready ? rgb(140, 225, 140) : rgb(240, 170, 110));
      ImGui::TableNextColumn();
      widgets::label(packages(r), 11.5f, r.missing.empty() ? weak() : strong(), widgets::Family::Mono);
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

}  // namespace

// Draws the window for one frame and returns false once the user closes it, by the title bar or
// the Close button.
bool draw(Window& w) {
  if (!w.checked) check(w);
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowSize(ImVec2(640, 600), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_FirstUseEver,
                          ImVec2(0.5f, 0.5f));
  // ImGui takes the window's id from the part after ###, so its position and size survive a change
  // of the translated title.
  const std::string title = fmt::format("{}###trlangs", tr("Translation Languages"));
  bool open = true;
  if (widgets::begin_window(title.c_str(), &open, ImGuiWindowFlags_NoCollapse)) {
    para(tr("Transcripts are translated on this computer by Apertium, directly or through one other language."),
         weak());
    ImGui::Dummy(ImVec2(0, 4));
    source_choice(w);
    ImGui::Dummy(ImVec2(0, 4));
    // Leaves 120 for the command and the buttons below, but gives the table at least 160.
    table(w, std::max(ImGui::GetContentRegionAvail().y - 120, 160.0f));
    ImGui::Dummy(ImVec2(0, 6));
    // Rebuilt from the rows in each frame. It is not const because InputText takes a pointer to
    // the string, though the field is read-only.
    std::string cmd = install_command(w.rows);
    if (cmd.empty()) {
      para(tr("Nothing to install: every language that Debian offers from this one is installed."), weak());
    } else {
      para(tr("To add the missing languages, run this command in a terminal (Quillon runs nothing itself):"),
           strong());
      const widgets::Btn copy = widgets::button(tr("Copy"));
      ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - widgets::size_of(copy).x - 8, 100.0f));
      ImGui::InputText("##trcmd", &cmd, ImGuiInputTextFlags_ReadOnly);
      ImGui::SameLine();
      if (widgets::add(copy).clicked) ImGui::SetClipboardText(cmd.c_str());
    }
    ImGui::Dummy(ImVec2(0, 6));
    const widgets::Btn again = widgets::button(tr("Check Again"));
    const widgets::Btn close = widgets::button(tr("Close"));
    // Saved before Check Again is drawn, since that moves the cursor; Close then goes at the right
    // end of the same row.
    const ImVec2 row = ImGui::GetCursorScreenPos();
    const float right = row.x + ImGui::GetContentRegionAvail().x;
    // The table above is already drawn, so the new answers appear in the next frame.
    if (widgets::add(again).clicked) check(w);
    if (widgets::add_at(close, ImVec2(right - widgets::size_of(close).x, row.y)).clicked) open = false;
  }
  // ImGui requires End even when the window is collapsed or hidden, so it stands outside the
  // condition.
  ImGui::End();
  return open;
}

}  // namespace translation_languages
