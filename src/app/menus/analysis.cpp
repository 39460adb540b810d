/*
 * Draws the Statistics, FFT and Ducking dialogs and opens the first two. Opening one measures the
 * current document once and stores the result in the dialog, so its body redraws that snapshot
 * each frame without reading the document again. The spectrum passes through fft_geometry(), which
 * works out positions and texts, and then fft_plot(), which paints them. The ducking grid edits
 * the settings held in the dialog itself, and they are handed on through Results only when Duck is
 * pressed.
 */
#include "app/menus/analysis.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/i18n.h"
#include "core/stats.h"
#include "app/menus/dialog_kit.h"
#include "app/app.h"
#include "view/widgets.h"

namespace menus {

namespace {

constexpr ImU32 FILL = widgets::rgb(28, 28, 28);
constexpr ImU32 GRID = widgets::rgb(56, 56, 56);
constexpr ImU32 LABEL = widgets::rgb(160, 160, 160);
constexpr ImU32 SPECTRUM = widgets::rgb(80, 200, 140);
constexpr ImU32 WHITE = widgets::rgb(255, 255, 255);
constexpr float LABEL_PT = 10;

// The shortest decimal that reads back as the same float, never with an exponent.
std::string shortest(float v) {
  // Even the largest float, 39 digits long, fits. to_chars() writes no terminator, so the string
  // is built from the range it returns: 1000 Hz gives "1000", without a decimal point.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : fmt::format("{:.0f}", v);
}

}  // namespace

FftGeometry fft_geometry(ImVec2 origin, std::span<const float> spectrum, uint32_t rate,
                         std::optional<ImVec2> pointer) {
  FftGeometry g;
  g.r0 = origin;
  g.r1 = ImVec2(origin.x + FFT_W, origin.y + FFT_H);
  // The margins leave room for the level labels on the left and the frequency labels below. At 520
  // × 260 the area inside is 470 × 226.
  g.l = g.r0.x + 40;
  g.t = g.r0.y + 10;
  g.rt = g.r1.x - 10;
  g.b = g.r1.y - 24;
  const float w = g.rt - g.l, h = g.b - g.t;
  // Six lines, 45.2 points apart at that height. They use the same scale as the points below,
  // where 100 dB fills the whole height.
  for (int k = 0; k <= 5; ++k) g.levels.push_back({g.t + h * float(k) / 5.0f, fmt::format("{}", -20 * k)});

  const float nyq = float(rate) * 0.5f;
  // At 20 Hz or below the axis would divide by ln(N ÷ 20) <= 0.
  if (!(nyq > 20.0f)) return g;
  const float span = std::log(nyq / 20.0f);
  // Puts 20 Hz at the left edge and the Nyquist frequency at the right. At a rate of 44100 the
  // span is ln(1102.5), about 7.005, so 1000 Hz lies at ln(50) ÷ 7.005 of the width, some 262
  // points in. Lower frequencies are held at the left edge, as the logarithm would carry them out
  // of the plot.
  const auto x_of = [&](float f) { return g.l + w * std::log(std::max(f, 20.0f) / 20.0f) / span; };

  // A rate of 8000 has its Nyquist frequency at 4000 Hz, so the 5k and 10k lines are left out.
  for (int f : {50, 100, 500, 1000, 5000, 10000})
    if (float(f) < nyq)
      g.freqs.push_back({x_of(float(f)), f >= 1000 ? fmt::format("{}k", f / 1000) : fmt::format("{}", f)});

  const size_t len = spectrum.size();
  // Never 0, as the read-out scales by it and the reserve below subtracts 1. With no entries or
  // just one, the loop adds no points.
  const size_t n = len < 2 ? 1 : len;
  g.points.reserve(n > 1 ? n - 1 : 0);
  // Entry 0 stands for 0 Hz, which has no place on a logarithmic axis. With four entries at 44100
  // the others fall at 5512.5, 11025 and 16537.5 Hz, so the line ends short of the right edge.
  for (size_t i = 1; i < n; ++i) {
    const float f = nyq * float(i) / float(n);
    const float lv = spectrum[i];
    // A level that is not a number sits with the quietest ones.
    const float depth = std::isnan(lv) ? 1.0f : std::clamp(-lv / 100.0f, 0.0f, 1.0f);
    // A level of -50 dB lands halfway down, 113 points below the top. Levels above 0 dB stay on
    // the top edge and those under -100 dB on the bottom one.
    g.points.emplace_back(x_of(f), g.t + h * depth);
  }

  if (pointer && pointer->x >= g.l && pointer->x <= g.rt && pointer->y >= g.t && pointer->y <= g.b) {
    // exp(ln(N ÷ 20)) can come out a hair above N at the right edge.
    const float f = std::min(20.0f * std::exp(((pointer->x - g.l) / w) * span), nyq);
    // Takes the entry at or below the pointer's frequency: 12000 Hz with four entries at 44100
    // gives 2.18, so entry 2. At the right edge the result can equal n, one past the last entry,
    // and the test below then reads -120 dB instead of indexing outside the spectrum.
    const float at = std::floor(f / nyq * float(n));
    const float lv = at < float(len) ? spectrum[size_t(at)] : -120.0f;
    g.readout = fmt::format("{} Hz · {:.1f} dB", shortest(f), lv);
  }
  return g;
}

void fft_plot(std::span<const float> spectrum, uint32_t rate) {
  const widgets::Response r = widgets::allocate(ImVec2(FFT_W, FFT_H), widgets::Hover, widgets::auto_id("fft_plot"));
  std::optional<ImVec2> pointer;
  if (r.hovered) pointer = ImGui::GetIO().MousePos;
  const FftGeometry g = fft_geometry(r.min, spectrum, rate, pointer);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  // A draw list paints in the order of the calls, so the background comes first and the read-out
  // last, on top of the spectrum.
  dl->AddRectFilled(g.r0, g.r1, FILL, 4);
  for (const FftGeometry::Line& lv : g.levels) {
    dl->AddLine(ImVec2(g.l, lv.at), ImVec2(g.rt, lv.at), GRID, 1);
    const ImVec2 s = widgets::text_size(lv.text, LABEL_PT);
    widgets::paint_text(dl, ImVec2(g.l - 4 - s.x, lv.at - s.y * 0.5f), LABEL_PT, LABEL, lv.text);
  }
  for (const FftGeometry::Line& f : g.freqs) {
    dl->AddLine(ImVec2(f.at, g.t), ImVec2(f.at, g.b), GRID, 1);
    const ImVec2 s = widgets::text_size(f.text, LABEL_PT);
    widgets::paint_text(dl, ImVec2(f.at - s.x * 0.5f, g.b + 4), LABEL_PT, LABEL, f.text);
  }
  // A spectrum of two entries yields a single point, which makes no line.
  if (g.points.size() >= 2)
    dl->AddPolyline(g.points.data(), int(g.points.size()), SPECTRUM, ImDrawFlags_None, 1.4f);
  if (g.readout) {
    const ImVec2 s = widgets::text_size(*g.readout, LABEL_PT);
    widgets::paint_text(dl, ImVec2(g.rt - 4 - s.x, g.t + 4), LABEL_PT, WHITE, *g.readout);
  }
}

// ---------------------------------------------------------------- ducking grid

std::vector<std::string> track_names(const multitrack::Project& p) {
  std::vector<std::string> v;
  v.reserve(p.tracks.size());
  // Labels count from 1 while listen_track counts from 0, so track 0 reads "T1".
  for (size_t i = 0; i < p.tracks.size(); ++i) v.push_back(fmt::format("T{} · {}", i + 1, p.tracks[i].name));
  return v;
}

bool duck_row_shown(DuckRow r, bool region, bool auto_level) {
  switch (r) {
    case DuckRow::Listen:
    case DuckRow::Level:
    case DuckRow::Threshold: return !region;
    // With a region the Level row is hidden and auto_level has no say, so the depth must show.
    // That makes four rows with a region, six without one when automatic and seven when manual.
    case DuckRow::Depth: return region || !auto_level;
    default: return true;
  }
}

namespace {

const char* row_text(DuckRow r) {
  switch (r) {
    case DuckRow::Listen: return "Listen to";
    case DuckRow::Level: return "Level";
    case DuckRow::Depth: return "Ducking level";
    case DuckRow::Attack: return "Attack";
    case DuckRow::Release: return "Release";
    case DuckRow::Easing: return "Easing";
    case DuckRow::Threshold: return "Listened track counts above";
  }
  return "";
}

// Two radio buttons side by side for one truth value.
void radio_pair(bool* v, const char* off, const char* on) {
  // `off` labels the false value and `on` the true one. ImGui only reports the click, so each
  // button writes its own value.
  if (ImGui::RadioButton(i18n::tr(off), !*v)) *v = false;
  ImGui::SameLine();
  if (ImGui::RadioButton(i18n::tr(on), *v)) *v = true;
}

constexpr float BOX_W = 110;
constexpr float BOX_H = 28;  // the numeric box's field

}  // namespace

std::vector<DuckRowShown> duck_grid(multitrack::DuckParams& p, bool region,
                                    const std::vector<std::string>& names) {
  std::vector<DuckRowShown> shown;
  dialogs::kit::grid("duckgrid", ImVec2(16, 10), [&] {
    // Asked row by row, so a change of the level choice shows in the same frame.
    for (DuckRow row : DUCK_ROWS) {
      if (!duck_row_shown(row, region, p.auto_level)) continue;
      const bool box = row == DuckRow::Depth || row == DuckRow::Attack || row == DuckRow::Release ||
                       row == DuckRow::Threshold;
      dialogs::kit::row_label(row_text(row), box ? BOX_H : 0);
      // Read after row_label() has moved on to the second column, so this is the control's corner
      // and not the label's.
      const ImVec2 min = ImGui::GetCursorScreenPos();
      switch (row) {
        case DuckRow::Listen: {
          // An index past the end of the list shows an empty choice until a track is picked.
          const char* current = p.listen_track < names.size() ? names[size_t(p.listen_track)].c_str() : "";
          ImGui::SetNextItemWidth(240);
          if (ImGui::BeginCombo("##ducklisten", current)) {
            for (size_t i = 0; i < names.size(); ++i) {
              ImGui::PushID(int(i));
              if (widgets::selectable(names[i].c_str(), i == p.listen_track)) p.listen_track = i;
              ImGui::PopID();
            }
            ImGui::EndCombo();
          }
          break;
        }
        case DuckRow::Level: radio_pair(&p.auto_level, "Manual", "Auto"); break;
        case DuckRow::Depth: {
          // The depth is shown and stored as zero or less whatever sign is typed: both 12 and -12
          // store -12. That is why the box accepts values up to +60.
          float v = -std::fabs(p.level_db);
          if (widgets::num_box(&v, -60, 60, 1, "dB", BOX_W)) p.level_db = -std::fabs(v);
          break;
        }
        case DuckRow::Attack: widgets::num_box(&p.attack_ms, 0, 5000, 0, "ms", BOX_W); break;
        case DuckRow::Release: widgets::num_box(&p.release_ms, 0, 10000, 0, "ms", BOX_W); break;
        case DuckRow::Easing: radio_pair(&p.smooth, "Rapid", "Smooth"); break;
        case DuckRow::Threshold: widgets::num_box(&p.threshold_db, -80, 0, 0, "dB", BOX_W); break;
      }
      shown.push_back({row, min, ImGui::GetItemRectMax()});
    }
  });
  return shown;
}

}  // namespace menus

