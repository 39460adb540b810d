/*
 * Draws the open dialog and turns what the user did in it into actions on the application, as two
 * separate steps. draw centres a window and visits the dialog variant to reach the body for its
 * type; that body edits the dialog's own fields in place and leaves requests in Results. apply
 * then carries the requests out through Ops and says whether the dialog stays. Documents and
 * plug-ins are found again by identity at each use, because list positions can shift while a
 * dialog is open. Save All can span many frames, so its progress lives in the Quit dialog and each
 * apply call takes it further.
 */
#include "app/menus/dialogs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/fileio.h"
#include "base/text.h"
#include "base/i18n.h"
#include "app/menus/about.h"
#include "app/menus/analysis.h"
#include "app/menus/dialog_kit.h"
#include "app/menus/prefs_dialog.h"
#include "app/app.h"
#include "view/widgets.h"

namespace app {

// The place is the executable if there is one, else the bundle, else the descriptor's URI, else
// empty. Kind and name are kept beside it, so two units that share one bundle still get different
// ids.
PluginId plugin_id(const plugins::PluginInfo& p) {
  std::string where = p.exec.value_or(p.bundle.value_or(p.desc ? p.desc->uri : std::string()));
  return PluginId{p.kind, std::move(where), p.name};
}

// Builds the id of each entry and returns the first that matches. The index holds only until the
// list is changed or scanned again, so callers keep the PluginId and search anew.
std::optional<size_t> find_plugin(const std::vector<plugins::PluginInfo>& list, const PluginId& id) {
  for (size_t i = 0; i < list.size(); ++i)
    if (plugin_id(list[i]) == id) return i;
  return std::nullopt;
}

// Dialogs and the Save All run store the document's id, not its index, and come here for the
// current position; an empty result means the document has been closed.
std::optional<size_t> find_doc(const std::vector<editor::Doc>& docs, uint64_t id) {
  for (size_t i = 0; i < docs.size(); ++i)
    if (docs[i].id == id) return i;
  return std::nullopt;
}

// Looks for another document on the same file. Documents without a path cannot match, and the one
// with the id other_than is passed over so that a document does not collide with itself.
std::optional<size_t> find_doc_of(const std::vector<editor::Doc>& docs, const std::string& path, uint64_t other_than) {
  for (size_t i = 0; i < docs.size(); ++i)
    if (docs[i].id != other_than && docs[i].path && fileio::same_file(*docs[i].path, path)) return i;
  return std::nullopt;
}

// The names stand in the order of the alternatives of Dialog, since the variant's index picks the
// entry. They are English keys, which draw translates before using them as the window's name.
const char* title(const Dialog& d) {
  static const char* const names[] = {"Generate", "About",       "Statistics",          "FFT Analysis",
                                      "Plugin",   "Manage Plugins", "Export",           "Preferences",
                                      "Rename",   "Change Audio Format", "Software Update", "Quit Quillon",
                                      "Ducking",  "Quillon"};
  // Catches an alternative added without a name, but not two entries in the wrong order: a new
  // dialog type must go to the same position in both lists.
  static_assert(std::size(names) == std::variant_size_v<Dialog>);
  return names[d.index()];
}

}  // namespace app

namespace menus {

// A depth other than 8, 16 or 24 is labelled as 32-bit float, so a new depth in the format list
// needs its own case here.
const char* bits_label(uint16_t bits) {
  switch (bits) {
    case 8: return "8 bits";
    case 16: return "16 bits (CD)";
    case 24: return "24 bits (studio)";
    default: return "32 bits (float)";
  }
}

// One decimal is kept: 44100 gives "44.1 kHz" and 48000 gives "48.0 kHz".
std::string rate_text(uint32_t rate) { return fmt::format("{:.1f} kHz", float(rate) / 1000.0f); }

}  // namespace menus

