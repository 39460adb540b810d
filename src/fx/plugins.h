// Installed plug-ins.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/audio.h"
#include "core/result.h"

namespace plugins {

struct PluginInfo {
  uint8_t kind = 0;  // 0 built-in unit, 1 VST 2, 2 VST3
  std::string name;  // display name
  std::string vendor;
  std::string exec;  // the file that holds it
  std::optional<size_t> au_match;
};

// One parameter of a plug-in.
struct Param {
  uint32_t id = 0;
  std::string name;
  float min = 0, max = 1, value = 0, default_ = 0;
  std::string unit;
};

// The installed plug-ins, synchronously, in listing order; never fails.
std::vector<PluginInfo> scan();

// `in` processed by the plug-in with these parameter values, offline.
Result<audio::Buffer> render(const PluginInfo& p, const std::vector<Param>& params, const audio::Buffer& in);

}  // namespace plugins