namespace dialogs {

using namespace kit;

void body(app::dlg::Statistics& s, QuillonApp&, Results& r) {
  min_width(320);
  grid("stats", ImVec2(24, 4), [&] {
    for (const auto& [label, value] : s.rows) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(i18n::tr(label.c_str()));
      ImGui::TableNextColumn();
      text(i18n::tr(value.c_str()), gui::fonts::BODY, ImGui::GetColorU32(ImGuiCol_Text), false, gui::fonts::Family::Mono);
    }
  }, ImGuiTableFlags_RowBg);
  if (widgets::bottom_bar(std::nullopt, "Close").second) r.close = true;
}

void body(app::dlg::FftAnalysis& f, QuillonApp&, Results& r) {
  menus::fft_plot(f.spectrum, f.rate);
  if (widgets::bottom_bar(std::nullopt, "Close").second) r.close = true;
}

void body(app::dlg::Ducking& k, QuillonApp& a, Results& r) {
  min_width(460);
  std::string clip;
  // Looked up by id in each frame; the name stays empty if the project no longer has the clip.
  if (auto at = a.project.find(k.clip)) clip = a.project.tracks[at->first].clips[at->second].name;
  text(i18n::labelled(i18n::tr("Clip"), clip), 15, STRONG);
  dim_text(i18n::tr(k.region ? "Lowers the selected part of the clip, with ramps. The keyframes it adds can be moved afterwards."
                             : "Lowers this clip only while the listened track has sound, so it can be heard better. The keyframes it adds can be moved afterwards."));
  space(6);
  framed([&](float) { menus::duck_grid(k.params, k.region.has_value(), menus::track_names(a.project)); });
  auto [ok, no] = widgets::bottom_bar(widgets::Primary{"Duck"}, "Cancel");
  if (ok) {
    // Hands over a copy of the whole dialog: clip id, region and settings. Cancel needs no undo,
    // because the edits were made only to the dialog's own settings.
    r.duck = k;
    r.close = true;
  }
  if (no) r.close = true;
}

}  // namespace dialogs

// ---------------------------------------------------------------- the commands that open them

// Measured on the current document's range.
void QuillonApp::open_stats() {
  // Without a current document nothing opens, and a dialog already in the slot stays.
  if (const editor::Doc* d = current()) set_dialog(app::dlg::Statistics{stats::rows(*d)});
}

void QuillonApp::open_fft() {
  // The rate is stored with the levels because the plot needs it to place them on the frequency
  // axis.
  if (const editor::Doc* d = current()) set_dialog(app::dlg::FftAnalysis{stats::spectrum(*d), d->buf.rate});
}
