// What the side bar's file list reports in one frame; the side bar carries out the
// first report found, in the order of the fields below (a drag is carried out
// besides the others).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace app {

struct FileListReport {
  std::optional<size_t> drag_began;                   // row
  std::optional<size_t> new_track;                    // row sent to a new track
  std::optional<std::pair<size_t, size_t>> to_track;  // row appended to the end of track
  std::optional<std::pair<size_t, uint8_t>> menu;     // row, context-menu code 0…14
  bool open = false, new_ = false, save = false;      // header buttons
  std::optional<size_t> close;                        // a row's close button
  std::optional<size_t> send;                         // row double-clicked in multitrack mode
  std::optional<size_t> clicked;                      // row
};

// "file:///…" with every byte but unreserved ones and "/" percent-encoded.
std::string file_uri(const std::string& path);

}  // namespace app
