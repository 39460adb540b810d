// Media files: opening sound and video files, their tracks and start timecodes.
//
// Files of this module: media.cpp (opening, dispatch, track mix, fallback decoder),
// media_mxf.cpp (MXF reader), media_mp4.cpp (MP4/QuickTime PCM tracks and box
// helpers), media_timecode.cpp (start timecodes).
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/audio.h"
#include "platform/result.h"

namespace media {

// Timecode of the first frame of a sound.
struct Timecode {
  uint64_t start = 0;  // real frames from 00:00:00:00 (drop-frame skips not counted)
  uint32_t fps = 25;   // nominal frames per second, for counting
  uint32_t num = 25;   // exact rate numerator
  uint32_t den = 1;    // exact rate denominator
  bool drop = false;   // drop-frame counting (only when num/den rounds to 30 or 60)
  // The file gave a start but no rate (a bext time reference alone): 25/1 stands
  // in for counting and showing, and is never written out as the file's rate.
  bool assumed = false;

  // HH:MM:SS:FF (HH:MM:SS;FF for drop frame) of a position in seconds.
  std::string at(double secs) const;
  // "25 fps", "29.97 fps DF"...
  std::string rate_label() const;

  bool operator==(const Timecode&) const = default;
};

// One sound track of an opened file.
struct TrackInfo {
  std::string label;  // built (and translated) once, when the file is opened
  size_t channels = 0;
  uint32_t rate = 0;
  audio::Depth depth;  // how the file stored the samples
};

// What --media-info prints of one track, gathered as the sound goes by.
struct Levels {
  size_t frames = 0;
  size_t channels = 0;
  uint32_t rate = 0;
  float peak = 0;         // largest |sample| of every channel (a NaN sample never wins)
  double sq = 0, dsq = 0;  // over channel 0: the sum of squares and of squared steps
  float last = 0;          // channel 0's last sample, for the next step

