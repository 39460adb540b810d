// VST 2 libraries: loaded, used and unloaded within one call.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/text.h"
#include "base/i18n.h"
#include "plugins/aeffect.h"
#include "plugins/plugins.h"

namespace plugins::vst2 {

struct Loaded {
  void* lib = nullptr;
  AEffect* fx = nullptr;
  EntryProc entry = nullptr;
  ~Loaded() {
    if (lib) dlclose(lib);
  }
  intptr_t call(int32_t op, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0) {
    return fx->dispatcher(fx, op, index, value, ptr, opt);
  }
  void close() {
    call(effMainsChanged, 0, 0);
    call(effClose);
  }
};

namespace {

// What the host side keeps for the plug-in's calls back: one plug-in runs per
// host process, so this is the process's.
struct HostSide {
  std::mutex mu;
  std::vector<std::pair<uint32_t, float>> automated;  // not yet taken
  std::optional<std::pair<uint32_t, uint32_t>> sized;
  VstTimeInfo time{};
};
HostSide& side() {
  static HostSide* s = [] {
    auto* h = new HostSide;
    h->time.sampleRate = 44100;  // the live rate, until a unit starts
    return h;
  }();
  return *s;
}
// Most automation values kept untaken, and the largest editor accepted.
constexpr size_t kMostAutomated = 65536;
constexpr intptr_t kMostPixels = 8192;

}  // namespace

intptr_t host(void*, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
  HostSide& h = side();
  switch (opcode) {
    case audioMasterVersion: return 2400;
    case audioMasterAutomate: {
      std::lock_guard lk(h.mu);
      if (index >= 0 && std::isfinite(opt) && h.automated.size() < kMostAutomated)
        h.automated.emplace_back(uint32_t(index), opt);
      return 0;
    }
    case audioMasterSizeWindow: {
      if (index < 1 || value < 1 || index > kMostPixels || value > kMostPixels) return 0;
      std::lock_guard lk(h.mu);
      h.sized = std::pair{uint32_t(index), uint32_t(value)};
      return 1;
    }
    case audioMasterGetTime: {
      std::lock_guard lk(h.mu);
      return reinterpret_cast<intptr_t>(&h.time);
    }
    case audioMasterGetSampleRate: {
      std::lock_guard lk(h.mu);
      return intptr_t(h.time.sampleRate);
    }
    case audioMasterGetBlockSize: return intptr_t(kMaxSlice);
    case audioMasterGetAutomationState: return 1;  // off: nothing is recorded
    case audioMasterGetVendorString:
    case audioMasterGetProductString:
      // The format gives these 64 bytes.
      if (ptr) std::memcpy(ptr, "Quillon", 8);
      return ptr ? 1 : 0;
    case audioMasterGetVendorVersion: return 1;
    case audioMasterGetLanguage: return i18n::LANG.load() == i18n::Lang::Fr ? 2 : 1;
    case audioMasterCanDo: {
      if (!ptr) return 0;
      const std::string_view what(static_cast<const char*>(ptr), ::strnlen(static_cast<const char*>(ptr), 64));
      return what == "sizeWindow" || what == "sendVstTimeInfo" || what == "supplyIdle" ? 1 : 0;
    }
    case audioMasterIdle:
    case audioMasterUpdateDisplay:
    case audioMasterBeginEdit:
    case audioMasterEndEdit: return 1;
    default: return 0;
  }
}

namespace {
// Most inputs or outputs a plug-in may report.
constexpr int32_t kMaxIo = 64;
// Room given to a parameter's name or label.
constexpr size_t kNameRoom = 16384;

// Room for a text the plug-in writes, with a page after it that cannot be
// touched: a plug-in writing past the room faults (ending the host it runs in)
// rather than overwrite memory beyond it.
class GuardedRoom {
 public:
  explicit GuardedRoom(size_t room) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    size_ = (room + page - 1) / page * page;
    map_ = size_ + page;
    void* m = ::mmap(nullptr, map_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    if (::mprotect(static_cast<char*>(m) + size_, page, PROT_NONE) != 0) {
      ::munmap(m, map_);
      return;
    }
    p_ = static_cast<char*>(m);
  }
  ~GuardedRoom() {
    if (p_) ::munmap(p_, map_);
  }
  GuardedRoom(const GuardedRoom&) = delete;
  GuardedRoom& operator=(const GuardedRoom&) = delete;
  bool ok() const { return p_ != nullptr; }
  // The room, zeroed; the text read from it is cut at 256 bytes.
  char* zeroed() {
    std::memset(p_, 0, size_);
    return p_;
  }
  const char* text() const { return p_; }
  size_t size() const { return size_; }

