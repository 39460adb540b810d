// The effect and speech windows' records the application state holds: what a
// preview renders, what Repeat applies again and what a background job is for.
#pragma once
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
#include "fx/fx_ui.h"
#include "fx/fx_window.h"
#include "fx/gen_ui.h"
#include "fx/plugins.h"
#include "speech/speech.h"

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
    std::shared_ptr<const plugins::AuState> state;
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
};
struct UpdateDownload {
  std::string path;
};
}  // namespace job
using JobKind = std::variant<job::ModelDownload, job::Transcribe, job::DemucsInstall, job::Separate,
                             job::VadModelDownload, job::Vad, job::UpdateDownload>;

// The open speech dialog.
namespace speech_dlg {
struct Transcribe {
  size_t doc = 0;
  size_t target = 0;  // translation target index + 1; 0 none
};
struct Models {};
struct Separate {
  size_t doc = 0;
};
struct Vad {
  size_t doc = 0;
  std::vector<std::pair<size_t, size_t>> silences;  // frame ranges
};
}  // namespace speech_dlg
using SpeechDlg = std::variant<speech_dlg::Transcribe, speech_dlg::Models, speech_dlg::Separate,
                               speech_dlg::Vad>;

// "{name}|{frames}|{rate}": recognises a transcript made earlier of the same sound.
std::string doc_key(const editor::Doc& d);

}  // namespace fx_app
