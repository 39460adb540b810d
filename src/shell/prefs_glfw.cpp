// GLFW key codes and modifier bits to the program's own keys. GLFW reports
// positions on a US layout; the window code may refine letters from the layout.
#include "shell/prefs.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace prefs {

// The first four tests rely on letters, digits and function keys standing in unbroken runs in both
// GLFW's codes and `Key`, so an offset from the run's first key is enough: GLFW_KEY_C is 2 past
// GLFW_KEY_A, and `Key::A` + 2 is `Key::C`. Putting another key inside one of those runs in the
// key list would shift each key after it.
std::optional<Key> key_from_glfw(int k) {
  if (k >= GLFW_KEY_A && k <= GLFW_KEY_Z) return Key(size_t(Key::A) + size_t(k - GLFW_KEY_A));
  if (k >= GLFW_KEY_0 && k <= GLFW_KEY_9) return Key(size_t(Key::Num0) + size_t(k - GLFW_KEY_0));
  // Keypad digits become the same keys as the top row, so Ctrl+1 fires from either.
  if (k >= GLFW_KEY_KP_0 && k <= GLFW_KEY_KP_9)
    return Key(size_t(Key::Num0) + size_t(k - GLFW_KEY_KP_0));
  // GLFW's function keys end at F25, so `Key::F26` to `Key::F35` never come from here.
  if (k >= GLFW_KEY_F1 && k <= GLFW_KEY_F25) return Key(size_t(Key::F1) + size_t(k - GLFW_KEY_F1));
  switch (k) {
    case GLFW_KEY_DOWN: return Key::Down;
    case GLFW_KEY_LEFT: return Key::Left;
    case GLFW_KEY_RIGHT: return Key::Right;
    case GLFW_KEY_UP: return Key::Up;
    case GLFW_KEY_ESCAPE: return Key::Escape;
    case GLFW_KEY_TAB: return Key::Tab;
    case GLFW_KEY_BACKSPACE: return Key::Backspace;
    case GLFW_KEY_ENTER:
    case GLFW_KEY_KP_ENTER: return Key::Enter;
    case GLFW_KEY_SPACE: return Key::Space;
    case GLFW_KEY_INSERT: return Key::Insert;
    case GLFW_KEY_DELETE: return Key::Delete;
    case GLFW_KEY_HOME: return Key::Home;
    case GLFW_KEY_END: return Key::End;
    case GLFW_KEY_PAGE_UP: return Key::PageUp;
    case GLFW_KEY_PAGE_DOWN: return Key::PageDown;
    case GLFW_KEY_COMMA: return Key::Comma;
    case GLFW_KEY_BACKSLASH: return Key::Backslash;
    case GLFW_KEY_SLASH:
    case GLFW_KEY_KP_DIVIDE: return Key::Slash;
    case GLFW_KEY_LEFT_BRACKET: return Key::OpenBracket;
    case GLFW_KEY_RIGHT_BRACKET: return Key::CloseBracket;
    case GLFW_KEY_GRAVE_ACCENT: return Key::Backtick;
    case GLFW_KEY_MINUS:
    case GLFW_KEY_KP_SUBTRACT: return Key::Minus;
    case GLFW_KEY_PERIOD:
    case GLFW_KEY_KP_DECIMAL: return Key::Period;
    // GLFW has no code for a main-row plus; that one arrives as a typed character and goes through
    // `key_from_char`.
    case GLFW_KEY_KP_ADD: return Key::Plus;
    case GLFW_KEY_EQUAL:
    case GLFW_KEY_KP_EQUAL: return Key::Equals;
    case GLFW_KEY_SEMICOLON: return Key::Semicolon;
    case GLFW_KEY_APOSTROPHE: return Key::Quote;
    case GLFW_KEY_WORLD_1: return Key::IntlBackslash;
    case GLFW_KEY_LEFT_SHIFT: return Key::ShiftLeft;
    case GLFW_KEY_RIGHT_SHIFT: return Key::ShiftRight;
    case GLFW_KEY_LEFT_CONTROL: return Key::ControlLeft;
    case GLFW_KEY_RIGHT_CONTROL: return Key::ControlRight;
    case GLFW_KEY_LEFT_ALT: return Key::AltLeft;
    case GLFW_KEY_RIGHT_ALT: return Key::AltRight;
    case GLFW_KEY_LEFT_SUPER: return Key::SuperLeft;
    case GLFW_KEY_RIGHT_SUPER: return Key::SuperRight;
    case GLFW_KEY_CAPS_LOCK: return Key::CapsLock;
    case GLFW_KEY_NUM_LOCK: return Key::NumLock;
    case GLFW_KEY_SCROLL_LOCK: return Key::ScrollLock;
    case GLFW_KEY_PRINT_SCREEN: return Key::PrintScreen;
    case GLFW_KEY_PAUSE: return Key::Pause;
    case GLFW_KEY_MENU: return Key::Menu;
    // Callers take nothing as "no shortcut can match" and pass over the press.
    default: return std::nullopt;
  }
}

// Left and right modifiers share one bit in GLFW. Lock and Super bits are dropped, so Super+Ctrl+S
// compares equal to Ctrl+S.
Mods mods_from_glfw(int m) {
  Mods out;
  out.shift = (m & GLFW_MOD_SHIFT) != 0;
  out.ctrl = (m & GLFW_MOD_CONTROL) != 0;
  out.alt = (m & GLFW_MOD_ALT) != 0;
  return out;
}

}  // namespace prefs
