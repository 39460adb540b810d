// The effect units that come with the program, streaming over 512-frame slices.
#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <numbers>

#include "core/dsp.h"
#include "plugins/plugins.h"

namespace plugins::builtin {

namespace {

using dsp::Biquad;
using dsp::FilterKind;

// Amplitude ratio for a level in dB: 20 dB gives 10, -20 dB gives 0.1.
float db_to_lin(float db) { return std::pow(10.f, db / 20.f); }
// The floor meets the curve, since 1e-9 is exactly -180 dB, so silence yields a finite level
// instead of minus infinity.
float lin_to_db(float v) { return v > 1e-9f ? 20.f * std::log10(v) : -180.f; }

// A biquad with its running state (transposed direct form II).
struct Section {
  Biquad c;
  double z1 = 0, z2 = 0;
  // The new z1 needs the z2 of the previous sample, so z1 must be updated before z2. The state
  // stays in double although samples are float.
  float run(float x) {
    double y = c.b0 * x + z1;
    z1 = c.b1 * x - c.a1 * y + z2;
    z2 = c.b2 * x - c.a2 * y;
    return float(y);
  }
};

// Holds the parameter values and leaves the sound to two hooks: prepare() turns values into
// coefficients and buffers, run() renders a slice with them. Initialising, set_param and set_state
// all end in prepare(), so it can come in the middle of a sound, and derived classes clear their
// running state there only when its size has to change.
class Base : public Effect {
 public:
  explicit Base(std::vector<ParamInfo> infos) : infos_(std::move(infos)) {
    // Values start at their defaults without a prepare(), because a constructor cannot reach the
    // derived class's version. Coefficients and buffers exist only after the first initialize,
    // set_param or set_state.
    for (auto& p : infos_) values_[p.id] = p.default_;
  }
  int32_t set_format(double rate, uint32_t channels) override {
    // A refused format leaves the previous rate and channel count in place. An accepted one
    // reaches coefficients and buffers at the next prepare(), so initialize() has to follow.
    if (rate < 8000 || rate > 768000 || channels < 1 || channels > 8) return -10868;
    rate_ = float(rate), ch_ = channels;
    return 0;
  }
  int32_t initialize() override {
    prepare();
    return 0;
  }
  std::vector<ParamInfo> param_list() override { return infos_; }
  std::optional<float> get_param(uint32_t id) override {
    auto it = values_.find(id);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  // Unknown identifiers are ignored and the value is clamped into the declared range. Each call
  // redesigns the unit, so setting ten parameters runs prepare() ten times.
  void set_param(uint32_t id, float v) override {
    auto it = values_.find(id);
    if (it == values_.end()) return;
    for (auto& p : infos_)
      if (p.id == id) v = std::clamp(v, p.min, p.max);
    it->second = v;
    prepare();
  }
  std::optional<UnitState> get_state() override {
    std::string s;
    for (auto& [id, v] : values_) s += fmt::format("{}={}\n", id, v);
    return UnitState{s};
  }
  // Reads the "id=value" lines that get_state writes. Lines without an equals sign, identifiers
  // the unit does not have and values that are not finite are skipped, so the parameters they
  // would have set keep their values; of two lines for one identifier the later wins.
  bool set_state(const UnitState& st) override {
    size_t a = 0;
    while (a < st.data.size()) {
      size_t b = st.data.find('\n', a);
      // The last line counts even without a line feed at its end.
      if (b == std::string::npos) b = st.data.size();
      std::string line = st.data.substr(a, b - a);
      auto eq = line.find('=');
      if (eq != std::string::npos) {
        char* end = nullptr;
        unsigned long id = std::strtoul(line.c_str(), &end, 10);
        float v = std::strtof(line.c_str() + eq + 1, nullptr);
        if (values_.count(uint32_t(id)) && std::isfinite(v)) values_[uint32_t(id)] = v;
      }
      a = b + 1;
    }
    // One redesign after all lines, so no coefficients are made from a half-restored set of
    // values.
    prepare();
    return true;
  }
  // The sample time is ignored: units that need a position count their own frames, so slices must
  // arrive in order.
  int32_t render(const float* const* in, float* const* out, uint32_t frames, int64_t) override {
    run(in, out, frames);
    return 0;
  }

 protected:
  // Throws for an identifier missing from the parameter list, so a unit may ask only for those it
  // declared.
  float v(uint32_t id) const { return values_.at(id); }
  virtual void prepare() = 0;
  // A channel's input and output may be the same buffer, so an implementation must finish reading
  // a sample before it writes that position.
  virtual void run(const float* const* in, float* const* out, uint32_t n) = 0;
  std::vector<ParamInfo> infos_;
  std::map<uint32_t, float> values_;
  float rate_ = 44100;
  uint32_t ch_ = 2;
};

ParamInfo P(uint32_t id, const char* name, float lo, float hi, float def, const char* unit) {
  return ParamInfo{id, name, lo, hi, def, true, unit};
}

// Units whose sound is a chain of biquads per channel.
class FilterUnit : public Base {
 public:
  using Design = std::function<std::vector<Biquad>(const FilterUnit&, float rate)>;
  FilterUnit(std::vector<ParamInfo> p, Design d) : Base(std::move(p)), design_(std::move(d)) {}
  void set_property(uint32_t id, uint32_t value) override {
    // The cap matches the 16 bands the N-band unit declares; a higher count would make its design
    // ask for parameters that do not exist. The new count takes effect at the next prepare(), so
    // it is set before initialising.
    if (id == kPropBandCount) bands_ = std::min<uint32_t>(value, 16);
  }
  float val(uint32_t id) const { return v(id); }
  uint32_t bands() const { return bands_; }
  // Applied after the last section. The N-band design rewrites it; the other designs leave it at
  // 1.
  float gain = 1;  // overall linear gain

