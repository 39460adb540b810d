/*
 * Turns per-frame facts about playback, document and recording into the read-out's texts, colour
 * and layout, then paints them. Nothing is kept between calls. The position has to be worked out
 * before the status word, because the timecode is taken at that position. Drawing reserves the box
 * first, then measures the side texts, fits the figures between them and paints.
 */
#include "view/time_display.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "base/i18n.h"
#include "core/wave_time.h"
#include "view/widgets.h"

namespace time_display {

double current_pos(const PosFacts& f) {
  // A zero rate gives 0 rather than a division by zero.
  auto secs = [](double frames, uint32_t rate) { return rate ? frames / rate : 0.0; };
  if (f.multitrack)
    return secs(f.engine_playing ? f.engine_pos : double(f.playhead), f.session_rate);
  if (!f.has_doc) return 0;
  // All three must hold: while another document or the multitrack plays, the read-out stays on
  // this document's cursor.
  const bool follow = f.engine_playing && f.editor_plays && f.playing_current;
  return secs(follow ? f.engine_pos : double(f.cursor), f.doc_rate);
}

std::string rate_text(std::optional<uint32_t> rate) {
  if (!rate) return "0 Hz";
  std::string s = fmt::format("{:.1f} kHz", double(*rate) / 1000.0);
  // The space in the pattern ties the match to the end of the number: 48000 gives "48.0 kHz", then
  // "48 kHz", while 44100 keeps "44.1 kHz".
  for (size_t at; (at = s.find(".0 ")) != std::string::npos;) s.replace(at, 3, " ");
  return s;
}

std::string channel_text(std::optional<size_t> channels) {
  if (!channels) return "0 ch";
  if (*channels == 1) return i18n::tr("mono");
  if (*channels == 2) return i18n::tr("stereo");
  return fmt::format("{} ch", *channels);
}

std::string status_word(const StatusFacts& f) {
  if (f.recording) return "REC";
  // Normal forward speed falls through to the timecode; a speed of -1.5 gives "◀ 1.5×".
  if (f.engine_playing && std::fabs(f.speed - 1) > 0.000001)
    return fmt::format("{} {}×", f.speed < 0 ? "◀" : "▶", std::fabs(f.speed));
  if (f.timecode) return "TC " + f.timecode->at(f.pos);
  return i18n::tr("Decimal");
}

ImU32 ink(const Shown& s) {
  if (s.recording) return widgets::rgb(255, 110, 100);
  return s.dim ? widgets::rgb(36, 74, 52) : theme::READOUT_TEXT;
}

Figures figures_place(float x0, float x1, float left_w, float right_w, float width_24) {
  // The side texts sit 8 points in from the box's edges; the figures keep 6 from them.
  const float lo = x0 + 8 + left_w + 6, hi = x1 - 8 - right_w - 6;
  // Side texts that meet or overlap make hi - lo zero or negative; the floor of 1 keeps the size
  // below positive.
  const float room = std::max(hi - lo, 1.0f);
  Figures f;
  // Width scales with size: 100 wide in a room of 82 gives 19.68 points. Below 8 points it stops
  // shrinking, so the figures may overrun.
  f.size_pt = width_24 > room ? std::max(24 * room / width_24, 8.0f) : 24;
  // If w exceeds the room, the upper bound below is raised to the lower one, as std::clamp needs
  // ordered bounds.
  const float w = width_24 * f.size_pt / 24;
  // Centred on the box (a little right, as the side texts on the left are wider)
  // where that clears both side texts, else centred between them.
  f.center_x = std::clamp((x0 + x1) / 2 + 4, lo + w / 2, std::max(hi - w / 2, lo + w / 2));
  return f;
}

void paint(ImDrawList* dl, ImVec2 min, ImVec2 max, const Shown& s) {
  dl->AddRectFilled(min, max, theme::READOUT_BOX, 4);
  dl->AddRect(ImVec2(min.x + 0.5f, min.y + 0.5f), ImVec2(max.x - 0.5f, max.y - 0.5f),
              widgets::rgb(64, 64, 64), 4, 0, 1);
  const ImU32 col = ink(s);
  widgets::paint_text(dl, ImVec2(min.x + 8, min.y + 3), 11, col, rate_text(s.rate));
  const std::string ch = channel_text(s.channels);
  widgets::paint_text(dl, ImVec2(min.x + 8, max.y - 3 - widgets::text_size(ch, 11).y), 11, col, ch);
  const std::string figures = wave::fmt_time(std::max(s.pos, 0.0));
  const ImVec2 ws = widgets::text_size(s.status, 11);
  // The rate and channel texts are stacked, so the wider one sets the left margin.
  const float side_l = std::max(widgets::text_size(rate_text(s.rate), 11).x, widgets::text_size(ch, 11).x);
  const Figures fig = figures_place(min.x, max.x, side_l, ws.x,
                                    widgets::text_size(figures, 24, widgets::Family::Mono).x);
  widgets::paint_text_centered(dl, ImVec2(fig.center_x, (min.y + max.y) / 2 + 1), fig.size_pt, col, figures,
                               widgets::Family::Mono);
  widgets::paint_text(dl, ImVec2(max.x - 8 - ws.x, max.y - 5 - ws.y), 11, widgets::fade(col, 0.85f),
                      s.status);
}

void draw(float width, const Shown& s) {
  // Placed like any widget, so that it takes its place in a row.
  const widgets::Response r = widgets::allocate(ImVec2(width, 36), widgets::Hover, 0);
  paint(ImGui::GetWindowDrawList(), r.min, r.max, s);
}

}  // namespace time_display
