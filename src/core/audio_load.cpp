// Loading a sound file into one buffer.
#include "core/audio.h"
#include "core/media.h"

namespace audio {

Result<Buffer> load(const std::string& path) {
  if (media::is_video(path)) {
    Result<media::Media> m = media::open_media(path);
    if (!m.ok()) return m.take_err();
    return media::mix(std::move(m->buffers));  // may refuse a mix too large for memory
  }
  Result<media::Media> decoded = media::decode_with_library(path, media::LibraryPick::DefaultTrack);
  if (decoded.ok()) return std::move(decoded->buffers[0]);
  Result<Buffer> fb = media::load_fallback(path);
  if (fb.ok()) return fb;
  return decoded.take_err();  // the first failure's text, not the fallback's
}

}  // namespace audio
