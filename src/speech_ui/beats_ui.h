// The Detect Beats window and the window for a video with several sound tracks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/audio.h"
#include "core/media.h"
#include "speech/beats.h"

namespace beats_ui {

// Where the tempo and markers go: a document by its stable id, so that closing
// another document while the window is open cannot send them elsewhere, or a clip.
struct Target {
  bool clip = false;
  uint64_t id = 0;  // editor::Doc::id or multitrack::Clip::id
};

struct BeatDlg {
  Target target;
  std::string name;
  audio::Buffer sound;  // a private copy: later edits of the source do not matter
  uint64_t start = 0, end = 0;
  std::optional<beats::Detection> found;   // the first detection, never changed
  std::optional<beats::Detection> result;  // what Apply stores
  float tempo = 120;
  std::optional<float> hint;
  uint8_t beats_per_bar = 4;
  std::optional<float> used_hint;
  uint8_t used_beats_per_bar = 4;
  bool add_markers = true;

  static BeatDlg new_(Target target, std::string name, audio::Buffer sound, uint64_t start, uint64_t end,
                      uint8_t meter);
  // The tempo buttons; each does nothing outside 30…300.
  void half();
  void twice();
  void reset();
  bool can_reset() const { return hint && found; }
  void type_tempo(float t);
  // Detects again when the hint or the meter changed since the last detection.
  bool redetect();
  // Markers and bars in `result` (0 and 0 without one).
  std::pair<size_t, size_t> counts() const;
};

// "very clear beat", "clear beat" or "uncertain: check the markers" (English).
const char* verdict(float confidence);

// The meter of a clip's beats window: its largest beat number, at least 2; 4 without markers.
uint8_t clip_meter(const std::vector<beats::Beat>& markers);

struct VideoDlg {
  std::string path;
  media::Media media;
  std::vector<bool> ticks;
  bool separate = true;
  bool to_multitrack = false;

  // The (name, sound) pairs that Open takes: one per ticked track, or their mix.
  // Empty when nothing is ticked or the mix fails.
  std::vector<std::pair<std::string, audio::Buffer>> chosen(std::string* error = nullptr) const;
};

// The file name without its extension, or "video".
std::string stem_of(const std::string& path);
// A track label up to its first " · ".
std::string short_label(const std::string& label);
// "clip A2" for separate tracks: the stem and the short label without spaces.
std::string track_name(const std::string& path, const std::string& label);
// A track's line in the window: "{label}  ({m:ss.s})".
std::string tick_label(const media::TrackInfo& t, const audio::Buffer& b);

// Begins one of these tool windows, centred, with a close button (end it with
// ImGui::End whatever this returns). `title` is English.
bool begin_window(const char* title, const char* id, bool* open);

}  // namespace beats_ui
