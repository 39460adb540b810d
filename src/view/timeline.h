// The multitrack timeline: its view state, owned by the application, the
// drawing of one frame (timeline::ui), and the helpers tests check.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "multitrack/multitrack.h"
#include "view/widgets.h"

namespace timeline {

// Where the timeline drew its lanes last frame (read to place dropped documents).
struct LanesGeometry {
  geom::Rect rect;
  float top = 0;      // y of row 0 before vertical scrolling
  float track_h = 0;  // row height
  float vscroll = 0;
  float left = 0;
};

enum class DragKind : uint8_t { Volume = 0, Move = 1, TrimStart = 2, TrimEnd = 3 };

// A pointer drag on a clip under way.
struct ClipDrag {
  struct Other {
    uint64_t clip = 0;
    uint64_t start = 0;
    size_t track = 0;
  };
  std::vector<Other> others;  // the rest of a moved multi-selection, as at the press
  size_t track = 0;
  uint64_t clip = 0;
  double grab = 0;  // frame under the press minus the clip start
  uint64_t start = 0, offset = 0, len = 0;
  float wave_bottom = 0, wave_height = 0;
  float grab_value = 1.0f;
  DragKind kind = DragKind::Move;
};

// The fade handle being dragged.
struct FadeDrag {
  uint64_t clip = 0;
  enum class Which : uint8_t { Out, In, None };
  Which which = Which::None;
};

// How the timeline shows the session and what the pointer is doing in it:
// nothing a session file or an undo step keeps.
struct View {
  double scroll = 0.0;  // timeline frame at the lanes' left edge
  double frames_per_px = 400.0;
  bool fitted = false;
  float vscroll = 0.0f;
  std::optional<LanesGeometry> lanes;
  std::optional<uint64_t> hover_line;
  bool keyframe_mode = false;
  std::optional<std::pair<uint64_t, size_t>> key_drag;
  std::optional<ClipDrag> moving;
  std::optional<size_t> move_origin_track;
  FadeDrag fade_drag;
  std::optional<std::pair<size_t, uint64_t>> range_anchor;
  std::optional<std::array<float, 2>> band_origin;
  uint64_t rec_start = 0;  // timeline frame where the take being recorded lands
};

// Zooms by `factor` about the point `anchor_px` of lanes `width_px` wide.
void zoom(View& v, const multitrack::Project& p, double factor, float anchor_px, float width_px);
// Keeps the scroll within the session and a margin after it.
void clamp_view(View& v, const multitrack::Project& p, float width_px);

// The timeline for one frame in `region` (screen points); `rec` is the track
// recorded onto and the seconds so far.
multitrack::Action ui(View& v, multitrack::Project& p, geom::Rect region, bool playing, uint64_t play_pos,
                      std::optional<std::pair<size_t, double>> rec);

}  // namespace timeline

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
