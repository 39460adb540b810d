// VST 2 libraries: loaded, used and unloaded within one call.
#include <dlfcn.h>

#include <algorithm>
#include <filesystem>

#include "core/i18n.h"
#include "core/text.h"
#include "fx/aeffect.h"
#include "fx/plugins.h"

namespace plugins::vst2 {

// Owns the library handle only. The effect record is released by close(), which has to run before
// the last shared_ptr drops, because the destructor unmaps the code that the dispatcher points
// into.
struct Loaded {
  void* lib = nullptr;
  AEffect* fx = nullptr;
  ~Loaded() {
    if (lib) dlclose(lib);
  }
  intptr_t call(int32_t op, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0) {
    return fx->dispatcher(fx, op, index, value, ptr, opt);
  }
  // Switches processing off before effClose. The plug-in may free its record in effClose, so fx
  // must not be read afterwards.
  void close() {
    call(effMainsChanged, 0, 0);
    call(effClose);
  }
};

// Answers the plug-in's questions. It can be called from inside the entry point, before load() has
// a record, so it uses none of the effect pointer.
intptr_t host(void*, int32_t opcode, int32_t, intptr_t, void*, float) {
  return opcode == audioMasterVersion ? 2400 : 0;
}

namespace {
// Most inputs or outputs a plug-in may report.
constexpr int32_t kMaxIo = 64;
intptr_t host_cb(AEffect* e, int32_t op, int32_t i, intptr_t v, void* p, float o) { return host(e, op, i, v, p, o); }
}  // namespace

namespace {
// A record whose function pointer is missing: what is lacking, by its name.
Err lacks(const char* fn) { return errf("{} ({})", i18n::tr("The plugin lacks a function Quillon needs"), fn); }
}  // namespace

// Stops at the first zero byte, at `size` or at 256 bytes, so a name the plug-in left unterminated
// is still read within its buffer.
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
  // Clears an older error, so the message read below belongs to this dlopen.
  dlerror();
  l->lib = dlopen(abs.c_str(), RTLD_LOCAL | RTLD_LAZY);
  if (!l->lib) {
    const char* m = dlerror();
    return errf("{}{}{}", i18n::tr("Could not load the plugin"), i18n::colon(), m ? m : "");
  }
  void* sym = dlsym(l->lib, "VSTPluginMain");
  // Older plug-ins export their entry point under this name.
  if (!sym) sym = dlsym(l->lib, "main");
  if (!sym) return err(i18n::tr("Not a VST 2 plugin"));
  l->fx = reinterpret_cast<EntryProc>(sym)(host_cb);
  if (!l->fx || l->fx->magic != kMagic)
    return err(i18n::tr("The plugin did not start (it may be a shell or need a licence)"));
  if (!l->fx->dispatcher) {
    l->fx = nullptr;  // nothing to close it with
    return lacks("dispatcher");
  }
  // Sent only once the record has passed its checks. From here on, each path out of a caller has
  // to call close().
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
  // A negative count gives no parameters, since the loop below then never runs.
  const int32_t n = both ? std::min<int32_t>(p.fx->numParams, 64) : 0;
  for (int32_t i = 0; i < n; ++i) {
    // Zeroed, so a plug-in that writes nothing yields an empty string, and the first parameter is
    // then called by the translated word and 1.
    char name[256] = {}, label[256] = {};
    p.call(effGetParamName, i, 0, name);
    p.call(effGetParamLabel, i, 0, label);
    float v = p.fx->getParameter(p.fx, i);
    Param q;
    q.id = uint32_t(i);
    q.name = cstr(name, sizeof name);
    if (q.name.empty()) q.name = fmt::format("{} {}", i18n::tr("Parameter"), i + 1);
    q.min = 0, q.max = 1;
    q.value = std::clamp(v, 0.f, 1.f);
    q.default_ = v;
    q.unit = cstr(label, sizeof label);
    out.push_back(std::move(q));
  }
  p.close();
  return out;
}

