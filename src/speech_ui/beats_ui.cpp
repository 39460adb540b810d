/*
 * Holds the logic behind a beat detection dialog and a dialog that picks sound tracks from a
 * video. new_ runs the first detection and stores it twice: found stays as the reference for
 * reset, while redetect replaces result. The tempo methods change just tempo and hint; detection
 * waits until redetect sees that the hint or meter differs from the values last used. For a video,
 * chosen turns the ticked tracks into named buffers or one mix.
 */
#include "speech_ui/beats_ui.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "base/paths.h"
#include "base/i18n.h"
#include "core/wave_time.h"
#include "view/widgets.h"

namespace beats_ui {

namespace {
constexpr float MIN_TEMPO = 30, MAX_TEMPO = 300;
float tenth(float v) { return float(std::round(double(v) * 10.0) / 10.0); }  // half away from zero
}  // namespace

BeatDlg BeatDlg::new_(Target target, std::string name, audio::Buffer sound, uint64_t start, uint64_t end,
                      uint8_t meter) {
  BeatDlg d;
  d.target = target;
  d.name = std::move(name);
  d.sound = std::move(sound);
  d.start = start;
  d.end = end;
  d.found = beats::detect(d.sound, start, end, std::nullopt, meter);
  d.result = d.found;
  // Without a detection the window still needs a tempo to start from, so 120 stands in; hint stays
  // empty.
  d.tempo = d.found ? d.found->tempo : 120.0f;
  d.beats_per_bar = meter;
  d.used_beats_per_bar = meter;
  return d;
}

void BeatDlg::half() {
  // The limit is tested before rounding: 59 would give 29.5 and is refused, while 90.5 gives 45.25
  // and is stored as 45.3.
  if (tempo * 0.5f < MIN_TEMPO) return;
  tempo = tenth(tempo * 0.5f);
  hint = tempo;
}

void BeatDlg::twice() {
  if (tempo * 2.0f > MAX_TEMPO) return;
  tempo = tenth(tempo * 2.0f);
  hint = tempo;
}

void BeatDlg::reset() {
  if (!can_reset()) return;
  // An empty hint makes the next redetect run free of any tempo, as the first detection did.
  hint.reset();
  tempo = found->tempo;
}

void BeatDlg::type_tempo(float t) {
  tempo = std::clamp(t, MIN_TEMPO, MAX_TEMPO);
  hint = tempo;
}

bool BeatDlg::redetect() {
  if (hint == used_hint && beats_per_bar == used_beats_per_bar) return false;
  result = beats::detect(sound, start, end, hint, beats_per_bar);
  // The used values are stored even when detection finds nothing, so the same failing input is not
  // tried again on the next call.
  used_hint = hint;
  used_beats_per_bar = beats_per_bar;
  return true;
}

std::pair<size_t, size_t> BeatDlg::counts() const {
  // A bar is counted at its beat 1, so beats 4 1 2 3 4 1 give 6 markers and 2 bars; the opening
  // partial bar does not count.
  if (!result) return {0, 0};
  const auto bars = size_t(std::count_if(result->beats.begin(), result->beats.end(),
                                         [](const beats::Beat& b) { return b.beat == 1; }));
  return {result->beats.size(), bars};
}

const char* verdict(float c) {
  // The limits are exclusive: exactly 0.35 is still "clear beat".
  if (c > 0.35f) return "very clear beat";
  if (c > 0.15f) return "clear beat";
  return "uncertain: check the markers";
}

uint8_t clip_meter(const std::vector<beats::Beat>& markers) {
  if (markers.empty()) return 4;
  uint8_t m = 2;
  for (const beats::Beat& b : markers) m = std::max(m, b.beat);
  return m;
}

std::vector<std::pair<std::string, audio::Buffer>> VideoDlg::chosen(std::string* error) const {
  std::vector<std::pair<std::string, audio::Buffer>> out;
  // The three lists are indexed together, so the shortest one sets the range.
  const size_t n = std::min({ticks.size(), media.tracks.size(), media.buffers.size()});
  if (separate) {
    for (size_t i = 0; i < n; ++i)
      if (ticks[i]) out.emplace_back(track_name(path, media.tracks[i].label), media.buffers[i]);
    return out;
  }
  std::vector<audio::Buffer> parts;
  for (size_t i = 0; i < n; ++i)
    if (ticks[i]) parts.push_back(media.buffers[i]);
  if (parts.empty()) return out;
  Result<audio::Buffer> m = media::mix(std::move(parts));
  // The list is empty both here and when nothing is ticked; the error text is what tells the two
  // apart.
  if (!m.ok()) {
    if (error) *error = m.error();
    return out;
  }
  std::string name = to_multitrack ? stem_of(path) : paths::file_name(path);
  if (name.empty()) name = stem_of(path);
  out.emplace_back(std::move(name), std::move(*m));
  return out;
}

std::string stem_of(const std::string& path) {
  const std::string n = paths::file_name(path);
  const std::string stem = n.empty() ? std::string() : paths::stem(n);
  return stem.empty() ? "video" : stem;
}

std::string short_label(const std::string& label) {
  // The cut falls before the separator's leading space, so its multi-byte dot is never split.
  const size_t at = label.find(" · ");
  return at == std::string::npos ? label : label.substr(0, at);
}

std::string track_name(const std::string& path, const std::string& label) {
  std::string s = short_label(label);
  std::erase(s, ' ');
  return fmt::format("{} {}", stem_of(path), s);
}

std::string tick_label(const media::TrackInfo& t, const audio::Buffer& b) {
  const double secs = b.rate ? std::max(0.0, double(b.len()) / double(b.rate)) : 0.0;
  return fmt::format("{}  ({})", t.label, wave::fmt_short(secs));
}

bool begin_window(const char* title, const char* id, bool* open) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  // ImGui takes the window's identity from the part starting at ###, so a translated title does
  // not make it a different window.
  const std::string t = fmt::format("{}###{}", i18n::tr(title), id);
  return widgets::begin_window(t.c_str(), open,
                      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse |
                          ImGuiWindowFlags_NoSavedSettings);
}

}  // namespace beats_ui