  // Frames [from, to) of each plane, which follow the frames added before.
  void add(const std::vector<audio::Plane>& planes, size_t from, size_t to);
};
Levels levels_of(const audio::Buffer& b);

// Every sound track of a file, decoded.
struct Media {
  std::vector<TrackInfo> tracks;
  std::vector<audio::Buffer> buffers;  // same order and length as tracks
  std::optional<Timecode> timecode;
  // From media_levels only: each track's levels, for a track whose sound was not
  // kept (`buffers` then stays empty).
  std::vector<Levels> levels;
};

// Sample rates the readers accept; a track outside them is declined, since
// converting it to a usual rate would take memory out of all proportion.
inline constexpr uint32_t kMinRate = 1000, kMaxRate = 768000;
inline bool rate_supported(uint32_t rate) { return rate >= kMinRate && rate <= kMaxRate; }
// "Unsupported sample rate: {} Hz".
Err rate_error(uint32_t rate);

// Opening (media.cpp).
Result<Media> open_media(const std::string& path);
// What open_media would give, with `levels` for every track instead of its sound:
// the decoding library's tracks are measured as they decode, in memory that does
// not grow with their length.
Result<Media> media_levels(const std::string& path);
bool is_video(const std::string& path);
std::string chan_word(size_t channels);
// Fails only when the machine cannot hold the mix (audio::check_memory).
Result<audio::Buffer> mix(std::vector<audio::Buffer> bufs);
// The fallback decoder: every channel of the file as one buffer; `depth`, when
// given, receives how the file stored the samples. With `to`, the buffer is in
// that format, converted as it is read; `own`, when given, receives the file's
// channels and rate. Reports progress and stops when asked.
Result<audio::Buffer> load_fallback(const std::string& path, audio::Depth* depth = nullptr,
                                    const audio::Target* to = nullptr, std::pair<size_t, uint32_t>* own = nullptr);
// The same from a file already open, read from its start (`fd` stays open).
Result<audio::Buffer> load_fallback(int fd, audio::Depth* depth = nullptr, const audio::Target* to = nullptr,
                                    std::pair<size_t, uint32_t>* own = nullptr);
// How a sound file on disk stores its sound, read from its header alone (by
// the fallback decoder's library, else by the decoding library); nothing when
// the file cannot be read as a sound file.
struct Format {
  size_t channels = 0;
  uint32_t rate = 0;
  audio::Depth depth;
};
std::optional<Format> probe(const std::string& path);

// The decoding library alone (media.cpp), shared with audio::load: every
// decodable sound track with its label, or only the container's default sound
// track (one unlabelled track, with the sound-file loader's error texts). With
// `to` (default track only), the buffer is in that format: converted as it
// decodes; the track's channels and rate stay the file's own. Each stream is
// decoded on the calling thread while a second one turns its frames into
// samples and converts them; `overlap` off does it all on the calling thread
// (the same samples, more slowly).
enum class LibraryPick { AllTracks, DefaultTrack };
Result<Media> decode_with_library(const std::string& path, LibraryPick pick, const audio::Target* to = nullptr,
                                  bool overlap = true);
// The same from a file already open, read from its start (`fd` stays open);
// `path` names the file for its type.
Result<Media> decode_with_library(int fd, const std::string& path, LibraryPick pick,
                                  const audio::Target* to = nullptr, bool overlap = true);

// A plain PCM WAV file's sound, read without the decoding library (media.cpp):
// read a stretch at a time while the stretch before it is turned into float
// samples, and converted to `to` when given, across the cores; sample for sample
// what decode_with_library gives for the default track. Nothing for any other
// file (or one that changes while it is read), which goes to the library.
// Reports progress; fails with progress::STOPPED when asked to stop.
// `stretch`: bytes read at a time (0: about 48 MB; tests make it small).
std::optional<Result<Media>> open_plain_wav(const std::string& path, const audio::Target* to = nullptr,
                                            size_t stretch = 0);
// The same from a file already open (`fd` stays open; read with pread).
std::optional<Result<Media>> open_plain_wav(int fd, const audio::Target* to = nullptr, size_t stretch = 0);

// Start timecodes of MP4/QuickTime files (media_timecode.cpp); never fail.
std::optional<Timecode> mp4_timecode(const std::string& path);
std::optional<Timecode> sony_timecode(const std::string& path);

namespace mxf {
// The uncompressed sound of an MXF file, with its start timecode (media_mxf.cpp).
Result<Media> open(const std::string& path);
}  // namespace mxf

namespace mp4_pcm {
// The ipcm/fpcm tracks of an MP4/QuickTime file, or nothing (media_mp4.cpp).
// `silent` is set when the file's PCM tracks were read and hold no frames: the
// answer is then final, and no other decoder needs to read its tables again.
std::optional<Media> open(const std::string& path, bool* silent = nullptr);
}  // namespace mp4_pcm

// MP4/QuickTime boxes (media_mp4.cpp). Offsets are relative to the file or to the
// walked range; the walkers stop quietly at the first malformed header.
using Bytes = std::span<const uint8_t>;

// A top-level box of a file: payload offset, type, payload length.
struct TopBox {
  uint64_t off = 0;
  std::string type;
  uint64_t len = 0;
};
// A box inside a byte range: payload offset, type, payload end.
struct Box {
  uint64_t off = 0;
  std::string type;
  uint64_t end = 0;
};

std::vector<TopBox> top_boxes(std::FILE* f);
std::vector<Box> boxes(Bytes range);
// Payload of the first box of `type` in the range.
std::optional<Bytes> child(Bytes range, std::string_view type);
// Exactly `len` bytes at `off` (at most 512 MiB, and only bytes the file holds).
std::optional<std::vector<uint8_t>> read_at(std::FILE* f, uint64_t off, uint64_t len);

namespace mp4_pcm {
// One accepted ipcm/fpcm sound track.
struct PcmTrack {
  std::vector<std::pair<uint64_t, uint64_t>> chunks;  // (file offset, byte count)
  size_t channels = 0;
  uint32_t rate = 0;
  uint32_t bits = 0;  // 16, 24, 32 or 64
  bool float_ = false;
  bool little_endian = false;
};
}  // namespace mp4_pcm

// Sony NonRealTimeMeta XML (media_timecode.cpp).
// Value of attribute `name` within one tag's text, or nothing.
std::optional<std::string_view> attr(std::string_view tag, std::string_view name);
// The start timecode an XML text describes.
std::optional<Timecode> sony_xml(std::string_view xml);

}  // namespace media

// ---- WAV metadata chunks (media_wavmeta.cpp) --------------------------------
#include "core/beat.h"

namespace media {

// A cue point of another program (a recorder's or an editor's marker) that a
// WAV file held: its identifier in the file, and the frame of the sound it
// marks. Its record and labels stay in the WavKeep of the file.
struct KeptCue {
  uint64_t pos = 0;
  uint32_t id = 0;
  size_t at = 0;  // its place among WavKeep::cues (identifiers need not be unique)

  bool operator==(const KeptCue&) const = default;
};

// What a WAV file carries besides its sound.
struct WavMeta {
  std::vector<beats::Beat> beats;  // the reader returns them sorted by position
  std::optional<float> tempo;      // beats per minute
  std::optional<Timecode> timecode;
  uint8_t beats_per_bar = 0;
  // With a WavKeep, the kept cue points still there and where they now are;
  // those left out are written without their labels.
  std::vector<KeptCue> cues;

