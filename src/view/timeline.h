// Helpers of the multitrack timeline (multitrack::Project::ui) that tests check.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "multitrack/multitrack.h"
#include "view/widgets.h"

namespace multitrack {

// The commands of the clip menu and of the range menu, as their codes travel in an Action.
enum class ClipCmd : uint8_t {
  Ducking = 0, Cut = 1, Copy = 2, Delete = 3, Duplicate = 4, Split = 5, CopyToNewFile = 6,
  OpenInEditor = 7, Normalize = 8, ResetVolume = 9, ClearKeyframes = 10, DetectBeats = 11,
  RemoveBeats = 12,
};
enum class RangeCmd : uint8_t { ToNewClip = 0, ToNewFile = 1, Duck = 2, Delete = 3, Clear = 4 };

// The row height for `tracks` rows in lanes `lanes_h` points tall.
float row_height(size_t tracks, float lanes_h);
// Not muted, and soloed when any track is.
bool audible(const Project& p, size_t track);
// A range's length as minutes and seconds ("1:15.3").
std::string range_label(uint64_t frames, uint32_t rate);
// The pan read-out: "C" near the centre, else "L50" or "R50".
std::string pan_label(float pan);

// One line of the context menu: a command, a caption or a separator.
struct MenuLine {
  enum class Kind : uint8_t { Item, Caption, Separator } kind = Kind::Item;
  bool range = false;  // a range command rather than a clip command
  uint8_t code = 0;
  std::string_view label;  // English; translated when drawn
};
// The menu offered over a clip: the range commands when the pointer lies in the
// range on that clip's track, else the clip commands.
std::vector<MenuLine> clip_menu_lines(bool in_range, bool has_beats);

// Opens the context menu of the current clip in the next frame, over the clip
// (for pictures of it; a secondary click opens it otherwise).
void open_clip_menu();

// The small one-letter toggle of a track header (mute, solo).
widgets::Response toggle_btn(const char* letter, bool on, ImU32 colour);

// The fade handles' tooltip with the fade command's shortcut; the shell sets it
// (the bindings live there). Without it the plain text shows.
extern std::string (*fade_tip)(bool fade_in);

}  // namespace multitrack
