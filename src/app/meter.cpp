// The level meter panel.
#include <algorithm>
#include <cmath>
#include <string>

#include "app/app.h"
#include "app/meter.h"
#include "view/widgets.h"

namespace app {

// The level is updated before the hold, so the peak mark never lies below the bar. Both fall per
// call, not per second: from 1.0 with silent input the level passes -60 dB after 43 calls, the
// hold after 688.
void meter_step(std::array<float, 2>& level, std::array<float, 2>& hold, const std::array<float, 2>& input) {
  for (size_t s = 0; s < 2; ++s) {
    level[s] = std::max(level[s] * METER_DECAY, input[s]);
    hold[s] = std::max(hold[s] * METER_HOLD, level[s]);
  }
}

float meter_fraction(float v) {
  // Written as a negation so that NaN also gives 0, along with zero and negative values that log10
  // cannot take.
  if (!(v > 0.000001f)) return 0.0f;
  // 20 log10(v) is the level in dB, and 60 dB span the scale: 0.1 is -20 dB, which gives 40 / 60 =
  // 0.67.
  return std::clamp((20.0f * std::log10(v) + 60.0f) / 60.0f, 0.0f, 1.0f);
}

// Tests the fractions, not the raw values: a decaying level stays above zero long after it has
// left the scale at -60 dB.
bool meter_shows(const std::array<float, 2>& level, const std::array<float, 2>& hold) {
  for (size_t s = 0; s < 2; ++s)
    if (meter_fraction(level[s]) > 0 || meter_fraction(hold[s]) > 0) return true;
  return false;
}

// With 60 segments over 60 dB each one covers 1 dB: 0 to 42 are green, 43 to 54 yellow and 55 to
// 59 red, which starts at -5 dB.
ImU32 meter_segment_base(size_t k) {
  // t = k / 60 compared in whole numbers: t <= 0.7 is k <= 42, t <= 0.9 is k <= 54.
  if (k * 10 <= 7 * METER_SEGMENTS) return widgets::rgb(40, 200, 60);
  if (k * 10 <= 9 * METER_SEGMENTS) return widgets::rgb(220, 210, 30);
  return widgets::rgb(220, 40, 30);
}

// The comparison is strict, so a fraction of 0 lights nothing, 0.5 lights segments 0 to 29 and 1
// lights all 60.
bool meter_segment_lit(size_t k, float fraction) { return float(k) / float(METER_SEGMENTS) < fraction; }

ImU32 meter_segment_colour(size_t k, float fraction) {
  const ImU32 base = meter_segment_base(k);
  return meter_segment_lit(k, fraction) ? base : widgets::fade(base, 0.25f);
}

}  // namespace app

void QuillonApp::meter_panel() {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
  const float L = wp.x, T = wp.y, R = wp.x + ws.x, B = wp.y + ws.y;

  dl->AddRectFilled(ImVec2(L + 5, T + 8), ImVec2(R - 5, B - 44), widgets::rgb(24, 24, 24), 6);
  dl->AddRect(ImVec2(L + 5.5f, T + 8.5f), ImVec2(R - 5.5f, B - 44.5f), widgets::rgb(54, 54, 54), 6, 0, 1.0f);

  std::array<float, 2> input{0, 0};
  if (playback.recording) {
    const float lv = engine.rec_status().second;
    input = {lv, lv};
  } else {
    input = engine.peak();
  }
  // Runs once per drawing of the panel, which makes the frame rate set how fast the bars fall.
  app::meter_step(playback.meter_level, playback.meter_hold, input);

  // The bottom and height of the scale. Segments, peak marks and dB ticks are all placed from
  // these two, so they must change together.
  const float y0 = B - 54, H = (B - 54) - (T + 30);
  const float seg_h = H / float(app::METER_SEGMENTS);
  for (size_t side = 0; side < 2; ++side) {
    const float x = L + (side == 0 ? 15.0f : 27.0f);
    const float f = app::meter_fraction(playback.meter_level[side]);
    for (size_t k = 0; k < app::METER_SEGMENTS; ++k) {
      const float t = float(k) / float(app::METER_SEGMENTS);
      const float bottom = y0 - t * H;
      // The top edge is moved down by 1, leaving a dark gap between segments: with H = 300 each is
      // 5 high and paints 4.
      dl->AddRectFilled(ImVec2(x, bottom - seg_h + 1), ImVec2(x + 8, bottom), app::meter_segment_colour(k, f));
    }
    const float hf = app::meter_fraction(playback.meter_hold[side]);
    // At 0 no mark is drawn, or a silent meter would show a white line at its foot.
    if (hf > 0) {
      const float y = y0 - hf * H;
      dl->AddLine(ImVec2(x, y), ImVec2(x + 8, y), widgets::rgb(255, 255, 255), 1.5f);
    }
  }

  const ImU32 grey = widgets::rgb(150, 150, 150);
  constexpr float PT = 10.5f;
  // `y` is the middle of the text, so a label lines up with its tick.
  auto text_left = [&](float x, float y, const std::string& s) {
    const ImVec2 sz = widgets::text_size(s, PT);
    widgets::paint_text(dl, ImVec2(x, y - sz.y * 0.5f), PT, grey, s);
  };
  text_left(L + 45, T + 18, "dB");
  for (int db = -3; db >= -60; db -= 3) {
    // The same mapping as meter_fraction, with the value already in dB: -30 lies at half height.
    const float y = y0 - H * float(db + 60) / 60.0f;
    dl->AddLine(ImVec2(L + 41, y), ImVec2(L + 45, y), grey, 1.0f);
    text_left(L + 47, y, std::to_string(db));
  }
  // The control row in the bottom strip (B - 38 … B), centred both ways.
  ImGui::SetCursorScreenPos(ImVec2(std::round((L + R) * 0.5f - 26), B - 38 + (38 - 28) * 0.5f));
  // Without spacing the two 26 wide buttons take 52, whose half is the 26 subtracted above to
  // centre them.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  widgets::begin_row(28);
  if (widgets::icon_btn_sized(widgets::Icon::Mic, prefs::tip("Record from the microphone", prefs::Action::Record),
                              playback.recording.has_value(), true, 26)
          .clicked)
    toggle_record();
  widgets::icon_btn_sized(widgets::Icon::Speaker, "Output level", false, true, 26);
  widgets::end_row();
  ImGui::PopStyleVar();
}
