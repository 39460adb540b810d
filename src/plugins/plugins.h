// Installed plug-ins: discovery, parameter lists and offline rendering.
// Effect units (the built-in ones and LV2 plug-ins) share one interface,
// `plugins::Effect`; VST 2 libraries are loaded for one call at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/audio.h"
#include "core/dsp.h"
#include "platform/result.h"

namespace plugins {

// Vendor of the units that come with the program.
inline constexpr const char* kBuiltinVendor = "Quillon";

// Identity of an effect unit: four-character codes, plus the plug-in URI for
// LV2 units (empty for built-in units).
struct UnitId {
  uint32_t ty = 0, subtype = 0, manufacturer = 0;
  std::string uri;
  bool operator==(const UnitId&) const = default;
};

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}
inline constexpr uint32_t kTypeEffect = fourcc("effx");
inline constexpr uint32_t kBuiltinMaker = fourcc("Qlln");
inline constexpr uint32_t kLv2Maker = fourcc("LV2 ");

// What a plug-in is: an effect unit (built-in or LV2), a VST 2 library or a VST3 bundle.
enum class PluginKind : uint8_t { Unit = 0, Vst2 = 1, Vst3 = 2 };

struct PluginInfo {
  PluginKind kind = PluginKind::Unit;
  std::string name;  // display name
  std::string vendor;
  std::optional<std::string> bundle;  // VST and VST3
  std::optional<std::string> exec;    // VST 2 only
  std::optional<UnitId> desc;         // effect units only
  std::optional<size_t> unit_match;     // VST3 only: the unit that stands for it
  bool crashed = false;               // it took the program down last time; off until enabled
};

struct Param {
  uint32_t id = 0;
  std::string name;
  float min = 0, max = 1, value = 0;
  float default_ = 0;
  std::string unit;
};

// A parameter's default clamped into its range; a broken range (min above max, or
// not a number) is mended first, so it never reaches std::clamp.
float reset_value(const Param& q);

// Extra unit properties for a render: (identifier, value).
using Props = std::vector<std::pair<uint32_t, uint32_t>>;
// Property of the N-band unit: its number of bands.
inline constexpr uint32_t kPropBandCount = 2200;

// A unit's saved settings (LV2 state as Turtle text, or a built-in unit's own form).
struct UnitState {
  std::string data;
};

// ---------------------------------------------------------------- units

// What a unit says of one parameter.
struct ParamInfo {
  uint32_t id = 0;
  std::string name;
  float min = 0, max = 0, default_ = 0;
  bool writable = true;
  std::string unit;  // label shown after the value
};

// One effect instance. Status codes: 0 is success.
class Effect {
 public:
  virtual ~Effect() = default;
  virtual int32_t set_format(double rate, uint32_t channels) = 0;
  virtual void set_max_frames(uint32_t frames) { (void)frames; }
  virtual void set_property(uint32_t id, uint32_t value) { (void)id, (void)value; }
  virtual int32_t initialize() = 0;
  virtual void uninitialize() {}
  // Parameter identifiers with their information, in the unit's order.
  virtual std::vector<ParamInfo> param_list() = 0;
  virtual std::optional<float> get_param(uint32_t id) = 0;
  virtual void set_param(uint32_t id, float v) = 0;
  virtual std::optional<UnitState> get_state() { return std::nullopt; }
  virtual bool set_state(const UnitState& s) { return (void)s, false; }
  // Latency in seconds, read after initialising.
  virtual double latency() { return 0; }
  // `frames` (1…512) frames from `in` into `out`, one pointer per channel;
  // `pos` is the sample time of the first frame.
  virtual int32_t render(const float* const* in, float* const* out, uint32_t frames, int64_t pos) = 0;
  // What a plug-in's own interface may ask of the instance by feature URI
  // (instance access, URID map and unmap); nothing for other units.
  virtual const void* lv2_feature(const char* uri) { return (void)uri, nullptr; }
  // Output control ports as (port index, value), shown by a plug-in's interface.
  virtual std::vector<std::pair<uint32_t, float>> control_outputs() { return {}; }
  // Whether its channels, once initialised, run through one shared instance (a
  // plug-in whose entry gives the same record again): they are then rendered
  // one after another, never interleaved slice by slice.
  virtual bool one_instance() const { return false; }
};

