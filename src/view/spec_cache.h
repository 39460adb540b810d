// One channel's spectrogram picture, kept between frames.
#pragma once
#include <cstdint>
#include <optional>
#include <tuple>

#include <imgui.h>

namespace wave {
struct SpecCache {
  // Document revision, whole view start, samples per pixel (bits), columns, channel.
  std::optional<std::tuple<uint64_t, int64_t, uint64_t, uint32_t, size_t>> key;
  std::optional<ImTextureID> tex;
};
}  // namespace wave
