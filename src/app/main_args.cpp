/*
 * Turns the command line into an Args and carries out the tasks that need no window, each giving a
 * process status. scan_args walks the arguments once, gathering file names and a few window
 * settings until a batch flag fixes the task and its target and ends the walk. run_batch then
 * passes these to the sound reports or the image writers, which print to the streams they are
 * given. The table from flags() serves both the scan, which must know whether a window flag
 * consumes the next argument, and the usage text, so a wrong entry there changes what counts as a
 * file.
 */
#include "app/main_args.h"

#include "base/paths.h"
#include "base/pngfile.h"
#include "speech/beats.h"
#include "view/widgets_logo.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace app {

namespace {

// Matches whole arguments only. The empty result makes scan_args look the argument up as a window
// flag instead, so a new batch flag needs a line here as well as its entry in flags().
std::optional<Batch> batch_flag(const std::string& a) {
  if (a == "--write-iconset") return Batch::WriteIconset;
  if (a == "--write-logo") return Batch::WriteLogo;
  if (a == "--detect-beats") return Batch::DetectBeats;
  if (a == "--media-info") return Batch::MediaInfo;
  if (a == "--help" || a == "-h") return Batch::Help;
  if (a == "--version") return Batch::Version;
  return std::nullopt;
}

// The pointer leads into the constant table of flags(), so it stays valid for the rest of the
// program; null means the name is unknown.
const Flag* find_flag(std::string_view name) {
  for (const Flag& f : flags())
    if (f.name == name) return &f;
  return nullptr;
}

// The floor keeps silence from reaching log10(0), which is minus infinity. It meets the curve
// without a jump: 20 * log10(1e-6) is -120. An amplitude of 0.5 gives about -6.0.
float level_db(float v) { return v <= 1e-6f ? -120.0f : 20.0f * std::log10(v); }

void print_error(std::FILE* out, const std::string& msg) { fmt::print(out, "error: {}\n", msg); }

// A failed step of the image tasks: named on standard error, the task stops.
int step_failed(std::FILE* err, std::string_view step, const std::string& msg) {
  fmt::print(err, "{}: {}\n", step, msg);
  std::fflush(err);
  // Returning the status here lets a task report a failure and end in a single return statement.
  return 1;
}

Status make_folder(const std::filesystem::path& dir) {
  // The error code decides, not the return value of create_directories: that is false for a folder
  // that already exists, which is no failure here.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return errf("cannot create {}: {}", dir.string(), ec.message());
  return {};
}

}  // namespace

