// The buttons of the main window's bars, the multitrack toolbar and the file list's
// menus as data: what each shows, whether it is enabled and what it stands for.
// The drawing code walks these lists, so the rules are testable without a window.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "view/icon_shapes.h"

namespace editor {
struct Doc;
}
namespace multitrack {
struct Project;
}

namespace bars {

// What the bars' rules look at, gathered once per frame.
struct Facts {
  bool multitrack = false;
  bool has_docs = false;       // at least one document is open
  bool has_current = false;    // a current document exists
  bool has_selection = false;  // the current document has a selection with start < end
  bool has_clip = false;       // the session's current clip names a clip
  bool has_tracks = false;
  bool clipboard = false;      // the audio clipboard holds a sound
  bool playing = false;        // something plays and the engine reports playing
  bool recording = false;
  bool looping = false;
  bool sidebar = true;
  uint8_t view_mode = 0;
  float normalize_db = -3.0f;
};

enum class Cmd : uint8_t {
  Sidebar, Record, PlayPause, Stop, GoStart, GoEnd, Stats, Loop, Spectral,
  Undo, Redo, Cut, Copy, Paste, Delete, Trim, FadeIn, FadeOut, Normalize, Reverse,
  ZoomIn, ZoomOut, ZoomSel, ZoomFit,
};

// One icon button; `sep_before` draws a bar separator ahead of it.
struct Button {
  Cmd cmd;
  icons::Icon icon;
  float width;
  std::string tip;  // shown as it stands (already translated)
  bool selected = false;
  bool enabled = true;
  bool sep_before = false;
};

// The top bar's icon buttons in order (the title, time read-out and volume slider
// sit between them where the drawing code says).
std::vector<Button> top_buttons(const Facts& f);
// The edit bar's 15 icon buttons in order.
std::vector<Button> edit_buttons(const Facts& f);

// The multitrack toolbar's text buttons.
enum class ToolCmd : uint8_t {
  AddTrack, DeleteTrack, Keyframes, SaveSession, Import, Split, Duplicate, DeleteClip, EditClip,
  ExportMix, ExportTracks, MixToEditor,
};
struct ToolButton {
  ToolCmd cmd;
  std::string label;  // translated
  std::string tip;    // translated; empty for none
  bool enabled = true;
  bool selected = false;  // a toggle shown on
  bool sep_before = false;
};
std::vector<ToolButton> toolbar_buttons(const multitrack::Project& p, bool keyframe_mode);

// A file-list row's context menu, in order; absent entries are left out.
struct MenuEntry {
  std::string label;  // English
  uint8_t code;
  bool enabled = true;
  bool sep_before = false;
};
std::vector<MenuEntry> file_menu(const editor::Doc& d);

}  // namespace bars
