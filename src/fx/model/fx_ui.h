// Effect settings: the value an effect window edits and an effect is applied
// from, with its opening defaults, display name, processing of a frame range,
// equaliser curve and text form. UI thread only; the record holds no
// references into other state, only plug-in list positions (with the
// plug-in's identity beside them, so a rescan cannot swap the plug-in).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/audio.h"
#include "core/dsp.h"
#include "platform/result.h"
#include "plugins/plugins.h"
#include "speech/ai.h"

namespace editor {
struct Doc;
}

namespace fx_ui {

// One band of the N-band equaliser unit.
struct NBand {
  bool on = false;     // false = bypassed
  size_t ty = 0;       // the unit's filter type 0-10
  float freq = 1000;   // Hz
  float width = 0.5f;  // octaves
  float gain = 0;      // dB

  bool operator==(const NBand&) const = default;
};

// Opening settings of the five delay-family effects, by tab (Delay, Flanger,
// Chorus, Reverb, Vibrato). Reset goes back to these too.
inline constexpr std::array<dsp::DelayParams, 5> kDelayDefaults{{
    {100, 2, 0, 0.8f, 0.5f},
    {5, 0.4f, 0.6f, 0.8f, 0.5f},
    {10, 2, 0, 0.8f, 0.5f},
    {50, 2, 0, 0.8f, 0.5f},
    {10, 2, 0, 0.8f, 1.0f},
}};

// Opening settings of the five dynamics effects, by tab (Compressor,
// Expander, Limiter, Noise Gate, Hard Limiter).
inline constexpr std::array<dsp::DynParams, 5> kDynDefaults{{
    {-20, 4, 10, 120, 3.4f, 6, 60, 50},
    {-40, 2, 1, 100, 0, 6, 40, 50},
    {-1, 1, 1.5f, 100, 3.4f, 0, 60, 50},
    {-50, 1, 0.5f, 150, 0, 6, 80, 50},
    {-3, 1, 0, 0, 3.4f, 6, 60, 50},
}};

// The dynamics units edited with their own views, by the UnitDynamics `kind`.
struct DynUnit {
  const char* id;     // the unit's identifier ("quillon.dynamics")
  const char* title;  // its display name
};
inline constexpr std::array<DynUnit, 3> kDynUnits{{
    {"quillon.dynamics", "Dynamics Processor"},
    {"quillon.peak_limiter", "Peak Limiter"},
    {"quillon.multiband_compressor", "Multiband Compressor"},
}};

// Who a plug-in list position stood for when it was recorded: enough to find
// the same plug-in again after the list was scanned anew. Empty = unknown.
struct PlugRef {
  plugins::PluginKind kind = plugins::PluginKind::Unit;
  std::string vendor, name;
  std::string path;  // bundle or library for VST, plug-in URI for LV2 units

  bool empty() const { return vendor.empty() && name.empty() && path.empty(); }
  bool operator==(const PlugRef&) const = default;
};
PlugRef plug_ref(const plugins::PluginInfo& p);
// The first built-in unit with this display name: the vendor exactly the
// built-in one and the name compared byte for byte.
std::optional<size_t> builtin_unit(const std::vector<plugins::PluginInfo>& list, std::string_view name);
bool same_plugin(const PlugRef& r, const plugins::PluginInfo& p);
// `idx` while it still holds the plug-in, else the first entry that does;
// "Unknown plugin" when none does. An empty identity trusts `idx` when it is
// inside the list.
Result<size_t> find_plugin(const std::vector<plugins::PluginInfo>& list, size_t idx, const PlugRef& ref);

// The kinds, in kind-number order; fields in declaration order (which is also
// the order of the text form).
namespace kinds {
struct Filter {
  dsp::FilterKind kind = dsp::FilterKind::LowPass;  // LowPass, HighPass, BandPass, BandStop
  float freq = 2000;  // cut-off or centre, Hz
  float q = 0.707f;
  bool steep = false;  // two identical sections in cascade
};
struct Graphic {
  std::vector<float> gains = std::vector<float>(11, 0.0f);  // dB per band; 11 or 31
  float band = 0;                                           // overall gain, dB
};
struct UnitGraphic {
  bool bands31 = true;  // else 10-band mode
  std::vector<float> gains = std::vector<float>(31, 0.0f);
};
struct UnitNBand {
  size_t count = 8;  // bands the unit uses
  float global = 0;  // dB
  std::vector<NBand> bands = std::vector<NBand>(16);
};
struct UnitParametric {
  float freq = 2000;
  float q = 1.0f;
  float gain = 0;
};
struct Delay {
  size_t tab = 0;  // 0 Delay, 1 Flanger, 2 Chorus, 3 Reverb, 4 Vibrato
  std::array<dsp::DelayParams, 5> p = kDelayDefaults;
};
struct Dyn {
  size_t tab = 0;  // 0 Compressor, 1 Expander, 2 Limiter, 3 Noise Gate, 4 Hard Limiter
  std::array<dsp::DynParams, 5> p = kDynDefaults;
};
struct TimePitch {
  float stretch = 100;  // new duration, percent of the old
  float semis = 0;
  bool hq = false;      // the high-quality engine
  bool speech = false;  // speech mode (ignored with hq)
};
struct UnitDynamics {
  size_t kind = 0;  // row of kDynUnits
  size_t idx = 0;   // plug-in list position at opening
  std::vector<plugins::Param> params;
  size_t band = 0;  // band selected in the multiband view
  bool details = false;
  PlugRef plug;  // who `idx` stood for
};
struct Normalize {
  float level_db = -3.0f;  // target peak
};
struct Gain {
  float db = 3.0f;
};
struct Speed {
  float percent = 125;
};
struct Ai {
  ai::AiMode mode = ai::AiMode::NoiseRemoval;
  float amount = 1.0f;  // 0-1
};
struct Plugin {
  size_t idx = 0;
  std::string name;
  std::string vendor;
  std::vector<plugins::Param> params;
  PlugRef plug;
};
}  // namespace kinds

// The built-in unit an equaliser kind renders through, with what it is given.
struct EqCall {
  std::string unit;  // the unit's name in the plug-in list
  std::vector<plugins::Param> params;
  plugins::Props props;
};

struct FxWin {
  using Filter = kinds::Filter;
  using Graphic = kinds::Graphic;
  using UnitGraphic = kinds::UnitGraphic;
  using UnitNBand = kinds::UnitNBand;
  using UnitParametric = kinds::UnitParametric;
  using Delay = kinds::Delay;
  using Dyn = kinds::Dyn;
  using TimePitch = kinds::TimePitch;
  using UnitDynamics = kinds::UnitDynamics;
  using Normalize = kinds::Normalize;
  using Gain = kinds::Gain;
  using Speed = kinds::Speed;
  using Ai = kinds::Ai;
  using Plugin = kinds::Plugin;
  using Kind = std::variant<Filter, Graphic, UnitGraphic, UnitNBand, UnitParametric, Delay, Dyn, TimePitch,
                            UnitDynamics, Normalize, Gain, Speed, Ai, Plugin>;
  static constexpr size_t KINDS = 14;

