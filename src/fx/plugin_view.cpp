/*
 * Runs one plug-in for an effect window and keeps it in step with the window's parameter list.
 * Built-in units live in this process; VST 2 and LV2 ones run behind a host, which may put its
 * interface into an X11 container window made here. `sync` is the regular step: it restarts a lost
 * host once, takes in what the interface wrote, sends the list back and saves the unit's state,
 * while `place` and `hide` handle the container. Closing a view moves its unit or host to a shared
 * graveyard, emptied by `collect` and at the end by `collect_all`.
 */
#include "fx/plugin_view.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/i18n.h"
#include "view/widgets.h"

// Xlib's macros (Status, None, Bool…) would clash with our names: last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

struct GLFWwindow;
// Declared by hand, so the signatures must stay those of GLFW's native access functions.
extern "C" Display* glfwGetX11Display(void);
extern "C" Window glfwGetX11Window(GLFWwindow* window);

namespace plugin_view {

// Seconds from a steady clock; only differences mean anything. State saving, the feeding of sound
// and the graveyard all read it, so a replacement must also count in seconds.
std::function<double()> clock = [] {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
};

// An empty result means no X11 window to build in; a hosted plug-in then runs without its
// interface.
Native native_of_glfw(void* glfw_window) {
  if (!glfw_window) return {};
  Display* d = glfwGetX11Display();
  Window w = glfwGetX11Window(static_cast<GLFWwindow*>(glfw_window));
  if (!d || !w) return {};
  return {d, w};
}

Native native_of(gui::window::Host& host) { return native_of_glfw(host.glfw_window()); }

namespace {

// X errors from requests on windows that went away are expected; the default
// handler would end the process.
int g_x_errors = 0;
int count_x_error(Display*, XErrorEvent*) { return ++g_x_errors, 0; }
// Swallows and counts X errors during its lifetime. The handler is global to the process, so
// nested ones must end in reverse order, as scopes do.
struct XQuiet {
  Display* d;
  int (*old)(Display*, XErrorEvent*);
  int before;
  explicit XQuiet(Display* dpy) : d(dpy), old(XSetErrorHandler(count_x_error)), before(g_x_errors) {}
  XQuiet(const XQuiet&) = delete;
  // Errors arrive later than the requests that caused them; the round trip brings them in before
  // the count is compared.
  bool failed() {
    if (d) XSync(d, False);
    return g_x_errors != before;
  }
  // Waits for outstanding errors while the quiet handler is still in place, else they would reach
  // the old one.
  ~XQuiet() {
    if (d) XSync(d, False);
    XSetErrorHandler(old);
  }
};

// A closed unit of the program's own, or a closing host with the container its
// interface was in: the container goes once the host has ended, so that the
// interface closes its own window first.
struct Grave {
  std::unique_ptr<plugins::Effect> unit;
  std::unique_ptr<plugins::host::Live> live;
  Display* dpy = nullptr;
  unsigned long view = 0;
  // When the view was closed; `collect` uses it only for units without a host.
  double at = 0;
};
std::mutex g_grave_mu;
// Never destroyed by the exit: a plug-in library's own exit handlers may already
// have freed what its units use by then (see `collect_all`).
std::vector<Grave>& g_graveyard = *new std::vector<Grave>;

// The display of the window system while it is up; its windows went with it after.
Display* live_display(void* d) { return d && glfwGetX11Display() == d ? static_cast<Display*>(d) : nullptr; }

// A host that closed and stays waits for the plug-in's next window.
void bury(Grave& g) {
  // The display is checked first because the window system may have shut down since the container
  // was put aside.
  if (Display* d = live_display(g.dpy); d && g.view) {
    XQuiet quiet(d);
    XDestroyWindow(d, g.view);
  }
  g.view = 0;
  if (g.live && g.live->kept()) plugins::host::park(std::move(g.live));
  g.live.reset();
}

// The size of the first window inside `container`: an interface that asks for
// none has the size of the window it made.
std::optional<std::pair<uint32_t, uint32_t>> child_size(Display* d, Window container) {
  // None when the container is empty, the child has no size yet, or a window vanished during the
  // queries.
  XQuiet quiet(d);
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, container, &root, &parent, &kids, &n) || quiet.failed()) return std::nullopt;
  std::optional<std::pair<uint32_t, uint32_t>> out;
  int x, y;
  unsigned w, h, border, depth;
  if (n && XGetGeometry(d, kids[0], &root, &x, &y, &w, &h, &border, &depth) && w && h) out = std::pair{w, h};
  if (kids) XFree(kids);
  if (quiet.failed()) return std::nullopt;
  return out;
}

}  // namespace

