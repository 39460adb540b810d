// The Effects menu: its items over plug-in lists and last effects, the opening
// settings of every window it opens, and the built-in unit openers it shares with
// the AI tools menu and the scripted start-up.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/i18n.h"
#include "fx/model/fx_ui.h"
#include "app/menus/menus.h"
#include "app/app.h"
#include "speech/ai.h"
#include "app_fixture.h"

namespace {

using menus::Cmd;
using menus::Item;
using menus::Kind;
using menus::Menu;
using W = fx_ui::FxWin;

// Keeps the catalog's order and drops entries from other vendors, so a test can give the app a
// plug-in list holding just the built-in units.
std::vector<plugins::PluginInfo> builtins() {
  std::vector<plugins::PluginInfo> out;
  for (plugins::PluginInfo& p : plugins::catalog::list())
    if (p.vendor == plugins::kBuiltinVendor) out.push_back(std::move(p));
  return out;
}

// Returns a pointer into m, so m must be a named menu that outlives the result. A missing submenu
// and a missing label both give nullptr. Separators are passed over before their label is
// compared.
const Item* sub_item(const Menu& m, std::string_view submenu, std::string_view label) {
  const Item* s = menus::find(m.items, submenu);
  if (!s) return nullptr;
  for (const Item& it : s->items)
    if (it.kind != Kind::Separator && it.label == label) return &it;
  return nullptr;
}

// Looks one level down only and recognises units by the English label prefix, so "Quillon Delay…"
// counts and plain "Delay…" does not. The pointers refer into m and die when m is reassigned.
std::vector<const Item*> unit_items(const Menu& m) {
  std::vector<const Item*> out;
  for (const Item& s : m.items)
    for (const Item& it : s.items)
      if (it.label.starts_with("Quillon ")) out.push_back(&it);
  return out;
}

// Each test starts with one open document. The base SetUp has to come first, because add_doc works
// on the app it prepares.
struct EffectsMenu : app_fixture::App {
  void SetUp() override {
    App::SetUp();
    add_doc("e.wav");
  }
  // Gives "" both when no dialog is open and when the open dialog is of another kind, so an
  // expected text fails to match in either case.
  std::string message() const {
    if (!a->dialog) return "";
    const auto* m = std::get_if<app::dlg::Message>(&*a->dialog);
    return m ? m->text : "";
  }
  // Clicks the item as the renderer would report it.
  void choose(const Item& it) { menus::run(*a, {it.cmd, it.arg}); }
};

TEST_F(EffectsMenu, TopLevelOrderAndWidth) {
  const Menu m = menus::effects(*a);
  EXPECT_GE(m.min_width, 250);
  std::vector<std::string> labels;
  // Separators are written as a dash, so the comparison below checks the grouping as well as the
  // order of the names.
  for (const Item& it : m.items) labels.push_back(it.kind == Kind::Separator ? "—" : it.label);
  const std::vector<std::string> want = {
      "Repeat Last Effect", "—", "Silence", "Reverse", "Invert", "Smooth", "Remove DC", "Normalize…", "—",
      "Amplitude", "Filter", "Equalization", "Delay", "Dynamics Processing", "Time and Pitch", "Noise Reduction",
      "—", "Plugins", "Built-in and LV2"};
  EXPECT_EQ(labels, want);
  const uint8_t ops[] = {audio::OP_SILENCE, audio::OP_REVERSE, audio::OP_INVERT, audio::OP_SMOOTH,
                         audio::OP_REMOVE_DC};
  // Item 0 is the repeat item and item 1 a separator, so the quick operations start at 2: i = 0 is
  // Silence and i = 4 reaches item 6, Remove DC.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(m.items[2 + i].cmd, Cmd::QuickOp) << labels[2 + i];
    EXPECT_EQ(m.items[2 + i].arg, ops[i]) << labels[2 + i];
  }
}

