// Opening one installed plug-in: the unit's own view when it has one, else its
// parameter dialog.
#include "fx/au_view.h"
#include "fx/fx_ui.h"
#include "app/menus/dialog.h"
#include "app/app.h"

void QuillonApp::open_plugin(size_t i) {
  // The effect unit that stands for the plug-in: itself, or a VST3's match.
  std::optional<size_t> unit;
  if (i < plugins.size()) {
    const plugins::PluginInfo& p = plugins[i];
    if (p.kind == 0) unit = i;
    else if (p.kind == 2 && p.au_match && *p.au_match < plugins.size()) unit = *p.au_match;
  }
  if (unit && plugins[*unit].desc) {
    Result<std::vector<plugins::Param>> params = plugins::params(plugins, *unit);
    std::vector<plugins::Param> list = params ? std::move(*params) : std::vector<plugins::Param>{};
    au_embed.reset();
    Result<au_view::AuEmbed> view = au_view::AuEmbed::open(i, *plugins[*unit].desc, list);
    if (view) {
      // The effect window hosts the view: its own interface, or the generic list.
      open_fx(fx_ui::FxWin::au_plugin(plugins, i, std::move(list)));
      au_embed = std::move(*view);
      return;
    }
    view_error = view.error();
  }
  Result<std::vector<plugins::Param>> params = plugins::params(plugins, i);
  app::dlg::Plugin d;
  if (params)
    d.params = std::move(*params);
  else
    d.error = params.error();
  if (i < plugins.size()) d.plugin = app::plugin_id(plugins[i]);
  set_dialog(std::move(d));
}