 protected:
  // Runs the design, then puts the coefficients into each channel's sections without touching z1
  // and z2, so a parameter can move during a sound without a restart. If the number of sections
  // changes, as when a graphic equalizer band leaves 0 dB, the state of all sections is cleared,
  // because old state would land in the wrong filters.
  void prepare() override {
    auto chain = design_(*this, rate_);
    for (auto& c : secs_) {
      // Keep the running state where the design keeps its length.
      if (c.size() != chain.size()) c.assign(chain.size(), Section{});
      for (size_t i = 0; i < chain.size(); ++i) c[i].c = chain[i];
    }
    // On the first call there are no channels yet and the loop above does nothing; this creates
    // them and the next loop fills in their coefficients. A later change of channel count discards
    // all running state.
    if (secs_.size() != ch_) secs_.assign(ch_, std::vector<Section>(chain.size()));
    for (auto& c : secs_)
      for (size_t i = 0; i < chain.size(); ++i) c[i].c = chain[i];
  }
  // K sections over the slice in one pass: each still sees its input sample
  // by sample, so the sound is unchanged, while the K recurrences overlap.
  template <size_t K>
  static void run_sections(float* d, uint32_t n, Section* secs) {
    Section s[K];
    std::copy(secs, secs + K, s);
    for (uint32_t i = 0; i < n; ++i) {
      float x = d[i];
      for (size_t k = 0; k < K; ++k) x = s[k].run(x);
      d[i] = x;
    }
    // The loop worked on a local copy; without writing it back the next slice would start from old
    // state and click at the border.
    std::copy(s, s + K, secs);
  }
  void run(const float* const* in, float* const* out, uint32_t n) override {
    for (uint32_t k = 0; k < ch_; ++k) {
      float* d = out[k];
      if (d != in[k]) std::copy(in[k], in[k] + n, d);
      std::vector<Section>& c = secs_[k];
      size_t i = 0;
      // Sections run in fours, then a two, then a one, in chain order: 31 sections make seven
      // fours, a two and a one. An empty chain leaves the copied input, with just the gain
      // applied.
      for (; i + 4 <= c.size(); i += 4) run_sections<4>(d, n, c.data() + i);
      if (i + 2 <= c.size()) run_sections<2>(d, n, c.data() + i), i += 2;
      if (i < c.size()) run_sections<1>(d, n, c.data() + i);
      for (uint32_t j = 0; j < n; ++j) d[j] *= gain;
    }
  }
  Design design_;
  std::vector<std::vector<Section>> secs_;
  uint32_t bands_ = 16;
};

// The design gives one section whatever the values, even at 0 dB, so moving a parameter never
// clears the filter state.
std::unique_ptr<Effect> parametric() {
  return std::make_unique<FilterUnit>(
      std::vector<ParamInfo>{P(0, "Center Freq", 20, 22050, 2000, "Hz"), P(1, "Q", 0.1f, 20, 1, ""),
                             P(2, "Gain", -20, 20, 0, "dB")},
      [](const FilterUnit& u, float r) {
        return std::vector<Biquad>{Biquad::make(FilterKind::Peaking, u.val(0), u.val(1), u.val(2), r)};
      });
}

std::unique_ptr<Effect> graphic() {
  std::vector<ParamInfo> p{P(10000, "Number of Bands", 0, 1, 1, "")};
  for (uint32_t k = 0; k < 31; ++k) p.push_back(P(k, "", -20, 20, 0, "dB"));
  // The band count switch sits at index 0 of the list, so band k is at k + 1 although its
  // identifier is k.
  for (uint32_t k = 0; k < 31; ++k) p[k + 1].name = fmt::format("{} Hz", dsp::kThirdOctaveCentres[k]);
  return std::make_unique<FilterUnit>(std::move(p), [](const FilterUnit& u, float r) {
    static constexpr float ten[10] = {32, 64, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    // Below 0.5 the unit has ten bands and uses the gains 0 to 9 alone, each at its entry in the
    // table above rather than at the third-octave centre in its name.
    bool third = u.val(10000) >= 0.5f;
    std::vector<Biquad> out;
    size_t n = third ? 31 : 10;
    for (size_t k = 0; k < n; ++k) {
      float g = u.val(uint32_t(k));
      float f = third ? dsp::kThirdOctaveCentres[k] : ten[k];
      // Flat bands are left out to save work, and so are bands close to or above half the sample
      // rate: at 8000 Hz the limit is 3920 Hz, which drops the 4000 Hz band and those above. The Q
      // values follow from the band widths by the formula in nband_filter: a third of an octave
      // gives about 4.32, a whole octave 1.41.
      if (std::fabs(g) > 0.01f && f < 0.49f * r)
        out.push_back(Biquad::make(FilterKind::Peaking, f, third ? 4.32f : 1.41f, g, r));
    }
    return out;
  });
}

}  // namespace

Biquad nband_filter(uint32_t ty, float f, float width, float g, float r) {
  // The ratio of the upper band edge to the lower one, from which Q is sqrt(e) / (e - 1): half an
  // octave gives e = 1.414 and Q = 2.87. The floor of 0.05 octaves keeps e above 1, since a width
  // of 0 would divide by zero.
  double e = std::pow(2.0, std::max(width, 0.05f));
  float qw = float(std::sqrt(e) / (e - 1));
  // Types 1 and 2 have a fixed Q and ignore the width, while 3 and 4 are the same filters with Q
  // taken from it. Types 7 and 9 give the same low shelf; 8, 10 and anything higher give the high
  // shelf.
  switch (ty) {
    case 0: return Biquad::make(FilterKind::Peaking, f, qw, g, r);
    case 1: return Biquad::make(FilterKind::LowPass, f, 0.707f, 0, r);
    case 2: return Biquad::make(FilterKind::HighPass, f, 0.707f, 0, r);
    case 3: return Biquad::make(FilterKind::LowPass, f, qw, 0, r);
    case 4: return Biquad::make(FilterKind::HighPass, f, qw, 0, r);
    case 5: return Biquad::make(FilterKind::BandPass, f, qw, 0, r);
    case 6: return Biquad::make(FilterKind::BandStop, f, qw, 0, r);
    case 7:
    case 9: return Biquad::make(FilterKind::LowShelf, f, 0.707f, g, r);
    default: return Biquad::make(FilterKind::HighShelf, f, 0.707f, g, r);
  }
}

namespace {

// Parameters are numbered by kind and band, so 3002 is the frequency of the third band. Bands
// start bypassed, which means a fresh unit has no sections and applies just the global gain.
std::unique_ptr<Effect> nband() {
  std::vector<ParamInfo> p{P(0, "Global Gain", -96, 24, 0, "dB")};
  for (uint32_t k = 0; k < 16; ++k) {
    p.push_back(P(1000 + k, fmt::format("Bypass Band {}", k + 1).c_str(), 0, 1, 1, ""));
    p.push_back(P(2000 + k, fmt::format("Filter Type {}", k + 1).c_str(), 0, 10, 0, ""));
    p.push_back(P(3000 + k, fmt::format("Frequency {}", k + 1).c_str(), 20, 22050, 1000, "Hz"));
    p.push_back(P(4000 + k, fmt::format("Gain {}", k + 1).c_str(), -96, 24, 0, "dB"));
    p.push_back(P(5000 + k, fmt::format("Bandwidth {}", k + 1).c_str(), 0.05f, 5, 0.5f, "oct"));
  }
  auto u = std::make_unique<FilterUnit>(std::move(p), [](const FilterUnit& u, float r) {
    std::vector<Biquad> out;
    for (uint32_t k = 0; k < u.bands(); ++k)
      if (u.val(1000 + k) < 0.5f)
        out.push_back(nband_filter(uint32_t(u.val(2000 + k)), u.val(3000 + k), u.val(5000 + k), u.val(4000 + k), r));
    // The design receives the unit as const but runs at each parameter change, which makes it the
    // place to refresh the overall gain. The cast is valid because the unit itself was created
    // non-const.
    const_cast<FilterUnit&>(u).gain = db_to_lin(u.val(0));
    return out;
  });
  return u;
}

// Parameter 0 is the frequency for each kind; parameter 1 is a bandwidth in cents, a shelf gain or
// a resonance in dB, and the design must read it the same way.
std::unique_ptr<Effect> simple_filter(FilterKind kind) {
  bool shelf = kind == FilterKind::LowShelf || kind == FilterKind::HighShelf;
  bool band = kind == FilterKind::BandPass;
  float f = kind == FilterKind::HighPass ? 200 : band ? 1000 : kind == FilterKind::LowShelf ? 80 : 6900;
  if (kind == FilterKind::LowPass) f = 6900;
  std::vector<ParamInfo> p;
  if (band) {
    p = {P(0, "Center Frequency", 20, 22050, 1000, "Hz"), P(1, "Bandwidth", 100, 12000, 600, "cents")};
  } else if (shelf) {
    p = {P(0, "Cutoff Frequency", 10, 22050, f, "Hz"), P(1, "Gain", -40, 40, 0, "dB")};
  } else {
    p = {P(0, "Cutoff Frequency", 10, 22050, f, "Hz"), P(1, "Resonance", -20, 40, 0, "dB")};
  }
  return std::make_unique<FilterUnit>(std::move(p), [kind, band, shelf](const FilterUnit& u, float r) {
    float q = 0.707f;
    if (band) {
      // 1200 cents make an octave, so the default of 600 gives e = 1.414 and Q = 2.87. The minimum
      // of 100 cents keeps e above 1.
      double e = std::pow(2.0, u.val(1) / 1200.0);
      q = float(std::sqrt(e) / (e - 1));
    } else if (!shelf) {
      // Resonance scales Q from the flat 0.707: 0 dB leaves it there and 20 dB raises it to 7.07.
      q = 0.707f * db_to_lin(u.val(1));
    }
    return std::vector<Biquad>{Biquad::make(kind, u.val(0), q, shelf ? u.val(1) : 0, r)};
  });
}

std::unique_ptr<Effect> multimode() {
  return std::make_unique<FilterUnit>(
      std::vector<ParamInfo>{P(0, "Filter Type", 0, 6, 0, ""), P(1, "Frequency", 10, 22050, 1000, "Hz"),
                             P(2, "Q", 0.1f, 20, 0.707f, ""), P(3, "Gain", -40, 40, 0, "dB")},
      [](const FilterUnit& u, float r) {
        // The parameter is the enumerator's number with its fraction cut off, so reordering
        // FilterKind would change what a given value selects. The clamp also covers values from
        // set_state, which stores them as read.
        auto kind = FilterKind(std::clamp(int(u.val(0)), 0, 6));
        return std::vector<Biquad>{Biquad::make(kind, u.val(1), u.val(2), u.val(3), r)};
      });
}

// Peak level follower in dB.
struct Follower {
  // The envelope is kept as a linear amplitude; callers convert it with lin_to_db.
  float env = 0, att = 0, rel = 0;
  void set(float attack_s, float release_s, float rate) {
    // One-pole smoothing: after the given time a steady input has been followed to about 63 %.
    // With 0.001 s at 44,100 Hz the factor is exp(-1 / 44.1) = 0.978. A time of zero gives factor
    // 0, an instant response, and avoids the division.
    att = attack_s > 0 ? std::exp(-1.f / (attack_s * rate)) : 0.f;
    rel = release_s > 0 ? std::exp(-1.f / (release_s * rate)) : 0.f;
  }
  float step(float x) {
    x = std::fabs(x);
    env = x > env ? att * env + (1 - att) * x : rel * env + (1 - rel) * x;
    return env;
  }
};

// One follower hears the loudest channel and its gain goes to all of them, so the balance between
// the channels does not shift.
class Dynamics : public Base {
 public:
  Dynamics()
      : Base({P(0, "Compression Threshold", -40, 20, -20, "dB"), P(1, "Headroom", 0.1f, 40, 5, "dB"),
              P(2, "Expansion Ratio", 1, 50, 2, ":1"), P(3, "Expansion Threshold", -120, 0, -40, "dB"),
              P(4, "Attack Time", 0.0001f, 0.2f, 0.001f, "s"), P(5, "Release Time", 0.01f, 3, 0.05f, "s"),
              P(6, "Master Gain", -40, 40, 0, "dB")}) {}

