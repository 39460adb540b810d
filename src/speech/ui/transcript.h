// A transcript of one document, with its translation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/media.h"
#include "speech/speech.h"

namespace transcript {

struct Transcript {
  std::string name;
  size_t doc = 0;
  size_t start = 0;  // frame of the document where the transcribed part begins
  uint32_t rate = 44100;
  std::vector<speech::Segment> segments;
  std::string language;
  std::string key;  // fx_app::doc_key of the document; empty when unknown
  std::optional<media::Timecode> timecode;
  size_t target = 0;  // translation target index
  std::optional<std::pair<std::string, std::vector<std::string>>> translation;
};

}  // namespace transcript
