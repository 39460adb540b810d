// Plug-in interfaces over the window: the X11 fixture embedded under Xvfb, the
// fallback without a native window, state saving, the graveyard and composing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fx/plugin_view.h"
#include "plugins/plugins.h"
#include "gui/window.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace plugins;

namespace {

double g_now = 100;

struct Embed : ::testing::Test {
  std::vector<PluginInfo> list;
  std::unique_ptr<platform::window::Host> host;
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
    platform::window::Options o;
    o.width = 640, o.height = 400, o.min_width = 200, o.min_height = 200;
    o.focus = false, o.drop_files = false;
    auto h = platform::window::open(o);
    if (!h) return ADD_FAILURE() << h.error(), false;
    host = std::move(*h);
    platform::window::App app{[](auto&) {}, [](auto&) {}, {}};
    for (int i = 0; i < 3; ++i) platform::window::run_frame(*host, app);
    return true;
  }
  size_t at(const std::string& name) {
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].name == name) return i;
    ADD_FAILURE() << name << " not listed";
    return 0;
  }
  Display* dpy() { return static_cast<Display*>(plugin_view::native_of(*host).display); }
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

  // Its first idle writes 0.75 and drops the GL context; both are taken care of
  // within the frame, and the state is saved at once.
  set_unit_state(e->desc, std::nullopt);
  EXPECT_TRUE(e->sync(ps));
  EXPECT_FLOAT_EQ(ps[0].value, 0.75f);
  EXPECT_EQ(glXGetCurrentContext(), ours);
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

  // Dropped: the window goes, the state is forgotten, the unit waits.
  size_t graves = plugin_view::graveyard_size();
  e = err("closed");
  EXPECT_FALSE(unit_state(list[i].desc.value()));
  EXPECT_EQ(plugin_view::graveyard_size(), graves + 1);
  XQueryTree(dpy(), plugin_view::native_of(*host).window, &root, &parent, &kids, &nkids);
  EXPECT_EQ(nkids, 0u);
  if (kids) XFree(kids);
  EXPECT_EQ(glXGetCurrentContext(), ours);
}

TEST_F(Embed, StateIsSavedOnAChangeAndEveryFourTenths) {
  if (!window()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  size_t i = at("Test X11 Face");
  auto ps = *params(list, i);
  auto e = plugin_view::PluginView::open(i, *list[i].desc, ps, plugin_view::native_of(*host));
  ASSERT_TRUE(e && e->custom);
  const UnitId d = e->desc;
  EXPECT_TRUE(e->sync(ps));  // the fixture's first write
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
    EXPECT_EQ(bool(unit_state(d)), s.saved) << s.t;
  }
}

TEST_F(Embed, TheLiveUnitRunsOnThePreviewedSoundSoItsMetersMove) {
  if (!window()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  size_t i = at("Test X11 Face");
  auto ps = *params(list, i);
  auto e = plugin_view::PluginView::open(i, *list[i].desc, ps, plugin_view::native_of(*host));
  ASSERT_TRUE(e && e->custom && e->unit);
  // Half a second of silence, then half a second at 0.5, at a rate other than the unit's.
  audio::Buffer snd;
  snd.rate = 48000;
  snd.chans.assign(2, audio::Plane(48000, 0.f));
  for (auto& c : snd.chans) std::fill(c.begin() + 24000, c.end(), 0.5f);
  auto meter = [&] {
    for (auto& [port, v] : e->unit->control_outputs())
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
  // Its library stays loaded: what its toolkits left behind may still point into it.
  auto ui = plugins::lv2::find_ui(list[i].desc->uri, "http://lv2plug.in/ns/extensions/ui#X11UI");
  ASSERT_TRUE(ui);
  EXPECT_NE(dlopen(ui->binary.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << ui->binary;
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
  platform::window::Image snap{1, 1, {100, 0, 0, 128}};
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