 private:
  char* p_ = nullptr;
  size_t size_ = 0, map_ = 0;
};

intptr_t host_cb(AEffect* e, int32_t op, int32_t i, intptr_t v, void* p, float o) { return host(e, op, i, v, p, o); }
}  // namespace

namespace {
// A record whose function pointer is missing: what is lacking, by its name.
Err lacks(const char* fn) { return errf("{} ({})", i18n::tr("The plugin lacks a function Quillon needs"), fn); }
}  // namespace

std::string cstr(const char* buf, size_t size) {
  size_t n = 0;
  while (n < size && n < 256 && buf[n]) ++n;
  return std::string(text::trim(text::utf8_lossy(std::string_view(buf, n), text::Lossy::PerSequence)));
}

Result<std::shared_ptr<Loaded>> load(const std::string& path) {
  std::error_code ec;
  // Absolute paths only: a bare name would be searched on the loader's path.
  std::string abs = std::filesystem::absolute(path, ec).string();
  auto l = std::make_shared<Loaded>();
  dlerror();
  l->lib = dlopen(abs.c_str(), RTLD_LOCAL | RTLD_LAZY);
  if (!l->lib) {
    const char* m = dlerror();
    return errf("{}{}{}", i18n::tr("Could not load the plugin"), i18n::colon(), m ? m : "");
  }
  void* sym = dlsym(l->lib, "VSTPluginMain");
  if (!sym) sym = dlsym(l->lib, "main");
  if (!sym) return err(i18n::tr("Not a VST 2 plugin"));
  l->entry = reinterpret_cast<EntryProc>(sym);
  l->fx = l->entry(host_cb);
  if (!l->fx || l->fx->magic != kMagic)
    return err(i18n::tr("The plugin did not start (it may be a shell or need a licence)"));
  if (!l->fx->dispatcher) {
    l->fx = nullptr;  // nothing to close it with
    return lacks("dispatcher");
  }
  l->call(effOpen);
  return l;
}

Result<std::vector<Param>> params(const std::string& path) {
  auto l = load(path);
  if (!l) return l.take_err();
  auto& p = **l;
  std::vector<Param> out;
  // Values that cannot be read or written are not offered: the plug-in then
  // runs with its own settings.
  const bool both = p.fx->getParameter && p.fx->setParameter;
  const int32_t n = both ? std::min<int32_t>(p.fx->numParams, 64) : 0;
  // The format bounds these texts far below this room; plug-ins that write past
  // the bound still land inside it, and one that writes past the room faults.
  GuardedRoom room(kNameRoom);
  if (n > 0 && !room.ok()) {
    p.close();
    return err(i18n::tr("Not enough memory to finish this task."));
  }
  for (int32_t i = 0; i < n; ++i) {
    p.call(effGetParamName, i, 0, room.zeroed());
    Param q;
    q.id = uint32_t(i);
    q.name = cstr(room.text(), room.size());
    p.call(effGetParamLabel, i, 0, room.zeroed());
    q.unit = cstr(room.text(), room.size());
    float v = p.fx->getParameter(p.fx, i);
    if (q.name.empty()) q.name = fmt::format("{} {}", i18n::tr("Parameter"), i + 1);
    q.min = 0, q.max = 1;
    q.value = std::clamp(v, 0.f, 1.f);
    q.default_ = v;
    out.push_back(std::move(q));
  }
  p.close();
  return out;
}

namespace {

// A VST 2 library as an effect unit. A mono plug-in runs once per channel, each
// channel in an instance of its own made by calling the entry point again; one
// whose entry gives its one record again has its channels rendered in turn.
class Vst2Unit : public Effect {
 public:
  explicit Vst2Unit(std::shared_ptr<Loaded> l) : l_(std::move(l)) {}
  ~Vst2Unit() override {
    uninitialize();
    l_->close();
  }
  int32_t set_format(double rate, uint32_t channels) override {
    auto m = io_map(uint32_t(std::max(l_->fx->numInputs, 0)), uint32_t(l_->fx->numOutputs), channels);
    if (!m) return -50;
    map_ = std::move(*m);
    rate_ = rate;
    return 0;
  }
  int32_t initialize() override {
    uninitialize();
    insts_.push_back(l_->fx);
    for (uint32_t k = 1; k < map_.instances; ++k) {
      AEffect* e = l_->entry ? l_->entry(host_cb) : nullptr;
      // A plug-in that gives the same record again runs each channel through it.
      if (!e || e == l_->fx || e->magic != kMagic || !e->dispatcher || e->numInputs != l_->fx->numInputs ||
          e->numOutputs != l_->fx->numOutputs || !(e->processReplacing || e->process)) {
        if (e && e != l_->fx && e->dispatcher) e->dispatcher(e, effClose, 0, 0, nullptr, 0);
        insts_.push_back(l_->fx);
        shared_ = true;
        continue;
      }
      e->dispatcher(e, effOpen, 0, 0, nullptr, 0);
      insts_.push_back(e);
      own_.push_back(e);
    }
    for (AEffect* e : own_) started(e);
    started(l_->fx);
    return 0;
  }
  void uninitialize() override {
    if (insts_.empty()) return;
    for (AEffect* e : own_) {
      stopped(e);
      e->dispatcher(e, effClose, 0, 0, nullptr, 0);
    }
    stopped(l_->fx);
    insts_.clear();
    own_.clear();
    shared_ = false;
  }
  bool one_instance() const override { return shared_; }
  std::vector<ParamInfo> param_list() override { return {}; }
  std::optional<float> get_param(uint32_t id) override {
    if (!l_->fx->getParameter) return std::nullopt;
    return l_->fx->getParameter(l_->fx, int32_t(id));
  }
  void set_param(uint32_t id, float v) override {
    if (!l_->fx->setParameter) return;
    l_->fx->setParameter(l_->fx, int32_t(id), v);
    for (AEffect* e : own_)
      if (e->setParameter) e->setParameter(e, int32_t(id), v);
  }
  double latency() override { return double(std::max(l_->fx->initialDelay, 0)) / rate_; }
  int32_t render(const float* const* in, float* const* out, uint32_t frames, int64_t pos) override {
    {
      HostSide& h = side();
      std::lock_guard lk(h.mu);
      h.time.samplePos = double(pos);
    }
    for (uint32_t k = 0; k < insts_.size(); ++k) {
      AEffect* e = insts_[k];
      map_.inputs(k, in, frames, ip_);
      map_.outputs(k, out, op_);
      // At least one input block, as the format's hosts give.
      if (ip_.empty()) {
        silence_.assign(kMaxSlice, 0.f);
        ip_.push_back(silence_.data());
      }
      // The accumulating form adds into what the blocks hold: they start silent.
      for (float* o : op_) std::fill_n(o, frames, 0.f);
      const ProcessProc run = e->processReplacing ? e->processReplacing : e->process;
      run(e, const_cast<float**>(ip_.data()), op_.data(), int32_t(frames));
      map_.finish(k, out, frames);
    }
    return 0;
  }
  const std::shared_ptr<Loaded>& loaded() const { return l_; }

