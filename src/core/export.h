// Export of a sound to WAV, MP3 or Ogg Vorbis, and the WAV writers by bit depth.
//
// Files of this module: export.cpp (settings and WAV), export_mp3.cpp (MP3
// through LAME, loaded at run time), export_ogg.cpp (Ogg Vorbis).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/audio.h"
#include "platform/result.h"

namespace export_ {

enum class Format : uint8_t { Wav = 0, Mp3 = 1, Ogg = 2 };
// A WAV export's sample resolution.
enum class WavDepth : uint8_t { I16 = 0, I24 = 1, F32 = 2 };

// The sample rates MPEG audio allows, ascending.
inline constexpr uint32_t MPEG_RATES[9] = {8000, 11025, 12000, 16000, 22050,
                                           24000, 32000, 44100, 48000};

struct Settings {
  size_t channels = 0;  // 0 keep the source's, 1 mono, 2 or more stereo
  uint32_t rate = 0;    // 0 the source's rate, else Hz
  uint32_t kbps = 192;  // MP3 and Ogg Vorbis bit rate
  Format format = Format::Wav;
  WavDepth bits = WavDepth::I16;  // WAV only

  // "WAV · 16-bit · 44100 Hz · stereo" and the like.
  std::string describe(const audio::Buffer& src) const;
  // The rate the file will have (snapped to an MPEG rate for MP3).
  uint32_t out_rate(uint32_t src_rate) const;

  bool operator==(const Settings&) const = default;
};

// Converts `b` as the settings ask and writes it to `path`. Every format is written
// beside `path` and renamed over it once complete: a failed export leaves nothing
// new at `path` and an older file there untouched. `mask` names the source's
// speakers (a WAV file's channel mask): a WAV keeps it while the channel count
// stays as it is.
Status export_(const audio::Buffer& b, const std::string& path, const Settings& s,
               std::optional<uint32_t> mask = std::nullopt);
// The same from `count` planes read where they are (another thread's,
// unchanged meanwhile): no copy is taken, a change of rate or channels is
// made a block at a time as the encoder reads.
Status export_(const audio::Plane* chans, size_t count, uint32_t rate, const std::string& path, const Settings& s,
               std::optional<uint32_t> mask = std::nullopt);

// WAV at an export resolution (a value outside the three writes 32-bit float).
Status write_wav(const audio::Buffer& b, const std::string& path, WavDepth res);
// WAV by bits per sample: 8, 16, 24, anything else 32-bit float.
Status write_wav_bits(const audio::Buffer& b, const std::string& path, uint16_t bits);

// The LAME bit rate used for a requested one.
uint32_t lame_kbps(uint32_t kbps);
// At most the first two planes, at the buffer's rate (an MPEG rate).
Status write_mp3(const audio::Buffer& b, const std::string& path, uint32_t kbps);
// The same from `count` planes of `n` frames read where they are (another
// thread's, unchanged meanwhile).
Status write_mp3(const audio::Plane* chans, size_t count, uint32_t rate, const std::string& path, uint32_t kbps);
// Every plane, variable bit rate aimed at max(kbps, 32) kbit/s.
Status write_ogg(const audio::Buffer& b, const std::string& path, uint32_t kbps);
Status write_ogg(const audio::Plane* chans, size_t count, uint32_t rate, const std::string& path, uint32_t kbps);
// The same from a sound converted as it is read.
Status write_mp3(const audio::Conformed& in, const std::string& path, uint32_t kbps);
Status write_ogg(const audio::Conformed& in, const std::string& path, uint32_t kbps);

namespace lame {

// The library file name, as the system's loader knows it.
inline constexpr const char* LIBRARY = "libmp3lame.so.0";

// Where the library is looked for: <exe dir>/../lib/, <exe dir>/, then the
// system's own search path (the bare name).
std::vector<std::string> search_paths(const std::string& exe_dir);
// The folder of the running executable, or empty.
std::string exe_dir();

// A loaded library, unloaded when dropped.
struct Library {
  void* handle = nullptr;
  std::string path;  // the candidate that loaded
  Library() = default;
  Library(Library&& o) noexcept;
  Library& operator=(Library&& o) noexcept;
  ~Library();
};
// The first candidate that loads; a path with a folder must exist as a file.
Result<Library> open(const std::vector<std::string>& candidates);

// The complete MP3 data for one or two planes (only the first two are used).
Result<std::vector<uint8_t>> encode(const std::vector<audio::Plane>& planes, uint32_t rate,
                                    uint32_t kbps);
Result<std::vector<uint8_t>> encode(const std::vector<audio::Plane>& planes, uint32_t rate,
                                    uint32_t kbps, const std::vector<std::string>& candidates);
// Receives bytes of the stream.
using Sink = std::function<Status(const uint8_t* p, size_t n)>;
// The same, streamed: `count` (1 or 2) planes of `n` frames read where they
// are, the frames handed to `out` as they are made, and at the end LAME's
// Info frame handed to `head` to overwrite the first bytes of the stream.
Status encode_to(const float* const* chans, size_t count, size_t n, uint32_t rate, uint32_t kbps,
                 const std::vector<std::string>& candidates, const Sink& out, const Sink& head);
// The same from a sound converted as it is read (at most two channels).
Status encode_to(const audio::Conformed& in, uint32_t kbps, const std::vector<std::string>& candidates,
                 const Sink& out, const Sink& head);
// encode_to on `threads` cores: segments of about `seg_frames` MPEG frames,
// each from its own encoder, joined where the bit reservoir allows. An error
// may come after part of the stream went out (the caller starts again with
// encode_to); `joined` says the stream is complete.
Status encode_parallel(const float* const* chans, size_t count, size_t n, uint32_t rate, uint32_t kbps,
                       const std::string& library, size_t threads, size_t seg_frames, const Sink& out,
                       const Sink& head, bool* joined);
Status encode_parallel(const audio::Conformed& in, uint32_t kbps, const std::string& library, size_t threads,
                       size_t seg_frames, const Sink& out, const Sink& head, bool* joined);

}  // namespace lame

namespace vorbis {

// Ogg Vorbis of `count` planes of `n` frames read where they are, one logical
// stream of serial number `serial`, its pages handed to `out` as they are made.
Status encode(const float* const* chans, size_t count, size_t n, uint32_t rate, uint32_t kbps, int serial,
              const lame::Sink& out);
Status encode(const audio::Conformed& in, uint32_t kbps, int serial, const lame::Sink& out);
// The same on `threads` cores: segments of about `seg_frames` frames, each from
// its own encoder, joined where both encoders' blocks agree. An error may come
// after part of the stream went out (the caller starts again with encode);
// `joined` says the stream is complete, `segments` how many encoders made it.
Status encode_parallel(const float* const* chans, size_t count, size_t n, uint32_t rate, uint32_t kbps, int serial,
                       size_t threads, size_t seg_frames, const lame::Sink& out, bool* joined,
                       size_t* segments = nullptr);
Status encode_parallel(const audio::Conformed& in, uint32_t kbps, int serial, size_t threads, size_t seg_frames,
                       const lame::Sink& out, bool* joined, size_t* segments = nullptr);

}  // namespace vorbis

}  // namespace export_