  bool operator==(const WavMeta&) const = default;
};

// Whether the chunks went into the file: a WAV file cannot pass 4 GiB, so a
// sound that leaves no room for them is kept without them.
enum class MetaOutcome : uint8_t { Written, LeftOut };
// The status line for LeftOut (English; translated when shown).
inline constexpr const char* SAVED_WITHOUT_MARKERS =
    "Saved without markers: the file is too large for WAV metadata";

// What a WAV file held besides its sound and the beat markers, kept with the
// document it was opened as so that saving gives it back: the bext and iXML
// texts, the acid chunk, cue points of other programs with their adtl labels and
// notes, and every chunk the program does not write itself (filler and what
// only describes the old sample data excepted). Saving updates only what the
// program owns: the time reference, the rate and bit depth, its own timecode
// tags, tempo and meter, and the beat markers.
struct WavKeep {
  uint32_t rate = 0;  // the file's rate: cue positions count in it
  // The speakers of the extensible form's channels, while the sound keeps the
  // file's channel count.
  std::optional<uint32_t> mask;
  size_t channels = 0;
  std::optional<std::vector<uint8_t>> bext, ixml, acid;  // payloads
  std::vector<std::vector<uint8_t>> cues;  // 24-byte cue points of other programs
  std::vector<std::vector<uint8_t>> adtl;  // their labl, note, ltxt sub-chunks, whole, in file order
  std::vector<std::vector<uint8_t>> chunks;  // whole chunks, in file order
  // The start as the file gave it, so an unchanged start keeps its exact sample.
  std::optional<Timecode> timecode;
  uint64_t tref = 0;

  // The kept cue points where the file had them (in frames at `rate`), in file order.
  std::vector<KeptCue> cue_points() const;
  // The speakers of a sound of `count` channels: the file's while it has as many.
  std::optional<uint32_t> mask_for(size_t count) const { return channels == count ? mask : std::nullopt; }

  bool empty() const { return !mask && !bext && !ixml && !acid && cues.empty() && adtl.empty() && chunks.empty(); }
};
// What of a WAV file's chunks a save keeps; nothing for a file that is no WAV.
// Memory is bounded: chunks of 8 MiB or more, those past 64 MiB in all, and
// other chunks past the 4096th are left out.
WavKeep read_wav_keep(const std::string& path);

// Adds bext/iXML (timecode), acid (tempo, meter) and cue/LIST (beats) chunks to
// a WAV file just written, with its RIFF size rewritten. The file is rewritten
// whole through a temporary file, so it is never left half changed. `rate` is
// the sound's sample rate. `now` is the time in seconds since 1970 for the bext
// date.
Result<MetaOutcome> write_wav_meta(const std::string& path, const WavMeta& meta, uint32_t rate);
Result<MetaOutcome> write_wav_meta(const std::string& path, const WavMeta& meta, uint32_t rate,
                                   int64_t now);
// Saves a sound with its metadata chunks in one file: the samples and the
// chunks are written to the temporary file before it replaces `path`.
// With `keep`, what the file it was opened from held goes back in as well.
Result<MetaOutcome> save_wav(const audio::Buffer& b, const std::string& path, audio::WavSample s,
                             const WavMeta& meta, int64_t now, const WavKeep* keep = nullptr);
// The same from a sound read where its samples are; with `lent`, planes their
// owner may take back meanwhile, as audio::write_wav_samples reads them.
Result<MetaOutcome> save_wav(const audio::Conformed& in, const std::string& path, audio::WavSample s,
                             const WavMeta& meta, int64_t now, const WavKeep* keep = nullptr,
                             audio::Reading* lent = nullptr);
// The chunk bytes write_wav_meta appends (empty when there is nothing to write).
std::vector<uint8_t> wav_meta_chunks(const WavMeta& meta, uint32_t rate, int64_t now);
// The same merged with what `keep` holds, for a sound of `frames` frames
// stored with `bits` bits per sample.
std::vector<uint8_t> wav_meta_chunks(const WavMeta& meta, uint32_t rate, int64_t now, const WavKeep& keep,
                                     uint64_t frames, uint16_t bits);
// Never fails: unreadable or malformed chunks are skipped.
WavMeta read_wav_meta(const std::string& path);
// read_wav_meta and read_wav_keep from one walk over the chunks of a file
// already open, each chunk read once (with pread: the file's offset stays).
struct WavChunks {
  WavMeta meta;
  WavKeep keep;
};
WavChunks read_wav_chunks(int fd);

// Identifier, 32-bit little-endian length, payload, pad byte to even length.
std::vector<uint8_t> chunk(const char (&id)[5], const std::vector<uint8_t>& payload);
// Trimmed text between the first <name> and the first </name> after it.
std::optional<std::string> xml_tag(const std::string& text, const std::string& name);

}  // namespace media
