/*
 * Turns one frame's ordered key events into the actions they fire. The bindings are first
 * flattened into a list sorted by modifier count, and that list is then tried against the events,
 * one binding at a time. The functions share no state of their own: what links them is the
 * consumed flag on each event, set through the caller's `consume`, so whichever call runs first
 * gets the press. Presses are compared as `prefs::Key` values, and characters without a key code
 * take their modifiers from the press before them.
 */
#include "shell/shortcuts.h"

#include <algorithm>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace shortcuts {

using gui::window::KeyEvent;

std::vector<Triple> triples(const std::vector<prefs::Binding>& keys) {
  std::vector<Triple> out;
  for (const prefs::ActionInfo& row : prefs::ActionInfo::all()) {
    auto it = std::find_if(keys.begin(), keys.end(), [&](const prefs::Binding& b) { return b.action == row.action; });
    // A cleared binding also drops the action's second shortcut, since the row is left before that
    // is looked up.
    if (it == keys.end() || !it->shortcut) continue;
    out.push_back({row.action, *it->shortcut, row.scope});
    if (auto second = prefs::second_shortcut(keys, row.action)) out.push_back({row.action, *second, row.scope});
  }
  // `matches` tolerates extra Shift, so a press of Ctrl+Shift+Z also satisfies Ctrl+Z. With two
  // modifiers tried before one, the longer binding consumes the press first. Stability keeps table
  // order among equal counts.
  std::stable_sort(out.begin(), out.end(),
                   [](const Triple& a, const Triple& b) { return a.shortcut.mods.count() > b.shortcut.mods.count(); });
  return out;
}

std::optional<prefs::Key> key_from_char(uint32_t cp) {
  switch (cp) {
    case ':': return prefs::Key::Colon;
    case '|': return prefs::Key::Pipe;
    case '?': return prefs::Key::Questionmark;
    case '!': return prefs::Key::Exclamationmark;
    case '{': return prefs::Key::OpenCurlyBracket;
    case '}': return prefs::Key::CloseCurlyBracket;
    case '+': return prefs::Key::Plus;
    default: return std::nullopt;
  }
}

bool matches(const prefs::Shortcut& s, prefs::Key key, const prefs::Mods& held) {
  // Shift and Alt may be held in excess because typing a character such as "?" can itself need
  // them. A shortcut without Ctrl never matches while Ctrl is down.
  if (key != s.key || held.ctrl != s.mods.ctrl) return false;
  if (s.mods.shift && !held.shift) return false;
  if (s.mods.alt && !held.alt) return false;
  return true;
}

namespace {

// Depends on the order of `Action`: whatever stands between New and Prefs works while a text field
// has focus, so an action inserted there is let through too.
bool allowed_in_text(prefs::Action a) {
  return size_t(a) >= size_t(prefs::Action::New) && size_t(a) <= size_t(prefs::Action::Prefs);
}

bool is_press(const KeyEvent& e) { return e.kind == KeyEvent::Press || e.kind == KeyEvent::Repeat; }

}  // namespace

// Bindings form the outer loop, so their order decides who gets a contested press. A binding is
// reported at most once per call, even when several presses match and are consumed.
std::vector<Fired> fire(std::span<KeyEvent> events, const std::vector<Triple>& ts, bool multitrack,
                        bool text_focus, const Consume& consume) {
  std::vector<Fired> out;
  for (const Triple& t : ts) {
    if (t.scope == prefs::Scope::Editor && multitrack) continue;
    if (t.scope == prefs::Scope::Multitrack && !multitrack) continue;
    if (text_focus && !allowed_in_text(t.action)) continue;
    const prefs::Key k = t.shortcut.key;
    const bool clip_key = k == prefs::Key::C || k == prefs::Key::V || k == prefs::Key::X;
    // Only Ctrl is tested, so Ctrl+Shift+C on Copy is skipped as well, while Copy on another key
    // is still dispatched here.
    if ((t.action == prefs::Action::Cut || t.action == prefs::Action::Copy || t.action == prefs::Action::Paste) &&
        t.shortcut.mods.ctrl && clip_key)
      continue;

    std::optional<prefs::Mods> fired;
    std::optional<size_t> last_press;
    for (size_t i = 0; i < events.size(); ++i) {
      const KeyEvent& e = events[i];
      // Noted before the consumed test, so a character whose press was already taken still finds
      // that press's modifiers.
      if (is_press(e)) last_press = i;
      if (e.consumed) continue;
      if (is_press(e)) {
        const prefs::Mods held = prefs::mods_from_glfw(e.mods);
        if (auto key = prefs::key_from_glfw(e.key); key && matches(t.shortcut, *key, held)) {
          consume(i);
          if (!fired) fired = held;
        }
      } else if (e.kind == KeyEvent::Text) {
        // Keys without a code of their own arrive as the character they type, with
        // the modifiers of the press that typed it.
        auto key = key_from_char(e.codepoint);
        const prefs::Mods held = last_press ? prefs::mods_from_glfw(events[*last_press].mods) : prefs::Mods{};
        if (key && matches(t.shortcut, *key, held)) {
          // Takes the press along with its character, so neither can fire a later binding. For a
          // press at 0 and its "?" at 1, both 0 and 1 are consumed; if 0 was already taken, only 1
          // is.
          consume(last_press && !events[*last_press].consumed ? *last_press : i);
          if (!events[i].consumed) consume(i);
          if (!fired) fired = held;
        }
      }
    }
    if (fired) out.push_back({t.action, *fired});
  }
  return out;
}

