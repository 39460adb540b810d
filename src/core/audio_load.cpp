// Loading a sound file into one buffer.
#include "core/audio.h"
#include "core/media.h"
#include "base/fileio.h"
#include "base/progress.h"
#include "platform/files.h"

namespace audio {

uint16_t save_bits(Depth d) {
  if (d.float_) return 32;
  if (d.bits <= 8) return 8;
  if (d.bits <= 16) return 16;
  if (d.bits <= 24) return 24;
  return 32;
}

Result<Loaded> load(const std::string& path, const Target* to) {
  if (media::is_video(path)) return load_video(path, to);
  auto fd = fileio::open_regular_or(path, "Cannot open file");
  if (!fd) return fd.take_err();
  const platform::files::Fd f(*fd);
  return load_sound(f.fd, path, to);
}

Result<Loaded> load_video(const std::string& path, const Target* to) {
  Result<media::Media> m = media::open_media(path);
  if (!m.ok()) return m.take_err();
  // A mix of several tracks keeps the finest depth among them.
  Depth depth;
  for (const media::TrackInfo& t : m->tracks)
    if (save_bits(t.depth) > save_bits(depth)) depth = t.depth;
  Result<Buffer> mixed = media::mix(std::move(m->buffers));  // may refuse a mix too large for memory
  if (!mixed.ok()) return mixed.take_err();
  const uint32_t rate = mixed->rate;
  Loaded l{std::move(*mixed), depth, rate, false};
  if (to && to->changes(l.buf.channels(), l.buf.rate)) {
    Result<Buffer> c = convert(l.buf, to->chans_for(l.buf.channels()), to->rate);
    if (!c.ok()) return c.take_err();
    l.buf = std::move(*c);
    l.converted = true;
  }
  return l;
}

Result<Loaded> load_sound(int fd, const std::string& path, const Target* to) {
  // A plain WAV file is read without the library, across the cores.
  Result<media::Media> decoded = [&] {
    if (std::optional<Result<media::Media>> w = media::open_plain_wav(fd, to)) return std::move(*w);
    return media::decode_with_library(fd, path, media::LibraryPick::DefaultTrack, to);
  }();
  if (decoded.ok()) {
    const media::TrackInfo& t = decoded->tracks[0];
    return Loaded{std::move(decoded->buffers[0]), t.depth, t.rate, to && to->changes(t.channels, t.rate)};
  }
  if (decoded.error() == progress::STOPPED) return decoded.take_err();
  Depth depth;
  std::pair<size_t, uint32_t> own;
  Result<Buffer> fb = media::load_fallback(fd, &depth, to, &own);
  if (fb.ok()) return Loaded{std::move(*fb), depth, own.second, to && to->changes(own.first, own.second)};
  if (fb.error() == progress::STOPPED) return fb.take_err();
  return decoded.take_err();  // the first failure's text, not the fallback's
}

}  // namespace audio

namespace audio {

Result<Buffer> load_buffer(const std::string& path) {
  Result<Loaded> l = load(path);
  if (!l.ok()) return l.take_err();
  return std::move(l->buf);
}

}  // namespace audio
