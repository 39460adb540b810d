// The settings' text form (the live preview's signature) and setting one
// field by name, both walking the fields in declaration order.
#include <charconv>
#include <span>
#include <type_traits>

#include "fx/model/fx_ui.h"

namespace fx_ui {

namespace {

// Writes a settings record as one line of text and sets a single field from text, with one shared
// field walk for both. each() names the fields of a record; put() recurses through it to build the
// text, and set() recurses through it along a dotted path. set_field() splits the path, changes a
// copy and stores it only when the value parses and valid() accepts the outcome. The names below
// must stand in the order of the variant's alternatives, because kind_name() indexes them with
// v.index().
constexpr const char* kKindNames[FxWin::KINDS] = {
    "Filter", "Graphic", "UnitGraphic", "UnitNBand", "UnitParametric", "Delay",    "Dyn",     "TimePitch",
    "UnitDynamics", "Normalize", "Gain",     "Speed",      "Ai",         "Plugin"};

template <class T, class... U>
constexpr bool one_of = (std::is_same_v<T, U> || ...);

// put() and set() use this to decide whether to walk a type's fields. A new settings type needs an
// entry both here and in each().
template <class T>
constexpr bool is_record =
    one_of<T, NBand, dsp::DelayParams, dsp::DynParams, plugins::Param, PlugRef, kinds::Filter, kinds::Graphic,
           kinds::UnitGraphic, kinds::UnitNBand, kinds::UnitParametric, kinds::Delay, kinds::Dyn, kinds::TimePitch,
           kinds::UnitDynamics, kinds::Normalize, kinds::Gain, kinds::Speed, kinds::Ai, kinds::Plugin>;

// Vectors and fixed arrays are written and indexed by the same code.
template <class T>
struct is_list : std::false_type {};
template <class T>
struct is_list<std::vector<T>> : std::true_type {};
template <class T, size_t N>
struct is_list<std::array<T, N>> : std::true_type {};

// Calls f(name, field) for every field of a record, in declaration order.
template <class T, class F>
void each(T& r, F&& f) {
  using R = std::remove_const_t<T>;
  // T is const when writing and mutable when setting, so the comparison uses the bare type. The
  // strings serve as keys in the text and as path parts in set_field, so renaming one changes
  // both, and a field left out is neither written nor settable.
  if constexpr (std::is_same_v<R, NBand>) {
    f("on", r.on), f("ty", r.ty), f("freq", r.freq), f("width", r.width), f("gain", r.gain);
  } else if constexpr (std::is_same_v<R, dsp::DelayParams>) {
    f("time_ms", r.time_ms), f("speed_hz", r.speed_hz), f("feedback", r.feedback), f("decay", r.decay);
    f("blend", r.blend);
  } else if constexpr (std::is_same_v<R, dsp::DynParams>) {
    f("threshold_db", r.threshold_db), f("ratio", r.ratio), f("attack_ms", r.attack_ms);
    f("release_ms", r.release_ms), f("gain_db", r.gain_db), f("knee_db", r.knee_db);
    f("range_db", r.range_db), f("hold_ms", r.hold_ms);
  } else if constexpr (std::is_same_v<R, plugins::Param>) {
    f("id", r.id), f("name", r.name), f("min", r.min), f("max", r.max), f("value", r.value);
    f("default", r.default_), f("unit", r.unit);
  } else if constexpr (std::is_same_v<R, PlugRef>) {
    f("kind", r.kind), f("vendor", r.vendor), f("name", r.name), f("path", r.path);
  } else if constexpr (std::is_same_v<R, kinds::Filter>) {
    f("kind", r.kind), f("freq", r.freq), f("q", r.q), f("steep", r.steep);
  } else if constexpr (std::is_same_v<R, kinds::Graphic>) {
    f("gains", r.gains), f("band", r.band);
  } else if constexpr (std::is_same_v<R, kinds::UnitGraphic>) {
    f("bands31", r.bands31), f("gains", r.gains);
  } else if constexpr (std::is_same_v<R, kinds::UnitNBand>) {
    f("count", r.count), f("global", r.global), f("bands", r.bands);
  } else if constexpr (std::is_same_v<R, kinds::UnitParametric>) {
    f("freq", r.freq), f("q", r.q), f("gain", r.gain);
  } else if constexpr (std::is_same_v<R, kinds::Delay> || std::is_same_v<R, kinds::Dyn>) {
    f("tab", r.tab), f("p", r.p);
  } else if constexpr (std::is_same_v<R, kinds::TimePitch>) {
    f("stretch", r.stretch), f("semis", r.semis), f("hq", r.hq), f("speech", r.speech);
  } else if constexpr (std::is_same_v<R, kinds::UnitDynamics>) {
    f("kind", r.kind), f("idx", r.idx), f("params", r.params), f("band", r.band), f("details", r.details);
    f("plug", r.plug);
  } else if constexpr (std::is_same_v<R, kinds::Normalize>) {
    f("level_db", r.level_db);
  } else if constexpr (std::is_same_v<R, kinds::Gain>) {
    f("db", r.db);
  } else if constexpr (std::is_same_v<R, kinds::Speed>) {
    f("percent", r.percent);
  } else if constexpr (std::is_same_v<R, kinds::Ai>) {
    f("mode", r.mode), f("amount", r.amount);
  } else if constexpr (std::is_same_v<R, kinds::Plugin>) {
    f("idx", r.idx), f("name", r.name), f("vendor", r.vendor), f("params", r.params), f("plug", r.plug);
  } else {
    // The condition depends on R, so it fires only when an unlisted type is actually passed in.
    static_assert(!sizeof(R), "not a settings record");
  }
}

// ---------------------------------------------------------------- writing

template <class T>
void put(std::string& o, const T& x) {
  // Must come before the number branch: bool counts as an integral type, but std::to_chars doesn't
  // accept it.
  if constexpr (std::is_same_v<T, bool>) {
    o += x ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T> || std::is_integral_v<T>) {
    // The shortest form of a double needs at most 24 characters and a 64-bit integer at most 20,
    // so the conversion always fits and its error code isn't examined.
    char b[48];
    // Floats in the shortest form that reads back exactly.
    auto r = std::to_chars(b, b + sizeof b, x);
    o.append(b, r.ptr);
  } else if constexpr (std::is_same_v<T, dsp::FilterKind>) {
    o += dsp::name(x);
  } else if constexpr (std::is_same_v<T, ai::AiMode>) {
    o += ai::name(x);
  } else if constexpr (std::is_same_v<T, plugins::PluginKind>) {
    put(o, uint8_t(x));
  } else if constexpr (std::is_same_v<T, std::string>) {
    o += '"';
    for (char c : x) {
      // Escaping quotes and backslashes keeps the end of a string unambiguous, so two different
      // settings can't produce the same text through a quote inside a name.
      if (c == '"' || c == '\\') o += '\\';
      o += c;
    }
    o += '"';
  } else if constexpr (is_list<T>::value) {
    o += '[';
    for (size_t i = 0; i < x.size(); ++i) {
      if (i) o += ',';
      put(o, x[i]);
    }
    o += ']';
  } else {
    static_assert(is_record<T>);
    o += '{';
    bool first = true;
    each(x, [&](const char* name, const auto& field) {
      if (!first) o += ',';
      first = false;
      o += name;
      o += '=';
      put(o, field);
    });
    o += '}';
  }
}

// ---------------------------------------------------------------- reading

template <class N>
bool read_num(std::string_view s, N& out) {
  // The whole text must be consumed, so "12x", " 5" and an empty string fail. `out` is written
  // only on success.
  N v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  out = v;
  return true;
}

bool read_bool(std::string_view s, bool& out) {
  if (s == "true" || s == "1" || s == "on") return out = true, true;
  if (s == "false" || s == "0" || s == "off") return out = false, true;
  return false;
}

// An enumeration by its name or its number.
template <class E>
bool read_enum(std::string_view s, E& out, unsigned last, const char* (*name)(E)) {
  // Names are tried before numbers, and `last` bounds both, so no number beyond it becomes an
  // enumeration value. A minus sign fails because n is unsigned.
  for (unsigned i = 0; i <= last; ++i)
    if (s == name(E(i))) return out = E(i), true;
  unsigned n = 0;
  if (!read_num(s, n) || n > last) return false;
  out = E(n);
  return true;
}

// Each level uses up one path part: a list takes it as an index, a record as a field name, and a
// plain value needs the path to be used up. "bands.2.freq" goes through the field bands, then
// element 2, then its freq.
template <class T>
bool set(T& x, std::span<const std::string_view> path, std::string_view val) {
  if constexpr (is_list<T>::value) {
    if (path.empty()) {
      // A whole list of numbers: "1,2.5,-3".
      if constexpr (std::is_same_v<T, std::vector<float>>) {
        // Collected separately so that a bad number leaves the old list alone. The new list may
        // have a different length; empty text gives an empty list, "1,2," gives two numbers, and
        // "1,,2" fails.
        std::vector<float> out;
        while (!val.empty()) {
          size_t comma = val.find(',');
          float f = 0;
          if (!read_num(val.substr(0, comma), f)) return false;
          out.push_back(f);
          val = comma == std::string_view::npos ? std::string_view() : val.substr(comma + 1);
        }
        x = std::move(out);
        return true;
      }
      // Other lists can't be replaced as a whole, only reached through an index.
      return false;
    }
    size_t i = 0;
    // An index must name an existing element; setting never makes a list longer.
    if (!read_num(path[0], i) || i >= x.size()) return false;
    return set(x[i], path.subspan(1), val);
  } else if constexpr (is_record<T>) {
    if (path.empty()) return false;
    bool ok = false;
    // The walk visits every field and can't stop early, but the names within a record differ, so
    // at most one is set. An unknown name leaves ok false.
    each(x, [&](const char* name, auto& field) {
      if (path[0] == name) ok = set(field, path.subspan(1), val);
    });
    return ok;
  } else {
    if (!path.empty()) return false;
    if constexpr (std::is_same_v<T, bool>) return read_bool(val, x);
    else if constexpr (std::is_same_v<T, std::string>) return x = std::string(val), true;
    else if constexpr (std::is_same_v<T, dsp::FilterKind>)
      return read_enum(val, x, unsigned(dsp::FilterKind::HighShelf), dsp::name);
    else if constexpr (std::is_same_v<T, ai::AiMode>)
      return read_enum(val, x, unsigned(ai::AiMode::SpeechEnhance), ai::name);
    else if constexpr (std::is_same_v<T, plugins::PluginKind>) {
      // Read as a number because put() writes it as one; anything above 255 fails to parse.
      uint8_t n = 0;
      if (!read_num(val, n)) return false;
      x = plugins::PluginKind(n);
      return true;
    } else
      return read_num(val, x);
  }
}

// What the editors never produce and processing treats as fatal.
bool valid(const FxWin& w) {
  // set() checks one field without knowing its record. It accepts filter kinds up to HighShelf,
  // for instance, while a Filter record ends at BandStop. A tab above 4 or a row outside kDynUnits
  // would end the program in the processing code.
  if (auto* k = std::get_if<FxWin::Filter>(&w.v)) return k->kind <= dsp::FilterKind::BandStop;
  if (auto* k = std::get_if<FxWin::Delay>(&w.v)) return k->tab <= 4;
  if (auto* k = std::get_if<FxWin::Dyn>(&w.v)) return k->tab <= 4;
  if (auto* k = std::get_if<FxWin::UnitDynamics>(&w.v)) return k->kind < kDynUnits.size();
  return true;
}

}  // namespace

const char* FxWin::kind_name() const { return kKindNames[v.index()]; }

// A gain of -3 dB reads `Gain{db=-3}`. Equal settings give equal text, so comparing two texts
// shows whether a written field changed.
std::string FxWin::text() const {
  std::string o = kind_name();
  std::visit([&](const auto& k) { put(o, k); }, v);
  return o;
}

bool FxWin::set_field(std::string_view name, std::string_view value) {
  std::vector<std::string_view> path;
  // Splits at the dots: "p.1.decay" gives three parts and a name without a dot gives one. An empty
  // name gives a single empty part, which matches no field.
  for (size_t at = 0;;) {
    size_t dot = name.find('.', at);
    path.push_back(name.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // valid() can judge only the finished record, after the field has been written. Working on a
  // copy leaves this object unchanged when either step fails.
  FxWin copy = *this;
  bool ok = std::visit([&](auto& k) { return set(k, std::span<const std::string_view>(path), value); }, copy.v);
  if (!ok || !valid(copy)) return false;
  *this = std::move(copy);
  return true;
}

}  // namespace fx_ui