 protected:
  void prepare() override {
    // resize leaves an existing follower alone, so its envelope survives parameter changes.
    fol_.resize(1);
    fol_[0].set(v(4), v(5), rate_);
    // Filled by position: the order must match the fields of DynCurve.
    curve_ = {v(0), v(1), v(2), v(3), v(6)};
  }
  void run(const float* const* in, float* const* out, uint32_t n) override {
    for (uint32_t i = 0; i < n; ++i) {
      float peak = 0;
      for (uint32_t k = 0; k < ch_; ++k) peak = std::max(peak, std::fabs(in[k][i]));
      float lev = lin_to_db(fol_[0].step(peak));
      // The curve's result is taken as an output level, so its difference from the input level is
      // the gain: -14 dB out for -10 dB in gives -4 dB, a factor of 0.63. Both uses of the level
      // need the same floor, or the difference would be wrong for quiet input.
      float g = db_to_lin(dsp::dyn_curve(curve_, std::max(lev, -120.f)) - std::max(lev, -120.f));
      for (uint32_t k = 0; k < ch_; ++k) out[k][i] = in[k][i] * g;
    }
  }
  std::vector<Follower> fol_;
  dsp::DynCurve curve_;
};

// Look-ahead brick-wall limiter at 0 dBFS: the gain of every sample is at most
// the lowest gain needed within its look-ahead window.
class PeakLimiter : public Base {
 public:
  PeakLimiter()
      : Base({P(0, "Attack Time", 0.001f, 0.03f, 0.012f, "s"), P(1, "Release Time", 0.001f, 0.5f, 0.024f, "s"),
              P(2, "Pre-Gain", -40, 40, 0, "dB")}) {}
  // Meaningful only after prepare() has set the look-ahead: 0.012 s at 44,100 Hz is 529 frames.
  double latency() override { return double(look_) / rate_; }

