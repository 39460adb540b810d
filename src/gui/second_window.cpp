/*
 * Opens, feeds, draws and tears down an extra window that lives inside the host's frame.
 * open_second() builds the GLFW window, the toolkit context and the back ends; the GLFW callbacks
 * then find the Impl through the window's user pointer. Input events switch to this window's
 * context and restart Settle, while keys and close requests wait in the Impl for the caller.
 * frame() draws with this window's contexts current, passes the captures to present() and asks the
 * host for another frame while Settle still owes one.
 */
#include "gui/second_window.h"

#include <algorithm>
#include <cmath>

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_internal.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "gui/glfw_setup.h"
#include "gui/settle.h"
#include "gui/texture.h"

namespace gui::window {

struct Second::Impl {
  Host* host = nullptr;
  GLFWwindow* win = nullptr;
  ImGuiContext* ctx = nullptr;
  // Set as each back end starts, so shutdown() undoes just those that did, even when open_second()
  // fails halfway.
  bool glfw_up = false, gl_up = false;
  bool close_pending = false;
  Settle settle;  // frames owed to input, as the host keeps for its own
  std::string title;
  bool floating = false;
  std::vector<std::function<void(ImagePtr)>> captures;
  std::vector<KeyEvent> keys;
};

namespace {

Second::Impl* impl_of(GLFWwindow* w) { return static_cast<Second::Impl*>(glfwGetWindowUserPointer(w)); }

// The toolkit's callbacks act on the current context, and events of every window
// arrive while the host's context is current: switch to this window's first.
struct InContext {
  ImGuiContext* prev;
  explicit InContext(Second::Impl* d) : prev(ImGui::GetCurrentContext()) { ImGui::SetCurrentContext(d->ctx); }
  ~InContext() { ImGui::SetCurrentContext(prev); }
};

// Runs f on this window's context and restarts the settle run, so even an event with an empty f
// gets frames. A window without an Impl or context drops the event.
template <class F>
void with(GLFWwindow* w, F&& f) {
  Second::Impl* d = impl_of(w);
  if (!d || !d->ctx) return;
  InContext in(d);
  d->settle.input();
  f();
}

void on_key(GLFWwindow* w, int k, int s, int a, int m) {
  with(w, [&] { ImGui_ImplGlfw_KeyCallback(w, k, s, a, m); });
  // Recorded whether or not the toolkit uses the key. frame() clears the list after its body has
  // seen it, so a press and release between two frames both arrive.
  if (Second::Impl* d = impl_of(w)) {
    KeyEvent e;
    e.key = k;
    e.scancode = s;
    e.mods = m;
    e.kind = a == GLFW_PRESS ? KeyEvent::Press : a == GLFW_REPEAT ? KeyEvent::Repeat : KeyEvent::Release;
    d->keys.push_back(e);
  }
}
void on_char(GLFWwindow* w, unsigned c) {
  with(w, [&] { ImGui_ImplGlfw_CharCallback(w, c); });
}
void on_mouse_button(GLFWwindow* w, int b, int a, int m) {
  with(w, [&] { ImGui_ImplGlfw_MouseButtonCallback(w, b, a, m); });
}
void on_scroll(GLFWwindow* w, double x, double y) {
  with(w, [&] { ImGui_ImplGlfw_ScrollCallback(w, x, y); });
}
void on_cursor_enter(GLFWwindow* w, int e) {
  with(w, [&] { ImGui_ImplGlfw_CursorEnterCallback(w, e); });
}
void on_focus(GLFWwindow* w, int f) {
  with(w, [&] { ImGui_ImplGlfw_WindowFocusCallback(w, f); });
}
// The position is not forwarded: to_points() sets the pointer in points each frame, so the event
// only has to wake the window.
void on_cursor_pos(GLFWwindow* w, double, double) { with(w, [] {}); }
void on_size(GLFWwindow* w, int, int) { with(w, [] {}); }
void on_refresh(GLFWwindow* w) { with(w, [] {}); }
void on_close(GLFWwindow* w) {
  if (Second::Impl* d = impl_of(w)) {
    d->close_pending = true;
    d->settle.input();
  }
  // GLFW's flag is taken back, so the window stays open until its owner reads take_close() and
  // destroys the Second.
  glfwSetWindowShouldClose(w, GLFW_FALSE);
}

// Makes the window's contexts current for the scope and restores the host's.
struct Current {
  ImGuiContext* prev_ctx;
  GLFWwindow* prev_gl;
  explicit Current(Second::Impl& d) : prev_ctx(ImGui::GetCurrentContext()), prev_gl(glfwGetCurrentContext()) {
    ImGui::SetCurrentContext(d.ctx);
    glfwMakeContextCurrent(d.win);
  }
  ~Current() {
    glfwMakeContextCurrent(prev_gl);
    ImGui::SetCurrentContext(prev_ctx);
  }
};

void shutdown(Second::Impl& d) {
  if (d.ctx) {
    Current cur(d);
    // The back ends go before their context and with it current, because they keep their state in
    // it and free GL objects of this window. They stop in the reverse of the order they started.
    if (d.gl_up) ImGui_ImplOpenGL3_Shutdown();  // its font texture was never its own
    if (d.glfw_up) ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(d.ctx);
    // The destroyed context must not be restored.
    cur.prev_ctx = cur.prev_ctx == d.ctx ? nullptr : cur.prev_ctx;
    d.ctx = nullptr;
  }
  if (d.win) {
    glfwSetWindowUserPointer(d.win, nullptr);
    if (glfwGetCurrentContext() == d.win) glfwMakeContextCurrent(nullptr);
    glfwDestroyWindow(d.win);
    d.win = nullptr;
  }
}

}  // namespace

Second::Second(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Second::~Second() {
  if (impl_) shutdown(*impl_);
}

GLFWwindow* Second::glfw_window() const { return impl_->win; }
ImGuiContext* Second::context() const { return impl_->ctx; }

std::span<const KeyEvent> Second::key_events() const { return impl_->keys; }

bool Second::take_close() { return std::exchange(impl_->close_pending, false); }

void Second::set_title(std::string_view title) {
  if (title == impl_->title) return;
  impl_->title = title;
  glfwSetWindowTitle(impl_->win, impl_->title.c_str());
}

void Second::set_floating(bool on) {
  if (on == impl_->floating) return;
  impl_->floating = on;
  glfwSetWindowAttrib(impl_->win, GLFW_FLOATING, on ? GLFW_TRUE : GLFW_FALSE);
}

void Second::request_capture(std::function<void(ImagePtr)> done) {
  impl_->captures.push_back(std::move(done));
  // Captures are served in frame(), which runs inside a host frame, so an idle host must be woken.
  impl_->host->request_repaint();
}

Result<std::unique_ptr<Second>> open_second(Host& host, const SecondOptions& opt) {
  GLFWwindow* main = host.glfw_window();
  ImGuiContext* main_ctx = host.context();
  if (!main || !main_ctx) return err("no main window");
  auto d = std::make_unique<Second::Impl>();
  d->host = &host;
  d->title = opt.title;
  core_gl_hints();
  d->win = glfwCreateWindow(std::max(opt.width, 1), std::max(opt.height, 1), d->title.c_str(), nullptr, main);
  if (!d->win) return err("cannot open a second window");
  // From here on a failed step destroys second, and shutdown() frees whatever exists so far.
  auto second = std::make_unique<Second>(std::move(d));
  Second::Impl& s = second->impl();
  glfwSetWindowUserPointer(s.win, &s);
  float sx = 1, sy = 1;
  glfwGetWindowContentScale(s.win, &sx, &sy);
  // A scale that is NaN, infinite or at most 0.25 counts as 1. With min_width 520, a scale of 1.5
  // gives a limit of 780.
  const float ns = (sx > 0.25f && std::isfinite(sx)) ? sx : 1.f;
  glfwSetWindowSizeLimits(s.win, int(std::lround(opt.min_width * ns)), int(std::lround(opt.min_height * ns)),
                          GLFW_DONT_CARE, GLFW_DONT_CARE);

  ImGuiIO& main_io = main_ctx->IO;
  s.ctx = ImGui::CreateContext(main_io.Fonts);
  // Declared after second, so an early return restores the host's contexts before ~Second() runs.
  Current cur(s);
  glfwSwapInterval(0);  // the host's own swap paces the frame
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  if (!start_toolkit(s.win, {on_key, on_char, on_mouse_button, on_scroll, on_cursor_enter, on_cursor_pos,
                            on_focus, on_size, on_refresh, on_close}))
    return err("cannot start the GUI toolkit");
  s.glfw_up = true;
  if (!ImGui_ImplOpenGL3_Init("#version 330 core")) return err("cannot start OpenGL 3.3 drawing");
  s.gl_up = true;
  // The host's font texture is shared through the GL context: the renderer
  // makes no copy of its own.
  texture::create_renderer_objects();
  return second;
}

void Second::frame(const std::function<void()>& body, const std::function<void(ImDrawData*)>& drawn) {
  Impl& d = *impl_;
  ImGuiContext* main_ctx = d.host->context();
  ImGuiIO& main_io = main_ctx->IO;
  const float ppp = d.host->pixels_per_point();
  Current cur(d);
  ImGuiIO& io = ImGui::GetIO();
  // The same fonts, scale and style as the host's.
  io.FontGlobalScale = main_io.FontGlobalScale;
  io.FontDefault = main_io.FontDefault;
  ImGui::GetStyle() = main_ctx->Style;

  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  // Must come after the back end's NewFrame, which writes the display size in window units, and
  // before ImGui::NewFrame(), which reads it.
  const auto [fw, fh] = to_points(d.win, ppp);
  ImGui::NewFrame();
  if (body) body();
  ImGui::Render();
  if (drawn) drawn(ImGui::GetDrawData());
  // Hashed after drawn has run, so changes it makes to the draw data count as movement.
  d.settle.frame_built(ImGui::GetDrawData());

  present(d.win, fw, fh, d.captures);
  d.keys.clear();
  if (d.settle.pending()) d.host->request_repaint();
}

}  // namespace gui::window
