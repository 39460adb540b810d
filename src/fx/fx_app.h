// The effect and speech windows' records the application state holds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/editor.h"
#include "speech/speech.h"

namespace fx_app {

// The kind of the one running background job, with what its result needs.
namespace job {
struct ModelDownload {
  speech::WhisperModel model = speech::WhisperModel::Base;
};
struct Transcribe {
  std::string name;  // the document's name at the start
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