 private:
  void started(AEffect* e) {
    {
      HostSide& h = side();
      std::lock_guard lk(h.mu);
      h.time.sampleRate = rate_;
      h.time.tempo = 120;
      h.time.timeSigNumerator = h.time.timeSigDenominator = 4;
      h.time.flags = kVstTempoValid | kVstTimeSigValid;
    }
    e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, float(rate_));
    e->dispatcher(e, effSetBlockSize, 0, intptr_t(kMaxSlice), nullptr, 0);
    e->dispatcher(e, effMainsChanged, 0, 1, nullptr, 0);
    e->dispatcher(e, effStartProcess, 0, 0, nullptr, 0);
  }
  static void stopped(AEffect* e) {
    e->dispatcher(e, effStopProcess, 0, 0, nullptr, 0);
    e->dispatcher(e, effMainsChanged, 0, 0, nullptr, 0);
  }

  std::shared_ptr<Loaded> l_;
  IoMap map_;
  double rate_ = 44100;
  std::vector<AEffect*> insts_, own_;
  bool shared_ = false;  // some channels would run through the first instance
  std::vector<const float*> ip_;
  std::vector<float*> op_;
  std::vector<float> silence_;
};

// The plug-in's own editor, in a window of its own made inside the parent.
class Editor : public OwnUi {
 public:
  explicit Editor(std::shared_ptr<Loaded> l) : l_(std::move(l)) {}
  ~Editor() override { l_->call(effEditClose); }
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;
  // Its rectangle as it gives it, when it is a usable size.
  std::optional<std::pair<uint32_t, uint32_t>> rect() {
    ERect* r = nullptr;
    l_->call(effEditGetRect, 0, 0, &r);
    if (!r) return std::nullopt;
    const int w = int(r->right) - r->left, h = int(r->bottom) - r->top;
    if (w < 1 || h < 1 || w > kMostPixels || h > kMostPixels) return std::nullopt;
    return std::pair{uint32_t(w), uint32_t(h)};
  }
  // It reads the instance's values itself.
  void port_event(uint32_t, float) override {}
  void idle() override { l_->call(effEditIdle); }
  std::vector<std::pair<uint32_t, float>> take_writes() override {
    HostSide& h = side();
    std::lock_guard lk(h.mu);
    return std::exchange(h.automated, {});
  }
  std::optional<std::pair<uint32_t, uint32_t>> take_resize() override {
    HostSide& h = side();
    std::lock_guard lk(h.mu);
    if (h.sized) first_.reset();
    auto s = std::exchange(h.sized, std::nullopt);
    return s ? s : std::exchange(first_, std::nullopt);
  }
  std::optional<std::pair<uint32_t, uint32_t>> first_;  // its size on opening

