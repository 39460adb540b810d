// The dialog slot and its host, once per frame after the central view.
#include <fmt/format.h>

#include "core/i18n.h"
#include "app/menus/dialogs.h"
#include "app/app.h"

namespace {

// What a dialog leaves running ends with it.
void teardown(QuillonApp& a, const app::Dialog& d) {
  if (std::holds_alternative<app::dlg::Plugin>(d)) dialogs::AppOps(a).end_preview();
  if (std::holds_alternative<app::dlg::Preferences>(d)) a.capture = 255;
}

}  // namespace

void QuillonApp::set_dialog(std::optional<app::Dialog> d) {
  if (dialog) teardown(*this, *dialog);
  dialog = std::move(d);
}

void QuillonApp::open_dialog(app::Dialog d) { set_dialog(std::move(d)); }

void QuillonApp::dialogs() {
  dialogs::AppOps ops(*this);
  dialogs::run(*this, ops, [this](app::Dialog& d, dialogs::Results& r) { dialogs::draw(d, *this, r); });
}

void QuillonApp::rescan_plugins() {
  if (plugin_scan) return;  // one scan at a time
  plugin_rescan = true;
  status = "Searching for plugins…";
  start_plugin_scan(app::rescan_all_plugins);
}

namespace dialogs {

void run(QuillonApp& a, Ops& ops, const std::function<void(app::Dialog&, Results&)>& draw_fn) {
  if (!a.dialog) return;
  if (std::optional<std::string> lost = lost_target(*a.dialog, a)) {
    a.set_dialog(std::nullopt);
    a.status = *lost;
    return;
  }
  app::Dialog d = std::move(*a.dialog);
  a.dialog.reset();
  Results r;
  draw_fn(d, r);
  if (apply(d, a, r, ops))
    a.dialog = std::move(d);
  else
    teardown(a, d);
}

void AppOps::stop() { a.stop(); }
void AppOps::new_doc() { a.new_doc(); }
void AppOps::save() { a.save(false); }
void AppOps::save_session() { a.save_session(false); }
bool AppOps::panel_busy() { return a.panels.busy(); }
void AppOps::close_window() { a.close_window = true; }
void AppOps::run_export(const app::dlg::Export& e) { a.run_export(e); }
void AppOps::rescan_plugins() { a.rescan_plugins(); }

Status AppOps::apply_plugin(size_t plugin, const std::vector<plugins::Param>& params) {
  editor::Doc* d = a.current();
  if (!d || plugin >= a.plugins.size()) return {};
  const std::vector<plugins::PluginInfo> list = a.plugins;  // the render may rescan
  return d->process_range(list[plugin].name, editor::copy_back([&](const audio::Buffer& in) {
                            return plugins::process_props(list, plugin, params, {}, in);
                          }));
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
