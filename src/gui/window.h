// The one main window: GLFW with an OpenGL 3.3 core context and Dear ImGui.
// The host drives frames (logic, then ui), schedules repaints, turns the window's
// close button into a cancellable request, and collects this frame's key events,
// dropped files and window captures.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/key_event.h"
#include "platform/result.h"

struct GLFWwindow;
struct ImDrawData;
struct ImGuiContext;

namespace gui::window {

// 8-bit RGBA pixels, straight alpha, top row first.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};
using ImagePtr = std::shared_ptr<const Image>;

// A mutex around an optional image: captures arrive here, the UI thread takes them.
struct ImageSlot {
  void put(ImagePtr img) {
    std::lock_guard lk(mu);
    value = std::move(img);
  }
  ImagePtr take() {
    std::lock_guard lk(mu);
    return std::exchange(value, nullptr);
  }

 private:
  std::mutex mu;
  ImagePtr value;
};

struct Options {
  std::string title = "Quillon";
  int width = 1320;  // inner size in points
  int height = 820;
  int min_width = 900;
  int min_height = 560;
  std::optional<Image> icon;  // square RGBA image, e.g. 256 x 256
  // Paints the icon instead, on a thread of its own while the window and its
  // drawing context are made; the icon is set before the first frame.
  std::function<Image()> make_icon;
  bool drop_files = true;
  bool focus = true;    // false: shown without taking the keyboard focus
  bool visible = true;
  bool vsync = true;
  // false: only frames whose picture is asked for are rasterised. A scripted capture
  // runs its frames for their logic; drawing the unseen ones in software is most of its cost.
  bool draw_every_frame = true;
  float zoom = 1;       // interface zoom (points are zoom x native pixels per point)
  // What delayed repaints are measured with; empty: the steady clock. Tests give their own.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class Host;
class Second;
struct SecondOptions;

// The application's per-frame callbacks, both on the UI thread: logic first.
// `drawn` sees the frame's draw lists after the toolkit has built them and before
// they are rendered.
struct App {
  std::function<void(Host&)> logic;
  std::function<void(Host&)> ui;
  std::function<void(Host&, ImDrawData*)> drawn;
  // Once, when the first frame is on screen.
  std::function<void(Host&)> shown;
  // Once, after the last frame, while the window still stands: what other
  // programs show inside it closes first, before its window goes with ours.
  std::function<void(Host&)> closing;
};

// What the per-frame logic asks of the frame it runs in; the window host is one,
// tests give their own.
struct Frame {
  virtual ~Frame() = default;
  virtual void request_repaint() = 0;
  virtual void request_repaint_after(double secs) = 0;
  virtual bool close_requested() const = 0;
  virtual void cancel_close() = 0;
  virtual void request_close() = 0;
  virtual void request_capture(std::function<void(ImagePtr)> done) = 0;
  virtual float pixels_per_point() const = 0;
  // The latest pointer position in points, when known, and the primary button.
  virtual std::optional<std::pair<float, float>> pointer() const = 0;
  virtual bool pointer_down() const = 0;
  // The window host behind the frame; none in tests.
  virtual Host* host() { return nullptr; }
  // This frame's key events in arrival order (none in tests unless they give some).
  virtual std::span<KeyEvent> key_events() { return {}; }
  // The interface zoom; a change rebuilds the fonts before the next frame.
  virtual void set_zoom(float) {}
  // The pointer buttons down in this frame (pressed in it, or held) are hidden from
  // the toolkit, from this frame until they are released: a click meant for a
  // window that has just gone reaches nothing under it.
  virtual void hold_buttons() {}
};

class Host : public Frame {
 public:
  struct Impl;
  explicit Host(std::unique_ptr<Impl> impl);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Frames run so far; the first frame is 1 (valid inside the callbacks).
  uint64_t frame() const;

  // Repaint scheduling: the loop waits for events unless asked otherwise.
  void request_repaint() override;         // run the next frame at once
  void request_repaint_after(double secs) override;  // at the latest after this delay
  void set_continuous(bool on);            // every frame, until switched off

  // This frame's key events. A handled event should be consumed: the toolkit's
  // widgets then no longer see the key (until it is released) or the character.
  std::span<KeyEvent> key_events() override;
  void consume(size_t index);

  // Paths dropped onto the window since the last frame.
  const std::vector<std::string>& dropped_files() const;

  // True in the frame the user (or request_close) asked to close the window. The
  // window closes after the frame unless cancel_close is called in it.
  bool close_requested() const override;
  void cancel_close() override;
  void request_close() override;  // seen as a close request in the next frame

  void set_title(std::string_view title);  // sent only when it changes

  std::string clipboard_text() const;
  void set_clipboard_text(std::string_view text);

  // Captures the whole window after this frame is drawn; the callback gets the
  // image once it is read back (on the UI thread, after the frame).
  void request_capture(std::function<void(ImagePtr)> done) override;

  // Interface zoom; a change rebuilds the fonts before the next frame.
  void set_zoom(float zoom) override;
  float zoom() const;
  float pixels_per_point() const override;  // native scale x zoom

  std::optional<std::pair<float, float>> pointer() const override;
  bool pointer_down() const override;
  Host* host() override { return this; }
  void hold_buttons() override;
  // Keeps the pointer the toolkit sees at `p` (points), wherever the display's own
  // pointer is; none lets it follow that again. For tests: programs sharing a test
  // display share its one pointer and its focus, and either may go elsewhere.
  void hold_pointer(std::optional<std::pair<float, float>> p);

  GLFWwindow* glfw_window() const;
  ImGuiContext* context() const;

  // Second top-level windows by identifier, made on first use; none when the
  // system cannot make one (not tried again for that identifier). They close with
  // the host.
  Second* second(const std::string& id, const SecondOptions& opt);
  Second* find_second(const std::string& id) const;
  void close_second(const std::string& id);
  // The window's X11 id in hex, for dialogs shown by other programs ("" when none).
  std::string x11_id() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the window with its drawing context and toolkit. Fails with a readable
// message when there is no display or no OpenGL 3.3.
Result<std::unique_ptr<Host>> open(const Options& opt);

// Runs one frame without waiting: events, logic, ui, drawing, captures.
// Returns false once the window has closed (a close request not cancelled).
bool run_frame(Host& host, const App& app);

// Waits as the repaint schedule says (events, a delay, or nothing).
void wait(Host& host);
// How long wait() would block now, in seconds: 0 when it returns at once,
// infinity when only an event ends it.
double wait_seconds(Host& host);

// From any thread: a loop waiting in wait() runs its next frame (results of
// background work arrive this way).
void wake();

// Opens the window, calls `create` once the context exists, then drives frames
// until the window closes.
Status run(const Options& opt, const std::function<App(Host&)>& create);

}  // namespace gui::window
