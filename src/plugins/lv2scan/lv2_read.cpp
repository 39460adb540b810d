/*
 * Reads LV2 bundles through lilv, checking the type and size of their files before lilv parses
 * them. load_checked runs check_bundle on the folder, loads the bundle into a fresh World, then
 * checks the data files each plug-in names; only after that may names, ports and ranges be asked
 * for, since such queries make lilv read those files. scan_bundle builds on it to list the
 * plug-ins of one share of the bundle, using ports_of to sort ports and param_infos to exercise
 * the control inputs.
 */
#include "plugins/lv2scan/lv2_read.h"

#include <lv2/core/lv2.h>
#include <lv2/units/units.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/i18n.h"
#include "base/text.h"

namespace plugins::lv2 {

namespace {

// Looks only at the first unit the port gives, and only when it is a URI from the table; a port
// with no unit, or one described in another way, gets an empty label.
std::string unit_label(World& W, const LilvPort* port, const LilvPlugin* pl) {
  Node prop(W.uri(LV2_UNITS__unit));
  LilvNodes* us = lilv_port_get_value(pl, port, prop);
  std::string out;
  if (us && lilv_nodes_size(us) > 0) {
    const LilvNode* u = lilv_nodes_get_first(us);
    if (lilv_node_is_uri(u)) {
      std::string s = lilv_node_as_uri(u);
      static const std::pair<const char*, const char*> table[] = {
          {LV2_UNITS__db, "dB"},        {LV2_UNITS__hz, "Hz"},       {LV2_UNITS__ms, "ms"},
          {LV2_UNITS__s, "s"},          {LV2_UNITS__pc, "%"},        {LV2_UNITS__semitone12TET, "semitones"},
          {LV2_UNITS__cent, "cents"},   {LV2_UNITS__oct, "oct"},     {LV2_UNITS__bpm, "BPM"},
          {LV2_UNITS__degree, "°"},     {LV2_UNITS__khz, "kHz"},     {LV2_UNITS__frame, "frames"}};
      for (auto& [k, v] : table)
        if (s == k) out = v;
    }
  }
  lilv_nodes_free(us);
  return out;
}

// Largest manifest or data file handed to lilv.
constexpr uint64_t kMaxDataBytes = 8u << 20;

::Status check_data_file(const std::string& path, const std::string& shown) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errf("{}: {}", shown, i18n::tr("missing"));
  // Tested before the size, because a pipe or device can report a size of 0 and would pass the
  // limit. stat follows symbolic links, so both tests apply to the link's target.
  if (!S_ISREG(st.st_mode)) return errf("{}: {}", shown, i18n::tr("not a regular file"));
  if (uint64_t(st.st_size) > kMaxDataBytes) return errf("{}: {}", shown, i18n::tr("too large"));
  return {};
}

// Every data file the manifest names for the plug-ins of this bundle, checked
// before lilv reads any of them. `bytes` receives the size of the plug-in's own
// files (the manifest, which they all share, left out).
::Status check_data_uris(const LilvPlugin* pl, uint64_t* bytes = nullptr) {
  const LilvNodes* uris = lilv_plugin_get_data_uris(pl);
  LILV_FOREACH(nodes, it, uris) {
    const LilvNode* n = lilv_nodes_get(uris, it);
    if (!lilv_node_is_uri(n)) return err(i18n::tr("A data file is not a file"));
    // lilv allocates this path, so it is copied and released with lilv_free; the URI list itself
    // belongs to the plug-in and is not freed.
    char* path = lilv_file_uri_parse(lilv_node_as_uri(n), nullptr);
    if (!path) return err(i18n::tr("A data file is not a file"));
    std::string p = path;
    lilv_free(path);
    const size_t slash = p.rfind('/');
    const std::string shown = slash == std::string::npos ? p : p.substr(slash + 1);
    QTRY(check_data_file(p, shown));
    struct stat st {};
    // Adds to the caller's count without resetting it, so the caller starts from 0.
    if (bytes && shown != "manifest.ttl" && ::stat(p.c_str(), &st) == 0) *bytes += uint64_t(st.st_size);
  }
  return {};
}

}  // namespace