namespace dialogs {

namespace {

using namespace app::dlg;

using namespace kit;

// A footer button drawn at the left of the footer row.
bool extra(const char* en, bool enabled = true) {
  widgets::Btn b = widgets::button(i18n::tr(en));
  b.enabled = enabled;
  // A click counts only while the button is enabled, whatever the widget reports for a disabled
  // one.
  return widgets::add(b).clicked && enabled;
}

const char* wave_label(audio::Wave w) {
  switch (w) {
    case audio::Wave::Sine: return "Sine";
    case audio::Wave::Square: return "Square";
    case audio::Wave::Saw: return "Sawtooth";
    case audio::Wave::Triangle: return "Triangle";
    case audio::Wave::Noise: return "White noise";
    case audio::Wave::Silence: return "Silence";
  }
  // Reached only by a value outside the listed waves. Leaving out a default case lets compilers
  // that check enum switches point at a new wave without a label.
  return "";
}

// The label takes the first 110 points and the slider the next 220, the same columns the wave list
// uses, so the rows line up. The clamp flag asks for typed values to be held to the range as well
// as dragged ones.
void slider(const char* label, const char* id, float* v, float lo, float hi, const char* fmt) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label);
  ImGui::SameLine(110);
  widgets::value_slider(id, v, lo, hi, fmt, ImGuiSliderFlags_AlwaysClamp, 220);
}

void body(Generate& g, QuillonApp& a, Results& r) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Type");
  ImGui::SameLine(110);
  ImGui::SetNextItemWidth(220);
  if (ImGui::BeginCombo("##wave", wave_label(g.wave))) {
    // Walks the enum by number, which needs Silence to stay its last value and the values to run
    // from 0 without gaps.
    for (uint8_t i = 0; i <= uint8_t(audio::Wave::Silence); ++i) {
      const audio::Wave w = audio::Wave(i);
      if (widgets::selectable(wave_label(w), w == g.wave)) g.wave = w;
    }
    ImGui::EndCombo();
  }
  // Noise has no pitch, and silence has neither pitch nor level, so the sliders without effect are
  // left out. Their values stay in the dialog and return when another wave is picked.
  if (g.wave != audio::Wave::Noise && g.wave != audio::Wave::Silence)
    slider("Frequency", "##freq", &g.freq, 20, 10000, "%.0f Hz");
  if (g.wave != audio::Wave::Silence) slider("Amplitude", "##amp", &g.amp, 0, 1, "%.2f");
  slider("Duration", "##secs", &g.secs, 0.1f, 60, "%.1f s");
  dim_text("Inserted at the cursor (replaces the selection).");
  auto [ok, no] = widgets::bottom_bar(widgets::Primary{"Generate"}, "Cancel");
  if (ok) {
    // The sound is made in the frame of the click, in the format the current document has now;
    // apply pastes it afterwards.
    r.generated = generated_sound(g, a);
    r.close = true;
  }
  if (no) r.close = true;
}

void body(About& d, QuillonApp& a, Results& r) { about::body(d, a, r); }

void param_list(std::vector<plugins::Param>& params) {
  // As wide as its widest row, so the dialog grows to hold it rather than cut the sliders.
  constexpr float slider_w = 260, cell_pad = 6;
  // Each row counts 28 points plus 8 for the whole area: 3 parameters need 92. The height is held
  // between 64 and 360, so 12 rows (344) still fit and the 13th (372) brings the scroll bar, whose
  // width is then added below.
  const float rows_h = 28.0f * float(params.size()) + 8;
  float names_w = 0;
  for (const plugins::Param& q : params) names_w = std::max(names_w, ImGui::CalcTextSize(q.name.c_str()).x);
  // Four paddings, for the left and right sides of both columns.
  float need = names_w + slider_w + 4 * cell_pad;
  if (rows_h > 360) need += ImGui::GetStyle().ScrollbarSize;
  ImGui::BeginChild("plugparamsarea",
                    ImVec2(std::max(need, ImGui::GetContentRegionAvail().x), std::clamp(rows_h, 64.0f, 360.0f)));
  if (ImGui::BeginTable("plugparams", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6, 3));
    for (size_t i = 0; i < params.size(); ++i) {
      plugins::Param& q = params[i];
      // Every slider is called "##v"; the row number pushed here keeps their ids apart.
      ImGui::PushID(int(i));
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::AlignTextToFramePadding();
      ImGui::TextUnformatted(q.name.c_str());
      ImGui::TableNextColumn();
      // The unit shows right after the slider's value; "%" in it is literal text.
      std::string format = "%.3f";
      if (!q.unit.empty()) {
        std::string u = q.unit;
        // The unit goes into a printf format, so each "%" is doubled. The search goes on two
        // characters further, past both signs, or it would find the one just inserted and never
        // end. A unit of "%" gives "%.3f %%".
        for (size_t at = u.find('%'); at != std::string::npos; at = u.find('%', at + 2)) u.insert(at, "%");
        format += " " + u;
      }
      ImGui::SetNextItemWidth(260);
      // The double click is read before the slider, whose own would start text input.
      const ImVec2 at = ImGui::GetCursorScreenPos();
      // The slider does not exist yet, so its rectangle is worked out from the cursor, with the
      // same width of 260 and one frame of height. The window test drops clicks meant for
      // something lying over the list.
      const bool dbl = ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) &&
                       ImGui::IsMouseHoveringRect(at, ImVec2(at.x + 260, at.y + ImGui::GetFrameHeight())) &&
                       ImGui::IsWindowHovered();
      if (dbl)
        q.value = plugins::reset_value(q);
      else
        ImGui::SliderFloat("##v", &q.value, q.min, q.max, format.c_str());
      // Takes the slider's place in the frame of the reset, so the row keeps its size and does not
      // jump.
      if (dbl) ImGui::Dummy(ImVec2(260, ImGui::GetFrameHeight()));
      ImGui::PopID();
    }
    ImGui::PopStyleVar();
    ImGui::EndTable();
  }
  ImGui::EndChild();
}

