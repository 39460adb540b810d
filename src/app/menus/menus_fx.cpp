// The Effects menu: the quick operations, the effect windows with their opening
// settings, the built-in units, and the openers of those units that the AI tools
// menu and the scripted start-up share.
#include <fmt/format.h>

#include "core/audio.h"
#include "base/i18n.h"
#include "app/menus/menus.h"
#include "app/app.h"
#include "speech/ai.h"

namespace menus {

namespace {

using W = fx_ui::FxWin;

bool found(const QuillonApp& a, const char* unit) { return fx_ui::builtin_unit(a.plugin_list.plugins, unit).has_value(); }

// "Quillon Delay is not available on this computer.", translated piece by piece.
std::string unit_missing(std::string_view shown) {
  return fmt::format("{} {}.", shown, i18n::tr(std::string_view("is not available on this computer")));
}

// Adds one row per kUnitRows entry from `from` up to but not including `to`. The command carries
// the index in the whole table, not the place in the submenu: Filter takes rows 0 to 5, Delay 6 to
// 9, Time and Pitch 10 and 11, so reordering the table moves units between submenus. A unit that
// is not found keeps its row, disabled.
void unit_rows(const QuillonApp& a, size_t from, size_t to, std::vector<Item>& v) {
  for (size_t r = from; r < to; ++r)
    v.push_back(button(kUnitRows[r].label, found(a, kUnitRows[r].unit), Cmd::OpenUnit, int(r)));
}

// The Opening code travels as the command's integer argument, and opening() turns it back into a
// window with its first settings; a new code needs a case there or it yields no window.
Item opens(std::string_view en, Opening o) { return button(en, true, Cmd::OpenFx, o); }

std::vector<Item> amplitude() {
  return {opens("Gain…", OpenGain), button("Fade In", true, Cmd::QuickOp, audio::OP_FADE_IN),
          button("Fade Out", true, Cmd::QuickOp, audio::OP_FADE_OUT)};
}

std::vector<Item> filters(const QuillonApp& a) {
  std::vector<Item> v{opens("Lowpass Filter…", OpenLowpass), opens("Highpass Filter…", OpenHighpass),
                      opens("Bandpass Filter…", OpenBandpass), opens("Bandstop Filter…", OpenBandstop),
                      separator()};
  unit_rows(a, 0, 6, v);
  return v;
}

// The three units here go through OpenFx with an Opening code each, unlike the OpenUnit rows of
// the other submenus, so each is looked up by name on the spot.
std::vector<Item> equalisers(const QuillonApp& a) {
  return {opens("11-Band Graphic Equalizer…", OpenEq11),
          opens("31-Band Graphic Equalizer…", OpenEq31),
          separator(),
          button("Quillon Graphic Equalizer…", found(a, "Graphic Equalizer"), Cmd::OpenFx, OpenUnitGraphic),
          button("Quillon N-Band Equalizer…", found(a, "N-Band Equalizer"), Cmd::OpenFx, OpenUnitNBand),
          button("Quillon Parametric Equalizer…", found(a, "Parametric Equalizer"), Cmd::OpenFx, OpenUnitParam)};
}

std::vector<Item> delays(const QuillonApp& a) {
  std::vector<Item> v;
  // The size of v is the counter, so v must be empty here and the separator must wait until after
  // the loop. Reverb, the fourth name, gets OpenDelay + 3, which opening() hands on as
  // W::delay(3); the order of the names is tied to those indices.
  for (const char* en : {"Delay…", "Flanger…", "Chorus…", "Reverb…", "Vibrato…"})
    v.push_back(opens(en, Opening(OpenDelay + int(v.size()))));
  v.push_back(separator());
  unit_rows(a, 6, 10, v);
  return v;
}

std::vector<Item> dynamics(const QuillonApp& a) {
  std::vector<Item> v;
  // Counts by v.size() as delays() does: Limiter becomes OpenDyn + 2, Hard Limiter OpenDyn + 4.
  for (const char* en : {"Compressor…", "Expander…", "Limiter…", "Noise Gate…", "Hard Limiter…"})
    v.push_back(opens(en, Opening(OpenDyn + int(v.size()))));
  v.push_back(separator());
  // Parallel to kDynUnits: labels[r] names entry r, and r is also the command's argument. A unit
  // added to that table needs a label here, or the loop reads past this array.
  const char* labels[] = {"Quillon Dynamics Processor…", "Quillon Peak Limiter…", "Quillon Multiband Compressor…"};
  for (size_t r = 0; r < fx_ui::kDynUnits.size(); ++r)
    v.push_back(button(labels[r], found(a, fx_ui::kDynUnits[r].title), Cmd::OpenUnitDyn, int(r)));
  return v;
}

std::vector<Item> time_pitch(const QuillonApp& a) {
  std::vector<Item> v{opens("Time Stretch and Pitch Shift…", OpenTimePitch), opens("Change Speed…", OpenSpeed),
                      separator()};
  unit_rows(a, 10, 12, v);
  return v;
}

std::vector<Item> noise(const QuillonApp& a) {
  std::vector<Item> v{denoiser_item("AI Background Noise Removal…", true, Cmd::NoiseRemoval)};
  return v;
}

Item sub(std::string_view en, std::vector<Item> items) {
  return submenu(std::string(i18n::tr(en)), std::move(items));
}

}  // namespace

Item denoiser_item(std::string_view en, bool enabled, Cmd cmd) {
  // Without the denoiser the item says why it cannot be chosen.
  const bool have = ai::available();
  // Both conditions must hold, but only a missing denoiser sets the tip; a row disabled by the
  // caller gets none.
  Item it = button(en, enabled && have, cmd);
  if (!have) it.tip = std::string(i18n::tr(std::string_view(ai::UNAVAILABLE)));
  return it;
}

// Decodes what opens() packed. The two ranges are tested before the switch, so the single codes
// must lie outside OpenDelay up to OPENINGS or their cases would not be reached. OpenDyn + 1 gives
// W::dyn(1), the Expander. Only OpenNormalize uses normalize_db, and a code without a case gives
// nullopt.
std::optional<fx_ui::FxWin> opening(int arg, float normalize_db) {
  if (arg >= OpenDelay && arg < OpenDyn) return W::delay(size_t(arg - OpenDelay));
  if (arg >= OpenDyn && arg < OPENINGS) return W::dyn(size_t(arg - OpenDyn));
  switch (arg) {
    case OpenNormalize: return W::normalize(normalize_db);
    case OpenGain: return W{W::Gain{3.0f}};
    case OpenLowpass: return W::filter(dsp::FilterKind::LowPass);
    case OpenHighpass: return W::filter(dsp::FilterKind::HighPass);
    case OpenBandpass: return W::filter(dsp::FilterKind::BandPass);
    case OpenBandstop: return W::filter(dsp::FilterKind::BandStop);
    case OpenEq11: return W::graphic(11);
    case OpenEq31: return W::graphic(31);
    case OpenUnitGraphic: return W::unit_graphic();
    case OpenUnitNBand: return W::unit_nband();
    case OpenUnitParam: return W{W::UnitParametric{2000, 1.0f, 0}};
    case OpenTimePitch: return W{W::TimePitch{100, 0, false, false}};
    case OpenSpeed: return W{W::Speed{125}};
    default: return std::nullopt;
  }
}

Menu effects(const QuillonApp& a) {
  // The whole menu needs editor mode and an open document, which is why rows below can simply pass
  // true.
  Menu m{std::string(i18n::tr("Effects")), editor_mode(a) && doc_open(a), 250, {}};
  auto& v = m.items;
  const std::optional<std::string> last = a.last_fx_name();
  v.push_back(bound("Repeat Last Effect", prefs::Action::RepeatFx, last.has_value(), Cmd::RepeatEffect));
  // With a last effect named Reverb the row reads "Repeat Reverb" in English. This has to stay
  // ahead of the separator, while back() is still the repeat row.
  if (last) v.back().label = std::string(i18n::tr("Repeat")) + " " + *last;
  v.push_back(separator());
  for (uint8_t op : {audio::OP_SILENCE, audio::OP_REVERSE, audio::OP_INVERT, audio::OP_SMOOTH, audio::OP_REMOVE_DC})
    v.push_back(button(audio::op_name(op), true, Cmd::QuickOp, op));
  v.push_back(opens("Normalize…", OpenNormalize));
  v.push_back(separator());
  v.push_back(sub("Amplitude", amplitude()));
  v.push_back(sub("Filter", filters(a)));
  v.push_back(sub("Equalization", equalisers(a)));
  v.push_back(sub("Delay", delays(a)));
  v.push_back(sub("Dynamics Processing", dynamics(a)));
  v.push_back(sub("Time and Pitch", time_pitch(a)));
  v.push_back(sub("Noise Reduction", noise(a)));
  v.push_back(separator());
  for (Item& it : plugin_menus(a)) v.push_back(std::move(it));
  return m;
}

}  // namespace menus

void QuillonApp::menu_effects() { menus::show(*this, menus::effects(*this)); }

// The lookup uses the untranslated name; only the message translates it.
void QuillonApp::open_builtin_unit(const std::string& unit) {
  if (auto at = fx_ui::builtin_unit(plugin_list.plugins, unit))
    open_plugin(*at);
  else
    message(menus::unit_missing("Quillon " + std::string(i18n::tr(unit))));
}

// A row past the table goes to fatal, while a unit that is not found or parameters that cannot be
// read end in a message. open_fx comes last, once both steps have succeeded.
void QuillonApp::open_dynamics_unit(size_t row) {
  if (row >= fx_ui::kDynUnits.size()) audio::fatal("dynamics unit row outside 0-2");
  const char* unit = fx_ui::kDynUnits[row].title;
  auto at = fx_ui::builtin_unit(plugin_list.plugins, unit);
  if (!at) return message(menus::unit_missing("Quillon " + std::string(i18n::tr(unit))));
  auto params = plugins::params(plugin_list.plugins, *at);
  if (!params) return message(params.take_err().msg);
  open_fx(fx_ui::FxWin::unit_dynamics(row, plugin_list.plugins, *at, std::move(*params)));
}

