// Menus as data: each menu is a list of items built from the application state by a
// plain function, then drawn by one thin renderer that reports the item clicked.
// Tests read the lists without drawing anything.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/prefs.h"

namespace menus {

// What an item does when chosen; carried out by the application (app/menus/menus.cpp).
enum class Cmd : uint8_t {
  None,
  // File
  New, NewFromClipboard, Duplicate, NewSession, OpenSession, CheckUpdates, Open, Close, CloseAll, Save,
  SaveAs, SaveMultiSession, SaveMultiSessionAs, SaveSelection, Export, ExportMix, ExportTracks, Prefs,
  Properties, Quit,
  // Edit
  Undo, HistoryJump, Redo, Cut, Copy, Paste, SelectAll, SelectNone, DeleteSelection, Trim, SplitAtCursor,
  SwapChannels, ToStereo, ToMono, AdjustRate,
  // View
  ViewMode, ZoomIn, ZoomOut, ZoomToSelection, ZoomToFit, ToggleIds, Follow, ToggleSidebar, ToggleNavigator,
  ToggleMeter, EditorMode, MultitrackMode,
  // Controls
  PlayPause, Stop, Loop, Record, RecordToNew, GoToStart, GoToEnd,
  // Effects (the quick operations, effect windows, built-in units, the plug-ins)
  QuickOp, RepeatEffect, OpenFx, OpenUnit, OpenUnitDyn, OpenPlugin, RescanPlugins, ManagePlugins,
  // Generate, Analyze, Speech, AI tools
  GenSilence, GenWindow, Statistics, Fft, Transcribe, Translate, ShowTranscript, SpeechEnhance, Vad,
  SpeechModels, Separation, NoiseRemoval,
  // Multitrack
  ToggleMode, DeleteTrack, SaveSession, SaveSessionAs, Keyframes, ClearKeyframes, AddTrack, ImportToTrack,
  SendFile, SendSelection, SplitClip, DuplicateClip, DeleteClip, ClipToEditor, MixToEditor,
  // Help
  Manual, About,
};

enum class Kind : uint8_t { Button, Separator, Check, Radio, Submenu };
enum class Style : uint8_t { Normal, Italic, Strong, Dim };

struct Item {
  Kind kind = Kind::Button;
  std::string label;     // as shown: translated and marked
  std::string shortcut;  // as shown; empty for none
  bool enabled = true;
  bool checked = false;  // Check and Radio
  Cmd cmd = Cmd::None;
  int arg = 0;           // the command's argument: history steps, view mode, operation
  std::optional<prefs::Action> action;  // the bindable command whose binding is shown
  Style style = Style::Normal;
  std::string tip;
  std::vector<Item> items;  // Submenu
  float min_width = 0;      // Submenu: least content width in points
  float max_height = 0;     // Submenu: its items scroll beyond this height (0: never)
};

struct Menu {
  std::string title;  // translated
  bool enabled = true;
  float min_width = 0;
  std::vector<Item> items;
};

struct Click {
  Cmd cmd = Cmd::None;
  int arg = 0;
  bool operator==(const Click&) const = default;
};

// ---------------------------------------------------------------- item makers

// A button for a bindable command: its shortcut is the command's current binding.
Item bound(std::string_view en, prefs::Action a, bool enabled, Cmd cmd, int arg = 0);
// A button with a fixed shortcut text (empty for none), or none at all.
Item button(std::string_view en, bool enabled, Cmd cmd, int arg = 0, std::string shortcut = {});
Item separator();
// A submenu of these items under an already shown title.
Item submenu(std::string title, std::vector<Item> items);
// "✔ {}" when `on`, "    {}" otherwise; the label translated first.
std::string marked(std::string_view en, bool on);

// The shown form of a fixed shortcut: "Ctrl+Q".
std::string fixed_text(const prefs::Shortcut& s);

// The first item with this shown label, searching submenus too; null when none.
const Item* find(const std::vector<Item>& items, std::string_view label);

// ---------------------------------------------------------------- drawing

// One entry: the label at the left, the shortcut dimmed at the right end; greyed
// and inert when disabled. True when chosen this frame.
bool item(bool enabled, std::string_view label, std::string_view shortcut);

// Draws the menu's button (a submenu button inside an open menu) and, while it is
// open, its items. The item chosen this frame, if any.
std::optional<Click> draw(const Menu& m);
// Draws items in the current menu; the chosen one, if any.
std::optional<Click> draw_items(const std::vector<Item>& items);
// Submenus (shown labels, outermost first) the next drawing opens, for scripted
// screenshots.
void open_submenus(std::vector<std::string> path);

}  // namespace menus
