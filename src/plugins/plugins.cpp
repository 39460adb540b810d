/*
 * Gathers the program's own units, LV2 units and the VST files found on disk into one kind of list
 * entry, and runs whichever entry is picked. Units come from `g_added`, the built-in set and the
 * last LV2 listing, while `bundles` walks the VST folders. `link_vst3` then ties VST3 entries to
 * units by index, so it has to run on the finished list. `params` and `process_props` resolve an
 * entry through `working_entry`, then go to the host process or, for the program's own units, to
 * `catalog` here. Components and saved unit states are shared between threads, each behind its own
 * mutex.
 */
#include "plugins/plugins.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include <plist/plist.h>
#include <utf8proc.h>

#include "base/paths.h"
#include "base/text.h"
#include "base/fileio.h"
#include "platform/paths.h"
#include "base/i18n.h"
#include "plugins/plugin_host.h"

namespace fs = std::filesystem;

namespace plugins {

namespace {

// Guards `g_added` and `g_scanned`, and is held just long enough to copy or change them. Building
// the built-in list, scanning for LV2 and making a unit all happen with it released: it is not
// recursive, so a call back into `add_component` from there would otherwise lock up.
std::mutex g_comp_mu;
std::vector<Component> g_added;    // added by the program
std::vector<Component> g_scanned;  // LV2 units found by the last listing

// Folds the case of `s` alone, so `pre` has to be given in lower case: "WaveShell" matches
// "waveshell", but a `pre` with a capital matches nothing.
bool iequal_prefix(std::string_view s, std::string_view pre) {
  if (s.size() < pre.size()) return false;
  for (size_t i = 0; i < pre.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != pre[i]) return false;
  return true;
}
bool iequal_suffix(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && iequal_prefix(s.substr(s.size() - suf.size()), suf);
}

// "Vendor: Name" split at the first ": ".
std::pair<std::string, std::string> split_name(const std::string& full) {
  // The space belongs to the separator, so "A:B" is not split and lands under "Other". Later
  // separators stay in the name: "Acme: EQ: Wide" gives "Acme" and "EQ: Wide".
  auto at = full.find(": ");
  if (at == std::string::npos) return {"Other", std::string(text::trim(full))};
  return {std::string(text::trim(full.substr(0, at))), std::string(text::trim(full.substr(at + 2)))};
}

// The program's own units are always there, whatever a scan is doing.
std::vector<Component> all_components() {
  std::vector<Component> all;
  {
    std::lock_guard lk(g_comp_mu);
    all = g_added;
  }
  auto own = builtin::components();
  all.insert(all.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  // The lock is taken a second time instead of being held across `builtin::components`. The order
  // added, built-in, scanned matters to `open`, which takes the first component with the wanted
  // id.
  std::lock_guard lk(g_comp_mu);
  all.insert(all.end(), g_scanned.begin(), g_scanned.end());
  return all;
}

// ------------------------------------------------------------ Info.plist

struct PlistInfo {
  // Each field stays empty when its key is missing or is not a string, which `bundle_entry` takes
  // as a reason to use its fallbacks.
  std::optional<std::string> id, name, exec;
};

std::optional<std::string> dict_text(plist_t dict, const char* key) {
  plist_t v = plist_dict_get_item(dict, key);
  if (!v || plist_get_node_type(v) != PLIST_STRING) return std::nullopt;
  char* s = nullptr;
  // The library hands over an allocated copy here, which has to be released with `free` once the
  // text has been converted. The node `v` still belongs to the dictionary and must not be freed.
  plist_get_string_val(v, &s);
  if (!s) return std::nullopt;
  std::string out = text::utf8_lossy(s, text::Lossy::PerSequence);
  free(s);
  return out;
}

// Gives empty fields instead of an error when the file is unreadable, empty or malformed, so a
// bundle without a usable Info.plist is still listed under its file name.
PlistInfo read_plist(const fs::path& file) {
  PlistInfo info;
  auto bytes = fileio::read_capped(file.string(), 4u << 20);
  if (!bytes || bytes->empty()) return info;
  plist_t root = nullptr;
  const auto* data = reinterpret_cast<const char*>(bytes->data());
  // The length test comes first because the view reads six bytes from the buffer. What lacks the
  // binary signature is parsed as XML.
  if (bytes->size() >= 8 && std::string_view(data, 6) == "bplist")
    plist_from_bin(data, uint32_t(bytes->size()), &root);
  else
    plist_from_xml(data, uint32_t(bytes->size()), &root);
  if (!root) return info;
  if (plist_get_node_type(root) == PLIST_DICT) {
    info.id = dict_text(root, "CFBundleIdentifier");
    info.name = dict_text(root, "CFBundleName");
    info.exec = dict_text(root, "CFBundleExecutable");
  }
  // Frees the whole tree, the nodes read by `dict_text` included; `info` holds copies of their
  // text by then.
  plist_free(root);
  return info;
}

// Directory order is unspecified, so sorting is what keeps listings the same from one run to the
// next. A folder that cannot be opened gives an empty list, and an error on the way keeps the
// entries found so far.
std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A macOS-style bundle folder: name, vendor and executable from its Info.plist.
PluginInfo bundle_entry(const fs::path& path, PluginKind kind) {
  PluginInfo e;
  e.kind = kind;
  e.name = paths::stem(path.string());
  e.bundle = path.string();
  PlistInfo pl = read_plist(path / "Contents" / "Info.plist");
  std::string vendor = pl.id ? vendor_from_id(*pl.id) : "";
  // A name of blanks counts as none, and the file stem set above stays.
  if (pl.name) {
    auto t = text::trim(*pl.name);
    if (!t.empty()) e.name = std::string(t);
  }
  if (kind == PluginKind::Vst2) {
    fs::path macos = path / "Contents" / "MacOS";
    if (pl.exec && !pl.exec->empty() && pl.exec->find('/') == std::string::npos && is_file(macos / *pl.exec)) {
      e.exec = (macos / *pl.exec).string();
    } else {
      std::error_code ec;
      fs::directory_iterator it(macos, ec), end;
      for (; !ec && it != end; it.increment(ec))
        if (is_file(it->path())) {
          e.exec = it->path().string();
          break;
        }
    }
    // A Linux VST 2 is a shared library: the file is its own executable.
    if (!e.exec && is_file(path)) e.exec = fs::absolute(path).string();
  }
  // Reached without a vendor when the identifier is missing or when `vendor_from_id` finds an
  // empty part in it.
  if (vendor.empty()) vendor = iequal_prefix(e.name, "waveshell") ? "Waves" : "Other";
  e.vendor = vendor;
  return e;
}

// Splits at colons and skips empty pieces: "/a::/b" gives "/a" and "/b". The loop runs while `a <=
// s.size()` so that the last piece, which has no colon after it, is taken too.
std::vector<fs::path> split_path_var(const char* v) {
  std::vector<fs::path> out;
  if (!v) return out;
  std::string s = v;
  size_t a = 0;
  while (a <= s.size()) {
    size_t b = s.find(':', a);
    if (b == std::string::npos) b = s.size();
    if (b > a) out.emplace_back(s.substr(a, b - a));
    a = b + 1;
  }
  return out;
}

// User roots only under a home that is known: never paths relative to the working folder.
std::optional<fs::path> home_dir() { return platform::paths::home_folder(); }

// Calls `f(cp, bytes)` for each character of `s` in turn; a byte that is not
// UTF-8 comes alone with cp -1.
template <typename F>
void each_char(std::string_view s, F f) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t n = s.size();
  while (n) {
    utf8proc_int32_t cp;
    auto k = utf8proc_iterate(p, utf8proc_ssize_t(n), &cp);
    // An invalid sequence advances by one byte, so the loop makes progress on any input and picks
    // up again at the next valid character.
    const size_t len = k <= 0 ? 1 : size_t(k);
    f(k <= 0 ? -1 : cp, std::string_view(reinterpret_cast<const char*>(p), len));
    p += len, n -= len;
  }
}

// Shared libraries in a folder and one folder down, sorted by path.
void collect_so(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  for (auto& p : sorted_entries(dir)) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      // The depth test bounds the recursion at one level, which also stops a folder linking back
      // to itself from being followed endlessly.
      if (depth == 0) collect_so(p, 1, out);
    } else if (lower(p.extension().string()) == ".so" && is_file(p)) {
      out.push_back(p);
    }
  }
}

}  // namespace

