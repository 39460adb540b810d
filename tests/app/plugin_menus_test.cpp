// The plug-in submenus (vendor groups, order, enable rules and hover texts), the
// Manage Plugins status and format columns, and the parameter list's reset value.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "plugins/plugins.h"
#include "fx/model/fx_ui.h"
#include "app/menus/menus.h"
#include "app/app.h"
#include "app_fixture.h"
#include "../support/fixtures.h"

namespace {

using menus::Cmd;
using menus::Item;
using menus::Kind;
using plugins::PluginInfo;

// Entries differ in kind of unit by the maker in desc alone: the table test at the end reads
// "Built-in" or "LV2" from it, while the other id fields stay fixed.
PluginInfo unit(std::string name, std::string vendor, bool builtin = false) {
  PluginInfo p;
  p.kind = plugins::PluginKind::Unit;
  p.name = std::move(name);
  p.vendor = std::move(vendor);
  p.desc = plugins::UnitId{plugins::kTypeEffect, 1, builtin ? plugins::kBuiltinMaker : plugins::kLv2Maker, ""};
  return p;
}
// Kind 1 is listed as VST and kind 2 as VST3. What makes an entry usable differs: a VST needs
// exec, a VST3 needs unit_match. With runs false both stay unset and the menus dim the entry.
PluginInfo vst(uint8_t kind, std::string name, std::string vendor, bool runs) {
  PluginInfo p;
  p.kind = plugins::PluginKind(kind);
  p.name = std::move(name);
  p.vendor = std::move(vendor);
  p.bundle = "/plug/" + p.name;
  if (kind == 1 && runs) p.exec = "/plug/" + p.name + "/x.so";
  // Position 0 of the list, so a test that wants a real counterpart puts the unit first, as the
  // enable-rules test does with Shaper.
  if (kind == 2 && runs) p.unit_match = 0;
  return p;
}

// Keeps the order of the groups, so one comparison checks spelling, merging and sorting together.
std::vector<std::string> vendors(const std::vector<menus::VendorGroup>& g) {
  std::vector<std::string> v;
  for (const auto& x : g) v.push_back(x.vendor);
  return v;
}

TEST(VendorGroups, CaseFoldedGroupsKeepTheFirstSpellingAndSortByLowerCase) {
  struct Case {
    std::vector<std::string> in, out;
  };
  // The third row shows the folded order: by plain bytes "Zed" would come before "abc", but "zed"
  // follows "abc". "Éclair" stays last because its first UTF-8 byte is above every ASCII letter.
  const Case cases[] = {
      {{"Orbit", "orbit", "Acme"}, {"Acme", "Orbit"}},
      {{"beta", "Alpha", "alpha2"}, {"Alpha", "alpha2", "beta"}},
      {{"Éclair", "Zed", "abc"}, {"abc", "Zed", "Éclair"}},
      // Non-ASCII letters are not folded for grouping, only for the order.
      {{"ÉTÉ", "été"}, {"ÉTÉ", "été"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<PluginInfo> list;
    for (const std::string& v : c.in) list.push_back(vst(1, "P" + v, v, true));
    // The second argument picks the side: false groups the VST and VST3 entries, true the units.
    // The list holds VSTs only, so the true side has no groups at all.
    EXPECT_EQ(vendors(menus::vendor_groups(list, false)), c.out);
    EXPECT_TRUE(menus::vendor_groups(list, true).empty()) << "VST plug-ins are not units";
  }
  std::vector<PluginInfo> list = {vst(1, "A", "Orbit", true), vst(2, "B", "Acme", true),
                                  vst(1, "C", "orbit", true)};
  auto g = menus::vendor_groups(list, false);
  ASSERT_EQ(g.size(), 2u);
  // Acme sorts first, so Orbit is group 1. Its indices are positions in the list passed in: "A" at
  // 0 and "C" at 2, with Acme's "B" between them.
  EXPECT_EQ(g[1].index, (std::vector<size_t>{0, 2})) << "list order inside a group";
}

struct PluginMenus : app_fixture::App {
  // Replaces the app's whole list, so no unit it already had can show up in the result. The first
  // submenu returned holds the VSTs, the second the units, and each item's arg is a position in
  // this list.
  std::vector<Item> menus_of(std::vector<PluginInfo> list) {
    a->plugin_list.plugins = std::move(list);
    return menus::plugin_menus(*a);
  }
  // A separator is written as "---" so that its place is compared along with the labels.
  static std::vector<std::string> labels(const Item& sub) {
    std::vector<std::string> v;
    for (const Item& it : sub.items) v.push_back(it.kind == Kind::Separator ? "---" : it.label);
    return v;
  }
};

TEST_F(PluginMenus, EmptyListsShowTheirDimmedLineAndTheCommandsStay) {
  // A single unit leaves the VST side empty and the unit side filled; the second half of the test
  // turns this round.
  auto m = menus_of({unit("Echo", "Quillon", true)});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].label, "Plugins");
  EXPECT_EQ(labels(m[0]), (std::vector<std::string>{"No VST plugins found", "---", "Search new plugins",
                                                      "Manage Plugins…"}));
  EXPECT_FALSE(m[0].items[0].enabled);
  EXPECT_EQ(m[1].label, "Built-in and LV2");
  EXPECT_EQ(labels(m[1]), (std::vector<std::string>{"Quillon"}));

  m = menus_of({vst(1, "Verb", "Acme", true)});
  // The dimmed line stands alone here: the search and manage commands belong to the first submenu
  // only.
  EXPECT_EQ(labels(m[1]), (std::vector<std::string>{"No LV2 plugins found"}));
  EXPECT_EQ(labels(m[0]).front(), "Acme");
}

TEST_F(PluginMenus, EntriesFollowTheirEnableRulesWithHoverTexts) {
  // A VST3 and the LV2 version standing for it appear in both submenus.
  auto m = menus_of({unit("Shaper", "Acme"), vst(2, "Shaper", "Acme", true), vst(2, "Lone", "Acme", false),
                     vst(1, "Old", "Acme", false), vst(1, "Good", "Acme", true)});
  const Item& acme = m[0].items[0];
  ASSERT_EQ(acme.kind, Kind::Submenu);
  struct Row {
    std::string label;
    bool enabled;
    std::string tip;
    int index;
  };
  // The last column is the position in the full list, not in the vendor's group. The Shaper unit
  // holds 0, so the four VST entries run from 1 to 4.
  const Row rows[] = {{"Shaper (VST3)", true, "", 1},
                      {"Lone (VST3)", false, "No LV2 version installed", 2},
                      {"Old (VST)", false, "Bundle not readable", 3},
                      {"Good (VST)", true, "", 4}};
  // An assertion rather than an expectation, because the loop below indexes acme.items by the row
  // count.
  ASSERT_EQ(acme.items.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].label);
    EXPECT_EQ(acme.items[i].label, rows[i].label);
    EXPECT_EQ(acme.items[i].enabled, rows[i].enabled);
    EXPECT_EQ(acme.items[i].tip, rows[i].tip);
    EXPECT_EQ(acme.items[i].cmd, Cmd::OpenPlugin);
    EXPECT_EQ(acme.items[i].arg, rows[i].index);
  }
  const Item& units = m[1].items[0];
  ASSERT_EQ(units.items.size(), 1u);
  EXPECT_EQ(units.items[0].label, "Shaper") << "the unit shows its name alone";
  EXPECT_TRUE(units.items[0].enabled);
}

