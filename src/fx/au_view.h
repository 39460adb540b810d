// A plug-in's own interface placed over the window.
#pragma once
#include <cstddef>

namespace au_view {
struct AuEmbed {
  size_t plugin = 0;      // index into the plug-in list
  bool own_view = false;  // false: the generic parameter view
};
}  // namespace au_view