// Works per character, not per byte, so accented and non-Latin names fold as well. The result may
// differ from `s` in byte length, so offsets into one do not carry over to the other.
std::string lower(std::string_view s) {
  std::string out;
  each_char(s, [&](utf8proc_int32_t cp, std::string_view bytes) {
    if (cp < 0) {
      out += char(std::tolower(static_cast<unsigned char>(bytes[0])));
      return;
    }
    utf8proc_uint8_t buf[4];
    auto w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<char*>(buf), size_t(w));
  });
  return out;
}

float reset_value(const Param& q) {
  // A bound that is not a number bounds nothing; a reversed pair is put in order.
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Putting the pair in order is required, since `std::clamp` is undefined when the lower bound
  // exceeds the upper. Bounds 1 and 0 with default 2 become 0 to 1 and give 1.
  float lo = std::isnan(q.min) ? -inf : q.min, hi = std::isnan(q.max) ? inf : q.max;
  if (lo > hi) std::swap(lo, hi);
  // Without a usable default the lower bound is preferred, then the upper, then 0. With no minimum
  // and a maximum of 1, `lo` is minus infinity and the result is 1.
  if (std::isnan(q.default_)) return std::isfinite(lo) ? lo : std::isfinite(hi) ? hi : 0.0f;
  return std::clamp(q.default_, lo, hi);
}

