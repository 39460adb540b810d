// The background jobs the speech window starts, behind one replaceable table so
// tests can hand back records they finish themselves.
#pragma once
#include <functional>
#include <string>

#include "core/audio.h"
#include "speech/demucs.h"
#include "speech/speech.h"
#include "speech/vad.h"

namespace speech_jobs {

struct Starters {
  std::function<speech::Job(speech::WhisperModel)> download;
  std::function<speech::Job(const audio::Buffer&, speech::WhisperModel, const std::string& language, bool translate)>
      transcribe;
  std::function<speech::Job()> vad_model;
  std::function<speech::Job(const audio::Buffer&, const vad::Settings&)> detect;
  std::function<speech::Job()> install_demucs;
  std::function<speech::Job(const audio::Buffer&, const std::string& name, speech::Separator method)> separate;
};

// The real ones.
Starters real();
extern Starters starters;

}  // namespace speech_jobs
