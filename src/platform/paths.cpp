/*
 * Builds every path from a base folder, taken from an XDG variable or else a default under the
 * home, with the program's name added. Downloads and Music try the variable, then the entry in
 * user-dirs.dirs, then a plain folder in the home. Nothing is cached: the environment and that
 * file are read again at each call, so a change shows up in the next path asked for.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace platform::paths {

namespace {

constexpr const char* kApp = "Quillon";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // Empty counts as unset, which also lets callers look at the first character without a check.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// An XDG variable counts only when it holds an absolute path; relative values are
// invalid by the base-directory rules and ignored.
std::optional<fs::path> xdg_env(const char* name) {
  auto v = env(name);
  if (!v || (*v)[0] != '/') return std::nullopt;
  return fs::path(*v);
}

fs::path config_home() {
  if (auto p = xdg_env("XDG_CONFIG_HOME")) return *p;
  return home() / ".config";
}

fs::path data_home() {
  if (auto p = xdg_env("XDG_DATA_HOME")) return *p;
  return home() / ".local" / "share";
}

fs::path cache_home() {
  if (auto p = xdg_env("XDG_CACHE_HOME")) return *p;
  return home() / ".cache";
}

// One entry of user-dirs.dirs: lines NAME="$HOME/sub" or NAME="/abs", shell-quoted.
std::optional<fs::path> user_dir_entry(std::string_view name) {
  const std::optional<std::string> text = files::read_regular(config_home() / "user-dirs.dirs", 1u << 20);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view s = line;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // The name must be followed directly by "=", so a longer name that merely begins with it does
    // not match. The size test comes first because it keeps s[name.size()] in range.
    if (s.size() <= name.size() || s.substr(0, name.size()) != name || s[name.size()] != '=') continue;
    s.remove_prefix(name.size() + 1);
    if (s.empty() || s.front() != '"') continue;
    s.remove_prefix(1);
    std::string val;
    bool closed = false;
    for (size_t i = 0; i < s.size(); i++) {
      // A backslash takes the next character literally, so an escaped quote does not end the
      // value.
      if (s[i] == '\\' && i + 1 < s.size()) {
        val += s[++i];
      } else if (s[i] == '"') {
        closed = true;
        break;
      } else {
        val += s[i];
      }
    }
    // A line without its closing quote is skipped and an earlier match stands.
    if (!closed) continue;
    std::string_view v = val;
    // Only a whole $HOME is expanded: $HOMEX/a fails here and, not starting with a slash, is
    // ignored.
    if (v.substr(0, 5) == "$HOME" && (v.size() == 5 || v[5] == '/')) {
      // The slashes must go, since joining an absolute path replaces the left side: home() /
      // "/Music" would be "/Music". "$HOME/Music" leaves "Music", which lands under the home.
      v.remove_prefix(5);
      while (!v.empty() && v.front() == '/') v.remove_prefix(1);
      found = v.empty() ? home() : home() / fs::path(v);
    } else if (!v.empty() && v.front() == '/') {
      found = fs::path(v);
    }
    // A later line for the same name wins, as when the file is sourced by a shell.
  }
  return found;
}

fs::path user_dir(const char* var, const char* fallback) {
  if (auto p = xdg_env(var)) return *p;
  if (auto p = user_dir_entry(var)) return *p;
  return home() / fallback;
}

}  // namespace

std::optional<fs::path> home_folder() {
  if (auto h = env("HOME"); h && (*h)[0] == '/') return fs::path(*h);
  // As the shell does for a login without HOME.
  std::vector<char> buf(16384);
  passwd pw{}, *got = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, and then leaves got null. pw_dir points
  // into buf, so it is copied into a path before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &got) == 0 && got && got->pw_dir &&
      got->pw_dir[0] == '/')
    return fs::path(got->pw_dir);
  return std::nullopt;
}

fs::path home() { return home_folder().value_or(fs::path("/nonexistent")); }

fs::path config_dir() { return config_home() / kApp; }
fs::path data_dir() { return data_home() / kApp; }
fs::path cache_dir() { return cache_home() / kApp; }
std::optional<fs::path> known_cache_dir() {
  // Asked first because cache_dir would otherwise give a path under "/nonexistent".
  if (!xdg_env("XDG_CACHE_HOME") && !home_folder()) return std::nullopt;
  return cache_dir();
}

fs::path prefs_file() { return config_dir() / "prefs.txt"; }
fs::path autosave_dir() { return data_dir() / "Autosave"; }
fs::path backups_dir() { return data_dir() / "Backups"; }
fs::path written_sessions_file() { return data_dir() / "sessions-written.txt"; }

fs::path models_dir() {
  // Unlike the XDG variables, a relative value is accepted here.
  if (auto m = env("QUILLON_MODEL_DIR")) return fs::path(*m);
  return data_dir() / "Models";
}

fs::path bin_dir() { return data_dir() / "bin"; }
fs::path manual_cache_dir() { return cache_dir() / "manual"; }

fs::path downloads_dir() { return user_dir("XDG_DOWNLOAD_DIR", "Downloads"); }
fs::path music_dir() { return user_dir("XDG_MUSIC_DIR", "Music"); }

}  // namespace platform::paths