PluginView::PluginView() = default;
// The assignment first drops what this object holds, so its members must already have their empty
// defaults.
PluginView::PluginView(PluginView&& o) noexcept { *this = std::move(o); }
PluginView& PluginView::operator=(PluginView&& o) noexcept {
  if (this == &o) return *this;
  drop();
  last_sync = o.last_sync;
  unit = std::move(o.unit);
  live = std::move(o.live);
  // Container and display are plain handles that a move would merely copy; clearing them in the
  // source keeps its destructor from destroying a window that now belongs here.
  view = std::exchange(o.view, 0);
  plugin = o.plugin;
  desc = o.desc;
  added = o.added;
  custom = o.custom;
  failure = std::move(o.failure);
  failures = o.failures;
  last_run_ = o.last_run_;
  requested_ = o.requested_;
  shown_ = std::exchange(o.shown_, false);
  dpy_ = std::exchange(o.dpy_, nullptr);
  parent_ = o.parent_;
  name_ = std::move(o.name_);
  kind_ = o.kind_;
  exec_ = std::move(o.exec_);
  written_ = std::move(o.written_);
  sent_ = std::move(o.sent_);
  want_state_ = o.want_state_;
  return *this;
}
PluginView::~PluginView() { drop(); }

void PluginView::drop() {
  Grave g;
  g.at = clock();
  if (live) {
    // The host closes its interface and its unit in its own time; the
    // container is only hidden until it has.
    live->close(true);
    g.live = std::move(live);
    if (Display* d = live_display(dpy_); d && view) {
      XQuiet quiet(d);
      XUnmapWindow(d, view);
      g.dpy = d, g.view = view;
    }
  } else if (Display* d = live_display(dpy_); d && view) {
    XQuiet quiet(d);
    XDestroyWindow(d, view);
  }
  view = 0;
  dpy_ = nullptr;
  custom = false;
  if (unit) g.unit = std::move(unit);
  // A moved-from view or one that never started leaves here, before the saved state of its unit
  // would be cleared.
  if (!g.unit && !g.live) return;
  plugins::set_unit_state(desc, std::nullopt);
  // The unit is disposed of later: an interface may still be closing.
  std::lock_guard lk(g_grave_mu);
  g_graveyard.push_back(std::move(g));
}

// Starts the plug-in's host, and its interface in a container when the window is known.
bool PluginView::start(const std::vector<plugins::Param>& params) {
  plugins::PluginInfo e;
  e.kind = kind_;
  e.name = name_.empty() ? desc.uri : name_;
  if (kind_ == plugins::PluginKind::Vst2)
    e.exec = exec_;
  else
    e.desc = desc;
  // Held in a local so that the state outlives the raw pointer handed to the host.
  const std::shared_ptr<const plugins::UnitState> st = plugins::unit_state(desc);
  auto l = plugins::host::Live::open(e, params, st.get());
  if (!l) {
    failure = l.error();
    return false;
  }
  live = std::move(*l);
  sent_.clear();
  // The host was opened with these values, so `push` need not send them again.
  for (auto& p : params) sent_[p.id] = p.value;
  auto* dpy = static_cast<Display*>(dpy_);
  if (!dpy || !parent_) return true;
  Window c = 0;
  {
    XQuiet quiet(dpy);
    // Xlib hands out the window id without asking the server, so a refused request shows only
    // through `failed`.
    c = XCreateSimpleWindow(dpy, parent_, 0, 0, 600, 400, 0, 0, 0);
    if (quiet.failed()) c = 0;
  }
  if (!c) return true;
  XFlush(dpy);
  if (live->open_ui(c)) {
    view = c;
    custom = true;
    shown_ = false;
    // The size the plug-in asked for, else that of the window it made, else 0 x 0 for unknown,
    // which `sync` keeps trying to fill in.
    requested_ = live->take_size().value_or(child_size(dpy, c).value_or(std::pair{0u, 0u}));
    if (requested_.first) {
      XQuiet quiet(dpy);
      XResizeWindow(dpy, c, requested_.first, requested_.second);
    }
  } else {
    // Without an interface the unit still counts as started; callers look at the host's own
    // failure afterwards.
    XQuiet quiet(dpy);
    XDestroyWindow(dpy, c);
    if (live->failure()) failure = *live->failure();
  }
  return true;
}