TEST_F(PluginMenus, TheEffectsMenuEndsWithBothSubmenusAndRescanRunsWhenChosen) {
  a->plugin_list.plugins.clear();
  const menus::Menu fx = menus::effects(*a);
  // Must hold before the next line: size() is unsigned, so size() - 2 would wrap round on a
  // shorter menu.
  ASSERT_GE(fx.items.size(), 2u);
  EXPECT_EQ(fx.items[fx.items.size() - 2].label, "Plugins");
  EXPECT_EQ(fx.items.back().label, "Built-in and LV2");
  // The click is carried out after the menus were drawn; the search runs on its own
  // thread, and the menus built once it has ended see the list.
  setenv("LV2_PATH", (home / "no-lv2").c_str(), 1);
  menus::run(*a, {Cmd::RescanPlugins, 0});
  EXPECT_EQ(a->status, "Searching for plugins…");
  // With true the call waits for the search to end and takes its result into the list, so the
  // checks after it need no frames.
  ASSERT_TRUE(a->poll_plugin_scan(true));
  EXPECT_FALSE(a->plugin_list.plugins.empty()) << "the built-in units are found";
  EXPECT_NE(menus::plugin_menus(*a)[1].items[0].label, "No LV2 plugins found");
  menus::run(*a, {Cmd::ManagePlugins, 0});
  ASSERT_TRUE(a->dialog);
  EXPECT_TRUE(std::holds_alternative<app::dlg::ManagePlugins>(*a->dialog));
}