// Built on the first call and constant afterwards. A window flag that takes a value must say so in
// `takes`, or scan_args would count its value as a file to open. --screenshot, --multitrack and
// the batch flags are handled before the scan consults the table, so their entries matter only for
// the usage text.
const std::vector<Flag>& flags() {
  using T = Flag::Takes;
  static const std::vector<Flag> all = {
      {"--media-info", T::Value, "<file>", "print the duration, levels and start timecode of each sound track", true},
      {"--detect-beats", T::Value, "<file>", "print the tempo and the first beats", true},
      {"--write-logo", T::OptionalValue, "[path] [size]", "write the logo as a PNG (default \"Quillon logo.png\", 1024)", true},
      {"--write-iconset", T::OptionalValue, "[dir]", "write the ten application icons (default AppIcon.iconset)", true},
      {"--help", T::Nothing, "", "print this text", true},
      {"--version", T::Nothing, "", "print the version", true},
      {"--open", T::Value, "<file>", "open a file (as any file argument does)", false},
      {"--screenshot", T::Value, "<png>", "draw the window, save its picture and quit", false},
      {"--multitrack", T::Nothing, "", "start in multitrack mode", false},
      {"--demo", T::Nothing, "", "start with demonstration documents and session", false},
      {"--light", T::Nothing, "", "light appearance", false},
      {"--fr", T::Nothing, "", "French interface", false},
      {"--spectral", T::Nothing, "", "show the spectrogram", false},
      {"--fx", T::Value, "<name>", "open an effect window (ai, dyn, eq11, eq31, time, norm, delay, speed…)", false},
      {"--wave", T::Nothing, "", "with --fx: show the sound before and after", false},
      {"--plugin", T::Value, "<name>", "open an installed plug-in", false},
      {"--close-plugin", T::Nothing, "", "with --plugin: close its window again a second later", false},
      {"--plugin-param", T::Value, "<n>=<value>", "with --plugin: move its parameter n in the window's controls", false},
      {"--gen", T::Value, "<0-2>", "open the generator on its Noise, Tones or DTMF tab", false},
      {"--menu", T::Value, "<title>", "open a menu of the menu bar (\"Effects/Plugins\" for a submenu)", false},
      {"--clip-menu", T::Nothing, "", "open the menu of the timeline's current clip", false},
      {"--wave-menu", T::Nothing, "", "open the menu of the waveform", false},
      {"--new-file", T::Nothing, "", "make a new empty file, as File > New does", false},
      {"--manual", T::OptionalValue, "[text]", "open the manual, searching for the text", false},
      {"--about", T::Nothing, "", "open the About dialog", false},
      {"--credits", T::Nothing, "", "open the credits and licences", false},
      {"--prefs", T::OptionalValue, "[0-3]", "open the preferences (on this tab; Key Bindings by default)", false},
      {"--manage-plugins", T::Nothing, "", "open the plug-in manager", false},
      {"--stats", T::Nothing, "", "open the statistics of the current file", false},
      {"--fft", T::Nothing, "", "open the spectrum of the current file", false},
      {"--beats", T::Nothing, "", "open beat detection for the current file", false},
      {"--beats-mark", T::Nothing, "", "mark the beats of every file and clip", false},
      {"--format", T::Nothing, "", "open Change Audio Format for the current file", false},
      {"--export", T::Nothing, "", "open the export dialog for the current file", false},
      {"--export-to", T::Value, "<path>", "export the current file there (format by extension) behind the progress window", false},
      {"--apply", T::Nothing, "", "apply the effect window --fx opened to the current file", false},
      {"--preview", T::Nothing, "", "start the preview of the effect window --fx or --plugin opened", false},
      {"--shot-while-working", T::Nothing, "", "with --screenshot: capture the progress window once its bar has moved, or a preview while it renders", false},
      {"--range", T::Nothing, "", "select a range of the session", false},
      {"--loop-test", T::Nothing, "", "select 1.0 s to 1.2 s and loop it", false},
      {"--record", T::Nothing, "", "start recording (the null audio input then sends a demonstration voice)", false},
      {"--transcribe", T::Nothing, "", "open Transcribe for the current file", false},
      {"--transcript", T::Nothing, "", "show a demonstration transcript of the current file", false},
      {"--transcript-lang", T::Value, "<code>", "with --transcript: its language (en, ru, ja, ar)", false},
      {"--speech-models", T::Nothing, "", "open the speech models", false},
      {"--download", T::Value, "<model file>", "download a speech model (ggml-base.bin, ggml-silero-v5.1.2.bin…)", false},
      {"--vad", T::Nothing, "", "open voice activity detection for the first file", false},
      {"--silences", T::Nothing, "", "with --vad: demonstration silences", false},
      {"--stems", T::Nothing, "", "open music source separation for the first file", false},
      {"--pitch", T::Nothing, "", "open the Pitch Shifter", false},
      {"--newpitch", T::Nothing, "", "open the Pitch Shifter HQ", false},
  };
  return all;
}

std::string usage() {
  std::string out =
      "Usage: quillon [flags] [file…]\n"
      "Opens each sound or video file given in the editor, in order.\n";
  auto column = [](const Flag& f) { return f.value.empty() ? std::string(f.name) : fmt::format("{} {}", f.name, f.value); };
  // The widest flag-and-value column of both groups sets the width, so their help texts line up.
  // With "--write-logo [path] [size]" at 26 characters, each help text starts after 2 + 26 + 2 =
  // 30.
  size_t width = 0;
  for (const Flag& f : flags()) width = std::max(width, column(f).size());
  for (bool batch : {true, false}) {
    out += batch ? "\nWithout a window:\n" : "\nWith the window:\n";
    for (const Flag& f : flags())
      if (f.batch == batch) out += fmt::format("  {:<{}}  {}\n", column(f), width, f.help);
  }
  return out;
}

std::string version_line() { return fmt::format("quillon {}", QUILLON_VERSION); }

