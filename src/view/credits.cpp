/*
 * Holds the credits data, searches the library table and writes the licence text out. The
 * component and method tables live here, while the library table and package texts are compiled in
 * from generated data. licence_text joins these once into a static string, and licence_lines keeps
 * views into that string. lines, fields and filter also return views rather than copies, so the
 * text passed to them must outlive their results.
 */
#include "view/credits.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/text.h"
#include "base/fileio.h"

namespace credits::gen {
// Written by scripts/credits-data when the program is built.
extern const std::string_view LIBRARIES, PACKAGE_TEXTS;
}  // namespace credits::gen

namespace credits {

// Each thread has its own copy, so a tab or search set on one thread is not seen on another.
thread_local Credits STATE;

namespace {

// These rows feed both main_rows and the licence text, so a change here shows in both.
constexpr MainRow MAIN[] = {
    {"Dear ImGui", "https://github.com/ocornut/imgui", "The interface and the window", "MIT"},
    {"GLFW", "https://www.glfw.org", "Windows and keyboard", "Zlib"},
    {"PortAudio", "https://www.portaudio.com", "Playing and recording sound", "MIT"},
    {"FFmpeg", "https://ffmpeg.org", "Reading audio files and the sound of videos",
     "LGPL-2.1+ / GPL-2+"},
    {"libsndfile", "https://libsndfile.github.io/libsndfile/", "Reading audio files when FFmpeg cannot",
     "LGPL-2.1+"},
    {"LAME", "https://lame.sourceforge.io", "Saving MP3 files (separate library, replaceable)", "LGPL-2+"},
    {"libvorbis and libogg", "https://xiph.org/vorbis/", "Saving Ogg Vorbis files", "BSD-3-Clause"},
    {"OpenBLAS", "https://www.openblas.net", "Fast arithmetic for Quillon's own speech engine", "BSD-3-Clause"},
    {"Whisper models", "https://github.com/openai/whisper", "Speech recognition (downloaded on request)", "MIT"},
    {"Silero VAD model", "https://github.com/snakers4/silero-vad",
     "Voice activity detection model (downloaded on request)", "MIT"},
    {"RNNoise", "https://gitlab.xiph.org/xiph/rnnoise", "AI noise removal", "BSD-3-Clause"},
    {"Demucs", "https://github.com/facebookresearch/demucs",
     "Music source separation (installed on request with pip, not shipped)", "MIT"},
    {"zenity", "https://gitlab.gnome.org/GNOME/zenity", "Open / save file dialogs", "LGPL-2.1+"},
    {"libpng", "http://www.libpng.org/pub/png/libpng.html", "Pictures (PNG)", "libpng-2.0"},
    {"expat and libplist", "https://libexpat.github.io", "Multitrack sessions, plugin settings", "MIT, LGPL-2.1+"},
    {"lilv and the C library's loader", "https://drobilla.net/software/lilv.html",
     "Loading plugins and the MP3 encoder", "ISC, LGPL-2.1+"},
    {"FreeType, fontconfig, DejaVu fonts", "https://freetype.org", "Interface fonts", "FTL, MIT, Bitstream Vera"},
    {"litehtml and Gumbo", "https://github.com/litehtml/litehtml", "The HTML manual", "BSD-3-Clause, Apache-2.0"},
};

constexpr Method METHODS[] = {
    {"Beat detection", "D. P. W. Ellis, \"Beat Tracking by Dynamic Programming\", Journal of New Music Research 36(1), 2007"},
    {"Filters and equalizers", "R. Bristow-Johnson, \"Audio EQ Cookbook\" (biquad filter formulas)"},
    {"Reverb", "Freeverb (public domain): eight comb and four all-pass filters per channel"},
    {"Time stretch", "W. Verhelst, M. Roelands, \"An overlap-add technique based on waveform similarity (WSOLA)\", ICASSP 1993"},
    {"Speaker detection", "S. Davis, P. Mermelstein, mel-frequency cepstral coefficients (MFCC), IEEE Trans. ASSP, 1980"},
    {"Timecode, MXF, BWF", "SMPTE ST 12-1, ST 377-1, ST 382, ST 331; EBU Tech 3285; iXML"},
};

// The rule is 70 characters long whatever the title's length, and a blank line follows it.
std::string heading(std::string_view title, char rule) {
  return fmt::format("{}\n{}\n\n", title, std::string(70, rule));
}

}  // namespace

std::span<const MainRow> main_rows() { return MAIN; }
std::span<const Method> methods() { return METHODS; }
std::string_view libraries() { return gen::LIBRARIES; }

// The lambda runs on the first call only, and C++ guards that initialization between threads.
// Later calls return the same unchanged string, which is what lets licence_lines keep views into
// it.
const std::string& licence_text() {
  static const std::string text = [] {
    std::string t = heading("Quillon — Third-Party Licences", '=');
    t += "Quillon is built with the help of these open-source projects. Thank you to their authors.\n\n"
         "Below are the main components with their licences, the published methods and standards\n"
         "Quillon's own code follows, then the Debian copyright file of every package this build\n"
         "uses, and last each common licence those files cite, once, with the packages it applies to.\n\n";
    t += heading("Main components", '-');
    // Two lines for each component: name and use, then licence and address indented by four
    // spaces.
    for (const MainRow& r : MAIN) t += fmt::format("{} — {}\n    {} — {}\n", r.name, r.used_for, r.licence, r.url);
    t += "\nThe MP3 encoder, LAME, is a separate library (libmp3lame.so.0) that Quillon loads only to\n"
         "save MP3 files; you may replace it with any compatible build. Its source code is available\n"
         "from the LAME project (lame.sourceforge.io). The audio decoding library, FFmpeg, comes from\n"
         "the system's packages; its source code is at ffmpeg.org. VST and Audio Units are trademarks\n"
         "of their respective owners.\n\n";
    t += heading("Methods and standards (Quillon's own code)", '-');
    for (const Method& m : METHODS) t += fmt::format("{}: {}\n", m.topic, m.source);
    t += "\n";
    t += heading("Packages of this build", '=');
    t += gen::PACKAGE_TEXTS;
    return t;
  }();
  return text;
}

// "a\r\nb\n" gives "a" and "b": a final line feed adds no empty line, while an empty line in the
// middle is kept. Empty text gives no lines at all.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Without a line feed, find returns npos and substr takes all that is left.
    std::string_view line = text.substr(0, nl);
    // A carriage return at the very end of the text, with no line feed after it, stays in the
    // line.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The views stay valid because the string they point into is static too and is never changed.
const std::vector<std::string_view>& licence_lines() {
  static const std::vector<std::string_view> all = lines(licence_text());
  return all;
}

// Gives at least one field, even for an empty line. Empty fields are kept, so "a\t\tb" has three
// and a trailing tab adds an empty last one; the positions that listed reads therefore do not
// shift.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

bool listed(std::span<const std::string_view> f, std::string_view search_lower) {
  // Checked before the empty search, so short lines are dropped even when everything is asked for,
  // and f[2] below exists.
  if (f.size() < 4) return false;
  if (search_lower.empty()) return true;
  // Only the name and the licence are searched, not the version or address. The search is compared
  // as given, so "MIT" in capitals would match nothing.
  return text::lower(f[0]).find(search_lower) != std::string::npos || text::lower(f[2]).find(search_lower) != std::string::npos;
}

std::vector<std::vector<std::string_view>> filter(std::string_view table, std::string_view search) {
  // Lower-cased once here for all lines, as listed expects.
  const std::string s = text::lower(search);
  std::vector<std::vector<std::string_view>> out;
  for (std::string_view line : lines(table)) {
    std::vector<std::string_view> f = fields(line);
    if (listed(f, s)) out.push_back(std::move(f));
  }
  return out;
}

// Also counts lines with fewer than four fields, so it can exceed what filter returns for an empty
// search.
size_t library_count() { return lines(libraries()).size(); }

// The result of the write is handed back unchanged for the caller to act on.
Status save(const std::string& path) { return fileio::write_file(path, licence_text()); }

}  // namespace credits
