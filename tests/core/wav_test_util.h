// Helpers for the tests of the file writers: ffprobe and ffmpeg read-backs and
// little-endian reads (temporary folders and the program runner are in fixtures.h).
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/fixtures.h"

namespace testutil {

using fixtures::on_path;
using fixtures::output_of;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;

// key=value lines (ffprobe's default writer without section wrappers).
inline std::map<std::string, std::string> keyvals(const std::string& text) {
  std::map<std::string, std::string> m;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos && !m.count(line.substr(0, eq)))
      m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// The first audio stream's fields and the format's fields, prefixed "format.".
inline std::optional<std::map<std::string, std::string>> ffprobe(const std::string& path) {
  auto s = output_of({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_streams", "-of",
                      "default=noprint_wrappers=1", path});
  auto f = output_of({"ffprobe", "-v", "error", "-show_format", "-of", "default=noprint_wrappers=1", path});
  if (!s || !f) return std::nullopt;
  auto m = keyvals(*s);
  for (auto& [k, v] : keyvals(*f)) m["format." + k] = v;
  return m;
}

// Interleaved 32-bit float samples decoded by ffmpeg.
inline std::optional<std::vector<float>> ffmpeg_decode(const std::string& path) {
  auto out = output_of({"ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-"});
  if (!out) return std::nullopt;
  std::vector<float> v(out->size() / 4);
  std::memcpy(v.data(), out->data(), v.size() * 4);
  return v;
}

inline uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(le16(b, at)) | uint32_t(le16(b, at + 2)) << 16;
}
inline std::string tag(const std::vector<uint8_t>& b, size_t at) {
  return std::string(reinterpret_cast<const char*>(&b[at]), 4);
}

}  // namespace testutil
