// One keyboard event of a frame, apart from the window host: the shell matches
// its bindings on these without the window, GLFW or the toolkit.
#pragma once
#include <cstdint>
#include <string>

namespace gui::window {

// One keyboard event of this frame, in arrival order. Keys are GLFW key codes and
// modifier bits; the shell maps them onto its own key names.
struct KeyEvent {
  enum Kind : uint8_t {
    Press, Repeat, Release,
    Text,                 // a typed character (`codepoint`)
    Copy, Cut, Paste,     // the clipboard shortcuts; Paste carries the clipboard `text`
  };
  Kind kind = Press;
  int key = -1;
  int scancode = 0;
  int mods = 0;
  uint32_t codepoint = 0;
  std::string text;
  bool consumed = false;
};

}  // namespace gui::window
