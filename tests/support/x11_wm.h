// The least of a window manager for tests under Xvfb: it says it supports the
// window states "above" (always on top), so GLFW asks for them, and carries out
// those requests on the windows' state property when pumped. Make it before GLFW
// starts (GLFW looks for a manager once, when it starts).
#pragma once
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <vector>

namespace x11_wm {

class Fake {
 public:
  Fake() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    root_ = DefaultRootWindow(dpy_);
    check_ = XCreateSimpleWindow(dpy_, root_, 0, 0, 1, 1, 0, 0, 0);
    check_atom_ = atom("_NET_SUPPORTING_WM_CHECK");
    supported_atom_ = atom("_NET_SUPPORTED");
    state_ = atom("_NET_WM_STATE");
    above_ = atom("_NET_WM_STATE_ABOVE");
    for (Window w : {root_, check_})
      XChangeProperty(dpy_, w, check_atom_, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&check_), 1);
    const Atom supported[] = {state_, above_};
    XChangeProperty(dpy_, root_, supported_atom_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(supported), 2);
    // Requests are sent to the root window for the manager.
    XSelectInput(dpy_, root_, SubstructureNotifyMask);
    XSync(dpy_, False);
  }
  ~Fake() {
    if (!dpy_) return;
    XDeleteProperty(dpy_, root_, check_atom_);
    XDeleteProperty(dpy_, root_, supported_atom_);
    XDestroyWindow(dpy_, check_);
    XCloseDisplay(dpy_);
  }
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;

  Display* display() const { return dpy_; }
  Atom atom(const char* name) const { return XInternAtom(dpy_, name, False); }

  // Carries out the state requests that have arrived.
  void pump() {
    XSync(dpy_, False);
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type != ClientMessage || e.xclient.message_type != state_) continue;
      const Window w = e.xclient.window;
      std::vector<Atom> s = states(w);
      const long action = e.xclient.data.l[0];  // 0 remove, 1 add, 2 toggle
      for (int k = 1; k <= 2; ++k) {
        const Atom a = Atom(e.xclient.data.l[k]);
        if (!a) continue;
        const bool has = std::find(s.begin(), s.end(), a) != s.end();
        if (has && (action == 0 || action == 2)) std::erase(s, a);
        if (!has && (action == 1 || action == 2)) s.push_back(a);
      }
      XChangeProperty(dpy_, w, state_, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
    }
    XSync(dpy_, False);
  }

  // The window's states as listed on it.
  std::vector<Atom> states(Window w) const {
    std::vector<Atom> out;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, state_, 0, 64, False, XA_ATOM, &type, &format, &n, &left, &data) ==
            Success &&
        data && format == 32) {
      const Atom* a = reinterpret_cast<const Atom*>(data);
      out.assign(a, a + n);
    }
    if (data) XFree(data);
    return out;
  }
  bool above(Window w) const {
    const std::vector<Atom> s = states(w);
    return std::find(s.begin(), s.end(), above_) != s.end();
  }

  // What the window asks of the manager as its smallest size; {0, 0} when nothing.
  std::pair<int, int> min_size(Window w) const {
    XSizeHints h{};
    long supplied = 0;
    if (!XGetWMNormalHints(dpy_, w, &h, &supplied) || !(h.flags & PMinSize)) return {0, 0};
    return {h.min_width, h.min_height};
  }

  // The close button of the window's title bar, as a manager sends it.
  void press_close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("WM_PROTOCOLS");
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(atom("WM_DELETE_WINDOW"));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &e);
    XSync(dpy_, False);
  }

  // A key pressed and released over the window, as the keyboard sends it.
  void tap(Window w, KeySym sym) {
    for (int type : {KeyPress, KeyRelease}) {
      time_ += 100;  // GLFW takes a press at an unchanged time for a repeat
      XEvent e{};
      e.xkey.type = type;
      e.xkey.display = dpy_;
      e.xkey.window = w;
      e.xkey.root = root_;
      e.xkey.time = time_;
      e.xkey.same_screen = True;
      e.xkey.keycode = XKeysymToKeycode(dpy_, sym);
      XSendEvent(dpy_, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
      XSync(dpy_, False);
    }
  }

 private:
  Display* dpy_ = nullptr;
  Window root_ = 0, check_ = 0;
  Time time_ = 1000;
  Atom check_atom_ = 0, supported_atom_ = 0, state_ = 0, above_ = 0;
};

}  // namespace x11_wm

// Xlib's macros that clash with names of the program and of the test framework.
#undef Status
#undef Bool
#undef None