Result<audio::Buffer> process(const std::string& path, const std::vector<Param>& params, const audio::Buffer& buf) {
  const size_t k = buf.channels();
  auto l = load(path);
  if (!l) return l.take_err();
  auto& p = **l;
  if (p.fx->numOutputs < 1) {
    p.close();
    return err(i18n::tr("The plugin has no audio output"));
  }
  // Buffers are made per channel: a count no plug-in has is refused, not allocated.
  if (p.fx->numInputs < 0 || p.fx->numInputs > kMaxIo || p.fx->numOutputs > kMaxIo) {
    // Copied first, because the record may be gone after close().
    const int32_t ni = p.fx->numInputs, no = p.fx->numOutputs;
    p.close();
    return errf("{} ({} {}, {} {}; {} {})", i18n::tr("The plugin reports more channels than Quillon can run"),
                ni, i18n::tr("inputs"), no, i18n::tr("outputs"), i18n::tr("at most"), kMaxIo);
  }
  // The accumulating form serves as well: every output block starts as silence.
  const ProcessProc run = p.fx->processReplacing ? p.fx->processReplacing : p.fx->process;
  if (!run) {
    p.close();
    return lacks("processReplacing");
  }
  if (!params.empty() && !p.fx->setParameter) {
    p.close();
    return lacks("setParameter");
  }
  const uint32_t R = buf.rate;
  const size_t L = buf.len();
  // Rate and block size are set while the plug-in is still switched off; it is switched on next,
  // and only then told that processing starts.
  p.call(effSetSampleRate, 0, 0, nullptr, float(R));
  p.call(effSetBlockSize, 0, 512);
  p.call(effMainsChanged, 0, 1);
  p.call(effStartProcess);
  for (auto& q : params) p.fx->setParameter(p.fx, int32_t(q.id), q.value);
  // The reported delay is held to at most one second: at a rate of 48000, a delay of 60000 counts
  // as 48000.
  size_t lat = size_t(std::clamp<int64_t>(p.fx->initialDelay, 0, R));
  // Running `lat` samples longer pushes the delayed end out. With L = 1000 and lat = 100, the
  // blocks are 512, 512 and 76.
  size_t total = L + lat;
  size_t kk = std::max<size_t>(k, 1);
  std::vector<audio::Plane> out(kk, audio::Plane(total + 512, 0.f));
  // A plug-in without inputs still gets one silent buffer, so the pointer array is never empty.
  size_t ni = size_t(std::max(p.fx->numInputs, 1)), no = size_t(p.fx->numOutputs);
  std::vector<std::vector<float>> ib(ni, std::vector<float>(512)), ob(no, std::vector<float>(512));
  std::vector<float*> ip(ni), op(no);
  for (size_t j = 0; j < ni; ++j) ip[j] = ib[j].data();
  for (size_t j = 0; j < no; ++j) op[j] = ob[j].data();
  for (size_t pos = 0; pos < total;) {
    size_t b = std::min<size_t>(512, total - pos);
    for (size_t j = 0; j < ni; ++j) {
      std::fill(ib[j].begin(), ib[j].end(), 0.f);
      // Without channels the input stays silent, and `k - 1` below would wrap around.
      if (k == 0) continue;
      // The last channel feeds the inputs beyond it: mono goes to both sides of a stereo plug-in.
      const auto& ch = buf.chans[std::min(j, k - 1)];
      for (size_t i = 0; i < b && pos + i < ch.size(); ++i) ib[j][i] = ch[pos + i];
    }
    for (auto& o : ob) std::fill(o.begin(), o.end(), 0.f);
    run(p.fx, ip.data(), op.data(), int32_t(b));
    // Likewise, a single output is copied to every channel, while outputs beyond the buffer's
    // channels are dropped.
    for (size_t i = 0; i < kk; ++i) std::copy_n(ob[std::min(i, no - 1)].begin(), b, out[i].begin() + pos);
    pos += b;
  }
  p.call(effStopProcess);
  p.close();
  audio::Buffer res;
  res.rate = R;
  res.chans.resize(k);
  // Skips the delay, so the result lines up with the input and has its length: with lat = 100 and
  // L = 1000, samples 100 to 1099 are kept.
  for (size_t i = 0; i < k; ++i) res.chans[i].assign(out[i].begin() + lat, out[i].begin() + lat + L);
  return res;
}

}  // namespace plugins::vst2