TEST_F(EffectsMenu, UnitItemsFollowTheBuiltInVendorAndNameExactly) {
  a->plugin_list.plugins.clear();
  Menu m = menus::effects(*a);
  const std::vector<const Item*> empty = unit_items(m);
  // Units that are missing stay in the menu as disabled items; they are not left out.
  EXPECT_EQ(empty.size(), 18u);
  for (const Item* it : empty) EXPECT_FALSE(it->enabled) << it->label;
  EXPECT_TRUE(sub_item(m, "Noise Reduction", "AI Background Noise Removal…")->enabled);
  EXPECT_TRUE(sub_item(m, "Filter", "Lowpass Filter…")->enabled) << "everything else works";

  a->plugin_list.plugins = builtins();
  // The menu reflects the plug-in list at the time it is built, so it is built again after the
  // list changes. It needs a name because unit_items returns pointers into it.
  const Menu all = menus::effects(*a);
  for (const Item* it : unit_items(all)) EXPECT_TRUE(it->enabled) << it->label;

  // Only the exact built-in vendor and the exact name count.
  for (auto spoil : {+[](plugins::PluginInfo& p) { p.vendor = "quillon"; },
                     +[](plugins::PluginInfo& p) { p.name = "room reverb"; }}) {
    // A fresh list for each pass, so the vendor changed in the first pass is right again when the
    // second changes only the name.
    std::vector<plugins::PluginInfo> list = builtins();
    for (plugins::PluginInfo& p : list)
      if (p.name == "Room Reverb") spoil(p);
    a->plugin_list.plugins = list;
    m = menus::effects(*a);
    EXPECT_FALSE(sub_item(m, "Delay", "Quillon Room Reverb…")->enabled);
    // A neighbour in the same submenu stays enabled, which shows that each unit is looked up by
    // itself.
    EXPECT_TRUE(sub_item(m, "Delay", "Quillon Delay…")->enabled);
  }
}

TEST_F(EffectsMenu, RepeatItemNamesTheLastEffectAndItsBinding) {
  // Returns the item by value: the menu is a temporary that is gone when the lambda returns. Each
  // call therefore also shows the current state.
  auto repeat = [&] { return menus::effects(*a).items.front(); };
  Item r = repeat();
  EXPECT_EQ(r.label, "Repeat Last Effect");
  EXPECT_FALSE(r.enabled);
  // The expected shortcut comes from the preferences, not from a literal, so changing the default
  // key does not break this test. The item shows it even while disabled.
  EXPECT_EQ(r.shortcut, prefs::symbol(prefs::Action::RepeatFx));
  EXPECT_FALSE(r.shortcut.empty());

  ASSERT_TRUE(a->apply_fxwin(W{W::Gain{3.0f}}));
  a->poll_work(true);
  r = repeat();
  EXPECT_EQ(r.label, "Repeat Gain");
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.cmd, Cmd::RepeatEffect);

  a->current()->sel.reset();
  // A quick operation takes over the label from the Gain window's effect, so both ways of running
  // an effect count as the last one.
  a->fx(audio::OP_REMOVE_DC, 0);
  a->poll_work(true);
  EXPECT_EQ(repeat().label, "Repeat Remove DC");

  // prefs::symbol is given only the action, not the preferences object, so the change has to be
  // published before the menu can show it. The keys are reset and published again at the end for
  // the same reason.
  a->prefs.keys[size_t(prefs::Action::RepeatFx)].shortcut.reset();
  prefs::publish(a->prefs);
  EXPECT_EQ(repeat().shortcut, "");
  a->prefs.reset_keys();
  prefs::publish(a->prefs);
}

TEST_F(EffectsMenu, NormalizeOpensAtTheSavedLevelAndWindowsOpenFresh) {
  const Menu m = menus::effects(*a);
  // The level changes after the menu was built, so the first opening at -6.5 shows that it is read
  // on the click and not stored in the item.
  a->prefs.normalize_db = -6.5f;
  choose(*menus::find(m.items, "Normalize…"));
  ASSERT_TRUE(a->effects.fx_win);
  std::get<W::Normalize>(a->effects.fx_win->v).level_db = -1.0f;  // the window showed another level, then closed
  a->effects.fx_win.reset();
  choose(*menus::find(m.items, "Normalize…"));
  EXPECT_FLOAT_EQ(std::get<W::Normalize>(a->effects.fx_win->v).level_db, -6.5f);
  // Applying saves its level, which the next opening starts from.
  ASSERT_TRUE(a->apply_fxwin(W::normalize(-2.0f)));
  a->poll_work(true);
  choose(*menus::find(m.items, "Normalize…"));
  EXPECT_FLOAT_EQ(std::get<W::Normalize>(a->effects.fx_win->v).level_db, -2.0f);

  choose(*sub_item(m, "Dynamics Processing", "Compressor…"));
  // This reference points into the open window, so it must not be used once the next choose
  // replaces that window.
  auto& dyn = std::get<W::Dyn>(a->effects.fx_win->v);
  dyn.p[0].threshold_db = -33;
  // Row 2 is the limiter's own row. If the windows shared their values, the Limiter would open at
  // -9 and not at its initial -1.
  dyn.p[2].threshold_db = -9;
  choose(*sub_item(m, "Dynamics Processing", "Limiter…"));
  const auto& fresh = std::get<W::Dyn>(a->effects.fx_win->v);
  EXPECT_EQ(fresh.tab, 2u);
  EXPECT_EQ(W{fresh}.text(), W::dyn(2).text());
  EXPECT_FLOAT_EQ(fresh.p[2].threshold_db, -1.0f);
}