// Built-in and LV2 units share one kind, so the manufacturer in the description tells them apart.
const char* format_label(const PluginInfo& p) {
  switch (p.kind) {
    case PluginKind::Unit: return p.desc && p.desc->manufacturer == kBuiltinMaker ? "Built-in" : "LV2";
    case PluginKind::Vst2: return "VST";
    case PluginKind::Vst3: return "VST3";
    default: return "";
  }
}

// A crash mark takes precedence over what the files or the link would say: a VST3 entry that has
// its LV2 version still shows the crash.
Status status(const PluginInfo& p) {
  switch (p.kind) {
    case PluginKind::Unit: return p.crashed ? Status{"Crashed last time", false} : Status{"Ready", p.desc.has_value()};
    case PluginKind::Vst2:
      if (p.crashed) return {"Crashed last time", false};
      return p.exec ? Status{"Ready", true} : Status{"Bundle not readable", false};
    case PluginKind::Vst3:
      if (p.crashed) return {"Crashed last time", false};
      return p.unit_match ? Status{"Runs through its LV2 version", true}
                        : Status{"No LV2 version installed", false};
    default: return {"", false};
  }
}

void add_component(Component c) {
  std::lock_guard lk(g_comp_mu);
  g_added.push_back(std::move(c));
}
// Touches the added components alone; built-in and scanned units with the same manufacturer stay.
void remove_components(uint32_t manufacturer) {
  std::lock_guard lk(g_comp_mu);
  std::erase_if(g_added, [&](const Component& c) { return c.desc.manufacturer == manufacturer; });
}

