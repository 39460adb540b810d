// The speech tool window: its openers, the window cycle that carries out what its
// dialogs asked for after drawing them, and the Transcribe and Speech Models dialogs.
#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <imgui.h>

#include "base/i18n.h"
#include "base/paths.h"
#include "fx/fx_widgets.h"
#include "app/app.h"
#include "speech_ui/speech_jobs.h"
#include "speech/vad.h"
#include "view/widgets.h"

namespace {

namespace fs = std::filesystem;
using fx_app::SpeechDlg;
using fx_app::SpeechRequests;
namespace sd = fx_app::speech_dlg;

// The Transcribe dialog keeps a row's index, and its request takes `code` from that row as it
// stands; `name` is only the combo's label.
struct Lang {
  const char* code;
  const char* name;  // English; shown through i18n::tr
};
// The languages the recogniser is told to expect; row 0 lets it tell.
constexpr std::array<Lang, 20> LANGUAGES{{
    {"auto", "Detect automatically"}, {"en", "English"},   {"fr", "French"},     {"es", "Spanish"},
    {"de", "German"},                 {"it", "Italian"},   {"pt", "Portuguese"}, {"nl", "Dutch"},
    {"ja", "Japanese"},               {"zh", "Chinese"},   {"ko", "Korean"},     {"ru", "Russian"},
    {"uk", "Ukrainian"},              {"pl", "Polish"},    {"tr", "Turkish"},    {"ar", "Arabic"},
    {"hi", "Hindi"},                  {"id", "Indonesian"}, {"vi", "Vietnamese"}, {"th", "Thai"},
}};

// The order counts: open_transcribe_new takes the first installed entry, so with Tiny and Small
// both on disk it picks Tiny.
constexpr std::array<speech::WhisperModel, 3> MODELS{speech::WhisperModel::Tiny, speech::WhisperModel::Base,
                                                     speech::WhisperModel::Small};

// Also the ink of the offline heading and of the reasons why a model file is not used.
constexpr ImU32 DOWNLOAD_NOTE = widgets::rgb(230, 200, 120);

// The range test comes first, so a caller may pass an index past the end. A sound counts only when
// its first channel holds at least one frame.
bool usable(const std::vector<editor::Doc>& docs, size_t i) {
  return i < docs.size() && !docs[i].buf.chans.empty() && !docs[i].buf.chans[0].empty();
}

// The part of the sound a transcription takes: the selection when it counts, else all.
std::optional<editor::FrameRange> transcribed_part(const editor::Doc& d) {
  // A selection with equal or reversed ends does not count: 500 to 500 gives the whole sound.
  if (d.sel && d.sel->second > d.sel->first) return d.sel;
  return std::nullopt;
}

std::string model_label(speech::WhisperModel m) {
  std::string s(i18n::tr(speech::label(m)));
  // The tick is added after the lookup, so the translation key stays the bare label.
  if (speech::installed(m)) s += "  ✔";
  return s;
}

void strong(std::string_view t) { fx_ui::text(t, 14, ImGui::GetColorU32(ImGuiCol_Text), true, gui::fonts::Family::Bold); }

// The small framed button of the Models dialog, enabled or not.
bool small_button(std::string_view label, bool enabled) {
  // The result is masked with `enabled`, so callers can act on it without testing again whether
  // the button was live.
  widgets::Btn b = widgets::button(label);
  b.enabled = enabled;
  return widgets::add(b).clicked && enabled;
}

// A label on the centre line of the 30-point buttons beside it.
void row_label(const char* t) {
  // Text 14 high moves down by (30 - 14) / 2 = 8; a line taller than 30 stays where it is instead
  // of moving up.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (30 - ImGui::GetTextLineHeight()) / 2));
  ImGui::TextUnformatted(t);
}

// Returns the English key; speech_windows translates it. Whatever is not one of the first three
// dialogs is the voice detection one.
std::string dlg_title(const SpeechDlg& d) {
  if (auto* t = std::get_if<sd::Transcribe>(&d)) return t->target == 0 ? "Transcribe to Text" : "Translate Speech";
  if (std::holds_alternative<sd::Models>(d)) return "Models";
  if (std::holds_alternative<sd::Separate>(d)) return "Music Source Separation";
  return "Voice Activity Detection (Silero)";
}

}  // namespace

