// Faulty plug-ins as a user meets them: Apply and preview of one that crashes or
// spins report it and leave every document as it was, one that floods its output
// or forks is bounded and leaves nothing running, Stop ends a spinning render
// at once, and the program quits when asked while one spins.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <imgui.h>

#include "app_fixture.h"
#include "../support/drawn_text.h"
#include "../support/fixtures.h"
#include "../support/gui_headless.h"
#include "app/menus/dialogs.h"
#include "app/menus/menus.h"
#include "fx/fx_app.h"
#include "plugins/plugin_host.h"
#include "plugins/plugins.h"
#include "platform/background.h"

namespace {

using W = fx_ui::FxWin;

struct FaultyPlugin : app_fixture::App {
  app_fixture::FakeFrame f;
  void SetUp() override {
    setenv("LV2_PATH", QUILLON_FX_FIXTURES "/lv2faulty", 1);
    setenv("VST_PATH", QUILLON_FX_FIXTURES "/vst2", 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    App::SetUp();
    a->start_plugin_scan(app::scan_plugins);
    ASSERT_TRUE(a->poll_plugin_scan(true));
    add_doc("song", 2, 44100);
    add_doc("other", 1, 22050);
    a->cur = 0;
  }
  void TearDown() override {
    a->stop_preview();
    App::TearDown();
    unsetenv("LV2_PATH");
    unsetenv("VST_PATH");
    unsetenv("QUILLON_FIXTURE_CHILDREN");
  }
  size_t find(const std::string& name) {
    for (size_t i = 0; i < a->plugin_list.plugins.size(); ++i)
      if (a->plugin_list.plugins[i].name == name) return i;
    ADD_FAILURE() << name << " not listed";
    return 0;
  }
  W settings(size_t i) { return W::plugin(a->plugin_list.plugins, i, {}); }
  // One frame of the dialog host in which the user clicks the dialog's Apply.
  void apply_in_dialog() {
    dialogs::AppOps ops(*a);
    dialogs::run(*a, ops, [](app::Dialog& d, dialogs::Results& r) {
      r.plugin_apply = std::get<app::dlg::Plugin>(d).params;
    });
  }
  // Frames of the window until `done` holds (at most `limit_s`); the longest frame, in seconds.
  double frames_until(const std::function<bool()>& done, double limit_s) {
    double longest = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (!done() && std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(limit_s)) {
      const auto s = std::chrono::steady_clock::now();
      f = {};
      a->logic(f);
      longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return longest;
  }
  // Every document's sound, undo steps and edited flag.
  struct Seen {
    std::vector<audio::Buffer> bufs;
    std::vector<size_t> undo;
    std::vector<bool> dirty;
    bool operator==(const Seen&) const = default;
  };
  Seen seen() {
    Seen s;
    for (const editor::Doc& d : a->docs) {
      s.bufs.push_back(d.buf);
      s.undo.push_back(d.undo_stack.size());
      s.dirty.push_back(d.dirty);
    }
    return s;
  }
};

}  // namespace

TEST_F(FaultyPlugin, ApplyAndPreviewOfACrashReportItAndChangeNothing) {
  for (const char* name : {"Faulty crash-run", "Faulty crash-instantiate", "crash", "crash_open"}) {
    SCOPED_TRACE(name);
    const size_t i = find(name);
    const Seen before = seen();
    const std::string said = std::string("The plugin ") + name + " stopped working; nothing was changed";

    a->set_dialog(std::nullopt);
    a->open_fx(settings(i));
    ASSERT_TRUE(a->apply_fxwin(settings(i)));
    ASSERT_TRUE(a->long_work.work) << "rendered behind the progress window";
    ASSERT_TRUE(a->poll_work(true));
    ASSERT_TRUE(a->dialog);
    const auto* m = std::get_if<app::dlg::Message>(&*a->dialog);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, said);
    EXPECT_TRUE(seen() == before) << "every document byte for byte as it was";

    a->toggle_preview(fx_app::preview::Win{settings(i)});
    EXPECT_TRUE(a->preview_pending()) << "rendered off the interface thread";
    ASSERT_TRUE(a->poll_previews(true));
    EXPECT_FALSE(a->preview.on);
    EXPECT_EQ(a->status, said);
    EXPECT_TRUE(seen() == before);

    // The plug-in dialog's Apply: the failure shows in the dialog, which stays.
    a->set_dialog(app::dlg::Plugin{{}, std::nullopt, app::plugin_id(a->plugin_list.plugins[i])});
    apply_in_dialog();
    ASSERT_TRUE(a->long_work.work) << "rendered behind the progress window";
    ASSERT_TRUE(a->dialog && std::holds_alternative<app::dlg::Plugin>(*a->dialog));
    ASSERT_TRUE(a->poll_work(true));
    ASSERT_TRUE(a->dialog && std::holds_alternative<app::dlg::Plugin>(*a->dialog));
    EXPECT_EQ(std::get<app::dlg::Plugin>(*a->dialog).error, said);
    EXPECT_TRUE(seen() == before);
  }
  // The program lives on, and the next start knows which ones crashed.
  auto next = app_fixture::make_app();
  next->start_plugin_scan(app::scan_plugins);
  ASSERT_TRUE(next->poll_plugin_scan(true));
  for (const plugins::PluginInfo& p : next->plugin_list.plugins) {
    if (p.name == "Faulty crash-run" || p.name == "crash" || p.name == "crash_open") EXPECT_TRUE(p.crashed) << p.name;
  }
}

TEST_F(FaultyPlugin, StopEndsASpinningApplyWithinASecondAndQuitWaitsForNothing) {
  for (const char* name : {"Faulty spin-run", "spin_process"}) {
    SCOPED_TRACE(name);
    const size_t i = find(name);
    const Seen before = seen();
    ASSERT_TRUE(a->apply_fxwin(settings(i)));
    ASSERT_TRUE(a->long_work.work);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the host is spinning by now
    const auto asked = std::chrono::steady_clock::now();
    a->stop_work();
    ASSERT_TRUE(a->poll_work(true));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 1.0);
    EXPECT_EQ(a->status, "Stopped");
    EXPECT_TRUE(seen() == before);
  }
  // Closing the window while one spins: the work is stopped and the close follows.
  ASSERT_TRUE(a->apply_fxwin(settings(find("Faulty spin-run"))));
  ASSERT_TRUE(a->long_work.work);
  f.close = true;
  a->logic(f);
  EXPECT_TRUE(f.cancelled) << "held until the work has ended";
  f = {};
  for (int k = 0; k < 2000 && !f.close_asked; ++k) {
    a->logic(f);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(a->long_work.work);
  EXPECT_TRUE(f.close_asked) << "the close is asked for again once the work ended";
  f = {};
  f.close = true;
  a->logic(f);
  EXPECT_FALSE(f.cancelled) << "nothing unsaved: the window closes";
}

TEST_F(FaultyPlugin, APreviewOfASpinningPluginLeavesTheWindowDrawingAndStopKillsItsHost) {
  for (const char* name : {"Faulty spin-run", "spin_process"}) {
    SCOPED_TRACE(name);
    const size_t i = find(name);
    const Seen before = seen();
    const int threads = platform::background::running();
    for (const bool dialog : {false, true}) {
      SCOPED_TRACE(dialog ? "plug-in dialog" : "effect window");
      const auto asked = std::chrono::steady_clock::now();
      if (dialog)
        a->toggle_preview(fx_app::preview::Plugin{i, {}});
      else
        a->toggle_preview(fx_app::preview::Win{settings(i)});
      EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 0.5);
      ASSERT_TRUE(a->preview_pending());
      // The host spins; the window goes on drawing frames meanwhile.
      const double longest = frames_until([] { return false; }, 0.4);
      EXPECT_LT(longest, 0.1) << "no frame waits for the plug-in";
      EXPECT_TRUE(a->preview_pending());
      EXPECT_FALSE(a->preview.on);
      // A second press stops it: the render's thread ends, its host killed, within a second.
      a->toggle_preview(fx_app::preview::Win{settings(i)});
      EXPECT_FALSE(a->preview_pending());
      frames_until([&] { return platform::background::running() <= threads; }, 1.0);
      EXPECT_LE(platform::background::running(), threads);
      EXPECT_FALSE(a->preview.on);
      EXPECT_TRUE(seen() == before);
    }
  }
}

