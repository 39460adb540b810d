// The Plugins and "Built-in and LV2" submenus of the Effects menu: the installed
// plug-ins grouped by vendor. They only read the list; a rescan asked for here runs
// after the menu is drawn, when the click is carried out.
#include <algorithm>

#include <fmt/format.h>

#include "base/i18n.h"
#include "plugins/plugins.h"
#include "app/menus/menus.h"
#include "app/app.h"

namespace menus {

namespace {

// Folds only A to Z, so "ACME" equals "Acme" while "É" and "é" stay different. The length test
// comes first and keeps b[i] in range.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); };
    if (lo(static_cast<unsigned char>(a[i])) != lo(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

Item dim_label(std::string_view text) {
  Item it;
  it.label = std::string(text);
  it.enabled = false;
  it.style = Style::Dim;
  return it;
}

}  // namespace

// Plug-ins that name no vendor are grouped under "Other", a word of ours.
std::string vendor_label(const std::string& vendor) { return vendor == "Other" ? i18n::tr("Other") : vendor; }

// Groups either the units or everything else by vendor, ignoring ASCII case. A group keeps the
// spelling met first, and its index holds positions in list, in list order, so a result must not
// outlive a change to that list.
std::vector<VendorGroup> vendor_groups(const std::vector<plugins::PluginInfo>& list, bool units) {
  std::vector<VendorGroup> groups;
  for (size_t i = 0; i < list.size(); ++i) {
    // Compares two truth values: with units true it skips whatever is not a Unit, with units false
    // it skips the Units.
    if ((list[i].kind == plugins::PluginKind::Unit) != units) continue;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const VendorGroup& v) { return ascii_iequal(v.vendor, list[i].vendor); });
    if (g != groups.end())
      g->index.push_back(i);
    else
      groups.push_back({list[i].vendor, {i}});
  }
  // The sort moves index numbers, so keys and groups stay in step. Groups Zeta and acme have the
  // keys zeta and acme; order goes from 0, 1 to 1, 0, and acme is moved out first.
  std::vector<std::string> keys;
  for (const VendorGroup& g : groups) keys.push_back(plugins::lower(g.vendor));
  std::vector<size_t> order(groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Byte order of the lower-case texts: a proper prefix first, "é" after "z".
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return keys[x] < keys[y]; });
  std::vector<VendorGroup> sorted;
  for (size_t i : order) sorted.push_back(std::move(groups[i]));
  return sorted;
}

std::vector<Item> plugin_menus(const QuillonApp& a) {
  std::vector<Item> vst;
  const std::vector<VendorGroup> others = vendor_groups(a.plugin_list.plugins, false);
  if (others.empty()) vst.push_back(dim_label("No VST plugins found"));
  for (const VendorGroup& g : others) {
    std::vector<Item> entries;
    for (size_t i : g.index) {
      const plugins::PluginInfo& p = a.plugin_list.plugins[i];
      const bool vst3 = p.kind == plugins::PluginKind::Vst3;
      // A Vst3 entry needs unit_match, the other kinds in this list need exec, and a crashed one
      // is disabled whatever it has. The argument i is the position in the full list, not in the
      // vendor's group.
      Item it = button("", !p.crashed && (vst3 ? p.unit_match.has_value() : p.exec.has_value()), Cmd::OpenPlugin, int(i));
      it.label = fmt::format("{} ({})", p.name, plugins::format_label(p));
      if (!it.enabled) it.tip = plugins::status(p).text;
      entries.push_back(std::move(it));
    }
    vst.push_back(submenu(vendor_label(g.vendor), std::move(entries)));
  }
  // These rows follow even when no plug-in was found, so a search can still be started.
  vst.push_back(separator());
  vst.push_back(button("Search new plugins", true, Cmd::RescanPlugins));
  vst.push_back(button("Manage Plugins…", true, Cmd::ManagePlugins));

  std::vector<Item> units;
  const std::vector<VendorGroup> own = vendor_groups(a.plugin_list.plugins, true);
  if (own.empty()) units.push_back(dim_label("No LV2 plugins found"));
  for (const VendorGroup& g : own) {
    std::vector<Item> entries;
    for (size_t i : g.index) {
      Item it = button("", !a.plugin_list.plugins[i].crashed, Cmd::OpenPlugin, int(i));
      it.label = a.plugin_list.plugins[i].name;
      if (!it.enabled) it.tip = plugins::status(a.plugin_list.plugins[i]).text;
      entries.push_back(std::move(it));
    }
    units.push_back(submenu(vendor_label(g.vendor), std::move(entries)));
  }
  return {submenu(std::string(i18n::tr("Plugins")), std::move(vst)),
          submenu(std::string(i18n::tr("Built-in and LV2")), std::move(units))};
}

}  // namespace menus
