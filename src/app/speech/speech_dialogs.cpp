// The Music Source Separation and Voice Activity Detection dialogs: their openers,
// their bodies (which only record requests), the silence actions carried out after
// the window, and the stems put into a new multitrack session.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "base/i18n.h"
#include "base/paths.h"
#include "base/progress.h"
#include "app/menus/dialog.h"
#include "app/menus/dialog_kit.h"
#include "app/app.h"
#include "speech/demucs.h"
#include "speech/vad.h"
#include "view/widgets.h"

namespace kit = dialogs::kit;
using fx_app::speech_dlg::Separate;
using fx_app::speech_dlg::Vad;

namespace {

constexpr const char* STALE = "The sound has changed since the detection: detect the silences again.";
// The order is shared: the tiles, the dialog's `stems` flags and stems_session all index by it,
// and the last entry also serves as the catch-all name.
constexpr const char* STEM_NAMES[4] = {"Vocals", "Drums", "Bass", "Other"};
constexpr ImU32 AMBER = widgets::rgb(230, 200, 120);
constexpr ImU32 SUMMARY = widgets::GOOD_TEXT;
constexpr ImU32 STRIP_LINE = widgets::rgb(70, 70, 76);

// Checks the index before touching the document, then asks for at least one frame in the first
// channel. Both openers refuse here, before they replace the dialog in the slot.
bool usable(const std::vector<editor::Doc>& docs, size_t i) {
  return i < docs.size() && !docs[i].buf.chans.empty() && !docs[i].buf.chans[0].empty();
}

void heading(const std::vector<editor::Doc>& docs, size_t doc, std::string_view note) {
  // The document can be closed while its dialog is open; the name is then left blank.
  kit::text(doc < docs.size() ? docs[doc].name : std::string(), 16, kit::STRONG);
  fx_ui::weak_text(i18n::tr(note));
}

// A colour with every channel times 1.25, held to 255.
ImU32 brighter(ImU32 c) {
  // Alpha is copied unchanged. A channel of 40 becomes 50, 110 becomes 138 (137.5 rounded), and
  // 220 would be 275 and stops at 255, so it can't spill into the neighbouring channel's bits.
  ImU32 out = c & IM_COL32_A_MASK;
  for (int shift : {IM_COL32_R_SHIFT, IM_COL32_G_SHIFT, IM_COL32_B_SHIFT}) {
    const float v = std::round(float((c >> shift) & 0xFF) * 1.25f);
    out |= ImU32(std::min(v, 255.0f)) << shift;
  }
  return out;
}

using Do = fx_app::SpeechRequests::SilenceAction::Do;
using speech::Separator;

// The silence actions' buttons by section.
struct ActionSection {
  const char* heading;
  // Each label is an English key that action_button translates; the action beside it is what
  // vad_body records on a press.
  std::pair<const char*, Do> buttons[3];
};
constexpr ActionSection ACTIONS[2] = {
    {"On this file", {{"Mark Silences", Do::Mark}, {"Clear Marks", Do::ClearMarks}, {"Delete All Silences", Do::DeleteAll}}},
    {"A trimmed copy (without the silences)",
     {{"Open in the Editor", Do::OpenInEditor}, {"Add to Multitrack", Do::AddToMultitrack}, {"Save As…", Do::SaveAs}}},
};

bool action_button(const char* en) {
  widgets::Btn b = widgets::button(i18n::tr(en));
  // One minimum size for all, so the two rows of three stand in columns as long as the labels fit.
  b.min_size = ImVec2(158, 30);
  return widgets::add(b).clicked;
}

// The overview of the sound and the silences over it.
void vad_strip(const editor::Doc* d, const Vad& v) {
  // Reserves the strip with a Dummy and paints over it: the plate, one line per pixel column for
  // the sound, the silences in red or a hint, and the border last. `d` may be null, and then no
  // sound is drawn.
  const float w = widgets::available_width();
  const float h = 46;
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, h));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p0, ImVec2(p0.x + w, p0.y + h), widgets::rgb(24, 24, 28), 6);
  const size_t n = d && !d->buf.chans.empty() ? d->buf.chans[0].size() : 0;
  const float cy = p0.y + h * 0.5f;
  if (d && n > 0) {
    const size_t cols = size_t(std::floor(w));
    // Frames per pixel column, at least 1. With 1,000,000 frames on 500 columns it is 2000, so
    // column 3 covers frames 6000 to 8000.
    const double f = std::max(double(n) / double(std::max<size_t>(cols, 1)), 1.0);
    for (size_t x = 0; x < cols; ++x) {
      const size_t a = size_t(std::floor(f * double(x)));
      const size_t b = std::min(size_t(std::floor(f * double(x + 1))), n);
      if (a >= b) continue;
      // Reads a sample of each column instead of every frame, to keep the drawing cheap on long
      // sounds: 2000 frames give a step of 62, which is 33 reads per channel. A peak between two
      // reads can be missed.
      const size_t k = std::max<size_t>((b - a) / 32, 1);
      float peak = 0;
      for (const audio::Plane& ch : d->buf.chans)
        for (size_t i = a; i < b && i < ch.size(); i += k) peak = std::max(peak, std::fabs(ch[i]));
      // Full scale reaches 0.45 * 46 = 20.7 above and below the centre; a silent column still gets
      // a thin line.
      const float ph = std::max(std::min(peak, 1.0f) * 0.45f * h, 0.5f);
      const float px = p0.x + float(x);
      dl->AddLine(ImVec2(px, cy - ph), ImVec2(px, cy + ph), widgets::rgb(70, 140, 100), 1);
    }
  }
  if (v.silences) {
    // At least 1, so that the divisions below hold for an empty or absent sound.
    const double m = double(std::max<size_t>(n, 1));
    const ImU32 red = widgets::premul(81, 28, 25, 90);
    for (auto [a, b] : *v.silences) {
      const float x0 = p0.x + float(double(w) * double(a) / m);
      // At least one pixel wide, or short silences would vanish: 480 of 1,000,000 frames on a
      // strip of 500 are only 0.24 of a pixel.
      const float x1 = std::max(p0.x + float(double(w) * double(b) / m), x0 + 1);
      dl->AddRectFilled(ImVec2(x0, p0.y), ImVec2(x1, p0.y + h), red);
    }
  } else {
    // On a plate of the strip's fill: the overview's lines would run through the letters.
    const std::string_view hint = i18n::tr("Press Detect Speech to find the silences");
    const ImVec2 ts = widgets::text_size(hint, 12);
    // The plate is kept inside the strip when a translated hint is wider than the strip.
    const float pw = std::min(ts.x + 16, w - 2), ph = std::min(ts.y + 6, h - 2);
    dl->AddRectFilled(ImVec2(p0.x + (w - pw) * 0.5f, cy - ph * 0.5f), ImVec2(p0.x + (w + pw) * 0.5f, cy + ph * 0.5f),
                      widgets::rgb(24, 24, 28), 4);
    widgets::paint_text_centered(dl, ImVec2(p0.x + w * 0.5f, cy), 12, widgets::rgb(170, 170, 176), hint);
  }
  dl->AddRect(p0, ImVec2(p0.x + w, p0.y + h), STRIP_LINE, 6, 0, 1);
}

