// LV2 effects through lilv: one world per listing, kept alive by its units.
#include <lilv/lilv.h>
#include <lv2/instance-access/instance-access.h>
#include <suil/suil.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/port-props/port-props.h>
#include <lv2/units/units.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "base/i18n.h"
#include "plugins/plugins.h"
#include "plugins/plugins_scan.h"
#include "plugins/lv2scan/lv2_read.h"
#include "platform/paths.h"

namespace plugins::lv2 {

namespace {

// Status numbers of our own for LV2 failures.
constexpr int32_t kErrChannels = -50;
constexpr int32_t kErrInstantiate = -51;
constexpr int32_t kErrOpen = -52;
// Room of an atom port's event sequence: 32 KiB.
constexpr size_t kAtomFloats = 8192;
// The worker's answers waiting for a run's end: their size and number.
constexpr uint32_t kMaxReply = 1u << 20;
constexpr size_t kMaxReplies = 1024;

// The plug-in's library, held open while its unit lives so that lilv's own
// opening of it finds it loaded.
struct Library {
  explicit Library(void* h) : h(h) {}
  Library(Library&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Library& operator=(Library&&) = delete;
  ~Library() {
    if (h) ::dlclose(h);
  }
  void* h;
};

int log_printf(LV2_Log_Handle, LV2_URID, const char*, ...) { return 0; }
int log_vprintf(LV2_Log_Handle, LV2_URID, const char*, va_list) { return 0; }

class Lv2Unit : public Effect {
 public:
  Lv2Unit(std::shared_ptr<World> w, const LilvPlugin* pl, Library lib)
      : lib_(std::move(lib)), W_(std::move(w)), pl_(pl) {
    ports_ = ports_of(*W_, pl_);
    infos_ = param_infos(*W_, pl_, ports_, 48000);
    for (auto& p : infos_) values_[p.id] = p.default_;
  }
  ~Lv2Unit() override { uninitialize(); }

  int32_t set_format(double rate, uint32_t channels) override {
    auto m = io_map(uint32_t(ports_.audio_in.size()), uint32_t(ports_.audio_out.size()), channels);
    if (!m) return kErrChannels;
    map_ = std::move(*m);
    count_ = map_.instances;
    if (rate != rate_) {
      // Ranges given per sample rate move with it; values keep their place.
      auto old = infos_;
      infos_ = param_infos(*W_, pl_, ports_, rate);
      for (size_t i = 0; i < infos_.size(); ++i)
        if (old[i].max != infos_[i].max && values_[infos_[i].id] == old[i].default_)
          values_[infos_[i].id] = infos_[i].default_;
    }
    rate_ = rate, ch_ = channels;
    return 0;
  }
  void set_max_frames(uint32_t f) override { max_ = int32_t(std::clamp<uint32_t>(f, 1, 4096)); }

