// The top bar's read-out: the position in large digits, the rate and channel
// layout of what is shown, and one status word. The application gathers the
// plain facts below each frame; everything here is recomputed from them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <imgui.h>

#include "core/media.h"

namespace time_display {

// Where the position comes from.
struct PosFacts {
  bool multitrack = false;
  bool has_doc = false;          // editor mode: a current document exists
  bool engine_playing = false;   // something plays and the engine reports playing
  bool editor_plays = false;     // the editor (not the multitrack) is what plays
  bool playing_current = false;  // the playing document is the current one
  double engine_pos = 0;         // frames
  uint64_t playhead = 0;         // the session's, frames
  size_t cursor = 0;             // the current document's, frames
  uint32_t session_rate = 0;
  uint32_t doc_rate = 0;
};
// The position in seconds: the engine's while what is shown plays, else the
// playhead or the cursor; 0 without a document or with a zero rate.
double current_pos(const PosFacts& f);

// "44.1 kHz", "48 kHz"; "0 Hz" without a rate.
std::string rate_text(std::optional<uint32_t> rate);
// "mono", "stereo", "{} ch"; "0 ch" without a document.
std::string channel_text(std::optional<size_t> channels);

struct StatusFacts {
  bool recording = false;
  bool engine_playing = false;  // something plays and the engine reports playing
  double speed = 1;
  // The current document's start timecode (editor mode only).
  std::optional<media::Timecode> timecode;
  double pos = 0;  // current_pos
};
// "REC", then the shuttle speed ("▶ 2×", "◀ 1.5×"), then "TC …", else the
// translation of "Decimal".
std::string status_word(const StatusFacts& f);

// What the box shows.
struct Shown {
  double pos = 0;
  std::optional<uint32_t> rate;      // none in the editor without a document
  std::optional<size_t> channels;
  bool recording = false;
  bool dim = false;                  // editor mode without a document
  std::string status;
};
// The ink: red while recording, else green, dark green when dimmed.
ImU32 ink(const Shown& s);

// Where the figures go in a box from x0 to x1 between side texts `left_w` and
// `right_w` wide, given their width at 24 points: 24 points, or smaller so they
// clear both side texts in a narrow box.
struct Figures {
  float size_pt = 24;
  float center_x = 0;
};
Figures figures_place(float x0, float x1, float left_w, float right_w, float width_24);

// Paints the read-out into the box from min to max.
void paint(ImDrawList* dl, ImVec2 min, ImVec2 max, const Shown& s);
// Takes a box `width` wide and 36 points high at the layout cursor and paints it.
void draw(float width, const Shown& s);

}  // namespace time_display