// One stem tile over its rectangle; true when clicked.
bool stem_tile(size_t i, ImVec2 min, ImVec2 max, bool chosen, bool job_runs) {
  // The pair of "stem" and the index gives each tile an id of its own, since all of them use
  // "##tile".
  ImGui::PushID("stem");
  ImGui::PushID(int(i));
  const widgets::Response r = widgets::interact(ImGui::GetID("##tile"), min, max, widgets::Click);
  ImGui::PopID();
  ImGui::PopID();
  widgets::tooltip(r, i18n::tr("Click to include or leave out"));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImU32 fill = chosen ? widgets::rgb(36, 64, 110) : widgets::rgb(40, 40, 44);
  // Applied to the fill already picked, so hovering brightens chosen and unchosen tiles alike.
  if (r.hovered) fill = brighter(fill);
  dl->AddRectFilled(min, max, fill, 10);
  if (chosen)
    dl->AddRect(min, max, widgets::ACCENT, 10, 0, 2);
  else
    dl->AddRect(min, max, STRIP_LINE, 10, 0, 1);
  const ImU32 ink = chosen ? widgets::rgb(255, 255, 255) : widgets::rgb(110, 110, 116);
  const float cx = (min.x + max.x) * 0.5f, cy = (min.y + max.y) * 0.5f;
  // Icons are numbered from one: tile 0, Vocals, draws icon 1.
  widgets::file_icon(dl, ink, uint8_t(i + 1), ImVec2(cx, cy - 12), 34);
  widgets::paint_text_centered(dl, ImVec2(cx, max.y - 14), 13.5f, ink, i18n::tr(STEM_NAMES[i]));
  if (chosen)
    widgets::paint_text_centered(dl, ImVec2(max.x - 14, min.y + 14), 14, SUMMARY, "✔");
  // While a job runs the tile still shows hover and tooltip, but a click changes nothing.
  return r.clicked && !job_runs;
}

