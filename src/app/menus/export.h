// What an export waits on between frames: a panel answers in a later frame, so
// the sound, the settings and the step reached are kept until it does.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio.h"
#include "core/export.h"
#include "core/media.h"
#include "multitrack/multitrack.h"

namespace app {

struct ExportRun {
  export_::Settings settings;
  bool tracks = false;
  // One file per track: the session as it was confirmed (no history).
  std::optional<multitrack::Project> session;
  // One file: the sound, its name without extension, and a document's chunks.
  audio::Buffer sound;
  // Or the document whose sound is written, read where it is by the export.
  uint64_t doc = 0;
  std::string name;
  std::optional<media::WavMeta> meta;
  // The speakers of the document's channels, as its WAV file named them.
  std::optional<uint32_t> mask;
  // The path "Replace the file?" asks about.
  std::string path;
};

}  // namespace app

namespace app {

// The file name a user typed, made safe to join to a folder: trimmed, every
// trailing ".{ext}" removed (case-sensitive), '/', ':' and '\' made '-';
// `fallback` when nothing is left.
std::string export_stem(std::string_view typed, std::string_view ext, const std::string& fallback);
// A path given the format's extension: replaced when it differs, added when none.
std::string force_extension(const std::string& path, std::string_view ext);
// Beat positions moved from one rate to another: the integer part of
// p × to ÷ max(from, 1), saturating.
void rescale_beats(std::vector<beats::Beat>& beats, uint32_t from, uint32_t to);

}  // namespace app