TEST_F(FaultyPlugin, APreviewThatStallsEndsWithTheMessageWhileFramesGoOn) {
  plugins::host::Limits l = plugins::host::limits();
  const plugins::host::Limits old = l;
  l.stall_s = 0.5;
  plugins::host::set_limits(l);
  const size_t i = find("Faulty spin-run");
  const Seen before = seen();
  a->toggle_preview(fx_app::preview::Win{settings(i)});
  const double longest = frames_until([&] { return !a->preview_pending(); }, 10);
  plugins::host::set_limits(old);
  EXPECT_FALSE(a->preview_pending());
  EXPECT_LT(longest, 0.1);
  EXPECT_FALSE(a->preview.on);
  EXPECT_EQ(a->status, "The plugin Faulty spin-run stopped working; nothing was changed");
  EXPECT_TRUE(seen() == before);
}

TEST_F(FaultyPlugin, TheDialogsApplyRendersBehindTheProgressWindowAndStopKeepsTheDialog) {
  const size_t i = find("spin_process");
  const Seen before = seen();
  a->set_dialog(app::dlg::Plugin{{}, std::nullopt, app::plugin_id(a->plugin_list.plugins[i])});
  apply_in_dialog();
  ASSERT_TRUE(a->long_work.work);
  EXPECT_LT(frames_until([] { return false; }, 0.3), 0.1) << "the window draws while the plug-in spins";
  EXPECT_TRUE(a->long_work.work);
  const auto asked = std::chrono::steady_clock::now();
  a->stop_work();
  frames_until([&] { return !a->long_work.work; }, 2);
  EXPECT_FALSE(a->long_work.work);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 1.0);
  EXPECT_EQ(a->status, "Stopped");
  ASSERT_TRUE(a->dialog && std::holds_alternative<app::dlg::Plugin>(*a->dialog)) << "the settings stay for another try";
  EXPECT_FALSE(std::get<app::dlg::Plugin>(*a->dialog).error);
  EXPECT_TRUE(seen() == before);

  // A plug-in that works lands as one undo step and closes the dialog.
  const size_t ok = find("one_out");
  a->set_dialog(app::dlg::Plugin{{}, std::nullopt, app::plugin_id(a->plugin_list.plugins[ok])});
  apply_in_dialog();
  ASSERT_TRUE(a->long_work.work);
  ASSERT_TRUE(a->poll_work(true));
  EXPECT_FALSE(a->dialog);
  EXPECT_EQ(a->status, "Plugin applied: one_out");
  EXPECT_EQ(a->docs[0].undo_stack.size(), before.undo[0] + 1);
  EXPECT_TRUE(a->docs[1].buf == before.bufs[1]) << "only the current document";
}

