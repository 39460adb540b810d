// The generator window: its settings, the body that edits them and the sound
// they describe.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/audio.h"
#include "core/dsp.h"

namespace gen_ui {

// The noise seed of every generation, so a preview and OK give the same sound.
inline constexpr uint64_t NOISE_SEED = 5332717;

// The DTMF keypad characters plus the comma pause.
inline constexpr std::string_view DTMF_CHARS = "1234567890#*ABCD,";

// The window's pages, in the order of its tabs.
enum class GenTab : uint8_t { Noise, Tones, Dtmf };

struct GenWin {
  GenTab tab = GenTab::Noise;
  dsp::NoiseColor color = dsp::NoiseColor::White;
  bool gaussian = true;
  dsp::ToneSpec tone;
  bool lock = false;  // moving Start scales End
  std::string seq;
  dsp::DtmfSpec dtmf;
  float intensity_db = -6;
  float secs = 3.5f;

  bool operator==(const GenWin&) const = default;
};

// The settings opened on `tab` with every other field at its default.
inline GenWin defaults(GenTab tab) {
  GenWin g;
  g.tab = tab;
  return g;
}

// Total length in ms of a DTMF sequence: a pause per comma, a tone and a break
// per keypad key, nothing for any other character.
float dtmf_ms(std::string_view seq, const dsp::DtmfSpec& spec);
// The tone's start and end differ by more than half a hertz.
bool is_sweep(const dsp::ToneSpec& t);
// The text typed into the sequence field with only keypad characters and commas
// kept, letters in upper case.
std::string filter_dtmf(std::string_view typed);

// The sound the settings describe, by their tab, at `rate` with `channels`.
audio::Buffer generate(const GenWin& g, uint32_t rate, size_t channels);
// The same sound a block at a time.
dsp::GenStream generate_stream(const GenWin& g, uint32_t rate, size_t channels);

// What is generated into: the current sound's rate and channel count when it
// holds at least one frame, else 44,100 Hz stereo.
struct Format {
  uint32_t rate = 44100;
  size_t channels = 2;
};
Format target_format(const audio::Buffer* current);

// One frame of the window body. OK, Cancel and Preview as pressed this frame;
// Reset is carried out inside.
struct GenActions {
  bool ok = false, cancel = false, preview = false;
};
GenActions gen_window(GenWin& g);

// The pieces of the body.
void tabs(GenTab& tab);
void value_row(std::string_view label, float* value, float lo, float hi, bool log, std::string_view unit,
               bool enabled);
// Fills the available width and is at least `min_h` high.
template <class F>
void group(float min_h, F&& content);

// The sweep picture's 41 points in a box of (x, y, w, h): the frequency path of
// a tone over its length, low frequencies at the bottom.
struct Pt {
  float x, y;
};
void sweep_points(const dsp::ToneSpec& t, float x, float y, float w, float h, Pt (&out)[41]);

}  // namespace gen_ui

#include <imgui.h>

template <class F>
void gen_ui::group(float min_h, F&& content) {
  ImGui::BeginGroup();
  const float y0 = ImGui::GetCursorPosY();
  ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, 0));
  content();
  const float used = ImGui::GetCursorPosY() - y0;
  if (used < min_h) ImGui::Dummy(ImVec2(0, min_h - used - ImGui::GetStyle().ItemSpacing.y));
  ImGui::EndGroup();
}