// A stem document's clip name: every trailing ".wav" removed (only in lower case).
std::string clip_name(std::string name) {
  while (name.ends_with(".wav")) name.resize(name.size() - 4);
  return name;
}

}  // namespace

// ---------------------------------------------------------------- openers

void QuillonApp::open_separation(size_t doc) {
  if (!usable(docs, doc)) {
    message(std::string(i18n::tr("Open a song first.")));
    return;
  }
  // Starts with Demucs when it is there, else with the built-in method, and with the stems chosen
  // at the last separation, which separate_body saved in `speech.stems`.
  speech.speech_dlg = Separate{doc, demucs_present() ? Separator::Demucs : Separator::BuiltIn, speech.stems, true};
}

void QuillonApp::open_vad(size_t doc) {
  if (!usable(docs, doc)) {
    message(std::string(i18n::tr("Open or record a sound first.")));
    return;
  }
  // Starts without silences. The id and revision tie the dialog to the sound as it is now;
  // silence_action compares both before it uses any ranges.
  speech.speech_dlg = Vad{doc, std::nullopt, vad::Settings{0.5f, 300, 250, 80}, docs[doc].id, docs[doc].revision};
}

// ---------------------------------------------------------------- Music Source Separation

void QuillonApp::separate_body(Separate& d, bool job_runs, fx_app::SpeechRequests& rq) {
  // Choices live in `d` while the dialog is open; they are copied to `speech` only when Separate
  // is pressed, so closing without it leaves the remembered stems as they were.
  ImGui::PushID("separate");
  const fx_ui::Body body = fx_ui::begin_body(540);
  heading(docs, d.doc, "Click the parts you want: each one becomes a new file.");
  fx_ui::gap(6);

  const float w = widgets::available_width();
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, 92));
  for (size_t i = 0; i < 4; ++i) {
    // Each tile has a quarter of the width less 6 on either side. At a width of 540 a quarter is
    // 135, so tile 1 runs from 141 to 264 and neighbours are 12 apart.
    const float x = p0.x + float(i) * w / 4 + 6;
    if (stem_tile(i, ImVec2(x, p0.y), ImVec2(x + w / 4 - 12, p0.y + 92), d.stems[i], job_runs))
      d.stems[i] = !d.stems[i];
  }

  fx_ui::gap(8);
  // Asked once, so that the label, the note and the primary button agree within the frame.
  const bool demucs = demucs_present();
  fx_ui::group([&] {
    kit::text(i18n::tr("How to separate"), gui::fonts::BODY, kit::STRONG);
    ImGui::BeginDisabled(job_runs);
    if (ImGui::RadioButton(i18n::tr("Built-in — instant, nothing to download (rougher stems)"), d.method == Separator::BuiltIn))
      d.method = Separator::BuiltIn;
    std::string demucs_label(i18n::tr("Demucs AI — best quality; needs Python and PyTorch (about 2 GB, once)"));
    if (demucs) demucs_label += i18n::tr(" · installed");
    if (ImGui::RadioButton(demucs_label.c_str(), d.method == Separator::Demucs)) d.method = Separator::Demucs;
    ImGui::EndDisabled();
    if (d.method == Separator::Demucs && !demucs) {
      kit::text(i18n::tr("Demucs is not installed yet: Install Demucs… downloads it once."), gui::fonts::BODY,
                AMBER);
      if (std::optional<uint64_t> mb = speech::free_mb())
        fx_ui::weak_text(fmt::format("{}{}{} {}", i18n::tr("Free disk space"), i18n::colon(), *mb, i18n::tr("MB")));
    }
  });

  fx_ui::gap(4);
  ImGui::BeginDisabled(job_runs);
  ImGui::Checkbox(i18n::tr("Also put the files in a new multitrack session"), &d.new_session);
  ImGui::EndDisabled();

  fx_ui::gap(6);
  if (job_runs) {
    job_progress_ex(false);
    fx_ui::weak_text(i18n::tr("This runs on this computer and can take a few minutes for a whole song."), 11.5f);
  } else if (!speech.stem_docs.empty()) {
    if (widgets::add(widgets::button(i18n::tr("New Multitrack Session with the Stems"))).clicked)
      rq.stems_to_session = true;
  }

  // True when the chosen method can run at once; if not, the primary button turns into the Demucs
  // installation.
  const bool separate = demucs || d.method == Separator::BuiltIn;
  const bool any = std::any_of(d.stems.begin(), d.stems.end(), [](bool s) { return s; });
  // Separating needs at least one stem, but installing Demucs does not, so the button stays live
  // for it even with every tile off.
  const auto [primary, close] = widgets::bottom_bar(
      widgets::Primary{separate ? "Separate" : "Install Demucs…", !job_runs && (any || !separate)},
      std::string("Close"));
  if (primary && separate) {
    rq.separate = {d.doc, d.method};
    // Kept outside the dialog, because the dialog may be closed before the separation is finished.
    speech.stems_to_session = d.new_session;
    speech.stems = d.stems;
  } else if (primary) {
    rq.install_demucs = true;
  }
  if (close) rq.close = true;
  fx_ui::end_body(body);
  ImGui::PopID();
}

