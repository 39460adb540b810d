// Plug-in interfaces over the window: the X11 fixture embedded under Xvfb, the
// fallback without a native window, state saving, the graveyard and composing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fx/plugin_view.h"
#include "plugins/plugin_host.h"
#include "plugins/plugins.h"
#include "gui/window.h"
#include "../support/fixtures.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace plugins;

namespace {

double g_now = 100;

struct Embed : ::testing::Test {
  std::vector<PluginInfo> list;
  std::unique_ptr<gui::window::Host> host;
  std::function<double()> saved_clock;

  void SetUp() override {
    saved_clock = plugin_view::clock;
    plugin_view::clock = [] { return g_now; };
    g_now = 100;
    setenv("LV2_PATH", QUILLON_FX_FIXTURES "/lv2ui", 1);
    list = catalog::list();
  }
  void TearDown() override {
    plugin_view::clock = saved_clock;
    host.reset();
  }
  // A real main window; false without a display.
  bool window() {
    if (!std::getenv("DISPLAY")) return false;
    gui::window::Options o;
    o.width = 640, o.height = 400, o.min_width = 200, o.min_height = 200;
    o.focus = false, o.drop_files = false;
    auto h = gui::window::open(o);
    if (!h) return ADD_FAILURE() << h.error(), false;
    host = std::move(*h);
    gui::window::App app;
    app.logic = [](auto&) {};
    app.ui = [](auto&) {};
    for (int i = 0; i < 3; ++i) gui::window::run_frame(*host, app);
    return true;
  }
  size_t at(const std::string& name) {
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].name == name) return i;
    ADD_FAILURE() << name << " not listed";
    return 0;
  }
  Display* dpy() { return static_cast<Display*>(plugin_view::native_of(*host).display); }
  // Syncs at the same time until `done` holds: the host answers in its own time.
  static bool sync_until(plugin_view::PluginView& e, std::vector<Param>& ps, const std::function<bool()>& done,
                         const plugin_view::Feed& feed = {}) {
    return fixtures::wait_until([&] {
      e.sync(ps, feed);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return false;
    }, 60);
  }
  // Syncs until every request to the host has its answer.
  static void settle(plugin_view::PluginView& e, std::vector<Param>& ps) {
    ASSERT_TRUE(sync_until(e, ps, [&] { return !e.waiting(); }));
  }
  // One pixel of the main window as the X server shows it.
  uint32_t pixel(int x, int y) {
    auto n = plugin_view::native_of(*host);
    XSync(dpy(), False);
    XImage* img = XGetImage(dpy(), n.window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0;
    uint32_t v = uint32_t(XGetPixel(img, 0, 0)) & 0xffffff;
    XDestroyImage(img);
    return v;
  }
};

constexpr uint32_t kFace = (200u << 16) | (40u << 8) | 160u;

