// Installed plug-ins.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plugins {

struct PluginInfo {
  uint8_t kind = 0;  // 0 built-in unit, 1 VST 2, 2 VST3
  std::string name;  // display name
  std::string vendor;
  std::string exec;  // the file that holds it
  std::optional<size_t> au_match;
};

// The installed plug-ins, synchronously, in listing order; never fails.
std::vector<PluginInfo> scan();

}  // namespace plugins