// Reduces a name to its letters and digits in lower case, for comparison and not for display:
// "Pro-Q 3" becomes "proq3". Spaces, punctuation, combining marks and invalid bytes drop out, so
// the result can be empty, which `link_vst3` has to allow for.
std::string normalise(const std::string& s) {
  std::string kept;
  each_char(s, [&](utf8proc_int32_t cp, std::string_view bytes) {
    if (cp < 0) return;
    auto cat = utf8proc_category(cp);
    // Relies on utf8proc numbering its letter categories, and likewise its number categories, in
    // one unbroken run each.
    bool keep = (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
                (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
    if (keep) kept += bytes;
  });
  return lower(kept);
}

// Takes the second part of a reverse-domain identifier, or the whole text when it has no dot, and
// strips common trimmings: "com.getacme.eq" and "com.acmeaudio.eq" both give "Acme". An empty
// second part, as in "com.", gives an empty string.
std::string vendor_from_id(const std::string& id) {
  std::vector<std::string> items;
  size_t a = 0;
  while (true) {
    size_t b = id.find('.', a);
    items.push_back(id.substr(a, b == std::string::npos ? std::string::npos : b - a));
    if (b == std::string::npos) break;
    a = b + 1;
  }
  std::string part = items.size() == 1 ? items[0] : items[1];
  // Both length limits leave at least three characters of the name. The order counts: "getaudio"
  // first becomes "audio", which is then too short to lose its ending.
  if (part.size() >= 6 && iequal_prefix(part, "get")) part = part.substr(3);
  if (part.size() >= 8 && iequal_suffix(part, "audio")) part.resize(part.size() - 5);
  if (part.empty()) return part;
  // First character upper case (a whole UTF-8 character), the rest unchanged.
  utf8proc_int32_t cp;
  auto k = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(part.data()), utf8proc_ssize_t(part.size()), &cp);
  if (k <= 0) return part;
  utf8proc_uint8_t buf[4];
  auto w = utf8proc_encode_char(utf8proc_toupper(cp), buf);
  return std::string(reinterpret_cast<char*>(buf), size_t(w)) + part.substr(size_t(k));
}

std::vector<PluginInfo> bundles() {
  std::vector<PluginInfo> out;
  auto home = home_dir();
  // VST 2 libraries.
  std::vector<fs::path> vst_dirs = split_path_var(std::getenv("VST_PATH"));
  // Tests whether the variable is set, not whether it named a folder: one that is set but empty
  // switches the default folders off.
  if (!std::getenv("VST_PATH")) {
    for (const char* lib : {"/usr/lib", "/usr/local/lib"})
      for (const char* sub : {"vst", "lxvst"}) vst_dirs.push_back(fs::path(lib) / sub);
    if (home)
      for (const char* sub : {".vst", ".lxvst"}) vst_dirs.push_back(*home / sub);
  }
  for (auto& dir : vst_dirs) {
    std::vector<fs::path> found;
    collect_so(dir, 0, found);
    for (auto& p : found) {
      PluginInfo e;
      e.kind = PluginKind::Vst2;
      e.name = paths::stem(p.string());
      e.vendor = iequal_prefix(e.name, "waveshell") ? "Waves" : "Other";
      // Made absolute because VST_PATH may hold relative folders, whose meaning would change with
      // the working folder.
      e.bundle = fs::absolute(p).string();
      e.exec = e.bundle;
      out.push_back(std::move(e));
    }
  }
  // VST3 bundles.
  std::vector<fs::path> vst3_dirs = split_path_var(std::getenv("VST3_PATH"));
  if (!std::getenv("VST3_PATH")) {
    for (const char* lib : {"/usr/lib", "/usr/local/lib"}) vst3_dirs.push_back(fs::path(lib) / "vst3");
    if (home) vst3_dirs.push_back(*home / ".vst3");
  }
  for (auto& dir : vst3_dirs)
    for (auto& p : sorted_entries(dir))
      if (lower(p.extension().string()) == ".vst3") out.push_back(bundle_entry(p, PluginKind::Vst3));
  return out;
}

// Stores positions in `list`, so sorting, inserting or erasing entries afterwards makes the links
// point at the wrong unit; run it again after such a change. The first unit that fits wins, even
// if a later one fits better.
void link_vst3(std::vector<PluginInfo>& list) {
  struct Au {
    size_t i;
    std::string name, vendor;
  };
  // Names are normalised once per unit here instead of once for every pair compared below.
  std::vector<Au> units;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].kind == PluginKind::Unit) units.push_back({i, normalise(list[i].name), normalise(list[i].vendor)});
  for (auto& e : list) {
    if (e.kind != PluginKind::Vst3) continue;
    // Clears the link of an earlier run, so an entry whose unit has gone does not keep a stale
    // index.
    e.unit_match.reset();
    const std::string n = normalise(e.name), v = normalise(e.vendor);
    // A name of symbols only names nothing: every unit would contain it.
    if (n.empty()) continue;
    for (auto& a : units) {
      // Equal names set this too, so the vendor decides only where the unit's name is the shorter
      // one. A VST3 "Reverb" matches the unit "Acme Reverb" whatever its vendor, but a VST3
      // "Reverb Pro" matches the unit "Reverb" only if the vendors fit as well.
      const bool a_has_n = a.name.find(n) != std::string::npos;
      const bool name_ok = a.name == n || a_has_n || (!a.name.empty() && n.find(a.name) != std::string::npos);
      const bool vendor_ok = v.empty() || a.vendor.find(v) != std::string::npos ||
                             v.find(a.vendor) != std::string::npos || a_has_n;
      if (name_ok && vendor_ok) {
        e.unit_match = a.i;
        break;
      }
    }
  }
}