// ---------------------------------------------------------------- openers

void QuillonApp::open_transcribe(size_t doc) {
  // Prefers a transcription that exists: first the one in place, then the ones set aside, both
  // matched by the document's key, and only then a new dialog. An index past the end also goes to
  // the new dialog's path, which answers with a message.
  if (doc >= docs.size()) return open_transcribe_new(doc);
  const std::string key = fx_app::doc_key(docs[doc]);
  if (speech.transcript && speech.transcript->key == key) {
    // The key matched, but the document may sit at another index than when the transcript was
    // made, so index and id are both renewed.
    speech.transcript->doc = doc;
    speech.transcript->doc_id = docs[doc].id;
    speech.transcript->open = true;
    return;
  }
  auto it = std::find_if(speech.transcripts.begin(), speech.transcripts.end(), [&](const auto& t) { return t->key == key; });
  if (it == speech.transcripts.end()) return open_transcribe_new(doc);
  // The order matters: the pointer is moved out before its slot is erased, and the transcript in
  // place is set aside only after the erase, because growing the vector could invalidate `it`.
  std::unique_ptr<transcript::Transcript> found = std::move(*it);
  speech.transcripts.erase(it);
  found->doc = doc;
  found->doc_id = docs[doc].id;
  found->open = true;
  if (speech.transcript) speech.transcripts.push_back(std::move(speech.transcript));
  speech.transcript = std::move(found);
  status = i18n::tr("Showing the transcription made earlier");
}

// Drops the transcripts set aside under this document's key before anything else, so
// open_transcribe can't bring back an old one later. The transcript now in place is not touched,
// and the drop happens even when the sound turns out to be empty.
void QuillonApp::open_transcribe_new(size_t doc) {
  if (doc < docs.size()) {
    const std::string key = fx_app::doc_key(docs[doc]);
    std::erase_if(speech.transcripts, [&](const auto& t) { return t->key == key; });
  }
  if (!usable(docs, doc)) return message(i18n::tr("Open or record a sound first."));
  sd::Transcribe t;
  t.doc = doc;
  t.model = speech::WhisperModel::Base;
  // The first installed model wins over Base, which spares a download; with none installed Base
  // stays and the dialog announces its download.
  for (speech::WhisperModel m : MODELS)
    if (speech::installed(m)) {
      t.model = m;
      break;
    }
  speech.speech_dlg = t;
}

void QuillonApp::open_models() { speech.speech_dlg = sd::Models{}; }

void QuillonApp::open_translate(size_t doc) {
  open_transcribe(doc);
  // open_transcribe may have brought back an earlier transcript or shown a message instead of a
  // dialog, so the slot is tested first. The target is stored one above its index in TARGETS,
  // because 0 means no translation: index 2 is kept as 3.
  if (auto* t = speech.speech_dlg ? std::get_if<sd::Transcribe>(&*speech.speech_dlg) : nullptr)
    t->target = transcript::default_target("") + 1;
}

bool QuillonApp::demucs_present() {
  // The probe is started only while it has no state, so the dialogs can ask on every frame. As
  // long as there is no answer, Demucs counts as absent.
  if (!speech.demucs_probe.state) speech.demucs_probe.refresh();
  return speech.demucs_probe.answer().value_or(false);
}

