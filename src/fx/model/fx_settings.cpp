// Effect settings: opening values, titles, processing and equaliser curves.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/editor.h"
#include "base/i18n.h"
#include "fx/model/fx_ui.h"

namespace fx_ui {

// Builds the opening value of an effect, names it, computes the curves of two equalisers and
// renders the settings into a sound. The settings are a variant: the factory functions fill one
// alternative, and title, eq_call, response and apply branch on the one held. apply runs the dsp,
// audio and ai kinds directly, turns three equalisers into a plug-in call through eq_call, and
// sends the last two kinds to a plug-in that refind looks up by its recorded identity. apply_to
// wraps apply for an open document and hands it the end of the processed range. List positions are
// only hints, because the plug-in list can change between uses.
std::optional<size_t> builtin_unit(const std::vector<plugins::PluginInfo>& list, std::string_view name) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].vendor == plugins::kBuiltinVendor && list[i].name == name) return i;
  return std::nullopt;
}

namespace {

// Merges several lambdas into one callable for std::visit. A lambda naming the exact type beats a
// generic `auto&` one, so the generic lambda serves as the fallback for the remaining kinds.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// apply uses the tab as an index into the parameter sets right after this check, so a bad tab has
// to stop here.
void check_tab(size_t tab) {
  if (tab > 4) audio::fatal("effect tab outside 0-4");
}
// Some callers drop the result and use this for its range check alone.
const DynUnit& dyn_unit(size_t kind) {
  if (kind >= kDynUnits.size()) audio::fatal("dynamics unit row outside 0-2");
  return kDynUnits[kind];
}

// Entry of an equaliser's parameter list: the unit reads any value, the
// setting is both value and default.
plugins::Param eq_param(uint32_t id, float v) {
  return plugins::Param{id, "", -1e9f, 1e9f, v, v, ""};
}

// Every band of the curve is designed at this rate, whatever the sound's.
constexpr float kCurveRate = 48000;
// This is 0.49 of kCurveRate, just below half the rate. level_db clamps to it, so 30,000 Hz reads
// the same level as 23,520 Hz.
constexpr float kCurveTop = 23520;  // the highest frequency the design allows

// Evaluates the filter's transfer function on the unit circle at angle w. The denominator starts
// at 1, so the coefficients must already be divided by a0. Both imaginary parts have their sign
// flipped, which doesn't matter because only their squares are used.
float level_db(const dsp::Biquad& b, float hz) {
  const double w = 2.0 * M_PI * double(std::min(hz, kCurveTop)) / double(kCurveRate);
  const double c1 = std::cos(w), s1 = std::sin(w), c2 = std::cos(2 * w), s2 = std::sin(2 * w);
  const double nr = b.b0 + b.b1 * c1 + b.b2 * c2, ni = b.b1 * s1 + b.b2 * s2;
  const double dr = 1 + b.a1 * c1 + b.a2 * c2, di = b.a1 * s1 + b.a2 * s2;
  // The floor of 1e-20 keeps the division finite where the denominator vanishes.
  const double m = std::sqrt((nr * nr + ni * ni) / std::max(dr * dr + di * di, 1e-20));
  // A gain of 1e-6 is -120 dB; anything at or below it reports that value, which also keeps zero
  // out of the logarithm.
  return m <= 1e-6 ? -120.0f : float(20.0 * std::log10(m));
}

// The plug-in a record renders through, found again in today's list.
Result<size_t> render_index(const FxWin& w, const std::vector<plugins::PluginInfo>& list) {
  // refind writes the index and identity into the record, but apply is const, so the search runs
  // on a copy and the caller's record keeps its old index.
  FxWin copy = w;
  return copy.refind(list);
}

// Renders frames [s, e) through plug-in `idx` and copies the result back over
// them (a tail is cut off, a short result leaves the rest as it was).
Status render_back(audio::Buffer& sound, size_t s, size_t e, const std::vector<plugins::PluginInfo>& list,
                   size_t idx, const std::vector<plugins::Param>& params, const plugins::Props& props) {
  // copy_back returns a callable that is invoked at once, so the references captured by the lambda
  // outlive their use. The lambda sees the selected range as a buffer of its own, not the whole
  // sound.
  return editor::copy_back([&](const audio::Buffer& range) {
    return plugins::process_props(list, idx, params, props, range);
  })(sound, s, e);
}

}  // namespace

