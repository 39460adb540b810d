// Reading session files: the document through expat, then the session built
// from it with each file's sound decoded once.
#include <expat.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"
#include "base/fileio.h"
#include "base/i18n.h"
#include "core/numeric.h"
#include "multitrack/session.h"

namespace session {

namespace fs = std::filesystem;

namespace {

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

// The part of a name after its namespace prefix.
std::string_view local(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::vector<std::pair<double, uint8_t>> beat_list(std::string_view s) {
  std::vector<std::pair<double, uint8_t>> out;
  size_t at = 0;
  for (;;) {
    const size_t comma = s.find(',', at);
    const std::string_view item = s.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    const size_t colon = item.find(':');
    if (auto frame = as_double(text::trim_unicode(item.substr(0, colon)))) {
      uint8_t n = 1;
      if (colon != std::string_view::npos) {
        std::string_view rest = item.substr(colon + 1);
        n = as_unsigned<uint8_t>(text::trim_unicode(rest.substr(0, rest.find(':')))).value_or(1);
      }
      out.emplace_back(*frame, n);
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return out;
}

// One value of a component, by how well its parameter was recognised: by its
// name, by its index, by having neither (a negative rank: not this value). A
// better or equal match replaces the one before, so of equals the last counts.
struct Ranked {
  float v = 1.0f;
  int rank = -1;
  bool take(int r, float x) {
    if (r < 0 || r < rank) return false;
    v = x, rank = r;
    return true;
  }
};

// Volume × static gain of one fader component.
struct Level {
  Ranked volume, statik;
  bool seen() const { return volume.rank >= 0 || statik.rank >= 0; }
  float value() const { return (volume.rank >= 0 ? volume.v : 1.0f) * (statik.rank >= 0 ? statik.v : 1.0f); }
};

// How a parameter element names itself.
struct Param {
  std::string name;  // lower case, outer blanks removed
  std::optional<uint32_t> index;
};

// Markers of an XMP packet: the items of each "markers" list, with the frame
// rate of the track that holds them ("f48000", "f30000s1001").
// No session nests elements anywhere near this deep, and the XML reader keeps
// every open element: deeper, a small file would take gigabytes.
constexpr size_t kMaxDepth = 10000;

struct Xmp {
  struct Item {
    double start = 0, duration = 0;
    bool has_start = false;
    std::string name;
    double rate = 0;  // 0: the session's
  };
  std::vector<Item> items;
  std::vector<std::string> path;  // local names of the open elements
  int in_markers = 0;             // depth of the open "markers" element, 0 outside
  std::optional<size_t> item;     // the item being read
  size_t item_depth = 0;
  std::string field, value;       // a child element of the item holding a value
  double rate = 0;                // of the track being read
  std::string rate_text;
  bool in_rate = false;
  XML_Parser parser = nullptr;  // of a packet read from text

  static double frame_rate(std::string_view t) {
    t = text::trim_unicode(t);
    if (t.empty() || t[0] != 'f') return 0;
    t.remove_prefix(1);
    const size_t s = t.find('s');
    const auto num = as_double(t.substr(0, s));
    const auto den = s == std::string_view::npos ? std::optional<double>(1.0) : as_double(t.substr(s + 1));
    if (!num || !den || !(*num > 0) || !(*den > 0) || !std::isfinite(*num / *den)) return 0;
    return *num / *den;
  }
  void set(Item& it, std::string_view key, std::string_view v) {
    if (key == "startTime") {
      if (auto d = as_double(text::trim_unicode(v))) it.start = *d, it.has_start = true;
    } else if (key == "duration") {
      if (auto d = as_double(text::trim_unicode(v))) it.duration = *d;
    } else if (key == "name") {
      it.name = std::string(v);
    }
  }
  void start(std::string_view name, const Attrs& a) {
    const std::string_view l = local(name);
    path.emplace_back(l);
    if (l == "frameRate") {
      in_rate = true, rate_text.clear();
    }
    for (const auto& [k, v] : a)
      if (local(k) == "frameRate" && !in_markers) rate = frame_rate(v);
    if (l == "markers" && !in_markers) in_markers = int(path.size());
    if (!in_markers) return;
    if (l == "li" && !item && int(path.size()) > in_markers) {
      items.push_back(Item{0, 0, false, {}, rate});
      item = items.size() - 1, item_depth = path.size();
      for (const auto& [k, v] : a) set(items.back(), local(k), v);
    } else if (item && path.size() == item_depth + 1) {
      field = std::string(l), value.clear();
    }
  }
  void end() {
    if (path.empty()) return;
    if (in_rate && path.back() == "frameRate") {
      rate = frame_rate(rate_text), in_rate = false;
      // A rate given after the markers of its track still counts for them.
      for (Item& it : items)
        if (it.rate == 0) it.rate = rate;
    }
    if (item && path.size() == item_depth + 1 && !field.empty()) {
      set(items[*item], field, value);
      field.clear();
    }
    if (item && path.size() == item_depth) item.reset();
    if (in_markers == int(path.size())) in_markers = 0;
    path.pop_back();
  }
  void text(std::string_view s) {
    if (in_rate) rate_text += s;
    if (item && !field.empty()) value += s;
  }
};

// An XMP packet held as text (escaped or in a character data section).
void xmp_from_text(Xmp& x, std::string_view packet) {
  if (packet.find('<') == std::string_view::npos) return;
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (!p) return;
  XML_SetUserData(p, &x);
  x.parser = p;
  XML_SetElementHandler(
      p,
      [](void* u, const XML_Char* name, const XML_Char** a) {
        Xmp* x = static_cast<Xmp*>(u);
        if (x->path.size() >= kMaxDepth) XML_StopParser(x->parser, XML_FALSE);
        else x->start(name, attrs(a));
      },
      [](void* u, const XML_Char*) { static_cast<Xmp*>(u)->end(); });
  XML_SetCharacterDataHandler(
      p, [](void* u, const XML_Char* s, int n) { static_cast<Xmp*>(u)->text(std::string_view(s, size_t(n))); });
  // A broken packet gives the markers read before the fault.
  const std::string_view t = text::trim_unicode(packet);
  XML_Parse(p, t.data(), int(std::min<size_t>(t.size(), INT_MAX)), true);
  XML_ParserFree(p);
  x.parser = nullptr;
}

// A file id: a number in its plain decimal form ("1.0" and "+1" are file 1),
// any other text as written.
std::string file_key(std::string_view id) {
  // Only whole numbers that a double holds exactly: "-1" or "1e30" taken as
  // frames would be file 0 or collide, and a clip would play another's sound.
  if (auto v = as_double(id); v && std::abs(*v) <= 0x1p53 && std::trunc(*v) == *v)
    return std::to_string(int64_t(*v) + 0);
  return std::string(id);
}

std::optional<uint64_t> leading_number(std::string_view v) {
  v = text::trim_unicode(v);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end == v.data()) return std::nullopt;
  return n;
}

bool yes(std::string_view v) {
  const std::string l = text::lower(text::trim_unicode(v));
  return l == "1" || l == "true" || l == "yes" || l == "on";
}

// What a save writes back, element by element: the parents an element may
// have ("" for the root) and its attributes with the values kept ("*": any;
// else the one value the writer always writes, or a few separated by "|").
// Anything else in a file is lost when the session is saved over it.
struct Kept {
  std::string_view parents;
  std::vector<std::pair<std::string_view, std::string_view>> attrs;
};

const std::unordered_map<std::string_view, Kept>& kept() {
  static const Kept track{
      "tracks",
      {{"automationLaneOpenState", "false"}, {"id", "*"}, {"index", "*"}, {"select", "*"}, {"visible", "true"}}};
  static const std::unordered_map<std::string_view, Kept> k = {
      {"sesx", {"", {{"version", "*"}}}},
      {"session",
       {"sesx",
        {{"appBuild", "*"}, {"appVersion", "*"}, {"audioChannelType", "mono|stereo"}, {"bitDepth", "*"},
         {"duration", "*"}, {"sampleRate", "*"}}}},
      {"name", {"session|trackParameters|audioTrack|marker", {}}},
      {"tracks", {"session", {}}},
      {"audioTrack", track},
      {"masterTrack", track},
      {"trackParameters",
       {"audioTrack|masterTrack", {{"trackHeight", "134"}, {"trackHue", "-1"}, {"trackMinimized", "false"}}}},
      {"trackAudioParameters",
       {"audioTrack|masterTrack",
        {{"audioChannelType", "stereo"}, {"automationMode", "1"}, {"monitoring", "false"}, {"recordArmed", "false"},
         {"solo", "true|false"}, {"soloSafe", "false"}}}},
      {"trackOutput",
       {"trackAudioParameters", {{"outputID", "10000"}, {"hardwareID", "0"}, {"type", "trackID|hardwareOutput"}}}},
      {"trackInput", {"trackAudioParameters", {{"inputID", "-1"}}}},
      {"component",
       {"audioTrack|masterTrack|trackAudioParameters|audioClip",
        {{"componentID", "*"}, {"id", "*"}, {"name", "*"}, {"powered", "true"}}}},
      {"parameter", {"component", {{"index", "*"}, {"name", "*"}, {"parameterValue", "*"}}}},
      {"parameterKeyframe",
       {"parameter", {{"sampleOffset", "*"}, {"time", "*"}, {"value", "*"}, {"parameterValue", "*"}, {"type", "linear"}}}},
      {"audioClip",
       {"audioTrack",
        {{"clipAutoCrossfade", "true"}, {"crossFadeHeadClipID", "-1"}, {"crossFadeTailClipID", "-1"},
         {"endPoint", "*"}, {"fileID", "*"}, {"hue", "-1"}, {"id", "*"}, {"lockedInTime", "false"},
         {"looped", "false"}, {"name", "*"}, {"offline", "*"}, {"select", "*"}, {"sourceInPoint", "*"},
         {"sourceOutPoint", "*"}, {"startPoint", "*"}, {"zOrder", "0"}, {"clipStretch", "false|0"}}}},
      {"channelMap", {"audioClip", {}}},
      {"channel", {"channelMap", {{"index", "*"}, {"sourceIndex", "*"}}}},
      {"quillonBeats", {"audioClip", {{"bpm", "*"}, {"beats", "*"}}}},
      {"fadeIn",
       {"audioClip",
        {{"crossFadeHeadClipID", "-1"}, {"endPoint", "*"}, {"shape", "0"}, {"startPoint", "*"}, {"type", "cosine"}}}},
      {"fadeOut",
       {"audioClip",
        {{"crossFadeTailClipID", "-1"}, {"endPoint", "*"}, {"shape", "0"}, {"startPoint", "*"}, {"type", "cosine"}}}},
      {"markers", {"session", {}}},
      // Another writer's list of the same markers; a save writes them as "markers".
      {"markerList", {"session", {}}},
      {"marker",
       {"markers|markerList",
        {{"startPoint", "*"}, {"start", "*"}, {"position", "*"}, {"time", "*"}, {"sampleOffset", "*"},
         {"duration", "*"}, {"endPoint", "*"}, {"name", "*"}, {"type", "Cue"}}}},
      {"files", {"sesx", {}}},
      {"file",
       {"files",
        {{"absolutePath", "*"}, {"relativePath", "*"}, {"id", "*"}, {"mediaHandler", "*"},
         {"importerPrivateSettings", "*"}}}},
  };
  return k;
}

bool one_of(std::string_view list, std::string_view v) {
  if (list == "*") return true;
  for (size_t at = 0;;) {
    const size_t bar = list.find('|', at);
    if (list.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at) == v) return true;
    if (bar == std::string_view::npos) return false;
    at = bar + 1;
  }
}

struct Reader {
  XML_Parser xp = nullptr;
  Parsed doc;
  bool in_track = false, in_clip = false, in_master = false, collecting = false;
  std::string component;
  // What each open element is to its children. A track's name is the one its
  // parameters hold, never the name of something inside the track (an effect,
  // a send); the session and the file table are where the document has them,
  // never an element of those names inside something unknown.
  enum class Holds : uint8_t { Other, TrackName, Session, Files };
  std::vector<Holds> open;
  bool too_deep = false;
  // The kept element each open element is ("" for any other), for the check
  // of what a save would drop.
  std::vector<std::string_view> kinds;
  // The flags an audioTrack open tag replaced, back in force when it was an empty-element tag.
  bool before_track = false, before_clip = false;
  // The levels of the track (or master track) and clip being read: the fader form
  // and the older "trackVolume" form; a file holding both takes the fader.
  Level fader, volume, gain;
  Ranked mute, pan, clip_mute;
  // Markers: the "markers" list, and an XMP packet's elements or text.
  int in_markers = 0;
  std::optional<size_t> marker;  // inside a marker element
  bool marker_name = false;
  int xmp_depth = 0;  // open elements inside xmpMetadata, plus one; 0 outside
  Xmp xmp;
  std::string xmp_text;

  TrackSpec* track() { return doc.tracks.empty() ? nullptr : &doc.tracks.back(); }
  ClipSpec* clip() {
    TrackSpec* t = track();
    return t && !t->clips.empty() ? &t->clips.back() : nullptr;
  }

  void levels_to_track() {
    const float v = fader.seen() ? fader.value() : volume.value();
    if (in_master && !in_track) doc.master = v;
    else if (TrackSpec* t = track()) t->volume = v;
  }

  static void take_level(Level& l, const Param& p, float f) {
    if (p.name == "volume") l.volume.take(3, f);
    else if (p.name == "static gain") l.statik.take(3, f);
    else if (!p.name.empty()) return;
    else if (p.index == 0u) l.volume.take(2, f);
    else if (p.index == 1u) l.statik.take(2, f);
    else if (!p.index) l.volume.take(1, f);
  }

  // The mute of the other form is unnamed at index 0 and "mute" at index 1; ours was "Mute" at 0.
  static int mute_rank(const Param& p) {
    if (p.name == "mute") return 3;
    if (!p.name.empty()) return -1;
    if (p.index == 1u) return 2;
    if (!p.index) return 1;
    return 0;
  }

  void parameter(const Attrs& a) {
    const std::string* pv = get(a, "parameterValue");
    if (!pv) return;
    const double v = as_double(*pv).value_or(0.0);
    const float f = float(v);
    Param p;
    if (const std::string* n = get(a, "name")) p.name = text::lower(text::trim_unicode(*n));
    if (const std::string* i = get(a, "index")) p.index = as_unsigned<uint32_t>(text::trim_unicode(*i));
    const bool fader_id = component == "trackFader";
    if (in_clip) {
      ClipSpec* c = clip();
      if (!c) return;
      if (component == "clipGain") {
        take_level(gain, p, finite_or(f, 1.0f));
        c->gain = gain.value();
      } else if (component == "clipMute") {
        if (clip_mute.take(mute_rank(p), v >= 0.4999999850988388 ? 1.0f : 0.0f)) c->mute = clip_mute.v != 0.0f;
      }
    } else if (in_track || in_master) {
      if (in_track && !track()) return;
      if (fader_id || component == "trackVolume") {
        take_level(fader_id ? fader : volume, p, finite_or(f, 1.0f));
        levels_to_track();
      } else if (in_track && component == "trackPan") {
        if ((p.name == "pan" || p.name.empty()) && pan.take(p.name.empty() ? 1 : 3, f))
          track()->pan = std::clamp(finite_or(f, 0.0f) / 100.0f, -1.0f, 1.0f);
      } else if (in_track && component == "trackMute") {
        if (mute.take(mute_rank(p), v >= 0.4999999850988388 ? 1.0f : 0.0f)) track()->mute = mute.v != 0.0f;
      }
    }
  }

  // Notes an element or attribute that a save would not write back. Runs
  // before the element is read, so the track, clip and component in force
  // are those around it.
  void note(std::string_view name, const Attrs& a) {
    const auto& table = kept();
    const auto rule = table.find(name);
    kinds.push_back(rule == table.end() ? std::string_view() : rule->first);
    if (doc.foreign) return;
    const std::string_view parent = kinds.size() > 1 ? kinds[kinds.size() - 2] : std::string_view();
    bool ok = rule != table.end() && (kinds.size() > 1 ? !parent.empty() && one_of(rule->second.parents, parent)
                                                       : rule->second.parents.empty());
    for (auto at = a.begin(); ok && at != a.end(); ++at) {
      const auto& list = rule->second.attrs;
      const auto it = std::find_if(list.begin(), list.end(), [&](const auto& x) { return x.first == at->first; });
      ok = it != list.end() && one_of(it->second, at->second);
    }
    // The components and parameters the reader takes; effects, sends and
    // automation of anything but a clip's gain are not.
    if (ok && name == "component") {
      const std::string* id = get(a, "id");
      const std::string_view cid = id ? std::string_view(*id) : std::string_view();
      ok = parent == "audioClip" ? one_of("clipGain|clipMute", cid)
           : in_master && !in_track ? one_of("trackFader|trackVolume", cid)
                                    : one_of("trackFader|trackVolume|trackPan|trackMute", cid);
    } else if (ok && name == "parameter") {
      const std::string* n = get(a, "name");
      const std::string p = n ? text::lower(text::trim_unicode(*n)) : std::string();
      ok = component == "trackPan"                                 ? one_of("|pan", p)
           : component == "trackMute" || component == "clipMute" ? one_of("|mute", p)
                                                                  : one_of("|volume|static gain", p);
    } else if (ok && name == "parameterKeyframe") {
      ok = in_clip && component == "clipGain";
    }
    if (!ok) doc.foreign = true;
  }

  void marker_start(const Attrs& a) {
    MarkerSpec m;
    const std::string* at = get(a, "startPoint");
    for (const char* k : {"start", "position", "time", "sampleOffset"})
      if (!at) at = get(a, k);
    m.pos = at ? as_double(*at).value_or(0.0) : 0.0;
    if (const std::string* d = get(a, "duration")) m.len = as_double(*d).value_or(0.0);
    else if (const std::string* e = get(a, "endPoint")) m.len = as_double(*e).value_or(0.0) - m.pos;
    if (const std::string* n = get(a, "name")) m.name = *n;
    doc.markers.push_back(std::move(m));
    marker = doc.markers.size() - 1;
  }

  void start(std::string_view name, const Attrs& a) {
    if (open.size() >= kMaxDepth) {
      too_deep = true;
      XML_StopParser(xp, XML_FALSE);
      return;
    }
    const Holds parent = open.empty() ? Holds::Session : open.back();
    const bool track_name = parent == Holds::TrackName;
    open.push_back(name == "trackParameters" || name == "audioTrack" ? Holds::TrackName
                   : name == "sesx"                                  ? Holds::Session
                   : name == "files"                                 ? Holds::Files
                                                                     : Holds::Other);
    note(name, a);
    if (xmp_depth > 0) {
      ++xmp_depth;
      xmp.start(name, a);
      return;
    }
    if (name == "session" && parent == Holds::Session) {
      doc.rate = double_or(a, "sampleRate", 44100.0);
      const std::string* bits = get(a, "bitDepth");
      doc.bits = bits ? as_unsigned<uint16_t>(*bits).value_or(32) : 32;
      const std::string* type = get(a, "audioChannelType");
      doc.mono = type && *type == "mono";
    } else if (name == "audioTrack") {
      before_track = in_track, before_clip = in_clip;
      doc.tracks.emplace_back();
      in_track = true, in_clip = false;
      fader = volume = Level{};
      mute = pan = Ranked{};
    } else if (name == "masterTrack") {
      in_master = true;
      fader = volume = Level{};
    } else if (name == "trackAudioParameters") {
      const std::string* solo = get(a, "solo");
      if (in_track && track()) track()->solo = solo && *solo == "true";
    } else if (name == "name") {
      // A second name of the track replaces the first.
      if (in_track && !in_clip && track_name && track()) collecting = true, track()->name.clear();
      if (marker) marker_name = true, doc.markers[*marker].name.clear();
    } else if (name == "component") {
      const std::string* id = get(a, "id");
      component = id ? *id : std::string();
    } else if (name == "parameter") {
      parameter(a);
    } else if (name == "audioClip") {
      if (!in_track || !track()) return;
      ClipSpec c;
      const std::string* fid = get(a, "fileID");
      c.file_id = fid ? file_key(*fid) : "0";
      if (const std::string* n = get(a, "name")) c.name = *n;
      c.start = double_or(a, "startPoint", 0.0);
      c.end = double_or(a, "endPoint", 0.0);
      c.source_in = double_or(a, "sourceInPoint", 0.0);
      if (const std::string* o = get(a, "sourceOutPoint")) c.source_out = as_double(*o);
      if (const std::string* st = get(a, "clipStretch")) c.stretched = *st != "false" && *st != "0";
      if (const std::string* l = get(a, "looped")) c.looped = yes(*l);
      track()->clips.push_back(std::move(c));
      in_clip = true;
      gain = Level{};
      clip_mute = Ranked{};
    } else if (name == "channel") {
      // Only an offline clip uses the count: its channel map is written back.
      if (ClipSpec* c = in_clip ? clip() : nullptr) c->channels = std::min<size_t>(c->channels + 1, 64);
    } else if (name == "clipStretch") {
      if (ClipSpec* c = in_clip ? clip() : nullptr) c->stretched = true;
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
    } else if (name == "file" && parent == Holds::Files) {
      const std::string* abs = get(a, "absolutePath");
      const std::string* rel = get(a, "relativePath");
      const std::string* id = get(a, "id");
      const std::string* raw = get(a, "importerPrivateSettings");
      doc.files[id ? file_key(*id) : "0"] =
          FileEntry{abs ? *abs : "", rel ? *rel : "", raw ? raw_format(*raw) : std::nullopt};
    } else if (name == "markers" || name == "markerList") {
      ++in_markers;
    } else if (name == "marker") {
      if (in_markers > 0 && !marker) marker_start(a);
    } else if (name == "xmpMetadata") {
      xmp_depth = 1;
      xmp_text.clear();
    }
  }

  void end(std::string_view name) {
    if (!open.empty()) open.pop_back();
    if (!kinds.empty()) kinds.pop_back();
    if (xmp_depth > 1) {
      --xmp_depth;
      xmp.end();
      return;
    }
    if (xmp_depth == 1) {
      xmp_depth = 0;
      xmp_from_text(xmp, xmp_text);
      xmp_text.clear();
      return;
    }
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
      if (collecting && track()) track()->name = std::string(text::trim_unicode(track()->name));
      collecting = false;
      if (marker_name) doc.markers[*marker].name = std::string(text::trim_unicode(doc.markers[*marker].name));
      marker_name = false;
    } else if (name == "marker") {
      marker.reset();
    } else if (name == "markers" || name == "markerList") {
      if (in_markers > 0) --in_markers;
    }
  }

  void text(std::string_view s) {
    // Only names hold text; the writer's indentation is blank.
    if (!doc.foreign && (kinds.empty() || kinds.back() != "name") && !text::trim_unicode(s).empty())
      doc.foreign = true;
    if (xmp_depth > 0) {
      if (xmp_depth > 1) xmp.text(s);
      else if (xmp_text.size() < kMaxDocBytes) xmp_text += s;  // the packet as text
      return;
    }
    // Text of a character data section is text like any other.
    if (collecting && track()) track()->name += s;
    if (marker_name) doc.markers[*marker].name += s;
  }

  // The markers of the XMP packet, in file frames, beside those of the list.
  void finish() {
    for (const Xmp::Item& it : xmp.items) {
      if (!it.has_start) continue;
      const double k = it.rate > 0 ? doc.rate / it.rate : 1.0;
      doc.markers.push_back(MarkerSpec{it.start * k, it.duration * k, it.name});
    }
  }
};
}  // namespace

std::optional<RawFormat> raw_format(std::string_view settings) {
  RawFormat f;
  bool any = false;
  size_t at = 0;
  while (at <= settings.size()) {
    size_t cut = settings.find_first_of(";,|&\n\r", at);
    if (cut == std::string_view::npos) cut = settings.size();
    const std::string_view item = settings.substr(at, cut - at);
    at = cut + 1;
    const size_t sep = item.find_first_of(":=");
    if (sep == std::string_view::npos) continue;
    // The key's letters alone: "Sample Rate", "sampleRate" and "sample_rate" are one key.
    std::string key;
    for (char c : text::lower(item.substr(0, sep)))
      if (c >= 'a' && c <= 'z') key += c;
    const std::string_view value = text::trim_unicode(item.substr(sep + 1));
    const std::string lv = text::lower(value);
    const std::optional<uint64_t> n = leading_number(value);
    if (key.find("channel") != std::string::npos) {
      if (lv == "mono") f.channels = 1;
      else if (lv == "stereo") f.channels = 2;
      else if (n && *n <= 64) f.channels = uint16_t(*n);
      any = true;
    } else if (key.find("endian") != std::string::npos || key == "byteorder") {
      if (key.starts_with("big")) f.big_endian = yes(value);
      else if (key.starts_with("little")) f.big_endian = !yes(value);
      else f.big_endian = lv.starts_with("big") || lv == "b" || lv == "be" || lv == "motorola";
      any = true;
    } else if (key.find("bit") != std::string::npos || key == "samplesize" || key == "depth") {
      if (n && *n <= 64) f.bits = uint16_t(*n);
      if (lv.find("float") != std::string::npos) f.is_float = true;
      any = true;
    } else if (key.find("rate") != std::string::npos || key.find("frequency") != std::string::npos) {
      if (n && *n <= 1'000'000) f.rate = uint32_t(*n);
      any = true;
    } else if (key == "float" || key == "isfloat") {
      f.is_float = yes(value);
      any = true;
    } else if (key.find("format") != std::string::npos || key.find("encoding") != std::string::npos ||
               key == "sampletype") {
      if (lv.find("float") != std::string::npos) f.is_float = true;
      if (lv.find("unsigned") != std::string::npos) f.is_signed = false;
      else if (lv.find("signed") != std::string::npos) f.is_signed = true;
      if (lv.find("big") != std::string::npos) f.big_endian = true;
      any = true;
    } else if (key == "signed" || key == "issigned") {
      f.is_signed = yes(value);
      any = true;
    } else if (key == "unsigned") {
      f.is_signed = !yes(value);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return f;
}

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
  if (!r.xp) return errf("{}{}{}", i18n::tr("Could not read the session"), i18n::colon(), fileio::sys_error(ENOMEM));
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
  // Comments and processing instructions are not written back either.
  XML_SetCommentHandler(r.xp, [](void* u, const XML_Char*) { static_cast<Reader*>(u)->doc.foreign = true; });
  XML_SetProcessingInstructionHandler(
      r.xp, [](void* u, const XML_Char*, const XML_Char*) { static_cast<Reader*>(u)->doc.foreign = true; });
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
                  r.too_deep ? i18n::tr("Elements are nested too deeply") : XML_ErrorString(XML_GetErrorCode(r.xp)),
                  i18n::tr("line"), XML_GetCurrentLineNumber(r.xp),
                  i18n::tr("column"), XML_GetCurrentColumnNumber(r.xp) + 1);
    at += n;
  } while (at < text.size());
  r.finish();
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
  // Positions to the nearest frame; lengths are taken between rounded ends.
  auto at = [&](double v) { return std::round(scale * v); };
  auto frames = [&](double rounded) { return std::min(in_frames(rounded), cap); };
  p.master_db = db(d.master);
  // A session of another rate is converted: a save would not give back its sounds.
  p.foreign = d.foreign || d.rate != double(p.rate);