namespace {

std::vector<PluginInfo> unit_infos(const std::vector<Component>& comps) {
  std::vector<PluginInfo> out;
  for (auto& c : comps) {
    auto [vendor, name] = split_name(c.name);
    // A component called "Acme: " has nothing to show after the split and is left out of the list.
    if (name.empty()) continue;
    PluginInfo e;
    e.kind = PluginKind::Unit;
    e.name = name;
    e.vendor = vendor;
    e.desc = c.desc;
    out.push_back(std::move(e));
  }
  // Sorts by vendor, then name, ignoring case. Being stable, it keeps units that tie in the order
  // of their sources.
  std::stable_sort(out.begin(), out.end(), [](const PluginInfo& a, const PluginInfo& b) {
    auto va = lower(a.vendor), vb = lower(b.vendor);
    if (va != vb) return va < vb;
    return lower(a.name) < lower(b.name);
  });
  return out;
}

}  // namespace

// Needs no LV2 scan and leaves out the results of the last one, unlike `catalog::list`.
std::vector<PluginInfo> builtin_list() {
  std::vector<Component> comps;
  {
    std::lock_guard lk(g_comp_mu);
    comps = g_added;
  }
  auto own = builtin::components();
  comps.insert(comps.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  return unit_infos(comps);
}

namespace catalog {

std::vector<PluginInfo> list() { return list({}, nullptr); }

std::vector<PluginInfo> list(const ScanOptions& opt, std::vector<ScanFailure>* failed) {
  // The scan runs before the lock is taken and its result replaces the old one in a single step,
  // so an `open` on another thread meanwhile sees the previous listing in full.
  auto lv = lv2::components(opt, failed);
  {
    std::lock_guard lk(g_comp_mu);
    g_scanned = std::move(lv);
  }
  return unit_infos(all_components());
}

Result<std::unique_ptr<Effect>> open(const UnitId& d) {
  auto comps = all_components();
  // Never a scan here: this runs on the interface thread, and a unit found by no
  // listing yet is not one the user could have picked.
  auto it = std::find_if(comps.begin(), comps.end(), [&](const Component& c) { return c.desc == d; });
  if (it == comps.end()) return err(i18n::tr("The plugin is no longer installed"));
  return it->make();
}

Result<std::unique_ptr<Effect>> open_live(const UnitId& d) {
  // A plug-in's live instance runs in its host (`host::Live`), never here.
  if (d.manufacturer == kLv2Maker) return err(i18n::tr("Unknown plugin"));
  // Sets the unit up as `host::Live` does for a hosted one: 44,100 Hz, two channels and runs of at
  // most 4096 frames.
  auto u = open(d);
  if (!u) return u;
  (void)(*u)->set_format(44100, 2);
  (*u)->set_max_frames(4096);
  (void)(*u)->initialize();
  return u;
}

Result<std::vector<Param>> params(Effect& u) {
  std::vector<Param> out;
  auto infos = u.param_list();
  // The limit of 64 counts the entries looked at, not those kept, so read-only ones use it up too.
  for (size_t i = 0; i < infos.size() && i < 64; ++i) {
    const auto& pi = infos[i];
    // Written as a negated comparison so that a bound that is not a number is rejected along with
    // empty and reversed ranges. The `std::clamp` below depends on it.
    if (!pi.writable || !(pi.min < pi.max)) continue;
    Param p;
    p.id = pi.id;
    p.name = pi.name.empty() ? fmt::format("{} {}", i18n::tr("Parameter"), pi.id) : pi.name;
    p.min = pi.min;
    p.max = pi.max;
    p.value = std::clamp(u.get_param(pi.id).value_or(pi.default_), pi.min, pi.max);
    // Passed on as the unit gave it, possibly outside the range; `reset_value` brings such a
    // default within bounds.
    p.default_ = pi.default_;
    p.unit = pi.unit;
    out.push_back(std::move(p));
  }
  return out;
}

// Reads from a new instance that ends on return, so the values are the unit's starting ones, not
// those of an instance in use elsewhere.
Result<std::vector<Param>> params(const UnitId& d) {
  auto u = open(d);
  if (!u) return u.take_err();
  return params(**u);
}

Result<audio::Buffer> process(Effect& u, const UnitId& d, const std::vector<Param>& params, const Props& props,
                              const audio::Buffer& buf) {
  // At most eight channels at a time: a sound with more goes through in groups,
  // the unit stopped and started again between them (as between the channels
  // of a unit that has one instance for all of them).
  const size_t n = buf.channels();
  // A sound without channels still makes one pass and comes back as a single channel.
  const size_t all = std::max<size_t>(n, 1);
  const size_t L = buf.len();
  // Fetched once and held to the end, so every group gets the same state even if `set_unit_state`
  // replaces it during the render.
  const std::shared_ptr<const UnitState> state = unit_state(d);
  audio::Buffer res;
  res.rate = buf.rate;
  res.chans.assign(all, audio::Plane(L, 0.f));
  uint32_t most = kMaxChannels;
  for (size_t first = 0; first < all;) {
    Stream s(u);
    if (::Status st = s.start(buf.rate, uint32_t(std::min<size_t>(most, all - first)), L, params, props, state.get());
        !st)
      return first ? refused_again(first, st.error()) : st.take_err();
    const uint32_t c = s.channels();
    // Later groups ask for no more than the unit accepted. With six channels and a unit that takes
    // two, the first pass asks for six and gets two, and the next two ask for two each. The
    // indexing into `res.chans` needs `c` to be no larger than what was asked for.
    most = c;
    // A channel shorter than the first is read through a padded copy.
    std::vector<audio::Plane> padded;
    // Room for the whole group up front: growing the vector would move planes whose data pointers
    // are already in `ip`.
    padded.reserve(c);
    std::vector<const float*> ip(c, nullptr);
    for (uint32_t k = 0; k < c && first + k < n; ++k) {
      const audio::Plane& ch = buf.chans[first + k];
      if (ch.size() >= L) {
        ip[k] = ch.data();
      } else {
        padded.emplace_back(ch);
        padded.back().resize(L, 0.f);
        ip[k] = padded.back().data();
      }
    }
    std::vector<float*> op(c);
    for (uint32_t k = 0; k < c; ++k) op[k] = res.chans[first + k].data();
    // No channels at all: the unit hears silence.
    auto made = s.feed(n ? ip.data() : nullptr, L, op.data());
    if (!made) return made.take_err();
    // Moves the outputs past what the first feed wrote; silence as long as the latency then pushes
    // out the end of the sound. With 1000 frames and a latency of 64, a first feed that yields 936
    // leaves room for exactly the 64 still held back.
    for (uint32_t k = 0; k < c; ++k) op[k] += *made;
    auto rest = s.feed(nullptr, s.latency(), op.data());
    if (!rest) return rest.take_err();
    first += c;
  }
  return res;
}

Result<audio::Buffer> process(const UnitId& d, const std::vector<Param>& params, const Props& props,
                              const audio::Buffer& buf) {
  auto u = open(d);
  if (!u) return u.take_err();
  return process(**u, d, params, props, buf);
}

}  // namespace catalog

// ---------------------------------------------------------------- dispatch

namespace {
std::mutex g_state_mu;
std::vector<std::pair<UnitId, std::shared_ptr<const UnitState>>> g_states;
}  // namespace

// Replaces the state for this id, or forgets it when `s` is empty, so an id has at most one entry.
// A render that already holds the old state keeps it alive through its shared pointer.
void set_unit_state(const UnitId& d, std::optional<UnitState> s) {
  std::lock_guard lk(g_state_mu);
  std::erase_if(g_states, [&](auto& e) { return e.first == d; });
  if (s) g_states.emplace_back(d, std::make_shared<const UnitState>(std::move(*s)));
}

// Null when nothing was set for this unit.
std::shared_ptr<const UnitState> unit_state(const UnitId& d) {
  std::lock_guard lk(g_state_mu);
  for (auto& e : g_states)
    if (e.first == d) return e.second;
  return nullptr;
}

namespace {

// The entry that does the work: a VST3 entry runs through the unit it was linked to.
// A parameter list is asked for before anything runs, so its text says what follows.
Result<const PluginInfo*> working_entry(const std::vector<PluginInfo>& list, size_t index, bool listing) {
  if (index >= list.size()) return err(i18n::tr("Unknown plugin"));
  const PluginInfo* e = &list[index];
  if (e->kind == PluginKind::Vst3) {
    // The range check catches a link left over from a longer list; it cannot notice one that
    // points at a different entry after a reordering.
    if (!e->unit_match || *e->unit_match >= list.size())
      return err(i18n::tr(listing ? "This VST3 plugin has no LV2 version installed, so Quillon cannot run it yet."
                                  : "This VST3 plugin has no LV2 version installed."));
    e = &list[*e->unit_match];
  }
  // Either mark blocks the run: the VST3 entry's own or that of the unit doing its work. The
  // pointer returned leads into `list`, which must stay unchanged while it is used.
  if (list[index].crashed || e->crashed)
    return err(i18n::tr("This plugin crashed Quillon the last time it ran. Enable it again in Manage Plugins."));
  return e;
}

}  // namespace

Result<std::vector<Param>> params(const std::vector<PluginInfo>& list, size_t index, uint32_t rate) {
  Result<const PluginInfo*> w = working_entry(list, index, true);
  if (!w.ok()) return w.take_err();
  const PluginInfo* e = *w;
  if (e->kind == PluginKind::Vst2 && !e->exec) return err(i18n::tr("Plugin bundle not readable"));
  if (host::hosted(*e)) return host::params(*e, rate);
  // Stays in scope until the return, so it covers both making the unit and reading its parameters.
  // Hosted entries have left by now, and `rate` matters to them alone.
  CrashGuard guard(crash_key(*e));
  if (!e->desc) return err(i18n::tr("Missing plugin description"));
  return catalog::params(*e->desc);
}

Result<audio::Buffer> process_props(const std::vector<PluginInfo>& list, size_t index,
                                    const std::vector<Param>& params, const Props& props,
                                    const audio::Buffer& buf) {
  Result<const PluginInfo*> w = working_entry(list, index, false);
  if (!w.ok()) return w.take_err();
  const PluginInfo* e = *w;
  if (e->kind == PluginKind::Vst2 && !e->exec) return err(i18n::tr("Plugin bundle not readable"));
  // Third-party code runs in the host process; the program's own units here.
  if (host::hosted(*e)) {
    // Held in a local for the whole render, because `host::render` gets just the bare pointer. An
    // entry without a description has no id to look a state up by.
    std::shared_ptr<const UnitState> state = e->desc ? unit_state(*e->desc) : nullptr;
    PluginInfo shown = *e;
    // A VST3 entry is rendered by its LV2 unit, so the copy carries the name of the entry that was
    // picked.
    shown.name = list[index].name;
    return host::render(shown, params, props, state.get(), buf);
  }
  CrashGuard guard(crash_key(*e));
  if (!e->desc) return err(i18n::tr("Missing plugin description"));
  auto r = catalog::process(*e->desc, params, props, buf);
  // Any failure on a mono sound is tried again in stereo, for units that do not take a single
  // channel. If that fails as well, the second error is the one reported.
  if (!r && buf.channels() == 1) {
    auto two = catalog::process(*e->desc, params, props, buf.conform(2, buf.rate));
    if (!two) return two;
    audio::Buffer mono;
    mono.rate = two->rate;
    mono.chans.resize(1);
    const auto& a = two->chans[0];
    const auto& b = two->chans[1];
    mono.chans[0].resize(a.size());
    // Averaging keeps the level: 0.4 and 0.2 give 0.3, and equal sides come back unchanged. Both
    // planes have the same length because `catalog::process` sizes every output channel alike.
    for (size_t i = 0; i < a.size(); ++i) mono.chans[0][i] = 0.5f * (a[i] + b[i]);
    return mono;
  }
  return r;
}

}  // namespace plugins
