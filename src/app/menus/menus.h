// The menu bar's menus, built from the application state, and what their items do.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "fx/model/fx_ui.h"
#include "plugins/plugins.h"

#include "view/menu_model.h"

struct QuillonApp;

namespace menus {

// Plain functions of the state: what each menu shows right now.
Menu file(const QuillonApp& a);
Menu edit(const QuillonApp& a);
Menu view(const QuillonApp& a);
// `plays`: the engine really plays what the application started.
Menu controls(const QuillonApp& a, bool plays);
Menu effects(const QuillonApp& a);
// The effect windows the Effects menu opens (Cmd::OpenFx's argument); the
// delay and dynamics windows take their tab added.
enum Opening : int {
  OpenNormalize, OpenGain, OpenLowpass, OpenHighpass, OpenBandpass, OpenBandstop, OpenEq11, OpenEq31,
  OpenUnitGraphic, OpenUnitNBand, OpenUnitParam, OpenTimePitch, OpenSpeed,
  OpenDelay, OpenDyn = OpenDelay + 5, OPENINGS = OpenDyn + 5,
};
// The opening settings of an Opening (Normalize at the saved level); none
// outside the list.
std::optional<fx_ui::FxWin> opening(int arg, float normalize_db);
// The built-in units the Effects menu opens by name (Cmd::OpenUnit's argument):
// filters, delays, then the pitch shifters.
struct UnitRow {
  const char* label;  // English
  const char* unit;   // the unit's name in the plug-in list
};
inline constexpr std::array<UnitRow, 12> kUnitRows{{
    {"Quillon Bandpass Filter…", "Bandpass Filter"},
    {"Quillon Multimode Filter…", "Multimode Filter"},
    {"Quillon Highpass Filter…", "Highpass Filter"},
    {"Quillon High Shelf Filter…", "High Shelf Filter"},
    {"Quillon Lowpass Filter…", "Lowpass Filter"},
    {"Quillon Low Shelf Filter…", "Low Shelf Filter"},
    {"Quillon Delay…", "Delay"},
    {"Quillon Matrix Reverb…", "Matrix Reverb"},
    {"Quillon Room Reverb…", "Room Reverb"},
    {"Quillon Sample Delay…", "Sample Delay"},
    {"Quillon Pitch Shifter…", "Pitch Shifter"},
    {"Quillon Pitch Shifter HQ…", "Pitch Shifter HQ"},
}};
// The voice-isolation unit's name; no such unit comes with the program today.
// An item of the speech denoiser, greyed with the reason when the build has none.
Item denoiser_item(std::string_view en, bool enabled, Cmd cmd);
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