// Cuts out the selected part, or takes the whole sound, notes where it came from and puts the job
// in the slot. The caller has to see to it that the model is installed; speech_requests does so.
void QuillonApp::start_transcribe(size_t doc, speech::WhisperModel model, const std::string& language,
                                  bool translate) {
  if (doc >= docs.size()) return;
  const editor::Doc& d = docs[doc];
  const std::optional<editor::FrameRange> part = transcribed_part(d);
  audio::Buffer sound;
  if (part) {
    // The selection may reach past the end, so both ends are held to the length: 800 to 1200 in a
    // sound of 1000 frames becomes 800 to 1000.
    const size_t n = d.len();
    sound = d.buf.slice(std::min(part->first, n), std::min(part->second, n));
  } else {
    sound = d.buf;
  }
  // Set for both branches, so the cut has the document's rate whatever `slice` leaves in it.
  sound.rate = d.buf.rate;
  // Keeps the part's first frame and the rate, from which its place in the document follows: frame
  // 96000 at 48000 Hz is 2 s in.
  speech.transcribe_src = std::tuple{d.id, part ? part->first : size_t(0), d.buf.rate};
  speech.job.emplace(fx_app::job::Transcribe{fx_app::doc_key(d)},
              speech_jobs::starters.transcribe(sound, model, language, translate));
}

// Splits at each space and gives word i the start `start` + 0.42 * i and a length of 0.38 s. "one
// two three" from 10 s has words at 10, 10.42 and 10.84 and ends at 11.26. Two spaces in a row
// make an empty word, and an empty sentence makes one.
speech::Segment QuillonApp::demo_transcript(const std::string& sentence, double start) {
  speech::Segment s{sentence, start, start, {}};
  size_t i = 0, from = 0;
  for (;;) {
    const size_t sp = sentence.find(' ', from);
    const double at = start + 0.42 * double(i);
    s.words.push_back({sentence.substr(from, sp == std::string::npos ? std::string::npos : sp - from), at, at + 0.38});
    if (sp == std::string::npos) break;
    from = sp + 1;
    ++i;
  }
  s.end = start + 0.42 * double(s.words.size());
  return s;
}

// ---------------------------------------------------------------- the window cycle

void QuillonApp::speech_windows() {
  // One frame of the dialog: it is taken out of its slot, drawn while the bodies fill `rq`, and
  // handed to speech_requests, which acts and puts it back unless it was closed. Between those two
  // points the slot is empty.
  std::optional<SpeechDlg> dlg = std::move(speech.speech_dlg);
  // Moving from an optional leaves it engaged with a moved-from value, so the slot has to be
  // emptied by hand.
  speech.speech_dlg.reset();
  if (!dlg) return;
  // Read once before drawing, so all parts of a body agree within the frame; a job started by this
  // frame's requests shows from the next one.
  const bool job_runs = speech.job.has_value();
  SpeechRequests rq;
  bool open = true;
  // Without an ImGui context nothing is drawn and `open` stays true, so the dialog simply returns
  // to its slot.
  if (ImGui::GetCurrentContext()) {
    const ImVec2 c = ImGui::GetMainViewport()->GetWorkCenter();
    ImGui::SetNextWindowPos(ImVec2(c.x - 250, c.y - 220), ImGuiCond_FirstUseEver);
    // ImGui takes the window's identity from what follows "###", so all four dialogs, in any
    // language, share one window and its position.
    const std::string label = std::string(i18n::tr(dlg_title(*dlg))) + "###speechwin";
    if (widgets::begin_window(label.c_str(), &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize)) {
      widgets::keep_inside_window();
      // At least 460 wide; a wider dialog widens it from the next frame on.
      const fx_ui::Body body = fx_ui::begin_body(460);
      std::visit(
          [&](auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, sd::Transcribe>) transcribe_body(d, job_runs, rq);
            else if constexpr (std::is_same_v<T, sd::Models>) models_body(d, job_runs, rq);
            else if constexpr (std::is_same_v<T, sd::Separate>) separate_body(d, job_runs, rq);
            else vad_body(d, job_runs, rq);
          },
          *dlg);
      fx_ui::end_body(body);
    }
    // Outside the `if`, because ImGui wants End after Begin even when Begin reports that nothing
    // needs drawing.
    ImGui::End();
  }
  // Requests wait until the bodies are done: a body holds pointers into `docs`, and opening a
  // trimmed copy appends to `docs`, which can move its elements.
  speech_requests(rq, std::move(dlg), open);
}

