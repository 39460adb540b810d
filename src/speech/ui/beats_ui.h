// The Detect Beats window and the window for a video with several sound tracks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/audio.h"
#include "speech/beats.h"

namespace beats_ui {

struct BeatDlg {
  bool for_clip = false;
  size_t doc = 0;
  uint64_t clip = 0;
  std::vector<beats::Beat> beats;
  std::optional<float> tempo;
  bool add_markers = true;
  uint8_t meter = 4;
};

struct VideoDlg {
  std::string path;
  std::vector<bool> ticked;
  bool separately = false;
  bool to_multitrack = false;
};

}  // namespace beats_ui