// Lists the plug-ins in the order of the vector and reports Enable as a position in it. That
// position is good for this frame's apply call, before anything reorders the list.
void plugin_table(const std::vector<plugins::PluginInfo>& list, Results& r) {
  const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit;
  // Returns before anything is pushed: EndTable may be called only when BeginTable returned true.
  if (!ImGui::BeginTable("plugmgr", 4, flags)) return;
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 2));
  ImGui::TableNextRow();
  for (const char* h : {"Name", "Vendor", "Format", "Status"}) {
    ImGui::TableNextColumn();
    ImGui::PushStyleColor(ImGuiCol_Text, STRONG);
    ImGui::TextUnformatted(i18n::tr(h));
    ImGui::PopStyleColor();
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const plugins::PluginInfo& p = list[i];
    ImGui::PushID(int(i));
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(p.name.c_str());
    // The path goes through "%s" so that a percent sign in it is not read as a format.
    if (p.bundle && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", p.bundle->c_str());
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(p.vendor.c_str());
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(i18n::tr(plugins::format_label(p)));
    ImGui::TableNextColumn();
    const plugins::Status s = plugins::status(p);
    ImGui::PushStyleColor(ImGuiCol_Text, s.good ? widgets::GOOD_TEXT : widgets::rgb(220, 170, 90));
    ImGui::TextUnformatted(i18n::tr(s.text));
    ImGui::PopStyleColor();
    if (p.crashed) {
      ImGui::SameLine();
      if (ImGui::SmallButton(i18n::tr("Enable"))) r.enable_plugin = i;
    }
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
  ImGui::EndTable();
}

// Shows the plug-in's settings and reports them in up to three ways: as a live update each frame,
// as a preview toggle and as an Apply. It does not set close on Apply, since apply must first
// learn whether the plug-in started.
void body(Plugin& p, QuillonApp& a, Results& r) {
  const std::optional<size_t> at = app::find_plugin(a.plugin_list.plugins, p.plugin);
  if (at) {
    const plugins::PluginInfo& info = a.plugin_list.plugins[*at];
    text(fmt::format("{} — {} ({})", info.name, info.vendor, plugins::format_label(info)),
         gui::fonts::BODY, STRONG);
  }
  const editor::Doc* d = a.current();
  dim_text(d && d->selection() ? "Applies to the selection" : "Applies to the whole file");
  space(4);
  if (p.error) text(*p.error, gui::fonts::BODY, widgets::rgb(255, 130, 120));
  // Both say the same when the plug-in cannot be opened at all: once is enough.
  if (a.effects.view_error && a.effects.view_error != p.error) dim_text(*a.effects.view_error);
  if (p.params.empty() && !p.error) dim_text("This plugin has no adjustable settings.");
  // Opens the section when the dialog appears and leaves it alone afterwards, so the user can fold
  // it.
  ImGui::SetNextItemOpen(true, ImGuiCond_Appearing);
  if (ImGui::CollapsingHeader(i18n::tr("Parameters"))) param_list(p.params);
  // An error together with no parameters disables Apply and the preview. With parameters at hand
  // an error may come from the last attempt, and the user can change them and try again.
  const bool allowed = !p.error || !p.params.empty();
  // Copied after the parameter list, so a slider moved in this frame is already in it. Reset runs
  // further down, so its values reach the live update in the next frame.
  if (allowed) r.live_preview = p.params;
  bool toggle = false, reset = false;
  auto [ok, no] = widgets::bottom_bar(widgets::Primary{"Apply", allowed}, "Cancel", [&] {
    toggle = extra(a.preview.on || a.preview_pending() ? "■ Stop Preview" : "▶ Preview", allowed);
    reset = extra("Reset", !p.params.empty());
  });
  if (toggle) r.preview_toggle = true;
  if (reset)
    for (plugins::Param& q : p.params) q.value = plugins::reset_value(q);
  // Taken after Reset, so it carries the values the dialog holds at the end of the frame.
  if (ok) r.plugin_apply = p.params;
  if (no) r.close = true;
}

void body(ManagePlugins&, QuillonApp& a, Results& r) {
  min_width(620);
  ImGui::TextUnformatted(
      fmt::format("{} {}", a.plugin_list.plugins.size(),
                  i18n::tr("plugins found among the built-in units, on the LV2 path and in the VST folders."))
          .c_str());
  if (a.plugin_list.plugin_scan) dim_text("Searching for plugins…");
  // Estimates the height in rows of 24 points, with two more for the heading and the gap when some
  // bundles failed. The area stops growing at 380: 15 rows give 368, 16 would give 392 and scroll
  // instead.
  const size_t rows = a.plugin_list.plugins.size() + (a.plugin_list.plugin_failed.empty() ? 0 : a.plugin_list.plugin_failed.size() + 2);
  ImGui::BeginChild("plugtable", ImVec2(620, std::min(380.0f, 24.0f * float(rows) + 8)));
  // Bundles that need the user's attention come first, not after a long list.
  if (!a.plugin_list.plugin_failed.empty()) {
    text("Bundles that could not be read", gui::fonts::BODY, STRONG);
    if (ImGui::BeginTable("plugfailed", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
      for (const plugins::ScanFailure& f : a.plugin_list.plugin_failed) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(f.path.c_str());
        ImGui::TableNextColumn();
        ImGui::PushStyleColor(ImGuiCol_Text, widgets::rgb(220, 170, 90));
        ImGui::TextUnformatted(f.reason.c_str());
        ImGui::PopStyleColor();
      }
      ImGui::EndTable();
    }
    space(8);
  }
  plugin_table(a.plugin_list.plugins, r);
  ImGui::EndChild();
  bool rescan = false;
  auto [ok, no] = widgets::bottom_bar(std::nullopt, "Close", [&] { rescan = extra("Search new plugins"); });
  (void)ok;
  if (rescan) r.rescan = true;
  if (no) r.close = true;
}

void body(Export& e, QuillonApp& a, Results& r) {
  // Edits the settings of e in place, so the copy handed over on Export holds this frame's choices
  // too.
  a.export_ui(e);
  auto [ok, no] = widgets::bottom_bar(widgets::Primary{"Export…"}, "Cancel");
  if (ok) {
    r.export_ = e;
    r.close = true;
  }
  if (no) r.close = true;
}

void body(Preferences&, QuillonApp& a, Results& r) { prefs_dialog::body(a, r); }

void body(Rename& n, QuillonApp&, Results& r) {
  ImGui::SetNextItemWidth(320);
  // Puts the keyboard into the name field whenever no widget is in use, so the user can type at
  // once. Without the test, the field would take the focus back while a button is being pressed.
  if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
  ImGui::InputText("##rename", &n.name);
  // The field is left on Enter, but also on Tab, Escape or a click elsewhere. The key test in the
  // same frame tells Enter apart.
  const bool enter = ImGui::IsItemDeactivated() &&
                     (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter)));
  auto [ok, no] = widgets::bottom_bar(widgets::Primary{"Rename"}, "Cancel");
  // Close is not set here: do_rename decides in apply, and a refused name keeps the dialog open
  // for another try.
  if (ok || enter) r.rename = std::pair(n.doc, n.name);
  if (no) r.close = true;
}

