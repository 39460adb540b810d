// A document made from a sound or video file: its sound, decoded and converted
// in one pass, and what a WAV file carries besides (beat markers, tempo and
// meter, start timecode, other programs' cue points and the chunks a save gives
// back). The window adds the rest: status lines, progress window, document list.
#pragma once
#include <cstdint>
#include <string>

#include "core/audio.h"
#include "core/editor.h"
#include "platform/result.h"

namespace editor {

// What opening does with the sound: with `to`, it is converted to that format as
// it is decoded, and a converted document saves at `converted_bits`.
struct Opening {
  const audio::Target* to = nullptr;
  uint16_t converted_bits = 16;
};

// The document of the file at `path`, named after it, the file read through one
// open. Failure: "{path as shown}\n{reason}", or progress::STOPPED when asked to
// stop. Reports progress.
Result<Doc> doc_from_file(const std::string& path, const Opening& how);

}  // namespace editor