// ------------------------------------------------------------ plug-in identity

PlugRef plug_ref(const plugins::PluginInfo& p) {
  // The path is the first one present of executable, bundle and descriptor URI, and stays empty
  // when there is none. It separates plug-ins that share a vendor and name but come from different
  // places.
  PlugRef r{p.kind, p.vendor, p.name, {}};
  if (p.exec)
    r.path = *p.exec;
  else if (p.bundle)
    r.path = *p.bundle;
  else if (p.desc)
    r.path = p.desc->uri;
  return r;
}

bool same_plugin(const PlugRef& r, const plugins::PluginInfo& p) { return plug_ref(p) == r; }

// Without a recorded identity the index is all there is to go by. Otherwise the index is tried
// first and then the whole list is searched, so a reordered list still works: a plug-in recorded
// at 2 that now stands at 5 gives 5. Among duplicates the one at the index wins, then the
// earliest.
Result<size_t> find_plugin(const std::vector<plugins::PluginInfo>& list, size_t idx, const PlugRef& ref) {
  if (ref.empty()) {
    if (idx < list.size()) return idx;
    return err("Unknown plugin");
  }
  if (idx < list.size() && same_plugin(ref, list[idx])) return idx;
  for (size_t i = 0; i < list.size(); ++i)
    if (same_plugin(ref, list[i])) return i;
  return err("Unknown plugin");
}

// Updates the two plug-in kinds in place and returns the current list position. The other kinds
// succeed with 0, which is no list position for them.
Result<size_t> FxWin::refind(const std::vector<plugins::PluginInfo>& list) {
  auto bound = [&](size_t& idx, PlugRef& plug) -> Result<size_t> {
    // A record without an identity adopts the plug-in at its index before the search, so later
    // calls can follow that plug-in when the list changes.
    if (plug.empty() && idx < list.size()) plug = plug_ref(list[idx]);
    auto i = find_plugin(list, idx, plug);
    // On failure the old index stays, and a later list that holds the plug-in again can still
    // match.
    if (i) idx = *i;
    return i;
  };
  return std::visit(Overload{
                        [&](UnitDynamics& k) { return bound(k.idx, k.plug); },
                        [&](Plugin& k) { return bound(k.idx, k.plug); },
                        [](auto&) { return Result<size_t>(size_t(0)); },
                    },
                    v);
}

// ------------------------------------------------------------ opening values

FxWin FxWin::filter(dsp::FilterKind k) {
  using dsp::FilterKind;
  Filter f;
  f.kind = k;
  f.freq = k == FilterKind::LowPass ? 2000.0f : k == FilterKind::HighPass ? 200.0f : 1000.0f;
  return FxWin{f};
}

// The number of gains is the number of bands: title prints it and apply picks the centre
// frequencies by it.
FxWin FxWin::graphic(size_t bands) {
  Graphic g;
  g.gains.assign(bands, 0.0f);
  return FxWin{g};
}

FxWin FxWin::unit_graphic() { return FxWin{UnitGraphic{}}; }
FxWin FxWin::unit_nband() { return FxWin{UnitNBand{}}; }

FxWin FxWin::delay(size_t tab) {
  check_tab(tab);
  Delay d;
  d.tab = tab;
  return FxWin{d};
}

FxWin FxWin::dyn(size_t tab) {
  check_tab(tab);
  Dyn d;
  d.tab = tab;
  return FxWin{d};
}

FxWin FxWin::normalize(float level_db) { return FxWin{Normalize{level_db}}; }

namespace {
// A plug-in kind at list position `idx`, with who stands there recorded.
template <class K>
K at_plugin(const std::vector<plugins::PluginInfo>& list, size_t idx, std::vector<plugins::Param> params) {
  K k;
  k.idx = idx;
  k.params = std::move(params);
  // With an index past the end the identity stays empty, and refind fills it in once the index
  // falls inside a list.
  if (idx < list.size()) k.plug = plug_ref(list[idx]);
  return k;
}
}  // namespace

FxWin FxWin::unit_dynamics(size_t kind, const std::vector<plugins::PluginInfo>& list, size_t idx,
                       std::vector<plugins::Param> params) {
  // Called for its range check, so a bad row stops before a record is built.
  dyn_unit(kind);
  auto d = at_plugin<UnitDynamics>(list, idx, std::move(params));
  d.kind = kind;
  return FxWin{d};
}

