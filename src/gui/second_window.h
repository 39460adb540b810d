// A second top-level window of the window host: its own toolkit context over the
// host's font atlas, its OpenGL context sharing the host's (so textures are shared),
// drawn inside the host's frame and swapped without waiting for the display.
#pragma once
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/window.h"

struct GLFWwindow;
struct ImGuiContext;
struct ImDrawData;

namespace gui::window {

struct SecondOptions {
  std::string title;
  int width = 760;  // inner size in points
  int height = 680;
  int min_width = 520;
  int min_height = 420;
};

class Second {
 public:
  struct Impl;
  explicit Second(std::unique_ptr<Impl> impl);
  ~Second();
  Second(const Second&) = delete;
  Second& operator=(const Second&) = delete;

  // One toolkit frame of this window, run from inside the host's frame: `body`
  // draws with this window's context current, `drawn` sees the draw lists before
  // they are rendered. The host's contexts are current again afterwards.
  void frame(const std::function<void()>& body, const std::function<void(ImDrawData*)>& drawn = {});

  // This frame's key presses, releases and repeats over this window, in arrival
  // order (a quick tap may press and release within one frame).
  std::span<const KeyEvent> key_events() const;
  // True once after the window's close button was pressed.
  bool take_close();
  void set_title(std::string_view title);  // sent only when it changes
  // Always above other windows; applied only when it changes.
  void set_floating(bool on);
  // Captures this window after its next frame (see Host::request_capture).
  void request_capture(std::function<void(ImagePtr)> done);

  GLFWwindow* glfw_window() const;
  ImGuiContext* context() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a second window of `host` (called by Host::second).
Result<std::unique_ptr<Second>> open_second(Host& host, const SecondOptions& opt);

// Shared by the host's windows, with the window's contexts current:
// The current OpenGL framebuffer of `w` x `h` pixels, top row first, opaque.
ImagePtr read_pixels(int w, int h);
// Sets the toolkit's display and pointer in points for the window; its framebuffer
// size in pixels.
std::pair<int, int> to_points(GLFWwindow* w, float pixels_per_point);
// Draws the toolkit's draw data, reads the frame back for the captures waiting in
// `pending` (emptied), swaps, then calls them.
void present(GLFWwindow* w, int fw, int fh, std::vector<std::function<void(ImagePtr)>>& pending);

}  // namespace gui::window