 protected:
  void prepare() override {
    size_t look = size_t(std::lround(v(0) * rate_));
    // Only a new look-ahead or channel count restarts the delay line; release and pre-gain can
    // change during a sound. The starting value SIZE_MAX forces the first build. Delay line,
    // minimum queue, clock and gain are reset together because queue times and ring slots both
    // count from t_.
    if (look != look_ || delay_.size() != ch_) {
      look_ = look;
      delay_.assign(ch_, std::vector<float>(look_ + 1, 0.f));
      mins_.clear();
      t_ = 0;
      g_ = 1;
    }
    pre_ = db_to_lin(v(2));
    rel_ = std::exp(-1.f / (v(1) * rate_));
  }
  void run(const float* const* in, float* const* out, uint32_t n) override {
    const size_t w = look_ + 1;
    for (uint32_t i = 0; i < n; ++i, ++t_) {
      float peak = 0;
      for (uint32_t k = 0; k < ch_; ++k) peak = std::max(peak, std::fabs(in[k][i] * pre_));
      float need = peak > 1.f ? 1.f / peak : 1.f;
      while (!mins_.empty() && mins_.back().second >= need) mins_.pop_back();
      // The queue holds (time, needed gain) with gains rising from front to back, so the front is
      // the window's minimum. Entries at or above the new gain were dropped because the new one is
      // as low and stays longer: 0.5, 0.8 followed by 0.6 becomes 0.5, 0.6. Having just been
      // pushed to, the queue cannot be empty when old entries leave the front.
      mins_.emplace_back(t_, need);
      while (mins_.front().first + w <= t_) mins_.pop_front();
      float target = mins_.front().second;
      // The gain falls at once and recovers gradually towards 1, but never past the target. The
      // attack time therefore sets the look-ahead, not a slope.
      g_ = target < g_ ? target : std::min(target, g_ * rel_ + (1 - rel_));
      for (uint32_t k = 0; k < ch_; ++k) {
        auto& d = delay_[k];
        d[t_ % w] = in[k][i] * pre_;
        // The slot after the newest one is the oldest, look_ frames back. The window still
        // includes that sample's own need, so its product with the gain stays within full scale.
        out[k][i] = d[(t_ + 1) % w] * g_;
      }
    }
  }
  size_t look_ = SIZE_MAX, t_ = 0;
  float pre_ = 1, rel_ = 0, g_ = 1;
  std::vector<std::vector<float>> delay_;
  std::deque<std::pair<size_t, float>> mins_;
};

// Four bands split by Linkwitz-Riley crossovers, the low bands passed through
// the higher crossovers' all-passes so the bands sum flat.
class Multiband : public Base {
 public:
  // Identifiers 10 to 13 and 20 to 23 are the thresholds and headrooms of the four bands; run()
  // finds them by adding the band's index.
  Multiband() : Base(make_params()) {}