// ---------------------------------------------------------------- Voice Activity Detection

void QuillonApp::vad_body(Vad& d, bool job_runs, fx_app::SpeechRequests& rq) {
  ImGui::PushID("vad");
  ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, fx_ui::ACCENT);  // the slider fills
  const fx_ui::Body body = fx_ui::begin_body(560);
  heading(docs, d.doc,
          "Finds where someone speaks (Silero VAD, runs on this computer). Everything else is treated as silence.");
  fx_ui::gap(6);

  // Whole milliseconds, from the slider's float.
  auto ms_row = [](const char* label, int32_t& ms, float lo, float hi, bool log, const char* left,
                   const char* right) {
    float v = float(ms);
    fx_ui::row(label, &v, lo, hi, log, left, right, "", "ms", 0);
    // Written back only when the slider moved the value, and then rounded: 412.6 becomes 413.
    if (v != float(ms)) ms = int32_t(std::lround(v));
  };
  // These widths stay in force until changed, so they are reset right after the group; otherwise
  // later rows elsewhere would take them over.
  fx_ui::set_row_widths(std::pair{160.0f, 230.0f});
  fx_ui::group([&] {
    // Sensitivity is the threshold turned round: a threshold of 0.5 shows as 50 %, and 70 % stores
    // 0.3. The slider's 5 to 90 thus keeps the threshold between 0.95 and 0.1.
    float sens = (1 - d.settings.threshold) * 100;
    const float before = sens;
    fx_ui::row("Sensitivity", &sens, 5, 90, false, "Loud speech", "Quiet speech", "", "%", 0);
    // Stored only on a change, so an untouched threshold doesn't drift through the float
    // conversion there and back.
    if (sens != before) d.settings.threshold = 1 - sens / 100;
    ms_row("Shortest silence", d.settings.min_silence_ms, 100, 3000, true, "Short", "Long");
    ms_row("Shortest speech", d.settings.min_speech_ms, 50, 2000, true, "Short", "Long");
    ms_row("Keep around speech", d.settings.pad_ms, 0, 500, false, "None", "More");
  });
  fx_ui::set_row_widths(std::nullopt);

  if (!vad::installed())
    kit::text(i18n::tr("The small Silero model (under 1 MB) will be downloaded once."), gui::fonts::BODY, AMBER);

  fx_ui::gap(6);
  const editor::Doc* doc = d.doc < docs.size() ? &docs[d.doc] : nullptr;
  vad_strip(doc, d);

  if (job_runs) {
    fx_ui::gap(4);
    job_progress_ex(false);
  }

  if (d.silences) {
    const size_t n = doc && !doc->buf.chans.empty() ? doc->buf.chans[0].size() : 0;
    size_t silent = 0;
    // The frames are unsigned, so a reversed range counts as 0 instead of wrapping round to a huge
    // number.
    for (auto [a, b] : *d.silences) silent += b > a ? b - a : 0;
    const double rate = doc ? std::max<double>(doc->buf.rate, 1) : 1;
    // Two silences of 48000 frames each in 480000 frames at 48000 Hz give 2.0 s and 20 %. An empty
    // or closed sound gives 0 % rather than a division by zero.
    const double pct = n ? 100.0 * double(silent) / double(n) : 0;
    kit::text(fmt::format("{} {} — {:.1f} s ({:.0f} %). {}", d.silences->size(), i18n::tr("silences found"),
                          double(silent) / rate, pct, i18n::tr("Red: silences.")),
              gui::fonts::BODY, SUMMARY);
    fx_ui::gap(4);
    // Noted inside the group and turned into a request after it; silence_action then runs when the
    // window is finished.
    std::optional<Do> pressed;
    fx_ui::group([&] {
      for (const ActionSection& sec : ACTIONS) {
        // Comparing addresses finds the first section, which gets no gap above it; this needs the
        // loop variable to be a reference.
        if (&sec != ACTIONS) fx_ui::gap(6);
        kit::text(i18n::tr(sec.heading), gui::fonts::BODY, kit::STRONG);
        widgets::begin_row();
        for (auto [label, action] : sec.buttons)
          if (action_button(label)) pressed = action;
        widgets::end_row();
      }
    });
    // The request takes its own copy of the ranges, because silence_action may reset the dialog's
    // list while it works. Clearing the marks needs no ranges and sends none.
    if (pressed)
      rq.silence = fx_app::SpeechRequests::SilenceAction{
          d.doc, *pressed, *pressed == Do::ClearMarks ? std::vector<std::pair<size_t, size_t>>{} : *d.silences};
  }

  const auto [detect, close] = widgets::bottom_bar(
      widgets::Primary{d.silences ? "Detect Again" : "Detect Speech", !job_runs}, std::string("Close"));
  // The settings go along by value, so moving a slider during the job changes only the next
  // detection.
  if (detect) rq.detect = {d.doc, d.settings};
  if (close) rq.close = true;
  fx_ui::end_body(body);
  ImGui::PopStyleColor();
  ImGui::PopID();
}

