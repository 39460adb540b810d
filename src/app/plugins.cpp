// Opening one installed plug-in: the unit's own view when it has one (a VST 2
// plug-in's: its editor), else its parameter dialog.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/i18n.h"
#include "platform/background.h"
#include "fx/plugin_view.h"
#include "fx/model/fx_ui.h"
#include "app/menus/dialog.h"
#include "app/app.h"

void QuillonApp::open_plugin(size_t i) {
  // The effect unit that stands for the plug-in: itself, or a VST3's match.
  std::optional<size_t> unit;
  if (i < plugin_list.plugins.size()) {
    const plugins::PluginInfo& p = plugin_list.plugins[i];
    if (p.kind == plugins::PluginKind::Unit) unit = i;
    else if (p.kind == plugins::PluginKind::Vst3 && p.unit_match && *p.unit_match < plugin_list.plugins.size()) unit = *p.unit_match;
  }
  // Ranges given relative to the sample rate are shown at the current sound's.
  const editor::Doc* doc = current();
  const uint32_t rate = doc && doc->buf.rate ? doc->buf.rate : 48000;
  if (unit && plugin_list.plugins[*unit].desc) {
    Result<std::vector<plugins::Param>> params = plugins::params(plugin_list.plugins, *unit, rate);
    std::vector<plugins::Param> list = params ? std::move(*params) : std::vector<plugins::Param>{};
    effects.plugin_ui.reset();
    // With the window known, a plug-in's own interface goes inside it.
    Result<plugin_view::PluginView> view = plugin_view::PluginView::open(i, *plugin_list.plugins[*unit].desc, list, plugin_view::native_of_glfw(host.window),
                                       plugin_list.plugins[i].name);
    if (view) {
      // The effect window hosts the view: its own interface, or the generic list.
      open_fx(fx_ui::FxWin::plugin(plugin_list.plugins, i, std::move(list)));
      effects.plugin_ui = std::move(*view);
      return;
    }
    effects.view_error = view.error();
  }
  Result<std::vector<plugins::Param>> params = plugins::params(plugin_list.plugins, i, rate);
  // A VST 2 plug-in with an editor of its own shows it in the effect window, run
  // in its host as the parameters were; one without keeps the dialog.
  if (params && i < plugin_list.plugins.size() && plugin_list.plugins[i].kind == plugins::PluginKind::Vst2 && !plugin_list.plugins[i].crashed) {
    effects.plugin_ui.reset();
    Result<plugin_view::PluginView> view =
        plugin_view::PluginView::open(i, plugin_list.plugins[i], *params, plugin_view::native_of_glfw(host.window));
    if (view && view->custom) {
      open_fx(fx_ui::FxWin::plugin(plugin_list.plugins, i, *params));
      effects.plugin_ui = std::move(*view);
      return;
    }
    if (!view) effects.view_error = view.error();
  }
  app::dlg::Plugin d;
  if (params)
    d.params = std::move(*params);
  else
    d.error = params.error();
  if (i < plugin_list.plugins.size()) d.plugin = app::plugin_id(plugin_list.plugins[i]);
  set_dialog(std::move(d));
}

namespace {

// What the scan thread shares with the state; the thread may outlive the state.
struct ScanSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<plugins::Discovery> result;
  bool ended = false;
  std::atomic<bool> stop{false};
};

// How long a state that goes waits for its scan to stop: its scanners are killed
// at once, so this bound is only reached by a scan stuck outside them.
constexpr auto kStopWait = std::chrono::seconds(5);

}  // namespace

namespace app {

plugins::Discovery scan_plugins(std::function<bool()> stopped) {
  plugins::ScanOptions o;
  o.should_stop = std::move(stopped);
  return plugins::discover(o);
}

plugins::Discovery rescan_all_plugins(std::function<bool()> stopped) {
  plugins::ScanOptions o;
  o.should_stop = std::move(stopped);
  o.retry_failed = true;
  return plugins::discover(o);
}

}  // namespace app

struct QuillonApp::PluginScan {
  std::shared_ptr<ScanSlot> slot = std::make_shared<ScanSlot>();
  app::PluginScanFn waiting;  // a scan not begun yet
  PluginScan() = default;
  PluginScan(const PluginScan&) = delete;
  PluginScan& operator=(const PluginScan&) = delete;
  void begin() {
    if (!waiting) return;
    platform::background::spawn([slot = slot, f = std::move(waiting)] {
      plugins::Discovery d = f([slot] { return slot->stop.load(); });
      std::lock_guard lk(slot->mu);
      slot->result = std::move(d);
      slot->ended = true;
      slot->cv.notify_all();
    });
    waiting = nullptr;
  }
  // A scan still running when the program ends is stopped, so that it writes
  // nothing while the process comes down around it.
  ~PluginScan() {
    if (waiting) return;
    slot->stop = true;
    std::unique_lock lk(slot->mu);
    slot->cv.wait_for(lk, kStopWait, [&] { return slot->ended; });
  }
};

void QuillonApp::start_plugin_scan(app::PluginScanFn f, bool after_first_frame) {
  if (plugin_list.plugin_scan || !f) return;
  plugin_list.plugin_scan = std::make_shared<PluginScan>();
  plugin_list.plugin_scan->waiting = std::move(f);
  if (!after_first_frame || host.frame >= 2) plugin_list.plugin_scan->begin();
}

bool QuillonApp::poll_plugin_scan(bool wait) {
  if (!plugin_list.plugin_scan) return false;
  // The first frame's own poll leaves a waiting scan for the next frame.
  if (wait || host.frame != 1) plugin_list.plugin_scan->begin();
  std::optional<plugins::Discovery> got;
  {
    ScanSlot& s = *plugin_list.plugin_scan->slot;
    std::unique_lock lk(s.mu);
    if (wait) s.cv.wait(lk, [&] { return s.ended; });
    if (!s.result) return false;
    got = std::move(s.result);
  }
  plugin_list.plugin_scan.reset();
  plugin_list.plugins = std::move(got->list);
  plugin_list.plugin_failed = std::move(got->failed);
  if (plugin_list.plugin_rescan) status = fmt::format("{} {}", plugin_list.plugins.size(), i18n::tr("plugins found"));
  plugin_list.plugin_rescan = false;
  return true;
}

void QuillonApp::enable_plugin(size_t i) {
  if (i >= plugin_list.plugins.size()) return;
  plugins::PluginInfo& p = plugin_list.plugins[i];
  const size_t unit = p.kind == plugins::PluginKind::Vst3 && p.unit_match && *p.unit_match < plugin_list.plugins.size() ? *p.unit_match : i;
  plugins::enable_plugin(plugins::crash_key(plugin_list.plugins[unit]));
  plugin_list.plugins[unit].crashed = false;
  // A VST3 that runs through that unit runs again with it.
  for (plugins::PluginInfo& q : plugin_list.plugins)
    if (q.kind == plugins::PluginKind::Vst3 && q.unit_match == unit) q.crashed = false;
  p.crashed = false;
}