 protected:
  static std::vector<ParamInfo> make_params() {
    std::vector<ParamInfo> p{P(0, "Pre-Gain", -40, 40, 0, "dB"), P(1, "Post-Gain", -40, 40, 0, "dB")};
    const float xo[3] = {120, 1000, 5000};
    for (uint32_t i = 0; i < 3; ++i) p.push_back(P(2 + i, fmt::format("Crossover {}", i + 1).c_str(), 20, 22000, xo[i], "Hz"));
    for (uint32_t b = 0; b < 4; ++b) {
      p.push_back(P(10 + b, fmt::format("Threshold {}", b + 1).c_str(), -80, 0, -22, "dB"));
      p.push_back(P(20 + b, fmt::format("Headroom {}", b + 1).c_str(), 0.1f, 40, 5, "dB"));
    }
    p.push_back(P(30, "Attack Time", 0.0001f, 0.2f, 0.01f, "s"));
    p.push_back(P(31, "Release Time", 0.01f, 3, 0.1f, "s"));
    return p;
  }
  // Two equal second-order Butterworth sections in series on each side make a fourth-order
  // crossover whose low and high outputs add up to a flat response.
  struct LR4 {
    Section lp[2], hp[2];
  };
  struct Chan {
    LR4 split[3];
    LR4 ap[3];  // all-pass copies: [0] c2 for band 1, [1] c3 for band 1, [2] c3 for band 2
    Follower fol[4];
  };
  void prepare() override {
    if (chans_.size() != ch_) chans_.assign(ch_, Chan{});
    float xo[3];
    // Keeps crossovers below half the sample rate: at 8000 Hz the upper limit is 3600 Hz, so the
    // default 5000 Hz moves down to it.
    for (int i = 0; i < 3; ++i) xo[i] = std::clamp(v(2 + i), 20.f, 0.45f * rate_);
    // Replaces coefficients only, so the filters' state and the followers' envelopes carry on
    // through a parameter change.
    auto setup = [&](LR4& f, float fc) {
      for (auto& s : f.lp) s.c = Biquad::make(FilterKind::LowPass, fc, 0.70710678f, 0, rate_);
      for (auto& s : f.hp) s.c = Biquad::make(FilterKind::HighPass, fc, 0.70710678f, 0, rate_);
    };
    for (auto& c : chans_) {
      for (int i = 0; i < 3; ++i) setup(c.split[i], xo[i]);
      setup(c.ap[0], xo[1]);
      setup(c.ap[1], xo[2]);
      setup(c.ap[2], xo[2]);
      for (auto& f : c.fol) f.set(v(30), v(31), rate_);
    }
    pre_ = db_to_lin(v(0)), post_ = db_to_lin(v(1));
  }
  static float lp(LR4& f, float x) { return f.lp[1].run(f.lp[0].run(x)); }
  static float hp(LR4& f, float x) { return f.hp[1].run(f.hp[0].run(x)); }
  // Low and high parts added again: the level is unchanged and just the phase turns. Each use
  // needs an LR4 of its own, since running a sample through one advances its state.
  static float ap(LR4& f, float x) { return lp(f, x) + hp(f, x); }
  void run(const float* const* in, float* const* out, uint32_t n) override {
    for (uint32_t k = 0; k < ch_; ++k) {
      auto& c = chans_[k];
      for (uint32_t i = 0; i < n; ++i) {
        float x = in[k][i] * pre_;
        float b[4];
        b[0] = lp(c.split[0], x);
        float r1 = hp(c.split[0], x);
        b[1] = lp(c.split[1], r1);
        float r2 = hp(c.split[1], r1);
        b[2] = lp(c.split[2], r2);
        b[3] = hp(c.split[2], r2);
        // The upper bands have passed the second and third crossovers, so band 0 gets the phase
        // turn of both and band 1 that of the third. Without this the bands would partly cancel
        // around the crossovers when added.
        b[0] = ap(c.ap[1], ap(c.ap[0], b[0]));
        b[1] = ap(c.ap[2], b[1]);
        float y = 0;
        for (int j = 0; j < 4; ++j) {
          float lev = lin_to_db(c.fol[j].step(b[j]));
          float t = v(10 + j), h = std::max(v(20 + j), 0.1f);
          // Above the threshold the output level bends towards threshold plus headroom without
          // reaching it. With -22 and 5 dB, a level of -12 gives -22 + 5 * (1 - exp(-2)) = -17.7,
          // a gain of -5.7 dB. At the threshold the gain is 1, so there is no jump.
          float g = lev > t ? db_to_lin(t + h * (1 - std::exp(-(lev - t) / h)) - lev) : 1.f;
          y += b[j] * g;
        }
        out[k][i] = y * post_;
      }
    }
  }
  std::vector<Chan> chans_;
  float pre_ = 1, post_ = 1;
};

// Feedback delay with a wet/dry mix.
class Delay : public Base {
 public:
  // In sample mode parameter 0 is the delay itself and the output is all delayed sound; otherwise
  // parameter 0 is the mix. The delay is not reported as latency, so a stream does not take it off
  // the result.
  explicit Delay(bool samples)
      : Base(samples ? std::vector<ParamInfo>{P(0, "Delay Time", 0, 48000, 0, "samples")}
                     : std::vector<ParamInfo>{P(0, "Dry/Wet Mix", 0, 100, 50, "%"), P(1, "Delay Time", 0, 2, 1, "s"),
                                              P(2, "Feedback", -99.9f, 99.9f, 50, "%")}),
        samples_(samples) {}

