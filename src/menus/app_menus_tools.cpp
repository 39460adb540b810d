// The Effects, AI tools, Generate, Analyze and Speech menus. The Effects menu holds
// the quick operations until the effect windows come.
#include <algorithm>

#include "core/audio.h"
#include "core/i18n.h"
#include "menus/app_menus.h"
#include "shell/app.h"

namespace menus {

// The editor-mode and open-document tests guard the menu as a whole, so the quick operations pass
// a plain true. Only the repeat item has a condition of its own.
Menu effects(const QuillonApp& a) {
  Menu m{std::string(i18n::tr("Effects")), editor_mode(a) && doc_open(a), 0, {}};
  // The operation code travels as the command's argument, so one Cmd::QuickOp serves the whole
  // list; the order written here is the order shown.
  for (uint8_t op : {audio::OP_FADE_IN, audio::OP_FADE_OUT, audio::OP_NORMALIZE, audio::OP_REVERSE,
                     audio::OP_INVERT, audio::OP_SILENCE, audio::OP_REMOVE_DC})
    m.items.push_back(button(audio::op_name(op), true, Cmd::QuickOp, op));
  m.items.push_back(separator());
  const std::optional<std::string> last = a.last_fx_name();
  m.items.push_back(bound("Repeat Last Effect", prefs::Action::RepeatFx, last.has_value(), Cmd::RepeatEffect));
  // The name is known only at run time, so the label is joined here: a last effect named "Reverse"
  // reads "Repeat Reverse" in English. back() must still be the repeat item, so nothing may be
  // pushed in between.
  if (last) m.items.back().label = std::string(i18n::tr("Repeat")) + " " + *last;
  return m;
}

namespace {

// Both fields must match exactly, case included; an empty plug-in list gives false.
bool apple_isolation(const QuillonApp& a) {
  return std::any_of(a.plugins.begin(), a.plugins.end(), [](const plugins::PluginInfo& p) {
    return p.vendor == "Apple" && p.name == "AUSoundIsolation";
  });
}

}  // namespace

// The menu itself stays enabled without a document, because Models can be used then; the other
// items test `open` one by one.
Menu ai(const QuillonApp& a) {
  const bool open = doc_open(a);
  Menu m{std::string(i18n::tr("Quillon AI Tools")), true, 300, {}};
  auto& v = m.items;
  v.push_back(button("Music Source Separation (Demucs)…", open, Cmd::Separation));
  v.push_back(separator());
  // LATER is a constant false, so this is greyed whatever `open` says. Setting LATER to true
  // enables such items in the Speech menu as well.
  v.push_back(button("Background Noise Removal (RNNoise)…", LATER && open, Cmd::NoiseRemoval));
  v.push_back(button("Speech Enhancement (RNNoise)…", LATER && open, Cmd::SpeechEnhance));
  // Without the plug-in the item is left out, not greyed, so the positions of the items below it
  // vary.
  if (apple_isolation(a))
    v.push_back(button("Voice Isolation (Apple Sound Isolation)…", LATER && open, Cmd::AppleIsolation));
  v.push_back(button("Voice Activity Detection (Silero)…", open, Cmd::Vad));
  v.push_back(separator());
  v.push_back(button("Transcribe to Text (Whisper)…", open, Cmd::Transcribe));
  v.push_back(button("Translate Speech…", LATER && open, Cmd::Translate));
  v.push_back(separator());
  v.push_back(button("Models…", true, Cmd::SpeechModels));
  return m;
}

// Needs editor mode but, unlike Effects and Analyze, no open document.
Menu generate(const QuillonApp& a) {
  Menu m{std::string(i18n::tr("Generate")), editor_mode(a), 0, {}};
  // Noise, Tones and DTMF share one command; the last argument, 0 to 2, tells them apart.
  m.items = {button("Silence", true, Cmd::GenSilence), button("Noise", true, Cmd::GenWindow, 0),
             button("Tones", true, Cmd::GenWindow, 1), button("DTMF", true, Cmd::GenWindow, 2)};
  return m;
}

Menu analyze(const QuillonApp& a) {
  Menu m{std::string(i18n::tr("Analyze")), editor_mode(a) && doc_open(a), 0, {}};
  m.items = {button("Statistics", true, Cmd::Statistics), button("FFT Analysis", true, Cmd::Fft)};
  return m;
}

// Several commands here also appear in ai(), each with its own enable rule written out, so a
// changed rule has to be changed in both.
Menu speech(const QuillonApp& a) {
  const bool open = doc_open(a);
  Menu m{std::string(i18n::tr("Speech")), true, 0, {}};
  auto& v = m.items;
  v.push_back(button("Transcribe to Text…", open, Cmd::Transcribe));
  v.push_back(button("Translate Speech…", LATER && open, Cmd::Translate));
  // Goes to the item pushed last, so it must directly follow Translate Speech.
  v.back().tip = std::string(i18n::tr("Transcribe, then translate into another language"));
  v.push_back(button("Show Transcript", LATER && a.transcript != nullptr, Cmd::ShowTranscript));
  v.push_back(separator());
  v.push_back(button("Speech Enhancement (RNNoise)…", LATER && open, Cmd::SpeechEnhance));
  v.push_back(button("Voice Activity Detection (Silero)…", open, Cmd::Vad));
  v.push_back(separator());
  v.push_back(button("Speech Models…", true, Cmd::SpeechModels));
  return m;
}

}  // namespace menus

// Each of these builds its menu afresh from the current state at every call, so no enabled flag
// outlives the call.
void QuillonApp::menu_effects() { menus::show(*this, menus::effects(*this)); }
void QuillonApp::menu_ai() { menus::show(*this, menus::ai(*this)); }
void QuillonApp::menu_generate() { menus::show(*this, menus::generate(*this)); }
void QuillonApp::menu_analyze() { menus::show(*this, menus::analyze(*this)); }
void QuillonApp::menu_speech() { menus::show(*this, menus::speech(*this)); }