TEST_F(EffectsMenu, EachItemOpensItsWindowWithItsOpeningValues) {
  using FK = dsp::FilterKind;
  // Sets only the tab and leaves the other fields at the struct's defaults, so these rows expect a
  // default window on the given page. The dyn helper below works the same way.
  auto delay = [](size_t tab) {
    W::Delay d;
    d.tab = tab;
    return W{d};
  };
  auto dyn = [](size_t tab) {
    W::Dyn d;
    d.tab = tab;
    return W{d};
  };
  W::UnitNBand nband;
  // The window opens with 8 bands in use but holds 16 entries, so count and the size of bands
  // differ on purpose.
  nband.count = 8;
  nband.bands.assign(16, fx_ui::NBand{});
  struct Row {
    const char* submenu;  // "" for the top level
    const char* label;
    W want;
  };
  const Row rows[] = {
      {"", "Normalize…", W{W::Normalize{-1.0f}}},
      {"Amplitude", "Gain…", W{W::Gain{3.0f}}},
      {"Filter", "Lowpass Filter…", W{W::Filter{FK::LowPass, 2000, 0.707f, false}}},
      {"Filter", "Highpass Filter…", W{W::Filter{FK::HighPass, 200, 0.707f, false}}},
      {"Filter", "Bandpass Filter…", W{W::Filter{FK::BandPass, 1000, 0.707f, false}}},
      {"Filter", "Bandstop Filter…", W{W::Filter{FK::BandStop, 1000, 0.707f, false}}},
      {"Equalization", "11-Band Graphic Equalizer…", W{W::Graphic{std::vector<float>(11, 0.0f), 0}}},
      {"Equalization", "31-Band Graphic Equalizer…", W{W::Graphic{std::vector<float>(31, 0.0f), 0}}},
      {"Equalization", "Quillon Graphic Equalizer…", W{W::UnitGraphic{true, std::vector<float>(31, 0.0f)}}},
      {"Equalization", "Quillon N-Band Equalizer…", W{nband}},
      {"Equalization", "Quillon Parametric Equalizer…", W{W::UnitParametric{2000, 1.0f, 0}}},
      {"Delay", "Delay…", delay(0)},
      {"Delay", "Flanger…", delay(1)},
      {"Delay", "Chorus…", delay(2)},
      {"Delay", "Reverb…", delay(3)},
      {"Delay", "Vibrato…", delay(4)},
      {"Dynamics Processing", "Compressor…", dyn(0)},
      {"Dynamics Processing", "Expander…", dyn(1)},
      {"Dynamics Processing", "Limiter…", dyn(2)},
      {"Dynamics Processing", "Noise Gate…", dyn(3)},
      {"Dynamics Processing", "Hard Limiter…", dyn(4)},
      {"Time and Pitch", "Time Stretch and Pitch Shift…", W{W::TimePitch{100, 0, false, false}}},
      {"Time and Pitch", "Change Speed…", W{W::Speed{125}}},
      {"Noise Reduction", "AI Background Noise Removal…", W{W::Ai{ai::AiMode::NoiseRemoval, 1.0f}}},
  };
  // The Quillon rows need their units in the list, or their items would be disabled. The saved
  // normalize level is set as well, to match the first row's -1.
  a->plugin_list.plugins = builtins();
  a->prefs.normalize_db = -1.0f;
  const Menu m = menus::effects(*a);
  for (const Row& r : rows) {
    // An empty submenu string starts with the terminating zero, which selects the top-level
    // search.
    const Item* it = *r.submenu ? sub_item(m, r.submenu, r.label) : menus::find(m.items, r.label);
    ASSERT_TRUE(it) << r.label;
    EXPECT_TRUE(it->enabled) << r.label;
    // Clears what the previous row opened; otherwise an item that opens nothing would pass the
    // check below on the old window.
    a->effects.fx_win.reset();
    a->dialog.reset();
    choose(*it);
    ASSERT_TRUE(a->effects.fx_win) << r.label;
    // Windows are compared through their text form, which also prints readable values when a row
    // fails.
    EXPECT_EQ(a->effects.fx_win->text(), r.want.text()) << r.label;
  }

  // The AI tools and Speech menus open the same windows, leaving multitrack mode.
  for (const Menu& tools : {menus::ai(*a), menus::speech(*a)}) {
    for (const char* label : {"Background Noise Removal (RNNoise)…", "Speech Enhancement (RNNoise)…"}) {
      const Item* it = menus::find(tools.items, label);
      if (!it) continue;  // the Speech menu has only the second
      ASSERT_TRUE(it->enabled) << label;
      // Set again for every item, because the choice before has just switched it off.
      a->sessions.multitrack = true;
      choose(*it);
      EXPECT_FALSE(a->sessions.multitrack);
      const auto mode = std::string_view(label).starts_with("Speech") ? ai::AiMode::SpeechEnhance
                                                                      : ai::AiMode::NoiseRemoval;
      // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so
      // the comma inside Ai{mode, 1.0f} would split the macro's arguments.
      EXPECT_EQ(a->effects.fx_win->text(), (W{W::Ai{mode, 1.0f}}.text())) << tools.title << ": " << label;
    }
  }
}