void body(ChangeFormat& c, QuillonApp& a, Results& r) {
  min_width(420);
  // Shown without a document, the dialog has no format of its own to show.
  if (auto at = app::find_doc(a.docs, c.doc)) {
    const editor::Doc& d = a.docs[*at];
    text(d.name, 15, STRONG);
    // Shows the format the document has now, while c holds the one chosen in the lists below.
    // Picking an entry changes just c; the conversion waits for the Convert button.
    dim_text(fmt::format("{} {} · {}-bit · {}", i18n::tr("Now:"), menus::rate_text(d.buf.rate), d.bits,
                         i18n::tr(d.buf.channels() == 1 ? "Mono" : "Stereo")));
    space(8);
  }
  framed([&](float) {
    grid("fmtgrid", ImVec2(18, 12), [&] {
      row_label("Sample rate");
      ImGui::SetNextItemWidth(200);
      if (ImGui::BeginCombo("##fmtrate", menus::rate_text(c.rate).c_str())) {
        for (uint32_t v : menus::FORMAT_RATES)
          if (widgets::selectable(menus::rate_text(v).c_str(), v == c.rate)) c.rate = v;
        ImGui::EndCombo();
      }
      row_label("Resolution");
      ImGui::SetNextItemWidth(200);
      if (ImGui::BeginCombo("##fmtbits", menus::bits_label(c.bits))) {
        for (uint16_t v : menus::FORMAT_BITS)
          if (widgets::selectable(menus::bits_label(v), v == c.bits)) c.bits = v;
        ImGui::EndCombo();
      }
    });
  });
  space(4);
  dim_text(i18n::tr("The sound is converted now (you can undo it); the resolution is also used when you save the file."), 11.5f);
  auto [ok, no] = widgets::bottom_bar(widgets::Primary{"Convert"}, "Cancel");
  if (ok) {
    r.format = c;
    r.close = true;
  }
  if (no) r.close = true;
}