Result<PluginView> PluginView::open(size_t plugin, const plugins::PluginInfo& entry,
                                    const std::vector<plugins::Param>& params, Native parent) {
  if (entry.kind == plugins::PluginKind::Unit && entry.desc) return open(plugin, *entry.desc, params, parent, entry.name);
  if (entry.kind != plugins::PluginKind::Vst2 || !entry.exec) return err(i18n::tr("Unknown plugin"));
  PluginView e;
  e.plugin = plugin;
  e.name_ = entry.name;
  e.kind_ = entry.kind;
  e.exec_ = entry.exec;
  // Already past the 0.4 s limit in `sync`, so the first call deals with the state at once.
  e.last_sync = clock() - 1;
  return hosted(std::move(e), params, parent);
}

Result<PluginView> PluginView::open(size_t plugin, const plugins::UnitId& desc, const std::vector<plugins::Param>& params,
                                    Native parent, const std::string& name) {
  PluginView e;
  e.plugin = plugin;
  e.desc = desc;
  e.name_ = name;
  e.last_sync = clock() - 1;
  if (desc.manufacturer == plugins::kLv2Maker) return hosted(std::move(e), params, parent);
  auto u = plugins::catalog::open_live(desc);
  if (!u) return u.take_err();
  e.unit = std::move(*u);
  for (auto& p : params) e.unit->set_param(p.id, p.value);
  return e;
}

Result<PluginView> PluginView::hosted(PluginView e, const std::vector<plugins::Param>& params, Native parent) {
  // Third-party code never runs in this process.
  if (parent.display && parent.window) e.dpy_ = parent.display, e.parent_ = parent.window;
  if (!e.start(params)) {
    e.dpy_ = nullptr;
    return err(*e.failure);
  }
  if (e.live->failure()) return err(*e.live->failure());
  // From here on a set display means there is a container. `lost` relies on it: a view without an
  // interface is restarted without one.
  if (!e.custom) e.dpy_ = nullptr;
  return e;
}

// Only queued; the value reaches the parameter list in the next `sync`.
void PluginView::port_write(uint32_t index, float value) { written_.emplace_back(index, value); }

// The host ended, and its interface with it. The unit is started once more
// (with its interface when it had one); after a second failure, no more.
void PluginView::lost(const std::vector<plugins::Param>& params) {
  failure = live->failure();
  ++failures;
  live.reset();
  if (Display* d = live_display(dpy_); d && view) {
    XQuiet quiet(d);
    XDestroyWindow(d, view);
  }
  view = 0;
  custom = false;
  shown_ = false;
  requested_ = {0, 0};
  // Marks that nothing has run yet, so the new host starts with a block of 512 frames instead of
  // the time since the old one's last run.
  last_run_ = -1;
  if (failures < 2) {
    // Starting again may overwrite the message when only the interface fails; the reason for the
    // loss is put back.
    const auto why = failure;
    if (!start(params)) {
      // A failed restart counts as the second failure, so no further one is tried.
      ++failures;
    } else if (live->failure()) {
      failure = live->failure();
      ++failures;
      live.reset();
    } else {
      failure = why;
    }
  }
  if (!custom) dpy_ = nullptr;
}

