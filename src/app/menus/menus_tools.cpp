// The AI tools, Generate, Analyze and Speech menus.
#include "base/i18n.h"
#include "app/menus/menus.h"
#include "app/app.h"

namespace menus {

// The menu is enabled even without a document, because Models can be chosen then; the rows that
// work on audio take the open flag. The two RNNoise rows go through denoiser_item, which also
// requires the denoiser to be available.
Menu ai(const QuillonApp& a) {
  const bool open = doc_open(a);
  Menu m{std::string(i18n::tr("Quillon AI Tools")), true, 300, {}};
  auto& v = m.items;
  v.push_back(button("Music Source Separation (Demucs)…", open, Cmd::Separation));
  v.push_back(separator());
  v.push_back(denoiser_item("Background Noise Removal (RNNoise)…", open, Cmd::NoiseRemoval));
  v.push_back(denoiser_item("Speech Enhancement (RNNoise)…", open, Cmd::SpeechEnhance));
  v.push_back(button("Voice Activity Detection (Silero)…", open, Cmd::Vad));
  v.push_back(separator());
  v.push_back(button("Transcribe to Text (Whisper)…", open, Cmd::Transcribe));
  v.push_back(button("Translate Speech…", open, Cmd::Translate));
  v.push_back(separator());
  v.push_back(button("Models…", true, Cmd::SpeechModels));
  return m;
}

// Needs editor mode but no open document. GenWindow is one command for three windows, told apart
// by its argument: 0 Noise, 1 Tones, 2 DTMF.
Menu generate(const QuillonApp& a) {
  Menu m{std::string(i18n::tr("Generate")), editor_mode(a), 0, {}};
  m.items = {button("Silence", true, Cmd::GenSilence), button("Noise", true, Cmd::GenWindow, 0),
             button("Tones", true, Cmd::GenWindow, 1), button("DTMF", true, Cmd::GenWindow, 2)};
  return m;
}

Menu analyze(const QuillonApp& a) {
  Menu m{std::string(i18n::tr("Analyze")), editor_mode(a) && doc_open(a), 0, {}};
  m.items = {button("Statistics", true, Cmd::Statistics), button("FFT Analysis", true, Cmd::Fft)};
  return m;
}

Menu speech(const QuillonApp& a) {
  const bool open = doc_open(a);
  Menu m{std::string(i18n::tr("Speech")), true, 0, {}};
  auto& v = m.items;
  v.push_back(button("Transcribe to Text…", open, Cmd::Transcribe));
  v.push_back(button("Translate Speech…", open, Cmd::Translate));
  // Must directly follow the push it belongs to, since back() is whichever row was added last.
  v.back().tip = std::string(i18n::tr("Transcribe, then translate into another language"));
  // Depends on a transcript being held, not on an open document.
  v.push_back(button("Show Transcript", a.speech.transcript != nullptr, Cmd::ShowTranscript));
  v.push_back(separator());
  v.push_back(button("Speech Enhancement (RNNoise)…", open, Cmd::SpeechEnhance));
  v.push_back(button("Voice Activity Detection (Silero)…", open, Cmd::Vad));
  v.push_back(separator());
  v.push_back(button("Speech Models…", true, Cmd::SpeechModels));
  return m;
}

}  // namespace menus

// Each of these calls builds its menu anew from the app's state, so labels and enabled flags need
// no updating elsewhere.
void QuillonApp::menu_ai() { menus::show(*this, menus::ai(*this)); }
void QuillonApp::menu_generate() { menus::show(*this, menus::generate(*this)); }
void QuillonApp::menu_analyze() { menus::show(*this, menus::analyze(*this)); }
void QuillonApp::menu_speech() { menus::show(*this, menus::speech(*this)); }