void hold_plain_keys(std::span<KeyEvent> events, const Consume& consume) {
  for (size_t i = 0; i < events.size(); ++i) {
    const KeyEvent& e = events[i];
    if (e.consumed) continue;
    // Reads the raw bits because `mods_from_glfw` drops Super. Shift still counts as plain, since
    // it only changes which character is typed.
    const bool plain = (e.mods & (GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER)) == 0;
    // GLFW numbers its printable US keys from space (32) to grave accent (96); Enter, Tab, arrows
    // and the keypad lie above and stay available.
    const bool typing_key = e.key >= GLFW_KEY_SPACE && e.key <= GLFW_KEY_GRAVE_ACCENT;
    if ((is_press(e) && plain && typing_key) || e.kind == KeyEvent::Text) consume(i);
  }
}

ClipboardEvents clipboard_events(std::span<const KeyEvent> events) {
  ClipboardEvents c;
  for (const KeyEvent& e : events) {
    if (e.kind == KeyEvent::Copy) c.copy = true;
    if (e.kind == KeyEvent::Cut) c.cut = true;
    if (e.kind == KeyEvent::Paste) c.paste = true;
  }
  return c;
}

prefs::Shortcut fixed_shortcut(Fixed f) {
  // Indexed by `Fixed`, so the two must keep the same order.
  static constexpr prefs::Key KEYS[] = {prefs::Key::Q, prefs::Key::Num1, prefs::Key::Num2, prefs::Key::Num3};
  prefs::Shortcut s;
  s.mods.ctrl = true;
  s.key = KEYS[size_t(f)];
  return s;
}

std::vector<Fixed> fire_fixed(std::span<KeyEvent> events, bool text_focus, const Consume& consume) {
  std::vector<Fixed> out;
  for (size_t i = 0; i < events.size(); ++i) {
    const KeyEvent& e = events[i];
    if (e.consumed || !is_press(e)) continue;
    const auto key = prefs::key_from_glfw(e.key);
    if (!key) continue;
    const prefs::Mods held = prefs::mods_from_glfw(e.mods);
    for (Fixed f : {Fixed::Quit, Fixed::Waveform, Fixed::Spectral, Fixed::Both}) {
      if (text_focus && f != Fixed::Quit) continue;
      if (!matches(fixed_shortcut(f), *key, held)) continue;
      consume(i);
      out.push_back(f);
      // One press gives at most one fixed key, but separate presses and repeats each add an entry.
      break;
    }
  }
  return out;
}

bool forward_delete(std::span<KeyEvent> events, const Consume& consume) {
  bool found = false;
  for (size_t i = 0; i < events.size(); ++i) {
    const KeyEvent& e = events[i];
    if (e.consumed || !is_press(e) || e.key != GLFW_KEY_DELETE) continue;
    // Shift+Delete and other modified presses are left unconsumed for others to handle.
    if (prefs::mods_from_glfw(e.mods) != prefs::Mods{}) continue;
    consume(i);
    found = true;
  }
  return found;
}

bool take_escape(std::span<KeyEvent> events, const Consume& consume) {
  bool found = false;
  // Modifiers are not looked at, and the loop runs on after a hit so that no second Escape is left
  // over in the frame.
  for (size_t i = 0; i < events.size(); ++i)
    if (!events[i].consumed && events[i].kind == KeyEvent::Press && events[i].key == GLFW_KEY_ESCAPE) {
      consume(i);
      found = true;
    }
  return found;
}

}  // namespace shortcuts