TEST_F(Embed, X11InterfaceIsShownPlacedSyncedAndSnapshot) {
  if (!window()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  size_t i = at("Test X11 Face");
  auto ps = *params(list, i);
  ASSERT_EQ(ps.size(), 1u);
  GLXContext ours = glXGetCurrentContext();
  ASSERT_NE(ours, nullptr);

  auto e = plugin_view::PluginView::open(i, *list[i].desc, ps, plugin_view::native_of(*host));
  ASSERT_TRUE(e) << e.error();
  EXPECT_TRUE(e->custom);
  EXPECT_NE(e->view, 0u);
  EXPECT_FALSE(e->added);
  EXPECT_EQ(e->size(), std::make_pair(240u, 160u));
  EXPECT_EQ(glXGetCurrentContext(), ours);

  const float ppp = host->pixels_per_point();
  e->place(plugin_view::native_of(*host), 100, 80, ppp);
  EXPECT_TRUE(e->added);
  const int x = int(100 * ppp), y = int(80 * ppp);
  EXPECT_EQ(pixel(x + 1, y + 1), kFace);
  EXPECT_EQ(pixel(x + 239, y + 159), kFace);
  EXPECT_NE(pixel(x - 2, y - 2), kFace);
  auto snap = e->snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->width, 240u);
  ASSERT_EQ(snap->height, 160u);
  for (size_t k = 0; k < snap->rgba.size(); k += 4 * 97) {
    EXPECT_EQ(snap->rgba[k], 200);
    EXPECT_EQ(snap->rgba[k + 1], 40);
    EXPECT_EQ(snap->rgba[k + 2], 160);
    EXPECT_EQ(snap->rgba[k + 3], 255);
  }

  // Its first idle writes 0.75 and drops the GL context, in its host: the write
  // comes to the list, ours stays current, and the state is saved.
  set_unit_state(e->desc, std::nullopt);
  bool changed = false;
  ASSERT_TRUE(sync_until(*e, ps, [&] { return changed = changed || ps[0].value == 0.75f; }));
  EXPECT_FLOAT_EQ(ps[0].value, 0.75f);
  EXPECT_EQ(glXGetCurrentContext(), ours);
  settle(*e, ps);
  auto st = unit_state(e->desc);
  ASSERT_TRUE(st);
  EXPECT_NE(st->data.find("0.75"), std::string::npos) << st->data;

  // Writes that are not taken, then writes that are clamped.
  struct Case {
    float write, expect;
    bool changed;
  };
  const Case cases[] = {{NAN, 0.75f, false},   {INFINITY, 0.75f, false}, {0.7500005f, 0.75f, false},
                        {5.0f, 1.0f, true},    {-3.0f, 0.0f, true},      {0.25f, 0.25f, true}};
  g_now = 100.1;
  for (auto& c : cases) {
    e->port_write(0, c.write);
    EXPECT_EQ(e->sync(ps), c.changed) << c.write;
    EXPECT_FLOAT_EQ(ps[0].value, c.expect) << c.write;
  }

  // A second place moves the one container; hiding unmaps it.
  e->place(plugin_view::native_of(*host), 120, 90, ppp);
  Window root, parent, *kids = nullptr;
  unsigned nkids = 0;
  XQueryTree(dpy(), plugin_view::native_of(*host).window, &root, &parent, &kids, &nkids);
  EXPECT_EQ(nkids, 1u);
  if (kids) XFree(kids);
  EXPECT_EQ(pixel(int(120 * ppp) + 1, int(90 * ppp) + 1), kFace);
  e->hide();
  XWindowAttributes a;
  XGetWindowAttributes(dpy(), e->view, &a);
  EXPECT_EQ(a.map_state, IsUnmapped);
  EXPECT_FALSE(e->snapshot());
  e->place(plugin_view::native_of(*host), 120, 90, ppp);
  XGetWindowAttributes(dpy(), e->view, &a);
  EXPECT_EQ(a.map_state, IsViewable);

  // Dropped: the window is hidden at once and goes with the host, which
  // closes in its own time; the state is forgotten.
  size_t graves = plugin_view::graveyard_size();
  const Window view = e->view;
  const int pid = e->live->pid();
  e = err("closed");
  EXPECT_FALSE(unit_state(list[i].desc.value()));
  EXPECT_EQ(plugin_view::graveyard_size(), graves + 1);
  XGetWindowAttributes(dpy(), view, &a);
  EXPECT_EQ(a.map_state, IsUnmapped);
  ASSERT_TRUE(fixtures::wait_until([&] {
    plugin_view::collect();
    return plugin_view::graveyard_size() == graves;
  }, 60));
  XQueryTree(dpy(), plugin_view::native_of(*host).window, &root, &parent, &kids, &nkids);
  EXPECT_EQ(nkids, 0u);
  if (kids) XFree(kids);
  EXPECT_EQ(glXGetCurrentContext(), ours);
  const auto keys = crashed_keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), crash_key(*list[i].desc)), 0) << "a clean close marks nothing";
  // Its host closed cleanly and waits for the plug-in's next window, which takes it.
  auto kids_now = fixtures::child_pids();
  EXPECT_EQ(std::count(kids_now.begin(), kids_now.end(), pid), 1);
  EXPECT_EQ(host::spares(), 1u);
  e = plugin_view::PluginView::open(i, *list[i].desc, ps, plugin_view::native_of(*host));
  ASSERT_TRUE(e && e->custom) << (e ? "" : e.error());
  EXPECT_EQ(e->live->pid(), pid);
  EXPECT_EQ(host::spares(), 0u);
  EXPECT_EQ(e->size(), std::make_pair(240u, 160u));
  ASSERT_TRUE(sync_until(*e, ps, [&] { return ps[0].value == 0.75f; })) << "its interface writes again";
  e = err("closed");
  ASSERT_TRUE(fixtures::wait_until([&] {
    plugin_view::collect();
    return plugin_view::graveyard_size() == graves;
  }, 60));
  plugins::host::drop_spares();
  kids_now = fixtures::child_pids();
  EXPECT_EQ(std::count(kids_now.begin(), kids_now.end(), pid), 0) << "its host has ended";
}

