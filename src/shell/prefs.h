// User preferences, their file, and the key bindings of the bindable commands.
// Pure logic: no window or GUI library is needed to use or test it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/i18n.h"
#include "platform/result.h"

namespace prefs {

// ---------------------------------------------------------------- keys

// The 145 named keys, in their fixed order, with the name used in shortcut text.
#define QUILLON_PREFS_KEYS(K)                                                          \
  K(Down, "Down") K(Left, "Left") K(Right, "Right") K(Up, "Up") K(Escape, "Escape")    \
  K(Tab, "Tab") K(Backspace, "Backspace") K(Enter, "Enter") K(Space, "Space")          \
  K(Insert, "Insert") K(Delete, "Delete") K(Home, "Home") K(End, "End")                \
  K(PageUp, "PageUp") K(PageDown, "PageDown") K(Copy, "Copy") K(Cut, "Cut")            \
  K(Paste, "Paste") K(Colon, "Colon") K(Comma, "Comma") K(Backslash, "Backslash")      \
  K(Slash, "Slash") K(Pipe, "Pipe") K(Questionmark, "Questionmark")                    \
  K(Exclamationmark, "Exclamationmark") K(OpenBracket, "OpenBracket")                  \
  K(CloseBracket, "CloseBracket") K(OpenCurlyBracket, "OpenCurlyBracket")              \
  K(CloseCurlyBracket, "CloseCurlyBracket") K(Backtick, "Backtick") K(Minus, "Minus")  \
  K(Period, "Period") K(Plus, "Plus") K(Equals, "Equals") K(Semicolon, "Semicolon")    \
  K(Quote, "Quote")                                                                    \
  K(Num0, "0") K(Num1, "1") K(Num2, "2") K(Num3, "3") K(Num4, "4") K(Num5, "5")        \
  K(Num6, "6") K(Num7, "7") K(Num8, "8") K(Num9, "9")                                  \
  K(A, "A") K(B, "B") K(C, "C") K(D, "D") K(E, "E") K(F, "F") K(G, "G") K(H, "H")      \
  K(I, "I") K(J, "J") K(K, "K") K(L, "L") K(M, "M") K(N, "N") K(O, "O") K(P, "P")      \
  K(Q, "Q") K(R, "R") K(S, "S") K(T, "T") K(U, "U") K(V, "V") K(W, "W") K(X, "X")     \
  K(Y, "Y") K(Z, "Z")                                                                  \
  K(F1, "F1") K(F2, "F2") K(F3, "F3") K(F4, "F4") K(F5, "F5") K(F6, "F6") K(F7, "F7")  \
  K(F8, "F8") K(F9, "F9") K(F10, "F10") K(F11, "F11") K(F12, "F12") K(F13, "F13")      \
  K(F14, "F14") K(F15, "F15") K(F16, "F16") K(F17, "F17") K(F18, "F18") K(F19, "F19")  \
  K(F20, "F20") K(F21, "F21") K(F22, "F22") K(F23, "F23") K(F24, "F24") K(F25, "F25")  \
  K(F26, "F26") K(F27, "F27") K(F28, "F28") K(F29, "F29") K(F30, "F30") K(F31, "F31")  \
  K(F32, "F32") K(F33, "F33") K(F34, "F34") K(F35, "F35")                              \
  K(BrowserBack, "BrowserBack") K(BrowserForward, "BrowserForward")                    \
  K(BrowserRefresh, "BrowserRefresh") K(BrowserSearch, "BrowserSearch")                \
  K(BrowserHome, "BrowserHome") K(BrowserFavorites, "BrowserFavorites")                \
  K(BrowserStop, "BrowserStop") K(MediaPlayPause, "MediaPlayPause")                    \
  K(MediaTrackNext, "MediaTrackNext") K(MediaTrackPrevious, "MediaTrackPrevious")      \
  K(MediaStop, "MediaStop") K(AudioVolumeMute, "AudioVolumeMute")                      \
  K(AudioVolumeDown, "AudioVolumeDown") K(AudioVolumeUp, "AudioVolumeUp")              \
  K(LaunchMail, "LaunchMail") K(LaunchApp1, "LaunchApp1") K(LaunchApp2, "LaunchApp2")  \
  K(ShiftLeft, "ShiftLeft") K(ShiftRight, "ShiftRight") K(ControlLeft, "ControlLeft")  \
  K(ControlRight, "ControlRight") K(AltLeft, "AltLeft") K(AltRight, "AltRight")        \
  K(SuperLeft, "SuperLeft") K(SuperRight, "SuperRight")                                \
  K(IntlBackslash, "IntlBackslash") K(CapsLock, "CapsLock") K(NumLock, "NumLock")      \
  K(ScrollLock, "ScrollLock") K(PrintScreen, "PrintScreen") K(Pause, "Pause")          \
  K(Menu, "Menu") K(Fn, "Fn") K(Eject, "Eject") K(Help, "Help") K(Power, "Power")      \
  K(Sleep, "Sleep") K(Clear, "Clear")

enum class Key : uint8_t {
#define QUILLON_KEY_ENUM(id, name) id,
  QUILLON_PREFS_KEYS(QUILLON_KEY_ENUM)
#undef QUILLON_KEY_ENUM
};
inline constexpr size_t KEY_COUNT = 145;

// The key's name in shortcut text ("Left", "A", "F5").
std::string_view key_name(Key k);

// Modifier flags of a shortcut. Ctrl is the command modifier on Linux; Super is
// never part of a binding.
struct Mods {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool operator==(const Mods&) const = default;
  int count() const { return int(alt) + int(ctrl) + int(shift); }
};

struct Shortcut {
  Mods mods;
  Key key = Key::Space;
  bool operator==(const Shortcut&) const = default;
};

// Text as stored in the preferences file: "Ctrl+Shift+Z", "Alt+Left". Also accepts
// "Cmd+" and "Command+" as Ctrl. Empty or invalid text gives nothing.
std::optional<Shortcut> parse_shortcut(std::string_view text);
// The stored text form; empty for no shortcut.
std::string shortcut_text(const std::optional<Shortcut>& s);
// The form shown in menus and tooltips: "Ctrl+S", "Ctrl+⌫", "←"; empty for none.
// Both shown forms name keys and Shift as French keyboards do while French is chosen.
std::string shortcut_symbol(const std::optional<Shortcut>& s);
// The stored form as the key-binding list shows it: "Ctrl+Maj+Espace" in French.
std::string shortcut_label(const std::optional<Shortcut>& s);

// Window-side mapping from GLFW key codes and modifier bits (Super is dropped).
std::optional<Key> key_from_glfw(int glfw_key);
Mods mods_from_glfw(int glfw_mods);

// ---------------------------------------------------------------- bindable commands

enum class Action : uint8_t {
  Play, Stop, Record, Start, End, ShuttleBack, ShuttlePause, ShuttleFwd, Undo, Redo,
  Cut, Copy, Paste, Delete, SelectAll, Deselect, ZoomIn, ZoomOut, Left, Right,
  MarkIn, MarkOut, Split, TrimLeft, TrimRight, ClipFadeIn, ClipFadeOut, Envelope,
  Duplicate, DeleteTrack, New, Open, Save, SaveAs, Export, Mode, Prefs, RepeatFx,
  Trim, Close, CloseAll, Properties,
};
inline constexpr size_t ACTION_COUNT = 42;

enum class Scope : uint8_t { Everywhere = 0, Editor = 1, Multitrack = 2 };

struct ActionInfo {
  std::string_view key;       // id in the preferences file
  std::string_view label;     // English label
  std::string_view default_;  // default shortcut text; empty = unbound
  Action action;
  Scope scope;

