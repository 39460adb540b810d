#include "fx/plugins.h"

namespace plugins {

// Each plug-in format adds its finder here as it is supported.
std::vector<PluginInfo> scan() { return {}; }

}  // namespace plugins