// The order of the tests matters: plain files first, then "--", then the two window flags stored
// in Args, then batch flags, and last the table of the other window flags.
Args scan_args(const std::vector<std::string>& args) {
  Args a;
  size_t n = args.size();
  bool only_files = false;
  for (size_t i = 0; i < n; i++) {
    const std::string& s = args[i];
    // After "--" even a name that starts with a dash is a file. Before it, a lone "-" counts as an
    // unknown flag and is dropped. Empty arguments are skipped in both cases.
    if (only_files || !s.starts_with('-')) {
      if (!s.empty()) a.files.push_back(s);
      continue;
    }
    if (s == "--") {
      only_files = true;
      continue;
    }
    // With nothing after it, the flag leaves no screenshot path, and clears one set by an earlier
    // --screenshot. When the flag is repeated, the last one counts.
    if (s == "--screenshot") {
      // The next argument is the path, whatever it looks like.
      a.screenshot = i + 1 < n ? std::optional<std::string>(args[++i]) : std::nullopt;
      continue;
    }
    if (s == "--multitrack") {
      a.multitrack = true;
      continue;
    }
    std::optional<Batch> b = batch_flag(s);
    if (!b) {
      // A window flag's value is not a file; an unknown flag is ignored.
      if (const Flag* f = find_flag(s); f && i + 1 < n) {
        // A required value is consumed even if it looks like a flag; an optional one only if it
        // does not start with "--". So "--prefs 2 a.wav" opens a.wav, "--prefs --light" still sees
        // --light as a flag, but "--prefs a.wav" takes a.wav as the value and opens no file.
        const std::string& next = args[i + 1];
        if (f->takes == Flag::Takes::Value ||
            (f->takes == Flag::Takes::OptionalValue && (next.size() < 2 || !next.starts_with("--"))))
          ++i;
      }
      continue;
    }
    a.batch = *b;
    bool has = i + 1 < n;
    // What follows a batch flag is taken by position, without a look at its form: "--write-logo
    // --version" would name the picture "--version".
    switch (*b) {
      case Batch::WriteIconset: a.target = has ? args[i + 1] : "AppIcon.iconset"; break;
      case Batch::WriteLogo:
        a.target = has ? args[i + 1] : "Quillon logo.png";
        // A size can only follow a path: "--write-logo out.png 512" gives out.png and "512". It
        // stays text here; run_batch converts it with logo_size.
        a.size = i + 2 < n ? args[i + 2] : std::string();
        break;
      case Batch::Help:
      case Batch::Version: break;
      default: a.target = has ? args[i + 1] : std::string(); break;
    }
    return a;  // the first batch flag ends the scan
  }
  return a;
}

// Starts at 1 because argv[0] holds the program path, which would otherwise be scanned as a file.
Args scan_args(int argc, char** argv) {
  std::vector<std::string> v;
  for (int i = 1; i < argc; i++) v.emplace_back(argv[i]);
  return scan_args(v);
}

// Bad text and sizes out of range give the default rather than the nearest limit: "+512" gives
// 512, but "15", "4097", "12px" and "+" all give 1024.
uint32_t logo_size(std::string_view t) {
  constexpr uint32_t kDefault = 1024;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return kDefault;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kDefault;
    v = v * 10 + uint64_t(c - '0');
    // Checked after each digit, so v is at most UINT32_MAX before the next multiplication and the
    // 64-bit value cannot wrap, however long the text is.
    if (v > UINT32_MAX) return kDefault;
  }
  return v >= 16 && v <= 4096 ? uint32_t(v) : kDefault;
}

// With 4 frames, sq = 1 and dsq = 0.25, the mean square is 0.25 and the rms 0.5, shown as -6.0 dB;
// the roughness is sqrt(0.0625) / 0.5 = 0.50.
std::string media_track_line(const std::string& label, const media::Levels& l) {
  if (l.channels == 0) return fmt::format("{} — no channels", label);
  const size_t n = l.frames;
  double secs = l.rate ? double(n) / double(l.rate) : 0.0;
  // At least 1, so a track without frames does not divide by zero.
  double denom = double(std::max<size_t>(n, 1));
  double ms = l.sq / denom;
  double rms = std::sqrt(ms);
  // Relative to the rms, so scaling sq and dsq alike leaves it unchanged. Silence would give a
  // division by zero, so it gets 0.
  double rough = ms == 0.0 ? 0.0 : std::sqrt(l.dsq / denom) / rms;
  return fmt::format("{} — {:.2f} s, peak {:.1f} dB, rms {:.1f} dB, roughness {:.2f}", label, secs,
                     level_db(l.peak), level_db(float(rms)), rough);
}

std::string media_track_line(const std::string& label, const audio::Buffer& buf) {
  return media_track_line(label, media::levels_of(buf));
}

int media_info(const std::string& path, std::FILE* out) {
  auto t0 = std::chrono::steady_clock::now();
  // Measured as it decodes: an hour of sound needs no more memory than a minute.
  Result<media::Media> m = media::media_levels(path);
  int status = 0;
  if (!m.ok()) {
    print_error(out, m.error());
    status = 1;  // scripts must see the failure
  } else {
    // Tracks and levels are paired by index; the shorter list sets the count, so neither is read
    // past its end.
    size_t k = std::min(m->tracks.size(), m->levels.size());
    for (size_t i = 0; i < k; i++) fmt::print(out, "{}\n", media_track_line(m->tracks[i].label, m->levels[i]));
    // A WAV file's start is in its metadata chunks, which the decoder does not read.
    if (!m->timecode && paths::is_wav(path)) m->timecode = media::read_wav_meta(path).timecode;
    if (m->timecode)
      fmt::print(out, "timecode: {} @ {}\n", m->timecode->at(0.0), m->timecode->rate_label());
    else
      fmt::print(out, "timecode: none\n");
  }
  // The time covers opening and measuring the file, and is printed after a failure too.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fmt::print(out, "({:.2f} s)\n", secs);
  std::fflush(out);
  return status;
}