TEST_F(Embed, StateIsSavedOnAChangeAndEveryFourTenths) {
  if (!window()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  size_t i = at("Test X11 Face");
  auto ps = *params(list, i);
  auto e = plugin_view::PluginView::open(i, *list[i].desc, ps, plugin_view::native_of(*host));
  ASSERT_TRUE(e && e->custom);
  const UnitId d = e->desc;
  ASSERT_TRUE(sync_until(*e, ps, [&] { return ps[0].value == 0.75f; }));  // the fixture's first write
  settle(*e, ps);
  struct Step {
    double t;
    std::optional<float> write;
    bool saved;
  };
  // Times a binary fraction apart, so the 0.4 s rule is not blurred by rounding.
  const Step steps[] = {{100.25, {}, false}, {100.375, {}, false},  {100.4375, {}, true},
                        {100.5, 0.1f, true},  {100.875, {}, false}, {100.9375, {}, true}};
  for (auto& s : steps) {
    set_unit_state(d, std::nullopt);
    g_now = s.t;
    if (s.write) e->port_write(0, *s.write);
    e->sync(ps);
    settle(*e, ps);
    EXPECT_EQ(bool(unit_state(d)), s.saved) << s.t;
  }
}

TEST_F(Embed, TheLiveUnitRunsOnThePreviewedSoundSoItsMetersMove) {
  if (!window()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  size_t i = at("Test X11 Face");
  auto ps = *params(list, i);
  auto e = plugin_view::PluginView::open(i, *list[i].desc, ps, plugin_view::native_of(*host));
  ASSERT_TRUE(e && e->custom && e->live);
  // Half a second of silence, then half a second at 0.5, at a rate other than the unit's.
  audio::Buffer snd;
  snd.rate = 48000;
  snd.chans.assign(2, audio::Plane(48000, 0.f));
  for (auto& c : snd.chans) std::fill(c.begin() + 24000, c.end(), 0.5f);
  auto meter = [&] {
    for (auto& [port, v] : e->outputs())
      if (port == 3) return v;
    return -1.f;
  };
  struct Step {
    double t;
    bool fed;
    size_t pos;
    float peak;
  };
  // 0.05 s is 2,400 frames of the sound: the ones that played before the position.
  const Step steps[] = {{100.0, true, 0, 0.f},       {100.05, true, 30000, 0.5f}, {100.1, false, 0, 0.f},
                        {100.15, true, 20000, 0.f},  {100.2, true, 26000, 0.5f},  {100.25, true, 60000, 0.5f}};
  for (const Step& st : steps) {
    g_now = st.t;
    plugin_view::Feed feed;
    if (st.fed) feed = {&snd, st.pos};
    e->sync(ps, feed);
    settle(*e, ps);
    EXPECT_FLOAT_EQ(meter(), st.peak) << st.t;
  }
}

// Whether the current context draws: a clear to (r, g, b) read back.
bool draws(uint8_t r, uint8_t g, uint8_t b) {
  while (glGetError() != GL_NO_ERROR) {
  }
  glClearColor(r / 255.f, g / 255.f, b / 255.f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glFinish();
  uint8_t px[4] = {0, 0, 0, 0};
  glReadPixels(2, 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  return glGetError() == GL_NO_ERROR && px[0] == r && px[1] == g && px[2] == b;
}

TEST_F(Embed, ClosingAnInterfaceThatTakesItsOwnGlDownLeavesOursDrawing) {
  if (!window()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  const GLXContext ours = glXGetCurrentContext();
  ASSERT_NE(ours, nullptr);
  ASSERT_TRUE(draws(10, 120, 30));
  // Textures of ours with the names the interface gives its own (1 to 4 in its fresh context).
  GLuint tex[4];
  glGenTextures(4, tex);
  for (GLuint t : tex) glBindTexture(GL_TEXTURE_2D, t);
  glBindTexture(GL_TEXTURE_2D, 0);
  ASSERT_LE(*std::min_element(tex, tex + 4), 4u) << "names the interface's own share";
  size_t i = at("Test GL Face");
  auto ps = *params(list, i);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto e = plugin_view::PluginView::open(i, *list[i].desc, ps, plugin_view::native_of(*host));
    ASSERT_TRUE(e && e->custom) << (e ? "" : e.error());
    e->place(plugin_view::native_of(*host), 20, 20, host->pixels_per_point());
    for (int k = 0; k < 3; ++k) {
      g_now += 0.05;
      e->sync(ps);  // it draws with its own context
      EXPECT_EQ(glXGetCurrentContext(), ours);
      EXPECT_TRUE(draws(uint8_t(20 + k), 90, 200));
    }
    // Its cleanup frees its textures with no context of its own current, then
    // destroys its context and display.
    e = err("closed");
    EXPECT_EQ(glXGetCurrentContext(), ours);
    EXPECT_TRUE(draws(200, 30, uint8_t(60 + round))) << "the window still draws";
    for (GLuint t : tex) EXPECT_TRUE(glIsTexture(t)) << "our texture " << t << " is still there";
  }
  glDeleteTextures(4, tex);
  // Its code ran in its host: neither its interface nor its effect ever loaded here.
  auto ui = plugins::lv2::find_ui(list[i].desc->uri, "http://lv2plug.in/ns/extensions/ui#X11UI");
  ASSERT_TRUE(ui);
  EXPECT_EQ(dlopen(ui->binary.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << ui->binary;
  const std::string effect = QUILLON_FX_FIXTURES "/lv2ui/quillon-ui.lv2/lv2_ui_fixture.so";
  EXPECT_EQ(dlopen(effect.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << effect;
}

TEST_F(Embed, UnitsWithoutAnX11InterfaceGetNoNativeWindow) {
  bool shown = window();
  auto parent = shown ? plugin_view::native_of(*host) : plugin_view::Native{};
  size_t gtk = at("Test Gtk Face");
  auto e = plugin_view::PluginView::open(gtk, *list[gtk].desc, *params(list, gtk), parent);
  ASSERT_TRUE(e) << e.error();
  EXPECT_FALSE(e->custom);
  EXPECT_EQ(e->view, 0u);
  e->place(parent, 10, 10, 1);
  EXPECT_FALSE(e->snapshot());
  auto dyn = find_builtin(list, "quillon.dynamics");
  ASSERT_TRUE(dyn);
  auto b = plugin_view::PluginView::open(*dyn, *list[*dyn].desc, *params(list, *dyn), parent);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->custom);
  EXPECT_EQ(b->view, 0u);
  EXPECT_EQ(b->size(), std::make_pair(0u, 0u));
  // Without an interface the list's values are what the unit holds.
  auto ps = *params(list, *dyn);
  ps[0].value = -10;
  EXPECT_FALSE(b->sync(ps));  // no change from a view; the state is saved at once
  auto st = unit_state(b->desc);
  ASSERT_TRUE(st);
  EXPECT_NE(st->data.find("0=-10"), std::string::npos) << st->data;
}

// A faulty plug-in's host under tight limits, its fault chosen by QUILLON_FAULT.
struct FaultyHost : Embed {
  host::Limits saved = host::limits();
  void tighten() {
    host::Limits l = host::limits();
    l.stall_ui_s = 0.3;
    l.start_ui_s = 3;  // a start under a loaded machine's sanitizers
    l.memory_mb = 300;
    host::set_limits(l);
  }
  void TearDown() override {
    unsetenv("QUILLON_FAULT");
    host::set_limits(saved);
    Embed::TearDown();
  }
  // Chooses `fault` (none: none) for the plug-in `key`, its crash mark cleared first.
  static void choose(const std::string& key, const char* fault) {
    enable_plugin(key);
    if (fault)
      setenv("QUILLON_FAULT", fault, 1);
    else
      unsetenv("QUILLON_FAULT");
  }
  static bool marked(const std::string& key) {
    const auto keys = crashed_keys();
    return std::count(keys.begin(), keys.end(), key) > 0;
  }
  // No host of a view is left: only children that were there before.
  // Hosts that closed cleanly are ended too.
  static bool hosts_gone(const std::vector<int>& before) {
    return fixtures::wait_until([&] {
      plugin_view::collect();
      host::drop_spares();
      for (int pid : fixtures::child_pids())
        if (std::find(before.begin(), before.end(), pid) == before.end()) return false;
      return true;
    }, 60);
  }
};

// The faulty fixture whose fault QUILLON_FAULT chooses, with its interface in a
// real window: whatever fails, its host ends alone, the view says so and the
// plug-in is marked; this process and its windows go on.
struct Faults : FaultyHost {
  size_t i = 0;
  std::vector<Param> base;  // its parameters, listed before the limits are tightened
  void SetUp() override {
    Embed::SetUp();
    setenv("LV2_PATH", QUILLON_FX_FIXTURES "/lv2faulty", 1);
    list = catalog::list();
    i = at("Faulty chosen");
    auto p = params(list, i);
    ASSERT_TRUE(p) << p.error();
    base = *p;
    tighten();
  }
  Result<plugin_view::PluginView> open_with(const char* fault, const std::vector<Param>& ps) {
    choose(crash_key(list[i]), fault);
    return plugin_view::PluginView::open(i, *list[i].desc, ps, plugin_view::native_of(*host), "Faulty chosen");
  }
  bool marked() { return FaultyHost::marked(crash_key(list[i])); }
};

constexpr const char* kStopped = "The plugin Faulty chosen stopped working; nothing was changed";

TEST_F(Faults, AFailureWhileItStartsEndsItsHostAndTheOpenSaysSo) {
  if (!window()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  const GLXContext ours = glXGetCurrentContext();
  for (const char* fault : {"instantiate:crash", "instantiate:spin", "instantiate:exit", "instantiate:grow",
                            "instantiate:closefd", "activate:crash", "ui-open:crash", "ui-open:spin",
                            "ui-open:exit"}) {
    SCOPED_TRACE(fault);
    const auto before = fixtures::child_pids();
    auto ps = base;
    auto e = open_with(fault, ps);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), kStopped);
    EXPECT_TRUE(marked());
    EXPECT_TRUE(hosts_gone(before));
    Window root, parent, *kids = nullptr;
    unsigned nkids = 0;
    XQueryTree(dpy(), plugin_view::native_of(*host).window, &root, &parent, &kids, &nkids);
    EXPECT_EQ(nkids, 0u) << "no container is left behind";
    if (kids) XFree(kids);
    EXPECT_EQ(glXGetCurrentContext(), ours);
  }
}

TEST_F(Faults, AFailureWhileItRunsIsToldAndAfterTheSecondTheListStays) {
  if (!window()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  // Each comes on a call the view makes by itself (a run, the state, the idle)
  // or, for the port event, on a value moved in the list.
  for (const char* fault : {"run:crash", "run:spin", "run:exit", "run:grow", "run:closefd", "save:crash",
                            "save:spin", "ui-idle:crash", "ui-idle:spin", "ui-idle:exit", "ui-port:crash"}) {
    SCOPED_TRACE(fault);
    const auto before = fixtures::child_pids();
    auto ps = base;
    ASSERT_EQ(ps.size(), 1u);
    auto e = open_with(fault, ps);
    ASSERT_TRUE(e) << e.error();
    ASSERT_TRUE(e->custom);
    e->place(plugin_view::native_of(*host), 10, 10, host->pixels_per_point());
    const bool port = std::string_view(fault).starts_with("ui-port");
    // Twice: the first failure starts it again, with its interface; the second ends that.
    ASSERT_TRUE(sync_until(*e, ps, [&] {
      g_now += 0.5;  // a state save every time
      if (port) ps[0].value = ps[0].value > 0.5f ? 0.25f : 0.75f;
      return e->failures >= 2;
    }));
    EXPECT_EQ(e->failure, std::optional<std::string>(kStopped));
    EXPECT_FALSE(e->live);
    EXPECT_FALSE(e->custom) << "back to the parameter list";
    EXPECT_EQ(e->view, 0u);
    EXPECT_TRUE(marked());
    EXPECT_TRUE(hosts_gone(before));
    // Not started a third time while the window stays open.
    for (int k = 0; k < 5; ++k) {
      g_now += 0.5;
      EXPECT_FALSE(e->sync(ps));
    }
    EXPECT_FALSE(e->live);
    EXPECT_EQ(e->failures, 2);
    EXPECT_TRUE(hosts_gone(before));
    // Opened anew, it is tried again.
    e = open_with(nullptr, ps);
    ASSERT_TRUE(e) << e.error();
    EXPECT_TRUE(e->live && e->custom);
    e = err("closed");
    EXPECT_TRUE(hosts_gone(before));
  }
}

TEST_F(Faults, AFailureWhileItClosesEndsItsHostWithinTheLimitAndMarksIt) {
  if (!window()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  for (const char* fault : {"deactivate:crash", "deactivate:spin", "cleanup:crash", "cleanup:grow", "ui-cleanup:crash",
                            "ui-cleanup:spin"}) {
    SCOPED_TRACE(fault);
    const auto before = fixtures::child_pids();
    auto ps = base;
    auto e = open_with(fault, ps);
    ASSERT_TRUE(e) << e.error();
    ASSERT_TRUE(e->custom);
    e->place(plugin_view::native_of(*host), 10, 10, host->pixels_per_point());
    settle(*e, ps);
    const auto asked = std::chrono::steady_clock::now();
    e = err("closed");  // the window closes: nothing waits for the host
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 0.25);
    ASSERT_TRUE(fixtures::wait_until([&] {
      plugin_view::collect();
      return plugin_view::graveyard_size() == 0;
    }, 60));
    EXPECT_EQ(host::spares(), 0u) << "a host that failed is not kept";
    EXPECT_TRUE(hosts_gone(before));
    EXPECT_TRUE(marked());
  }
  // And a clean close marks nothing.
  const auto before = fixtures::child_pids();
  auto ps = base;
  auto e = open_with(nullptr, ps);
  ASSERT_TRUE(e && e->custom);
  e = err("closed");
  EXPECT_TRUE(hosts_gone(before));
  EXPECT_FALSE(marked());
}

// The VST 2 fixture with an editor of its own, run in its host and shown in a
// real window; QUILLON_FAULT chooses where it fails.
struct Vst2Editor : FaultyHost {
  PluginInfo e;
  std::vector<Param> base;
  void SetUp() override {
    Embed::SetUp();
    e.kind = PluginKind::Vst2;
    e.name = "editor";
    e.exec = e.bundle = QUILLON_FX_FIXTURES "/vst2/editor.so";
    unsetenv("QUILLON_FAULT");
    auto p = host::params(e, 44100);
    ASSERT_TRUE(p) << p.error();
    base = *p;
    tighten();
  }
  Result<plugin_view::PluginView> open_with(const char* fault, const std::vector<Param>& ps) {
    choose(crash_key(e), fault);
    return plugin_view::PluginView::open(3, e, ps, plugin_view::native_of(*host));
  }
  bool marked() { return FaultyHost::marked(crash_key(e)); }
  unsigned container_kids() {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(dpy(), plugin_view::native_of(*host).window, &root, &parent, &kids, &n);
    if (kids) XFree(kids);
    return n;
  }
};

// The editor's colours for parameter 1 at 0.5, 0.25 and anything else.
constexpr uint32_t kEdGreen = (30u << 16) | (160u << 8) | 90u;
constexpr uint32_t kEdBlue = (20u << 16) | (60u << 8) | 200u;
constexpr uint32_t kEdRed = (210u << 16) | (50u << 8) | 40u;

TEST_F(Vst2Editor, IsShownInTheWindowAndItsParametersGoBothWays) {
  if (!window()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  ASSERT_EQ(base.size(), 2u);
  auto ps = base;
  ASSERT_EQ(ps[1].value, 0.5f);
  auto v = open_with(nullptr, ps);
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE(v->custom);
  EXPECT_NE(v->view, 0u);
  EXPECT_EQ(v->size(), std::make_pair(220u, 140u)) << "the size its rectangle gives";
  const float ppp = host->pixels_per_point();
  v->place(plugin_view::native_of(*host), 100, 80, ppp);
  const int x = int(100 * ppp), y = int(80 * ppp);

  // Its first idle moves parameter 1 to 0.75: our list follows, and it shows it.
  ASSERT_TRUE(sync_until(*v, ps, [&] { return ps[1].value == 0.75f; }));
  EXPECT_EQ(ps[0].value, 0.5f) << "only the parameter it moved";
  ASSERT_TRUE(sync_until(*v, ps, [&] { return pixel(x + 1, y + 1) == kEdRed; }));
  EXPECT_EQ(pixel(x + 219, y + 139), kEdRed);
  EXPECT_NE(pixel(x - 2, y - 2), kEdRed);
  auto snap = v->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->width, 220u);
  EXPECT_EQ(snap->height, 140u);
  EXPECT_EQ(snap->rgba[0], 210);
  EXPECT_EQ(snap->rgba[1], 50);
  EXPECT_EQ(snap->rgba[2], 40);

  // A value moved in our controls reaches the plug-in, whose editor shows it.
  for (auto [value, colour] : {std::pair{0.25f, kEdBlue}, std::pair{0.5f, kEdGreen}}) {
    ps[1].value = value;
    v->push(ps);
    ASSERT_TRUE(sync_until(*v, ps, [&] { return pixel(x + 1, y + 1) == colour; })) << value;
    EXPECT_EQ(ps[1].value, value) << "not moved back by the editor";
  }

  // It asks for a larger window: the container follows.
  ps[0].value = 1.0f;
  v->push(ps);
  ASSERT_TRUE(sync_until(*v, ps, [&] { return v->size() == std::make_pair(260u, 150u); }));
  v->place(plugin_view::native_of(*host), 100, 80, ppp);
  ASSERT_TRUE(sync_until(*v, ps, [&] { return pixel(x + 259, y + 149) == kEdGreen; }));

  // Its code ran in its host only.
  EXPECT_EQ(dlopen(e.exec->c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);

  // Closed: its editor and its host end, the container goes, nothing is marked.
  const int pid = v->live->pid();
  v = err("closed");
  ASSERT_TRUE(fixtures::wait_until([&] {
    plugin_view::collect();
    return plugin_view::graveyard_size() == 0;
  }, 60));
  EXPECT_EQ(host::spares(), 0u) << "a VST 2 host is not kept for the next window";
  const auto after = fixtures::child_pids();
  EXPECT_EQ(std::count(after.begin(), after.end(), pid), 0);
  EXPECT_EQ(container_kids(), 0u);
  EXPECT_FALSE(marked());
}

TEST_F(Vst2Editor, WithoutANativeWindowItRunsBehindOurControls) {
  auto ps = base;
  enable_plugin(crash_key(e));
  auto v = plugin_view::PluginView::open(3, e, ps, {});
  ASSERT_TRUE(v) << v.error();
  EXPECT_FALSE(v->custom);
  EXPECT_EQ(v->view, 0u);
  ASSERT_TRUE(v->live);
  ps[1].value = 0.25f;
  v->push(ps);
  settle(*v, ps);
  EXPECT_EQ(ps[1].value, 0.25f);
  EXPECT_FALSE(v->live->failure());
}

TEST_F(Vst2Editor, AFailureInItsCodeEndsItsHostAlone) {
  if (!window()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  const GLXContext ours = glXGetCurrentContext();
  const std::string stopped = "The plugin editor stopped working; nothing was changed";
  // While it opens: the open says so.
  for (const char* fault : {"open:crash", "editor-open:crash", "editor-open:spin", "editor-open:exit"}) {
    SCOPED_TRACE(fault);
    const auto before = fixtures::child_pids();
    auto v = open_with(fault, base);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), stopped);
    EXPECT_TRUE(marked());
    EXPECT_TRUE(hosts_gone(before));
    EXPECT_EQ(container_kids(), 0u) << "no container is left behind";
    EXPECT_EQ(glXGetCurrentContext(), ours);
  }
  // While it runs: started once more with its editor, then back to our controls.
  for (const char* fault : {"editor-idle:crash", "editor-idle:spin", "editor-idle:exit", "process:crash"}) {
    SCOPED_TRACE(fault);
    const auto before = fixtures::child_pids();
    auto ps = base;
    auto v = open_with(fault, ps);
    ASSERT_TRUE(v) << v.error();
    ASSERT_TRUE(v->custom);
    v->place(plugin_view::native_of(*host), 10, 10, host->pixels_per_point());
    ASSERT_TRUE(sync_until(*v, ps, [&] {
      g_now += 0.05;
      return v->failures >= 2;
    }));
    EXPECT_EQ(v->failure, std::optional<std::string>(stopped));
    EXPECT_FALSE(v->live);
    EXPECT_FALSE(v->custom);
    EXPECT_EQ(v->view, 0u);
    EXPECT_TRUE(marked());
    EXPECT_TRUE(hosts_gone(before));
    EXPECT_EQ(container_kids(), 0u);
  }
  // While it closes: nothing waits, and its host is ended and marked.
  {
    const auto before = fixtures::child_pids();
    auto ps = base;
    auto v = open_with("editor-close:crash", ps);
    ASSERT_TRUE(v && v->custom);
    settle(*v, ps);
    v = err("closed");
    ASSERT_TRUE(fixtures::wait_until([&] {
      plugin_view::collect();
      return plugin_view::graveyard_size() == 0;
    }, 60));
    EXPECT_TRUE(hosts_gone(before));
    EXPECT_TRUE(marked());
  }
  EXPECT_EQ(dlopen(e.exec->c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

TEST(EmbedOpen, AnUnknownUnitGivesTheUnitsError) {
  auto e = plugin_view::PluginView::open(0, UnitId{kTypeEffect, 1, fourcc("Nope"), {}}, {});
  EXPECT_FALSE(e);
  EXPECT_FALSE(e.error().empty());
}

// A unit that says when it is disposed of.
struct Watched : Effect {
  bool* gone;
  explicit Watched(bool* g) : gone(g) {}
  ~Watched() override { *gone = true; }
  int32_t set_format(double, uint32_t) override { return 0; }
  int32_t initialize() override { return 0; }
  std::vector<ParamInfo> param_list() override { return {}; }
  std::optional<float> get_param(uint32_t) override { return std::nullopt; }
  void set_param(uint32_t, float) override {}
  int32_t render(const float* const*, float* const*, uint32_t, int64_t) override { return 0; }
};

TEST(Graveyard, UnitIsKeptThreeSecondsAndDisposedJustAfter) {
  auto saved = plugin_view::clock;
  double now = 500;
  plugin_view::clock = [&] { return now; };
  bool gone = false;
  const UnitId d{kTypeEffect, 7, fourcc("Wtch"), {}};
  add_component({d, "Test: Watched", [&]() -> Result<std::unique_ptr<Effect>> {
                   return std::unique_ptr<Effect>(std::make_unique<Watched>(&gone));
                 }});
  {
    auto e = plugin_view::PluginView::open(0, d, {});
    ASSERT_TRUE(e) << e.error();
    auto moved = std::move(*e);  // a move hands the unit on; only the last owner drops it
    plugin_view::collect();
  }
  EXPECT_FALSE(gone);
  for (double t : {500.5, 502.9, 503.0}) {
    now = t;
    plugin_view::collect();
    EXPECT_FALSE(gone) << t;
  }
  now = 503.0001;
  plugin_view::collect();
  EXPECT_TRUE(gone);
  remove_components(fourcc("Wtch"));
  plugin_view::clock = saved;
}

TEST(Compose, SnapshotIsLaidOverThePremultipliedWayAndClipped) {
  pngfile::Rgba dst{4, 3, std::vector<uint8_t>(4 * 3 * 4, 0)};
  for (size_t k = 0; k < dst.px.size(); k += 4) dst.px[k + 2] = 200, dst.px[k + 3] = 77;
  gui::window::Image snap{1, 1, {100, 0, 0, 128}};
  // 1 x 1 point at (1, 1) with 2 pixels per point reaches past the right edge.
  plugin_view::compose(dst, snap, {1.5f, 0.5f, 2.5f, 1.5f}, 2);
  auto px = [&](uint32_t x, uint32_t y) { return &dst.px[(y * 4 + x) * 4]; };
  for (uint32_t y : {1u, 2u})
    for (uint32_t x : {3u}) {
      EXPECT_EQ(px(x, y)[0], 100);
      EXPECT_EQ(px(x, y)[2], 99);  // 200 × 127 / 255, by the multiply and shift
      EXPECT_EQ(px(x, y)[3], 77);
    }
  EXPECT_EQ(px(2, 1)[0], 0);
  EXPECT_EQ(px(3, 0)[0], 0);
  auto before = dst.px;
  plugin_view::compose(dst, snap, {1, 1, 1.2f, 3}, 2);  // under a pixel wide: nothing
  EXPECT_EQ(dst.px, before);
}

}  // namespace