  int32_t initialize() override {
    uninitialize();
    auto& W = *W_;
    LV2_URID atom_int = W.id(LV2_ATOM__Int), atom_float = W.id(LV2_ATOM__Float);
    rate_f_ = float(rate_);
    options_ = {
        {LV2_OPTIONS_INSTANCE, 0, W.id(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), atom_int, &min_},
        {LV2_OPTIONS_INSTANCE, 0, W.id(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), atom_int, &max_},
        {LV2_OPTIONS_INSTANCE, 0, W.id(LV2_PARAMETERS__sampleRate), sizeof(float), atom_float, &rate_f_},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
    log_ = {this, log_printf, log_vprintf};
    sched_ = {this, &Lv2Unit::schedule};
    f_map_ = {LV2_URID__map, &W.map};
    f_unmap_ = {LV2_URID__unmap, &W.unmap};
    f_opts_ = {LV2_OPTIONS__options, options_.data()};
    f_bounded_ = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
    f_log_ = {LV2_LOG__log, &log_};
    f_sched_ = {LV2_WORKER__schedule, &sched_};
    features_ = {&f_map_, &f_unmap_, &f_opts_, &f_bounded_, &f_log_, &f_sched_, nullptr};
    uint32_t nports = lilv_plugin_get_num_ports(pl_);
    ctl_.assign(nports, 0.f);
    for (auto& [id, v] : values_) ctl_[id] = v;
    // Buffers by what each port carries: one value for a control output, an
    // event sequence's capacity for an atom port, a slice for anything else.
    scratch_.assign(nports, {});
    Node atom(W.uri(LV2_ATOM__AtomPort)), control(W.uri(LV2_CORE__ControlPort));
    atoms_.clear();
    for (uint32_t i : ports_.other) {
      const LilvPort* p = lilv_plugin_get_port_by_index(pl_, i);
      if (lilv_port_is_a(pl_, p, atom)) {
        scratch_[i].assign(kAtomFloats, 0.f);
        Node input(W.uri(LV2_CORE__InputPort));
        atoms_.emplace_back(i, lilv_port_is_a(pl_, p, input));
      } else if (lilv_port_is_a(pl_, p, control)) {
        scratch_[i].assign(1, 0.f);
      } else {
        scratch_[i].assign(size_t(max_), 0.f);
      }
    }
    silence_.assign(size_t(max_), 0.f);
    cur_ = UINT32_MAX;  // no work before an instance exists to do it for
    for (uint32_t k = 0; k < count_; ++k) {
      LilvInstance* in = lilv_plugin_instantiate(pl_, rate_, features_.data());
      if (!in) {
        uninitialize();
        return kErrInstantiate;
      }
      insts_.push_back(in);
    }
    // A state restored below may already hand the worker its work.
    worker_ = static_cast<const LV2_Worker_Interface*>(
        lilv_instance_get_extension_data(insts_[0], LV2_WORKER__interface));
    // The plug-in's own default state, when it describes one.
    LilvState* def = lilv_state_new_from_world(W.w, &W.map, lilv_plugin_get_uri(pl_));
    for (uint32_t k = 0; k < insts_.size(); ++k) {
      LilvInstance* in = insts_[k];
      cur_ = k;
      for (uint32_t i : ports_.other) connect_other(in, i);
      for (uint32_t i : ports_.control_in) lilv_instance_connect_port(in, i, &ctl_[i]);
      if (ports_.latency) lilv_instance_connect_port(in, *ports_.latency, &latency_);
      if (def) lilv_state_restore(def, in, &Lv2Unit::set_port, this, 0, features_.data());
      lilv_instance_activate(in);
    }
    if (def) lilv_state_free(def);
    return 0;
  }
  void uninitialize() override {
    for (auto* in : insts_) {
      lilv_instance_deactivate(in);
      lilv_instance_free(in);
    }
    insts_.clear();
    worker_ = nullptr;
    replies_.clear();
  }
  std::vector<ParamInfo> param_list() override { return infos_; }
  std::optional<float> get_param(uint32_t id) override {
    auto it = values_.find(id);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void set_param(uint32_t id, float v) override {
    if (!values_.count(id)) return;
    values_[id] = v;
    if (id < ctl_.size()) ctl_[id] = v;
  }
  std::optional<UnitState> get_state() override {
    if (insts_.empty()) return std::nullopt;
    auto& W = *W_;
    LilvState* st = lilv_state_new_from_instance(pl_, insts_[0], &W.map, nullptr, nullptr, nullptr, nullptr,
                                                 &Lv2Unit::get_port, this, 0, features_.data());
    if (!st) return std::nullopt;
    char* s = lilv_state_to_string(W.w, &W.map, &W.unmap, st, "urn:quillon:state", nullptr);
    lilv_state_free(st);
    if (!s) return std::nullopt;
    UnitState out{s};
    lilv_free(s);
    return out;
  }
  bool set_state(const UnitState& s) override {
    if (insts_.empty()) return false;
    LilvState* st = lilv_state_new_from_string(W_->w, &W_->map, s.data.c_str());
    if (!st) return false;
    for (uint32_t k = 0; k < insts_.size(); ++k) {
      cur_ = k;
      lilv_state_restore(st, insts_[k], &Lv2Unit::set_port, this, 0, features_.data());
    }
    lilv_state_free(st);
    return true;
  }
  const void* lv2_feature(const char* uri) override {
    std::string_view u = uri;
    if (u == LV2_INSTANCE_ACCESS_URI) return insts_.empty() ? nullptr : lilv_instance_get_handle(insts_[0]);
    if (u == LV2_URID__map) return &W_->map;
    if (u == LV2_URID__unmap) return &W_->unmap;
    return nullptr;
  }
  std::vector<std::pair<uint32_t, float>> control_outputs() override {
    std::vector<std::pair<uint32_t, float>> out;
    Node control(W_->uri(LV2_CORE__ControlPort)), output(W_->uri(LV2_CORE__OutputPort));
    for (uint32_t i : ports_.other) {
      const LilvPort* p = lilv_plugin_get_port_by_index(pl_, i);
      if (!lilv_port_is_a(pl_, p, control) || !lilv_port_is_a(pl_, p, output)) continue;
      out.emplace_back(i, ports_.latency && i == *ports_.latency ? latency_ : scratch_[i].empty() ? 0.f : scratch_[i][0]);
    }
    return out;
  }
  double latency() override {
    if (!ports_.latency || insts_.empty()) return 0;
    // The plug-in reports its latency once it has run, and a plug-in may only
    // run with every port connected: the audio ports get silent buffers here.
    // Some report it only from a run that processes frames: one slice of
    // silence, which only comes before the sound.
    probe_.assign(size_t(max_), 0.f);
    for (uint32_t k = 0; k < insts_.size(); ++k) {
      LilvInstance* in = insts_[k];
      for (uint32_t i : ports_.audio_in) lilv_instance_connect_port(in, i, silence_.data());
      for (uint32_t i : ports_.side_in) lilv_instance_connect_port(in, i, silence_.data());
      for (uint32_t i : ports_.audio_out) lilv_instance_connect_port(in, i, probe_.data());
      run_one(k, uint32_t(max_));
    }
    return std::isfinite(latency_) ? double(latency_) / rate_ : 0.0;
  }
  int32_t render(const float* const* in, float* const* out, uint32_t frames, int64_t) override {
    if (insts_.empty()) return kErrInstantiate;
    frames = std::min<uint32_t>(frames, uint32_t(max_));
    for (uint32_t k = 0; k < insts_.size(); ++k) {
      auto* inst = insts_[k];
      map_.inputs(k, in, frames, in_ports_);
      map_.outputs(k, out, out_ports_);
      for (size_t j = 0; j < ports_.audio_in.size(); ++j)
        lilv_instance_connect_port(inst, ports_.audio_in[j], const_cast<float*>(in_ports_[j]));
      for (size_t j = 0; j < ports_.audio_out.size(); ++j)
        lilv_instance_connect_port(inst, ports_.audio_out[j], out_ports_[j]);
      // With no other key, a sidechain hears what the main inputs hear.
      for (size_t j = 0; j < ports_.side_in.size(); ++j)
        lilv_instance_connect_port(inst, ports_.side_in[j], const_cast<float*>(in_ports_[j % in_ports_.size()]));
      run_one(k, frames);
      map_.finish(k, out, frames);
    }
    return 0;
  }

 private:
  // One run of instance `k`; the worker's answers to what it asked meanwhile
  // reach it after the run, as the worker's rules want, then its run ends.
  void run_one(uint32_t k, uint32_t frames) {
    LilvInstance* in = insts_[k];
    cur_ = k;
    reset_atoms();
    lilv_instance_run(in, frames);
    // An answer may ask for more work: a few rounds, not for ever.
    for (int round = 0; round < 16; ++round) {
      std::vector<std::vector<uint8_t>> mine;
      std::erase_if(replies_, [&](auto& r) {
        if (r.first != k) return false;
        mine.push_back(std::move(r.second));
        return true;
      });
      if (mine.empty()) break;
      for (auto& r : mine)
        if (worker_ && worker_->work_response)
          worker_->work_response(lilv_instance_get_handle(in), uint32_t(r.size()), r.data());
    }
    if (worker_ && worker_->end_run) worker_->end_run(lilv_instance_get_handle(in));
  }
  void connect_other(LilvInstance* in, uint32_t i) {
    if (ports_.latency && i == *ports_.latency) return;
    lilv_instance_connect_port(in, i, scratch_[i].data());
  }
  // Before every run: an input sequence is empty, an output sequence offers its
  // whole capacity (the plug-in shrinks it to what it wrote).
  void reset_atoms() {
    const LV2_URID seq_t = W_->id(LV2_ATOM__Sequence), chunk_t = W_->id(LV2_ATOM__Chunk);
    for (auto [i, is_in] : atoms_) {
      auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(scratch_[i].data());
      seq->atom.type = is_in ? seq_t : chunk_t;
      seq->atom.size = is_in ? sizeof(LV2_Atom_Sequence_Body)
                             : uint32_t(scratch_[i].size() * sizeof(float) - sizeof(LV2_Atom));
      seq->body.unit = 0;
      seq->body.pad = 0;
    }
  }
  static const void* get_port(const char* sym, void* self, uint32_t* size, uint32_t* type) {
    auto* u = static_cast<Lv2Unit*>(self);
    Node s(lilv_new_string(u->W_->w, sym));
    const LilvPort* p = lilv_plugin_get_port_by_symbol(u->pl_, s);
    if (!p) return nullptr;
    uint32_t i = lilv_port_get_index(u->pl_, p);
    if (!u->values_.count(i)) return nullptr;
    *size = sizeof(float);
    *type = u->W_->id(LV2_ATOM__Float);
    return &u->ctl_[i];
  }
  static void set_port(const char* sym, void* self, const void* value, uint32_t size, uint32_t type) {
    auto* u = static_cast<Lv2Unit*>(self);
    Node s(lilv_new_string(u->W_->w, sym));
    const LilvPort* p = lilv_plugin_get_port_by_symbol(u->pl_, s);
    if (!p || size != sizeof(float)) return;
    uint32_t i = lilv_port_get_index(u->pl_, p);
    if (!u->values_.count(i)) return;
    float v = 0;
    if (type == u->W_->id(LV2_ATOM__Float))
      v = *static_cast<const float*>(value);
    else if (type == u->W_->id(LV2_ATOM__Int))
      v = float(*static_cast<const int32_t*>(value));
    else
      return;
    u->values_[i] = v;
    u->ctl_[i] = v;
  }
  // Work runs at once, on the calling thread, for the instance that asked; its
  // answers wait for the end of that instance's run.
  static LV2_Worker_Status schedule(LV2_Worker_Schedule_Handle h, uint32_t size, const void* data) {
    auto* u = static_cast<Lv2Unit*>(h);
    if (!u->worker_ || !u->worker_->work || u->cur_ >= u->insts_.size()) return LV2_WORKER_ERR_UNKNOWN;
    auto* handle = lilv_instance_get_handle(u->insts_[u->cur_]);
    return u->worker_->work(handle, &Lv2Unit::respond, u, size, data);
  }
  static LV2_Worker_Status respond(LV2_Worker_Respond_Handle h, uint32_t size, const void* data) {
    auto* u = static_cast<Lv2Unit*>(h);
    if (!u->worker_ || !u->worker_->work_response) return LV2_WORKER_ERR_UNKNOWN;
    if (size > kMaxReply || u->replies_.size() >= kMaxReplies) return LV2_WORKER_ERR_NO_SPACE;
    const auto* b = static_cast<const uint8_t*>(data);
    u->replies_.emplace_back(u->cur_, std::vector<uint8_t>(b, b + size));
    return LV2_WORKER_SUCCESS;
  }

  Library lib_;  // first member: closed after the instances are freed
  std::shared_ptr<World> W_;
  const LilvPlugin* pl_;
  PortSet ports_;
  std::vector<ParamInfo> infos_;
  std::map<uint32_t, float> values_;
  std::vector<float> ctl_;
  std::vector<std::vector<float>> scratch_;
  std::vector<LilvInstance*> insts_;
  const LV2_Worker_Interface* worker_ = nullptr;
  uint32_t cur_ = 0;  // the instance whose code runs
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> replies_;  // (instance, answer) not yet delivered
  float latency_ = 0, rate_f_ = 48000;
  double rate_ = 48000;
  uint32_t ch_ = 2, count_ = 1;
  IoMap map_;
  std::vector<const float*> in_ports_;
  std::vector<float*> out_ports_;
  std::vector<std::pair<uint32_t, bool>> atoms_;  // atom ports, and whether each is an input
  std::vector<float> silence_, probe_;
  int32_t min_ = 1, max_ = 512;
  std::vector<LV2_Options_Option> options_;
  LV2_Log_Log log_{};
  LV2_Worker_Schedule sched_{};
  LV2_Feature f_map_{}, f_unmap_{}, f_opts_{}, f_bounded_{}, f_log_{}, f_sched_{};
  std::vector<const LV2_Feature*> features_;
};

// What `Lv2Unit::initialize` hands every instance, and what it honours without
// a feature of its own (it never processes in place).
constexpr const char* kFeatures[] = {LV2_URID__map,
                                     LV2_URID__unmap,
                                     LV2_OPTIONS__options,
                                     LV2_BUF_SIZE__boundedBlockLength,
                                     LV2_LOG__log,
                                     LV2_WORKER__schedule,
                                     LV2_CORE__inPlaceBroken,
                                     LV2_CORE__hardRTCapable,
                                     LV2_CORE__isLive};

::Status check_features(const LilvPlugin* pl) {
  LilvNodes* req = lilv_plugin_get_required_features(pl);
  std::string missing;
  LILV_FOREACH(nodes, it, req) {
    const char* f = lilv_node_as_uri(lilv_nodes_get(req, it));
    if (!f || std::none_of(std::begin(kFeatures), std::end(kFeatures), [&](const char* k) { return std::string_view(k) == f; }))
      missing = f ? f : "?";
  }
  lilv_nodes_free(req);
  if (missing.empty()) return {};
  return errf("{} ({})", i18n::tr("The plugin needs a feature Quillon does not provide"), missing);
}

Result<Library> load_library(const LilvPlugin* pl) {
  const LilvNode* bin = lilv_plugin_get_library_uri(pl);
  char* path = bin ? lilv_file_uri_parse(lilv_node_as_uri(bin), nullptr) : nullptr;
  if (!path) return err(i18n::tr("Could not load the plugin"));
  ::dlerror();
  void* h = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  lilv_free(path);
  if (!h) {
    const char* m = ::dlerror();
    return errf("{}{}{}", i18n::tr("Could not load the plugin"), i18n::colon(), m ? m : "");
  }
  return Library(h);
}

std::mutex g_bundle_mu;
std::map<std::string, std::pair<std::string, std::string>> g_bundle_of;  // plug-in URI → bundle folder, stamp

}  // namespace

std::optional<std::pair<std::string, std::string>> bundle_of(const std::string& uri) {
  std::lock_guard lk(g_bundle_mu);
  auto it = g_bundle_of.find(uri);
  if (it == g_bundle_of.end()) return std::nullopt;
  return it->second;
}

Result<std::unique_ptr<Effect>> open_unit(const std::string& dir, const std::string& uri, const std::string& stamp) {
  // The bundle must still be what its scan saw: that scan ran it safely.
  if (bundle_scan::stamp(dir) != stamp)
    return err(i18n::tr("The plugin changed since the last search for plugins; search again"));
  auto W = load_checked(dir);
  if (!W) return W.take_err();
  Node u((*W)->uri(uri.c_str()));
  const LilvPlugin* pl = lilv_plugins_get_by_uri(lilv_world_get_all_plugins((*W)->w), u);
  if (!pl || !lilv_plugin_verify(pl))
    return errf("{} ({} {})", i18n::tr("Could not open the plugin"), i18n::tr("error"), kErrOpen);
  // Every port gets a buffer: a plug-in declaring thousands is refused, not fed.
  if (const uint32_t n = lilv_plugin_get_num_ports(pl); n > kMaxPorts)
    return errf("{} ({} {}; {} {})", i18n::tr("The plugin has too many ports"), n, i18n::tr("ports"),
                i18n::tr("at most"), kMaxPorts);
  // Told here, by name, rather than as a bare failure to start: a feature the
  // plug-in cannot do without, and a library the system cannot load.
  QTRY(check_features(pl));
  auto lib = load_library(pl);
  if (!lib) return lib.take_err();
  return std::unique_ptr<Effect>(std::make_unique<Lv2Unit>(*W, pl, std::move(*lib)));
}

std::vector<std::string> bundle_dirs() {
  const char* env = std::getenv("LV2_PATH");
  std::string path = env ? env : "~/.lv2:/usr/lib/x86_64-linux-gnu/lv2:/usr/lib/lv2:/usr/local/lib/lv2";
  const std::optional<std::filesystem::path> home = platform::paths::home_folder();
  std::vector<std::string> out;
  size_t a = 0;
  while (a <= path.size()) {
    size_t b = path.find(':', a);
    if (b == std::string::npos) b = path.size();
    std::string root = path.substr(a, b - a);
    a = b + 1;
    if (root.starts_with("~/")) {
      if (!home) continue;
      root = home->string() + root.substr(1);
    }
    if (root.empty()) continue;
    std::vector<std::string> found;
    if (DIR* d = ::opendir(root.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string full = root + "/" + n;
        struct stat st {};
        if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) found.push_back(full);
        if (found.size() >= kMaxEntries) break;
      }
      ::closedir(d);
    }
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

std::vector<Component> components(const ScanOptions& opt, std::vector<ScanFailure>* failed) {
  std::vector<Component> out;
  std::map<std::string, std::pair<std::string, std::string>> where;
  for (const bundle_scan::Bundle& b : bundle_scan::lv2_bundles(opt)) {
    if (!b.failed.empty()) {
      if (failed) failed->push_back({b.path, b.failed});
      continue;
    }
    for (const Found& f : b.found) {
      std::string vendor = f.vendor.empty() ? "Other" : f.vendor;
      // Colons in a vendor would move the split.
      std::replace(vendor.begin(), vendor.end(), ':', ' ');
      // A plug-in installed in two folders is the one found first on the path,
      // as lilv takes it: listed once, and run from there.
      if (!where.emplace(f.uri, std::pair{b.path, b.stamp}).second) continue;
      UnitId d{kTypeEffect, 0, kLv2Maker, f.uri};
      out.push_back({d, vendor + ": " + f.name, [dir = b.path, uri = f.uri, stamp = b.stamp] {
                       return open_unit(dir, uri, stamp);
                     }});
    }
  }
  std::lock_guard lk(g_bundle_mu);
  g_bundle_of = std::move(where);
  return out;
}

std::optional<UiDesc> find_ui(const std::string& plugin_uri, const std::string& host_type) {
  std::string dir;
  {
    std::lock_guard lk(g_bundle_mu);
    auto it = g_bundle_of.find(plugin_uri);
    if (it == g_bundle_of.end()) return std::nullopt;
    dir = it->second.first;
  }
  return find_ui_in(dir, plugin_uri, host_type);
}

std::optional<UiDesc> find_ui_in(const std::string& dir, const std::string& plugin_uri, const std::string& host_type) {
  auto Wr = load_checked(dir);
  if (!Wr) return std::nullopt;
  World& W = **Wr;
  Node uri(W.uri(plugin_uri.c_str()));
  const LilvPlugin* pl = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(W.w), uri);
  if (!pl) return std::nullopt;
  Node host(W.uri(host_type.c_str()));
  LilvUIs* uis = lilv_plugin_get_uis(pl);
  std::optional<UiDesc> out;
  LILV_FOREACH(uis, it, uis) {
    const LilvUI* ui = lilv_uis_get(uis, it);
    const LilvNode* type = nullptr;
    if (!lilv_ui_is_supported(ui, suil_ui_supported, host, &type) || !type) continue;
    const LilvNode *bu = lilv_ui_get_bundle_uri(ui), *bi = lilv_ui_get_binary_uri(ui);
    if (!bu || !bi) continue;
    char* bundle = lilv_file_uri_parse(lilv_node_as_uri(bu), nullptr);
    char* binary = lilv_file_uri_parse(lilv_node_as_uri(bi), nullptr);
    if (bundle && binary)
      out = UiDesc{lilv_node_as_uri(lilv_ui_get_uri(ui)), lilv_node_as_uri(type), bundle, binary};
    lilv_free(bundle);
    lilv_free(binary);
    if (out) break;
  }
  lilv_uis_free(uis);
  return out;
}

}  // namespace plugins::lv2
