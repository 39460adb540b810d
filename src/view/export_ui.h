// The Export dialog's choices: the value lists of its five drop-down lists, the
// texts they show while closed, and the two grids that edit the file name and
// folder and the sound settings.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/export.h"

namespace export_ui {

// One entry of a list: the text shown and the value it sets.
struct Choice {
  std::string text;
  uint32_t value = 0;
};

// File extension and name of a format ("wav", "WAV (uncompressed)"); names are
// shown untranslated.
const char* extension(export_::Format f);
const char* format_name(export_::Format f);
// "16-bit", "24-bit", any other value "32-bit float".
const char* depth_name(export_::WavDepth bits);

std::vector<Choice> format_list();
// "Same as source (N Hz)" for 0, then the rates the format takes.
std::vector<Choice> rate_list(export_::Format f, uint32_t src_rate);
std::vector<Choice> bitrate_list(export_::Format f);
std::vector<Choice> depth_list();
// "Keep (Mono)" or "Keep (Stereo)" for 0, then "Mono", "Stereo".
std::vector<Choice> channel_list(size_t src_channels);

// The closed faces: the entry of the value, or for a value the list does not
// offer "{} Hz", "{} kbit/s", the depth's name, "Stereo".
std::string rate_face(uint32_t rate, uint32_t src_rate);
std::string bitrate_face(uint32_t kbps);
std::string channel_face(size_t channels, size_t src_channels);

// The Location text: "Ask when exporting" without a folder, else the path with a
// leading `home` (whole components only; unset or empty: none) shown as "~".
std::string location_text(const std::optional<std::string>& dir, const char* home);

// The "exportwhere" rows (inside a two-column table): the File name row unless
// one file per track, and the Location row. True when "Choose…" was clicked.
bool where_rows(bool per_track, std::string& name, const std::optional<std::string>& dir,
                export_::Format format);
// The "export" rows: format, sample rate, bit rate or bit depth, channels.
void settings_rows(export_::Settings& s, uint32_t src_rate, size_t src_channels);

// A two-column grid with 16 × 8 points between cells.
void grid(const char* id, const std::function<void()>& rows);

}  // namespace export_ui
