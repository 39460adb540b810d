#include "fx/plugin_view.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include <imgui.h>
#include <imgui_internal.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
#include <suil/suil.h>

#include "view/widgets.h"

// Xlib's macros (Status, None, Bool…) would clash with our names: last.
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

struct GLFWwindow;
extern "C" Display* glfwGetX11Display(void);
extern "C" Window glfwGetX11Window(GLFWwindow* window);

namespace plugin_view {

std::function<double()> clock = [] {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
};

Native native_of_glfw(void* glfw_window) {
  if (!glfw_window) return {};
  Display* d = glfwGetX11Display();
  Window w = glfwGetX11Window(static_cast<GLFWwindow*>(glfw_window));
  if (!d || !w) return {};
  return {d, w};
}

Native native_of(platform::window::Host& host) { return native_of_glfw(host.glfw_window()); }

namespace {

// Some interfaces draw with OpenGL and leave their context current; ours is
// put back after every call into one.
struct GlKeep {
  Display* d = glXGetCurrentDisplay();
  GLXDrawable draw = glXGetCurrentDrawable();
  GLXContext ctx = glXGetCurrentContext();
  GlKeep() = default;
  GlKeep(const GlKeep&) = delete;
  ~GlKeep() {
    if (ctx && d && (glXGetCurrentContext() != ctx || glXGetCurrentDrawable() != draw)) glXMakeCurrent(d, draw, ctx);
  }
};

// X errors from requests on windows that went away are expected; the default
// handler would end the process.
int g_x_errors = 0;
int count_x_error(Display*, XErrorEvent*) { return ++g_x_errors, 0; }
// The handler is process-wide: it also covers an interface's own connection.
struct XQuiet {
  Display* d;
  int (*old)(Display*, XErrorEvent*);
  int before;
  explicit XQuiet(Display* dpy) : d(dpy), old(XSetErrorHandler(count_x_error)), before(g_x_errors) {}
  XQuiet(const XQuiet&) = delete;
  bool failed() {
    if (d) XSync(d, False);
    return g_x_errors != before;
  }
  ~XQuiet() {
    if (d) XSync(d, False);
    XSetErrorHandler(old);
  }
};

struct Grave {
  std::unique_ptr<plugins::Effect> unit;
  double at = 0;
};
std::mutex g_grave_mu;
// Never destroyed by the exit: a plug-in library's own exit handlers may already
// have freed what its units use by then (see `collect_all`).
std::vector<Grave>& g_graveyard = *new std::vector<Grave>;

}  // namespace

struct Ui {
  SuilHost* host = nullptr;
  SuilInstance* inst = nullptr;
  const LV2UI_Idle_Interface* idle = nullptr;
  Display* dpy = nullptr;
  Window container = 0;
  std::map<uint32_t, float> written;  // port writes not yet taken by sync
  std::map<uint32_t, float> shown;    // values the interface was last given
  std::map<uint32_t, float> outputs;
  std::pair<uint32_t, uint32_t> requested{0, 0};
  LV2UI_Resize resize{this, &Ui::on_resize};
  float rate = 44100, scale = 1;
  std::vector<LV2_Options_Option> options;
  std::string key;  // the plug-in's crash key: its code runs under the marker

