// The menu bar's menus, built from the application state, and what their items do.
#pragma once
#include <string>
#include <vector>

#include "fx/plugins.h"

#include "menus/menus.h"

struct QuillonApp;

namespace menus {

// Plain functions of the state: what each menu shows right now.
Menu file(const QuillonApp& a);
Menu edit(const QuillonApp& a);
Menu view(const QuillonApp& a);
// `plays`: the engine really plays what the application started.
Menu controls(const QuillonApp& a, bool plays);
Menu effects(const QuillonApp& a);
// The installed plug-ins of one submenu, grouped by vendor (ASCII case folded, the
// first spelling kept) and ordered by the lower-case vendor.
struct VendorGroup {
  std::string vendor;
  std::vector<size_t> index;  // into the plug-in list, in list order
};
// `units`: the effect units (built-in and LV2), else the VST and VST3 plug-ins.
std::vector<VendorGroup> vendor_groups(const std::vector<plugins::PluginInfo>& list, bool units);
// The Plugins and "Built-in and LV2" submenus.
std::vector<Item> plugin_menus(const QuillonApp& a);
Menu ai(const QuillonApp& a);
Menu generate(const QuillonApp& a);
Menu analyze(const QuillonApp& a);
Menu speech(const QuillonApp& a);
Menu multi(const QuillonApp& a);
Menu help(const QuillonApp& a);
// The eleven menus in the bar's order.
std::vector<Menu> bar(QuillonApp& a);
// Whether something plays, by the engine's own state.
bool engine_plays(QuillonApp& a);

// Carries out a chosen item.
void run(QuillonApp& a, const Click& c);

// Draws the menu in the bar (opening it first when a script asked for it) and
// carries out the item chosen.
void show(QuillonApp& a, const Menu& m);

// Terms of the enable rules, read when a menu is built.
bool editor_mode(const QuillonApp& a);
bool doc_open(const QuillonApp& a);
bool has_selection(const QuillonApp& a);

// Items whose feature is not built yet are shown greyed until it lands.
inline constexpr bool LATER = false;

}  // namespace menus