 protected:
  void prepare() override {
    size_t d = samples_ ? size_t(v(0)) : size_t(std::lround(v(1) * rate_));
    // A new length restarts with silent lines, because old contents would be read at wrong
    // distances. Mix and feedback are read in run() and need no restart.
    if (d != d_ || lines_.size() != ch_) {
      d_ = d;
      lines_.assign(ch_, std::vector<float>(d_ + 1, 0.f));
      t_ = 0;
    }
  }
  void run(const float* const* in, float* const* out, uint32_t n) override {
    const size_t w = d_ + 1;
    float mix = samples_ ? 1.f : v(0) / 100.f, fb = samples_ ? 0.f : v(2) / 100.f;
    for (uint32_t i = 0; i < n; ++i, ++t_)
      for (uint32_t k = 0; k < ch_; ++k) {
        auto& l = lines_[k];
        // With d_ = 3 the ring has 4 slots, and at t_ = 10 slot 3 is read, written at time 7. A
        // delay of 0 needs its own case: the single slot still holds the previous sample, which
        // would come out one frame late.
        float delayed = d_ ? l[(t_ + 1) % w] : in[k][i];
        // The parameter range keeps the feedback factor below 1 in size, so repeats die away: at
        // 50 % they come at 0.5, 0.25 and so on.
        l[t_ % w] = in[k][i] + fb * delayed;
        out[k][i] = samples_ ? delayed : (1 - mix) * in[k][i] + mix * delayed;
      }
  }
  bool samples_;
  size_t d_ = SIZE_MAX, t_ = 0;
  std::vector<std::vector<float>> lines_;
};

// Comb and all-pass network reverb.
class Reverb : public Base {
 public:
  explicit Reverb(float size)
      : Base({P(0, "Dry/Wet Mix", 0, 100, 30, "%"), P(1, "Decay Time", 0.1f, 20, 2, "s"),
              P(2, "High Frequency Damping", 0, 1, 0.3f, "")}),
        size_(size) {}