// How a sound's channels meet a plug-in's audio ports. A mono plug-in runs once
// per channel; on a mono sound every input hears the channel and the result is
// the average of the first two outputs; on a stereo sound a single input hears
// the average of both channels and a single output goes to both. Other counts
// must match the sound's.
struct IoMap {
  uint32_t ins = 0, outs = 0, channels = 0;
  uint32_t instances = 1;
  // One slice of `frames` frames for instance `k`: the port pointers to hand the
  // plug-in, filled from the sound's channels (`in`, null for silence) and, after
  // the run, `finish` writes what the ports hold to the sound's channels `out`.
  void inputs(uint32_t k, const float* const* in, uint32_t frames, std::vector<const float*>& ports);
  void outputs(uint32_t k, float* const* out, std::vector<float*>& ports);
  void finish(uint32_t k, float* const* out, uint32_t frames);

 private:
  friend std::optional<IoMap> io_map(uint32_t ins, uint32_t outs, uint32_t channels);
  bool direct() const { return instances > 1 || (ins == channels && outs == channels); }
  std::vector<std::vector<float>> in_buf_, out_buf_;
};
// Nothing when the plug-in cannot run on that many channels.
std::optional<IoMap> io_map(uint32_t ins, uint32_t outs, uint32_t channels);
// Most ports a plug-in may have, and most frames a render hands it at once.
inline constexpr uint32_t kMaxPorts = 4096;
inline constexpr uint32_t kMaxSlice = 512;
// Most channels a unit renders at once; a sound with more goes through in groups.
inline constexpr uint32_t kMaxChannels = 8;
// The error of a group of channels past the first `done` that would not start.
Err refused_again(size_t done, const std::string& why);

// Renders a sound through a unit piece by piece, in slices of 512 frames: the
// input goes in as it comes, the result comes out with the unit's latency taken
// off. Used whole by `catalog::process` and chunk by chunk by the plug-in host.
class Stream {
 public:
  explicit Stream(Effect& u) : u_(u) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Sets the format, initialises the unit, restores `state`, sets the
  // parameters and reads the latency (at most one second; one not finite or
  // longer than the sound counts as none, with a note on the error output).
  // A unit whose channels share one instance is started on one channel: see
  // `channels`, the count of the sound's channels this stream renders.
  ::Status start(uint32_t rate, uint32_t channels, size_t frames, const std::vector<Param>& params,
                 const Props& props, const UnitState* state);
  // Feeds the next `n` input frames (`in`: one pointer per channel, or null for
  // silence) and writes the result frames they complete to `out` (one pointer per
  // channel, room for `n` frames); gives their count.
  Result<size_t> feed(const float* const* in, size_t n, float* const* out);
  // Result frames still to come, and the latency in frames.
  size_t pending() const { return frames_ - made_; }
  size_t latency() const { return lat_; }
  uint32_t channels() const { return c_; }

 private:
  Effect& u_;
  bool started_ = false;
  uint32_t c_ = 0;
  size_t frames_ = 0, lat_ = 0, fed_ = 0, made_ = 0;
  std::vector<std::vector<float>> in_pad_, out_pad_;
};

// One unit the system can make: its "Vendor: Name" text and its maker.
struct Component {
  UnitId desc;
  std::string name;
  std::function<Result<std::unique_ptr<Effect>>()> make;
};

// Components added by the program (tests add fakes); searched before the
// ones found by a scan. Returns a handle for `remove_component`.
void add_component(Component c);
void remove_components(uint32_t manufacturer);

// -------------------------------------------------------------- discovery

std::vector<PluginInfo> scan();

// An LV2 bundle whose scan failed, and why.
struct ScanFailure {
  std::string path, reason;
};
// Everything found, and the bundles that could not be scanned.
struct Discovery {
  std::vector<PluginInfo> list;
  std::vector<ScanFailure> failed;
};
// What a scan may do: the scanner program (empty: this program), the time and
// memory each bundle's scan may take, and the cache file (empty: the default one).
struct ScanOptions {
  std::vector<std::string> scanner;
  double seconds = 10;
  uint64_t memory_mb = 2048;
  std::string cache;
  // Polled while bundles are scanned; true (the program is ending) stops the
  // scanners, and a scan cut short caches nothing.
  std::function<bool()> should_stop;
  // Bundles remembered as broken are scanned again (the user searched for plug-ins).
  bool retry_failed = false;
  // Scanners at once (0: one per core available, bounded) and the machine's load
  // per core (below 0: measured), which lengthens the time limit.
  int parallel = 0;
  double load_per_core = -1;
  // Data size above which a bundle's plug-ins are shared out among several
  // scanners (0: the program's own threshold).
  uint64_t split_bytes = 0;
};
// The built-in units, the LV2 bundles (each scanned once in a child process, then
// taken from the cache until it changes), the VST bundles; plug-ins that took a
// process down while their code ran are marked crashed.
Discovery discover(const ScanOptions& opt = {});
// The program's own units only, for the list shown before a scan ends.
std::vector<PluginInfo> builtin_list();

