// The manual window's state.
#pragma once
#include <string>

namespace manual {
struct Manual {
  bool open = true;
  std::string search;  // searched for when the window shows
};
}  // namespace manual
