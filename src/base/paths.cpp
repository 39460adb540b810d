/*
 * Cuts and rewrites path strings as plain text; file_name, shown and stem repair bad UTF-8 through
 * text::utf8_lossy, while extension and clean_file_name keep such bytes as they are.
 */
#include "base/paths.h"

#include "base/text.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace paths {

std::string file_name(const std::string& path) {
  const fs::path p(path);
  if (!p.has_filename()) return {};
  const std::string n = p.filename().string();
  // std::filesystem counts "." and ".." as file names, so "a/.." passes the test above.
  if (n == "." || n == "..") return {};
  return text::utf8_lossy(n, text::Lossy::PerSequence);
}

std::string shown(std::string_view path) { return text::utf8_lossy(path, text::Lossy::PerSequence); }

std::string stem(const std::string& name) {
  // A leading dot starts no extension here: ".wav" keeps its whole name, although extension()
  // gives "wav" for it.
  return text::utf8_lossy(fs::path(name).stem().string(), text::Lossy::PerSequence);
}

std::string extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  // In "a.b/song" the dot is at 1 and the name starts at 4, so the dot is the folder's.
  if (dot == std::string::npos || dot < start) return {};
  return path.substr(dot + 1);
}

bool is_wav(const std::string& path) { return text::lower(extension(path)) == "wav"; }

bool has_extension(std::string_view file_name, const std::vector<std::string>& exts) {
  const std::string name = text::lower(file_name);
  for (const std::string& e : exts) {
    if (e == "*") return true;
    const std::string suffix = "." + text::lower(e);
    // Strictly longer: a name that is nothing but ".wav" does not pass.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

std::string clean_file_name(std::string name) {
  for (char& c : name)
    if (c == '/' || c == ':' || c == '\\') c = '-';
  return name;
}

}  // namespace paths
