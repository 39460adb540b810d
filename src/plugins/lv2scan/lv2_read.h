// Reading LV2 bundles with lilv: all the plug-in scanner needs (it links nothing
// else of the program), and what the plug-in units build on.
#pragma once
#include <lilv/lilv.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/plugins.h"

namespace plugins::lv2 {

// Most entries of a folder of bundles, or of one bundle, that are looked at.
inline constexpr size_t kMaxEntries = 4096;

struct World {
  LilvWorld* w = nullptr;
  std::mutex mu;
  std::map<std::string, LV2_URID> ids;
  std::vector<std::string> names{""};
  LV2_URID_Map map{this, &World::map_cb};
  LV2_URID_Unmap unmap{this, &World::unmap_cb};
  // Nothing is loaded: bundles are read one at a time, after they were checked.
  World() { w = lilv_world_new(); }
  ~World() { lilv_world_free(w); }
  LV2_URID id(const char* uri) {
    std::lock_guard lk(mu);
    auto [it, fresh] = ids.emplace(uri, LV2_URID(names.size()));
    if (fresh) names.push_back(uri);
    return it->second;
  }
  static LV2_URID map_cb(LV2_URID_Map_Handle h, const char* uri) { return static_cast<World*>(h)->id(uri); }
  static const char* unmap_cb(LV2_URID_Unmap_Handle h, LV2_URID u) {
    auto* self = static_cast<World*>(h);
    std::lock_guard lk(self->mu);
    return u < self->names.size() ? self->names[u].c_str() : nullptr;
  }
  LilvNode* uri(const char* s) { return lilv_new_uri(w, s); }
};

struct Node {
  LilvNode* n;
  explicit Node(LilvNode* p) : n(p) {}
  ~Node() { lilv_node_free(n); }
  Node(const Node&) = delete;
  operator const LilvNode*() const { return n; }
};

// Audio inputs marked as sidechains (`side_in`) stay out of the channel mapping:
// a sound's channels go to the main inputs.
struct PortSet {
  std::vector<uint32_t> audio_in, audio_out, control_in, other, side_in;
  std::optional<uint32_t> latency;
};

PortSet ports_of(World& W, const LilvPlugin* pl);
std::vector<ParamInfo> param_infos(World& W, const LilvPlugin* pl, const PortSet& ps, double rate);

// A world holding one checked bundle; `weights`, when given, receives each
// plug-in's data size in the world's order.
Result<std::shared_ptr<World>> load_checked(const std::string& dir, std::vector<uint64_t>* weights = nullptr);

}  // namespace plugins::lv2