  Kind v;

  // Opening settings. A tab outside 0-4 or a row outside 0-2 is fatal.
  static FxWin filter(dsp::FilterKind k);  // freq 2000 / 200 / 1000 by kind
  static FxWin graphic(size_t bands);      // `bands` zero gains, band 0
  static FxWin unit_graphic();            // 31-band mode, zero gains
  static FxWin unit_nband();              // 8 of 16 bands in use, all off
  static FxWin delay(size_t tab);
  static FxWin dyn(size_t tab);
  static FxWin normalize(float level_db);
  // The plug-in at `idx` of `list` (its identity recorded) with its parameters.
  static FxWin unit_dynamics(size_t kind, const std::vector<plugins::PluginInfo>& list, size_t idx,
                         std::vector<plugins::Param> params);
  static FxWin plugin(const std::vector<plugins::PluginInfo>& list, size_t idx,
                         std::vector<plugins::Param> params);

  size_t kind() const { return v.index(); }
  // "Filter", "Graphic", ... (the kind's own name, as in the text form).
  const char* kind_name() const;

  // English display name; callers translate it where they show it.
  std::string title() const;

  // Processes frames [start, end) of `sound` (0 <= start <= end <= length)
  // and returns where the processed range now ends, or an error text with the
  // sound untouched.
  Result<size_t> apply(audio::Buffer& sound, size_t start, size_t end,
                       const std::vector<plugins::PluginInfo>& list) const;

  // Level in dB of the equaliser curve at `hz` (0 for kinds without one).
  float response(float hz) const;

  // What an equaliser kind hands its built-in unit; none for other kinds.
  std::optional<EqCall> eq_call() const;

  // The plug-in a kind renders through (UnitDynamics, Plugin): its
  // list position, with the identity recorded when there was none and `idx`
  // moved when a rescan moved the plug-in. "Unknown plugin" when it is gone;
  // other kinds succeed with 0.
  Result<size_t> refind(const std::vector<plugins::PluginInfo>& list);

  // The kind and every field with its name and value; equal settings give
  // equal texts and any change of a field changes it.
  std::string text() const;
  // Sets one field named as in the text form ("freq", "gains", "p.2.blend",
  // "bands.3.on") from text; false when there is no such field or the value
  // does not read.
  bool set_field(std::string_view name, std::string_view value);
};

// The settings an effect name of the scripted start-up opens with: "ai"
// (speech enhancement), "dyn", "eq11", "eq31", "time", "norm" (at
// `normalize_db`), "agraphic", "delay" (Flanger), "nband", "param", "speed",
// and "gain" and "filter" (the low-pass); none for another name.
std::optional<FxWin> named_fx(std::string_view name, float normalize_db);

// Applies `w` to the document's range as one undo step labelled with its
// title. When the range's end moves (time stretch, speed), beats inside it
// are scaled, beats after it move with the end and a counting selection
// becomes the new material, within the same step.
Status apply_to(editor::Doc& d, const FxWin& w, const std::vector<plugins::PluginInfo>& list);

}  // namespace fx_ui
