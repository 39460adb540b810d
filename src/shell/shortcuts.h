// Key bindings as the frame dispatches them: the prepared bindings, the matching of
// this frame's key events, and the clipboard and forward-delete events. Pure logic
// over the window host's ordered event list; the caller carries out the actions.
#pragma once
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "gui/key_event.h"
#include "shell/prefs.h"

namespace shortcuts {

// One binding ready for dispatch.
struct Triple {
  prefs::Action action;
  prefs::Shortcut shortcut;
  prefs::Scope scope;
};

// The table's rows in order, each with the first user binding of its action (rows
// without one, or whose binding is cleared, give nothing), sorted stably by
// descending modifier count so a binding with more modifiers is tried first. An
// action's second shortcut in force follows its row.
std::vector<Triple> triples(const std::vector<prefs::Binding>& keys);

// The key a typed character stands for, for the keys that have no key code of their
// own (":", "|", "?", "!", "{", "}", "+").
std::optional<prefs::Key> key_from_char(uint32_t codepoint);

// Whether an event is a press of the shortcut: the key matches, Ctrl exactly, and
// Shift or Alt held beyond the shortcut's own still match. `mods` are the event's
// modifier bits (for a typed character, those of the key press that typed it).
bool matches(const prefs::Shortcut& s, prefs::Key key, const prefs::Mods& held);

using Consume = std::function<void(size_t index)>;

struct Fired {
  prefs::Action action;
  prefs::Mods held;  // the modifiers of the press that fired it
};

// The bindings this frame's events fire, in the order tried. Skipped: bindings of
// the other mode's scope; with a text field focused, all but New, Open, Save,
// Save As, Export, Mode and Preferences; Ctrl+C/X/V on Cut, Copy and Paste (those
// arrive as clipboard events). A fired binding consumes its key press through
// `consume` (which must mark the event consumed), so each press fires once.
std::vector<Fired> fire(std::span<gui::window::KeyEvent> events, const std::vector<Triple>& ts,
                        bool multitrack, bool text_focus, const Consume& consume);

struct ClipboardEvents {
  bool copy = false, cut = false, paste = false;
};
// Reads the clipboard events of the frame; they are not consumed.
ClipboardEvents clipboard_events(std::span<const gui::window::KeyEvent> events);

// Keys outside the bindable table: Ctrl+Q quits (through the unsaved-work question)
// and Ctrl+1, Ctrl+2, Ctrl+3 choose the view mode. The menus show the same texts.
enum class Fixed : uint8_t { Quit, Waveform, Spectral, Both };
prefs::Shortcut fixed_shortcut(Fixed f);
// The fixed keys this frame's presses fire, each press consumed. Presses a binding
// already took are skipped; with a text field focused only Quit fires.
std::vector<Fixed> fire_fixed(std::span<gui::window::KeyEvent> events, bool text_focus,
                              const Consume& consume);

// Consumes every press of a key that types a character (letters, digits, space,
// punctuation) without Ctrl, Alt or Super, and every typed character: keys meant
// for a panel that is still opening, or was just closed, are nobody's.
void hold_plain_keys(std::span<gui::window::KeyEvent> events, const Consume& consume);

// Consumes a press of the forward-delete key without modifiers; true when found.
bool forward_delete(std::span<gui::window::KeyEvent> events, const Consume& consume);

// Consumes every press (not a repeat) of Escape; true when there was one.
bool take_escape(std::span<gui::window::KeyEvent> events, const Consume& consume);

}  // namespace shortcuts
