/*
 * Reads and writes the preferences as "key=value" lines and turns keyboard shortcuts into text and
 * back. Prefs::parse gives each line to apply_setting; lines that one does not know are kept and
 * written back by to_text after the known settings. The command table names each command in the
 * file and holds its default shortcut, read by the same parse_shortcut as the user's own. save_to
 * moves an unreadable file aside before it writes. publish copies the bindings into CURRENT under
 * its lock, and symbol and tip read them from there, so a changed binding shows in tips only after
 * publish.
 */
#include "shell/prefs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "base/fileio.h"
#include "platform/paths.h"

namespace prefs {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- text helpers

namespace {

// Far more than any preferences file needs; a larger one is not read.
constexpr uint64_t MAX_FILE_BYTES = 1 << 20;

// Indexed by the number of the Key, both in key_name and in key_by_name, so the list must keep the
// order of the enum. The assertion below checks only the count, not the order.
constexpr std::string_view kKeyNames[] = {
#define QUILLON_KEY_NAME(id, name) name,
    QUILLON_PREFS_KEYS(QUILLON_KEY_NAME)
#undef QUILLON_KEY_NAME
};
static_assert(std::size(kKeyNames) == KEY_COUNT);

// Decimal digits with at most one leading "+"; anything else, or too large, is no integer.
template <typename T>
std::optional<T> parse_int(std::string_view s) {
  // from_chars takes no "+", so it is removed here. A second one, or a "-", then fails the digit
  // check.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for T is refused, not wrapped: "70000" read as uint16_t gives nothing
  // instead of 4464.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Sign, digits with an optional fraction, optional exponent. Overflow gives infinity,
// underflow zero, as the usual float readers do.
std::optional<float> parse_float(std::string_view s) {
  // The form is checked by hand before from_chars sees the text, because from_chars would also
  // take words such as "inf" and "nan".
  size_t i = 0, n = s.size();
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') i++, digits++;
  if (i < n && s[i] == '.') {
    i++;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++, digits++;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "-" do not.
  if (digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    size_t ed = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++, ed++;
    if (ed == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  std::string_view body = s;
  // from_chars accepts "-" but not "+", so either sign is taken off here and the minus is put back
  // at the end.
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  float f = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), f);
  if (ec == std::errc::result_out_of_range) {
    double d = 0;
    std::from_chars(body.data(), body.data() + body.size(), d);
    f = d > 1.0 ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc() || p != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -f : f;
}

// Shortest decimal that reads back as the same float, never with an exponent.
std::string format_float(float f) {
  char buf[128];
  // Fixed form needs at most about 40 digits before the point or about 50 after it for a finite
  // float, so the buffer has room to spare. -24 is written as "-24".
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", f);
  return std::string(buf, p);
}

// A stored value may not add lines or cut the file short, and stays valid UTF-8.
std::string clean_value(std::string_view v) {
  // A device named "Mic", line break, "backup=0" is stored as "Micbackup=0" on one line, so it
  // cannot pass for a second setting.
  std::string out;
  out.reserve(v.size());
  for (char c : v)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return text::utf8_lossy(out, text::Lossy::PerSequence);
}

// The match is exact, case included, so "space" does not find "Space". Single letters are handled
// apart, in parse_key.
std::optional<Key> key_by_name(std::string_view s) {
  for (size_t i = 0; i < KEY_COUNT; i++)
    if (kKeyNames[i] == s) return Key(i);
  return std::nullopt;
}

// The last part of shortcut text: a key name, one letter or digit, a punctuation
// character, or an arrow's long name.
std::optional<Key> parse_key(std::string_view s) {
  if (auto k = key_by_name(s)) return k;
  if (s.size() == 1) {
    char c = s[0];
    // Counts on Key holding A to Z, and below Num0 to Num9, one after the other: 'c' is Key::A +
    // 2. Either case gives the same key, and Shift is never inferred from a capital.
    if (c >= 'a' && c <= 'z') return Key(size_t(Key::A) + size_t(c - 'a'));
    if (c >= 'A' && c <= 'Z') return Key(size_t(Key::A) + size_t(c - 'A'));
    if (c >= '0' && c <= '9') return Key(size_t(Key::Num0) + size_t(c - '0'));
    switch (c) {
      case ':': return Key::Colon;
      case ',': return Key::Comma;
      case '\\': return Key::Backslash;
      case '/': return Key::Slash;
      case '|': return Key::Pipe;
      case '?': return Key::Questionmark;
      case '!': return Key::Exclamationmark;
      case '[': return Key::OpenBracket;
      case ']': return Key::CloseBracket;
      case '{': return Key::OpenCurlyBracket;
      case '}': return Key::CloseCurlyBracket;
      case '-': return Key::Minus;
      case '.': return Key::Period;
      case '=': return Key::Equals;
      case ';': return Key::Semicolon;
      case '\'': return Key::Quote;
      case '`': return Key::Backtick;
      default: return std::nullopt;
    }
  }
  // The command table spells its arrow defaults this way, so without these lines the cursor
  // commands would lose theirs.
  if (s == "ArrowDown") return Key::Down;
  if (s == "ArrowLeft") return Key::Left;
  if (s == "ArrowRight") return Key::Right;
  if (s == "ArrowUp") return Key::Up;
  return std::nullopt;
}

// The names French keyboards print on the keys that carry a word; other keys
// (letters, digits, F1…, media keys) keep their name.
std::optional<std::string_view> french_key_name(Key k) {
  switch (k) {
    case Key::Down: return "Bas";
    case Key::Left: return "Gauche";
    case Key::Right: return "Droite";
    case Key::Up: return "Haut";
    case Key::Escape: return "Échap";
    case Key::Backspace: return "Retour arrière";
    case Key::Enter: return "Entrée";
    case Key::Space: return "Espace";
    case Key::Insert: return "Inser";
    case Key::Delete: return "Suppr";
    case Key::Home: return "Début";
    case Key::End: return "Fin";
    case Key::PageUp: return "Page préc.";
    case Key::PageDown: return "Page suiv.";
    case Key::Copy: return "Copier";
    case Key::Cut: return "Couper";
    case Key::Paste: return "Coller";
    case Key::Colon: return "Deux-points";
    case Key::Comma: return "Virgule";
    case Key::Backslash: return "Barre oblique inverse";
    case Key::Slash: return "Barre oblique";
    case Key::Pipe: return "Barre verticale";
    case Key::Questionmark: return "Point d’interrogation";
    case Key::Exclamationmark: return "Point d’exclamation";
    case Key::OpenBracket: return "Crochet ouvrant";
    case Key::CloseBracket: return "Crochet fermant";
    case Key::OpenCurlyBracket: return "Accolade ouvrante";
    case Key::CloseCurlyBracket: return "Accolade fermante";
    case Key::Backtick: return "Accent grave";
    case Key::Minus: return "Moins";
    case Key::Period: return "Point";
    case Key::Equals: return "Égal";
    case Key::Semicolon: return "Point-virgule";
    case Key::Quote: return "Apostrophe";
    case Key::ShiftLeft: return "Maj gauche";
    case Key::ShiftRight: return "Maj droite";
    case Key::ControlLeft: return "Ctrl gauche";
    case Key::ControlRight: return "Ctrl droite";
    case Key::AltLeft: return "Alt gauche";
    case Key::AltRight: return "Alt Gr";
    case Key::CapsLock: return "Verr. Maj";
    case Key::NumLock: return "Verr. Num";
    case Key::ScrollLock: return "Arrêt défil";
    case Key::PrintScreen: return "Impr. écran";
    case Key::Help: return "Aide";
    case Key::Sleep: return "Veille";
    case Key::Clear: return "Effacer";
    default: return std::nullopt;
  }
}

// Asked anew for each name, so shortcut text built after a language change is already in the new
// language.
bool french() { return i18n::LANG.load() == i18n::Lang::Fr; }

// The key's name in the interface language.
std::string_view shown_key_name(Key k) {
  if (french())
    if (auto fr = french_key_name(k)) return *fr;
  // Keys without a French word keep the name used in the file.
  return key_name(k);
}

// For display only. Several of these signs cannot be read back by parse_shortcut, so the file must
// be written with key_name instead.
std::string_view key_sign(Key k) {
  switch (k) {
    case Key::Left: return "←";
    case Key::Right: return "→";
    case Key::Down: return "⏷";
    case Key::Up: return "⏶";
    case Key::Escape: return french() ? "Échap" : "Esc";
    case Key::Backspace: return "⌫";
    case Key::Comma: return ",";
    case Key::Minus: return "−";  // U+2212
    // Shares its sign with Key::Plus, so the two look alike on screen: the default for zooming in,
    // "Equals", shows as "+".
    case Key::Equals: return "+";
    case Key::Colon: return ":";
    case Key::Backslash: return "\\";
    case Key::Slash: return "/";
    case Key::Pipe: return "|";
    case Key::Questionmark: return "?";
    case Key::Exclamationmark: return "!";
    case Key::OpenBracket: return "[";
    case Key::CloseBracket: return "]";
    case Key::OpenCurlyBracket: return "{";
    case Key::CloseCurlyBracket: return "}";
    case Key::Backtick: return "`";
    case Key::Period: return ".";
    case Key::Plus: return "+";
    case Key::Semicolon: return ";";
    default: return shown_key_name(k);
  }
}

// The words here are the ones parse_shortcut reads, in a fixed order, so "Shift+Ctrl+Z" typed in
// the file is written back as "Ctrl+Shift+Z". It must stay untranslated: "Maj" would not be read.
std::string mods_prefix(const Mods& m) {
  std::string s;
  if (m.ctrl) s += "Ctrl+";
  if (m.alt) s += "Alt+";
  if (m.shift) s += "Shift+";
  return s;
}

// French keyboards print Shift as "Maj".
std::string shown_mods_prefix(const Mods& m) {
  std::string s;
  if (m.ctrl) s += "Ctrl+";
  if (m.alt) s += "Alt+";
  if (m.shift) s += french() ? "Maj+" : "Shift+";
  return s;
}

}  // namespace

// ---------------------------------------------------------------- shortcuts

std::string_view key_name(Key k) {
  size_t i = size_t(k);
  // A value past the table gives an empty name instead of a read beyond its end.
  return i < KEY_COUNT ? kKeyNames[i] : std::string_view();
}

// Cuts the text at each "+": every part but the last must be a modifier, and the last must be a
// key. "Ctrl+Shift+Z" sets ctrl, then shift, then finds no more "+" and takes Z as the key. One
// unknown part makes the whole text unreadable.
std::optional<Shortcut> parse_shortcut(std::string_view text) {
  text = text::trim_unicode(text);
  if (text.empty()) return std::nullopt;
  Shortcut s;
  for (;;) {
    size_t plus = text.find('+');
    std::string_view part = text::trim_unicode(text.substr(0, plus));
    if (plus == std::string_view::npos) {
      auto k = parse_key(part);
      if (!k) return std::nullopt;
      s.key = *k;
      return s;
    }
    // The three words set one flag, and shortcut_text writes it back as "Ctrl".
    if (part == "Ctrl" || part == "Cmd" || part == "Command") {
      s.mods.ctrl = true;
    } else if (part == "Alt") {
      s.mods.alt = true;
    } else if (part == "Shift") {
      s.mods.shift = true;
    } else {
      // An empty part ends here too, so "Ctrl++" is refused: the plus sign separates parts and
      // cannot stand for a key.
      return std::nullopt;
    }
    text.remove_prefix(plus + 1);
  }
}

// The form kept in the file, the same in every interface language so that parse_shortcut can read
// it back. No shortcut gives empty text, which is read back as none.
std::string shortcut_text(const std::optional<Shortcut>& s) {
  if (!s) return {};
  return mods_prefix(s->mods) + std::string(key_name(s->key));
}

// The compact form, used by symbol and tip: Ctrl with the left arrow gives "Ctrl+←", where
// shortcut_label spells the key's name.
std::string shortcut_symbol(const std::optional<Shortcut>& s) {
  if (!s) return {};
  return shown_mods_prefix(s->mods) + std::string(key_sign(s->key));
}

// Like shortcut_symbol but with the key's name in the interface language: Shift with the up arrow
// gives "Maj+Haut" in French.
std::string shortcut_label(const std::optional<Shortcut>& s) {
  if (!s) return {};
  return shown_mods_prefix(s->mods) + std::string(shown_key_name(s->key));
}

// ---------------------------------------------------------------- bindable commands

const std::array<ActionInfo, ACTION_COUNT>& ActionInfo::all() {
  using A = Action;
  constexpr Scope E = Scope::Everywhere, Ed = Scope::Editor, M = Scope::Multitrack;
  // Rows must follow the order of Action, because to_text finds a command's row by the number of
  // its action. A row left out would still compile and leave an empty one at the end. The first
  // text is the name after "key." in the file: if it is changed, bindings users have saved under
  // the old name no longer apply. An empty third text means no default shortcut, as for "stop".
  static const std::array<ActionInfo, ACTION_COUNT> table = {{
      {"play", "Play / Pause", "Space", A::Play, E},
      {"stop", "Stop", "", A::Stop, E},
      {"record", "Record", "R", A::Record, E},
      {"start", "Go to start", "Home", A::Start, E},
      {"end", "Go to end", "End", A::End, E},
      {"shuttle_back", "Play backwards (repeat = faster)", "J", A::ShuttleBack, E},
      {"shuttle_pause", "Pause", "K", A::ShuttlePause, E},
      {"shuttle_fwd", "Play forwards (repeat = faster)", "L", A::ShuttleFwd, E},
      {"undo", "Undo", "Ctrl+Z", A::Undo, E},
      {"redo", "Redo", "Ctrl+Shift+Z", A::Redo, E},
      {"cut", "Cut", "Ctrl+X", A::Cut, Ed},
      {"copy", "Copy", "Ctrl+C", A::Copy, Ed},
      {"paste", "Paste", "Ctrl+V", A::Paste, E},
      {"delete", "Delete selection / clip", "Backspace", A::Delete, E},
      {"select_all", "Select all", "Ctrl+A", A::SelectAll, Ed},
      {"deselect", "Select none", "Escape", A::Deselect, E},
      {"zoom_in", "Zoom in", "Equals", A::ZoomIn, E},
      {"zoom_out", "Zoom out", "Minus", A::ZoomOut, E},
      {"left", "Move cursor left", "ArrowLeft", A::Left, E},
      {"right", "Move cursor right", "ArrowRight", A::Right, E},
      {"mark_in", "Mark in (selection start)", "I", A::MarkIn, E},
      {"mark_out", "Mark out (selection end)", "O", A::MarkOut, E},
      {"split", "Split clip at playhead", "S", A::Split, M},
      {"trim_left", "Trim clip left of playhead", "Q", A::TrimLeft, M},
      {"trim_right", "Trim clip right of playhead", "W", A::TrimRight, M},
      {"clip_fade_in", "Fade in clip up to playhead", "A", A::ClipFadeIn, M},
      {"clip_fade_out", "Fade out clip from playhead to its end", "D", A::ClipFadeOut, M},
      {"envelope", "Volume keyframe mode", "E", A::Envelope, M},
      {"duplicate", "Duplicate clip", "Ctrl+D", A::Duplicate, M},
      {"delete_track", "Delete selected track", "Ctrl+Backspace", A::DeleteTrack, M},
      {"new", "New file", "Ctrl+N", A::New, E},
      {"open", "Open", "Ctrl+O", A::Open, E},
      {"save", "Save / Save session", "Ctrl+S", A::Save, E},
      {"save_as", "Save as", "Ctrl+Shift+S", A::SaveAs, E},
      {"export", "Export…", "Ctrl+E", A::Export, E},
      {"mode", "Switch editor / multitrack", "Ctrl+M", A::Mode, E},
      {"prefs", "Preferences", "Ctrl+Comma", A::Prefs, E},
      {"repeat_fx", "Repeat last effect", "Ctrl+R", A::RepeatFx, Ed},
      {"trim", "Trim to selection", "Ctrl+T", A::Trim, Ed},
      {"close", "Close file", "Ctrl+W", A::Close, Ed},
      {"close_all", "Close all files", "Ctrl+Alt+W", A::CloseAll, Ed},
      {"properties", "Audio properties", "Ctrl+I", A::Properties, Ed},
  }};
  return table;
}

std::vector<Binding> default_keys() {
  std::vector<Binding> keys;
  keys.reserve(ACTION_COUNT);
  // Commands without a default get an entry as well. apply_setting only changes entries that
  // exist, so a missing one could never be bound from the file.
  for (const auto& row : ActionInfo::all()) keys.push_back({row.action, parse_shortcut(row.default_), {}});
  return keys;
}

// ---------------------------------------------------------------- the file

namespace {

// Old one-letter bindings that now belong to other commands.
std::string_view migrate(Action a, std::string_view v) {
  // Only the bare letter counts as old: "key.split=B" is read as the default "S", while "Ctrl+B"
  // is left as the user wrote it.
  bool old = (a == Action::Split && v == "B") || (a == Action::ClipFadeIn && v == "I") ||
             (a == Action::ClipFadeOut && (v == "S" || v == "O"));
  return old ? ActionInfo::of(a).default_ : v;
}

bool is_one_of(uint64_t v, std::initializer_list<uint64_t> set) {
  for (auto x : set)
    if (v == x) return true;
  return false;
}

// False for a key this program does not know.
bool apply_setting(Prefs& p, std::string_view k, std::string_view v) {
  // Supplies the value when a number cannot be read. A known key returns true even if its value is
  // unusable, so such a line is not kept in other_lines and the next save writes the replacement.
  static const Prefs d;
  if (k == "language") {
    p.language = v == "fr" ? Lang::Fr : Lang::En;
  } else if (k == "appearance") {
    p.appearance = v == "dark" ? Theme::Dark : v == "light" ? Theme::Light : Theme::System;
  } else if (k == "output_device") {
    p.output_device = v.empty() ? std::nullopt : std::optional<std::string>(v);
  } else if (k == "input_device") {
    p.input_device = v.empty() ? std::nullopt : std::optional<std::string>(v);
  } else if (k == "autosave") {
    // Any other word, not just "off", turns autosave off.
    p.autosave = v == "1"        ? Autosave::Min1
                 : v == "5"      ? Autosave::Min5
                 : v == "10"     ? Autosave::Min10
                 : v == "action" ? Autosave::EveryAction
                                 : Autosave::Off;
  } else if (k == "backup") {
    // Only "1" turns this on, whereas check_updates and convert_opened below stay on for
    // everything but "0". An empty value therefore means off here and on there.
    p.backup = v == "1";
  } else if (k == "check_updates") {
    p.check_updates = v != "0";
  } else if (k == "backup_keep") {
    auto n = parse_int<uint32_t>(v);
    // A number out of range is moved to the nearest limit, but text that is no number gives the
    // default: "500" becomes 200, and "-5" becomes the default because parse_int takes no minus.
    p.backup_keep = n ? std::clamp<uint32_t>(*n, 1, 200) : d.backup_keep;
  } else if (k == "backup_max_mb") {
    auto n = parse_int<uint32_t>(v);
    p.backup_max_mb = n ? std::clamp<uint32_t>(*n, 10, 100000) : d.backup_max_mb;
  } else if (k == "normalize_db") {
    auto f = parse_float(v);
    // Clamping is enough because parse_float never returns NaN, which std::clamp would let
    // through.
    p.normalize_db = f ? std::clamp(*f, -24.0f, 0.0f) : d.normalize_db;
  } else if (k == "skip_version") {
    p.skip_version = std::string(v);
  } else if (k == "new_channels") {
    auto n = parse_int<uint64_t>(v);
    p.new_channels = n && *n <= 2 ? *n : 0;
  } else if (k == "convert_opened") {
    p.convert_opened = v != "0";
  } else if (k == "new_rate") {
    auto n = parse_int<uint32_t>(v);
    // Rates and bit depths come from fixed lists, so a value outside them gives the default, not
    // the nearest entry: 44000 does not become 44100.
    p.new_rate = n && is_one_of(*n, {22050, 32000, 44100, 48000, 88200, 96000}) ? *n : d.new_rate;
  } else if (k == "new_bits") {
    auto n = parse_int<uint16_t>(v);
    p.new_bits = n && is_one_of(*n, {8, 16, 24, 32}) ? *n : d.new_bits;
  } else if (k == "session_bits") {
    auto n = parse_int<uint16_t>(v);
    p.session_bits = n && is_one_of(*n, {8, 16, 24, 32}) ? *n : d.session_bits;
  } else if (k == "session_rate") {
    auto n = parse_int<uint32_t>(v);
    p.session_rate = n && is_one_of(*n, {44100, 48000}) ? *n : d.session_rate;
  } else if (k == "session_channels") {
    p.session_channels = v == "1" ? 1 : 2;
  } else if (k == "font_scale") {
    auto f = parse_float(v);
    p.font_scale = f ? std::clamp(*f, 0.8f, 1.6f) : d.font_scale;
  } else if (k.starts_with("key.")) {
    std::string_view id = k.substr(4);
    for (const auto& row : ActionInfo::all()) {
      if (row.key != id) continue;
      auto sc = parse_shortcut(migrate(row.action, v));
      // Replaces the binding whole, so when a command appears twice in the file the later line
      // wins.
      for (auto& b : p.keys)
        if (b.action == row.action) {
          b.shortcut = sc;
          // Text that cannot be read leaves the command without a shortcut but is kept here, and
          // to_text writes it back unchanged in meaning. An empty value leaves this empty too, so
          // a shortcut the user removed stays removed.
          b.unread = sc ? std::string() : std::string(v);
          break;
        }
      return true;
    }
    // An unknown command's line goes to other_lines in parse, so saving does not lose it.
    return false;
  } else {
    return false;
  }
  return true;
}

std::string_view lang_word(Lang l) { return l == Lang::Fr ? "fr" : "en"; }

std::string_view theme_word(Theme t) {
  switch (t) {
    case Theme::Dark: return "dark";
    case Theme::Light: return "light";
    default: return "system";
  }
}

// These words, like those of lang_word and theme_word, must match what apply_setting compares
// with. One that differs would be read back as its fallback value.
std::string_view autosave_word(Autosave a) {
  switch (a) {
    case Autosave::Min1: return "1";
    case Autosave::Min5: return "5";
    case Autosave::Min10: return "10";
    case Autosave::EveryAction: return "action";
    default: return "off";
  }
}

// A preferences file that exists but cannot be read (no permission, not a
// regular file, too large) is the user's, not ours to overwrite with defaults:
// it is moved aside once, before the first save.
void keep_unreadable(const fs::path& file) {
  const std::string target = fileio::resolve_links(file.string());
  struct stat st {};
  // Both the name itself and the file it leads to must exist. A missing file or a dangling link
  // holds nothing to keep.
  if (::lstat(file.c_str(), &st) != 0 || ::stat(target.c_str(), &st) != 0) return;
  auto text = fileio::read_capped(file.string(), MAX_FILE_BYTES);
  // Reads with the same cap as load_from, so the file is moved in just the cases where loading
  // gave up on it.
  if (text) return;
  fs::path aside = file;
  aside += ".unreadable";
  for (int n = 2; n < 100; n++) {
    // RENAME_NOREPLACE makes the check for a taken name and the move one step, so a file kept
    // earlier is not overwritten. If the preferences file is a link, the link is what moves, and
    // its target stays in place.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      fmt::print(stderr, "{}: {} ({}); {} {}\n", i18n::tr("The preferences could not be read"),
                 file.string(), text.error(), i18n::tr("it was kept as"), aside.string());
      return;
    }
    // Only a taken name is worth another try, next with ".unreadable.2", then ".unreadable.3".
    // Other errors end the attempt.
    if (errno != EEXIST) return;
    aside = file;
    aside += fmt::format(".unreadable.{}", n);
  }
}

}  // namespace

fs::path Prefs::path() { return platform::paths::prefs_file(); }

Prefs Prefs::parse(std::string_view text) {
  Prefs p;
  // Editors that write a byte-order mark would otherwise hide the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Takes off the "\r" of files with Windows line ends. It is no part of the value, and
    // other_lines are written back without it.
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    // A stray byte spoils its own value, never the other lines.
    const std::string fixed = text::utf8_lossy(raw, text::Lossy::PerSequence);
    std::string_view line = fixed;
    size_t eq = line.find('=');
    const std::string_view key = eq == std::string_view::npos ? std::string_view() : text::trim_unicode(line.substr(0, eq));
    // Only the first "=" splits the line, so a device name may contain more of them. A line
    // without one never reaches apply_setting and is kept as unknown, which is how blank lines and
    // remarks survive a save.
    const bool known = eq != std::string_view::npos && apply_setting(p, key, text::trim_unicode(line.substr(eq + 1)));
    // The line held bytes that are not valid UTF-8. The setting uses the repaired text, while the
    // original bytes are kept next to it for to_text to write as long as the value stays the same.
    if (known && fixed != raw) {
      // The last line for a key decides its value, so the raw form of an earlier one must go.
      std::erase_if(p.raw_lines, [&](const RawLine& r) { return r.key == key; });
      p.raw_lines.push_back({std::string(key), clean_value(text::trim_unicode(line.substr(eq + 1))), std::string(raw)});
    } else if (known) {
      // A clean line after a damaged one for the same key also ends the use of the older raw form.
      std::erase_if(p.raw_lines, [&](const RawLine& r) { return r.key == key; });
    }
    // Only the file's last line may be empty because it ends the text.
    if (!known && !(raw.empty() && text.empty())) p.other_lines.emplace_back(raw);
  }
  return p;
}

Prefs Prefs::load_from(const fs::path& file) {
  auto text = fileio::read_capped(file.string(), MAX_FILE_BYTES);
  // A missing file and an unreadable one both give the defaults without a message. The unreadable
  // one is dealt with by keep_unreadable at the next save.
  if (!text) return Prefs{};
  return parse(*text);
}

Prefs Prefs::load() { return load_from(path()); }

std::string Prefs::to_text() const {
  std::string s;
  // Writes one setting. If the value is still the one read from a damaged line, the original bytes
  // of that line go out again; once the user changes the value, the new one is written.
  auto line = [&](std::string_view k, std::string_view v) {
    const std::string value = clean_value(v);
    for (const RawLine& r : raw_lines)
      if (r.key == k && r.value == value) {
        s += r.line;
        s += '\n';
        return;
      }
    s += k;
    s += '=';
    s += value;
    s += '\n';
  };
  line("language", lang_word(language));
  line("appearance", theme_word(appearance));
  // No device is written as an empty value, which apply_setting reads back as none.
  line("output_device", output_device.value_or(""));
  line("input_device", input_device.value_or(""));
  line("autosave", autosave_word(autosave));
  line("backup", backup ? "1" : "0");
  line("check_updates", check_updates ? "1" : "0");
  line("backup_keep", std::to_string(backup_keep));
  line("backup_max_mb", std::to_string(backup_max_mb));
  line("normalize_db", format_float(normalize_db));
  line("skip_version", skip_version);
  line("new_channels", std::to_string(new_channels));
  line("convert_opened", convert_opened ? "1" : "0");
  line("new_rate", std::to_string(new_rate));
  line("new_bits", std::to_string(new_bits));
  line("session_bits", std::to_string(session_bits));
  line("session_rate", std::to_string(session_rate));
  line("session_channels", std::to_string(session_channels));
  line("font_scale", format_float(font_scale));
  for (const auto& b : keys) {
    size_t i = size_t(b.action);
    // The number is used as an index into the command table in the next line, so one beyond it has
    // to be skipped.
    if (i >= ACTION_COUNT) continue;
    // A command without a shortcut writes the text that could not be read, or nothing if there was
    // none.
    line(fmt::format("key.{}", ActionInfo::all()[i].key), b.shortcut ? shortcut_text(b.shortcut) : b.unread);
  }
  // The reader refuses a file over its cap: lines that do not fit are dropped.
  for (const std::string& l : other_lines) {
    // The settings are already in, so only unknown lines can be dropped. The first that does not
    // fit ends the copying, even if a shorter one follows; the extra 1 is its line break.
    if (s.size() + l.size() + 1 > MAX_FILE_BYTES) break;
    s += l;
    s += '\n';
  }
  return s;
}

Status Prefs::save() const { return save_to(path()); }

Status Prefs::save_to(const fs::path& file) const {
  const std::string text = to_text();
  // Checked before the disk is touched, so a refusal leaves the existing file as it was. The known
  // settings alone can exceed the cap, for instance through a huge device name.
  if (text.size() > MAX_FILE_BYTES) return err(i18n::tr("the preferences are too large to be read back"));
  std::error_code ec;
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return err(ec.message());
  }
  // Has to come before the write, which would otherwise take the place of a file the user may
  // still want to recover.
  keep_unreadable(file);
  return fileio::write_file(file.string(), text);
}