 private:
  std::shared_ptr<Loaded> l_;
};

}  // namespace

std::unique_ptr<OwnUi> open_editor(Effect& unit, unsigned long parent) {
  auto* u = dynamic_cast<Vst2Unit*>(&unit);
  if (!u || !parent || !(u->loaded()->fx->flags & effFlagsHasEditor)) return nullptr;
  auto ed = std::make_unique<Editor>(u->loaded());
  // Some give their size only once open: asked before and after.
  std::optional<std::pair<uint32_t, uint32_t>> size = ed->rect();
  {
    HostSide& h = side();
    std::lock_guard lk(h.mu);
    h.sized.reset();
  }
  u->loaded()->call(effEditOpen, 0, 0, reinterpret_cast<void*>(uintptr_t(parent)));
  if (auto after = ed->rect()) size = after;
  ed->first_ = size;
  return ed;
}

Result<std::unique_ptr<Effect>> open(const std::string& path, bool sets_params) {
  auto l = load(path);
  if (!l) return l.take_err();
  auto& p = **l;
  if (p.fx->numOutputs < 1) {
    p.close();
    return err(i18n::tr("The plugin has no audio output"));
  }
  // Buffers are made per channel: a count no plug-in has is refused, not allocated.
  if (p.fx->numInputs < 0 || p.fx->numInputs > kMaxIo || p.fx->numOutputs > kMaxIo) {
    const int32_t ni = p.fx->numInputs, no = p.fx->numOutputs;
    p.close();
    return errf("{} ({} {}, {} {}; {} {})", i18n::tr("The plugin reports more channels than Quillon can run"),
                ni, i18n::tr("inputs"), no, i18n::tr("outputs"), i18n::tr("at most"), kMaxIo);
  }
  // The accumulating form serves as well: every output block starts as silence.
  if (!p.fx->processReplacing && !p.fx->process) {
    p.close();
    return lacks("processReplacing");
  }
  if (sets_params && !p.fx->setParameter) {
    p.close();
    return lacks("setParameter");
  }
  return std::unique_ptr<Effect>(std::make_unique<Vst2Unit>(std::move(*l)));
}

Result<audio::Buffer> process(const std::string& path, const std::vector<Param>& params, const audio::Buffer& buf) {
  auto u = open(path, !params.empty());
  if (!u) return u.take_err();
  return catalog::process(**u, UnitId{}, params, {}, buf);
}

}  // namespace plugins::vst2