  // Every entry is looked at, used or not, so the missing list names them all.
  std::map<std::string, std::shared_ptr<audio::Buffer>> stored;
  std::set<std::string> missing_ids;
  std::map<std::string, std::shared_ptr<const multitrack::OfflineFile>> offline;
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
  auto source = [&](const std::string& id) -> multitrack::SourceRef {
    auto it = stored.find(id);
    if (it == stored.end()) return nullptr;
    multitrack::SourceRef& s = made[it->second.get()];
    if (!s) s = p.make_source(std::move(*it->second));
    return s;
  };

  std::set<std::string> used;  // file ids of the clips kept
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
        if (f == d.files.end() || !missing_ids.count(c.file_id)) {
          p.foreign = true;  // a clip without a file is not kept
          continue;
        }
        std::shared_ptr<const multitrack::OfflineFile>& o = offline[c.file_id];
        if (!o) o = std::make_shared<const multitrack::OfflineFile>(
                    multitrack::OfflineFile{f->second.absolute, f->second.relative, std::max<size_t>(c.channels, 1)});
        off = o;
      } else if (src->len() == 0) {
        p.foreign = true;
        continue;
      }
      double start = at(c.start), in = at(c.source_in), len = at(c.end) - start;
      // A stretch is not applied: the clip plays its source range at the speed it has.
      if (c.stretched && c.source_out) {
        const double source_len = at(*c.source_out) - in;
        if (source_len >= 1 && source_len != len) {
          len = source_len;
          o.unstretched.push_back(c.name.empty() ? "Clip" : c.name);
        }
      }
      // A clip that starts before the timeline loses its head there.
      double cut = 0;
      if (start < 0) {
        p.foreign = true;
        cut = -start;
        in += cut, len -= cut, start = 0;
        if (!(len >= 1)) continue;  // nothing of it is after zero
      }
      const uint64_t first = frames(in);
      // An offline clip has no sound to bound it: the file's own positions hold.
      const uint64_t n = src ? src->len() : std::min(first + std::max<uint64_t>(frames(len), 1), cap + 1);
      used.insert(c.file_id);
      p.add_clip_over(ti, c.name.empty() ? "Clip" : c.name, src, frames(start));
      multitrack::Clip& cl = p.tracks[ti].clips.back();
      cl.offline = off;
      cl.offset = std::min(first, n - 1);
      cl.len = std::clamp<uint64_t>(frames(len), 1, n - cl.offset);
      // A loop, or a clip longer than what its sound holds past its in-point,
      // plays one pass of the sound: the rest of the clip is not there.
      const bool short_sound = src && frames(len) > n - cl.offset;
      if (short_sound) p.foreign = true;
      if (c.looped || short_sound) o.unlooped.push_back(c.name.empty() ? "Clip" : c.name);
      cl.gain_db = db(c.gain);
      cl.mute = c.mute;
      const double fade_in = at(c.fade_in) - cut;
      cl.fade_in = std::min(frames(fade_in > 0 ? fade_in : 0), cl.len);
      cl.fade_out = std::min(frames(at(c.fade_out)), cl.len - cl.fade_in);
      // Keyframes count from the source in-point as the file gives it, before a cut head.
      const double base = std::max(double(cl.offset) - cut, 0.0);
      for (const auto& [pos, f] : c.keyframes) cl.keyframes.push_back({frames(at(pos) + base), f});
      std::stable_sort(cl.keyframes.begin(), cl.keyframes.end(),
                       [](const multitrack::Keyframe& a, const multitrack::Keyframe& b) { return a.pos < b.pos; });
      cl.tempo = c.tempo;
      for (const auto& [pos, num] : c.beats) cl.beats.push_back(beats::Beat{frames(at(pos)), num});
    }
  }
  // A save lists only the files its clips play.
  if (used.size() < d.files.size()) p.foreign = true;
  // Markers of both lists: one of each position and name, in timeline order.
  for (const MarkerSpec& m : d.markers) {
    multitrack::Marker k{frames(at(m.pos)), frames(at(m.pos + m.len) - at(m.pos)), m.name};
    if (std::none_of(p.markers.begin(), p.markers.end(),
                     [&](const multitrack::Marker& x) { return x.pos == k.pos && x.name == k.name; }))
      p.markers.push_back(std::move(k));
  }
  std::stable_sort(p.markers.begin(), p.markers.end(),
                   [](const multitrack::Marker& a, const multitrack::Marker& b) { return a.pos < b.pos; });
  p.selected_track = 0;
  p.current_clip.reset();
  return o;
}