void body(Update& u, QuillonApp& a, Results& r) { about::body(u, a, r); }

void body(Quit&, QuillonApp& a, Results& r) {
  min_width(420);
  text(i18n::tr("Save your changes before quitting?"), 16, STRONG);
  space(4);
  for (const std::string& n : a.unsaved()) text(fmt::format("•  {}", n), gui::fonts::BODY,
                                                ImGui::GetColorU32(ImGuiCol_Text));
  space(4);
  dim_text(i18n::tr("If you don't save, your changes will be lost."));
  // Neither answer closes the dialog here. Save All may need several frames and save panels, and
  // apply closes the dialog once the window may go.
  bool dont = false;
  auto [ok, no] = widgets::bottom_bar(widgets::Primary{"Save All"}, "Cancel",
                                      [&] { dont = extra("Don't Save"); });
  if (dont) r.quit = Results::Quit::DontSave;
  if (ok) r.quit = Results::Quit::SaveAll;
  if (no) r.close = true;
}

void body(Message& m, QuillonApp&, Results& r) {
  min_width(320);
  // Long paths and error texts wrap instead of widening the window past the screen.
  widgets::text_box("message", m.text, 640, 400);
  if (widgets::bottom_bar(widgets::Primary{"OK"}, std::nullopt).first) r.close = true;
}

}  // namespace

audio::Buffer generated_sound(const Generate& g, const QuillonApp& a) {
  uint32_t rate = 44100;
  size_t chans = 2;
  // A document with no channels or no samples is passed over as if there were none, so a sound
  // generated into it gets 44100 Hz stereo.
  if (const editor::Doc* d = a.current(); d && d->buf.channels() > 0 && d->len() > 0) {
    rate = d->buf.rate;
    chans = d->buf.channels();
  }
  // A duration that is not a number becomes zero before it is turned into a length.
  const float secs = std::isnan(g.secs) ? 0.0f : g.secs;
  return audio::generate(g.wave, g.freq, g.amp, secs, rate, chans);
}

std::optional<std::string> lost_target(const app::Dialog& d, const QuillonApp& a) {
  // Each test below names a dialog type and asks whether what it points to still exists; types
  // without a target fall through to the empty result.
  auto doc_gone = [&](uint64_t id) { return !app::find_doc(a.docs, id); };
  const char* doc_msg = "The document is no longer open";
  if (auto* n = std::get_if<Rename>(&d); n && doc_gone(n->doc)) return i18n::tr(doc_msg);
  // Document 0 is none: the dialog shown without a document converts nothing.
  if (auto* c = std::get_if<ChangeFormat>(&d); c && c->doc != 0 && doc_gone(c->doc)) return i18n::tr(doc_msg);
  // For a multitrack export the target is no document id but a mode (1 means one file per track),
  // so it must not be looked up among the documents.
  if (auto* e = std::get_if<Export>(&d); e && !e->from_multitrack && doc_gone(e->target))
    return i18n::tr(doc_msg);
  if (auto* p = std::get_if<Plugin>(&d); p && !app::find_plugin(a.plugin_list.plugins, p->plugin))
    return i18n::tr("The plug-in is no longer available");
  return std::nullopt;
}

