// Writing session files and the text forms they share with the reader.
#include "multitrack/session.h"

#include <sys/stat.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/text.h"
#include "base/fileio.h"
#include "base/i18n.h"
#include "core/jobs.h"
#include "platform/paths.h"

namespace session {

namespace fs = std::filesystem;

namespace {

constexpr const char* VERSION = QUILLON_VERSION;

void put_utf8(std::string& out, UChar32 c) {
  char b[4];
  int32_t n = 0;
  UBool bad = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(b), n, 4, c, bad);
  if (!bad) out.append(b, size_t(n));
}

constexpr UChar32 REPLACEMENT = 0xFFFD;

bool xml_forbidden(UChar32 c) {
  return c < 0 || (c < 0x20 && c != 9 && c != 10 && c != 13) || c == 0xFFFE || c == 0xFFFF;
}

}  // namespace

std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = int32_t(std::min<size_t>(s.size(), INT32_MAX));
  for (int32_t i = 0; i < n;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      case '\'': out += "&apos;"; continue;
      case '\t': out += "&#9;"; continue;
      case '\n': out += "&#10;"; continue;
      case '\r': out += "&#13;"; continue;
      default: break;
    }
    if (xml_forbidden(c))
      put_utf8(out, REPLACEMENT);
    else
      out.append(s.data() + at, size_t(i - at));
  }
  return out;
}

std::string unesc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    const size_t semi = s.find(';', i + 1);
    // No entity or reference is longer than "&#x10FFFF;".
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i++];
      continue;
    }
    const std::string_view name = s.substr(i + 1, semi - i - 1);
    std::optional<UChar32> c;
    if (name == "lt") c = '<';
    else if (name == "gt") c = '>';
    else if (name == "quot") c = '"';
    else if (name == "apos") c = '\'';
    else if (name == "amp") c = '&';
    else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && v > 0 &&
          v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF))
        c = UChar32(v);
    }
    if (!c) {
      out += s[i++];
      continue;
    }
    put_utf8(out, *c);
    i = semi + 1;
  }
  return out;
}

std::string safe_name(std::string_view clip_name) {
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(clip_name.data());
  const int32_t n = int32_t(std::min<size_t>(clip_name.size(), INT32_MAX));
  for (int32_t i = 0; i < n;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    const bool keep = c == ' ' || c == '-' || c == '_' ||
                      (c > 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK)));
    if (keep)
      out.append(clip_name.data() + at, size_t(i - at));
    else
      out += '_';
  }
  const size_t a = out.find_first_not_of(' ');
  if (a == std::string::npos) return "clip";
  return out.substr(a, out.find_last_not_of(' ') - a + 1);
}