// ---------------------------------------------------------------- silence actions

void QuillonApp::silence_action(const fx_app::SpeechRequests::SilenceAction& a,
                                std::optional<fx_app::SpeechDlg>& dlg) {
  // Runs one button of the dialog. `dlg` is the dialog on its way back to its slot: resetting its
  // `silences` asks for a new detection, and resetting `dlg` itself closes it. Short sounds are
  // handled here at once, long ones on the work thread with a landing step.
  if (a.doc >= docs.size()) return;
  Vad* v = dlg ? std::get_if<Vad>(&*dlg) : nullptr;
  // The ranges are frames of the sound as it was detected: on another document, or
  // on this one edited since, they would cut the wrong audio.
  if (a.action != Do::ClearMarks && (!v || docs[a.doc].id != v->doc_id || docs[a.doc].revision != v->revision)) {
    // Emptying the list takes the action buttons away and brings back the hint to detect.
    if (v) v->silences.reset();
    status = i18n::tr(STALE);
    return;
  }
  // Editor playback stops before its sound may be changed or the view moves to another document.
  if (playback.playing == app::Playing::Editor) stop();
  editor::Doc& d = docs[a.doc];
  switch (a.action) {
    case Do::Mark:
      d.silences = a.ranges;
      // The marks are shown in the editor, so the view switches to this document and leaves the
      // multitrack; the dialog keeps its ranges for further actions.
      cur = a.doc;
      sessions.multitrack = false;
      return;
    case Do::ClearMarks: d.silences.clear(); return;
    case Do::DeleteAll: {
      // Up to and including `land_bytes` the cut is made within this frame; anything larger goes
      // to the work thread below.
      if (d.buf.bytes() <= long_work.land_bytes) {
        d.remove_ranges(a.ranges, "Delete Silences");
        // The view is fitted again only if something was cut, since the sound's length has then
        // changed.
        if (!a.ranges.empty()) editor::refit(view_of(d));
        // The ranges counted frames of the sound before the cut and would now point at the wrong
        // audio.
        if (v) v->silences.reset();
        status = i18n::tr("Silences deleted");
        return;
      }
      // A long sound's kept frames are joined on the work thread; the sound as
      // it was becomes the step without a copy.
      auto make = [rs = d.removed_ranges(a.ranges)](const editor::Lent& src) -> Result<audio::Buffer> {
        audio::Buffer kept = audio::remove_ranges(src.chans, src.count, src.rate, rs);
        // Tested after the join, so that a result from a stopped run is given up and the document
        // keeps its sound.
        if (progress::stopped()) return err(progress::STOPPED);
        return kept;
      };
      // Works on the app and document handed to it and on its own copy of the ranges: `a`, `v` and
      // `dlg` belong to this call and are gone by the landing.
      auto take = [ranges = a.ranges](QuillonApp& app, editor::Doc& doc, audio::Buffer kept, wave::Peaks pk) {
        doc.adopt_removed(ranges, "Delete Silences", std::move(kept), std::move(pk));
        if (!ranges.empty()) editor::refit(app.view_of(doc));
        // The dialog is back in its place by the landing's frame.
        if (Vad* w = app.speech.speech_dlg ? std::get_if<Vad>(&*app.speech.speech_dlg) : nullptr) w->silences.reset();
        app.status = i18n::tr("Silences deleted");
      };
      start_remake(d, std::string(i18n::tr("Delete Silences")), std::move(make), std::move(take));
      return;
    }
    case Do::OpenInEditor:
    case Do::SaveAs:
    case Do::AddToMultitrack: break;
    default: return;
  }
  const std::string base = paths::stem(d.name);
  if (d.buf.bytes() <= long_work.land_bytes) {
    audio::Buffer trimmed = audio::remove_ranges(d.buf, a.ranges);
    // No overview is passed, so place_trimmed builds one if the copy is opened. The dialog stays
    // for both of these actions; when saving it closes once the file is written.
    if (a.action != Do::AddToMultitrack) return place_trimmed(a.action == Do::OpenInEditor, base, d.bits, std::move(trimmed), std::nullopt);
    // Editor playback was stopped above; this also stops any other playback before the project
    // changes.
    if (playback.playing != app::Playing::Nothing) stop();
    add_trimmed_clip(base, project.make_source(std::move(trimmed)));
    dlg.reset();
    return;
  }
  // A long sound's copy is joined on the work thread from its planes as they
  // are, with the overview the editor shows or the source a clip plays.
  struct Made {
    audio::Buffer buf;
    std::optional<wave::Peaks> peaks;
    multitrack::SourceRef src;
  };
  // Shared by the two closures: `run` fills it on the work thread and `land` empties it
  // afterwards. `peaks` is made only for the editor and `src` only for the multitrack, which takes
  // `buf` over.
  auto made = std::make_shared<Made>();
  std::optional<multitrack::Project> session;
  // An empty project of the same format, so that the work thread can make the clip's source
  // without touching the live project.
  if (a.action == Do::AddToMultitrack) session = multitrack::Project::empty(project.rate, project.channels, project.bits);
  auto run = [made, src = editor::lend(d.buf), ranges = a.ranges, action = a.action, session]() -> Status {
    made->buf = audio::remove_ranges(src.chans, src.count, src.rate, ranges);
    // Leaves before the overview or the source is built, since a stopped run has no use for
    // either.
    if (progress::stopped()) return err(progress::STOPPED);
    if (action == Do::OpenInEditor) made->peaks = wave::Peaks::build(made->buf);
    if (session) made->src = session->make_source(std::move(made->buf));
    return {};
  };
  auto land = [made, action = a.action, base, bits = d.bits](QuillonApp& app) {
    if (action != Do::AddToMultitrack) return app.place_trimmed(action == Do::OpenInEditor, base, bits, std::move(made->buf), std::move(made->peaks));
    // Tested at the landing, because playback may have started while the work ran.
    if (app.playback.playing != app::Playing::Nothing) app.stop();
    app.add_trimmed_clip(base, std::move(made->src));
    // By now the dialog is back in its slot, and the user may have opened another kind meanwhile,
    // so only a voice detection dialog is closed.
    if (app.speech.speech_dlg && std::holds_alternative<Vad>(*app.speech.speech_dlg)) app.speech.speech_dlg.reset();
  };
  const char* title = a.action == Do::OpenInEditor ? "Open Trimmed Copy" : a.action == Do::SaveAs ? "Save Trimmed As…" : "Add to Multitrack";
  start_work(std::string(i18n::tr(title)), std::move(run), std::move(land));
  // Notes whose planes the work is reading, as `run` borrows them instead of copying.
  if (long_work.work) long_work.work->lent = d.id;
}