// Puts each port index in exactly one list, in ascending order. Control outputs and ports of other
// types, such as events, land in `other`.
PortSet ports_of(World& W, const LilvPlugin* pl) {
  PortSet s;
  Node audio(W.uri(LV2_CORE__AudioPort)), control(W.uri(LV2_CORE__ControlPort)), input(W.uri(LV2_CORE__InputPort)),
      output(W.uri(LV2_CORE__OutputPort)), side(W.uri(LV2_CORE_PREFIX "isSideChain"));
  uint32_t n = lilv_plugin_get_num_ports(pl);
  for (uint32_t i = 0; i < n; ++i) {
    const LilvPort* p = lilv_plugin_get_port_by_index(pl, i);
    bool in = lilv_port_is_a(pl, p, input), out = lilv_port_is_a(pl, p, output);
    if (lilv_port_is_a(pl, p, audio) && in)
      (lilv_port_has_property(pl, p, side) ? s.side_in : s.audio_in).push_back(i);
    else if (lilv_port_is_a(pl, p, audio) && out)
      s.audio_out.push_back(i);
    else if (lilv_port_is_a(pl, p, control) && in)
      s.control_in.push_back(i);
    else
      s.other.push_back(i);
  }
  // A key input is one only beside the inputs it keys.
  if (s.audio_in.empty()) std::swap(s.audio_in, s.side_in);
  if (lilv_plugin_has_latency(pl)) s.latency = lilv_plugin_get_latency_port_index(pl);
  return s;
}

