// One channel as a spectrogram: a picture of at most 1600 time columns by 256
// frequency rows from 512-point Hann-windowed transforms, cached per channel as a
// texture and made again only when the sound, the view or the lane changes.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <imgui.h>

namespace wave {

inline constexpr uint32_t SPEC_ROWS = 256;
inline constexpr uint32_t SPEC_MAX_COLS = 1600;
inline constexpr uint32_t SPEC_FRAME = 512;

// What a picture was made for.
struct SpecKey {
  uint64_t doc = 0;  // the document's id: two documents can share a revision
  uint64_t revision = 0;
  int64_t start = 0;   // whole part of the view start
  double spp = 0;      // compared bit for bit
  uint32_t cols = 0;
  uint32_t chan = 0;
  bool operator==(const SpecKey& o) const;
};

// The picture of one channel. Owned by the application state; releases its
// texture when dropped.
struct SpecCache {
  std::optional<SpecKey> key;
  ImTextureID tex = nullptr;
  SpecCache() = default;
  SpecCache(const SpecCache&) = delete;
  SpecCache& operator=(const SpecCache&) = delete;
  SpecCache(SpecCache&& o) noexcept;
  SpecCache& operator=(SpecCache&& o) noexcept;
  ~SpecCache();
};

// Columns of the picture for a lane width: min(width, 1600), at least 1.
uint32_t spec_columns(float lane_width);
// The transform bin row r (0 at the bottom) shows: more rows for low bins.
uint32_t spec_bin(uint32_t row);
// The colour ramp at t (0 … 1) as opaque red, green, blue.
std::array<uint8_t, 3> spec_colour(float t);

// The key of the picture for this document, sound, view, lane width and channel.
SpecKey spec_key(uint64_t doc, uint64_t revision, uint32_t chan, double view_start, double spp,
                 float lane_width);

// The picture as straight RGBA, `spec_columns(lane_width)` wide and 256 tall, top
// row first (the highest frequencies).
std::vector<uint8_t> spec_picture(std::span<const float> samples, double view_start, double spp,
                                  float lane_width);

// Paints the channel's picture over the lane, making it first when the cache
// does not hold one for this document, sound, view, width and channel.
void draw_spectrogram(ImDrawList* dl, SpecCache& cache, ImVec2 min, ImVec2 max,
                      std::span<const float> samples, uint64_t doc, uint64_t revision, uint32_t chan,
                      double view_start, double spp);

}  // namespace wave
