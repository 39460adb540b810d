// Reading session files: the document through expat, then the session built
// from it with each file's sound decoded once.
#include <expat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/fileio.h"
#include "core/i18n.h"
#include "core/numeric.h"
#include "multitrack/session.h"

namespace session {

namespace fs = std::filesystem;

namespace {

// Unicode white space at both ends removed.
std::string_view trim_ws(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t a = 0, e = int32_t(std::min<size_t>(s.size(), INT32_MAX));
  while (a < e) {
    int32_t i = a;
    UChar32 c;
    U8_NEXT(p, i, e, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    a = i;
  }
  while (e > a) {
    int32_t i = e;
    UChar32 c;
    U8_PREV(p, a, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    e = i;
  }
  return s.substr(size_t(a), size_t(e - a));
}

bool valid_utf8(std::string_view s) {
  if (s.size() > INT32_MAX) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = int32_t(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// A decimal number: optional sign, fraction and exponent, "inf" and "NaN"; no blanks.
template <typename F>
std::optional<F> as_float(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+' || (t[0] == '-' && s[0] == '+')) return std::nullopt;
  F v{};
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (end != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero, as for any overflowing literal.
    const std::string z(t);
    errno = 0;
    const double d = std::strtod(z.c_str(), nullptr);
    return F(d);
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<double> as_double(std::string_view s) { return as_float<double>(s); }

// An unsigned decimal with an optional "+", in range of U.
template <typename U>
std::optional<U> as_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  U v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

uint64_t in_frames(double v) { return num::to_u64(v); }

const std::string* get(const Attrs& a, std::string_view k) {
  auto it = a.find(k);
  return it == a.end() ? nullptr : &it->second;
}

double double_or(const Attrs& a, std::string_view k, double dflt) {
  const std::string* v = get(a, k);
  if (!v) return dflt;
  return as_double(*v).value_or(dflt);
}

float finite_or(float v, float dflt) { return std::isfinite(v) ? v : dflt; }

std::vector<std::pair<double, uint8_t>> beat_list(std::string_view s) {
  std::vector<std::pair<double, uint8_t>> out;
  size_t at = 0;
  for (;;) {
    const size_t comma = s.find(',', at);
    const std::string_view item = s.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    const size_t colon = item.find(':');
    if (auto frame = as_double(trim_ws(item.substr(0, colon)))) {
      uint8_t n = 1;
      if (colon != std::string_view::npos) {
        std::string_view rest = item.substr(colon + 1);
        n = as_unsigned<uint8_t>(trim_ws(rest.substr(0, rest.find(':')))).value_or(1);
      }
      out.emplace_back(*frame, n);
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return out;
}

struct Reader {
  XML_Parser xp = nullptr;
  Parsed doc;
  bool in_track = false, in_clip = false, in_master = false, collecting = false;
  std::string component;
  int cdata = 0;
  // The flags an audioTrack open tag replaced, back in force when it was an empty-element tag.
  bool before_track = false, before_clip = false;

  TrackSpec* track() { return doc.tracks.empty() ? nullptr : &doc.tracks.back(); }
  ClipSpec* clip() {
    TrackSpec* t = track();
    return t && !t->clips.empty() ? &t->clips.back() : nullptr;
  }

  void parameter(const Attrs& a) {
    const std::string* pv = get(a, "parameterValue");
    if (!pv) return;
    const double v = as_double(*pv).value_or(0.0);
    const float f = float(v);
    if (component == "clipGain" && in_clip) {
      if (ClipSpec* c = clip()) c->gain = finite_or(f, 1.0f);
    } else if (in_track && !in_clip) {
      TrackSpec* t = track();
      if (!t) return;
      if (component == "trackVolume") t->volume = finite_or(f, 1.0f);
      else if (component == "trackPan") t->pan = std::clamp(finite_or(f, 0.0f) / 100.0f, -1.0f, 1.0f);
      else if (component == "trackMute") t->mute = v >= 0.4999999850988388;
    } else if (in_master && component == "trackVolume") {
      doc.master = finite_or(f, 1.0f);
    }
  }

  void start(std::string_view name, const Attrs& a) {
    if (name == "session") {
      doc.rate = double_or(a, "sampleRate", 44100.0);
      const std::string* bits = get(a, "bitDepth");
      doc.bits = bits ? as_unsigned<uint16_t>(*bits).value_or(32) : 32;
      const std::string* type = get(a, "audioChannelType");
      doc.mono = type && *type == "mono";
    } else if (name == "audioTrack") {
      before_track = in_track, before_clip = in_clip;
      doc.tracks.emplace_back();
      in_track = true, in_clip = false;
    } else if (name == "masterTrack") {
      in_master = true;
    } else if (name == "trackAudioParameters") {
      const std::string* solo = get(a, "solo");
      if (in_track && track()) track()->solo = solo && *solo == "true";
    } else if (name == "name") {
      if (in_track && !in_clip) collecting = true;
    } else if (name == "component") {
      const std::string* id = get(a, "id");
      component = id ? *id : std::string();
    } else if (name == "parameter") {
      parameter(a);
    } else if (name == "audioClip") {
      if (!in_track || !track()) return;
      ClipSpec c;
      c.file_id = in_frames(double_or(a, "fileID", 0.0));
      if (const std::string* n = get(a, "name")) c.name = *n;
      c.start = double_or(a, "startPoint", 0.0);
      c.end = double_or(a, "endPoint", 0.0);
      c.source_in = double_or(a, "sourceInPoint", 0.0);
      track()->clips.push_back(std::move(c));
      in_clip = true;
    } else if (name == "channel") {
      // Only an offline clip uses the count: its channel map is written back.
      if (ClipSpec* c = in_clip ? clip() : nullptr) c->channels = std::min<size_t>(c->channels + 1, 64);
    } else if (name == "fadeIn" || name == "fadeOut") {
      ClipSpec* c = in_clip ? clip() : nullptr;
      if (!c) return;
      double len = double_or(a, "endPoint", 0.0) - double_or(a, "startPoint", 0.0);
      if (!(len > 0)) len = 0;  // negative and not-a-number alike
      (name == "fadeIn" ? c->fade_in : c->fade_out) = len;
    } else if (name == "quillonBeats") {
      ClipSpec* c = in_clip ? clip() : nullptr;
      if (!c) return;
      const float bpm = float(double_or(a, "bpm", 0.0));
      c->tempo = bpm > 0 && std::isfinite(bpm) ? std::optional(bpm) : std::nullopt;
      const std::string* list = get(a, "beats");
      c->beats = list ? beat_list(*list) : std::vector<std::pair<double, uint8_t>>{};
    } else if (name == "parameterKeyframe") {
      ClipSpec* c = in_clip ? clip() : nullptr;
      if (!c) return;
      const std::string* pos = get(a, "sampleOffset");
      if (!pos) pos = get(a, "time");
      const std::string* val = get(a, "value");
      if (!val) val = get(a, "parameterValue");
      const double at = pos ? as_double(*pos).value_or(0.0) : 0.0;
      const float f = val ? as_float<float>(*val).value_or(1.0f) : 1.0f;
      c->keyframes.emplace_back(at, finite_or(f, 1.0f));
    } else if (name == "file") {
      const std::string* abs = get(a, "absolutePath");
      const std::string* rel = get(a, "relativePath");
      doc.files[in_frames(double_or(a, "id", 0.0))] = FileEntry{abs ? *abs : "", rel ? *rel : ""};
    }
  }

  void end(std::string_view name) {
    // An empty-element tag ends without bytes of its own.
    const bool empty = XML_GetCurrentByteCount(xp) == 0;
    if (name == "audioTrack") {
      if (empty) {
        doc.tracks.pop_back();
        in_track = before_track, in_clip = before_clip;
      } else {
        in_track = false;
      }
    } else if (name == "audioClip") {
      in_clip = false;
    } else if (name == "masterTrack") {
      in_master = false;
    } else if (name == "component") {
      component.clear();
    } else if (name == "name") {
      if (collecting && track()) track()->name = std::string(trim_ws(track()->name));
      collecting = false;
    }
  }

  void text(std::string_view s) {
    if (cdata == 0 && collecting && track()) track()->name += s;
  }
};

}  // namespace

Attrs attrs(const char** a) {
  Attrs out;
  for (size_t i = 0; a && a[i] && a[i + 1]; i += 2) out.emplace(a[i], a[i + 1]);  // emplace keeps the first
  return out;
}

Result<Parsed> parse(std::string_view text) {
  if (!valid_utf8(text))
    return errf("{}{}{}", i18n::tr("Could not read the session"), i18n::colon(), i18n::tr("The file is not UTF-8 text"));
  Reader r;
  // The document's own encoding declaration is not trusted: it is read as UTF-8.
  r.xp = XML_ParserCreate("UTF-8");
  if (!r.xp) return errf("{}{}{}", i18n::tr("Could not read the session"), i18n::colon(), audio::sys_error(ENOMEM));
  struct Free {
    XML_Parser p;
    ~Free() { XML_ParserFree(p); }
  } free_{r.xp};
  XML_SetUserData(r.xp, &r);
  XML_SetElementHandler(
      r.xp,
      [](void* u, const XML_Char* name, const XML_Char** a) { static_cast<Reader*>(u)->start(name, attrs(a)); },
      [](void* u, const XML_Char* name) { static_cast<Reader*>(u)->end(name); });
  XML_SetCharacterDataHandler(r.xp, [](void* u, const XML_Char* s, int n) {
    static_cast<Reader*>(u)->text(std::string_view(s, size_t(n)));
  });
  XML_SetCdataSectionHandler(
      r.xp, [](void* u) { ++static_cast<Reader*>(u)->cdata; }, [](void* u) { --static_cast<Reader*>(u)->cdata; });
  // With an external document type, expat passes over references it cannot
  // resolve; in a track name they stay as written.
  XML_SetSkippedEntityHandler(r.xp, [](void* u, const XML_Char* name, int is_param) {
    if (!is_param) static_cast<Reader*>(u)->text(fmt::format("&{};", name));
  });

  constexpr size_t CHUNK = 1 << 24;
  size_t at = 0;
  do {
    const size_t n = std::min(CHUNK, text.size() - at);
    const bool last = at + n == text.size();
    if (XML_Parse(r.xp, text.data() + at, int(n), last) != XML_STATUS_OK)
      return errf("{}{}{} ({} {}, {} {})", i18n::tr("The session file is not valid XML"), i18n::colon(),
                  XML_ErrorString(XML_GetErrorCode(r.xp)), i18n::tr("line"), XML_GetCurrentLineNumber(r.xp),
                  i18n::tr("column"), XML_GetCurrentColumnNumber(r.xp) + 1);
    at += n;
  } while (at < text.size());
  return std::move(r.doc);
}

namespace {

float db(float f) { return f > 0.000001f ? std::max(20.0f * std::log10(f), -60.0f) : -60.0f; }

}  // namespace

Opened build(const Parsed& d, uint32_t fallback_rate, const Loader& load) {
  Opened o;
  const uint32_t rate = (d.rate == 44100.0 || d.rate == 48000.0) ? uint32_t(d.rate) : fallback_rate;
  multitrack::Project& p = o.project;
  p = multitrack::Project::empty(rate, d.mono ? 1 : 2, d.bits);
  const double read = d.rate >= 1.0 ? d.rate : 1.0;  // below 1 and not-a-number alike
  const double scale = double(p.rate) / read;
  // No position of a session lies past a day: a hostile value must not make
  // the mix ask for terabytes.
  const uint64_t cap = 24ull * 3600ull * p.rate;
  auto frames = [&](double v) { return std::min(in_frames(scale * v), cap); };
  p.master_db = db(d.master);

  // Every entry is looked at, used or not, so the missing list names them all.
  std::map<uint64_t, std::shared_ptr<audio::Buffer>> stored;
  std::set<uint64_t> missing_ids;
  std::map<uint64_t, std::shared_ptr<const multitrack::OfflineFile>> offline;
  for (const auto& [id, f] : d.files) {
    std::shared_ptr<audio::Buffer> b = load(f);
    if (b) {
      stored[id] = std::move(b);
    } else {
      o.missing.push_back(f.relative.empty() ? f.absolute : f.relative);
      missing_ids.insert(id);
    }
  }
  // One source per decoded sound, shared by all its clips.
  std::map<const audio::Buffer*, multitrack::SourceRef> made;
  auto source = [&](uint64_t id) -> multitrack::SourceRef {
    auto it = stored.find(id);
    if (it == stored.end()) return nullptr;
    multitrack::SourceRef& s = made[it->second.get()];
    if (!s) s = p.make_source(std::move(*it->second));
    return s;
  };

  for (const TrackSpec& t : d.tracks) {
    const size_t ti = p.add_track(t.name.empty() ? "Track" : t.name);
    multitrack::Track& tr = p.tracks[ti];
    tr.volume_db = db(t.volume);
    tr.pan = t.pan;
    tr.mute = t.mute;
    tr.solo = t.solo;
    for (const ClipSpec& c : t.clips) {
      multitrack::SourceRef src = source(c.file_id);
      std::shared_ptr<const multitrack::OfflineFile> off;
      if (!src) {
        // A file that is missing keeps its clips, offline, so a save does not drop them.
        auto f = d.files.find(c.file_id);
        if (f == d.files.end() || !missing_ids.count(c.file_id)) continue;
        std::shared_ptr<const multitrack::OfflineFile>& o = offline[c.file_id];
        if (!o) o = std::make_shared<const multitrack::OfflineFile>(
                    multitrack::OfflineFile{f->second.absolute, f->second.relative, std::max<size_t>(c.channels, 1)});
        off = o;
      } else if (src->len() == 0) {
        continue;
      }
      const uint64_t in = frames(c.source_in);
      // An offline clip has no sound to bound it: the file's own positions hold.
      const uint64_t n = src ? src->len() : std::min(in + std::max<uint64_t>(frames(c.end - c.start), 1), cap + 1);
      p.add_clip_over(ti, c.name.empty() ? "Clip" : c.name, src, frames(c.start));
      multitrack::Clip& cl = p.tracks[ti].clips.back();
      cl.offline = off;
      cl.offset = std::min(in, n - 1);
      cl.len = std::clamp<uint64_t>(frames(c.end - c.start), 1, n - cl.offset);
      cl.gain_db = db(c.gain);
      cl.fade_in = std::min(frames(c.fade_in), cl.len);
      cl.fade_out = std::min(frames(c.fade_out), cl.len - cl.fade_in);
      for (const auto& [pos, f] : c.keyframes)
        cl.keyframes.push_back({std::min(in_frames(scale * pos + double(cl.offset)), cap), f});
      std::stable_sort(cl.keyframes.begin(), cl.keyframes.end(),
                       [](const multitrack::Keyframe& a, const multitrack::Keyframe& b) { return a.pos < b.pos; });
      cl.tempo = c.tempo;
      for (const auto& [pos, num] : c.beats) cl.beats.push_back(beats::Beat{frames(pos), num});
    }
  }
  p.selected_track = 0;
  p.current_clip.reset();
  return o;
}

Result<Opened> load(const std::string& path, uint32_t fallback_rate) {
  Result<std::string> text = fileio::read_capped(path, kMaxDocBytes);
  if (!text) return errf("{}{}{}", i18n::tr("Could not read the session"), i18n::colon(), text.error());
  Result<Parsed> doc = parse(*text);
  if (!doc) return doc.take_err();
  const fs::path parent = fs::path(path).parent_path();
  const fs::path folder = parent.empty() ? fs::path(".") : parent;
  // Entries naming one file share its decoded sound.
  std::map<std::string, std::shared_ptr<audio::Buffer>> decoded;
  Loader loader = [&](const FileEntry& f) -> std::shared_ptr<audio::Buffer> {
    std::string at;
    if (!f.absolute.empty() && fileio::is_regular(f.absolute)) at = f.absolute;
    else if (!f.relative.empty() && fileio::is_regular((folder / f.relative).string())) at = (folder / f.relative).string();
    else return nullptr;
    std::error_code ec;
    const fs::path key = fs::canonical(at, ec);
    auto [it, fresh] = decoded.try_emplace(ec ? at : key.string());
    if (fresh) {
      Result<audio::Buffer> b = audio::load_buffer(at);
      if (b) it->second = std::make_shared<audio::Buffer>(std::move(*b));
    }
    return it->second;
  };
  Opened o = build(*doc, fallback_rate ? fallback_rate : 44100, loader);
  o.project.path = path;
  return o;
}

}  // namespace session
