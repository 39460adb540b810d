// A plug-in's own X11 interface through suil, run in the plug-in host beside its
// instance: a crash or a spin in the interface's code takes the host down, never
// the program whose window it is shown in.
#include <dlfcn.h>

#include <cstring>
#include <map>

#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
#include <suil/suil.h>

#include "plugins/plugins.h"

namespace plugins::lv2 {

// Shows a plug-in's X11 interface inside a given parent window and carries values both ways. The
// interface calls back into Impl, which only queues port writes and the latest requested size
// until the owner collects them with take_writes and take_resize. In the other direction,
// port_event passes a value in and idle gives the interface its turn to run. Face::open has to
// succeed first, since both use the suil instance it creates.
struct Face::Impl {
  SuilHost* host = nullptr;
  SuilInstance* inst = nullptr;
  const LV2UI_Idle_Interface* idle = nullptr;
  std::vector<std::pair<uint32_t, float>> written;  // port writes not yet taken
  std::optional<std::pair<uint32_t, uint32_t>> resized;
  LV2UI_Resize resize{this, &Impl::on_resize};
  float rate = 44100, scale = 1;
  std::vector<LV2_Options_Option> options;

  // The instance goes before the host it was created from; either may be null when open gave up
  // halfway.
  ~Impl() {
    if (inst) suil_instance_free(inst);
    if (host) suil_host_free(host);
  }
  // Protocol 0 is a plain float control value, so anything else, such as an atom message, is
  // dropped. The cap of 65536 entries bounds memory while nobody calls take_writes; past it the
  // newest writes are lost, not the earlier ones.
  static void on_write(SuilController c, uint32_t port, uint32_t size, uint32_t protocol, const void* buf) {
    if (protocol != 0 || size != sizeof(float)) return;
    float v;
    std::memcpy(&v, buf, sizeof v);
    auto* f = static_cast<Impl*>(c);
    if (f->written.size() < 65536) f->written.emplace_back(port, v);
  }
  static uint32_t on_index(SuilController, const char*) { return LV2UI_INVALID_PORT_INDEX; }
  // A nonzero return tells the interface its size was refused: 8192 by 8192 is still accepted, 0
  // or 8193 is not. A newer size replaces one not yet taken.
  static int on_resize(LV2UI_Feature_Handle h, int w, int hgt) {
    if (w < 1 || hgt < 1 || w > 8192 || hgt > 8192) return 1;
    static_cast<Impl*>(h)->resized = std::pair{uint32_t(w), uint32_t(hgt)};
    return 0;
  }
};

std::unique_ptr<Face> Face::open(Effect& unit, const std::string& plugin_uri, const UiDesc& found, unsigned long parent) {
  auto impl = std::make_unique<Impl>();
  Impl* ui = impl.get();
  ui->host = suil_host_new(&Impl::on_write, &Impl::on_index, nullptr, nullptr);
  if (!ui->host) return nullptr;
  auto* map = static_cast<const LV2_URID_Map*>(unit.lv2_feature(LV2_URID__map));
  auto* unmap = unit.lv2_feature(LV2_URID__unmap);
  auto* handle = unit.lv2_feature(LV2_INSTANCE_ACCESS_URI);
  if (map) {
    LV2_URID f = map->map(map->handle, "http://lv2plug.in/ns/ext/atom#Float");
    // The options hold the addresses of rate and scale, not their values, so both live in Impl, as
    // long as the interface does. The zeroed last entry ends the array.
    ui->options = {
        {LV2_OPTIONS_INSTANCE, 0, map->map(map->handle, LV2_PARAMETERS__sampleRate), sizeof(float), f, &ui->rate},
        {LV2_OPTIONS_INSTANCE, 0, map->map(map->handle, LV2_UI__scaleFactor), sizeof(float), f, &ui->scale},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
  }
  LV2_Feature f_parent{LV2_UI__parent, reinterpret_cast<void*>(uintptr_t(parent))};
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
  ui->inst = suil_instance_new(ui->host, ui, LV2_UI__X11UI, plugin_uri.c_str(), found.uri.c_str(), found.type.c_str(),
                               found.bundle.c_str(), found.binary.c_str(), features.data());
  if (!ui->inst) return nullptr;
  // Its library stays loaded once it closes: the toolkits it links keep types,
  // caches and handlers that point into its code after its cleanup.
  dlopen(found.binary.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  ui->idle = static_cast<const LV2UI_Idle_Interface*>(suil_instance_extension_data(ui->inst, LV2_UI__idleInterface));
  auto face = std::unique_ptr<Face>(new Face);
  // Only the pointer moves: Impl keeps its address, which suil and the resize feature already
  // hold.
  face->d_ = std::move(impl);
  return face;
}

Face::~Face() = default;

void Face::port_event(uint32_t port, float v) { suil_instance_port_event(d_->inst, port, sizeof(float), 0, &v); }

void Face::idle() {
  if (d_->idle) d_->idle->idle(suil_instance_get_handle(d_->inst));
}

std::vector<std::pair<uint32_t, float>> Face::take_writes() { return std::exchange(d_->written, {}); }

std::optional<std::pair<uint32_t, uint32_t>> Face::take_resize() { return std::exchange(d_->resized, std::nullopt); }

}  // namespace plugins::lv2