// The child mode: `quillon --scan-lv2-bundle DIR SECONDS MEGABYTES [DIR…]` scans
// the bundles in turn, each under those limits, and prints what it found; with
// QUILLON_SCAN_SHARE=K/N in its environment, only share K of N of DIR's plug-ins.
inline constexpr const char* kScanFlag = "--scan-lv2-bundle";
int scan_child(int argc, char** argv);

// The key a plug-in's crash is recorded under; empty for the program's own units.
std::string crash_key(const PluginInfo& p);
std::string crash_key(const UnitId& d);
// Held while a plug-in's code runs (instantiating, processing, opening its
// interface): a marker on disk names it, so a crash is known at the next start.
class CrashGuard {
 public:
  explicit CrashGuard(std::string key);
  ~CrashGuard();
  CrashGuard(const CrashGuard&) = delete;
  CrashGuard& operator=(const CrashGuard&) = delete;

 private:
  std::string file_;
};
// Keys of the plug-ins that crashed, markers of dead processes included.
std::vector<std::string> crashed_keys();
// Lets a crashed plug-in run again.
void enable_plugin(const std::string& key);
// Records that a plug-in's code crashed or hung (its host process was ended).
void note_crash(const std::string& key);

// The VST 2 and VST3 entries of the plug-in folders, in discovery order.
std::vector<PluginInfo> bundles();
// Links every VST3 entry to the first unit entry standing for it.
void link_vst3(std::vector<PluginInfo>& list);
// Vendor from a bundle identifier ("com.getsomeaudio.x" → "Some"); empty when none.
std::string vendor_from_id(const std::string& id);
// Full-Unicode lower case; bytes that are not UTF-8 are lowered as ASCII.
std::string lower(std::string_view s);
// The format shown for an entry: "Built-in" (the program's own units), "LV2",
// "VST" or "VST3".
const char* format_label(const PluginInfo& p);
// Whether the program can run an entry, as the Manage Plugins table shows it.
struct Status {
  const char* text;
  bool good;
};
Status status(const PluginInfo& p);
// Alphabetic and numeric characters only, lower case.
std::string normalise(const std::string& s);

// Index of the built-in unit with this identifier ("quillon.graphic_eq", or the
// "AUGraphicEQ" it was first listed under), if listed.
std::optional<size_t> find_builtin(const std::vector<PluginInfo>& list, const std::string& id);

// -------------------------------------------------------------- dispatch

// Ranges given relative to the sample rate are listed at `rate`.
Result<std::vector<Param>> params(const std::vector<PluginInfo>& list, size_t index, uint32_t rate = 48000);
Result<audio::Buffer> process_props(const std::vector<PluginInfo>& list, size_t index,
                                    const std::vector<Param>& params, const Props& props,
                                    const audio::Buffer& buf);

void set_unit_state(const UnitId& d, std::optional<UnitState> s);
std::shared_ptr<const UnitState> unit_state(const UnitId& d);

namespace catalog {

// Units, sorted by lower-case vendor, then name.
std::vector<PluginInfo> list();
std::vector<PluginInfo> list(const ScanOptions& opt, std::vector<ScanFailure>* failed);
Result<std::unique_ptr<Effect>> open(const UnitId& d);
// Initialised at 44,100 Hz stereo with 4096-frame slices, for a live view: the
// program's own units only (a plug-in's runs in its host, see `host::Live`).
Result<std::unique_ptr<Effect>> open_live(const UnitId& d);
Result<std::vector<Param>> params(const UnitId& d);
Result<std::vector<Param>> params(Effect& u);
Result<audio::Buffer> process(const UnitId& d, const std::vector<Param>& params, const Props& props,
                              const audio::Buffer& buf);
Result<audio::Buffer> process(Effect& u, const UnitId& d, const std::vector<Param>& params,
                              const Props& props, const audio::Buffer& buf);

}  // namespace catalog

namespace builtin {
// The units that come with the program.
std::vector<Component> components();
// One band of the N-band unit: filter type `ty` (0-10, above 10 as 10) at
// `freq` Hz, `width` octaves, `gain` dB.
dsp::Biquad nband_filter(uint32_t ty, float freq, float width, float gain, float rate);
}  // namespace builtin

