/*
 * Puts together the wording of the About and Software Update dialogs and draws their bodies. The
 * host name, mail address and donation link are all derived from update::SITE, so they change
 * together with it. The texts are built again at each call, which lets them follow the current
 * language. Both bodies run while the dialog is being drawn and leave most outcomes in Results,
 * where closing, skipping a version and downloading are requests for the caller to apply
 * afterwards.
 */
#include "app/menus/about.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/i18n.h"
#include "app/app.h"
#include "shell/update.h"
#include "view/widgets.h"

namespace about {

std::string site_url() { return update::SITE; }

std::string site_name() {
  std::string s = update::SITE;
  if (const size_t p = s.find("://"); p != std::string::npos) s.erase(0, p + 3);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string email() { return "hello@" + site_name(); }
// Relies on the site address ending in a slash, which site_url() keeps and site_name() removes.
std::string donation_url() { return site_url() + "donate"; }

Lines lines() {
  Lines l;
  l.name = "Quillon";
  l.version = fmt::format("{} {}", i18n::tr("Version"), update::VERSION);
  l.description = i18n::tr("A simple audio editor with a multitrack mode.");
  l.maker = MAKER;
  l.email = email();
  l.site = site_name();
  l.coffee = fmt::format("☕ {}", i18n::tr("Buy me a coffee"));
  l.rights = RIGHTS;
  l.credit = i18n::tr("Made with open-source software, including Dear ImGui, FFmpeg, LAME, OpenBLAS, RNNoise and libvorbis.");
  l.credits_button = i18n::tr("Credits & Licences…");
  l.close = i18n::tr("Close");
  return l;
}

std::pair<std::string, std::string> update_header(const update::UpdateInfo& offer) {
  return {fmt::format("Quillon {} {}", update::pretty(offer.version), i18n::tr("is available")),
          fmt::format("{} {}", i18n::tr("You have version"), update::pretty(update::VERSION))};
}

namespace {

using widgets::dim;
using widgets::space;
using widgets::STRONG;

// Moves the cursor so that an item `w` wide sits on the content's centre line.
void centre(float w) {
  // With 320 available and an item 84 wide the cursor moves right by 118. An item wider than the
  // space gets 0 and starts at the left edge instead of running off it. Call this directly before
  // the item, as it moves only the cursor.
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - w) * 0.5f));
}

void centred_label(std::string_view t, float pt, ImU32 col) {
  // Measured at the size it is drawn in; a different size here would put the line off centre.
  centre(widgets::text_size(t, pt).x);
  widgets::label(t, pt, col);
}

void centred_link(const std::string& t, const std::string& url) {
  // hyperlink() is given no size, so the current font size is the one to measure with.
  centre(widgets::text_size(t, ImGui::GetFontSize()).x);
  widgets::hyperlink(t, url);
}

}  // namespace

void body(app::dlg::About&, QuillonApp& a, dialogs::Results& r) {
  // Wide enough for the credit line in either language; every line is centred in it.
  ImGui::Dummy(ImVec2(320, 0));
  centre(84);
  // Read before the Dummy moves the cursor on. The logo goes straight to the draw list and takes
  // no layout space itself, so the Dummy reserves its 84-point square and 42 is the middle of it.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(84, 84));
  widgets::wave_logo(ImGui::GetWindowDrawList(), ImVec2(p.x + 42, p.y + 42), 80);
  const Lines l = lines();
  const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
  space(6);
  centred_label(l.name, 24, STRONG);
  centred_label(l.version, 14, text);
  space(6);
  centred_label(l.description, gui::fonts::BODY, text);
  space(10);
  centred_label(l.maker, 14, text);
  centred_link(l.email, "mailto:" + l.email);
  centred_link(l.site, site_url());
  space(4);
  centred_link(l.coffee, donation_url());
  space(4);
  centred_label(l.rights, 11, dim());
  space(6);
  centred_label(l.credit, 11.5f, dim());
  space(8);
  const widgets::Btn credits = widgets::button(l.credits_button);
  const widgets::Btn close = widgets::button(l.close);
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // The two buttons are centred as one block, so both widths and the gap SameLine() will leave
  // must be known before either is drawn.
  centre(widgets::size_of(credits).x + gap + widgets::size_of(close).x);
  widgets::begin_row(widgets::interact_height());
  const bool to_credits = widgets::add(credits).clicked;
  ImGui::SameLine();
  const bool closed = widgets::add(close).clicked;
  widgets::end_row();
  if (to_credits) a.open_credits();
  if (to_credits || closed) r.close = true;
}

void body(app::dlg::Update& u, QuillonApp& a, dialogs::Results& r) {
  ImGui::Dummy(ImVec2(440, 0));
  {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(64, 64));
    widgets::wave_logo(ImGui::GetWindowDrawList(), ImVec2(p.x + 32, p.y + 32), 56);
    ImGui::SameLine();
    ImGui::BeginGroup();
    // Vertically centred beside the logo.
    const float h = widgets::text_size("Q", 17).y + ImGui::GetStyle().ItemSpacing.y + ImGui::GetTextLineHeight();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (64 - h) * 0.5f));
    const auto [offer, own] = update_header(u.info);
    widgets::label(offer, 17, STRONG);
    widgets::label(own, gui::fonts::BODY, dim());
    ImGui::EndGroup();
  }
  if (!u.info.notes.empty()) {
    space(6);
    const float w = std::max(440.0f, ImGui::GetContentRegionAvail().x);
    // Release notes come from outside: shown as they are, never as a format.
    widgets::text_box("notes", u.info.notes, w, 160.0f);
  }
  space(8);
  // A new download would let go of any running job while its thread runs on, so
  // while one runs it is shown here, with its Stop, and "Download" waits.
  if (a.speech.job) {
    a.job_progress_ex(false);
  } else {
    // Without this font the text keeps the current one, and the pop below is skipped as well so
    // that the font stack stays balanced.
    ImFont* f = gui::fonts::get(11.5f);
    if (f) ImGui::PushFont(f);
    ImGui::PushStyleColor(ImGuiCol_Text, dim());
    // The wrap position is an x inside the window, not a width, hence the cursor's x is added.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 440);
    ImGui::TextUnformatted(i18n::tr("The update is saved in your Downloads folder, which is now open: install it, then quit this version."));
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    if (f) ImGui::PopFont();
  }
  bool skip = false;
  auto [ok, no] = widgets::bottom_bar(widgets::Primary{"Download", !a.speech.job}, "Later", [&] {
    skip = widgets::add(widgets::button(i18n::tr("Skip This Version"))).clicked;
  });
  if (skip) {
    r.skip_version = u.info.version;
    r.close = true;
  }
  // The job is tested here as well as for the button, so a click reported by the bar cannot ask
  // for a second job. Unlike the other two choices, this one leaves r.close alone.
  if (ok && !a.speech.job) r.download = u.info;
  if (no) r.close = true;
}

}  // namespace about