// Carries out what the bodies recorded. `dlg` is owned here while its slot is empty: a step closes
// the dialog by resetting `dlg` or returning early, and the last step puts it back. Emplacing a
// job destroys the one in the slot, so the bodies offer the buttons that start one only while no
// job runs.
void QuillonApp::speech_requests(const SpeechRequests& rq, std::optional<SpeechDlg> dlg, bool open) {
  // 1. Transcription, the model first when it is missing.
  if (rq.transcription) {
    const SpeechRequests::Transcription& t = *rq.transcription;
    if (speech::installed(t.model)) {
      start_transcribe(t.doc, t.model, t.language, t.translate);
    } else {
      // The document is remembered by id, not index, since indices can shift while the model
      // downloads.
      if (t.doc < docs.size()) speech.pending_transcribe = Speech::PendingTranscribe{t.language, docs[t.doc].id, t.model, t.translate};
      speech.job.emplace(fx_app::job::ModelDownload{t.model}, speech_jobs::starters.download(t.model));
    }
  }
  // 2. Model download.
  if (rq.download) speech.job.emplace(fx_app::job::ModelDownload{*rq.download}, speech_jobs::starters.download(*rq.download));
  // Unlike the line above, this leaves a job that is already in the slot alone, including one that
  // an earlier step has just started.
  if (rq.download_vad && !speech.job)
    speech.job.emplace(fx_app::job::VadModelDownload{}, speech_jobs::starters.vad_model());
  // 3. Model removal: a file that will not go stays, and its row says so.
  if (rq.remove || rq.remove_vad) {
    // With the error_code overload a failed removal does not throw in the middle of a frame. The
    // code is not read, since the Models rows ask check_model again whenever they are drawn.
    std::error_code ec;
    fs::remove(fs::path(speech::models_dir()) / (rq.remove ? speech::file_name(*rq.remove) : vad::MODEL_FILE), ec);
  }
  // 4. Demucs installation.
  if (rq.install_demucs) speech.job.emplace(fx_app::job::DemucsInstall{}, speech_jobs::starters.install_demucs());
  // 5. Separation.
  if (rq.separate && rq.separate->first < docs.size()) {
    const editor::Doc& d = docs[rq.separate->first];
    speech.job.emplace(fx_app::job::Separate{d.name},
                speech_jobs::starters.separate(d.buf, paths::stem(d.name), rq.separate->second));
  }
  // 6. Voice detection, the voice model first when it is missing.
  if (rq.detect) {
    const auto& [doc, settings] = *rq.detect;
    if (!vad::installed()) {
      // As with transcription, the id and the settings wait while the voice model is fetched.
      if (doc < docs.size()) speech.pending_vad = std::pair{docs[doc].id, settings};
      speech.job.emplace(fx_app::job::VadModelDownload{}, speech_jobs::starters.vad_model());
    } else if (doc < docs.size()) {
      // Id and revision are taken together with the sound, so the ranges found can be tied to
      // exactly this state of it; silence_action refuses them for any other.
      speech.job.emplace(fx_app::job::Vad{doc, docs[doc].id, docs[doc].revision},
                  speech_jobs::starters.detect(docs[doc].buf, settings));
    }
  }
  // 7. Silence action.
  if (rq.silence) silence_action(*rq.silence, dlg);
  // 8. Stems to a new session; the dialog closes.
  if (rq.stems_to_session) {
    // Returning here drops `dlg`, and with the slot already empty the dialog is closed.
    stems_to_new_session();
    return;
  }
  // 9. Back into its slot unless it was closed.
  if (dlg && open && !rq.close) speech.speech_dlg = std::move(dlg);
}