FxWin FxWin::plugin(const std::vector<plugins::PluginInfo>& list, size_t idx,
                       std::vector<plugins::Param> params) {
  auto d = at_plugin<Plugin>(list, idx, std::move(params));
  // title has no list to look in, so the name is kept in the record itself.
  if (idx < list.size()) {
    d.name = list[idx].name;
    d.vendor = list[idx].vendor;
  }
  return FxWin{d};
}

// ------------------------------------------------------------ names

std::optional<FxWin> named_fx(std::string_view name, float normalize_db) {
  // Names must match exactly, and an unknown one gives nullopt. Only "norm" uses normalize_db.
  if (name == "ai") return FxWin{FxWin::Ai{ai::AiMode::SpeechEnhance, 1.0f}};
  if (name == "dyn") return FxWin::dyn(0);
  if (name == "eq11") return FxWin::graphic(11);
  if (name == "eq31") return FxWin::graphic(31);
  if (name == "time") return FxWin{FxWin::TimePitch{}};
  if (name == "norm") return FxWin::normalize(normalize_db);
  if (name == "agraphic") return FxWin::unit_graphic();
  if (name == "delay") return FxWin::delay(1);
  if (name == "nband") return FxWin::unit_nband();
  if (name == "param") return FxWin{FxWin::UnitParametric{}};
  if (name == "speed") return FxWin{FxWin::Speed{}};
  if (name == "gain") return FxWin{FxWin::Gain{}};
  if (name == "filter") return FxWin::filter(dsp::FilterKind::LowPass);
  return std::nullopt;
}

// The Delay and Dyn branches use the comma operator to check the tab before it is narrowed to
// uint8_t; without the check, tab 256 would turn into 0.
std::string FxWin::title() const {
  using dsp::FilterKind;
  return std::visit(
      Overload{
          [](const Filter& k) -> std::string {
            switch (k.kind) {
              case FilterKind::LowPass: return "Lowpass Filter";
              case FilterKind::HighPass: return "Highpass Filter";
              case FilterKind::BandPass: return "Bandpass Filter";
              // Stands for BandStop; set_field refuses to put a later filter kind into a Filter
              // record.
              default: return "Bandstop Filter";
            }
          },
          [](const Graphic& k) -> std::string { return fmt::format("{}-Band Graphic Equalizer", k.gains.size()); },
          [](const UnitGraphic&) -> std::string { return "Graphic Equalizer"; },
          [](const UnitNBand&) -> std::string { return "N-Band Equalizer"; },
          [](const UnitParametric&) -> std::string { return "Parametric Equalizer"; },
          [](const Delay& k) -> std::string { return check_tab(k.tab), dsp::delay_label(uint8_t(k.tab)); },
          [](const Dyn& k) -> std::string { return check_tab(k.tab), dsp::dyn_label(uint8_t(k.tab)); },
          [](const TimePitch&) -> std::string { return "Time and Pitch"; },
          [](const UnitDynamics& k) -> std::string { return dyn_unit(k.kind).title; },
          [](const Normalize&) -> std::string { return "Normalize"; },
          [](const Gain&) -> std::string { return "Gain"; },
          [](const Speed&) -> std::string { return "Change Speed"; },
          [](const Ai& k) -> std::string {
            return k.mode == ai::AiMode::SpeechEnhance ? "Speech Enhancement" : "Background Noise Removal";
          },
          [](const Plugin& k) -> std::string { return k.name; },
      },
      v);
}

// ------------------------------------------------------------ equalisers