// Either opens the trimmed sound as a new document or asks where to save it. The sound is moved
// along both ways, so the caller must not use it afterwards.
void QuillonApp::place_trimmed(bool open, const std::string& base, uint16_t bits, audio::Buffer trimmed,
                               std::optional<wave::Peaks> peaks) {
  if (open) {
    editor::Doc copy;
    copy.name = fmt::format("{} (trimmed).wav", base);
    copy.buf = std::move(trimmed);
    // The long path brings its overview ready made from the work thread; only a short copy has it
    // built here.
    copy.peaks = peaks ? std::move(*peaks) : wave::Peaks::build(copy.buf);
    copy.bits = bits;
    copy.dirty = true;  // it has no file yet
    // Appending can move every document, so a reference into `docs` held by a caller is dead after
    // this; silence_action returns straight away.
    docs.push_back(std::move(copy));
    cur = docs.size() - 1;
    sessions.multitrack = false;
    return;
  }
  platform::panels::Request r;
  r.kind = platform::panels::Kind::Save;
  r.name = fmt::format("{} (trimmed).wav", base);
  r.filters = {{"WAV", {"wav"}}};
  // The sound is parked in the pending question only if the panel was accepted; otherwise it is
  // dropped here and the dialog remains.
  if (ask_file(std::move(r))) {
    app::PanelAsk& ask = asks.panel_ask.emplace();
    ask.kind = app::PanelAsk::Kind::Trimmed;
    ask.part = std::move(trimmed);
  }
}

