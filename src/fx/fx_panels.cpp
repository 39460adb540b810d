// The effect window's body: every kind's panel, then the before/after section
// and the footer, and Reset to defaults.
#include "fx/fx_panels.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <type_traits>
#include <variant>

#include "base/i18n.h"
#include "fx/dyn_views.h"
#include "fx/plugin_view.h"
#include "fx/fx_widgets.h"
#include "fx/fx_window.h"
#include "view/widgets_kit.h"

namespace fx_ui {

using widgets::rgb;

namespace {

using widgets::STRONG;

// Unlike ImGui::GetColorU32, this leaves out the style's global alpha.
ImU32 text_col() { return ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[ImGuiCol_Text]); }

// One row of a table of rows over a parameter record.
template <class P>
struct Spec {
  const char* label;
  // A pointer to member, so a row can be described without a record at hand; rows joins it to the
  // one being edited.
  float P::*field;
  float lo, hi;
  bool log;
  const char *left, *right, *middle;
  const char* unit;
  unsigned decimals;
  bool percent = false;  // a fraction shown in percent (lo…hi in percent)
};

// Draws the rows in the order of the list. For a percent row the log, unit and decimals entries
// are not used.
template <class P>
void rows(P& p, std::initializer_list<Spec<P>> specs) {
  for (const Spec<P>& s : specs) {
    if (s.percent)
      percent_row(s.label, &(p.*s.field), s.lo, s.hi, s.left, s.right, s.middle);
    else
      row(s.label, &(p.*s.field), s.lo, s.hi, s.log, s.left, s.right, s.middle, s.unit, s.decimals);
  }
}

// ---------------------------------------------------------------- simple panels

void filter_panel(FxWin::Filter& f) {
  group([&] {
    // Low-pass and high-pass filters have an edge frequency, the other kinds a middle one; both
    // names edit the same field.
    const bool pass = f.kind == dsp::FilterKind::LowPass || f.kind == dsp::FilterKind::HighPass;
    row(pass ? "Cutoff" : "Center", &f.freq, 20, 20000, true, "20 Hz", "20 kHz", "1 kHz", "Hz", 0);
    row("Resonance (Q)", &f.q, 0.1f, 10, true, "Wide", "Narrow", "", "", 2);
    gap(4);
    ImGui::Checkbox(i18n::tr("Steeper slope (24 dB / octave)"), &f.steep);
  });
}

using DP = dsp::DelayParams;
// Shared by several tabs. The limits are in percent while the field holds a fraction, so -100 to
// 100 stands for -1 to 1.
const Spec<DP> FEEDBACK{"Feedback", &DP::feedback, -100, 100, false, "-100%", "100%", "0", "%", 0, true};
const Spec<DP> BLEND{"Blend", &DP::blend, 0, 100, false, "Dry", "Wet", "", "%", 0, true};

void delay_panel(FxWin::Delay& d) {
  static const char* const tabs[] = {"Delay", "Flanger", "Chorus", "Reverb", "Vibrato"};
  seg_tabs(tabs, d.tab);
  // Each tab edits its own record, so switching tabs loses nothing. The limit keeps the index
  // inside the five records and agrees with the switch, whose default also takes whatever lies
  // past 3.
  DP& p = d.p[std::min<size_t>(d.tab, 4)];
  group(
      [&] {
        switch (d.tab) {
          // The tabs reuse time_ms under different names and ranges: here it is the delay itself,
          // in the others a depth.
          case 0:
            rows(p, {{"Delay", &DP::time_ms, 1, 1000, false, "Short", "Long", "", "ms", 0}, FEEDBACK, BLEND});
            break;
          case 1:
            rows(p, {{"Depth", &DP::time_ms, 0.1f, 10, false, "Shallow", "Deep", "", "ms", 1},
                     {"Speed", &DP::speed_hz, 0.05f, 4, false, "Slow", "Fast", "", "Hz", 2},
                     FEEDBACK,
                     BLEND});
            break;
          case 2:
            rows(p, {{"Depth", &DP::time_ms, 1, 30, false, "Shallow", "Deep", "", "ms", 1},
                     {"Speed", &DP::speed_hz, 0.05f, 4, false, "Slow", "Fast", "", "Hz", 2},
                     BLEND});
            break;
          case 3:
            rows(p, {{"Depth", &DP::time_ms, 5, 100, false, "Shallow", "Deep", "", "ms", 0},
                     {"Decay", &DP::decay, 0, 100, false, "Slow", "Fast", "", "%", 0, true},
                     BLEND});
            break;
          default:
            rows(p, {{"Depth", &DP::time_ms, 0.5f, 30, false, "Shallow", "Deep", "", "ms", 1},
                     {"Speed", &DP::speed_hz, 0.1f, 4, false, "Slow", "Fast", "", "Hz", 2}});
            break;
        }
      },
      210);
}

using YP = dsp::DynParams;

void dyn_panel(FxWin::Dyn& d) {
  static const char* const tabs[] = {"Compressor", "Expander", "Limiter", "Noise Gate", "Hard Limiter"};
  seg_tabs(tabs, d.tab);
  // As in delay_panel, one record per tab, with any larger tab number treated as the last.
  YP& p = d.p[std::min<size_t>(d.tab, 4)];
  group(
      [&] {
        switch (d.tab) {
          case 0:
            rows(p, {{"Threshold", &YP::threshold_db, -60, 0, false, "-60 dB", "0 dB", "", "dB", 1},
                     {"Ratio", &YP::ratio, 1, 20, true, "1:1", "20:1", "", ":1", 1},
                     {"Knee", &YP::knee_db, 0, 24, false, "Hard", "Soft", "", "dB", 1}});
            break;
          case 1:
            rows(p, {{"Threshold", &YP::threshold_db, -90, 0, false, "-90 dB", "0 dB", "", "dB", 1},
                     {"Ratio", &YP::ratio, 1, 10, true, "1:1", "10:1", "", ":1", 1},
                     {"Range", &YP::range_db, 0, 80, false, "0 dB", "80 dB", "", "dB", 0}});
            break;
          // The limiter keeps its ceiling in threshold_db, so whoever reads the record has to take
          // the field by tab.
          case 2: rows(p, {{"Ceiling", &YP::threshold_db, -24, 0, false, "-24 dB", "0 dB", "", "dB", 1}}); break;
          case 3:
            rows(p, {{"Threshold", &YP::threshold_db, -90, 0, false, "-90 dB", "0 dB", "", "dB", 1},
                     {"Range", &YP::range_db, 0, 90, false, "0 dB", "90 dB", "", "dB", 0},
                     {"Hold", &YP::hold_ms, 0, 1000, false, "0 ms", "1 s", "", "ms", 0}});
            break;
          default:
            rows(p, {{"Threshold", &YP::threshold_db, -40, 0, false, "-40 dB", "0 dB", "", "dB", 1}});
            break;
        }
      },
      130);
  gap(6);
  const bool limiter = d.tab == 2, hard = d.tab == 4;
  // The hard limiter greys out both times but keeps them in place, so the layout does not jump.
  // BeginDisabled is called with false too, because EndDisabled needs its partner.
  ImGui::BeginDisabled(hard);
  // The same field serves as attack or look-ahead; the limiter's range starts a little higher, at
  // 0.1 ms.
  row(limiter ? "Look-ahead" : "Attack", &p.attack_ms, limiter ? 0.1f : 0.05f, 200, true, "Fast", "Slow", "", "ms", 2);
  row("Release", &p.release_ms, 1, 2000, true, "Fast", "Slow", "", "ms", 0);
  ImGui::EndDisabled();
  row(limiter || hard ? "Input Gain" : "Gain", &p.gain_db, -40, 40, false, "-40 dB", "40 dB", "0 dB", "dB", 1);
}

// A slider, its number box and a label after them, in one group.
void slider_line(const char* id, float* v, float lo, float hi, bool log, unsigned decimals, const char* after) {
  // Slider and number box edit the same float, so either one shows what the other has set.
  group([&] {
    widgets::begin_row(28);
    slider(id, v, lo, hi, log, 270);
    widgets::num_box(v, lo, hi, decimals, "", 64);
    widgets::label(i18n::tr(after), gui::fonts::BODY, ImGui::GetColorU32(ImGuiCol_Text));
    widgets::end_row();
  });
}

void time_pitch_panel(FxWin::TimePitch& t) {
  text(i18n::tr("Time Stretch"), 14, text_col(), false);
  // On a logarithmic scale 100 lies midway between 25 and 400, since both are a factor of 4 away;
  // no change is therefore the middle of the slider.
  slider_line("##stretch", &t.stretch, 25, 400, true, 0, "percent");
  text(i18n::tr("Pitch Shift"), 14, text_col(), false);
  slider_line("##semis", &t.semis, -12, 12, false, 1, "semi-tones");
  gap(8);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(i18n::tr("Engine:"));
  // Puts the 210 point box at the right edge; in a narrow window the cursor position wins, so the
  // box does not cover its label.
  ImGui::SameLine(std::max(ImGui::GetContentRegionMax().x - 210, ImGui::GetCursorPosX()));
  ImGui::SetNextItemWidth(210);
  const char* engines[] = {"WSOLA (Classic)", "WSOLA (High Quality)"};
  if (ImGui::BeginCombo("##tpengine", i18n::tr(engines[t.hq ? 1 : 0]))) {
    // Row 1 is the high quality engine; the order of the names has to match the flag.
    for (int i = 0; i < 2; ++i)
      if (widgets::selectable(i18n::tr(engines[i]), t.hq == (i == 1))) t.hq = i == 1;
    ImGui::EndCombo();
  }
  gap(6);
  ImGui::Checkbox(i18n::tr("Optimize for speech processing"), &t.speech);
}

void plugin_panel(FxWin::Plugin& s) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // While the plug-in's own view has a size, this panel only reserves the space and reports where
  // it is. The sliders below appear when there is no such view.
  if (auto size = plugin_view::view_size()) {
    const auto [w, h] = *size;
    // The same minimum of 440 as in body_width_of. A narrower view is centred: one 400 wide starts
    // 20 points in.
    const float W = std::max(w, 440.0f);
    const widgets::Response r = widgets::allocate(ImVec2(W, h), widgets::Hover, 0);
    dl->AddRectFilled(r.min, r.max, ImGui::GetColorU32(rgb(30, 30, 32)), 6);
    const float x0 = r.min.x + (W - w) / 2;
    // Sent on every drawn frame, so the view can follow when the window moves or the layout
    // changes.
    plugin_view::set_view_rect(geom::Rect{x0, r.min.y, x0 + w, r.min.y + h});
    return;
  }
  // Not a kit row: its placement would undo the maker's right alignment.
  const std::string title = fmt::format("{} {}", i18n::tr("Plugin:"), s.name);
  widgets::label(title, gui::fonts::BODY, ImGui::GetColorU32(STRONG));
  const std::string maker = i18n::labelled(i18n::tr("Manufacturer"), s.vendor);
  const float mw = widgets::text_size(maker, gui::fonts::BODY).x;
  // Right-aligned by the measured width, but never moved back over the plug-in's name.
  ImGui::SameLine(std::max(ImGui::GetContentRegionMax().x - mw, ImGui::GetCursorPosX()));
  widgets::label(maker, gui::fonts::BODY, ImGui::GetColorU32(STRONG));
  gap(4);
  // When there is a note about a failure, it stands above the sliders that take the view's place.
  if (const auto& why = plugin_view::failure_note()) {
    widgets::label(*why, gui::fonts::BODY, ImGui::GetColorU32(rgb(255, 130, 120)));
    gap(4);
  }
  const float row_h = ImGui::GetFrameHeight() + 6;
  // The list is as tall as its rows up to 360 points and scrolls beyond. With frames 20 high a row
  // takes 26, so 10 parameters need 268 points and 14 reach the limit. The 6 added per row is the
  // cell padding of 3 above and below.
  const float h = std::min(360.0f, float(s.params.size()) * row_h + 8);
  if (ImGui::BeginChild("##auparams_scroll", ImVec2(0, h))) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6, 3));
    if (ImGui::BeginTable("auparams", 2, ImGuiTableFlags_SizingFixedFit)) {
      for (size_t i = 0; i < s.params.size(); ++i) {
        plugins::Param& p = s.params[i];
        // Keeps the "##v" sliders apart by position, as names may repeat.
        ImGui::PushID(int(i));
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(p.name.c_str());
        ImGui::TableNextColumn();
        std::string unit;
        // The text below is a printf format, so a percent sign in the unit is doubled.
        for (char c : p.unit) unit += c == '%' ? std::string("%%") : std::string(1, c);
        // Three significant digits, but whole numbers from 1000 on (2000 Hz, not 2e+03).
        const char* number = std::fabs(p.value) >= 1000 ? "%.0f" : "%.3g";
        const std::string shown = p.unit.empty() ? std::string(number) : number + (" " + unit);
        ImGui::SetNextItemWidth(260);
        // The clamp flag also holds for typed values, which ImGui would otherwise let past the
        // limits.
        ImGui::SliderFloat("##v", &p.value, p.min, p.max, shown.c_str(), ImGuiSliderFlags_AlwaysClamp);
        ImGui::PopID();
      }
      ImGui::EndTable();
    }
    ImGui::PopStyleVar();
  }
  // EndChild is due whatever BeginChild returned, whereas EndTable belongs only to a table that
  // did open.
  ImGui::EndChild();
}