void draw(app::Dialog& d, QuillonApp& a, Results& r) {
  const ImGuiIO& io = ImGui::GetIO();
  // The pivot of 0.5, 0.5 puts the window's middle on the display's middle. It is set every frame,
  // so the dialog stays centred as it grows or the display changes.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize |
                                 ImGuiWindowFlags_NoSavedSettings;
  // Preferences measures all its tabs on the frame it appears, which is not shown.
  if (std::holds_alternative<Preferences>(d))
    if (ImGuiWindow* w = ImGui::FindWindowByName(i18n::tr(app::title(d))); w && !w->WasActive)
      w->HiddenFramesCannotSkipItems = std::max<ImS8>(w->HiddenFramesCannotSkipItems, 1);
  // The title bar's close button clears r.open, which apply treats like Cancel.
  const bool shown = widgets::begin_window(i18n::tr(app::title(d)), &r.open, flags);
  // Every dialog's content is at least 320 points wide; bodies may ask for more.
  ImGuiWindow* dialog = ImGui::GetCurrentWindow();
  // The window sizes itself from the furthest point its content reached, so moving that point to
  // 320 sets the minimum without drawing anything. A wider body still pushes it further.
  dialog->DC.CursorMaxPos.x = std::max(dialog->DC.CursorMaxPos.x, dialog->DC.CursorStartPos.x + 320);
  // The overload for the held type is picked at compile time, so a new alternative of Dialog does
  // not build until it has a body.
  if (shown) std::visit([&](auto& v) { body(v, a, r); }, d);
  // End must follow begin_window even when the window is not shown.
  ImGui::End();
  // Asked after the body: a list it opened in this frame already lies above it.
  const bool popup_open = ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId);
  // The dialog is modal: an empty window over the whole display, right under it,
  // takes the pointer from everything behind.
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##behind-dialog", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoFocusOnAppearing);
  ImGuiWindow* behind = ImGui::GetCurrentWindow();
  ImGui::End();
  // Both above the panels every frame, without taking the keyboard from them; an
  // open drop-down list of the dialog stays above them.
  if (!popup_open) {
    // The order matters: the window brought forward last lies on top, so the dialog must follow
    // the one that blocks the pointer or it could not be clicked itself.
    ImGui::BringWindowToDisplayFront(behind);
    ImGui::BringWindowToDisplayFront(dialog);
  }
  // A click beside the dialog leaves the keyboard with it.
  if (GImGui->NavWindow == behind) ImGui::FocusWindow(dialog);
}

// Tries the kernel's own no-replace rename, which checks and renames in one step, and falls back
// to a hard link followed by removing the old name.
Status rename_no_replace(const std::string& from, const std::string& to) {
  if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return {};
  // EINVAL comes from a file system without the flag and ENOSYS from a kernel without the call;
  // both go on to the fallback. Other errors, such as EEXIST for a name already taken, are the
  // answer.
  if (errno != EINVAL && errno != ENOSYS) return err(std::strerror(errno));
  // File systems without the flag: a hard link fails just the same on an existing name.
  if (link(from.c_str(), to.c_str()) != 0) return err(std::strerror(errno));
  // For a moment the file has both names. If the old one cannot be removed, the new one is taken
  // away again, so a failed rename leaves the file as it was.
  if (unlink(from.c_str()) != 0) {
    // Kept because the second unlink can overwrite errno, and the caller should hear about the
    // first failure.
    const int e = errno;
    unlink(to.c_str());
    return err(std::strerror(e));
  }
  return {};
}

