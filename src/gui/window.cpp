#include "gui/window.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <unordered_set>

#include <dlfcn.h>
#include <link.h>

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include "gui/cursor.h"
#include "gui/fonts.h"
#include "gui/glfw_setup.h"
#include "gui/second_window.h"
#include "gui/settle.h"
#include "gui/texture.h"
#include "platform/startup_trace.h"
#include "platform/wake.h"

// From GLFW's native interface, whose header wants the XRandR headers; an X
// window id is an unsigned long.
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);

namespace gui::window {

using Clock = std::chrono::steady_clock;

struct Host::Impl {
  GLFWwindow* win = nullptr;
  ImGuiContext* ctx = nullptr;
  bool glfw_up = false;
  bool gl_up = false;
  bool imgui_glfw_up = false;

  uint64_t frame = 0;
  std::vector<KeyEvent> keys;
  std::vector<std::string> drops;
  std::unordered_set<int> swallowed;  // consumed keys hidden from the toolkit until released
  std::array<bool, 5> held_buttons{};  // pointer buttons hidden from the toolkit until released

  bool close_now = false;      // this frame's close request
  bool close_pending = false;  // asked for, seen next frame
  bool close_cancelled = false;
  bool closed = false;

  bool repaint_now = false;
  bool continuous = false;
  std::optional<Clock::time_point> repaint_at;
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  Settle settle;  // frames owed to input

