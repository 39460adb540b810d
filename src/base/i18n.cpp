#include "base/i18n.h"

#include <unordered_map>

namespace i18n {

std::atomic<Lang> LANG{Lang::En};

namespace {

constexpr Pair TABLE[] = {
#include "base/i18n_table.inc"
};

std::atomic<bool> g_built{false};

using Map = std::unordered_map<std::string_view, std::string_view>;

// Built on the first French lookup; the static's guard makes concurrent first
// callers wait for the one build. Keys and values point into TABLE.
const Map& french() {
  static const Map map = [] {
    Map m;
    m.reserve(std::size(TABLE));
    for (const Pair& p : TABLE) m.emplace(p.en, p.fr);
    g_built.store(true, std::memory_order_release);
    return m;
  }();
  return map;
}

}  // namespace

std::span<const Pair> table() { return TABLE; }

std::string_view tr(std::string_view en) {
  if (LANG.load(std::memory_order_relaxed) == Lang::En) return en;
  const Map& m = french();
  auto it = m.find(en);
  return it == m.end() ? en : it->second;
}

const char* tr(const char* en) {
  if (!en || LANG.load(std::memory_order_relaxed) == Lang::En) return en;
  return tr(std::string_view(en)).data();
}

bool french_map_built() { return g_built.load(std::memory_order_acquire); }

}  // namespace i18n
