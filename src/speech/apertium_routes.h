// Debian 12's Apertium language pairs among the languages a transcript can be
// translated from or into, and the shortest chain of pairs between two of them.
// Header-only: the translation helper, a program of its own, uses it as well.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace apertium {

struct Pair {
  const char *from, *to, *mode, *package;
};

// In order of preference when two chains are equally short: Spanish is the best
// connected pivot.
inline constexpr Pair PAIRS[] = {
    {"en", "es", "eng-spa", "apertium-eng-spa"}, {"es", "en", "spa-eng", "apertium-eng-spa"},
    {"fr", "es", "fr-es", "apertium-fr-es"},     {"es", "fr", "es-fr", "apertium-fr-es"},
    {"es", "pt", "es-pt", "apertium-es-pt"},     {"pt", "es", "pt-es", "apertium-es-pt"},
    {"es", "it", "spa-ita", "apertium-spa-ita"}, {"it", "es", "ita-spa", "apertium-spa-ita"},
    {"ru", "uk", "rus-ukr", "apertium-rus-ukr"}, {"uk", "ru", "ukr-rus", "apertium-rus-ukr"},
    {"en", "ca", "eng-cat", "apertium-eng-cat"}, {"ca", "en", "cat-eng", "apertium-eng-cat"},
    {"ca", "it", "cat-ita", "apertium-cat-ita"}, {"it", "ca", "ita-cat", "apertium-cat-ita"},
    // These reach a target only from a language nobody transcribes into here.
    {"af", "nl", "afr-nld", "apertium-afr-nld"}, {"nl", "af", "nld-afr", "apertium-afr-nld"},
    {"ms", "id", "zlm-ind", "apertium-ind-zlm"}, {"id", "ms", "ind-zlm", "apertium-ind-zlm"},
    {"szl", "pl", "szl-pol", "apertium-pol-szl"}, {"pl", "szl", "pol-szl", "apertium-pol-szl"},
    {"ur", "hi", "urd-hin", "apertium-urd-hin"}, {"hi", "ur", "hin-urd", "apertium-urd-hin"},
};

// The languages of the pairs that no source or target table names.
struct Name {
  const char *code, *name;
};
inline constexpr Name OTHER_NAMES[] = {
    {"ca", "Catalan"}, {"af", "Afrikaans"}, {"ms", "Malay"}, {"szl", "Silesian"}, {"ur", "Urdu"},
};

// The primary subtag; a source to be detected counts as English, since Apertium
// cannot tell a language.
inline std::string primary(std::string_view code) {
  if (code.empty() || code == "auto") return "en";
  return std::string(code.substr(0, code.find('-')));
}

inline bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

inline std::string data_dir() {
  const char* dir = std::getenv("APERTIUM_DATADIR");
  return dir && *dir ? dir : "/usr/share/apertium";
}

inline bool on_path(const char* prog) {
  const char* path = std::getenv("PATH");
  const std::string rest = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= rest.size()) {
    size_t end = rest.find(':', at);
    if (end == std::string::npos) end = rest.size();
    const std::string file = (end == at ? std::string(".") : rest.substr(at, end - at)) + "/" + prog;
    if (is_file(file) && ::access(file.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The pair's data is there (the apertium program itself is asked for apart).
inline bool mode_installed(const Pair& p) {
  return is_file(data_dir() + "/modes/" + p.mode + ".mode");
}

struct Route {
  enum Kind {
    Same,       // the same language: nothing to translate
    Ready,      // every pair of `hops` and apertium are installed
    Missing,    // `hops` would work once `packages` are installed
    Unreached,  // no chain of Debian's pairs; `nearest` translates into the target, if any
  } kind = Unreached;
  std::vector<const Pair*> hops;
  std::vector<std::string> packages;
  const Pair* nearest = nullptr;  // one not installed before one that is
};

// The shortest chain (direct, else through one pivot) from `source` to `target`,
// preferring installed pairs, then fewer packages to install.
inline Route route(std::string_view source, std::string_view target,
                   const std::function<bool(const Pair&)>& installed, bool have_apertium) {
  const std::string s = primary(source), t = primary(target);
  Route r;
  if (s == t) {
    r.kind = Route::Same;
    return r;
  }
  std::vector<std::vector<const Pair*>> chains;  // direct ones first, then table order
  for (const Pair& p : PAIRS)
    if (s == p.from && t == p.to) chains.push_back({&p});
  for (const Pair& a : PAIRS)
    if (s == a.from)
      for (const Pair& b : PAIRS)
        if (std::string_view(a.to) == b.from && t == b.to) chains.push_back({&a, &b});
  size_t best_missing = size_t(-1);
  for (const std::vector<const Pair*>& c : chains) {
    std::vector<std::string> need;
    if (!have_apertium) need.emplace_back("apertium");
    for (const Pair* p : c)
      if (!installed(*p)) need.emplace_back(p->package);
    if (need.empty()) {
      r.kind = Route::Ready;
      r.hops = c;
      r.packages.clear();
      return r;
    }
    if (need.size() < best_missing) {
      best_missing = need.size();
      r.kind = Route::Missing;
      r.hops = c;
      r.packages = std::move(need);
    }
  }
  if (r.kind == Route::Unreached)
    for (const Pair& p : PAIRS)
      if (t == p.to && (!r.nearest || (installed(*r.nearest) && !installed(p)))) r.nearest = &p;
  return r;
}

// The same, for this machine.
inline Route route_here(std::string_view source, std::string_view target) {
  return route(source, target, mode_installed, on_path("apertium"));
}

}  // namespace apertium
