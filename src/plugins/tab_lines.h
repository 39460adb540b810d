// Lines of tab-separated fields, as the plug-in scan's cache and the plug-in
// host's protocol write them.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace plugins::tab_lines {

// The fields of a line, empty ones included.
inline std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t a = 0;
  for (;;) {
    const size_t b = line.find('\t', a);
    out.push_back(line.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a));
    if (b == std::string_view::npos) return out;
    a = b + 1;
  }
}

// `s` with tabs and line breaks made spaces, so it fits one field.
inline std::string one_line(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace plugins::tab_lines
