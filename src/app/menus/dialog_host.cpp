// The dialog slot and its host, once per frame after the central view.
#include <fmt/format.h>

#include "base/i18n.h"
#include "app/menus/dialogs.h"
#include "app/app.h"

namespace {

// What a dialog leaves running ends with it.
void teardown(QuillonApp& a, const app::Dialog& d) {
  if (std::holds_alternative<app::dlg::Plugin>(d)) dialogs::AppOps(a).end_preview();
  if (std::holds_alternative<app::dlg::Preferences>(d)) a.asks.capture.reset();
}

}  // namespace

void QuillonApp::set_dialog(std::optional<app::Dialog> d) {
  // The old dialog is still in the slot here, so its preview or capture ends before the new one
  // takes over. While run() is drawing, the slot is empty and this does nothing; run() then does
  // the teardown itself.
  if (dialog) teardown(*this, *dialog);
  dialog = std::move(d);
}

void QuillonApp::open_dialog(app::Dialog d) { set_dialog(std::move(d)); }

void QuillonApp::dialogs() {
  dialogs::AppOps ops(*this);
  dialogs::run(*this, ops, [this](app::Dialog& d, dialogs::Results& r) { dialogs::draw(d, *this, r); });
}

void QuillonApp::rescan_plugins() {
  if (plugin_list.plugin_scan) return;  // one scan at a time
  plugin_list.plugin_rescan = true;
  status = "Searching for plugins…";
  start_plugin_scan(app::rescan_all_plugins);
}

namespace dialogs {

void run(QuillonApp& a, Ops& ops, const std::function<void(app::Dialog&, Results&)>& draw_fn) {
  if (!a.dialog) return;
  // Checked before drawing, so that no body runs for a target that is gone. Closing through
  // set_dialog() still does the teardown, and the reason goes to the status line.
  if (std::optional<std::string> lost = lost_target(*a.dialog, a)) {
    a.set_dialog(std::nullopt);
    a.status = *lost;
    return;
  }
  // The dialog is moved out so that drawing and applying may call set_dialog() without destroying
  // the object they are working on.
  app::Dialog d = std::move(*a.dialog);
  // A moved-from optional still holds a value, so the slot has to be emptied explicitly.
  a.dialog.reset();
  Results r;
  draw_fn(d, r);
  // True keeps the dialog open and puts it back, replacing whatever was put in the slot meanwhile.
  // A dialog opened during the draw therefore stays only if this returns false.
  if (apply(d, a, r, ops))
    a.dialog = std::move(d);
  else
    teardown(a, d);
}

void AppOps::stop() { a.stop(); }
void AppOps::new_doc() { a.new_doc(); }
void AppOps::save() { a.save(false); }
void AppOps::save_session() { a.save_session(false); }
bool AppOps::panel_busy() { return a.asks.panels.busy() || a.long_work.work.has_value(); }
void AppOps::close_window() { a.host.close_window = true; }
void AppOps::run_export(const app::dlg::Export& e) { a.run_export(e); }
void AppOps::rescan_plugins() { a.rescan_plugins(); }

Result<bool> AppOps::apply_plugin(size_t plugin, const std::vector<plugins::Param>& params) {
  editor::Doc* d = a.current();
  // False means there was nothing to apply to: no document, an index outside the list, no channels
  // or, below, an empty range. A running task is reported as an error instead.
  if (!d || plugin >= a.plugin_list.plugins.size() || d->buf.chans.empty()) return false;
  if (const auto [b, e] = d->range(); b >= e) return false;
  if (a.long_work.work) return err(i18n::tr("Wait for the running task to finish"));
  // Kept for the callbacks, which run later, when the index may point to another plug-in.
  const app::PluginId id = app::plugin_id(a.plugin_list.plugins[plugin]);
  const std::string name = a.plugin_list.plugins[plugin].name;
  // The plug-in renders on the work thread behind the progress window; the
  // dialog stays until it is over.
  const std::vector<plugins::PluginInfo> list = a.plugin_list.plugins;  // the render may rescan
  // The index is valid only for the list it came from, so the render carries its own copy of both.
  auto render = editor::copy_back([list, plugin, params](const audio::Buffer& in) {
    return plugins::process_props(list, plugin, params, {}, in);
  });
  // Passes a render error up; otherwise it returns the end it was given.
  auto fn = [render = std::move(render)](audio::Buffer& buf, size_t lo, size_t hi) -> Result<size_t> {
    QTRY(render(buf, lo, hi));
    return hi;
  };
  a.start_edit(*d, name, std::move(fn), editor::Take::Edit, {}, [id](QuillonApp& app, bool landed) {
    if (landed) plugin_applied(app, id, std::nullopt);
  });
  // The slot was empty at the check above, so work found in it now shows that the edit started.
  // The failure handler can be attached only from this point on. True therefore means started;
  // plugin_applied() reports how it ended.
  if (!a.long_work.work) return err(i18n::tr("Wait for the running task to finish"));
  a.long_work.work->failed = [id](QuillonApp& app, const std::string& why) { plugin_applied(app, id, why); };
  return true;
}

void plugin_applied(QuillonApp& a, const app::PluginId& id, std::optional<std::string> error) {
  // By now the dialog may be closed or show another plug-in. An error goes into the dialog only if
  // it still shows this one, and otherwise appears as a message.
  auto* p = a.dialog ? std::get_if<app::dlg::Plugin>(&*a.dialog) : nullptr;
  const bool shown = p && p->plugin == id;
  if (error && shown) {
    p->error = std::move(error);
  } else if (error) {
    a.message(*error);
  } else {
    // Searched for again by identity, as the list may have changed during the render; if the
    // plug-in is gone, the remembered name is used.
    const std::optional<size_t> at = app::find_plugin(a.plugin_list.plugins, id);
    a.status = i18n::labelled(i18n::tr("Plugin applied"), at ? a.plugin_list.plugins[*at].name : id.name);
    if (shown) a.set_dialog(std::nullopt);
  }
}

void AppOps::preview(size_t plugin, const std::vector<plugins::Param>& params, bool toggle) {
  const fx_app::PreviewKind kind = fx_app::preview::Plugin{plugin, params};
  if (toggle)
    a.toggle_preview(kind);
  else
    a.live_preview(kind);
}

void AppOps::end_preview() { a.stop_preview(); }

size_t AppOps::duck(uint64_t clip, const multitrack::DuckParams& p,
                    std::optional<std::pair<size_t, size_t>> region) {
  return a.project.duck(clip, p, region);
}

Status AppOps::save_prefs() { return a.prefs.save(); }

Result<speech::Job> AppOps::start_download(const update::UpdateInfo& info) {
  return update::start_download(info);
}

}  // namespace dialogs