// ---------------------------------------------------------------- Transcribe to Text

void QuillonApp::transcribe_body(sd::Transcribe& d, bool job_runs, SpeechRequests& rq) {
  // The document may have been closed while the dialog stood open; then the name is blank, and
  // start_transcribe ignores an index past the end.
  const editor::Doc* doc = d.doc < docs.size() ? &docs[d.doc] : nullptr;
  strong(doc ? doc->name : std::string());
  fx_ui::weak_text(doc && transcribed_part(*doc) ? i18n::tr("The selection will be transcribed.")
                                                 : i18n::tr("The whole file will be transcribed."));
  fx_ui::gap(6);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7, 4));
  if (ImGui::BeginTable("tr", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(i18n::tr("Model"));
    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(280);
    if (ImGui::BeginCombo("##wm", model_label(d.model).c_str())) {
      for (speech::WhisperModel m : MODELS)
        if (widgets::selectable(model_label(m).c_str(), m == d.model)) d.model = m;
      ImGui::EndCombo();
    }
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(i18n::tr("Language"));
    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(280);
    // Held to the last row before it is used as an index: 20 or more becomes 19.
    d.lang = std::min(d.lang, LANGUAGES.size() - 1);
    if (ImGui::BeginCombo("##wl", i18n::tr(LANGUAGES[d.lang].name))) {
      for (size_t i = 0; i < LANGUAGES.size(); ++i)
        if (widgets::selectable(i18n::tr(LANGUAGES[i].name), i == d.lang)) d.lang = i;
      ImGui::EndCombo();
    }
    // In the same grid as the two rows above, so its label and box line up with theirs.
    d.target = std::min(d.target, transcript::TARGETS.size());
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(i18n::tr("Translate into"));
    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(280);
    // `target` is 1-based with 0 for no translation, so 3 shows TARGETS[2]. The loop below stores
    // i + 1 for the same reason.
    const char* shown = d.target == 0 ? i18n::tr("Don't translate") : i18n::tr(transcript::TARGETS[d.target - 1].name);
    if (ImGui::BeginCombo("##wtr", shown)) {
      if (widgets::selectable(i18n::tr("Don't translate"), d.target == 0)) d.target = 0;
      for (size_t i = 0; i < transcript::TARGETS.size(); ++i)
        if (widgets::selectable(i18n::tr(transcript::TARGETS[i].name), d.target == i + 1)) d.target = i + 1;
      ImGui::EndCombo();
    }
    ImGui::EndTable();
  }
  // The push came before BeginTable, so the pop must run even when the table was not drawn.
  ImGui::PopStyleVar();
  if (d.target != 0)
    fx_ui::weak_text(i18n::tr("Translated on this computer; the original and the translation are shown side by side."),
                     11.5f);
  if (!speech::installed(d.model)) {
    fx_ui::gap(4);
    // Without a figure for the free space the note ends after the model's size.
    const std::optional<uint64_t> free = speech::free_mb();
    fx_ui::text(fmt::format("{} {} {}{}",
                            i18n::tr("The model will be downloaded once (open-source Whisper, runs on this computer):"),
                            speech::expected_mb(d.model), i18n::tr("MB"),
                            free ? fmt::format(" — {} {}", *free, i18n::tr("MB free")) : std::string()),
                gui::fonts::BODY, DOWNLOAD_NOTE);
  }
  fx_ui::gap(8);
  if (job_runs) job_progress_ex(true);
  const auto [go, close] = widgets::bottom_bar(widgets::Primary{"Transcribe", !job_runs}, "Close");
  if (close) rq.close = true;
  if (go && !job_runs) {
    // Set straight on `speech` rather than in the request, because translation follows only after
    // the transcription. Choosing no translation clears it, so the target of an earlier run can't
    // carry over.
    speech.pending_translate = d.target != 0 ? std::optional<size_t>(d.target - 1) : std::nullopt;
    // The last field stays false even with a target chosen: the translation goes through
    // `pending_translate`, not through the recogniser.
    rq.transcription = SpeechRequests::Transcription{LANGUAGES[d.lang].code, d.doc, d.model, false};
  }
}

