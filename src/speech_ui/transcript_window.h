// The transcript window's body: drawn once per frame, it changes the transcript's
// own fields and hands everything else to its host as the pass's outputs.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "speech_ui/transcript.h"

namespace transcript {

using Frames = std::pair<uint64_t, uint64_t>;

struct SaveRequest {
  std::string file_name, text, type;
};

struct Pass {
  std::optional<Frames> select_request;
  std::optional<std::string> action;  // play copy new multi delete copied copied_tr redo speakers
  std::optional<SaveRequest> save_request;
  bool close_clicked = false;
  bool play_toggle = false;      // set by the window's host frame
  bool close_requested = false;  // likewise
  bool relayout = false;         // the rows under the text took another height: draw again
};

// Draws the body in the current toolkit window.
Pass body(Transcript& t, std::optional<Frames> doc_sel, std::optional<std::pair<size_t, size_t>> marked,
          std::optional<uint64_t> play_pos);

// Where a segment's words go: boxes of `sizes` in lines from `top` down, between
// `left` and `right`, `gap` apart. A word that does not fit starts the next line (a
// word alone on its line stays there, too wide). `levels` are the bidirectional
// levels of the words and the gaps between them (see gui::text::word_levels;
// missing ones take the segment's); each line shows its words in the order they
// give, from the left edge, or from the right one when the segment reads right to
// left (`rtl`). The top-left corner of each box, in the order of `sizes`.
std::vector<ImVec2> flow_boxes(const std::vector<ImVec2>& sizes, std::span<const uint8_t> levels, float left,
                               float right, float top, bool rtl, ImVec2 gap);

// The text frame's fill and the marked words' background.
inline constexpr uint8_t FRAME_RGB[3] = {30, 30, 32};
inline constexpr uint8_t MARKED_RGB[3] = {38, 86, 150};

}  // namespace transcript
