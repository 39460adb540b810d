// The effect and speech windows' records the application state holds: what a
// preview renders, what Repeat applies again and what a background job is for.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/editor.h"
#include "fx/model/fx_ui.h"
#include "fx/fx_window.h"
#include "fx/gen_ui.h"
#include "plugins/plugins.h"
#include "speech/demucs.h"
#include "speech/speech.h"
#include "speech/vad.h"

namespace fx_app {

// What a preview renders.
namespace preview {
struct Win {
  fx_ui::FxWin fx;
};
struct Gen {
  gen_ui::GenWin gen;
};
struct Plugin {
  size_t index = 0;  // into the plug-in list
  std::vector<plugins::Param> params;
};
}  // namespace preview
using PreviewKind = std::variant<preview::Win, preview::Gen, preview::Plugin>;

// The variant and every field of its payload, floats in their shortest exact
// form: two requests render the same sound exactly when their texts are equal.
std::string signature(const PreviewKind& k);

// What "Repeat last effect" applies again.
struct LastFx {
  struct Quick {
    uint32_t op = 0;  // audio::apply's operation number
    float value = 0;
  };
  struct Win {
    fx_ui::FxWin fx;
    // The plug-in's own state as its view had saved it when Apply ran; the
    // repeat renders from it, since closing the view forgets the saved state.
    std::shared_ptr<const plugins::UnitState> state;
  };
  std::variant<Quick, Win> v;
};

// The English name of a one-step operation ("Remove DC"); empty past the table.
const char* quick_name(uint32_t op);

// Settings that cannot change the sound: Apply just closes the window.
bool neutral(const fx_ui::FxWin& w);

// The effect window's body, drawn inside the host's window; tests put a
// scripted one here. Empty: fx_ui::fx_window.
using FxBody = std::function<fx_ui::FxActions(fx_ui::FxWin& settings, const fx_ui::FxBodyIn& in)>;
extern FxBody fx_body;

// Called by a preview's worker before each part it makes after the first;
// tests hold it there, as a slow effect would be. Empty: nothing.
extern std::function<void()> preview_part;

// The kind of the one running background job, with what its result needs.
namespace job {
struct ModelDownload {
  speech::WhisperModel model = speech::WhisperModel::Base;
};
struct Transcribe {
  std::string doc_key;  // doc_key of the document transcribed
};
struct DemucsInstall {};
struct Separate {
  std::string name;  // the source document's name
};
struct VadModelDownload {};
struct Vad {
  size_t doc = 0;
  // The document and the revision analysed: a result goes only to a dialog of
  // the same document, and its silences act only while the sound is unchanged.
  uint64_t doc_id = 0;
  uint64_t revision = 0;
};
struct UpdateDownload {
  std::string path;
};
}  // namespace job
using JobKind = std::variant<job::ModelDownload, job::Transcribe, job::DemucsInstall, job::Separate,
                             job::VadModelDownload, job::Vad, job::UpdateDownload>;

// The open speech dialog. Documents are held by index (checked against the
// document list at every use); the Vad dialog also keeps the stable id and
// revision its silences belong to.
namespace speech_dlg {
struct Transcribe {
  size_t doc = 0;
  size_t lang = 0;    // row of the recognition-language list; 0 detects
  size_t target = 0;  // translation target row + 1; 0 none
  speech::WhisperModel model = speech::WhisperModel::Base;
};
struct Models {
  // The model file whose download failed for want of a network: how to install
  // it by hand is shown.
  std::optional<std::string> offline;
};
struct Separate {
  size_t doc = 0;
  speech::Separator method = speech::Separator::BuiltIn;
  std::array<bool, 4> stems{true, true, true, true};  // vocals, drums, bass, other
  bool new_session = true;
};
struct Vad {
  size_t doc = 0;
  std::optional<std::vector<std::pair<size_t, size_t>>> silences;  // frame ranges; none before a detection
  vad::Settings settings;
  uint64_t doc_id = 0;    // of the document the silences were found in
  uint64_t revision = 0;  // its revision then
};
}  // namespace speech_dlg
using SpeechDlg = std::variant<speech_dlg::Transcribe, speech_dlg::Models, speech_dlg::Separate,
                               speech_dlg::Vad>;

// What the speech dialogs ask for while they are drawn; carried out after the
// window in the same frame, in the order of the fields.
struct SpeechRequests {
  struct Transcription {
    std::string language;
    size_t doc = 0;
    speech::WhisperModel model = speech::WhisperModel::Base;
    bool translate = false;
  };
  struct SilenceAction {
    // Marking and clearing act on the file; the others make a trimmed copy.
    enum class Do : uint8_t { Mark, DeleteAll, OpenInEditor, SaveAs, ClearMarks, AddToMultitrack };
    size_t doc = 0;
    Do action = Do::Mark;
    std::vector<std::pair<size_t, size_t>> ranges;
  };
  std::optional<Transcription> transcription;
  std::optional<speech::WhisperModel> download;
  std::optional<speech::WhisperModel> remove;
  bool download_vad = false;  // the voice model
  bool remove_vad = false;
  bool install_demucs = false;
  std::optional<std::pair<size_t, speech::Separator>> separate;  // doc, method
  std::optional<std::pair<size_t, vad::Settings>> detect;
  std::optional<SilenceAction> silence;
  bool stems_to_session = false;
  bool close = false;
};

// "{name}|{frames}|{rate}": recognises a transcript made earlier of the same sound.
std::string doc_key(const editor::Doc& d);

}  // namespace fx_app
