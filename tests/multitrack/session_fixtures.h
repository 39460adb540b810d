// Shared by the session file tests: small sounds, golden files and xmllint.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/audio.h"
#include "../support/fixtures.h"

namespace sesx_test {

// A short sound whose samples differ with the seed.
inline audio::Buffer tone(size_t chans, size_t n, uint32_t rate, int seed) {
  audio::Buffer b;
  b.rate = rate;
  for (size_t c = 0; c < chans; ++c) {
    audio::Plane p(n);
    for (size_t i = 0; i < n; ++i) p[i] = float((int(i) * (seed + 3) + int(c) * 7) % 97) / 97.0f - 0.5f;
    b.chans.push_back(std::move(p));
  }
  return b;
}

inline std::string golden_path(const std::string& name) {
  return (std::filesystem::path(QUILLON_SOURCE_DIR) / "tests/multitrack/golden" / name).string();
}

inline std::string read_text(const std::string& path) {
  auto b = fixtures::read_file(path);
  return std::string(b.begin(), b.end());
}

// The written document, its folder shown as "@DIR@", against the golden file
// (QUILLON_UPDATE_GOLDEN=1 rewrites the golden files instead).
inline void expect_golden(const std::string& dir, const std::string& written, const std::string& golden) {
  std::string text = read_text(written);
  for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at)) text.replace(at, dir.size(), "@DIR@");
  if (std::getenv("QUILLON_UPDATE_GOLDEN")) {
    fixtures::write_file(golden_path(golden), std::vector<uint8_t>(text.begin(), text.end()));
    return;
  }
  EXPECT_EQ(text, read_text(golden_path(golden))) << golden;
}

inline bool xmllint_ok(const std::string& path) {
  if (!fixtures::on_path("xmllint")) return true;  // the package is in scripts/setup
  return fixtures::run({"xmllint", "--noout", path}).status == 0;
}

}  // namespace sesx_test