std::vector<std::string> candidates(const FileEntry& f, const std::string& session_path) {
  const fs::path sp(session_path);
  const fs::path folder = sp.parent_path().empty() ? fs::path(".") : sp.parent_path();
  std::vector<std::string> out;
  auto add = [&](const fs::path& x) {
    const std::string t = x.string();
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  auto slashed = [](std::string t) {
    std::replace(t.begin(), t.end(), '\\', '/');
    return t;
  };
  if (!f.absolute.empty()) add(f.absolute);
  if (!f.relative.empty()) {
    add(folder / f.relative);
    add(folder / slashed(f.relative));
  }
  // The file's own name, from either path, written with either separator.
  for (const std::string* x : {&f.relative, &f.absolute}) {
    const std::string t = slashed(*x);
    const std::string name = t.substr(t.find_last_of('/') == std::string::npos ? 0 : t.find_last_of('/') + 1);
    if (name.empty() || name == "." || name == "..") continue;
    add(folder / name);
    add(folder / (sp.stem().string() + " Files") / name);
  }
  return out;
}

namespace {

// Raw samples of one width and order as floats.
float raw_sample(const uint8_t* b, const RawFormat& f, bool is_signed) {
  const size_t n = f.bits / 8;
  uint64_t u = 0;
  for (size_t i = 0; i < n; ++i) u |= uint64_t(b[f.big_endian ? n - 1 - i : i]) << (8 * i);
  if (f.is_float) {
    if (n == 4) {
      float v;
      const uint32_t w = uint32_t(u);
      std::memcpy(&v, &w, 4);
      return std::isfinite(v) ? v : 0.0f;
    }
    double v;
    std::memcpy(&v, &u, 8);
    return std::isfinite(v) ? float(v) : 0.0f;
  }
  const double full = double(uint64_t(1) << (f.bits - 1));
  if (!is_signed) return float((double(u) - full) / full);
  const int64_t sv = int64_t(u << (64 - f.bits)) >> (64 - f.bits);
  return float(double(sv) / full);
}

}  // namespace

Result<audio::Buffer> load_raw(const std::string& path, const RawFormat& f) {
  if (!f.complete() || (f.is_float && f.bits != 32 && f.bits != 64))
    return err(i18n::tr("The raw sound's format is incomplete"));
  Result<std::string> bytes = fileio::read_capped(path, uint64_t(4) << 30);
  if (!bytes) return bytes.take_err();
  const size_t width = f.bits / 8, frame = width * f.channels;
  const size_t n = bytes->size() / frame;
  const bool is_signed = f.is_signed.value_or(f.bits != 8);
  audio::Buffer b;
  b.rate = f.rate;
  b.chans.assign(f.channels, audio::Plane(n));
  const auto* p = reinterpret_cast<const uint8_t*>(bytes->data());
  for (size_t i = 0; i < n; ++i)
    for (size_t c = 0; c < f.channels; ++c) b.chans[c][i] = raw_sample(p + i * frame + c * width, f, is_signed);
  return b;
}

Result<Opened> load(const std::string& path, uint32_t fallback_rate) {
  Result<std::string> text = fileio::read_capped(path, kMaxDocBytes);
  if (!text) return errf("{}{}{}", i18n::tr("Could not read the session"), i18n::colon(), text.error());
  Result<Parsed> doc = parse(*text);
  if (!doc) return doc.take_err();
  // A file known by its relative path alone is also given the place that path
  // names now, so that a clip whose file is missing still points there once
  // the session is saved in another folder.
  std::error_code fe;
  const fs::path parent = fs::path(path).parent_path();
  const fs::path folder = fs::absolute(parent.empty() ? fs::path(".") : parent, fe);
  if (!fe)
    for (auto& [id, f] : doc->files)
      if (f.absolute.empty() && !f.relative.empty())
        f.absolute = (folder / f.relative).lexically_normal().string();
  // Entries naming one file share its decoded sound.
  std::map<std::string, std::shared_ptr<audio::Buffer>> decoded;
  Loader loader = [&](const FileEntry& f) -> std::shared_ptr<audio::Buffer> {
    std::string found;
    for (const std::string& c : candidates(f, path))
      if (fileio::is_regular(c)) {
        found = c;
        break;
      }
    if (found.empty()) return nullptr;
    std::error_code ec;
    const fs::path key = fs::canonical(found, ec);
    auto [it, fresh] = decoded.try_emplace(ec ? found : key.string());
    if (fresh) {
      // Headerless samples as the session describes them; a file that decodes on its own is read so.
      const std::string ext = text::lower(fs::path(found).extension().string());
      const bool raw_first = f.raw && f.raw->complete() && (ext == ".pcm" || ext == ".raw");
      Result<audio::Buffer> b = raw_first ? load_raw(found, *f.raw) : audio::load_buffer(found);
      if (!b && !raw_first && f.raw && f.raw->complete()) b = load_raw(found, *f.raw);
      if (b) it->second = std::make_shared<audio::Buffer>(std::move(*b));
    }
    return it->second;
  };
  Opened o = build(*doc, fallback_rate ? fallback_rate : 44100, loader);
  o.project.path = path;
  o.mark = mark_of(*text);
  if (written_by_us(o.mark)) o.project.own_file = o.mark;
  return o;
}

}  // namespace session