std::vector<ParamInfo> param_infos(World& W, const LilvPlugin* pl, const PortSet& ps, double rate) {
  std::vector<ParamInfo> out;
  Node sr(W.uri(LV2_CORE__sampleRate));
  for (uint32_t i : ps.control_in) {
    const LilvPort* p = lilv_plugin_get_port_by_index(pl, i);
    ParamInfo info;
    info.id = i;
    LilvNode* nm = lilv_port_get_name(pl, p);
    if (nm) info.name = std::string(text::trim(lilv_node_as_string(nm)));
    lilv_node_free(nm);
    LilvNode *def = nullptr, *lo = nullptr, *hi = nullptr;
    lilv_port_get_range(pl, p, &def, &lo, &hi);
    // Ports with the sampleRate property state their range as multiples of the rate: a maximum of
    // 0.5 at 48000 becomes 24000.
    float scale = lilv_port_has_property(pl, p, sr) ? float(rate) : 1.f;
    info.min = lo ? lilv_node_as_float(lo) * scale : 0.f;
    info.max = hi ? lilv_node_as_float(hi) * scale : 1.f;
    // Uses info.min as the fallback, so the minimum has to be worked out first.
    info.default_ = def ? lilv_node_as_float(def) * scale : info.min;
    lilv_node_free(def), lilv_node_free(lo), lilv_node_free(hi);
    info.unit = unit_label(W, p, pl);
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::shared_ptr<World>> load_checked(const std::string& dir, std::vector<uint64_t>* weights) {
  // Has to precede the load, which makes lilv parse the manifest.
  QTRY(check_bundle(dir));
  auto W = std::make_shared<World>();
  // LV2 bundle URIs end in a slash, so one is added when the folder path lacks it.
  LilvNode* b = lilv_new_file_uri(W->w, nullptr, (dir.ends_with('/') ? dir : dir + "/").c_str());
  if (!b) return err(i18n::tr("The bundle path cannot be read"));
  lilv_world_load_bundle(W->w, b);
  lilv_node_free(b);
  const LilvPlugins* all = lilv_world_get_all_plugins(W->w);
  LILV_FOREACH(plugins, it, all) {
    uint64_t n = 0;
    QTRY(check_data_uris(lilv_plugins_get(all, it), weights ? &n : nullptr));
    // One entry per plug-in in lilv's iteration order; scan_bundle matches weights to plug-ins by
    // that position.
    if (weights) weights->push_back(n);
  }
  return W;
}

::Status check_bundle(const std::string& dir, uint64_t* ttl_bytes) {
  QTRY(check_data_file(dir + "/manifest.ttl", "manifest.ttl"));
  if (ttl_bytes) *ttl_bytes = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return err(i18n::tr("The bundle folder cannot be read"));
  ::Status st;
  size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Counts every directory entry, "." and ".." included, before the .ttl filter. Leaving by
    // break rather than return lets closedir run.
    if (++n > kMaxEntries) {
      st = err(i18n::tr("The bundle holds too many files"));
      break;
    }
    if (name.size() < 4 || name.substr(name.size() - 4) != ".ttl") continue;
    st = check_data_file(dir + "/" + name, name);
    if (!st) break;
    struct stat ts {};
    if (ttl_bytes && ::stat((dir + "/" + name).c_str(), &ts) == 0) *ttl_bytes += uint64_t(ts.st_size);
  }
  ::closedir(d);
  return st;
}

Result<std::vector<Found>> scan_bundle(const std::string& dir, Share share, size_t* all_count) {
  std::vector<uint64_t> weights;
  auto W = load_checked(dir, &weights);
  if (!W) return W.take_err();
  if (all_count) *all_count = weights.size();
  // A plug-in belongs to the share its middle falls in, counted in data bytes
  // (by position when the bundle has no data of its own).
  uint64_t total = 0;
  for (uint64_t w : weights) total += w;
  // A share count of 0 is treated as 1, so the whole bundle falls to share 0.
  const size_t n = std::max<size_t>(share.n, 1);
  uint64_t before = 0;
  size_t i = 0;
  // Reads `before` and `i` by reference, so it must be called before they advance past the
  // plug-in. Weights 100, 300 and 600 split in two give middles 0.05, 0.25 and 0.7, hence shares
  // 0, 0 and 1. The clamp matters when a plug-in without data comes last: weights 100 and 0 put
  // its middle at 1.0, which would otherwise give share 2 of 2.
  auto owner = [&](uint64_t w) {
    const double mid = total ? (double(before) + double(w) / 2) / double(total) : (double(i) + 0.5) / double(weights.size());
    return std::min(n - 1, size_t(mid * double(n)));
  };
  std::vector<Found> out;
  const LilvPlugins* all = lilv_world_get_all_plugins((*W)->w);
  LILV_FOREACH(plugins, it, all) {
    const LilvPlugin* pl = lilv_plugins_get(all, it);
    const uint64_t w = i < weights.size() ? weights[i] : 0;
    const bool mine = owner(w) == share.k;
    // Advances for plug-ins of other shares too, so every share computes the same split and each
    // plug-in has one owner.
    before += w, ++i;
    if (!mine) continue;
    if (!lilv_plugin_verify(pl)) continue;
    PortSet ps = ports_of(**W, pl);
    // Plug-ins lacking audio input or output, such as pure instruments, are left out here, though
    // all_count includes them.
    if (ps.audio_in.empty() || ps.audio_out.empty()) continue;
    Found f;
    f.uri = lilv_node_as_uri(lilv_plugin_get_uri(pl));
    if (LilvNode* n = lilv_plugin_get_name(pl)) {
      f.name = std::string(text::trim(lilv_node_as_string(n)));
      lilv_node_free(n);
    }
    if (LilvNode* a = lilv_plugin_get_author_name(pl)) {
      f.vendor = std::string(text::trim(lilv_node_as_string(a)));
      lilv_node_free(a);
    }
    // The parameters are read here too, so a port that breaks lilv breaks the scan.
    (void)param_infos(**W, pl, ps, 48000);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace plugins::lv2
