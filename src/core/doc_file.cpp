// Making a document from a file (doc_file.h).
#include "core/doc_file.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/fileio.h"
#include "base/paths.h"
#include "base/progress.h"
#include "core/media.h"
#include "core/numeric.h"
#include "platform/files.h"

namespace editor {

namespace {

// What a WAV file's chunks add to the document, in its frames: the file's
// markers count in the file's own rate, the document's may differ.
void take_wav_chunks(Doc& d, media::WavChunks chunks, uint32_t file_rate) {
  const media::WavMeta& m = chunks.meta;
  const double k = double(d.buf.rate) / double(std::max<uint32_t>(file_rate, 1));
  const size_t n = d.len();
  for (beats::Beat b : m.beats) {
    b.pos = size_t(double(b.pos) * k);
    if (b.pos < n) d.beats.push_back(b);
  }
  d.tempo = m.tempo;
  d.beats_per_bar = std::max<uint8_t>(m.beats_per_bar, 1);
  d.timecode = m.timecode;
  media::WavKeep& keep = chunks.keep;
  // Other programs' cue points are the document's markers from now on, in its frames.
  const double kc = double(d.buf.rate) / double(std::max<uint32_t>(keep.rate, 1));
  for (media::KeptCue c : keep.cue_points()) {
    c.pos = std::min<uint64_t>(num::round_u64(double(c.pos) * kc), n);
    d.cues.push_back(c);
  }
  if (!keep.empty()) d.wav_keep = std::make_shared<const media::WavKeep>(std::move(keep));
}

}  // namespace

Result<Doc> doc_from_file(const std::string& path, const Opening& how) {
  auto failed = [&](Err e) -> Result<Doc> {
    if (e.msg == progress::STOPPED) return e;
    return err(fmt::format("{}\n{}", paths::shown(path), e.msg));
  };
  // A sound file is opened once: the sound and the chunks beside it are read
  // from the same file, even if another takes its name meanwhile. A video's
  // readers each take the tracks they know from it.
  const bool video = media::is_video(path);
  platform::files::Fd file;
  if (!video) {
    Result<int> opened = fileio::open_regular_or(path, "Cannot open file");
    if (!opened) return failed(opened.take_err());
    file.fd = *opened;
  }
  // Decoding and the conversion go together, in one pass over the sound; the
  // waveform is the rest.
  Result<audio::Loaded> loaded = [&] {
    const progress::Stage reading(0, 0.95);
    return video ? audio::load_video(path, how.to) : audio::load_sound(file.fd, path, how.to);
  }();
  if (!loaded.ok()) return failed(loaded.take_err());
  if (!progress::report(0.95)) return err(progress::STOPPED);
  std::string name = paths::file_name(path);
  if (name.empty()) name = "File";
  const uint32_t file_rate = loaded->file_rate;
  const uint16_t depth_bits = audio::save_bits(loaded->depth);
  const bool converted = loaded->converted;
  Doc d(std::move(name), std::move(loaded->buf));
  d.path = path;
  // The document saves back at the depth the file held, so a plain Save never
  // lowers it; a file converted on opening takes the new-file resolution.
  d.bits = converted ? how.converted_bits : depth_bits;
  d.int32 = !converted && depth_bits == 32 && !loaded->depth.float_;
  d.dirty = converted;
  if (converted) d.converted_at = d.revision;
  if (!video && paths::is_wav(path)) take_wav_chunks(d, media::read_wav_chunks(file.fd), file_rate);
  return d;
}

}  // namespace editor
