// Pointer buttons sent to the program's window as the X server delivers them, for
// tests that drive the window host's own event loop. Include it after the
// program's headers: Xlib's macros (None, Status) would rename their words.
#pragma once
#include <imgui.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "gui/window.h"

#include <X11/Xlib.h>

extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);
extern "C" Display* glfwGetX11Display(void);

namespace xpointer {

// A press or a release of the first button at `p` (points from the window's
// corner), queued for the window's next round of events.
inline void button(gui::window::Host& host, bool press, ImVec2 p) {
  Display* dpy = glfwGetX11Display();
  const ::Window w = glfwGetX11Window(host.glfw_window());
  const float ppp = host.pixels_per_point();
  XEvent e{};
  e.xbutton.type = press ? ButtonPress : ButtonRelease;
  e.xbutton.display = dpy;
  e.xbutton.window = w;
  e.xbutton.root = DefaultRootWindow(dpy);
  e.xbutton.x = int(p.x * ppp);
  e.xbutton.y = int(p.y * ppp);
  e.xbutton.button = Button1;
  e.xbutton.same_screen = True;
  XSendEvent(dpy, w, True, press ? ButtonPressMask : ButtonReleaseMask, &e);
  XSync(dpy, False);
}

// A tap: the press and the release together, handled in one round of events, as
// a touchpad's tap or a scripted click arrives.
inline void tap(gui::window::Host& host, ImVec2 p) {
  button(host, true, p);
  button(host, false, p);
}

}  // namespace xpointer
