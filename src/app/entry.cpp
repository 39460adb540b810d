#include "app/entry.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "platform/background.h"
#include "gui/window.h"
#include "platform/startup_trace.h"
#include "app/app.h"
#include "app/main_args.h"
#include "fx/plugin_view.h"
#include "shell/theme.h"
#include "view/widgets_logo.h"

namespace app {

namespace {

constexpr uint32_t ICON_SIZE = 256;

int run_window(const Args& a, std::vector<std::string> argv) {
  gui::window::Options opt;
  opt.title = "Quillon";
  // Painted while the window is made: the first frame does not wait for it.
  opt.make_icon = [] { return gui::window::Image{ICON_SIZE, ICON_SIZE, widgets::app_icon_rgba(ICON_SIZE)}; };
  // A scripted capture neither takes the focus nor waits for the display's refresh.
  opt.focus = !a.screenshot;
  opt.vsync = !a.screenshot;
  opt.draw_every_frame = !a.screenshot;

  std::unique_ptr<QuillonApp> state;
  StartArgs start{std::move(argv), a.screenshot, a.multitrack, {}, {}};
  start.scan = [](std::function<bool()> stopped) {
    plugins::Discovery d = scan_plugins(std::move(stopped));
    platform::startup_trace::mark("plug-ins scanned");
    return d;
  };
  Status st = gui::window::run(opt, [&](gui::window::Host& host) {
    std::optional<float> zoom;
    state = QuillonApp::new_(start, &zoom);
    platform::startup_trace::mark("state made");
    state->script.screenshot_mode = state->script.screenshot.has_value();
    if (zoom) host.set_zoom(*zoom);
    gui::window::App cb;
    // For the start-up benchmark: say when the first frame is on screen.
    const bool note_first = std::getenv("QUILLON_NOTE_FIRST_FRAME") != nullptr;
    cb.logic = [&](gui::window::Host& h) { state->logic(h); };
    if (note_first)
      cb.shown = [](gui::window::Host&) {
        // With the processor time spent so far, every thread counted: a busy
        // machine stretches the wall time, not this.
        auto cpu = [](int who) {
          rusage ru{};
          ::getrusage(who, &ru);
          return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        };
        fmt::print(stderr, "first frame drawn, cpu {:.3f} s, interface thread {:.3f} s\n", cpu(RUSAGE_SELF),
                   cpu(RUSAGE_THREAD));
        std::fflush(stderr);
      };
    cb.ui = [&](gui::window::Host& h) { state->ui(h); };
    // A plug-in's own interface lives in a window of ours: it is closed while
    // that window stands, or its host trips over a window already gone.
    cb.closing = [&](gui::window::Host&) { state->effects.plugin_ui.reset(); };
    cb.drawn = [&](gui::window::Host&, ImDrawData* data) {
      theme::apply(data, theme::resolve(state->prefs.appearance, theme::system_scheme()));
    };
    return cb;
  });
  // Work still reading a document's sound ends before the documents go.
  if (state && state->long_work.work) {
    state->stop_work();
    state->poll_work(true);
  }
  const int status = !st ? 1 : state ? state->script.exit_status : 1;
  // The plug-in units go while their libraries are whole, the open view's too.
  state.reset();
  plugin_view::collect_all();
  if (!st) fmt::print(stderr, "quillon: {}\n", st.error());
  return status;
}

}  // namespace

int run(int argc, char** argv) {
  // A plug-in scan in a child of ours: nothing else of the program starts.
  if (argc >= 2 && std::string_view(argv[1]) == plugins::kScanFlag) return plugins::scan_child(argc, argv);
  platform::startup_trace::mark("main");
  Args a = scan_args(argc, argv);
  const int status = a.batch != Batch::None ? run_batch(a, stdout)
                                             : run_window(a, std::vector<std::string>(argv, argv + argc));
  // Queries and child processes still running get a moment to end, so none is
  // cut off mid-write or left behind. A scripted run waits longer: its captures
  // are checked under load.
  platform::background::drain(a.screenshot ? 20.0 : 2.0);
  return status;
}

}  // namespace app