  ~Ui() {
    GlKeep keep;
    // Some interfaces tear their own context and display down while ours is
    // current, which leaves ours unable to draw: none is current meanwhile.
    if (keep.ctx && keep.d) glXMakeCurrent(keep.d, None, nullptr);
    plugins::CrashGuard guard(key);
    if (inst) suil_instance_free(inst);
    if (host) suil_host_free(host);
  }
  void send(uint32_t port, float v) {
    GlKeep keep;
    plugins::CrashGuard guard(key);
    suil_instance_port_event(inst, port, sizeof(float), 0, &v);
  }
  void idle_call() {
    GlKeep keep;
    plugins::CrashGuard guard(key);
    idle->idle(suil_instance_get_handle(inst));
  }
  static void on_write(SuilController c, uint32_t port, uint32_t size, uint32_t protocol, const void* buf) {
    if (protocol != 0 || size != sizeof(float)) return;
    float v;
    std::memcpy(&v, buf, sizeof v);
    static_cast<Ui*>(c)->written[port] = v;
  }
  static uint32_t on_index(SuilController, const char*) { return LV2UI_INVALID_PORT_INDEX; }
  static int on_resize(LV2UI_Feature_Handle h, int w, int hgt) {
    auto* ui = static_cast<Ui*>(h);
    if (w < 1 || hgt < 1 || w > 8192 || hgt > 8192) return 1;
    ui->requested = {uint32_t(w), uint32_t(hgt)};
    XResizeWindow(ui->dpy, ui->container, unsigned(w), unsigned(hgt));
    XFlush(ui->dpy);
    return 0;
  }
};

namespace {

// Starts the plug-in's X11 interface inside `container`; none when it has
// none or it does not start.
std::unique_ptr<Ui> start_ui(plugins::Effect& unit, const plugins::UnitId& desc,
                             const std::vector<plugins::Param>& params, Display* dpy, Window container) {
  auto found = plugins::lv2::find_ui(desc.uri, LV2_UI__X11UI);
  if (!found) return nullptr;
  auto ui = std::make_unique<Ui>();
  ui->key = plugins::crash_key(desc);
  ui->dpy = dpy;
  ui->container = container;
  ui->host = suil_host_new(&Ui::on_write, &Ui::on_index, nullptr, nullptr);
  if (!ui->host) return nullptr;
  auto* map = static_cast<const LV2_URID_Map*>(unit.lv2_feature(LV2_URID__map));
  auto* unmap = unit.lv2_feature(LV2_URID__unmap);
  auto* handle = unit.lv2_feature(LV2_INSTANCE_ACCESS_URI);
  if (map) {
    LV2_URID f = map->map(map->handle, "http://lv2plug.in/ns/ext/atom#Float");
    ui->options = {
        {LV2_OPTIONS_INSTANCE, 0, map->map(map->handle, LV2_PARAMETERS__sampleRate), sizeof(float), f, &ui->rate},
        {LV2_OPTIONS_INSTANCE, 0, map->map(map->handle, LV2_UI__scaleFactor), sizeof(float), f, &ui->scale},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
  }
  LV2_Feature f_parent{LV2_UI__parent, reinterpret_cast<void*>(uintptr_t(container))};
  LV2_Feature f_resize{LV2_UI__resize, &ui->resize};
  LV2_Feature f_idle{LV2_UI__idleInterface, nullptr};
  LV2_Feature f_map{LV2_URID__map, const_cast<LV2_URID_Map*>(map)};
  LV2_Feature f_unmap{LV2_URID__unmap, const_cast<void*>(unmap)};
  LV2_Feature f_inst{LV2_INSTANCE_ACCESS_URI, const_cast<void*>(handle)};
  LV2_Feature f_opts{LV2_OPTIONS__options, ui->options.data()};
  std::vector<const LV2_Feature*> features{&f_parent, &f_resize, &f_idle};
  if (map) features.push_back(&f_map), features.push_back(&f_opts);
  if (unmap) features.push_back(&f_unmap);
  if (handle) features.push_back(&f_inst);
  features.push_back(nullptr);
  {
    GlKeep keep;
    plugins::CrashGuard guard(plugins::crash_key(desc));
    ui->inst = suil_instance_new(ui->host, ui.get(), LV2_UI__X11UI, desc.uri.c_str(), found->uri.c_str(),
                                 found->type.c_str(), found->bundle.c_str(), found->binary.c_str(), features.data());
  }
  if (!ui->inst) return nullptr;
  // Its library stays loaded once it closes: the toolkits it links keep types,
  // caches and handlers that point into its code after its cleanup, and a
  // library loaded again would run its constructors a second time.
  dlopen(found->binary.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  ui->idle = static_cast<const LV2UI_Idle_Interface*>(suil_instance_extension_data(ui->inst, LV2_UI__idleInterface));
  if (ui->requested.first == 0) {
    // Without a resize request, the size of the window it made.
    Window w = Window(uintptr_t(suil_instance_get_widget(ui->inst)));
    Window root;
    int x, y;
    unsigned width, height, border, depth;
    XQuiet quiet(dpy);
    if (w && XGetGeometry(dpy, w, &root, &x, &y, &width, &height, &border, &depth) && !quiet.failed())
      Ui::on_resize(ui.get(), int(width), int(height));
  }
  for (auto& p : params) {
    ui->send(p.id, p.value);
    ui->shown[p.id] = p.value;
  }
  return ui;
}

}  // namespace

PluginView::PluginView() = default;
PluginView::PluginView(PluginView&& o) noexcept { *this = std::move(o); }
PluginView& PluginView::operator=(PluginView&& o) noexcept {
  if (this == &o) return *this;
  drop();
  last_sync = o.last_sync;
  unit = std::move(o.unit);
  view = std::exchange(o.view, 0);
  factory = std::move(o.factory);
  plugin = o.plugin;
  desc = o.desc;
  added = o.added;
  custom = o.custom;
  requested_ = o.requested_;
  shown_ = std::exchange(o.shown_, false);
  dpy_ = std::exchange(o.dpy_, nullptr);
  return *this;
}
PluginView::~PluginView() { drop(); }

void PluginView::drop() {
  // Once the window system has shut down, the windows went with its display.
  auto* d = static_cast<Display*>(dpy_);
  if (d && glfwGetX11Display() != d) d = nullptr;
  {
    XQuiet quiet(d);
    factory.reset();  // the interface closes its own window first
    if (view && d) XDestroyWindow(d, view);
  }
  view = 0;
  dpy_ = nullptr;
  if (!unit) return;
  plugins::set_unit_state(desc, std::nullopt);
  // The unit is disposed of later: an interface may still be closing.
  std::lock_guard lk(g_grave_mu);
  g_graveyard.push_back({std::move(unit), clock()});
}

Result<PluginView> PluginView::open(size_t plugin, const plugins::UnitId& desc, const std::vector<plugins::Param>& params,
                              Native parent) {
  auto u = plugins::catalog::open_live(desc);
  if (!u) return u.take_err();
  PluginView e;
  e.unit = std::move(*u);
  for (auto& p : params) e.unit->set_param(p.id, p.value);
  e.plugin = plugin;
  e.desc = desc;
  e.last_sync = clock() - 1;
  auto* dpy = static_cast<Display*>(parent.display);
  if (dpy && parent.window && desc.manufacturer == plugins::kLv2Maker) {
    Window c = 0;
    {
      XQuiet quiet(dpy);
      c = XCreateSimpleWindow(dpy, parent.window, 0, 0, 600, 400, 0, 0, 0);
      if (quiet.failed()) c = 0;
    }
    if (c) {
      e.dpy_ = dpy;
      e.view = c;
      e.factory = start_ui(*e.unit, desc, params, dpy, c);
      if (e.factory) {
        e.custom = true;
        e.requested_ = e.factory->requested;
      } else {
        XQuiet quiet(dpy);
        XDestroyWindow(dpy, c);
        e.view = 0;
        e.dpy_ = nullptr;
      }
    }
  }
  return e;
}

void PluginView::port_write(uint32_t index, float value) {
  if (factory) factory->written[index] = value;
}

void PluginView::run_live(const Feed& feed) {
  // The live unit was started at 44,100 Hz in stereo (`plugins::catalog::open_live`);
  // a sound at another rate is fed as it plays, frame for frame.
  constexpr double kRate = 44100;
  constexpr size_t kMost = 4096;
  const audio::Buffer* snd = feed.sound && !feed.sound->chans.empty() ? feed.sound : nullptr;
  const double rate = snd && snd->rate ? double(snd->rate) : kRate;
  const double now = clock();
  const size_t n = last_run_ < 0 ? 512 : size_t(std::clamp((now - last_run_) * rate, 0.0, double(kMost)));
  if (n == 0) return;
  last_run_ = now;
  std::vector<float> in_l(plugins::kMaxSlice, 0.f), in_r(plugins::kMaxSlice, 0.f);
  std::vector<float> l(plugins::kMaxSlice), r(plugins::kMaxSlice);
  const float* in[2] = {in_l.data(), in_r.data()};
  float* out[2] = {l.data(), r.data()};
  // The frames that played: the n before the position (a mono sound on both sides).
  const size_t len = snd ? snd->len() : 0;
  const size_t end = std::min(feed.pos, len);
  const size_t start = end > n ? end - n : 0;
  const audio::Plane* ch[2] = {nullptr, nullptr};
  if (snd) ch[0] = &snd->chans[0], ch[1] = &snd->chans[std::min<size_t>(1, snd->chans.size() - 1)];
  plugins::CrashGuard guard(factory ? factory->key : plugins::crash_key(desc));
  for (size_t at = 0; at < n; at += plugins::kMaxSlice) {
    const uint32_t k = uint32_t(std::min<size_t>(plugins::kMaxSlice, n - at));
    for (int c = 0; c < 2 && snd; ++c) {
      float* dst = c == 0 ? in_l.data() : in_r.data();
      for (uint32_t i = 0; i < k; ++i) {
        const size_t f = start + at + i;
        dst[i] = f < end && f < ch[c]->size() ? (*ch[c])[f] : 0.f;
      }
    }
    if (unit->render(in, out, k, run_pos_) != 0) return;
    run_pos_ += k;
  }
}

bool PluginView::sync(std::vector<plugins::Param>& params, const Feed& feed) {
  if (factory) {
    if (factory->idle) factory->idle_call();
    if (unit && factory->inst) run_live(feed);
    if (unit)
      for (auto& [port, v] : unit->control_outputs()) {
        auto it = factory->outputs.find(port);
        if (it != factory->outputs.end() && it->second == v) continue;
        factory->outputs[port] = v;
        factory->send(port, v);
      }
    requested_ = factory->requested;
  }
  bool changed = false;
  for (auto& p : params) {
    float v = NAN;
    if (factory) {
      if (auto it = factory->written.find(p.id); it != factory->written.end()) {
        v = it->second;
        factory->written.erase(it);
        if (std::isfinite(v)) factory->shown[p.id] = v;
      }
    }
    if (std::isfinite(v) && std::fabs(v - p.value) > 1e-6f) {
      p.value = std::clamp(v, p.min, p.max);
      changed = true;
    }
    // The unit mirrors the list, so its saved state holds what the user set.
    if (unit && unit->get_param(p.id) != p.value) unit->set_param(p.id, p.value);
    // Values changed in the effect window reach the interface too.
    if (factory) {
      auto it = factory->shown.find(p.id);
      if (it == factory->shown.end() || it->second != p.value) {
        factory->shown[p.id] = p.value;
        factory->send(p.id, p.value);
      }
    }
  }
  const double now = clock();
  if (!changed && now - last_sync <= 0.4) return false;
  std::optional<plugins::UnitState> st;
  if (unit) st = unit->get_state();
  plugins::set_unit_state(desc, std::move(st));
  last_sync = now;
  return changed;
}

void PluginView::place(Native parent, float x, float y, float ppp) {
  if (!parent.display || !view || !dpy_) return;
  auto* d = static_cast<Display*>(dpy_);
  added = true;
  XQuiet quiet(d);
  if (requested_.first > 0) XResizeWindow(d, view, requested_.first, requested_.second);
  XMoveWindow(d, view, int(std::lround(x * ppp)), int(std::lround(y * ppp)));
  if (!shown_) XMapRaised(d, view);
  shown_ = true;
}

void PluginView::hide() {
  if (!added || !shown_ || !view || !dpy_) return;
  XQuiet quiet(static_cast<Display*>(dpy_));
  XUnmapWindow(static_cast<Display*>(dpy_), view);
  shown_ = false;
}

std::pair<uint32_t, uint32_t> PluginView::size() const { return requested_; }

std::optional<platform::window::Image> PluginView::snapshot() const {
  if (!view || !dpy_) return std::nullopt;
  auto* d = static_cast<Display*>(dpy_);
  XQuiet quiet(d);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, view, &a) || a.map_state != IsViewable || a.width < 1 || a.height < 1)
    return std::nullopt;
  XImage* img = XGetImage(d, view, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  platform::window::Image out;
  out.width = uint32_t(img->width);
  out.height = uint32_t(img->height);
  out.rgba.resize(size_t(out.width) * out.height * 4);
  auto channel = [](unsigned long px, unsigned long mask) -> uint8_t {
    if (!mask) return 0;
    int shift = 0;
    while (!(mask & 1)) mask >>= 1, ++shift;
    return uint8_t(((px >> shift) & mask) * 255 / mask);
  };
  for (uint32_t y = 0; y < out.height; ++y)
    for (uint32_t x = 0; x < out.width; ++x) {
      unsigned long px = XGetPixel(img, int(x), int(y));
      uint8_t* o = &out.rgba[(size_t(y) * out.width + x) * 4];
      o[0] = channel(px, a.visual->red_mask);
      o[1] = channel(px, a.visual->green_mask);
      o[2] = channel(px, a.visual->blue_mask);
      o[3] = 255;
    }
  XDestroyImage(img);
  return out;
}

void collect() {
  const double now = clock();
  std::lock_guard lk(g_grave_mu);
  std::erase_if(g_graveyard, [&](const Grave& g) { return now - g.at > 3.0; });
}

void collect_all() {
  std::vector<Grave> all;
  {
    std::lock_guard lk(g_grave_mu);
    all.swap(g_graveyard);
  }
}

size_t graveyard_size() {
  std::lock_guard lk(g_grave_mu);
  return g_graveyard.size();
}

namespace {
ImGuiID rect_key() { return ImHashStr("plugin_view_rect"); }
ImGuiID size_key() { return ImHashStr("plugin_view_size"); }
}  // namespace

std::optional<geom::Rect> view_rect() {
  if (!ImGui::GetCurrentContext()) return std::nullopt;
  auto r = widgets::temp_rect(rect_key());
  if (!r) return std::nullopt;
  return geom::Rect{r->x, r->y, r->z, r->w};
}

void set_view_rect(std::optional<geom::Rect> r) {
  if (!ImGui::GetCurrentContext()) return;
  if (r)
    widgets::set_temp_rect(rect_key(), ImVec4(r->x0, r->y0, r->x1, r->y1));
  else
    widgets::erase_temp_rect(rect_key());
}

std::optional<std::pair<float, float>> view_size() {
  if (!ImGui::GetCurrentContext()) return std::nullopt;
  return widgets::temp_pair(size_key());
}

void set_view_size(std::optional<std::pair<float, float>> s) {
  if (!ImGui::GetCurrentContext()) return;
  if (s)
    widgets::set_temp_pair(size_key(), *s);
  else
    widgets::erase_temp_pair(size_key());
}

void compose(pngfile::Rgba& dst, const platform::window::Image& snap, geom::Rect r, float ppp) {
  auto t = [](float v) -> uint32_t { return v > 0 && std::isfinite(v) ? uint32_t(std::min(v, 1e9f)) : 0u; };
  const uint32_t x0 = t(r.x0 * ppp), y0 = t(r.y0 * ppp), w = t((r.x1 - r.x0) * ppp), h = t((r.y1 - r.y0) * ppp);
  const uint32_t sw = snap.width, sh = snap.height;
  if (!w || !h || !sw || !sh || snap.rgba.size() < size_t(sw) * sh * 4 ||
      dst.px.size() < size_t(dst.width) * dst.height * 4)
    return;
  for (uint32_t row = 0; row < h && y0 + row < dst.height; ++row)
    for (uint32_t c = 0; c < w && x0 + c < dst.width; ++c) {
      const uint8_t* s = &snap.rgba[(size_t(uint64_t(row) * sh / h) * sw + size_t(uint64_t(c) * sw / w)) * 4];
      uint8_t* d = &dst.px[(size_t(y0 + row) * dst.width + x0 + c) * 4];
      for (int k = 0; k < 3; ++k)
        d[k] = uint8_t(std::min<uint32_t>(s[k] + (((255u - s[3]) * d[k]) * 32897u >> 23), 255u));
    }
}

}  // namespace plugin_view