TEST_F(EffectsMenu, UnitOpenersReportWhatIsMissingOrBroken) {
  // Missing units: the menu's argument names the unit in the message.
  a->plugin_list.plugins.clear();
  // Built with an empty list, so these items are disabled. choose hands the command straight to
  // menus::run, which still reaches the opener and its message.
  const Menu m = menus::effects(*a);
  struct Row {
    const char* submenu;
    const char* label;
    const char* text;
  };
  const Row rows[] = {
      {"Delay", "Quillon Room Reverb…", "Quillon Room Reverb is not available on this computer."},
      {"Filter", "Quillon Multimode Filter…", "Quillon Multimode Filter is not available on this computer."},
      {"Time and Pitch", "Quillon Pitch Shifter HQ…", "Quillon Pitch Shifter HQ is not available on this computer."},
      {"Dynamics Processing", "Quillon Peak Limiter…", "Quillon Peak Limiter is not available on this computer."},
  };
  for (const Row& r : rows) {
    a->dialog.reset();
    choose(*sub_item(m, r.submenu, r.label));
    EXPECT_EQ(message(), r.text) << r.label;
    EXPECT_FALSE(a->effects.fx_win) << r.label;
  }

  // Found: the dynamics window holds the unit's index and parameters.
  a->plugin_list.plugins = builtins();
  // The blank entry moves each unit up by one, so a position counted among the built-in units
  // alone would no longer match.
  a->plugin_list.plugins.insert(a->plugin_list.plugins.begin(), plugins::PluginInfo());  // indices are list positions
  for (size_t row = 0; row < 3; ++row) {
    a->dialog.reset();
    a->open_dynamics_unit(row);
    ASSERT_TRUE(a->effects.fx_win);
    const auto& d = std::get<W::UnitDynamics>(a->effects.fx_win->v);
    EXPECT_EQ(d.kind, row);
    // The expected index comes from the same lookup by title, and the next check confirms that the
    // entry there really has that name.
    EXPECT_EQ(d.idx, *fx_ui::builtin_unit(a->plugin_list.plugins, fx_ui::kDynUnits[row].title));
    EXPECT_EQ(a->plugin_list.plugins[d.idx].name, fx_ui::kDynUnits[row].title);
    EXPECT_FALSE(d.params.empty());
    EXPECT_EQ(d.band, 0u);
    EXPECT_FALSE(d.details);
    EXPECT_FALSE(a->dialog);
  }

  // A unit whose parameters cannot be read: its error, and no window.
  plugins::PluginInfo broken;
  broken.vendor = plugins::kBuiltinVendor;
  broken.name = "Dynamics Processor";
  broken.desc = plugins::UnitId{plugins::kTypeEffect, 7, plugins::kBuiltinMaker, ""};
  // Inserted at the front so that the lookup meets this entry before the intact unit of the same
  // name; that makes its index 0.
  a->plugin_list.plugins.insert(a->plugin_list.plugins.begin(), broken);
  a->effects.fx_win.reset();
  a->open_dynamics_unit(0);
  EXPECT_FALSE(a->effects.fx_win);
  // Reads the same entry directly to obtain the expected error, so the message's wording is not
  // repeated here.
  const auto why = plugins::params(a->plugin_list.plugins, 0);
  ASSERT_FALSE(why);
  EXPECT_EQ(message(), why.take_err().msg);
}