void QuillonApp::add_trimmed_clip(const std::string& base, multitrack::SourceRef src) {
  // A session whose format changed meanwhile gets the copy in its own.
  if (src && src->buf.rate != project.rate) src = project.make_source(src->buf);
  // Taken before the track and the clip are added, so that one step covers both.
  project.snapshot_as("Add Trimmed Copy");
  const std::string name = fmt::format("{} (trimmed)", base);
  size_t track = project.selected_track;
  // The selected track is used only if it exists and has no clips. Otherwise a new track is added,
  // so the copy can't cover a clip that is already there.
  if (track >= project.tracks.size() || !project.tracks[track].clips.empty()) track = project.add_track(name);
  project.add_clip_over(track, name, std::move(src), project.playhead);
  sessions.multitrack = true;
  sessions.timeline_view.fitted = false;
  status = i18n::tr("Trimmed copy added to the multitrack");
}

void QuillonApp::write_trimmed(const std::string& path, audio::Buffer sound) {
  // The closing step for both ways of writing. It captures only the path and gets the app passed
  // in, so it can also run later as a landing.
  auto written = [path](QuillonApp& app) {
    app.status = i18n::labelled(i18n::tr("Saved"), path);
    if (app.speech.speech_dlg && std::holds_alternative<Vad>(*app.speech.speech_dlg)) app.speech.speech_dlg.reset();
  };
  if (sound.bytes() > long_work.land_bytes) {
    // A long copy is written on the work thread; a failure shows and the dialog stays.
    auto run = [path, held = std::make_shared<const audio::Buffer>(std::move(sound))] {
      // The sound is held by shared pointer, so copying this closure doesn't copy the audio.
      return audio::save_wav(*held, path, false);
    };
    start_work(std::string(i18n::tr("Save Trimmed As…")), std::move(run), std::move(written));
    return;
  }
  if (Status s = audio::save_wav(sound, path, false); !s.ok()) {
    message(s.error());  // the dialog stays for another try
    return;
  }
  written(*this);
}