namespace {

// The Rename request; true when the dialog stays.
bool do_rename(QuillonApp& a, uint64_t id, std::string name) {
  const std::optional<size_t> at = app::find_doc(a.docs, id);
  if (!at) {
    a.status = i18n::tr("The document is no longer open");
    return false;
  }
  editor::Doc& d = a.docs[*at];
  name = std::string(text::trim(name));
  // A slash would move the file to another folder, and the two dot names are folders themselves.
  // Returning true keeps the dialog open to correct the name.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    a.status = i18n::tr("Please type a valid name");
    return true;
  }
  namespace fs = std::filesystem;
  const std::string old_ext = fs::path(d.name).extension().string();
  // A name typed without an extension keeps the old one: "take.wav" renamed to "solo" becomes
  // "solo.wav". For "solo.v2" the part after the dot counts as an extension, so nothing is added.
  if (fs::path(name).extension().empty() && !old_ext.empty()) name += old_ext;
  // A document never saved has no file to move, and just its shown name changes.
  if (d.path) {
    const fs::path old_path(*d.path);
    const fs::path new_path = old_path.parent_path() / name;
    if (new_path != old_path) {
      std::error_code ec;
      // Looks at the entry itself and does not follow links, so a link that points nowhere still
      // counts as a name in use.
      if (fs::exists(fs::symlink_status(new_path, ec))) {
        a.status = fmt::format("{} “{}” {}", i18n::tr("A file named"), name, i18n::tr("already exists there"));
        return true;
      }
      // The look above can be outdated by now; this call refuses an existing name in the same step
      // as the rename. The second look after a failure just picks the message.
      if (Status s = rename_no_replace(old_path.string(), new_path.string()); !s) {
        if (fs::exists(fs::symlink_status(new_path, ec)))
          a.status = fmt::format("{} “{}” {}", i18n::tr("A file named"), name, i18n::tr("already exists there"));
        else
          a.status = i18n::labelled(i18n::tr("Could not rename the file"), s.error());
        return true;
      }
      // Path and name change after the file has moved, so a failure leaves the document pointing
      // at its old file.
      d.path = new_path.string();
    }
  }
  d.name = name;
  return false;
}

// Save All, one document at a time: a save panel answers in a later frame, so the
// run goes on from the frame in which no panel is showing. True while it runs;
// `failed` when a save failed, which its message says.
bool save_all_step(Quit& q, QuillonApp& a, Ops& ops, bool& failed) {
  // While a panel is showing, the state stays untouched and the next frame asks again.
  if (ops.panel_busy()) return true;
  if (q.waiting) {
    // The panel has answered: a document still unsaved means it was cancelled or
    // the save failed, and the run ends with the dialog open.
    auto at = app::find_doc(a.docs, *q.waiting);
    // Cleared before the result is judged, so the answer of one panel is not read twice.
    q.waiting.reset();
    if (at && a.docs[*at].dirty) {
      q.to_save.clear();
      q.saving = false;
      // Documents may have been closed during the run, so the remembered position is held within
      // the list: position 3 with 2 documents left becomes 1, and an empty list gives 0.
      a.cur = std::min(q.cur_before, a.docs.empty() ? 0 : a.docs.size() - 1);
      return false;
    }
  }
  while (!q.to_save.empty()) {
    const uint64_t id = q.to_save.front();
    // Removed before it is saved, so each document is tried once and the loop always ends.
    q.to_save.erase(q.to_save.begin());
    auto at = app::find_doc(a.docs, id);
    // Closed or saved in the meantime: nothing left to do for this one.
    if (!at || !a.docs[*at].dirty) continue;
    // The save command works on the current document, so the run switches to each in turn and goes
    // back to cur_before at its end.
    a.cur = *at;
    ops.save();
    if (ops.panel_busy()) {
      q.waiting = id;
      return true;
    }
    if (a.docs[*at].dirty) {
      // The save failed and said so: the run stops there.
      failed = true;
      q.to_save.clear();
      q.saving = false;
      a.cur = std::min(q.cur_before, a.docs.size() - 1);
      return false;
    }
  }
  a.cur = std::min(q.cur_before, a.docs.empty() ? 0 : a.docs.size() - 1);
  // A project without clips is not worth a session file, even when its revision has changed.
  bool has_clip = false;
  for (const multitrack::Track& t : a.project.tracks) has_clip = has_clip || !t.clips.empty();
  // The session is saved once; its panel, when it asks for one, ends the run
  // with its answer (the caller then sees whether anything is left unsaved).
  if (q.saving && !q.session_asked && a.project.revision != a.project.saved_revision && has_clip) {
    ops.save_session();
    if (ops.panel_busy()) {
      q.session_asked = true;
      return true;
    }
  }
  // Reached with every document handled and the session saved or asked about. In the frame after
  // the session's panel, session_asked skips the block above and the run ends here.
  q.saving = false;
  q.session_asked = false;
  return false;
}

}  // namespace