TEST_F(FaultyPlugin, APluginThatFloodsItsOutputOrForksIsBoundedAndLeavesNoChildThroughApplyAndPreview) {
  const auto children = home / "children";
  setenv("QUILLON_FIXTURE_CHILDREN", children.c_str(), 1);
  size_t runs = 0;
  ::testing::internal::CaptureStderr();
  for (const char* name : {"Faulty flood-run", "Faulty fork-run"}) {
    SCOPED_TRACE(name);
    const size_t i = find(name);
    const Seen before = seen();
    ASSERT_TRUE(a->apply_fxwin(settings(i)));
    ASSERT_TRUE(a->long_work.work);
    ASSERT_TRUE(a->poll_work(true));
    ++runs;
    EXPECT_EQ(a->docs[0].undo_stack.size(), before.undo[0] + 1) << a->status;
    EXPECT_TRUE(a->docs[0].buf == before.bufs[0]) << "the fixtures pass the sound through";
    a->toggle_preview(fx_app::preview::Win{settings(i)});
    ASSERT_TRUE(a->poll_previews(true));
    ++runs;
    EXPECT_TRUE(a->preview.on) << a->status;
    a->stop_preview();
  }
  const std::string passed = ::testing::internal::GetCapturedStderr();
  unsetenv("QUILLON_FIXTURE_CHILDREN");
  // One child for each channel's instance of each host run: one run at Apply, one
  // or more in the preview, which is made a part at a time.
  const std::vector<long> left = fixtures::pids_in(children);
  EXPECT_GE(left.size(), 4u) << "children of Apply and of the preview";
  EXPECT_EQ(left.size() % 2, 0u) << "one for each of the two channels";
  // The flood plug-in runs as often as the forking one.
  EXPECT_LE(passed.size(), std::max(runs, left.size()) << 20) << "at most a megabyte of each host run";
  for (long c : left)
    EXPECT_TRUE(fixtures::wait_until([&] { return !fixtures::running(c); }, 10)) << "child " << c << " survived";
}