// ---------------------------------------------------------------- stems to a new session

void QuillonApp::stems_to_new_session() {
  // Only puts the question; the session itself is built in stems_session.
  if (speech.stem_docs.empty()) return;
  // Unsaved multitrack work is asked about first, as New Session does.
  ask_replace_session(app::SessionStep::Then::Stems);
}

void QuillonApp::stems_session() {
  // Playback ends before the project it may be playing from is replaced.
  stop();
  project = multitrack::Project::empty(prefs.session_rate, uint16_t(prefs.session_channels), prefs.session_bits);
  sessions.timeline_view = {};
  // Stems are kept by id, since documents can be closed or change places after the separation; a
  // closed one is skipped and gets no track.
  for (uint64_t id : speech.stem_docs) {
    const std::optional<size_t> at = app::find_doc(docs, id);
    if (!at) continue;
    const editor::Doc& d = docs[*at];
    // Stem values from Vocals to Bass are one above their index in STEM_NAMES: a value of 2 gives
    // index 1, Drums. Anything outside that range is named Other.
    const size_t t = project.add_track(std::string(i18n::tr(STEM_NAMES[d.stem >= editor::Stem::Vocals && d.stem <= editor::Stem::Bass ? size_t(d.stem) - 1 : 3])));
    // Every stem starts at frame 0, which keeps them in time with one another.
    project.add_clip(t, clip_name(d.name), d.buf, 0);
  }
  sessions.multitrack = true;
  status = i18n::tr("The stems are in a new multitrack session");
}

// The demonstration silences of --silences: 2 to 3 s, 6 to 7.5 s and 11 to 12 s,
// within the sound.
void QuillonApp::demo_silences() {
  Vad* v = speech.speech_dlg ? std::get_if<Vad>(&*speech.speech_dlg) : nullptr;
  if (!v || v->doc >= docs.size()) return;
  const editor::Doc& d = docs[v->doc];
  const size_t r = docs[0].buf.rate, n = d.len();
  // A range that starts past the end is left out and one that crosses it is cut: with r = 48000
  // and 312000 frames the second becomes 288000 to 312000 and the third, from 528000, is dropped.
  std::vector<std::pair<size_t, size_t>> ranges;
  for (auto [a, b] : {std::pair{2 * r, 3 * r}, std::pair{6 * r, 7 * r + r / 2}, std::pair{11 * r, 12 * r}})
    if (a < n) ranges.emplace_back(a, std::min(b, n));
  v->silences = std::move(ranges);
  // Stamped with the document's present state, or silence_action would turn these ranges away as
  // stale.
  v->doc_id = d.id;
  v->revision = d.revision;
}