bool apply(app::Dialog& d, QuillonApp& a, Results& r, Ops& ops) {
  // Starts from what the footer and the title bar said; several of the actions below overrule it.
  bool close = r.close || !r.open;
  // Read before any action, since the actions below can stop or start playback.
  const bool editor_playing = a.playback.playing == app::Playing::Editor;

  if (r.export_) ops.run_export(*r.export_);
  // The outcome of the rename replaces the earlier close value: a refused name keeps the dialog, a
  // finished rename ends it.
  if (r.rename) close = !do_rename(a, r.rename->first, r.rename->second);
  if (r.rescan) ops.rescan_plugins();
  if (r.enable_plugin) a.enable_plugin(*r.enable_plugin);

  if (auto* p = std::get_if<Plugin>(&d)) {
    const std::optional<size_t> at = app::find_plugin(a.plugin_list.plugins, p->plugin);
    // A toggle takes precedence over the live update of the same frame. It passes the dialog's
    // current values, so they are not lost by skipping the update.
    if (at && r.preview_toggle)
      ops.preview(*at, p->params, true);
    else if (at && r.live_preview)
      ops.preview(*at, *r.live_preview, false);
    // Runs before the plug-in is applied and also when the dialog goes away, so the preview does
    // not outlast the dialog that steers it.
    if (r.live_preview && (close || r.plugin_apply)) ops.end_preview();
    if (r.plugin_apply) {
      // Asked again instead of using editor_playing, because the preview calls above may have
      // changed what plays.
      if (a.playback.playing == app::Playing::Editor) ops.stop();
      // Three outcomes: an error is shown in the dialog, which stays; false means there was
      // nothing to do, and the dialog closes; true means the work is running, and the dialog waits
      // for plugin_applied.
      if (!at || !a.current()) {
        close = true;
      } else if (Result<bool> s = ops.apply_plugin(*at, *r.plugin_apply); !s) {
        p->error = s.error();
      } else if (!*s) {
        a.status = i18n::labelled(i18n::tr("Plugin applied"), a.plugin_list.plugins[*at].name);
        close = true;
      }
    }
  }

  if (r.generated) {
    if (editor_playing) ops.stop();
    // Without documents a new one is made first, so the sound has somewhere to go; current is
    // asked afterwards for that reason.
    if (a.docs.empty()) ops.new_doc();
    if (editor::Doc* doc = a.current()) doc->paste(*r.generated, "Generate");
  }

  if (r.duck) {
    // The settings are remembered even when nothing was ducked, and the status tells the two cases
    // apart by the number of parts changed.
    a.sessions.duck_params = r.duck->params;
    const size_t n = ops.duck(r.duck->clip, r.duck->params, r.duck->region);
    a.status = n > 0 ? fmt::format("{}{}{} {}", i18n::tr("Ducked"), i18n::colon(), n, i18n::tr("parts"))
                     : std::string(i18n::tr("Nothing to duck: the listened track is silent under this clip"));
    a.project.range.reset();
  }

  if (auto* q = std::get_if<Quit>(&d)) {
    if (r.quit == Results::Quit::DontSave) {
      a.host.may_close = true;
      ops.close_window();
      close = true;
    } else if (r.quit == Results::Quit::SaveAll && !q->saving) {
      q->saving = true;
      q->cur_before = a.cur;
      q->to_save.clear();
      // Collects ids rather than positions, as documents can be closed between panels. Empty
      // documents are left out, having nothing to write.
      for (const editor::Doc& doc : a.docs)
        if (doc.dirty && doc.len() > 0) q->to_save.push_back(doc.id);
    }
    // Runs in the frame of the click and in each later one until the run ends. Cancel or the close
    // button ends it, along with the dialog that holds its state.
    if (q->saving && !close) {
      bool failed = false;
      const bool running = save_all_step(*q, a, ops, failed);
      // The failure's message takes the place of the question.
      if (failed) close = true;
      // The window closes only when the run is over and nothing is left unsaved. After a cancelled
      // panel the question stays open, with the remaining names.
      if (!running && a.unsaved().empty()) {
        a.host.may_close = true;
        ops.close_window();
        close = true;
      }
    }
  }

  if (r.skip_version) {
    a.prefs.skip_version = *r.skip_version;
    (void)ops.save_prefs();  // the skip holds for this run even when the write fails
  }
  // The download uses the same job slot as speech work, so a request is dropped while that slot is
  // taken.
  if (r.download && !a.speech.job) {
    Result<speech::Job> j = ops.start_download(*r.download);
    if (j)
      a.speech.job.emplace(fx_app::job::UpdateDownload{update::download_path(r.download->file)}, std::move(*j));
    else
      a.status = j.error();
  }

  if (r.format) {
    if (editor_playing) ops.stop();
    // The document is looked up by id once more; without a match nothing is converted.
    if (auto at = app::find_doc(a.docs, r.format->doc)) a.change_format(*at, r.format->rate, r.format->bits);
  }
  return !close;
}

}  // namespace dialogs
