// Faulty plug-ins as a user meets them: Apply and preview of one that crashes or
// spins report it and leave every document as it was, Stop ends a spinning render
// at once, and the program quits when asked while one spins.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app_fixture.h"
#include "fx/fx_app.h"
#include "fx/plugins.h"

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
  }
  size_t find(const std::string& name) {
    for (size_t i = 0; i < a->plugins.size(); ++i)
      if (a->plugins[i].name == name) return i;
    ADD_FAILURE() << name << " not listed";
    return 0;
  }
  W settings(size_t i) { return W::au_plugin(a->plugins, i, {}); }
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
    ASSERT_TRUE(a->work) << "rendered behind the progress window";
    ASSERT_TRUE(a->poll_work(true));
    ASSERT_TRUE(a->dialog);
    const auto* m = std::get_if<app::dlg::Message>(&*a->dialog);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, said);
    EXPECT_TRUE(seen() == before) << "every document byte for byte as it was";

    a->toggle_preview(fx_app::preview::Win{settings(i)});
    EXPECT_FALSE(a->previewing);
    EXPECT_EQ(a->status, said);
    EXPECT_TRUE(seen() == before);
  }
  // The program lives on, and the next start knows which ones crashed.
  auto next = app_fixture::make_app();
  next->start_plugin_scan(app::scan_plugins);
  ASSERT_TRUE(next->poll_plugin_scan(true));
  for (const plugins::PluginInfo& p : next->plugins) {
    if (p.name == "Faulty crash-run" || p.name == "crash" || p.name == "crash_open") EXPECT_TRUE(p.crashed) << p.name;
  }
}

TEST_F(FaultyPlugin, StopEndsASpinningApplyWithinASecondAndQuitWaitsForNothing) {
  for (const char* name : {"Faulty spin-run", "spin_process"}) {
    SCOPED_TRACE(name);
    const size_t i = find(name);
    const Seen before = seen();
    ASSERT_TRUE(a->apply_fxwin(settings(i)));
    ASSERT_TRUE(a->work);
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
  ASSERT_TRUE(a->work);
  f.close = true;
  a->logic(f);
  EXPECT_TRUE(f.cancelled) << "held until the work has ended";
  f = {};
  for (int k = 0; k < 2000 && !f.close_asked; ++k) {
    a->logic(f);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(a->work);
  EXPECT_TRUE(f.close_asked) << "the close is asked for again once the work ended";
  f = {};
  f.close = true;
  a->logic(f);
  EXPECT_FALSE(f.cancelled) << "nothing unsaved: the window closes";
}
