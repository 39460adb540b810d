// The command line: the one scan of the arguments and the batch tasks.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio.h"
#include "core/media.h"

namespace app {

enum class Batch { None, WriteIconset, WriteLogo, DetectBeats, MediaInfo, Help, Version };

// What the argument scan found.
struct Args {
  Batch batch = Batch::None;   // the first batch flag met
  std::string target;          // its folder, path or file (defaults filled in)
  std::string size;            // --write-logo: the size text, empty when missing
  std::optional<std::string> screenshot;  // window mode: PNG path of the screenshot mode
  bool multitrack = false;                // window mode: start in multitrack mode
  // Window mode: the arguments that are neither flags nor a flag's value, in order;
  // after "--" every argument is one.
  std::vector<std::string> files;
};

// One flag of the command line, as the scan reads it and --help lists it.
struct Flag {
  enum class Takes : uint8_t { Nothing, Value, OptionalValue };
  std::string_view name;
  Takes takes;
  std::string_view value;  // the value's name in the usage ("<file>", "[dir]")
  std::string_view help;
  bool batch;  // runs without a window
};
// Every flag, batch flags first.
const std::vector<Flag>& flags();
// The usage printed by --help: one line per flag.
std::string usage();

// Scans the arguments after the program path.
Args scan_args(const std::vector<std::string>& args);
Args scan_args(int argc, char** argv);

// --write-logo's size: an unsigned decimal with an optional "+", 16 to 4096, else 1024.
uint32_t logo_size(std::string_view text);

// One --media-info line: "{label} — {:.2} s, peak {:.1} dB, rms {:.1} dB, roughness {:.2}".
std::string media_track_line(const std::string& label, const audio::Buffer& buf);
std::string media_track_line(const std::string& label, const media::Levels& levels);

// The --media-info task, printed to `out`; returns the process status.
int media_info(const std::string& path, std::FILE* out);

// The --detect-beats task: tempo, confidence and the first beats.
int detect_beats(const std::string& path, std::FILE* out);

// One file of the icon set: "icon_{name}.png" of size x size pixels.
struct IconFile {
  const char* name;
  uint32_t size;
};
// The ten files of the icon set, in writing order.
const std::vector<IconFile>& iconset_files();

// The --write-iconset task: the application icon at every size of the set, as PNG
// files in `dir` (created with its parents). Prints nothing; a failed step is named
// on `err` ("icon folder", "icon png") and gives status 1, keeping files written.
int write_iconset(const std::string& dir, std::FILE* err);

// The --write-logo task: the logo as a size x size PNG at `path` (its folder created
// with its parents), then "logo saved to {path}". A failed step ("logo folder",
// "logo png") is named on `err` and gives status 1.
int write_logo(const std::string& path, uint32_t size, std::FILE* out, std::FILE* err);

// "quillon 0.91.1"; printed by --version.
std::string version_line();

// Runs the batch task of `a` (a.batch != None); returns the process status.
int run_batch(const Args& a, std::FILE* out, std::FILE* err = stderr);

}  // namespace app
