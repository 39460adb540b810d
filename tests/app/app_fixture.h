// A headless application state for tests: temporary home and XDG folders, the null
// audio device, no update check, panels answered from the test's script; and a
// frame that records what the logic asked.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "base/i18n.h"
#include "platform/audio_io.h"
#include "app/app.h"
#include "gui/window.h"
#include "view/widgets.h"
#include "../support/fixtures.h"

namespace app_fixture {

// Home and XDG folders in `home`, and the null audio device.
inline void use_temp_home(const fixtures::TempDir& home) {
  setenv("HOME", home.path.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  platform::audio_io::use_backend(platform::audio_io::Backend::Null);
  platform::audio_io::set_null(platform::audio_io::null_default());
}

// A null device so slow that it asks for no buffer during a test: what plays goes
// on, and ends only when told, however long the test takes.
inline void hold_audio(QuillonApp& a) {
  auto null = platform::audio_io::null_default();
  null.pace = 0.0001;
  platform::audio_io::set_null(null);
  a.engine.out_stream.reset();
}

// The application as started with `extra` arguments (and the test's clock when
// given); a flag on the command line keeps the start-up update check off the network.
inline std::unique_ptr<QuillonApp> make_app(std::vector<std::string> extra = {}, bool multitrack = false,
                                            std::function<app::Clock::time_point()> clock = {}) {
  app::StartArgs s;
  s.argv = {"quillon", "--test"};
  s.argv.insert(s.argv.end(), extra.begin(), extra.end());
  s.multitrack = multitrack;
  s.clock = std::move(clock);
  return QuillonApp::new_(s, nullptr);
}

// A real window on the test display for tests that run the program's loop: no
// vsync, no focus taken, the program's style.
inline Result<std::unique_ptr<gui::window::Host>> open_window() {
  gui::window::Options o;
  o.vsync = false;
  o.focus = false;
  auto h = gui::window::open(o);
  if (h.ok()) widgets::setup_style(ImGui::GetStyle());
  return h;
}

// The application's frames in a real window: its logic, then its drawing.
inline gui::window::App frames_of(QuillonApp& a) {
  gui::window::App cb;
  cb.logic = [&a](gui::window::Host& f) { a.logic(f); };
  cb.ui = [&a](gui::window::Host& f) { a.ui(f); };
  return cb;
}

// Holds long work at its first fraction until `go`, noting whether it reports
// from a thread other than the test's.
struct HeldWork {
  const std::thread::id test = std::this_thread::get_id();
  std::atomic<bool> go{false}, elsewhere{false};
  std::function<void(double)> hook() {
    return [this](double) {
      if (std::this_thread::get_id() != test) elsewhere = true;
      while (!go) std::this_thread::yield();
    };
  }
};

// Panels answered from the test's script instead of a window.
inline void script_panels(QuillonApp& a) {
  std::destroy_at(&a.asks.panels);
  std::construct_at(&a.asks.panels, platform::panels::Backend::Scripted);
}

// A frame without a window: what the test gives it (a close asked by the user,
// the pointer, this frame's key events) and what the logic asked of it.
struct FakeFrame : gui::window::Frame {
  bool close = false;  // the user asked to close in this frame
  std::optional<std::pair<float, float>> ptr;
  bool down = false;
  std::vector<gui::window::KeyEvent> keys;

  bool cancelled = false;
  bool close_asked = false;  // the logic asked for a close request
  int repaints = 0;
  std::vector<double> after;  // delays of the repaints asked for later
  std::vector<std::function<void(gui::window::ImagePtr)>> captures;
  std::optional<float> zoom;

  void request_repaint() override { ++repaints; }
  void request_repaint_after(double s) override { after.push_back(s); }
  bool close_requested() const override { return close; }
  void cancel_close() override { cancelled = true; }
  void request_close() override { close_asked = true; }
  void request_capture(std::function<void(gui::window::ImagePtr)> done) override {
    captures.push_back(std::move(done));
  }
  float pixels_per_point() const override { return 1.0f; }
  std::optional<std::pair<float, float>> pointer() const override { return ptr; }
  bool pointer_down() const override { return down; }
  std::span<gui::window::KeyEvent> key_events() override { return keys; }
  void set_zoom(float z) override { zoom = z; }
};

struct App : ::testing::Test {
  fixtures::TempDir home;
  std::unique_ptr<QuillonApp> a;
  std::function<app::Clock::time_point()> clock;  // set before SetUp: the app's clock from its start
  void SetUp() override {
    use_temp_home(home);
    a = make_app({}, false, clock);
  }
  void TearDown() override {
    a.reset();
    i18n::LANG = i18n::Lang::En;
  }

  // A document of `chans` channels of `frames` frames, made current.
  editor::Doc& add_doc(std::string name, size_t chans = 2, size_t frames = 4410, uint32_t rate = 44100) {
    audio::Buffer b;
    b.rate = rate;
    for (size_t c = 0; c < chans; ++c) b.chans.push_back(audio::Plane(frames, 0.1f * float(c + 1)));
    a->docs.emplace_back(std::move(name), std::move(b));
    a->cur = a->docs.size() - 1;
    return a->docs.back();
  }
};

// The same in a real window on the test display, its autosave off, driven by
// the window host's own frames.
struct InWindow : App {
  std::unique_ptr<gui::window::Host> host;
  gui::window::App cb;
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    App::SetUp();
    a->prefs.autosave = prefs::Autosave::Off;
    auto h = open_window();
    ASSERT_TRUE(h.ok()) << h.error();
    host = std::move(*h);
    cb = frames_of(*a);
  }
  void TearDown() override {
    a.reset();
    host.reset();
    App::TearDown();
  }
  void frame() { ASSERT_TRUE(gui::window::run_frame(*host, cb)); }
};

// The same with scripted panels and a Music folder of its own.
struct Headless : App {
  void SetUp() override {
    setenv("XDG_MUSIC_DIR", (home / "Music").c_str(), 1);
    App::SetUp();
    script_panels(*a);
  }
  void TearDown() override {
    App::TearDown();
    unsetenv("XDG_MUSIC_DIR");
  }

  // The next panel's answer: a chosen file or folder, or a message box button.
  void choose(std::string path) {
    platform::panels::Answer r;
    r.cancelled = false;
    r.paths = {std::move(path)};
    a->asks.panels.script(std::move(r));
  }
  void press(int button) {
    platform::panels::Answer r;
    r.cancelled = false;
    r.button = button;
    a->asks.panels.script(std::move(r));
  }
  void cancel() { a->asks.panels.script(platform::panels::Answer{}); }
  // Hands the answer of the panel on screen to the application, as a frame does.
  // The panel's answer, and the work it starts (opening, exporting) carried to its end.
  void answer() {
    a->poll_panels();
    a->poll_work(true);
  }
};

}  // namespace app_fixture
