// What the program's window and its second windows set up alike on GLFW: the
// OpenGL context they ask for and the event callbacks put in front of the
// toolkit's. The window host's own header; no other library includes it.
#pragma once
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace gui::window {

// From GLFW's defaults, the hints for an OpenGL 3.3 core context scaled to the
// monitor; a caller adds its own after these.
void core_gl_hints();

// A window's event callbacks: each hands the event to the toolkit and keeps
// what the window's own lists need.
struct Callbacks {
  GLFWkeyfun key;
  GLFWcharfun chr;
  GLFWmousebuttonfun mouse_button;
  GLFWscrollfun scroll;
  GLFWcursorenterfun cursor_enter;
  GLFWcursorposfun cursor_pos;
  GLFWwindowfocusfun focus;
  GLFWwindowsizefun size;
  GLFWwindowrefreshfun refresh;
  GLFWwindowclosefun close;
};

// Starts the toolkit's GLFW side on `w` without its own callbacks, then sets
// `cb`. False, with nothing set, when the toolkit does not start.
bool start_toolkit(GLFWwindow* w, const Callbacks& cb);

}  // namespace gui::window