 protected:
  void prepare() override {
    static constexpr int combs[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    static constexpr int aps[4] = {556, 441, 341, 225};
    if (ch_ != st_.size()) {
      st_.assign(ch_, {});
      for (uint32_t k = 0; k < ch_; ++k) {
        // Lengths are given in samples at 44,100 Hz and scaled by rate and room size; the extra 23
        // per channel gives each channel a different tail. Channel 1, first comb, size 0.8: 1139 *
        // 0.8 = 911.2, cut to 911, plus 1 gives 912. The added 1 means no line is empty, which the
        // modulo in run() relies on.
        for (int j = 0; j < 8; ++j) st_[k].comb[j].assign(size_t((combs[j] + 23 * k) * size_ * rate_ / 44100) + 1, 0.f);
        for (int j = 0; j < 4; ++j) st_[k].ap[j].assign(size_t(aps[j] * rate_ / 44100) + 1, 0.f);
      }
    }
    // Each comb's feedback is chosen so that its loops reach 0.001, or -60 dB, after the decay
    // time. Longer combs loop less often and so lose more per pass: 1451 samples at 44,100 Hz with
    // 2 s give about 0.893.
    for (auto& s : st_)
      for (int j = 0; j < 8; ++j) s.fb[j] = std::pow(0.001f, float(s.comb[j].size()) / (rate_ * v(1)));
  }
  void run(const float* const* in, float* const* out, uint32_t n) override {
    float mix = v(0) / 100.f, damp = v(2);
    for (uint32_t k = 0; k < ch_; ++k) {
      auto& s = st_[k];
      for (uint32_t i = 0; i < n; ++i) {
        float x = in[k][i] * 0.05f, y = 0;
        for (int j = 0; j < 8; ++j) {
          auto& c = s.comb[j];
          float o = c[s.ci[j]];
          // A low-pass inside the loop, so high frequencies lose more with each pass; damping 0
          // switches it off.
          s.lp[j] = o * (1 - damp) + s.lp[j] * damp;
          c[s.ci[j]] = x + s.lp[j] * s.fb[j];
          s.ci[j] = (s.ci[j] + 1) % c.size();
          y += o;
        }
        for (int j = 0; j < 4; ++j) {
          auto& a = s.ap[j];
          float b = a[s.ai[j]];
          // The line must be fed from y before y is replaced by this stage's output on the next
          // step.
          a[s.ai[j]] = y + b * 0.5f;
          y = b - y;
          s.ai[j] = (s.ai[j] + 1) % a.size();
        }
        out[k][i] = (1 - mix) * in[k][i] + mix * y;
      }
    }
  }
  struct St {
    std::vector<float> comb[8], ap[4];
    size_t ci[8] = {}, ai[4] = {};
    float lp[8] = {}, fb[8] = {};
  };
  float size_;
  std::vector<St> st_;
};

// Two crossfaded read heads moving through a delay line at the pitch ratio.
class Pitch : public Base {
 public:
  explicit Pitch(bool hq)
      : Base({P(0, "Pitch", -2400, 2400, 0, "cents"), P(1, "Window", 10, 100, hq ? 60.f : 30.f, "ms")}) {}