// ---------------------------------------------------------------- bindings

std::optional<Shortcut> Prefs::shortcut(Action a) const {
  for (const auto& b : keys)
    if (b.action == a) return b.shortcut;
  return std::nullopt;
}

// The other commands that already use these keys where both could apply. The command itself is
// skipped, so giving it the shortcut it has reports nothing, and commands without a shortcut never
// match.
std::vector<Action> Prefs::conflicts(Action a, const Shortcut& s) const {
  std::vector<Action> out;
  Scope sa = ActionInfo::of(a).scope;
  for (const auto& b : keys) {
    // The range check has to come before ActionInfo::of is asked about the same action below.
    if (b.action == a || size_t(b.action) >= ACTION_COUNT || b.shortcut != s) continue;
    if (scopes_overlap(sa, ActionInfo::of(b.action).scope)) out.push_back(b.action);
  }
  return out;
}

void Prefs::reset_keys() { keys = default_keys(); }

// Redo answers to "Ctrl+Y" besides its "Ctrl+Shift+Z" from the table. This extra one is not in the
// bindings, so to_text does not write it.
std::optional<Shortcut> second_default(Action a) {
  if (a == Action::Redo) return parse_shortcut("Ctrl+Y");
  return std::nullopt;
}

// Gives the extra shortcut only while it is free and the command still has a binding of its own.
// Binding "Ctrl+Y" to Cut takes it from Redo, and removing the shortcut of Redo switches off both.
std::optional<Shortcut> second_shortcut(const std::vector<Binding>& keys, Action a) {
  const std::optional<Shortcut> s = second_default(a);
  if (!s) return std::nullopt;
  bool bound = false;
  for (const Binding& b : keys) {
    // Any binding to these keys ends the search, so the result can be given only after the whole
    // list has been seen.
    if (b.shortcut == s) return std::nullopt;
    bound |= b.action == a && b.shortcut.has_value();
  }
  return bound ? s : std::nullopt;
}

Published CURRENT;

// Takes the lock alone, since assigning the list may free the memory that symbol is reading. Only
// the bindings are copied, not the other preferences.
void publish(const Prefs& p) {
  std::unique_lock lock(CURRENT.lock);
  CURRENT.keys = p.keys;
}

// The text is built while the shared lock is held and returned as a string of its own, so nothing
// refers to the list once the lock is released. Before the first publish, a list without the
// command gives empty text.
std::string symbol(Action a) {
  std::shared_lock lock(CURRENT.lock);
  for (const auto& b : CURRENT.keys)
    if (b.action == a) return shortcut_symbol(b.shortcut);
  return {};
}

// Translates the text and adds the shortcut in brackets, as in "Play / Pause (Space)". A command
// without a shortcut gets the text alone, not empty brackets.
std::string tip(std::string_view en, Action a) {
  std::string text(i18n::tr(en));
  std::string sym = symbol(a);
  return sym.empty() ? text : fmt::format("{} ({})", text, sym);
}

}  // namespace prefs