void unit_dynamics_panel(FxWin::UnitDynamics& s, const FxBodyIn& in) {
  // Both sounds are needed for a comparison. Until then the views get no reduction and a silent
  // output.
  const bool pair = in.dry && in.wet;
  const float reduction = pair ? dyn_views::reduction(*in.dry, *in.wet) : 0.0f;
  const float out_db = pair ? dyn_views::peak_db(*in.wet) : -120.0f;
  switch (s.kind) {
    case 0: dyn_views::dynamics_view(s.params, s.details, out_db); break;
    case 1: dyn_views::peak_limiter_view(s.params, reduction); break;
    default: {
      // The view takes a byte by reference. Limiting first keeps 256 from wrapping to band 0, and
      // the choice is written back because the view may change it.
      uint8_t band = uint8_t(std::min<size_t>(s.band, 255));
      dyn_views::multiband_view(s.params, band, s.details, reduction);
      s.band = band;
      break;
    }
  }
}

// The body width a kind fixes; 0 when its panel sizes itself.
float body_width_of(const FxWin& s) {
  // The choice is made by type at compile time. A kind without a branch here gets 0 and sizes
  // itself.
  return std::visit(
      [](const auto& k) -> float {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, FxWin::Filter>) return 520;
        else if constexpr (std::is_same_v<K, FxWin::UnitNBand>) return 640;
        else if constexpr (std::is_same_v<K, FxWin::UnitParametric>) return 560;
        else if constexpr (std::is_same_v<K, FxWin::TimePitch>) return 470;
        else if constexpr (std::is_same_v<K, FxWin::Delay> || std::is_same_v<K, FxWin::Dyn> ||
                           std::is_same_v<K, FxWin::Normalize> || std::is_same_v<K, FxWin::Gain> ||
                           std::is_same_v<K, FxWin::Speed> || std::is_same_v<K, FxWin::Ai>)
          return 540;
        else if constexpr (std::is_same_v<K, FxWin::Plugin>) {
          // Has to give the same width as plugin_panel uses, so that body and view agree.
          if (auto size = plugin_view::view_size()) return std::max(size->first, 440.0f);
          return 460;
        } else
          return 0;  // Graphic, UnitGraphic, UnitDynamics
      },
      s.v);
}

}  // namespace