std::string wav_name(std::string_view clip_name, uint64_t number) {
  const std::string tail = fmt::format(" {}.wav", number);
  std::string name = safe_name(clip_name);
  const size_t room = 255 - tail.size();
  if (name.size() > room) {
    size_t cut = room;
    while (cut > 0 && (uint8_t(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
    name.erase(name.find_last_not_of(' ') + 1);
    if (name.empty()) name = "clip";
  }
  return name + tail;
}

std::string num(float v) {
  if (!std::isfinite(v)) return "0";
  char b[64];
  auto [end, ec] = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(b, end);
}

namespace {

// One line of the document: indentation, then the text.
struct Writer {
  std::string out;
  uint64_t size = 0;  // of the whole document, also past the bound
  void line(int depth, std::string_view s) {
    size += uint64_t(2 * depth) + s.size() + 1;
    // Past the bound nothing more is kept: the save is refused anyway.
    if (size > kMaxDocBytes) return;
    out.append(size_t(2 * depth), ' ');
    out += s;
    out += '\n';
  }
};

using Attr = std::pair<const char*, std::string>;

std::string tag(std::string_view name, std::initializer_list<Attr> a, bool empty) {
  std::string s = "<";
  s += name;
  for (const Attr& x : a) s += fmt::format(" {}=\"{}\"", x.first, x.second);
  s += empty ? "/>" : ">";
  return s;
}

std::string close(std::string_view name) { return fmt::format("</{}>", name); }

std::string b(bool v) { return v ? "true" : "false"; }

float factor(float db) { return std::pow(10.0f, db / 20.0f); }

void track_params(Writer& w, std::string_view name) {
  w.line(4, tag("trackParameters", {{"trackHeight", "134"}, {"trackHue", "-1"}, {"trackMinimized", "false"}}, false));
  w.line(5, fmt::format("<name>{}</name>", esc(name)));
  w.line(4, close("trackParameters"));
}

std::string audio_params(bool solo) {
  return tag("trackAudioParameters",
             {{"audioChannelType", "stereo"}, {"automationMode", "1"}, {"monitoring", "false"},
              {"recordArmed", "false"}, {"solo", b(solo)}, {"soloSafe", "false"}},
             false);
}

struct ParamOut {
  const char* index;  // null: none written
  const char* name;   // null: none written
  std::string value;
};

void component(Writer& w, int depth, const char* cid, const char* id, const char* name,
               std::initializer_list<ParamOut> params) {
  w.line(depth, tag("component", {{"componentID", cid}, {"id", id}, {"name", name}, {"powered", "true"}}, false));
  for (const ParamOut& p : params) {
    std::string t = "<parameter";
    if (p.index) t += fmt::format(" index=\"{}\"", p.index);
    if (p.name) t += fmt::format(" name=\"{}\"", p.name);
    w.line(depth + 1, t + fmt::format(" parameterValue=\"{}\"/>", p.value));
  }
  w.line(depth, close("component"));
}

// The level of a track as both forms read it: "trackFader" (volume × static
// gain) for the other programs, "trackVolume" for our earlier releases.
void level_components(Writer& w, float db) {
  const std::string v = num(factor(db));
  component(w, 5, "Audition.Fader", "trackFader", "volume", {{"0", "volume", v}, {"1", "static gain", "1"}});
  component(w, 5, "Audition.Fader", "trackVolume", "volume", {{"0", "volume", v}});
}

// Mute as the other programs hold it: an unnamed value at index 0 and "mute" at
// index 1; a reader that keeps the last parameter also finds the mute.
void mute_component(Writer& w, int depth, const char* cid, const char* id, bool mute) {
  const char* v = mute ? "1" : "0";
  component(w, depth, cid, id, "Mute", {{"0", nullptr, v}, {"1", "mute", v}});
}

struct Sound {
  const multitrack::Source* src;  // null for an offline file, which is not written
  std::string file, relative, absolute;
};

// What numbers a clip's file: its sound, or the reference of an offline clip.
const void* file_key(const multitrack::Clip& c) {
  return c.source ? static_cast<const void*>(c.source.get()) : static_cast<const void*>(c.offline.get());
}

void write_clip(Writer& w, const multitrack::Clip& c, uint64_t file_id, int32_t id) {
  const uint64_t end = c.start + c.len;
  w.line(4, tag("audioClip",
                {{"clipAutoCrossfade", "true"}, {"crossFadeHeadClipID", "-1"}, {"crossFadeTailClipID", "-1"},
                 {"endPoint", std::to_string(end)}, {"fileID", std::to_string(file_id)}, {"hue", "-1"},
                 {"id", std::to_string(id)}, {"lockedInTime", "false"}, {"looped", "false"},
                 {"name", esc(c.name)}, {"offline", "false"}, {"select", "false"},
                 {"sourceInPoint", std::to_string(c.offset)}, {"sourceOutPoint", std::to_string(c.offset + c.len)},
                 {"startPoint", std::to_string(c.start)}, {"zOrder", "0"}},
                false));
  std::string map = "<channelMap>";
  const size_t chans =
      std::max<size_t>(c.source ? c.source->buf.channels() : c.offline ? c.offline->channels : 0, 1);
  for (size_t j = 0; j < chans; ++j) map += fmt::format("<channel index=\"{}\" sourceIndex=\"{}\"/>", j, j);
  w.line(5, map + "</channelMap>");
  if (c.tempo || !c.beats.empty()) {
    std::string list;
    for (const beats::Beat& bt : c.beats) {
      if (!list.empty()) list += ',';
      list += fmt::format("{}:{}", bt.pos, unsigned(bt.beat));
    }
    w.line(5, tag("quillonBeats", {{"bpm", num(c.tempo.value_or(0.0f))}, {"beats", list}}, true));
  }
  if (c.fade_in)
    w.line(5, tag("fadeIn",
                  {{"crossFadeHeadClipID", "-1"}, {"endPoint", std::to_string(c.fade_in)}, {"shape", "0"},
                   {"startPoint", "0"}, {"type", "cosine"}},
                  true));
  if (c.fade_out)
    // An edit can leave a fade-out longer than its clip; it then starts at 0.
    w.line(5, tag("fadeOut",
                  {{"crossFadeTailClipID", "-1"}, {"endPoint", std::to_string(c.len)}, {"shape", "0"},
                   {"startPoint", std::to_string(c.len > c.fade_out ? c.len - c.fade_out : 0)}, {"type", "cosine"}},
                  true));
  mute_component(w, 5, "Audition.Mute", "clipMute", c.mute);
  // The whole gain is the volume; static gain 1 comes first, so a reader that
  // keeps the last parameter (our earlier releases) takes the volume.
  w.line(5, tag("component",
                {{"componentID", "Audition.Fader"}, {"id", "clipGain"}, {"name", "volume"}, {"powered", "true"}},
                false));
  w.line(6, tag("parameter", {{"index", "1"}, {"name", "static gain"}, {"parameterValue", "1"}}, true));
  w.line(6, tag("parameter", {{"index", "0"}, {"name", "volume"}, {"parameterValue", num(factor(c.gain_db))}}, false));
  for (const multitrack::Keyframe& k : c.keyframes)
    w.line(7, tag("parameterKeyframe",
                  {{"sampleOffset", std::to_string(int64_t(k.pos - c.offset))}, {"type", "linear"},
                   {"value", num(k.factor)}},
                  true));
  w.line(6, close("parameter"));
  w.line(5, close("component"));
  w.line(4, close("audioClip"));
}

}  // namespace

multitrack::FileMark mark_of(std::string_view doc) {
  Result<std::string> h = jobs::sha256_bytes(doc);
  // Without a checksum the mark matches no file.
  return multitrack::FileMark{doc.size(), h.ok() ? *h : std::string()};
}

std::optional<multitrack::FileMark> mark_of_file(const std::string& path) {
  Result<std::string> text = fileio::read_capped(path, kMaxDocBytes);
  if (!text) return std::nullopt;
  multitrack::FileMark m = mark_of(*text);
  if (m.sha256.empty()) return std::nullopt;
  return m;
}

namespace {

// Session files written, one "{sha256} {size}" line each, newest last: enough
// for years of saves, and the file stays small.
constexpr size_t kWrittenKept = 1000;

std::vector<std::string> written_lines() {
  std::vector<std::string> out;
  Result<std::string> text = fileio::read_capped(platform::paths::written_sessions_file().string(), 1u << 20);
  if (!text) return out;
  for (std::string_view t = *text; !t.empty();) {
    const size_t nl = t.find('\n');
    const std::string_view line = t.substr(0, nl);
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  return out;
}

std::string written_line(const multitrack::FileMark& m) { return fmt::format("{} {}", m.sha256, m.size); }

}  // namespace

void remember_written(const multitrack::FileMark& m) {
  if (m.sha256.empty()) return;
  // A save in the background and one on the interface thread add a line each.
  static std::mutex mu;
  std::lock_guard lk(mu);
  // Another running copy of the program may be adding its own line meanwhile.
  const fs::path file = platform::paths::written_sessions_file();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const fileio::FileLock others = fileio::lock_beside(file.string());
  const std::string line = written_line(m);
  std::vector<std::string> lines = written_lines();
  std::erase(lines, line);
  lines.push_back(line);
  if (lines.size() > kWrittenKept) lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(kWrittenKept));
  std::string text;
  for (const std::string& l : lines) text += l + '\n';
  (void)fileio::write_file(file.string(), text);  // without it, the file is only taken for another's
}

bool written_by_us(const multitrack::FileMark& m) {
  if (m.sha256.empty()) return false;
  const std::vector<std::string> lines = written_lines();
  return std::find(lines.begin(), lines.end(), written_line(m)) != lines.end();
}

namespace {

// Where a session's clips go: "<stem> Files" beside the session file.
struct Place {
  std::string stem, folder_name;
  fs::path folder, abs_folder;
};

Place place_of(const std::string& path) {
  const fs::path sp(path);
  Place pl;
  pl.stem = paths::file_name(path).empty() ? std::string("Session") : paths::stem(path);
  pl.folder_name = pl.stem + " Files";
  pl.folder = sp.parent_path().empty() ? fs::path(pl.folder_name) : sp.parent_path() / pl.folder_name;
  std::error_code ec;
  pl.abs_folder = fs::absolute(pl.folder, ec).lexically_normal();
  if (ec) pl.abs_folder = pl.folder;
  return pl;
}

std::string shown(const fs::path& f) { return text::utf8_lossy(f.string(), text::Lossy::PerSequence); }

// Every place the reader looks for an offline clip's file: a new WAV file
// there would give that clip another clip's sound once the session is opened again.
std::unordered_set<std::string> offline_places(const multitrack::Project& p, const std::string& path) {
  std::unordered_set<std::string> taken;
  for (const multitrack::Track& t : p.tracks)
    for (const multitrack::Clip& c : t.clips)
      if (!c.source && c.offline)
        for (const std::string& at : candidates(FileEntry{c.offline->absolute, c.offline->relative, {}}, path)) {
          std::error_code e;
          taken.insert(fs::absolute(at, e).lexically_normal().string());
        }
  return taken;
}

// The session's files, and the number of each clip's file by its key.
struct Sounds {
  std::vector<Sound> list;
  std::unordered_map<const void*, uint64_t> number;
  uint64_t of(const multitrack::Clip& c) const {
    const void* key = file_key(c);
    const auto n = key ? number.find(key) : number.end();
    return n == number.end() ? 0 : n->second;
  }
};

// One WAV file per distinct sound, numbered by the first clip that plays it in stored order.
Sounds number_sounds(const multitrack::Project& p, const Place& pl, std::unordered_set<std::string> taken) {
  Sounds out;
  std::vector<Sound>& sounds = out.list;
  for (const multitrack::Track& t : p.tracks)
    for (const multitrack::Clip& c : t.clips) {
      const void* key = file_key(c);
      if (!key || out.number.count(key)) continue;
      out.number[key] = sounds.size();
      if (!c.source) {
        // An offline clip's file is referred to as it was read; it is not ours to write.
        sounds.push_back(Sound{nullptr, {}, c.offline->relative, c.offline->absolute});
        continue;
      }
      Sound s{c.source.get(), wav_name(c.name, sounds.size() + 1), {}, {}};
      for (uint64_t k = sounds.size() + 2;
           !taken.insert((pl.abs_folder / s.file).lexically_normal().string()).second; ++k)
        s.file = wav_name(c.name, k);
      s.relative = pl.folder_name + "/" + s.file;
      s.absolute = text::utf8_lossy((pl.abs_folder / s.file).string(), text::Lossy::PerSequence);
      sounds.push_back(std::move(s));
    }
  return out;
}

// One track with its components, then its clips by start; clip ids go on from `clip_id`.
void write_track(Writer& w, const multitrack::Track& t, size_t i, bool selected, const Sounds& sounds,
                 int32_t& clip_id) {
  w.line(3, tag("audioTrack",
                {{"automationLaneOpenState", "false"}, {"id", std::to_string(10001 + i)},
                 {"index", std::to_string(i + 1)}, {"select", b(selected)}, {"visible", "true"}},
                false));
  track_params(w, t.name);
  w.line(4, audio_params(t.solo));
  w.line(5, tag("trackOutput", {{"outputID", "10000"}, {"type", "trackID"}}, true));
  w.line(5, tag("trackInput", {{"inputID", "-1"}}, true));
  // The track's components come before its clips, as the other programs write them.
  level_components(w, t.volume_db);
  component(w, 5, "Audition.StereoPanner", "trackPan", "StereoPanner", {{"1", "Pan", num(t.pan * 100.0f)}});
  mute_component(w, 5, "Audition.Mute", "trackMute", t.mute);
  w.line(4, close("trackAudioParameters"));
  std::vector<const multitrack::Clip*> order;
  for (const multitrack::Clip& c : t.clips) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(),
                   [](const multitrack::Clip* a, const multitrack::Clip* b) { return a->start < b->start; });
  for (const multitrack::Clip* c : order) {
    write_clip(w, *c, sounds.of(*c), clip_id);
    clip_id = int32_t(uint32_t(clip_id) + 1);
  }
  w.line(3, close("audioTrack"));
}

void write_master(Writer& w, float master_db) {
  w.line(3, tag("masterTrack",
                {{"automationLaneOpenState", "false"}, {"id", "10000"}, {"index", "0"}, {"select", "false"},
                 {"visible", "true"}},
                false));
  track_params(w, "Master");
  w.line(4, audio_params(false));
  w.line(5, tag("trackOutput", {{"hardwareID", "0"}, {"type", "hardwareOutput"}}, true));
  level_components(w, master_db);
  w.line(4, close("trackAudioParameters"));
  w.line(3, close("masterTrack"));
}

// The session document; its size counts on past the bound, where the text stops.
Writer write_document(const multitrack::Project& p, const std::string& stem, const Sounds& sounds) {
  Writer w;
  w.line(0, R"(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>)");
  w.line(0, "<!DOCTYPE sesx>");
  w.line(0, tag("sesx", {{"version", "1.9"}}, false));
  w.line(1, tag("session",
                {{"appBuild", fmt::format("Quillon {}", VERSION)}, {"appVersion", VERSION},
                 {"audioChannelType", p.channels == 1 ? "mono" : "stereo"}, {"bitDepth", std::to_string(p.bits)},
                 {"duration", std::to_string(p.length())}, {"sampleRate", std::to_string(p.rate)}},
                false));
  w.line(2, fmt::format("<name>{}.sesx</name>", esc(stem)));
  w.line(2, "<tracks>");
  int32_t clip_id = 0;
  for (size_t i = 0; i < p.tracks.size() && w.size <= kMaxDocBytes; ++i)
    write_track(w, p.tracks[i], i, i == p.selected_track, sounds, clip_id);
  write_master(w, p.master_db);
  w.line(2, "</tracks>");
  if (!p.markers.empty()) {
    w.line(2, "<markers>");
    for (const multitrack::Marker& m : p.markers)
      w.line(3, tag("marker",
                    {{"duration", std::to_string(m.len)}, {"name", esc(m.name)}, {"startPoint", std::to_string(m.pos)},
                     {"type", "Cue"}},
                    true));
    w.line(2, "</markers>");
  }
  w.line(1, "</session>");
  w.line(1, "<files>");
  const std::vector<Sound>& list = sounds.list;
  for (size_t i = 0; i < list.size(); ++i)
    w.line(2, tag("file",
                  {{"absolutePath", esc(list[i].absolute)}, {"id", std::to_string(i)}, {"mediaHandler", "AmioWav"},
                   {"relativePath", esc(list[i].relative)}},
                  true));
  w.line(1, "</files>");
  w.line(0, "</sesx>");
  return w;
}

// Writes the clips' WAV files into the folder and the document to `path`, all or
// none of them.
Status write_files(const Place& pl, const std::vector<Sound>& sounds, const std::string& doc,
                   const std::string& path) {
  const fs::path& folder = pl.folder;
  std::error_code ec;
  // A clip folder that is a link would put the files wherever it points.
  struct stat fst {};
  if (::lstat(folder.c_str(), &fst) == 0 && S_ISLNK(fst.st_mode))
    return errf("{}{}{}", i18n::tr("The clip folder is a symbolic link"), i18n::colon(), shown(folder));
  const bool made_folder = !fs::exists(folder, ec);
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder))
    return errf("{} {}: {}", i18n::tr("Could not create"), shown(folder), ec ? ec.message() : fileio::sys_error(ENOTDIR));
  // A failed save leaves no new folder behind.
  struct Undo {
    fs::path dir;
    bool keep = false;
    ~Undo() {
      std::error_code e;
      if (!keep && !dir.empty()) fs::remove(dir, e);
    }
  } undo{made_folder ? folder : fs::path()};

  // Everything is written to temporary files first; nothing replaces an earlier
  // file until the last of them is complete. Links in the folder are replaced,
  // never written through, and a folder where no temporary file can be made
  // fails the save: writing in place could leave half a file.
  const fileio::ReplaceOptions strict{false, false};
  auto opened = [&](fileio::ReplaceFile& f, const fs::path& dir) -> Status {
    Status st = f.open();
    if (!st) return errf("{} {}: {}", i18n::tr("Cannot write in"), shown(dir), st.error());
    return st;
  };
  std::vector<std::unique_ptr<fileio::ReplaceFile>> files;
  for (const Sound& s : sounds) {
    if (!s.src) continue;
    files.push_back(std::make_unique<fileio::ReplaceFile>((folder / s.file).string(), strict));
    QTRY(opened(*files.back(), pl.abs_folder));
    QTRY(audio::write_wav_into(*files.back(), s.src->buf, audio::WavSample::F32, false));
    QTRY(files.back()->finish());
  }
  files.push_back(std::make_unique<fileio::ReplaceFile>(path, strict));
  QTRY(opened(*files.back(), pl.abs_folder.parent_path()));
  QTRY(files.back()->write(doc.data(), doc.size()));
  std::vector<fileio::ReplaceFile*> all;
  for (auto& f : files) all.push_back(f.get());
  QTRY(fileio::ReplaceFile::commit_all(all));
  undo.keep = true;
  return {};
}

}  // namespace

Status save(const multitrack::Project& p, const std::string& path, multitrack::FileMark* wrote) {
  const Place pl = place_of(path);
  const Sounds sounds = number_sounds(p, pl, offline_places(p, path));
  const Writer w = write_document(p, pl.stem, sounds);
  // Never a session the reader would refuse.
  if (w.size > kMaxDocBytes)
    return errf("{} ({} {} MB)", i18n::tr("The session is too large to be saved"), i18n::tr("more than"),
                kMaxDocBytes >> 20);
  QTRY(write_files(pl, sounds.list, w.out, path));
  const multitrack::FileMark mark = mark_of(w.out);
  remember_written(mark);
  if (wrote) *wrote = mark;
  return {};
}

}  // namespace session