 protected:
  void prepare() override {
    win_ = std::max<size_t>(64, size_t(v(1) / 1000 * rate_));
    ratio_ = std::pow(2.0, v(0) / 1200.0);
    if (lines_.size() != ch_ || lines_[0].size() != 4 * win_) {
      lines_.assign(ch_, std::vector<float>(4 * win_, 0.f));
      t_ = 0, phase_ = 0;
    }
  }
  void run(const float* const* in, float* const* out, uint32_t n) override {
    const size_t len = lines_[0].size();
    for (uint32_t i = 0; i < n; ++i, ++t_) {
      // phase_ is the distance of the read heads behind the newest sample. At ratio 2 it shrinks
      // by 1 per frame, so a head covers two samples per frame and sounds an octave higher.
      phase_ += 1.0 - ratio_;
      double w = double(win_);
      // The added w keeps the argument positive. One is enough: the largest ratio is 4, a step of
      // -3, and the window has at least 64 samples.
      phase_ = std::fmod(phase_ + w, w);
      for (uint32_t k = 0; k < ch_; ++k) {
        auto& l = lines_[k];
        l[t_ % len] = in[k][i];
        // The input was stored first, so the line already holds recent sound when the pitch leaves
        // zero.
        if (ratio_ == 1.0) {
          out[k][i] = in[k][i];
          continue;
        }
        float y = 0;
        for (int h = 0; h < 2; ++h) {
          // The heads are half a window apart. The distance is at least 1 because interpolation
          // also reads the following sample, which must already be written; it stays below w + 1,
          // well inside a line of four windows.
          double d = std::fmod(phase_ + h * w / 2, w) + 1;
          double pos = double(t_) - d + double(len);
          size_t a = size_t(pos);
          float fr = float(pos - double(a));
          float s = l[a % len] * (1 - fr) + l[(a + 1) % len] * fr;
          // Squared, the two envelopes are sin² and cos² and add up to 1; a quarter into the
          // window each head counts 0.5. A head is silent when its distance wraps, which hides the
          // jump.
          float env = float(std::sin(std::numbers::pi * (d - 1) / w));
          y += s * env * env;
        }
        out[k][i] = y;
      }
    }
  }
  size_t win_ = 0, t_ = 0;
  double ratio_ = 1, phase_ = 0;
  std::vector<std::vector<float>> lines_;
};

struct Def {
  const char* id;
  const char* legacy;  // the id it was first listed under: still read, and its subtype's source
  const char* name;
  std::function<std::unique_ptr<Effect>()> make;
};

// Built at first use. Its order is the order in which components() returns the units.
const std::vector<Def>& defs() {
  static const std::vector<Def> d = {
      {"quillon.graphic_eq", "AUGraphicEQ", "Graphic Equalizer", graphic},
      {"quillon.nband_eq", "AUNBandEQ", "N-Band Equalizer", nband},
      {"quillon.parametric_eq", "AUParametricEQ", "Parametric Equalizer", parametric},
      {"quillon.dynamics", "AUDynamicsProcessor", "Dynamics Processor", [] { return std::make_unique<Dynamics>(); }},
      {"quillon.peak_limiter", "AUPeakLimiter", "Peak Limiter", [] { return std::make_unique<PeakLimiter>(); }},
      {"quillon.multiband_compressor", "AUMultibandCompressor", "Multiband Compressor",
       [] { return std::make_unique<Multiband>(); }},
      {"quillon.bandpass", "AUBandpass", "Bandpass Filter", [] { return simple_filter(FilterKind::BandPass); }},
      {"quillon.multimode_filter", "AUFilter", "Multimode Filter", multimode},
      {"quillon.highpass", "AUHipass", "Highpass Filter", [] { return simple_filter(FilterKind::HighPass); }},
      {"quillon.high_shelf", "AUHighShelfFilter", "High Shelf Filter",
       [] { return simple_filter(FilterKind::HighShelf); }},
      {"quillon.lowpass", "AULowpass", "Lowpass Filter", [] { return simple_filter(FilterKind::LowPass); }},
      {"quillon.low_shelf", "AULowShelfFilter", "Low Shelf Filter", [] { return simple_filter(FilterKind::LowShelf); }},
      {"quillon.delay", "AUDelay", "Delay", [] { return std::make_unique<Delay>(false); }},
      {"quillon.matrix_reverb", "AUMatrixReverb", "Matrix Reverb", [] { return std::make_unique<Reverb>(1.3f); }},
      {"quillon.room_reverb", "AUReverb2", "Room Reverb", [] { return std::make_unique<Reverb>(0.8f); }},
      {"quillon.sample_delay", "AUSampleDelay", "Sample Delay", [] { return std::make_unique<Delay>(true); }},
      {"quillon.pitch", "AUPitch", "Pitch Shifter", [] { return std::make_unique<Pitch>(false); }},
      {"quillon.pitch_hq", "AUNewPitch", "Pitch Shifter HQ", [] { return std::make_unique<Pitch>(true); }},
  };
  return d;
}

// Subtype code: a hash of the identifier, stable across runs.
uint32_t subtype_of(std::string_view id) {
  uint32_t h = 2166136261u;
  // FNV-1a over the bytes; the cast keeps the result the same whether char is signed or not.
  for (char c : id) h = (h ^ uint8_t(c)) * 16777619u;
  return h;
}

// The subtype of a built-in id, new or old; an id not listed hashes as itself.
uint32_t subtype_for(std::string_view id) {
  // Both spellings lead to the hash of the older one, so changing a legacy text would change the
  // unit's identity.
  for (const Def& d : defs())
    if (id == d.id || id == d.legacy) return subtype_of(d.legacy);
  return subtype_of(id);
}

}  // namespace

std::vector<Component> components() {
  std::vector<Component> out;
  for (auto& d : defs()) {
    // Uses the same hash as subtype_for, which is what lets find_builtin match an identifier to a
    // listed unit.
    UnitId desc{kTypeEffect, subtype_of(d.legacy), kBuiltinMaker, {}};
    auto make = d.make;
    out.push_back({desc, fmt::format("{}: {}", kBuiltinVendor, d.name),
                   [make]() -> Result<std::unique_ptr<Effect>> { return make(); }});
  }
  return out;
}

}  // namespace plugins::builtin

namespace plugins {

// Gives the first match, or nothing when the unit is not in this list, even if the identifier is
// known. Maker and vendor are checked as well because a subtype is just a hash and could coincide
// with another maker's.
std::optional<size_t> find_builtin(const std::vector<PluginInfo>& list, const std::string& id) {
  uint32_t sub = builtin::subtype_for(id);
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].kind == PluginKind::Unit && list[i].desc && list[i].desc->manufacturer == kBuiltinMaker &&
        list[i].desc->subtype == sub && list[i].vendor == kBuiltinVendor)
      return i;
  return std::nullopt;
}

}  // namespace plugins