  // Every bindable command, in action order.
  static const std::array<ActionInfo, ACTION_COUNT>& all();
  static const ActionInfo& of(Action a) { return all()[size_t(a)]; }
};

// True when bindings in these scopes can clash.
inline bool scopes_overlap(Scope a, Scope b) {
  return a == Scope::Everywhere || b == Scope::Everywhere || a == b;
}

struct Binding {
  Action action;
  std::optional<Shortcut> shortcut;  // none when unbound
  // The file's text when it named no shortcut this program knows (a typing slip,
  // a key of a newer version); written back as it was while nothing replaces it.
  std::string unread;
  bool operator==(const Binding&) const = default;
};

// The 42 default bindings, parsed from the table's default texts.
std::vector<Binding> default_keys();

// A second, fixed shortcut of an action: Ctrl+Y for Redo, as on every Linux desktop.
// None for the others.
std::optional<Shortcut> second_default(Action a);
// The second shortcut in force with these bindings: while the action is bound, and
// no binding takes that key (a binding of the user's, Ctrl+Y for Repeat Last Effect
// in an older file, wins).
std::optional<Shortcut> second_shortcut(const std::vector<Binding>& keys, Action a);

// ---------------------------------------------------------------- preferences

using Lang = i18n::Lang;
enum class Theme : uint8_t { System = 0, Dark = 1, Light = 2 };
enum class Autosave : uint8_t { Off = 0, Min1 = 1, Min5 = 2, Min10 = 3, EveryAction = 4 };

struct Prefs {
  Lang language = Lang::En;
  Theme appearance = Theme::System;
  std::optional<std::string> output_device;  // none = system default
  std::optional<std::string> input_device;
  Autosave autosave = Autosave::Off;
  bool backup = false;
  bool check_updates = true;
  uint32_t backup_keep = 10;      // 1..200
  uint32_t backup_max_mb = 1000;  // 10..100000
  float normalize_db = -3.0f;     // -24..0
  std::string skip_version;
  uint64_t new_channels = 0;  // 0 keeps the source's channels, else 1 or 2
  bool convert_opened = true;
  uint32_t new_rate = 44100;
  uint16_t new_bits = 16;
  uint16_t session_bits = 32;
  uint32_t session_rate = 44100;
  uint64_t session_channels = 2;
  float font_scale = 1.0f;  // 0.8..1.6
  std::vector<Binding> keys = default_keys();  // always one entry per action, in order
  // Lines of the file this program does not understand (comments, settings of
  // other versions), written back byte for byte after its own.
  std::vector<std::string> other_lines;
  // Setting lines whose bytes were not all UTF-8: the key, the value as read
  // (bad bytes replaced) and the line as it stood. While the value is unchanged
  // the line is written back as it stood, so the file neither changes nor grows.
  struct RawLine {
    std::string key, value, line;
    bool operator==(const RawLine&) const = default;
  };
  std::vector<RawLine> raw_lines;

  bool operator==(const Prefs&) const = default;

  static std::filesystem::path path();
  // Never fails: anything unreadable or unaccepted falls back to its default.
  static Prefs load();
  static Prefs load_from(const std::filesystem::path& file);
  static Prefs parse(std::string_view text);

  // The whole file text: 19 setting lines, then one line per binding.
  std::string to_text() const;
  // Writes the whole file; the error is the operating system's own message.
  Status save() const;
  Status save_to(const std::filesystem::path& file) const;

  // The shortcut bound to the action (the first entry for it).
  std::optional<Shortcut> shortcut(Action a) const;
  // Other actions bound to s whose scope overlaps a's, in table order.
  std::vector<Action> conflicts(Action a, const Shortcut& s) const;
  void reset_keys();
};

// ---------------------------------------------------------------- published bindings

// The bindings menus and tooltips show; empty until the first publish.
struct Published {
  std::shared_mutex lock;
  std::vector<Binding> keys;
};
extern Published CURRENT;

void publish(const Prefs& p);
// Symbol text of the action's published binding; empty when unbound or unpublished.
std::string symbol(Action a);
// The translated text, with the action's shortcut in parentheses when it has one.
std::string tip(std::string_view en, Action a);

}  // namespace prefs