namespace {

// The Effects menu's item that opens plug-in `i`, if it is there.
std::optional<menus::Click> opener(const std::vector<menus::Item>& items, size_t i) {
  for (const menus::Item& it : items) {
    if (it.cmd == menus::Cmd::OpenPlugin && it.enabled && size_t(it.arg) == i) return menus::Click{it.cmd, it.arg};
    if (auto c = opener(it.items, i)) return c;
  }
  return std::nullopt;
}

// The window of the fixture whose fault the environment chooses, opened from the
// Effects menu and drawn frame after frame.
struct FaultyWindow : FaultyPlugin {
  ImGuiContext* ctx = nullptr;
  plugins::host::Limits saved = plugins::host::limits();
  void SetUp() override {
    FaultyPlugin::SetUp();
    ctx = gui_test::make_context(ImVec2(1400, 900));
    plugins::host::Limits l = plugins::host::limits();
    l.stall_ui_s = 0.3;
    l.start_ui_s = 3;  // a start under a loaded machine's sanitizers
    l.memory_mb = 300;
    plugins::host::set_limits(l);
  }
  void TearDown() override {
    unsetenv("QUILLON_FAULT");
    a->effects.fx_win.reset();
    a->effects.plugin_ui.reset();
    plugin_view::collect_all();
    plugins::host::set_limits(saved);
    ImGui::DestroyContext(ctx);
    FaultyPlugin::TearDown();
  }
  void frame() {
    f = {};
    ImGui::NewFrame();
    a->ui(f);
    ImGui::Render();
  }
  // Frames until `done` holds, each short; false when it never did.
  bool frames_until(const std::function<bool()>& done) {
    return fixtures::wait_until([&] {
      const auto t0 = std::chrono::steady_clock::now();
      frame();
      longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return done();
    }, 60);
  }
  bool marked(size_t i) {
    const auto keys = plugins::crashed_keys();
    return std::count(keys.begin(), keys.end(), plugins::crash_key(a->plugin_list.plugins[i])) > 0;
  }
  bool hosts_gone(const std::vector<int>& before) {
    return frames_until([&] {
      for (int pid : fixtures::child_pids())
        if (std::find(before.begin(), before.end(), pid) == before.end()) return false;
      return true;
    });
  }
  double longest = 0;
};

}  // namespace

TEST_F(FaultyWindow, ALiveInstanceThatFailsFromTheMenuWhilePreviewingOrClosingEndsItsHostAlone) {
  const size_t i = find("Faulty chosen");
  const std::string said = "The plugin Faulty chosen stopped working; nothing was changed";
  enum class When { Opening, Previewing, Closing };
  struct Case {
    const char* fault;
    When when;
  };
  const Case cases[] = {{"instantiate:crash", When::Opening}, {"instantiate:spin", When::Opening},
                        {"activate:exit", When::Opening},     {"save:crash", When::Previewing},
                        {"save:spin", When::Previewing},      {"save:grow", When::Previewing},
                        {"deactivate:crash", When::Closing},  {"cleanup:spin", When::Closing}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    plugins::enable_plugin(plugins::crash_key(a->plugin_list.plugins[i]));
    a->set_dialog(std::nullopt);
    a->status.clear();
    const Seen before = seen();
    const auto kids = fixtures::child_pids();
    setenv("QUILLON_FAULT", c.fault, 1);
    auto click = opener(menus::effects(*a).items, i);
    ASSERT_TRUE(click) << "in the Plugins submenu";
    menus::run(*a, *click);
    longest = 0;
    if (c.when == When::Opening) {
      // Its parameter dialog comes instead of its window, and says why.
      EXPECT_FALSE(a->effects.plugin_ui);
      ASSERT_TRUE(a->dialog && std::holds_alternative<app::dlg::Plugin>(*a->dialog));
      EXPECT_EQ(a->effects.view_error, std::optional<std::string>(said));
      for (int k = 0; k < 3; ++k) frame();
      EXPECT_TRUE(drawn::shows(said));
    } else {
      ASSERT_TRUE(a->effects.plugin_ui && a->effects.fx_win) << "its effect window";
      ASSERT_TRUE(a->effects.plugin_ui->live);
    }
    if (c.when == When::Previewing) {
      a->toggle_preview(fx_app::preview::Win{*a->effects.fx_win});
      EXPECT_TRUE(a->preview_pending() || a->preview.on);
      // The state is asked for as the window goes on: the host fails, is started
      // once more and fails again; the window stays, on our controls, and says so.
      ASSERT_TRUE(frames_until([&] { return a->effects.plugin_ui && a->effects.plugin_ui->failures >= 2; }));
      frame();
      EXPECT_TRUE(a->effects.fx_win);
      EXPECT_FALSE(a->effects.plugin_ui->live);
      EXPECT_FALSE(a->effects.plugin_ui->custom);
      EXPECT_TRUE(drawn::shows(said));
      EXPECT_EQ(a->status, said);
      EXPECT_LT(longest, 1.0) << "no frame waits past the interface limit";
      a->stop_preview();
    }
    if (c.when == When::Closing) {
      frame();
      ASSERT_TRUE(a->effects.plugin_ui && a->effects.plugin_ui->live);
      a->effects.fx_win.reset();  // the window's Close
      const auto asked = std::chrono::steady_clock::now();
      frame();
      EXPECT_FALSE(a->effects.plugin_ui);
      EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 0.25);
    }
    a->effects.fx_win.reset();
    EXPECT_TRUE(hosts_gone(kids)) << "no host survives";
    EXPECT_TRUE(marked(i));
    EXPECT_TRUE(seen() == before) << "every document byte for byte as it was";
  }
}