void PluginView::run_live(const Feed& feed) {
  // The live unit was started at 44,100 Hz in stereo; a sound at another rate
  // is fed as it plays, frame for frame.
  constexpr double kRate = 44100;
  constexpr size_t kMost = 4096;
  if (!live) return;
  const audio::Buffer* snd = feed.sound && !feed.sound->chans.empty() ? feed.sound : nullptr;
  const double rate = snd && snd->rate ? double(snd->rate) : kRate;
  const double now = clock();
  // As many frames as time has passed: 16 ms at 44,100 Hz gives 705. After a longer pause only the
  // last 4096 are fed.
  const size_t n = last_run_ < 0 ? 512 : size_t(std::clamp((now - last_run_) * rate, 0.0, double(kMost)));
  // `last_run_` stays as it was, so the next call covers the skipped time as well.
  if (n == 0 || live->waiting_run()) return;
  // The frames that played: the n before the position (a mono sound on both sides).
  std::vector<float> in_l(n, 0.f), in_r(n, 0.f);
  if (snd) {
    const size_t len = snd->len();
    const size_t end = std::min(feed.pos, len);
    // Near the beginning there are fewer than n frames: at position 300 with n = 512, frames 0 to
    // 299 come first and 212 zeros follow.
    const size_t start = end > n ? end - n : 0;
    const audio::Plane* ch[2] = {&snd->chans[0], &snd->chans[std::min<size_t>(1, snd->chans.size() - 1)]};
    for (int c = 0; c < 2; ++c) {
      float* dst = c == 0 ? in_l.data() : in_r.data();
      for (size_t i = 0; i < n; ++i) {
        const size_t f = start + i;
        dst[i] = f < end && f < ch[c]->size() ? (*ch[c])[f] : 0.f;
      }
    }
  }
  const float* in[2] = {in_l.data(), in_r.data()};
  if (live->run(snd ? in : nullptr, uint32_t(n))) last_run_ = now;
}

bool PluginView::sync(std::vector<plugins::Param>& params, const Feed& feed) {
  if (live) {
    live->poll();
    // `lost` may replace the host or leave none, which is why `live` is tested again below.
    if (live->failure()) lost(params);
  }
  if (live) {
    if (custom) run_live(feed);
    for (auto& w : live->take_writes()) written_.push_back(w);
    if (auto sz = live->take_size()) requested_ = *sz;
    if (custom && requested_.first == 0)
      if (auto sz = child_size(static_cast<Display*>(dpy_), view)) requested_ = *sz;
    // The answer to an `ask_state` from an earlier call.
    if (auto st = live->take_state()) plugins::set_unit_state(desc, std::move(*st));
  }
  bool changed = false;
  for (auto& [id, v] : written_) {
    if (!std::isfinite(v)) continue;
    for (auto& p : params) {
      if (p.id != id) continue;
      // What the interface holds now; our value is sent back if it differs.
      sent_[id] = v;
      if (std::fabs(v - p.value) > 1e-6f) {
        // A value out of range is clamped here while `sent_` keeps the raw one: 1.5 with a maximum
        // of 1 stores 1, and `push` sees the difference and sends 1 back to the interface.
        p.value = std::clamp(v, p.min, p.max);
        changed = true;
      }
    }
  }
  written_.clear();
  // The unit mirrors the list, so its saved state holds what the user set.
  push(params);
  const double now = clock();
  // The state is saved at once after a change, otherwise at most every 0.4 s.
  if (!changed && now - last_sync <= 0.4) return false;
  last_sync = now;
  if (live) {
    // A VST 2 plug-in's settings are its parameters alone.
    if (kind_ != plugins::PluginKind::Vst2) live->ask_state();
  } else if (unit) {
    plugins::set_unit_state(desc, unit->get_state());
  } else {
    plugins::set_unit_state(desc, std::nullopt);
  }
  return changed;
}

void PluginView::push(const std::vector<plugins::Param>& params) {
  for (auto& p : params) {
    if (unit) {
      // A built-in unit can be asked for its value directly; for a hosted one `sent_` remembers
      // the last value known on the other side, so unchanged parameters cause no traffic.
      if (unit->get_param(p.id) != p.value) unit->set_param(p.id, p.value);
    } else if (live) {
      auto it = sent_.find(p.id);
      if (it != sent_.end() && it->second == p.value) continue;
      sent_[p.id] = p.value;
      live->set_param(p.id, p.value);
    }
  }
}

std::vector<std::pair<uint32_t, float>> PluginView::outputs() const {
  if (live) return live->outputs();
  if (unit) return unit->control_outputs();
  return {};
}

bool PluginView::waiting() const { return live && live->waiting(); }

// Takes logical coordinates; X wants whole pixels, so 10.5 at a scale of 1.5 becomes 16. The
// window is mapped only when hidden, since mapping also raises it.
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

// Unmaps without destroying, so the interface keeps running and the next `place` shows it again.
void PluginView::hide() {
  if (!added || !shown_ || !view || !dpy_) return;
  XQuiet quiet(static_cast<Display*>(dpy_));
  XUnmapWindow(static_cast<Display*>(dpy_), view);
  shown_ = false;
}

