// Session files: the multitrack session as a .sesx document (the Audition
// session format, version 1.9) with a folder of WAV files beside it, one per
// distinct sound, and the reader of such files (ours and Audition's).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/audio.h"
#include "platform/result.h"
#include "multitrack/multitrack.h"

namespace session {

// Largest session document read or written: far more than any real session,
// and the cap keeps a hostile file from taking the memory.
inline constexpr uint64_t kMaxDocBytes = 256ull << 20;

// ---- writing (session.cpp)

// Writes the session file at `path` and its clip folder "{stem} Files". Every
// file is complete before any replaces what was there, and a failure leaves the
// earlier session and its WAV files as they were.
// `wrote`, when given, gets the mark of the session file written.
Status save(const multitrack::Project& p, const std::string& path, multitrack::FileMark* wrote = nullptr);
// The mark of a document's bytes, and of the session file at `path` as it is
// now (none when it cannot be read).
multitrack::FileMark mark_of(std::string_view doc);
std::optional<multitrack::FileMark> mark_of_file(const std::string& path);
// The record of the session files this program wrote (every save adds to it),
// kept in the data folder across runs.
void remember_written(const multitrack::FileMark& m);
bool written_by_us(const multitrack::FileMark& m);

// Text for an attribute value or element text: the five markup characters as
// entities, tab, line feed and carriage return as character references, and
// what XML cannot hold (other control characters, invalid UTF-8) as U+FFFD.
std::string esc(std::string_view s);
// The reverse of esc: the five entities and numeric character references.
std::string unesc(std::string_view s);
// A clip name as a file name: letters and digits of any script, blank, "-" and
// "_" kept, everything else "_", outer blanks removed; "clip" when empty.
std::string safe_name(std::string_view clip_name);
// "{safe name} {number}.wav", the name cut at a character so the whole fits 255 bytes.
std::string wav_name(std::string_view clip_name, uint64_t number);
// A single-precision value in its shortest round-trip decimal form, never with
// an exponent ("0.5011872", "30.000002", "120"); NaN and infinities as "0".
std::string num(float v);

// ---- reading (session_load.cpp)

struct ClipSpec {
  std::string name;
  std::vector<std::pair<double, float>> keyframes;  // file frames from the source in-point, factor
  std::vector<std::pair<double, uint8_t>> beats;    // file frame, beat number
  std::optional<float> tempo;
  std::string file_id;  // a number in its plain decimal form, any other id as written
  double start = 0, end = 0, source_in = 0;  // file frames
  std::optional<double> source_out;
  double fade_in = 0, fade_out = 0;
  float gain = 1.0f;  // volume × static gain
  bool mute = false;
  bool stretched = false;  // carries a time stretch
  bool looped = false;     // plays its source over and over
  size_t channels = 0;  // entries of its channel map
};

struct TrackSpec {
  std::string name;
  std::vector<ClipSpec> clips;
  float volume = 1.0f;  // volume × static gain
  float pan = 0.0f;
  bool mute = false, solo = false;
};

// Uncompressed samples without a header, as a file entry describes them.
struct RawFormat {
  uint32_t rate = 0;
  uint16_t channels = 0, bits = 0;
  bool is_float = false, big_endian = false;
  std::optional<bool> is_signed;  // unset: 8-bit samples unsigned, wider ones signed
  bool complete() const { return rate > 0 && channels > 0 && (bits == 8 || bits == 16 || bits == 24 || bits == 32 || (bits == 64 && is_float)); }
};

// importerPrivateSettings: "key:value" (or "key=value") items split at ";", ",",
// "|", "&" or line breaks; keys are matched by the words they hold, any case.
std::optional<RawFormat> raw_format(std::string_view settings);

struct FileEntry {
  std::string absolute, relative;
  std::optional<RawFormat> raw;
};

struct MarkerSpec {
  double pos = 0, len = 0;  // file frames
  std::string name;
};

// What a document holds, before any sound is decoded.
struct Parsed {
  std::vector<TrackSpec> tracks;
  double rate = 44100;
  uint16_t bits = 32;
  bool mono = false;
  float master = 1.0f;
  std::map<std::string, FileEntry> files;
  std::vector<MarkerSpec> markers;  // both lists of the file, one entry per marker
  // The document holds elements, attributes, values, text or comments that a
  // save does not write back.
  bool foreign = false;
};

// The attributes of one element, by name; the first of a repeated name counts.
using Attrs = std::map<std::string, std::string, std::less<>>;
Attrs attrs(const char** expat_atts);

// The places a file entry may be found, in the order they are tried.
std::vector<std::string> candidates(const FileEntry& f, const std::string& session_path);
// A raw sound file as `f` describes it.
Result<audio::Buffer> load_raw(const std::string& path, const RawFormat& f);

// Parses a whole document (UTF-8, checked).
Result<Parsed> parse(std::string_view doc);

// The sound of one file-table entry, or null when it is missing. Entries given
// the same buffer share one source; build takes the samples out of it.
using Loader = std::function<std::shared_ptr<audio::Buffer>(const FileEntry&)>;

struct Opened {
  multitrack::Project project;  // foreign when the file held what a save drops
  std::vector<std::string> missing;  // relative paths (absolute when there is none)
  std::vector<std::string> unstretched;  // clips opened without their time stretch
  std::vector<std::string> unlooped;     // looped clips, or longer than their sound, cut to one pass
  multitrack::FileMark mark;             // of the file as it was read
};

// The session a parsed document describes at `fallback_rate` when its own rate
// is neither 44100 nor 48000; each file is loaded once and its clips share it.
Opened build(const Parsed& doc, uint32_t fallback_rate, const Loader& load);

// Reads the session file at `path`; the session's own_file is set when this
// program wrote the file as it is (written_by_us). A sound is looked for at its stored absolute
// path, then at its relative path (with "\\" as a separator too) against the
// session's folder, then by its file name in that folder and in its "{stem}
// Files" folder. Only regular files are decoded.
Result<Opened> load(const std::string& path, uint32_t fallback_rate);

}  // namespace session