// A plug-in's own interface, run in the plug-in host beside its instance (an
// LV2 X11 interface, a VST 2 editor).
class OwnUi {
 public:
  virtual ~OwnUi() = default;
  // A value of the instance's changed from elsewhere.
  virtual void port_event(uint32_t port, float v) = 0;
  virtual void idle() = 0;
  // Values the interface set since the last call, in order.
  virtual std::vector<std::pair<uint32_t, float>> take_writes() = 0;
  // The size it last asked for in pixels, once.
  virtual std::optional<std::pair<uint32_t, uint32_t>> take_resize() = 0;
};

namespace lv2 {
// The LV2 effects on LV2_PATH (or the default folders), each bundle scanned in a
// child process; bundles that could not be scanned go to `failed`.
std::vector<Component> components(const ScanOptions& opt = {}, std::vector<ScanFailure>* failed = nullptr);

// The bundle folders on LV2_PATH (or the default folders), sorted within each.
std::vector<std::string> bundle_dirs();
// Refuses a bundle whose manifest or data files are not regular files of a
// bounded size, before any of them is parsed.
// `ttl_bytes`, when given, receives the size of the bundle's data files.
::Status check_bundle(const std::string& dir, uint64_t* ttl_bytes = nullptr);
// A plug-in of a scanned bundle.
struct Found {
  std::string uri, name, vendor;
};
// Share `k` of `n` of a bundle's plug-ins: consecutive runs of about the same
// size of data, the same for every scanner of the same bundle.
struct Share {
  size_t k = 0, n = 1;
};
// The effects of one bundle (or of its share), read with lilv in this process:
// only for the child. `all`, when given, receives how many plug-ins the whole
// bundle declares.
Result<std::vector<Found>> scan_bundle(const std::string& dir, Share share = {}, size_t* all = nullptr);

// The bundle folder of a listed plug-in and the bundle's stamp when it was scanned.
std::optional<std::pair<std::string, std::string>> bundle_of(const std::string& uri);
// The plug-in `uri` of the bundle `dir`, refused when the bundle's stamp is no
// longer `stamp` (it changed since the scan that ran it safely).
Result<std::unique_ptr<Effect>> open_unit(const std::string& dir, const std::string& uri, const std::string& stamp);

// A plug-in's own interface: its URI, type URI, bundle folder and library path.
struct UiDesc {
  std::string uri, type, bundle, binary;
};
// The first interface of the plug-in that can be shown inside a window of
// `host_type` (an interface type URI), if any.
std::optional<UiDesc> find_ui(const std::string& plugin_uri, const std::string& host_type);
// The same from the bundle folder `dir`, listed or not (the plug-in host's own look-up).
std::optional<UiDesc> find_ui_in(const std::string& dir, const std::string& plugin_uri, const std::string& host_type);

// A plug-in's own X11 interface inside the window `parent` (an X11 window id,
// possibly another process's), talking to `unit`: only for the plug-in host.
class Face : public OwnUi {
 public:
  static std::unique_ptr<Face> open(Effect& unit, const std::string& plugin_uri, const UiDesc& ui, unsigned long parent);
  ~Face() override;
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;
  void port_event(uint32_t port, float v) override;
  void idle() override;
  std::vector<std::pair<uint32_t, float>> take_writes() override;
  std::optional<std::pair<uint32_t, uint32_t>> take_resize() override;

 private:
  Face() = default;
  struct Impl;
  std::unique_ptr<Impl> d_;
};
}  // namespace lv2

namespace vst2 {
struct Loaded;
Result<std::shared_ptr<Loaded>> load(const std::string& path);
intptr_t host(void* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);
Result<std::vector<Param>> params(const std::string& path);
// The library as an effect unit; `sets_params` refuses one without setParameter.
Result<std::unique_ptr<Effect>> open(const std::string& path, bool sets_params = false);
Result<audio::Buffer> process(const std::string& path, const std::vector<Param>& params, const audio::Buffer& buf);
std::string cstr(const char* buf, size_t size);
// The editor of a unit opened by `open`, made a child of the X11 window `parent`
// (possibly another process's): none when the plug-in has no editor. Parameter
// changes it reports come as writes; it reads ours from the instance itself.
// Only for the plug-in host.
std::unique_ptr<OwnUi> open_editor(Effect& unit, unsigned long parent);
}  // namespace vst2

}  // namespace plugins