TEST_F(EffectsMenu, DenoiserItemsAreGreyedWithTheReasonWithoutTheDenoiser) {
  // The probe is a global that can be replaced. The original is kept so that the last line can put
  // it back for the tests that follow.
  const std::function<bool()> built = ai::available;
  struct Case {
    // A function and not a finished menu, because each menu must be built after the probe has been
    // replaced.
    Menu (*menu)(const QuillonApp&);
    const char* submenu;  // nullptr: at the menu's top level
    const char* label;
  };
  const Case cases[] = {
      {menus::effects, "Noise Reduction", "AI Background Noise Removal…"},
      {menus::ai, nullptr, "Background Noise Removal (RNNoise)…"},
      {menus::ai, nullptr, "Speech Enhancement (RNNoise)…"},
  };
  auto find = [](const Menu& m, const Case& it) {
    return it.submenu ? sub_item(m, it.submenu, it.label) : menus::find(m.items, it.label);
  };
  for (bool have : {true, false}) {
    ai::available = [have] { return have; };
    for (const Case& it : cases) {
      const Menu m = it.menu(*a);
      const menus::Item* found = find(m, it);
      ASSERT_TRUE(found) << it.label;
      EXPECT_EQ(found->enabled, have) << it.label;
      // The tip is checked both ways: it gives the reason when the item is disabled and is empty
      // when the item works.
      EXPECT_EQ(found->tip, have ? "" : ai::UNAVAILABLE) << it.label;
    }
  }
  ai::available = built;
}

TEST_F(EffectsMenu, FrenchLabelsAndMessages) {
  i18n::LANG = i18n::Lang::Fr;
  a->plugin_list.plugins.clear();
  const Menu m = menus::effects(*a);
  EXPECT_EQ(m.title, "Effets");
  EXPECT_EQ(m.items.front().label, "Répéter le dernier effet");
  EXPECT_TRUE(sub_item(m, "Filtre", "Filtre passe-bande Quillon…"));
  EXPECT_TRUE(sub_item(m, "Traitement de la dynamique", "Processeur de dynamique Quillon…"));
  EXPECT_TRUE(sub_item(m, "Durée et hauteur", "Transpositeur HQ Quillon…"));
  // French labels put "Quillon" last, so any item that still begins with it has kept its English
  // label.
  for (const Item* it : unit_items(m)) ADD_FAILURE() << "untranslated: " << it->label;
  // The unit is asked for by its English name in every language; only the message shows the
  // translated one.
  a->open_builtin_unit("Room Reverb");
  EXPECT_EQ(message(), "Quillon Réverbération de salle n’est pas disponible sur cet ordinateur.");
}

TEST_F(EffectsMenu, ScriptedFlagsUseTheUnitOpeners) {
  // Starts each run without a window or dialog, so whatever is open afterwards came from these
  // flags. The first argument is the program's name, as in a real command line.
  auto run = [&](std::vector<std::string> args) {
    a->effects.fx_win.reset();
    a->dialog.reset();
    a->preview.show_before_after = false;
    a->host.argv = {"quillon"};
    a->host.argv.insert(a->host.argv.end(), args.begin(), args.end());
    a->scripted_flags();
  };
  a->plugin_list.plugins = builtins();
  // The order matters: each name's position is the dynamics row it must open, so "apeak" is row 1.
  const char* names[] = {"adyn", "apeak", "amulti"};
  for (size_t row = 0; row < 3; ++row) {
    run({"--fx", names[row]});
    ASSERT_TRUE(a->effects.fx_win) << names[row];
    const auto* d = std::get_if<W::UnitDynamics>(&a->effects.fx_win->v);
    ASSERT_TRUE(d) << names[row];
    EXPECT_EQ(d->kind, row);
  }
  a->plugin_list.plugins.clear();
  run({"--fx", "apeak"});
  // The helper cleared the window before the run, so the filter window found here was opened by
  // the scripted flags themselves, with the message shown on top.
  ASSERT_TRUE(a->effects.fx_win);
  EXPECT_TRUE(std::holds_alternative<W::Filter>(a->effects.fx_win->v)) << "the filter window stays";
  EXPECT_EQ(message(), "Quillon Peak Limiter is not available on this computer.");
}

using EffectsMenuDeathTest = EffectsMenu;

// GoogleTest runs suites whose name ends in DeathTest before the others, which is why the fixture
// has an alias. The threadsafe style starts the test program afresh for the dying statement.
TEST_F(EffectsMenuDeathTest, DynamicsRowOutsideTheTableIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Rows 0 to 2 are the ones opened above, so 3 is the first one past them. The process must die
  // with "row" somewhere in its error output.
  EXPECT_DEATH(a->open_dynamics_unit(3), "row");
}

}  // namespace
