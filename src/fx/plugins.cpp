#include "fx/plugins.h"

namespace plugins {

// Each plug-in format adds its finder here as it is supported.
std::vector<PluginInfo> scan() { return {}; }

Result<audio::Buffer> render(const PluginInfo& p, const std::vector<Param>&, const audio::Buffer&) {
  // No plug-in format can be loaded yet, so nothing reaches here from the scan.
  return errf("{}: this kind of plug-in cannot be run", p.name);
}

}  // namespace plugins