int detect_beats(const std::string& path, std::FILE* out) {
  // A placeholder error, since a Result has to hold something; both branches below replace it.
  Result<audio::Buffer> snd = err("");
  if (media::is_video(path)) {
    auto m = media::open_media(path);
    // All the buffers opened from a video are mixed into one, because the detection works on a
    // single buffer.
    snd = m.ok() ? media::mix(std::move(m->buffers)) : Result<audio::Buffer>(m.take_err());
  } else {
    Result<audio::Loaded> l = audio::load(path);
    snd = l.ok() ? Result<audio::Buffer>(std::move(l->buf)) : l.take_err();
  }
  if (!snd.ok()) {
    print_error(out, snd.error());
    return 1;  // scripts must see the failure
  }
  // Started after loading, so the time printed is that of the detection alone, unlike in
  // media_info.
  auto t0 = std::chrono::steady_clock::now();
  const audio::Buffer& b = *snd;
  auto d = beats::detect(b, 0, b.len(), std::nullopt, 4);
  // Sound too short to analyse is an answer, not a failure: the status stays 0.
  if (!d) {
    fmt::print(out, "too short\n");
    std::fflush(out);
    return 0;
  }
  std::string labels;
  // At most eight beats are listed, while the line printed below gives the full count. A beat at
  // frame 22050 of a 44100 Hz sound, with beat number 1, reads "0.50s/1".
  for (size_t i = 0; i < d->beats.size() && i < 8; i++) {
    if (i) labels += ' ';
    labels += fmt::format("{:.2f}s/{}", double(d->beats[i].pos) / double(b.rate), d->beats[i].beat);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fmt::print(out, "{:.1f} BPM (confidence {:.2f}), {} beats: {} … ({:.2f} s)\n", d->tempo,
             d->confidence, d->beats.size(), labels, secs);
  std::fflush(out);
  return 0;
}

// An "@2x" entry has twice the pixels its name says, so 32, 256 and 512 each occur twice, under
// different names.
const std::vector<IconFile>& iconset_files() {
  static const std::vector<IconFile> files = {
      {"16x16", 16},      {"16x16@2x", 32},   {"32x32", 32},   {"32x32@2x", 64},   {"128x128", 128},
      {"128x128@2x", 256}, {"256x256", 256}, {"256x256@2x", 512}, {"512x512", 512}, {"512x512@2x", 1024},
  };
  return files;
}

int write_iconset(const std::string& dir, std::FILE* err) {
  const std::filesystem::path folder(dir);
  if (Status st = make_folder(folder); !st.ok()) return step_failed(err, "icon folder", st.error());
  for (const IconFile& f : iconset_files()) {
    // Drawn anew for each entry at its own size, not scaled from a larger picture. The parameter
    // `err` is the stream here and hides the err() that makes error results elsewhere.
    const std::vector<uint8_t> px = widgets::app_icon_rgba(f.size);
    Status st = pngfile::write_rgba(folder / fmt::format("icon_{}.png", f.name), f.size, f.size, px.data());
    if (!st.ok()) return step_failed(err, "icon png", st.error());
  }
  return 0;
}

int write_logo(const std::string& path, uint32_t size, std::FILE* out, std::FILE* err) {
  const std::filesystem::path file(path);
  // A bare file name such as the default "Quillon logo.png" has no parent folder, so there is none
  // to create.
  if (file.has_parent_path())
    if (Status st = make_folder(file.parent_path()); !st.ok()) return step_failed(err, "logo folder", st.error());
  const std::vector<uint8_t> px = widgets::wave_logo_rgba(size);
  if (Status st = pngfile::write_rgba(file, size, size, px.data()); !st.ok())
    return step_failed(err, "logo png", st.error());
  fmt::print(out, "logo saved to {}\n", path);
  std::fflush(out);
  return 0;
}

// Only the image tasks receive `err`; the sound reports print their errors to `out`, among their
// results. A new Batch value needs its own case, or it would do nothing and still return 0.
int run_batch(const Args& a, std::FILE* out, std::FILE* err) {
  switch (a.batch) {
    case Batch::MediaInfo: return media_info(a.target, out);
    case Batch::DetectBeats: return detect_beats(a.target, out);
    case Batch::WriteLogo: return write_logo(a.target, logo_size(a.size), out, err);
    case Batch::WriteIconset: return write_iconset(a.target, err);
    case Batch::Help:
      fmt::print(out, "{}", usage());
      std::fflush(out);
      break;
    case Batch::Version:
      fmt::print(out, "{}\n", version_line());
      std::fflush(out);
      break;
    case Batch::None: break;
  }
  return 0;
}

}  // namespace app