  std::string title;
  float zoom = 1;
  float fonts_ppp = 0;  // pixels per point the atlas was built for
  ImTextureID font_tex = nullptr;
  std::unique_ptr<ImFontAtlas> atlas;  // the context's fonts; outlives the context
  std::vector<std::function<void(ImagePtr)>> captures;
  bool draw_every_frame = true;
  bool shown_once = false;  // the first frame has been presented
  std::vector<std::pair<std::string, std::unique_ptr<Second>>> seconds;
  std::unordered_set<std::string> seconds_failed;
  std::optional<std::pair<float, float>> held_pointer;
};

namespace {

std::string g_glfw_error;

void on_glfw_error(int code, const char* desc) {
  g_glfw_error = desc ? desc : "";
  (void)code;
}

// The local X server's socket for DISPLAY (":N" or ":N.S"), or "" for a remote one.
std::string local_x_socket() {
  const char* d = std::getenv("DISPLAY");
  if (!d || d[0] != ':') return {};
  std::string n;
  for (const char* p = d + 1; *p >= '0' && *p <= '9'; ++p) n += *p;
  return n.empty() ? std::string() : "/tmp/.X11-unix/X" + n;
}

// A busy X server can refuse a connection for a moment (its listen queue is full):
// while its socket is there, try again for a few seconds before giving up.
bool init_glfw() {
  if (glfwInit()) return true;
  const std::string sock = local_x_socket();
  if (sock.empty()) return false;
  for (int ms = 50, spent = 0; spent < 8000; spent += ms, ms = std::min(ms * 2, 1000)) {
    std::error_code ec;
    if (!std::filesystem::exists(sock, ec)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    g_glfw_error.clear();
    if (glfwInit()) return true;
  }
  return false;
}

Host::Impl* impl_of(GLFWwindow* w) { return static_cast<Host::Impl*>(glfwGetWindowUserPointer(w)); }

void mark_input(GLFWwindow* w) {
  if (auto* d = impl_of(w)) d->settle.input();
}

void on_key(GLFWwindow* w, int key, int scancode, int action, int mods) {
  ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
  Host::Impl* d = impl_of(w);
  if (!d) return;
  d->settle.input();
  KeyEvent e;
  e.key = key;
  e.scancode = scancode;
  e.mods = mods;
  e.kind = action == GLFW_PRESS ? KeyEvent::Press : action == GLFW_REPEAT ? KeyEvent::Repeat
                                                                          : KeyEvent::Release;
  if (e.kind == KeyEvent::Release) d->swallowed.erase(key);
  d->keys.push_back(e);
  if (e.kind == KeyEvent::Release) return;
  // The clipboard shortcuts, as the toolkits of other systems report them.
  const bool ctrl = mods & GLFW_MOD_CONTROL, shift = mods & GLFW_MOD_SHIFT;
  std::optional<KeyEvent::Kind> clip;
  if (ctrl && !shift && key == GLFW_KEY_C) clip = KeyEvent::Copy;
  else if (ctrl && !shift && key == GLFW_KEY_X) clip = KeyEvent::Cut;
  else if (ctrl && !shift && key == GLFW_KEY_V) clip = KeyEvent::Paste;
  else if (ctrl && !shift && key == GLFW_KEY_INSERT) clip = KeyEvent::Copy;
  else if (shift && !ctrl && key == GLFW_KEY_INSERT) clip = KeyEvent::Paste;
  else if (shift && !ctrl && key == GLFW_KEY_DELETE) clip = KeyEvent::Cut;
  if (clip) {
    KeyEvent c = e;
    c.kind = *clip;
    if (*clip == KeyEvent::Paste) {
      const char* s = glfwGetClipboardString(w);
      c.text = s ? s : "";
    }
    d->keys.push_back(std::move(c));
  }
}

void on_char(GLFWwindow* w, unsigned int cp) {
  ImGui_ImplGlfw_CharCallback(w, cp);
  Host::Impl* d = impl_of(w);
  if (!d) return;
  d->settle.input();
  KeyEvent e;
  e.kind = KeyEvent::Text;
  e.codepoint = cp;
  d->keys.push_back(e);
}

void on_mouse_button(GLFWwindow* w, int b, int a, int m) {
  ImGui_ImplGlfw_MouseButtonCallback(w, b, a, m);
  mark_input(w);
}
void on_scroll(GLFWwindow* w, double x, double y) {
  ImGui_ImplGlfw_ScrollCallback(w, x, y);
  mark_input(w);
}
void on_cursor_enter(GLFWwindow* w, int e) {
  ImGui_ImplGlfw_CursorEnterCallback(w, e);
  mark_input(w);
}
void on_focus(GLFWwindow* w, int f) {
  ImGui_ImplGlfw_WindowFocusCallback(w, f);
  mark_input(w);
}
void on_cursor_pos(GLFWwindow* w, double, double) { mark_input(w); }
void on_size(GLFWwindow* w, int, int) { mark_input(w); }
void on_refresh(GLFWwindow* w) { mark_input(w); }

void on_close(GLFWwindow* w) {
  Host::Impl* d = impl_of(w);
  if (!d) return;
  d->close_pending = true;
  d->settle.input();
}

void on_drop(GLFWwindow* w, int count, const char** paths) {
  Host::Impl* d = impl_of(w);
  if (!d) return;
  for (int i = 0; i < count; ++i)
    if (paths[i]) d->drops.emplace_back(paths[i]);
  d->settle.input();
}

// Pins the loaded OpenGL driver modules: they would otherwise be unloaded when the
// display closes, and later windows load them again, while reports written at exit
// (leak checks, crash traces) lose the names of their frames.
void pin_gl_driver() {
  std::vector<std::string> libs;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const char* name = info->dlpi_name;
        if (name && (std::strstr(name, "_dri.so") || std::strstr(name, "libGLX_mesa")))
          static_cast<std::vector<std::string>*>(out)->emplace_back(name);
        return 0;
      },
      &libs);
  for (const auto& l : libs) dlopen(l.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

float native_scale(GLFWwindow* w) {
  float sx = 1, sy = 1;
  glfwGetWindowContentScale(w, &sx, &sy);
  return (sx > 0.25f && std::isfinite(sx)) ? sx : 1.f;
}

void rebuild_fonts(Host::Impl& d, float ppp) {
  Status st = fonts::install(ppp);
  if (!st) std::fprintf(stderr, "%s\n", st.error().c_str());
  if (d.gl_up) d.font_tex = texture::upload_fonts(*ImGui::GetIO().Fonts, d.font_tex);
  d.fonts_ppp = ppp;
}

void shutdown(Host::Impl& d) {
  d.seconds.clear();  // they share this window's contexts
  if (d.ctx) {
    ImGui::SetCurrentContext(d.ctx);
    if (d.gl_up) {
      texture::release(d.font_tex);
      d.font_tex = nullptr;
      ImGui_ImplOpenGL3_Shutdown();
    }
    if (d.imgui_glfw_up) ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(d.ctx);
    d.ctx = nullptr;
  }
  d.gl_up = d.imgui_glfw_up = false;
  if (d.win) {
    glfwSetWindowUserPointer(d.win, nullptr);
    glfwDestroyWindow(d.win);
    d.win = nullptr;
  }
  if (d.glfw_up) glfwTerminate();
  d.glfw_up = false;
}

}  // namespace

ImagePtr read_pixels(int w, int h) {
  auto img = std::make_shared<Image>();
  if (w <= 0 || h <= 0) return img;
  img->width = uint32_t(w);
  img->height = uint32_t(h);
  std::vector<uint8_t> raw(size_t(w) * size_t(h) * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
  img->rgba.resize(raw.size());
  const size_t row = size_t(w) * 4;
  // OpenGL rows start at the bottom; the window is opaque whatever the buffer's alpha.
  for (int y = 0; y < h; ++y) {
    uint8_t* dst = img->rgba.data() + size_t(y) * row;
    std::copy_n(raw.data() + size_t(h - 1 - y) * row, row, dst);
    for (size_t x = 3; x < row; x += 4) dst[x] = 255;
  }
  return img;
}

std::pair<int, int> to_points(GLFWwindow* w, float ppp) {
  ImGuiIO& io = ImGui::GetIO();
  // Work in points: the renderer scales everything up by pixels per point.
  int fw = 0, fh = 0, ww = 0, wh = 0;
  glfwGetFramebufferSize(w, &fw, &fh);
  glfwGetWindowSize(w, &ww, &wh);
  io.DisplaySize = ImVec2(float(fw) / ppp, float(fh) / ppp);
  io.DisplayFramebufferScale = ImVec2(ppp, ppp);
  if (io.MousePos.x > -1e30f && ww > 0 && wh > 0) {
    io.MousePos.x *= float(fw) / float(ww) / ppp;
    io.MousePos.y *= float(fh) / float(wh) / ppp;
  }
  return {fw, fh};
}

void present(GLFWwindow* w, int fw, int fh, std::vector<std::function<void(ImagePtr)>>& pending) {
  glViewport(0, 0, fw, fh);
  glClearColor(0.f, 0.f, 0.f, 1.f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  std::vector<std::function<void(ImagePtr)>> captures;
  captures.swap(pending);
  ImagePtr shot;
  if (!captures.empty()) shot = read_pixels(fw, fh);
  glfwSwapBuffers(w);
  for (auto& cb : captures)
    if (cb) cb(shot);
}

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Host::~Host() {
  // No thread may post to a window on its way out.
  if (impl_) platform::wake::set({});
  if (impl_) shutdown(*impl_);
}

uint64_t Host::frame() const { return impl_->frame; }
void Host::request_repaint() { impl_->repaint_now = true; }
void Host::request_repaint_after(double secs) {
  if (!(secs > 0)) {
    impl_->repaint_now = true;
    return;
  }
  const auto at = impl_->clock() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(std::min(secs, 1e6)));
  if (!impl_->repaint_at || at < *impl_->repaint_at) impl_->repaint_at = at;
}
void Host::set_continuous(bool on) { impl_->continuous = on; }

std::span<KeyEvent> Host::key_events() { return impl_->keys; }

void Host::consume(size_t i) {
  auto& keys = impl_->keys;
  if (i >= keys.size() || keys[i].consumed) return;
  KeyEvent& e = keys[i];
  e.consumed = true;
  ImGuiIO& io = ImGui::GetIO();
  auto hide_key = [&](int key) {
    if (key < 0 || key >= int(IM_ARRAYSIZE(io.KeysDown))) return;
    impl_->swallowed.insert(key);
    io.KeysDown[key] = false;
    io.KeysDownDuration[key] = -1.f;
  };
  auto drop_char = [&](uint32_t cp) {
    auto& q = io.InputQueueCharacters;
    for (int k = 0; k < q.Size; ++k)
      if (q[k] == ImWchar(cp)) {
        q.erase(q.Data + k);
        break;
      }
  };
  switch (e.kind) {
    case KeyEvent::Press:
    case KeyEvent::Repeat:
    case KeyEvent::Copy:
    case KeyEvent::Cut:
    case KeyEvent::Paste:
      hide_key(e.key);
      // The characters this key press typed go with it.
      for (size_t j = i + 1; j < keys.size(); ++j) {
        if (keys[j].kind == KeyEvent::Copy || keys[j].kind == KeyEvent::Cut ||
            keys[j].kind == KeyEvent::Paste) {
          if (keys[j].key == e.key) keys[j].consumed = true;
          continue;
        }
        if (keys[j].kind != KeyEvent::Text) break;
        if (!keys[j].consumed) drop_char(keys[j].codepoint);
        keys[j].consumed = true;
      }
      break;
    case KeyEvent::Text:
      drop_char(e.codepoint);
      break;
    case KeyEvent::Release:
      break;
  }
}

const std::vector<std::string>& Host::dropped_files() const { return impl_->drops; }
bool Host::close_requested() const { return impl_->close_now; }
void Host::cancel_close() {
  impl_->close_cancelled = true;
  if (impl_->win) glfwSetWindowShouldClose(impl_->win, GLFW_FALSE);
}
void Host::request_close() {
  impl_->close_pending = true;
  impl_->repaint_now = true;
}

void Host::set_title(std::string_view title) {
  if (title == impl_->title) return;
  impl_->title = title;
  if (impl_->win) glfwSetWindowTitle(impl_->win, impl_->title.c_str());
}

std::string Host::clipboard_text() const {
  const char* s = impl_->win ? glfwGetClipboardString(impl_->win) : nullptr;
  return s ? s : "";
}
void Host::set_clipboard_text(std::string_view text) {
  if (impl_->win) glfwSetClipboardString(impl_->win, std::string(text).c_str());
}

void Host::request_capture(std::function<void(ImagePtr)> done) {
  impl_->captures.push_back(std::move(done));
  impl_->repaint_now = true;
}

void Host::set_zoom(float z) {
  if (!(z > 0.25f) || !std::isfinite(z)) return;
  impl_->zoom = std::min(z, 5.f);
  impl_->repaint_now = true;
}
float Host::zoom() const { return impl_->zoom; }
float Host::pixels_per_point() const {
  return (impl_->win ? native_scale(impl_->win) : 1.f) * impl_->zoom;
}
GLFWwindow* Host::glfw_window() const { return impl_->win; }
ImGuiContext* Host::context() const { return impl_->ctx; }

Second* Host::find_second(const std::string& id) const {
  for (const auto& [k, w] : impl_->seconds)
    if (k == id) return w.get();
  return nullptr;
}

Second* Host::second(const std::string& id, const SecondOptions& opt) {
  if (Second* w = find_second(id)) return w;
  if (impl_->seconds_failed.count(id)) return nullptr;
  auto made = open_second(*this, opt);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    impl_->seconds_failed.insert(id);
    return nullptr;
  }
  impl_->seconds.emplace_back(id, std::move(*made));
  return impl_->seconds.back().second.get();
}

void Host::close_second(const std::string& id) {
  std::erase_if(impl_->seconds, [&](const auto& p) { return p.first == id; });
}
std::optional<std::pair<float, float>> Host::pointer() const {
  if (!impl_->ctx) return std::nullopt;
  const ImVec2 p = ImGui::GetIO().MousePos;
  if (p.x <= -1e30f || p.y <= -1e30f) return std::nullopt;
  return std::pair{p.x, p.y};
}
bool Host::pointer_down() const { return impl_->ctx && ImGui::GetIO().MouseDown[0]; }
void Host::hold_buttons() {
  if (!impl_->ctx) return;
  ImGuiIO& io = ImGui::GetIO();
  static_assert(sizeof(Impl::held_buttons) == sizeof(ImGuiIO::MouseDown));
  for (size_t b = 0; b < impl_->held_buttons.size(); ++b) {
    if (io.MouseDown[b]) impl_->held_buttons[b] = true;
    // Nothing of this frame's press or release is left for the widgets.
    io.MouseDown[b] = io.MouseClicked[b] = io.MouseDoubleClicked[b] = io.MouseReleased[b] = false;
    io.MouseClickedCount[b] = io.MouseClickedLastCount[b] = 0;
    io.MouseDownDuration[b] = io.MouseDownDurationPrev[b] = -1.0f;
    // Nor is it the first half of a double click.
    io.MouseClickedTime[b] = -std::numeric_limits<double>::max();
  }
}
void Host::hold_pointer(std::optional<std::pair<float, float>> p) { impl_->held_pointer = p; }

std::string Host::x11_id() const {
  const unsigned long w = impl_->win ? glfwGetX11Window(impl_->win) : 0;
  if (w == 0) return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", w);
  return buf;
}

Result<std::unique_ptr<Host>> open(const Options& opt) {
  auto d = std::make_unique<Host::Impl>();
  if (opt.clock) d->clock = opt.clock;
  g_glfw_error.clear();
  glfwSetErrorCallback(on_glfw_error);
  if (!init_glfw()) {
    return errf("cannot open the window: {}",
                g_glfw_error.empty() ? "no display" : g_glfw_error);
  }
  d->glfw_up = true;
  platform::startup_trace::mark("glfw up");
  auto host = std::make_unique<Host>(std::move(d));
  Host::Impl& h = host->impl();

  // Baking the fonts takes about as long as making the drawing context: do both at once,
  // for the scale the window will most likely have.
  const float zoom = (opt.zoom > 0.25f && std::isfinite(opt.zoom)) ? std::min(opt.zoom, 5.f) : 1.f;
  float guess = 1;
  if (GLFWmonitor* m = glfwGetPrimaryMonitor()) {
    float sx = 1, sy = 1;
    glfwGetMonitorContentScale(m, &sx, &sy);
    if (sx > 0.25f && std::isfinite(sx)) guess = sx;
  }
  const float guess_ppp = guess * zoom;
  h.atlas = std::make_unique<ImFontAtlas>();
  Status baked;
  // Only the sizes the first frame draws: the others are baked after it is shown.
  std::thread baker([&] { baked = fonts::build(*h.atlas, guess_ppp, 0, true); });
  struct Join {
    std::thread& t;
    ~Join() { if (t.joinable()) t.join(); }
  } join{baker};
  std::optional<Image> icon = opt.icon;
  std::thread painter;
  if (opt.make_icon) painter = std::thread([&] { icon = opt.make_icon(); });
  Join join_painter{painter};

  core_gl_hints();
  glfwWindowHint(GLFW_VISIBLE, opt.visible ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUSED, opt.focus ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, opt.focus ? GLFW_TRUE : GLFW_FALSE);
  // The desktop entry's StartupWMClass: docks and task bars match the window to it.
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "quillon");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "quillon");
  h.title = opt.title;
  h.win = glfwCreateWindow(std::max(opt.width, 1), std::max(opt.height, 1), h.title.c_str(),
                           nullptr, nullptr);
  if (!h.win) {
    return errf("cannot open the window: {}",
                g_glfw_error.empty() ? "no OpenGL 3.3 context" : g_glfw_error);
  }
  platform::startup_trace::mark("window made");
  glfwSetWindowUserPointer(h.win, &h);
  const float ns = native_scale(h.win);
  if (opt.min_width > 0 && opt.min_height > 0)
    glfwSetWindowSizeLimits(h.win, int(std::lround(opt.min_width * ns)),
                            int(std::lround(opt.min_height * ns)), GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
  glfwMakeContextCurrent(h.win);
  platform::startup_trace::mark("context current");
  pin_gl_driver();
  glfwSwapInterval(opt.vsync ? 1 : 0);
  h.draw_every_frame = opt.draw_every_frame;

  baker.join();
  platform::startup_trace::mark("fonts baked");
  IMGUI_CHECKVERSION();
  h.ctx = ImGui::CreateContext(h.atlas.get());
  ImGui::SetCurrentContext(h.ctx);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // no layout file in the working folder
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();

  // Our callbacks forward to the toolkit's and keep the ordered event list.
  if (!start_toolkit(h.win, {on_key, on_char, on_mouse_button, on_scroll, on_cursor_enter, on_cursor_pos,
                            on_focus, on_size, on_refresh, on_close}))
    return err("cannot start the GUI toolkit");
  h.imgui_glfw_up = true;
  if (opt.drop_files) glfwSetDropCallback(h.win, on_drop);

  if (!ImGui_ImplOpenGL3_Init("#version 330 core")) return err("cannot start OpenGL 3.3 drawing");
  h.gl_up = true;
  platform::startup_trace::mark("renderer up");
  h.zoom = zoom;
  texture::create_renderer_objects();
  if (std::fabs(ns * zoom - guess_ppp) < 1e-4f) {
    if (!baked) std::fprintf(stderr, "%s\n", baked.error().c_str());
    fonts::adopt(guess_ppp);
    h.fonts_ppp = guess_ppp;
    h.font_tex = texture::upload_fonts(*h.atlas, nullptr);
  } else {
    rebuild_fonts(h, ns * zoom);
  }
  platform::startup_trace::mark("renderer objects");
  if (painter.joinable()) painter.join();
  if (icon && icon->width && icon->height && icon->rgba.size() == size_t(icon->width) * icon->height * 4) {
    GLFWimage img{int(icon->width), int(icon->height), const_cast<unsigned char*>(icon->rgba.data())};
    glfwSetWindowIcon(h.win, 1, &img);
  }
  // Work finishing on other threads ends the loop's wait for events.
  platform::wake::set([] { glfwPostEmptyEvent(); });
  return host;
}

bool run_frame(Host& host, const App& app) {
  Host::Impl& d = host.impl();
  if (d.closed) return false;
  ImGui::SetCurrentContext(d.ctx);
  glfwMakeContextCurrent(d.win);
  glfwPollEvents();

  d.close_now = d.close_pending;
  d.close_pending = false;
  d.close_cancelled = false;
  if (d.repaint_at && d.clock() >= *d.repaint_at) d.repaint_at.reset();
  d.repaint_now = false;

  const float ppp = host.pixels_per_point();
  if (std::fabs(ppp - d.fonts_ppp) > 1e-4f) rebuild_fonts(d, ppp);
  // Text of the last frame met glyphs the atlas lacked, or sizes wait for the
  // first frame to be drawn: bake them in now.
  if (d.frame > 0 && fonts::wants_update(*ImGui::GetIO().Fonts) &&
      fonts::update(*ImGui::GetIO().Fonts, d.fonts_ppp)) {
    fonts::adopt(d.fonts_ppp);
    if (d.gl_up) d.font_tex = texture::upload_fonts(*ImGui::GetIO().Fonts, d.font_tex);
  }

  (void)fonts::drew_unbaked();  // what ran between frames is not this frame's
  const bool trace = d.frame == 0;  // the first frame's steps
  if (trace) platform::startup_trace::mark("frame: events polled");
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  const auto [fw, fh] = to_points(d.win, ppp);
  if (d.held_pointer) io.MousePos = ImVec2(d.held_pointer->first, d.held_pointer->second);
  for (int k : d.swallowed)
    if (k >= 0 && k < int(IM_ARRAYSIZE(io.KeysDown))) io.KeysDown[k] = false;
  // A held button stays up for the toolkit until it is let go: no press, no release.
  for (size_t b = 0; b < d.held_buttons.size(); ++b) {
    if (!d.held_buttons[b]) continue;
    if (io.MouseDown[b])
      io.MouseDown[b] = false;
    else
      d.held_buttons[b] = false;
  }

  ImGui::NewFrame();
  ++d.frame;
  if (app.logic) app.logic(host);
  if (trace) platform::startup_trace::mark("frame: logic");
  if (app.ui) app.ui(host);
  gui::cursor::apply(d.win);
  if (trace) platform::startup_trace::mark("frame: ui");
  ImGui::Render();
  if (app.drawn) app.drawn(host, ImGui::GetDrawData());
  d.settle.frame_built(ImGui::GetDrawData());
  if (trace) platform::startup_trace::mark("frame: rendered");

  // A frame that drew a size not baked yet is drawn again once it is.
  const bool stand_in = fonts::drew_unbaked();
  if (stand_in) {
    d.repaint_now = true;
  } else if (d.draw_every_frame || !d.captures.empty() || !d.shown_once) {
    present(d.win, fw, fh, d.captures);
    if (!d.shown_once && app.shown) app.shown(host);
    d.shown_once = true;
  }
  // A frame asked to be marked is marked once it is shown.
  if ((!stand_in && platform::startup_trace::take_frame_mark()) || trace)
    platform::startup_trace::mark(stand_in ? "frame: not shown (a size not baked yet)" : "frame: presented");

  // New glyphs show in the next frame, which must come even without an event.
  if (fonts::wants_update(*ImGui::GetIO().Fonts)) d.repaint_now = true;
  // This frame's events are spent; new ones gather for the next frame.
  d.keys.clear();
  d.drops.clear();
  if (d.close_now && !d.close_cancelled) {
    d.closed = true;
    return false;
  }
  d.close_now = false;
  glfwSetWindowShouldClose(d.win, GLFW_FALSE);
  return true;
}

double wait_seconds(Host& host) {
  Host::Impl& d = host.impl();
  if (d.closed || d.continuous || d.repaint_now || d.settle.pending() || d.close_pending ||
      !d.captures.empty())
    return 0;
  if (d.repaint_at) return std::max(0.0, std::chrono::duration<double>(*d.repaint_at - d.clock()).count());
  return std::numeric_limits<double>::infinity();
}

void wait(Host& host) {
  const double secs = wait_seconds(host);
  if (std::isinf(secs)) glfwWaitEvents();
  else if (secs > 0) glfwWaitEventsTimeout(secs);
}

void wake() { platform::wake::now(); }

Status run(const Options& opt, const std::function<App(Host&)>& create) {
  auto host = open(opt);
  if (!host) return host.take_err();
  App app = create ? create(**host) : App{};
  // Frames that are not drawn take no time: they keep the pace of a display's
  // refresh, so work started by the first frames has the time it would have.
  const auto period = std::chrono::microseconds(16667);
  auto next = std::chrono::steady_clock::now();
  while (run_frame(**host, app)) {
    if (!opt.draw_every_frame) {
      next = std::max(next + period, std::chrono::steady_clock::now());
      std::this_thread::sleep_until(next);
    }
    wait(**host);
  }
  if (app.closing) app.closing(**host);
  return {};
}

}  // namespace gui::window