std::string speed_note(float percent) {
  // Length is the inverse of speed: 50 % doubles it to 200 %, 400 % leaves 25 %. Zero or less
  // would have no finite length and is shown as 100 %.
  const float len = percent <= 0 ? 100.0f : 100.0f / percent * 100.0f;
  return fmt::format("{} {} %", i18n::tr("Pitch follows the speed, like a tape. New length:"),
                     dyn_views::short_num(len));
}

// Draws one frame of the window: the panel of the current kind, which edits s in place, then the
// comparison and the footer. What the user asked for goes back in the returned actions; only the
// reset is carried out here.
FxActions fx_window(FxWin& s, const FxBodyIn& in) {
  FxActions act;
  bool reset = false;
  // The colour and the body are opened here and closed in reverse order at the end, so nothing in
  // between may return early.
  ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, ACCENT);
  const Body body = begin_body(body_width_of(s));
  // There is no final else: a new kind compiles without a branch but shows an empty panel.
  std::visit(
      [&](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, FxWin::Filter>) {
          filter_panel(k);
        } else if constexpr (std::is_same_v<K, FxWin::Graphic>) {
          vertical_eq(k.gains, k.band);
          weak_text(i18n::tr("Double-click a slider to reset it to 0 dB."), 11);
        } else if constexpr (std::is_same_v<K, FxWin::UnitGraphic>) {
          unit_graphic(k.bands31, k.gains);
        } else if constexpr (std::is_same_v<K, FxWin::UnitNBand>) {
          unit_nband(k);
        } else if constexpr (std::is_same_v<K, FxWin::UnitParametric>) {
          unit_parametric(k);
        } else if constexpr (std::is_same_v<K, FxWin::Delay>) {
          delay_panel(k);
        } else if constexpr (std::is_same_v<K, FxWin::Dyn>) {
          dyn_panel(k);
        } else if constexpr (std::is_same_v<K, FxWin::TimePitch>) {
          time_pitch_panel(k);
        } else if constexpr (std::is_same_v<K, FxWin::UnitDynamics>) {
          // The one panel that needs the rendered sounds, for its meter and its reduction figure.
          unit_dynamics_panel(k, in);
        } else if constexpr (std::is_same_v<K, FxWin::Normalize>) {
          group([&] {
            row("Peak level", &k.level_db, -24, 0, false, "-24 dB", "0 dB", "", "dB", 1);
            gap(4);
            weak_text(i18n::tr("The loudest peak of the selection (or of the whole file) is brought to this level."));
          });
        } else if constexpr (std::is_same_v<K, FxWin::Gain>) {
          group([&] {
            row("Gain", &k.db, -24, 24, false, "-24 dB", "+24 dB", "0 dB", "dB", 1);
            gap(4);
            weak_text(i18n::tr("Raises or lowers the volume of the selection (or of the whole file)."));
          });
        } else if constexpr (std::is_same_v<K, FxWin::Speed>) {
          group([&] {
            // Logarithmic like the time stretch, which puts 100 % in the middle of 25 to 400.
            row("Speed", &k.percent, 25, 400, true, "Slower", "Faster", "100 %", "%", 0);
            gap(4);
            weak_text(speed_note(k.percent));
          });
        } else if constexpr (std::is_same_v<K, FxWin::Ai>) {
          group([&] {
            text(i18n::tr(k.mode == ai::AiMode::SpeechEnhance
                              ? "Neural noise removal, then a rumble filter and level adjustment for clear, even speech."
                              : "A built-in neural network (RNNoise) listens to the sound and removes background noise "
                                "— hiss, hum, traffic, fans — while keeping voices."),
                 gui::fonts::BODY, text_col());
            gap(8);
            // The field holds a fraction, so the full setting stores 1, the value reset_defaults
            // restores.
            percent_row("Amount", &k.amount, 0, 100, "Light", "Full", "");
          });
        } else if constexpr (std::is_same_v<K, FxWin::Plugin>) {
          plugin_panel(k);
        }
      },
      s.v);
  if (in.show_before_after) before_after_section(in.dry, in.wet, in.has_selection);
  bottom_bar(in.previewing, in.show_before_after, in.loop_preview, act, reset);
  // Done only after the visit above has ended, because it may replace the very record the panel
  // was working on. The new values show in the next frame.
  if (reset) reset_defaults(s);
  end_body(body);
  ImGui::PopStyleColor();
  return act;
}