// ---------------------------------------------------------------- Speech Models

void QuillonApp::models_body(sd::Models& d, bool job_runs, SpeechRequests& rq) {
  if (d.offline) offline_install(*d.offline);
  // model_row fills this while a table is open and `reasons` prints it after EndTable, across the
  // full width. Clearing it there keeps a Whisper file's reason from appearing again under the
  // voice model.
  std::vector<std::string> wrong;
  // One row per model file: its name, its state and what can be done.
  auto model_row = [&](const char* name, const std::string& file, auto download, auto remove) {
    const speech::ModelCheck c = speech::check_model(file);
    using S = speech::ModelCheck::State;
    ImGui::TableNextColumn();
    row_label(i18n::tr(name));
    ImGui::TableNextColumn();
    row_label(c.state == S::Installed  ? i18n::tr("Installed")
              : c.state == S::Checking ? i18n::tr("Checking…")
              : c.state == S::Wrong    ? i18n::tr("Wrong file")
                                       : i18n::tr("Not downloaded"));
    ImGui::TableNextColumn();
    // Any file that is present can be removed, also a wrong one or one still being checked, and
    // also while a job runs. Only the download waits for the job slot.
    if (c.state != S::Missing) {
      if (small_button(i18n::tr("Remove"), true)) remove();
    } else if (small_button(i18n::tr("Download"), !job_runs)) {
      download();
    }
    if (c.state == S::Wrong) wrong.push_back(fmt::format("{} {} {}", file, i18n::tr("is not used:"), c.reason));
  };
  // Why a file is not used, under its list.
  auto reasons = [&] {
    for (const std::string& w : wrong) fx_ui::text(w, 11.5f, DOWNLOAD_NOTE);
    wrong.clear();
  };
  // The two lists share their columns' widths, so states and buttons line up.
  float names = ImGui::CalcTextSize(i18n::tr("Silero VAD v5.1.2 (1 MB)")).x, states = 0;
  for (speech::WhisperModel m : MODELS) names = std::max(names, ImGui::CalcTextSize(i18n::tr(speech::label(m))).x);
  for (const char* t : {"Installed", "Checking…", "Wrong file", "Not downloaded"})
    states = std::max(states, ImGui::CalcTextSize(i18n::tr(t)).x);
  auto columns = [&] {
    // The first two columns get their measured widths; the third has none and fits its buttons.
    ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthFixed, names);
    ImGui::TableSetupColumn("state", ImGuiTableColumnFlags_WidthFixed, states);
    ImGui::TableSetupColumn("do", ImGuiTableColumnFlags_WidthFixed);
  };
  strong(i18n::tr("Speech to text (Whisper, open source, runs on this computer)"));
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7, 3));
  if (ImGui::BeginTable("models", 3, ImGuiTableFlags_SizingFixedFit)) {
    columns();
    for (speech::WhisperModel m : MODELS) {
      // The rows repeat the same button labels; the pushed id tells them apart.
      ImGui::PushID(int(m));
      // The lambdas hold `m` by reference, which works because model_row calls them before it
      // returns.
      model_row(speech::label(m), speech::file_name(m), [&] { rq.download = m; }, [&] { rq.remove = m; });
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  reasons();
  fx_ui::gap(8);
  strong(i18n::tr("Voice activity detection (Silero, open source, runs on this computer)"));
  if (ImGui::BeginTable("vadmodel", 3, ImGuiTableFlags_SizingFixedFit)) {
    columns();
    model_row(
        "Silero VAD v5.1.2 (1 MB)", vad::MODEL_FILE, [&] { rq.download_vad = true; }, [&] { rq.remove_vad = true; });
    ImGui::EndTable();
  }
  reasons();
  ImGui::PopStyleVar();
  fx_ui::gap(8);
  strong(i18n::tr("Music source separation (Demucs)"));
  if (demucs_present()) {
    ImGui::TextUnformatted(i18n::tr("Demucs is installed."));
  } else {
    fx_ui::text(i18n::tr("Demucs needs Python and PyTorch (about 2 GB). It is installed with pip into Quillon's own "
                         "Python environment."),
                gui::fonts::BODY, ImGui::GetColorU32(ImGuiCol_Text));
    if (small_button(i18n::tr("Install Demucs…"), !job_runs)) rq.install_demucs = true;
  }
  if (const std::optional<uint64_t> free = speech::free_mb())
    fx_ui::weak_text(fmt::format("{}{}{} {}", i18n::tr("Free disk space"), i18n::colon(), *free, i18n::tr("MB")));
  fx_ui::weak_text(fmt::format("{}{}{}", i18n::tr("Models folder"), i18n::colon(), speech::models_dir()), 11);
  // Left out while the offline instructions show, as they have the same button.
  if (!d.offline && small_button(i18n::tr("Open Models Folder"), true)) widgets::open_folder(speech::models_dir());
  if (job_runs) {
    fx_ui::gap(6);
    job_progress_ex(true);
  }
  if (widgets::bottom_bar(std::nullopt, "Close").second) rq.close = true;
}

// Shown at the top of the Models dialog while `offline` names a file. Size and checksum appear
// only when a pinned guard exists for that file.
void QuillonApp::offline_install(const std::string& file) {
  fx_ui::text(i18n::tr(speech::OFFLINE), 14, DOWNLOAD_NOTE, true, gui::fonts::Family::Bold);
  fx_ui::text(i18n::tr("To install it by hand, download this file with a computer that has a connection, then put "
                       "it into the models folder:"),
              gui::fonts::BODY, ImGui::GetColorU32(ImGuiCol_Text));
  const std::optional<speech::DownloadGuard> g = speech::pinned_guard(file);
  // Read-only fields, so the checksum and the address can be copied; the window
  // widens to the longest.
  float room = 0;
  // The widest translated label sets where the values begin, 16 further right, so the fields line
  // up in every language.
  for (const char* name : {"File", "Size", "SHA-256", "Address", "Models folder"})
    room = std::max(room, ImGui::CalcTextSize(i18n::tr(name)).x);
  auto line = [&](const char* name, const std::string& value) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(i18n::tr(name));
    ImGui::SameLine(room + 16);
    // InputText wants a writable buffer even when read-only, so it gets a copy. The size passed
    // counts the terminating zero.
    std::string v = value;
    // All the fields are called "##v", so the label serves as the id that separates them.
    ImGui::PushID(name);
    // The text's width plus the padding on both sides, and 2 to spare, so the whole value shows
    // without scrolling.
    ImGui::SetNextItemWidth(ImGui::CalcTextSize(v.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x + 2);
    ImGui::InputText("##v", v.data(), v.size() + 1, ImGuiInputTextFlags_ReadOnly);
    ImGui::PopID();
  };
  line("File", file);
  if (g) line("Size", fmt::format("{} {}", g->size, i18n::tr("bytes")));
  if (g) line("SHA-256", g->sha256);
  line("Address", file == vad::MODEL_FILE ? speech::vad_model_url() : speech::model_url(file));
  line("Models folder", speech::models_dir());
  fx_ui::weak_text(i18n::tr("The file is checked against this size and checksum before it is used."), 11.5f);
  if (small_button(i18n::tr("Open Models Folder"), true)) widgets::open_folder(speech::models_dir());
  fx_ui::gap(8);
}