std::optional<EqCall> FxWin::eq_call() const {
  // Each gain travels under its own band index, so band 3 is id 3, and the 31-band switch sits at
  // 10000, clear of them. All stored gains are sent whichever way the switch stands.
  if (auto* k = std::get_if<UnitGraphic>(&v)) {
    EqCall c{"Graphic Equalizer", {eq_param(10000, k->bands31 ? 1.0f : 0.0f)}, {}};
    for (size_t i = 0; i < k->gains.size(); ++i) c.params.push_back(eq_param(uint32_t(i), k->gains[i]));
    return c;
  }
  if (auto* k = std::get_if<UnitParametric>(&v))
    return EqCall{"Parametric Equalizer", {eq_param(0, k->freq), eq_param(1, k->q), eq_param(2, k->gain)}, {}};
  if (auto* k = std::get_if<UnitNBand>(&v)) {
    // The property is 32 bits wide. Clamping keeps a larger count from wrapping, where 4294967297
    // would become 1.
    const uint32_t count = uint32_t(std::min<size_t>(k->count, std::numeric_limits<uint32_t>::max()));
    EqCall c{"N-Band Equalizer", {eq_param(0, k->global)}, {{plugins::kPropBandCount, count}}};
    // Stops at the shorter of the count and the stored bands, so a count beyond the list never
    // reads past it.
    for (size_t i = 0; i < k->count && i < k->bands.size(); ++i) {
      const NBand& b = k->bands[i];
      const uint32_t n = uint32_t(i);
      // Ids are a base per setting plus the band index, so band 2 has its frequency at 3002 and
      // its gain at 4002. The on flag is sent reversed: 0 for an enabled band, 1 for a disabled
      // one.
      c.params.push_back(eq_param(1000 + n, b.on ? 0.0f : 1.0f));
      c.params.push_back(eq_param(2000 + n, float(b.ty)));
      c.params.push_back(eq_param(3000 + n, b.freq));
      c.params.push_back(eq_param(4000 + n, b.gain));
      c.params.push_back(eq_param(5000 + n, b.width));
    }
    return c;
  }
  return std::nullopt;
}

float FxWin::response(float hz) const {
  if (auto* k = std::get_if<UnitParametric>(&v))
    return level_db(dsp::Biquad::make(dsp::FilterKind::Peaking, k->freq, k->q, k->gain, kCurveRate), hz);
  if (auto* k = std::get_if<UnitNBand>(&v)) {
    // Filters in series multiply their gains, so their levels in dB add up: a global gain of -3
    // with bands giving 6 and 1 at this frequency makes 4. Disabled bands add nothing.
    float db = k->global;
    for (size_t i = 0; i < k->count && i < k->bands.size(); ++i) {
      const NBand& b = k->bands[i];
      if (!b.on) continue;
      // Clamped before narrowing, so a large value becomes 10 and doesn't wrap to some lower type.
      const uint32_t ty = uint32_t(std::min<size_t>(b.ty, 10));
      db += level_db(plugins::builtin::nband_filter(ty, b.freq, b.width, b.gain, kCurveRate), hz);
    }
    return db;
  }
  return 0.0f;
}

// ------------------------------------------------------------ processing

