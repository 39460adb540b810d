// The custom views of the three dynamics units (dynamics processor, multiband
// compressor, peak limiter) and the pieces they share: parameter access by
// name, the transfer graph, the Details panel, the rotary knob, the
// before/after strip and the gain-reduction estimate. The views edit the
// unit's own parameter list in place.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "core/audio.h"
#include "plugins/plugins.h"

namespace dyn_views {

using Params = std::vector<plugins::Param>;

// Names compare with only A–Z folded to a–z; every other byte must match.
bool same_name(std::string_view a, std::string_view b);
// The first parameter of that name; none when the unit lacks it.
plugins::Param* find(Params& p, std::string_view name);
const plugins::Param* find(const Params& p, std::string_view name);
float get(const Params& p, std::string_view name, float fallback);
// The first parameter of that name gets `v` clamped to its range.
void set(Params& p, std::string_view name, float v);

// The dynamics processor's static curve (dsp::dyn_curve) at the unit's parameters.
float dyn_curve(const Params& p, float x_db);
// One multiband band's curve with threshold t and headroom h (dB).
float band_curve(float t, float h, float x_db);

// RMS of the unprocessed minus RMS of the processed sound, in dB, never
// negative; silence counts as −120 dB.
float reduction(const audio::Buffer& dry, const audio::Buffer& wet);
// Largest absolute sample in dB, −120 when silent.
float peak_db(const audio::Buffer& b);

// A number in its shortest form that reads back as the same 32-bit float.
std::string short_num(float v);

// The level a playing preview writes for the views (a number in the toolkit's
// per-id memory under "fx_live_peak_db"); none while nothing plays.
void set_live_peak(std::optional<float> db);
std::optional<float> live_peak();

// The transfer graph of `f` (input dB → output dB) over −120…+40 dB.
void draw_io(ImDrawList* dl, ImVec2 min, ImVec2 max, const std::function<float(float)>& f);
// The collapsible Details panel with a slider per parameter.
void details(bool& open, Params& p);
// A rotary control for one parameter, 120 points wide.
void knob(plugins::Param& p, std::string_view title, std::string_view value_text);
// The before/after comparison strip of two sounds.
void before_after(const audio::Buffer& dry, const audio::Buffer& wet);

// The three views (drawn at the layout cursor).
void dynamics_view(Params& p, bool& details_open, float out_db);
void multiband_view(Params& p, uint8_t& band, bool& details_open, float reduction_db);
void peak_limiter_view(Params& p, float reduction_db);

}  // namespace dyn_views