TEST_F(PluginMenus, TheWindowDoesNotWaitForTheScanAndTheMenusFillInWhenItEnds) {
  std::promise<void> go;
  // Shared because std::function needs a copyable callable, and a lambda holding a plain
  // std::future could not be copied.
  std::shared_future<void> gate = go.get_future().share();
  app::StartArgs s;
  s.argv = {"quillon", "--test"};
  s.scan = [gate](std::function<bool()>) {
    // Held until the test has seen the state made without it (bounded).
    gate.wait_for(std::chrono::seconds(60));
    plugins::Discovery d;
    d.list = plugins::builtin_list();
    // One new unit and one failed bundle, so that both halves of the result can be followed into
    // plugin_list.
    d.list.push_back(unit("Late Echo", "Acme", false));
    d.failed.push_back({"/lv2/bad.lv2", "The scan crashed (signal 11)"});
    return d;
  };
  a = QuillonApp::new_(s, nullptr);
  // Reads a->plugin_list afresh at each call, so the same check serves before and after the scan.
  auto named = [&](const char* n) {
    return std::any_of(a->plugin_list.plugins.begin(), a->plugin_list.plugins.end(), [&](const PluginInfo& p) { return p.name == n; });
  };
  EXPECT_FALSE(named("Late Echo"));
  EXPECT_FALSE(a->plugin_list.plugins.empty()) << "the program's own units are there at once";
  app_fixture::FakeFrame f;
  a->logic(f);
  EXPECT_TRUE(a->plugin_list.plugin_scan) << "still running; the frame went on";
  go.set_value();
  // The result is taken in by logic() itself, with no explicit poll. The loop gives it at most
  // 3000 passes of 10 ms, about 30 seconds, and ends as soon as plugin_scan is empty.
  for (int i = 0; i < 3000 && a->plugin_list.plugin_scan; ++i) {
    a->logic(f);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(named("Late Echo"));
  ASSERT_EQ(a->plugin_list.plugin_failed.size(), 1u);
  EXPECT_EQ(a->plugin_list.plugin_failed[0].reason, "The scan crashed (signal 11)");
  bool listed = false;
  const std::vector<Item> menus = menus::plugin_menus(*a);
  // Searches every vendor group, since the late unit is filed under Acme and not beside the
  // program's own units.
  for (const Item& g : menus[1].items)
    for (const Item& it : g.items) listed = listed || it.label == "Late Echo";
  EXPECT_TRUE(listed);
}

// The start-up scan leaves the first frame alone (on a first start its scanners
// would take every core from it) and begins with the second; a scan asked for by
// the user begins at once.
TEST_F(PluginMenus, TheStartUpScanBeginsOnceTheFirstFrameIsOnScreen) {
  // Atomic because the scan's thread adds to it while the test reads it, and shared so that the
  // closure keeps it alive for as long as the scan may run.
  auto began = std::make_shared<std::atomic<int>>(0);
  app::StartArgs s;
  s.argv = {"quillon", "--test"};
  s.scan = [began](std::function<bool()>) {
    began->fetch_add(1);
    plugins::Discovery d;
    d.list = plugins::builtin_list();
    return d;
  };
  a = QuillonApp::new_(s, nullptr);
  // Already set before any frame: it marks a scan that is due as well as one that is running,
  // which is why the counter is needed to tell them apart.
  ASSERT_TRUE(a->plugin_list.plugin_scan);
  app_fixture::FakeFrame f;
  a->logic(f);
  EXPECT_EQ(began->load(), 0) << "nothing scanned before the first frame is shown";
  a->logic(f);
  ASSERT_TRUE(fixtures::wait_until([&] { return began->load() == 1; })) << "begun with the second frame";
  // Finishes the start-up scan first, so that the next one is counted on its own.
  ASSERT_TRUE(a->poll_plugin_scan(true));

  auto asked = std::make_shared<std::atomic<int>>(0);
  a->start_plugin_scan([asked](std::function<bool()>) {
    asked->fetch_add(1);
    return plugins::Discovery{};
  });
  EXPECT_TRUE(fixtures::wait_until([&] { return asked->load() == 1; })) << "a later scan is not held back";
  EXPECT_TRUE(a->poll_plugin_scan(true));
}

// Quitting while the scan waits on a bundle's scanner: the scanner is stopped
// before the state is gone, and nothing of the cut-short scan is cached, so the
// bundle is scanned again at the next start rather than believed empty or failed.
TEST_F(PluginMenus, QuittingMidScanStopsTheScannerAndCachesNothing) {
  using fixtures::Env;
  const std::string script = home / "scanner.sh";
  {
    // The inner block closes the stream before the script is run: the text is then fully written,
    // and Linux refuses to execute a file still open for writing.
    std::ofstream f(script);
    // The process id goes to a temporary file that is then renamed, so a reader never meets a
    // half-written number. exec lets sleep take over the shell's process, so the recorded id is
    // that of the process to be stopped.
    f << "#!/bin/sh\necho $$ > \"$0.tmp$$\" && mv \"$0.tmp$$\" \"$0.pid\"\nexec sleep 600\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(home / "lv2/slow.lv2");
  std::ofstream(home / "lv2/slow.lv2/manifest.ttl") << "# nothing yet\n";
  Env lv2("LV2_PATH", home / "lv2"), cache("XDG_CACHE_HOME", home / "cache"),
      scanner("QUILLON_PLUGIN_SCANNER", script);

  app::StartArgs s;
  s.argv = {"quillon", "--test"};
  // The real scan instead of a stub, since the child process it starts and its cache file are what
  // is tested.
  s.scan = app::scan_plugins;
  a = QuillonApp::new_(s, nullptr);
  ASSERT_TRUE(a->plugin_list.plugin_scan);
  // The scan begins once the first frame is up.
  app_fixture::FakeFrame f;
  a->logic(f);
  a->logic(f);
  // Wait for the scanner itself to run (bounded).
  long pid = 0;
  // Opens the file anew at each try; the read fails until the file exists with a number in it, and
  // success leaves the id in pid.
  ASSERT_TRUE(fixtures::wait_until([&] { return bool(std::ifstream(script + ".pid") >> pid); }))
      << "the scanner started";
  // Destroying the app has to stop the scanner before it returns, because the check follows at
  // once with no wait.
  a.reset();
  errno = 0;
  // Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
  // was not yet waited for still counts as existing, so ESRCH also shows that it was reaped.
  EXPECT_EQ(::kill(pid_t(pid), 0), -1) << "the scanner is stopped with the program";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(home / "cache/Quillon/plugin-scan.txt"));
}

// The program's own units open and run at once while the start-up scan is still
// reading the plug-in folders: nothing on the interface thread scans or waits.
TEST_F(PluginMenus, BuiltInUnitsOpenAndRunWhileTheStartUpScanRuns) {
  using fixtures::Env;
  // Any scanner started would leave its mark.
  const std::string script = home / "scanner.sh";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\necho started >> \"$0.ran\"\nexit 1\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(home / "lv2/some.lv2");
  std::ofstream(home / "lv2/some.lv2/manifest.ttl") << "# a bundle to scan\n";
  Env lv2("LV2_PATH", home / "lv2"), cache("XDG_CACHE_HOME", home / "cache"),
      scanner("QUILLON_PLUGIN_SCANNER", script);

  // The start-up scan stays busy until the test lets it end.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  app::StartArgs s;
  s.argv = {"quillon", "--test"};
  s.scan = [released](std::function<bool()> stopped) {
    // Looks at the release every 5 ms and at stopped() in between, so an assertion that fails
    // early does not leave the app waiting for a scan that cannot end.
    while (released.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && !stopped()) {
    }
    return plugins::Discovery{};
  };
  a = QuillonApp::new_(s, nullptr);
  ASSERT_TRUE(a->plugin_list.plugin_scan);

  a->open_dynamics_unit(0);
  ASSERT_TRUE(a->effects.fx_win) << "the dynamics unit opened";
  EXPECT_FALSE(a->dialog) << "no message instead";
  // The same entry 0 that open_dynamics_unit was given, found in the list by its title to get the
  // index that process_props takes.
  auto at = fx_ui::builtin_unit(a->plugin_list.plugins, fx_ui::kDynUnits[0].title);
  ASSERT_TRUE(at);
  auto out = plugins::process_props(a->plugin_list.plugins, *at, {}, {}, fixtures::ramp(2, 4096, 48000));
  EXPECT_TRUE(out) << (out ? "" : out.error());
  EXPECT_TRUE(a->plugin_list.plugin_scan) << "the scan is still running";
  EXPECT_FALSE(std::filesystem::exists(script + ".ran")) << "no scan ran on the interface thread";
  release->set_value();
  // Polls without waiting, so wait_until repeats it until the released scan has been taken in.
  ASSERT_TRUE(fixtures::wait_until([&] { return a->poll_plugin_scan(false); }));
}

TEST(PluginTable, FormatAndStatusColumns) {
  struct Case {
    PluginInfo p;
    const char* format;
    const char* status;
    bool good;
  };
  PluginInfo no_desc = unit("X", "V");
  // Without a desc the entry still reads "LV2" and "Ready", but good is false: the text alone does
  // not tell whether an entry is usable.
  no_desc.desc.reset();
  const Case cases[] = {
      {unit("Gain", "Quillon", true), "Built-in", "Ready", true},
      {unit("Amp", "Calf"), "LV2", "Ready", true},
      {no_desc, "LV2", "Ready", false},
      {vst(1, "A", "V", true), "VST", "Ready", true},
      {vst(1, "B", "V", false), "VST", "Bundle not readable", false},
      {vst(2, "C", "V", true), "VST3", "Runs through its LV2 version", true},
      {vst(2, "D", "V", false), "VST3", "No LV2 version installed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p.name);
    EXPECT_STREQ(plugins::format_label(c.p), c.format);
    EXPECT_STREQ(plugins::status(c.p).text, c.status);
    EXPECT_EQ(plugins::status(c.p).good, c.good);
  }
}

TEST(ParamReset, DefaultClampedIntoAnOrderedRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float min, max, def, want;
  };
  // Reversed ends are put in order first: 1…0 with default 7 becomes 0…1 and gives 1. A NaN end
  // sets no limit, so NaN…1 turns 3 into 1 and NaN…NaN leaves 2 alone. A NaN default falls to the
  // low end, 0.
  const Case cases[] = {
      {0, 1, 0.5f, 0.5f},  {0, 1, 3, 1},     {0, 1, -2, 0},      {-24, 24, 0, 0},
      {1, 0, 0.5f, 0.5f},  {1, 0, 7, 1},     {nan, 1, 0.5f, 0.5f}, {nan, 1, 3, 1},
      {0, 1, nan, 0},      {nan, nan, 2, 2},
  };
  for (const Case& c : cases) {
    plugins::Param q;
    // The current value 0.8 matches none of the expected results, so returning it instead of the
    // default would fail every row.
    q.min = c.min, q.max = c.max, q.default_ = c.def, q.value = 0.8f;
    EXPECT_FLOAT_EQ(plugins::reset_value(q), c.want) << c.min << "…" << c.max << " default " << c.def;
  }
}

}  // namespace