void reset_defaults(FxWin& s) {
  auto to_defaults = [](std::vector<plugins::Param>& ps, bool clamp) {
    // The clamp is for a default that lies outside its own range. Only the values change; names,
    // limits and order stay.
    for (plugins::Param& p : ps) p.value = clamp ? std::clamp(p.default_, p.min, p.max) : p.default_;
  };
  std::visit(
      [&](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, FxWin::Filter>) {
          // s is replaced while k still refers into it. The argument is read before the
          // assignment, but k must not be used after it; the same goes for the other branches that
          // assign s.
          s = FxWin::filter(k.kind);
        } else if constexpr (std::is_same_v<K, FxWin::Graphic>) {
          // The number of bands is part of the choice of window, so it is kept and only the gains
          // start again.
          s = FxWin::graphic(k.gains.size());
        } else if constexpr (std::is_same_v<K, FxWin::UnitGraphic>) {
          s = FxWin::unit_graphic();
        } else if constexpr (std::is_same_v<K, FxWin::UnitNBand>) {
          s = FxWin::unit_nband();
        } else if constexpr (std::is_same_v<K, FxWin::Delay>) {
          // The whole record is replaced, so the settings of the other tabs are reset along with
          // the one in view.
          s = FxWin::delay(k.tab);
        } else if constexpr (std::is_same_v<K, FxWin::Dyn>) {
          s = FxWin::dyn(k.tab);
        } else if constexpr (std::is_same_v<K, FxWin::UnitDynamics>) {
          // Taken as the unit states them, without the clamp the plug-in branch applies.
          to_defaults(k.params, false);
        } else if constexpr (std::is_same_v<K, FxWin::Plugin>) {
          to_defaults(k.params, true);
        } else if constexpr (std::is_same_v<K, FxWin::Gain>) {
          k.db = 0;  // no change, where the window opens at +3 dB
        } else if constexpr (std::is_same_v<K, FxWin::Speed>) {
          // 100 % is the speed that neutral treats as no change, so Apply after a reset leaves the
          // sound alone.
          k.percent = 100;
        } else if constexpr (std::is_same_v<K, FxWin::Ai>) {
          k.amount = 1.0f;
        } else {
          // A new kind without its own branch also lands here and needs usable defaults.
          k = K{};  // UnitParametric, TimePitch, Normalize: their record's defaults
        }
      },
      s.v);
}

}  // namespace fx_ui