Result<size_t> FxWin::apply(audio::Buffer& sound, size_t start, size_t end,
                            const std::vector<plugins::PluginInfo>& list) const {
  const size_t n = sound.len();
  // After these two lines s <= e <= n holds. With 100 frames, a range of 150 to 120 becomes the
  // empty range 100 to 100.
  const size_t e = std::min(end, n);
  const size_t s = std::min(start, e);
  const float sr = float(sound.rate);
  // The result is where the processed range now ends. Kinds that keep the length return the end
  // they were given; an error from the renderer is passed on.
  auto done = [&](Status st) -> Result<size_t> {
    if (!st) return st.take_err();
    return end;
  };

  if (auto* k = std::get_if<Filter>(&v)) {
    const dsp::Biquad b = dsp::Biquad::make(k->kind, k->freq, k->q, 0, sr);
    // Steep runs the same second-order filter twice in series, which doubles the slope. The span's
    // length decides whether the second copy is used.
    const dsp::Biquad chain[2] = {b, b};
    dsp::apply_filters(sound, s, e, std::span(chain, k->steep ? 2 : 1));
    return end;
  }
  if (auto* k = std::get_if<Graphic>(&v)) {
    // Exactly 31 gains select the third-octave centres; any other number selects the octave ones.
    const std::span<const float> centres =
        k->gains.size() == 31 ? std::span<const float>(dsp::kThirdOctaveCentres) : std::span<const float>(dsp::kOctaveCentres);
    dsp::graphic_eq(sound, s, e, centres, k->gains, k->band);
    return end;
  }
  if (auto* k = std::get_if<Delay>(&v)) {
    check_tab(k->tab);
    // Each tab has its own parameter set, and only the selected tab's set takes effect.
    dsp::delay_fx(sound, s, e, uint8_t(k->tab), k->p[k->tab]);
    return end;
  }
  if (auto* k = std::get_if<Dyn>(&v)) {
    check_tab(k->tab);
    dsp::dynamics(sound, s, e, uint8_t(k->tab), k->p[k->tab]);
    return end;
  }
  if (auto* k = std::get_if<TimePitch>(&v)) {
    if (sound.chans.empty()) return start;
    // The range is processed in a buffer of its own because its length can change.
    audio::Buffer part;
    part.rate = sound.rate;
    part.chans = audio::copy_range(sound, s, e);
    // High quality overrides the speech setting. The stretch is a percentage, so 150 is passed as
    // 1.5.
    audio::Buffer out = dsp::time_pitch(std::move(part), k->speech && !k->hq, k->stretch / 100.0f, k->semis);
    if (k->hq && !out.chans.empty()) {
      // The cutoff follows the sound's rate: 19,845 Hz at 44,100 Hz.
      const dsp::Biquad lp = dsp::Biquad::make(dsp::FilterKind::LowPass, 0.45f * sr, 0.6f, 0, sr);
      dsp::apply_filters(out, 0, out.len(), std::span(&lp, 1));
    }
    // The old range must go before the result is inserted at s. If frames 200 to 500 of 1,000 come
    // back as 450 frames, the sound ends up with 1,150 and the returned end is 650.
    for (audio::Plane& p : sound.chans) p.erase(p.begin() + ptrdiff_t(s), p.begin() + ptrdiff_t(e));
    sound.insert(s, out);
    return s + out.len();
  }
  if (auto* k = std::get_if<Normalize>(&v)) {
    audio::apply(sound, s, e, audio::OP_NORMALIZE, k->level_db);
    return end;
  }
  if (auto* k = std::get_if<Gain>(&v)) {
    audio::apply(sound, s, e, audio::OP_GAIN, k->db);
    return end;
  }
  // The value audio::apply returns becomes the new end here, whereas normalize and gain ignore it.
  // A percentage of 50 is passed as 0.5.
  if (auto* k = std::get_if<Speed>(&v)) return audio::apply(sound, s, e, audio::OP_CHANGE_SPEED, k->percent / 100.0f);
  if (auto* k = std::get_if<Ai>(&v)) {
    // Without the denoiser the sound would come back untouched: say so.
    if (!ai::available()) return err(ai::UNAVAILABLE);
    ai::apply(sound, s, e, k->mode, k->amount);
    return end;
  }
  if (auto call = eq_call()) {
    // The unit is looked up by name on each call, so these records store no list position. If it
    // is absent, the error leaves the sound untouched.
    auto idx = builtin_unit(list, call->unit);
    if (!idx)
      return err(fmt::format("Quillon {} {}", i18n::tr(std::string_view(call->unit)),
                             i18n::tr(std::string_view("is not available on this computer"))));
    return done(render_back(sound, s, e, list, *idx, call->params, call->props));
  }
  // UnitDynamics, Plugin: their own plug-in and parameters.
  auto idx = render_index(*this, list);
  if (!idx) return idx.take_err();
  // Points into this record's own parameter list, which avoids a copy.
  const std::vector<plugins::Param>* params = std::visit(
      Overload{[](const UnitDynamics& k) { return &k.params; },
               [](const Plugin& k) { return &k.params; },
               [](const auto&) -> const std::vector<plugins::Param>* { return nullptr; }},
      v);
  // The kinds without a parameter list have all returned above, so this catches a kind added to
  // the variant without a branch here.
  if (!params) audio::fatal("effect kind without processing");
  if (auto* k = std::get_if<UnitDynamics>(&v)) dyn_unit(k->kind);
  return done(render_back(sound, s, e, list, *idx, *params, {}));
}

Status apply_to(editor::Doc& d, const FxWin& w, const std::vector<plugins::PluginInfo>& list) {
  const auto [b, a] = d.range();
  const bool had_sel = d.selection().has_value();
  // Carries the new end out of the lambda, since process_range reports only a status.
  size_t c = a;
  Status st = d.process_range(w.title(), [&](audio::Buffer& buf, size_t lo, size_t hi) -> Status {
    auto r = w.apply(buf, lo, hi, list);
    if (!r) return r.take_err();
    c = *r;
    return {};
  });
  // The document follows the new end only after a successful run on a range that wasn't empty.
  if (st && b < a) d.follow_end(b, a, c, had_sel);
  return st;
}

}  // namespace fx_ui
