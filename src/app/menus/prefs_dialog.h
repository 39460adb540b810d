// The Preferences dialog's frame: the tab row, each tab's blocks, device choices
// handed to the engine, the shortcut capture, and the save after every change.
#pragma once
#include <optional>
#include <span>
#include <string>

#include "app/menus/dialogs.h"
#include "gui/window.h"

struct QuillonApp;

namespace prefs_dialog {

// The dialog's body and footer for one frame.
void body(QuillonApp& a, dialogs::Results& r);

// One frame of a running capture over this frame's key events: Escape ends it,
// a shortcut is taken from the commands it clashes with and given to the captured
// one. True when the bindings changed.
bool capture_step(QuillonApp& a, std::span<gui::window::KeyEvent> events);

// Hands device choices that differ from the preferences to them and the engine.
// True when one differed.
bool apply_devices(QuillonApp& a, const std::optional<std::string>& out, const std::optional<std::string>& in);

// Lists the devices afresh into out_devices and in_devices.
void refresh_devices(QuillonApp& a);

// After a frame that changed something: the language, the published bindings and
// the file, all at once; a failed write is said on the status line.
void commit(QuillonApp& a);

}  // namespace prefs_dialog
