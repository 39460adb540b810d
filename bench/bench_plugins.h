// Debian's installed LV2 plug-ins, found for the plug-in benchmarks.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "bench_util.h"
#include "plugins/plugins.h"

namespace benchutil {

struct Installed {
  std::vector<plugins::PluginInfo> list;
  size_t at = 0;
  std::vector<plugins::Param> params;
  bool ok = false;
};

// The first of `names` installed in /usr/lib/lv2, the list it is in, and its
// parameters at `rate`.
inline Installed installed_plugin(std::initializer_list<std::string_view> names, uint32_t rate = 48000) {
  use_built_programs();
  setenv("LV2_PATH", "/usr/lib/lv2", 1);
  Installed r;
  r.list = plugins::catalog::list();
  for (std::string_view name : names) {
    for (size_t i = 0; i < r.list.size() && !r.ok; ++i)
      if (r.list[i].name == name) r.at = i, r.ok = true;
    if (r.ok) break;
  }
  if (!r.ok) return r;
  auto p = plugins::params(r.list, r.at, rate);
  r.ok = bool(p);
  if (p) r.params = *p;
  return r;
}

}  // namespace benchutil