std::pair<uint32_t, uint32_t> PluginView::size() const { return requested_; }

std::optional<gui::window::Image> PluginView::snapshot() const {
  if (!view || !dpy_) return std::nullopt;
  auto* d = static_cast<Display*>(dpy_);
  XQuiet quiet(d);
  XWindowAttributes a;
  // XGetImage fails on a window that is not viewable, so that is ruled out first.
  if (!XGetWindowAttributes(d, view, &a) || a.map_state != IsViewable || a.width < 1 || a.height < 1)
    return std::nullopt;
  XImage* img = XGetImage(d, view, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  gui::window::Image out;
  out.width = uint32_t(img->width);
  out.height = uint32_t(img->height);
  out.rgba.resize(size_t(out.width) * out.height * 4);
  // Moves the mask's bits down to zero and scales them to 0-255: 16 under a five-bit mask becomes
  // 16 * 255 / 31 = 131, and eight-bit channels pass unchanged.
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
  plugins::host::tidy_spares();
  const double now = clock();
  std::lock_guard lk(g_grave_mu);
  // A host stays until it reports that it has closed, however long that takes; a unit without one
  // goes after three seconds, giving its interface time to close.
  std::erase_if(g_graveyard, [&](Grave& g) {
    if (g.live) {
      if (!g.live->closed()) return false;
      bury(g);
      return true;
    }
    return now - g.at > 3.0;
  });
}

void collect_all() {
  std::vector<Grave> all;
  {
    std::lock_guard lk(g_grave_mu);
    // Taken out under the lock and closed outside it, so slow closing does not block other users
    // of the graveyard.
    all.swap(g_graveyard);
  }
  for (Grave& g : all) {
    if (g.live) g.live->close();
    // Ends the host before `bury` destroys its container, and leaves `bury` nothing to park.
    g.live.reset();
    bury(g);
  }
  plugins::host::drop_spares();
}

size_t graveyard_size() {
  std::lock_guard lk(g_grave_mu);
  return g_graveyard.size();
}

namespace {
// Hashed without a window's id as seed, so callers in different windows reach the same entry.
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

namespace {
// Kept outside ImGui's storage, so unlike the rectangle and size above it needs no context.
std::optional<std::string>& note_slot() {
  static std::optional<std::string> s;
  return s;
}
}  // namespace

const std::optional<std::string>& failure_note() { return note_slot(); }
void set_failure_note(std::optional<std::string> s) { note_slot() = std::move(s); }

void compose(pngfile::Rgba& dst, const gui::window::Image& snap, geom::Rect r, float ppp) {
  // Converts to a whole pixel: negative, NaN and infinite values become 0, and the cap keeps the
  // cast and the later sums within 32 bits.
  auto t = [](float v) -> uint32_t { return v > 0 && std::isfinite(v) ? uint32_t(std::min(v, 1e9f)) : 0u; };
  const uint32_t x0 = t(r.x0 * ppp), y0 = t(r.y0 * ppp), w = t((r.x1 - r.x0) * ppp), h = t((r.y1 - r.y0) * ppp);
  const uint32_t sw = snap.width, sh = snap.height;
  if (!w || !h || !sw || !sh || snap.rgba.size() < size_t(sw) * sh * 4 ||
      dst.px.size() < size_t(dst.width) * dst.height * 4)
    return;
  for (uint32_t row = 0; row < h && y0 + row < dst.height; ++row)
    for (uint32_t c = 0; c < w && x0 + c < dst.width; ++c) {
      // Nearest-sample scaling: with 200 rows on screen and 100 in the picture, row 150 reads row
      // 75. The 64-bit products cannot overflow.
      const uint8_t* s = &snap.rgba[(size_t(uint64_t(row) * sh / h) * sw + size_t(uint64_t(c) * sw / w)) * 4];
      uint8_t* d = &dst.px[(size_t(y0 + row) * dst.width + x0 + c) * 4];
      // The source counts as premultiplied; multiplying by 32897 and shifting by 23 divides by
      // 255. A source of 100 with alpha 128 over 200 gives 100 + 99 = 199. The target's alpha is
      // left alone.
      for (int k = 0; k < 3; ++k)
        d[k] = uint8_t(std::min<uint32_t>(s[k] + (((255u - s[3]) * d[k]) * 32897u >> 23), 255u));
    }
}

}  // namespace plugin_view
