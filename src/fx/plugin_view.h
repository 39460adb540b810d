// A plug-in's own interface placed over the window. An LV2 plug-in with an X11
// interface, or a VST 2 plug-in with an editor, gets it embedded, by its host
// process, in a child window of the main window; every other unit gets an embed
// without a native window, and the effect window shows its generic parameter
// list instead.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/rect.h"
#include "base/pngfile.h"
#include "platform/result.h"
#include "plugins/plugin_host.h"
#include "plugins/plugins.h"
#include "gui/window.h"

namespace plugin_view {

// Seconds on a steady clock; tests replace it.
extern std::function<double()> clock;

// The main window as the X server knows it; an empty one has no display.
struct Native {
  void* display = nullptr;  // the Display* of the window's connection
  unsigned long window = 0;
};
Native native_of(gui::window::Host& host);
// The same from the window's GLFW handle; empty for none.
Native native_of_glfw(void* glfw_window);

// What the live unit behind an interface runs on: the sound being previewed and
// where its playback is (frames from the start of `sound`). Without a sound it runs on silence.
struct Feed {
  const audio::Buffer* sound = nullptr;
  size_t pos = 0;
};

// The live unit behind an effect window. A unit of the program's own lives
// here; an LV2 or VST 2 plug-in lives in a plug-in host process, and so does its
// own X11 interface or editor, placed in a container window of ours. A host that fails ends alone:
// the view says so, loses the interface and starts the unit once more; after a
// second failure it stays on the parameter list until opened anew.
struct PluginView {
  double last_sync = 0;                            // time of the last state save
  std::unique_ptr<plugins::Effect> unit;           // a unit of the program's own; to the graveyard when dropped
  std::unique_ptr<plugins::host::Live> live;       // a plug-in's, in its host
  unsigned long view = 0;                          // the container window; 0 without one
  size_t plugin = 0;                               // index into the plug-in list
  plugins::UnitId desc;                            // key of the saved state
  bool added = false;                              // the container has been mapped once
  bool custom = false;                             // the plug-in's own interface is shown
  std::optional<std::string> failure;              // why its host ended, for the window to say
  int failures = 0, failures_told = 0;

  // Opens the unit live with the parameter values; with a native window, shows
  // the plug-in's X11 interface in a container child of it when there is one.
  // `name` is the plug-in's as listed, for messages.
  static Result<PluginView> open(size_t plugin, const plugins::UnitId& desc,
                                 const std::vector<plugins::Param>& params, Native parent = {},
                                 const std::string& name = {});
  // The same for a listed entry: a unit, or a VST 2 library (in its host, with
  // its own editor when it has one).
  static Result<PluginView> open(size_t plugin, const plugins::PluginInfo& entry,
                                 const std::vector<plugins::Param>& params, Native parent = {});

  // Every frame: what the host said, the interface's value changes into
  // `params` (clamped; NaN, infinities and changes of at most 1e-6 ignored),
  // then `params` into the unit. The state is saved on a change or every 0.4 s.
  bool sync(std::vector<plugins::Param>& params, const Feed& feed = {});
  // Values moved in the effect window, sent to the unit at once.
  void push(const std::vector<plugins::Param>& params);
  // Shows the container at (x, y) points from the window's top-left corner;
  // `ppp` is the window's pixels per point (zoom included).
  void place(Native parent, float x, float y, float ppp);
  void hide();
  // The interface's requested size in pixels; (0, 0) without one.
  std::pair<uint32_t, uint32_t> size() const;
  // The container's pixels, none when they cannot be read.
  std::optional<gui::window::Image> snapshot() const;
  // The unit's output control ports after its last run, as (port, value).
  std::vector<std::pair<uint32_t, float>> outputs() const;
  // A request to the host awaits its answer.
  bool waiting() const;

  // A port write from the interface (float protocol); what `sync` reads.
  void port_write(uint32_t index, float value);

  PluginView();
  PluginView(PluginView&&) noexcept;
  PluginView& operator=(PluginView&&) noexcept;
  ~PluginView();  // forgets the saved state, sends the unit to the graveyard

 private:
  void drop();
  bool start(const std::vector<plugins::Param>& params);
  static Result<PluginView> hosted(PluginView e, const std::vector<plugins::Param>& params, Native parent);
  void lost(const std::vector<plugins::Param>& params);
  // Runs the unit for the time since the last run on the frames of `feed` that
  // played meanwhile (silence without a sound), so that what the interface shows
  // of its outputs (meters, analysers) follows what is heard.
  void run_live(const Feed& feed);
  double last_run_ = -1;
  std::pair<uint32_t, uint32_t> requested_{0, 0};
  bool shown_ = false;
  void* dpy_ = nullptr;
  unsigned long parent_ = 0;
  std::string name_;
  plugins::PluginKind kind_ = plugins::PluginKind::Unit;
  std::optional<std::string> exec_;  // a VST 2 library's
  std::vector<std::pair<uint32_t, float>> written_;
  std::map<uint32_t, float> sent_;  // values the unit was last given
  bool want_state_ = false;
};

// Disposes of units closed more than three seconds ago, and of hosts that
// have ended (ending those past their limit); a host that closed cleanly waits
// for the plug-in's next window (`plugins::host::park`).
void collect();
// Disposes of every unit and host at once, for a program that is ending: while
// their libraries are whole, before the exit runs the libraries' own handlers.
void collect_all();
// Units and hosts waiting in the graveyard.
size_t graveyard_size();

// Where the effect window placed the embedded view, in points, kept in the
// toolkit's per-id memory under "plugin_view_rect".
std::optional<geom::Rect> view_rect();
void set_view_rect(std::optional<geom::Rect> r);
// The embedded view's size in interface points, kept there under
// "plugin_view_size" by the effect window's host for the body to make room.
std::optional<std::pair<float, float>> view_size();
void set_view_size(std::optional<std::pair<float, float>> s);

// Why the plug-in behind the effect window stopped, rewritten each frame by the
// window's host for the body to say.
const std::optional<std::string>& failure_note();
void set_failure_note(std::optional<std::string> s);

// Lays a snapshot over a window capture at `r` (points × `ppp`), nearest
// neighbour, premultiplied over; the capture's alpha is kept.
void compose(pngfile::Rgba& dst, const gui::window::Image& snap, geom::Rect r, float ppp);

}  // namespace plugin_view
