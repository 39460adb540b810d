// The generator window's body: the Noise, Tones and DTMF pages, the common
// Intensity and Duration rows and the footer.
#include "fx/gen_ui.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <imgui_stdlib.h>

#include "base/i18n.h"
#include "fx/fx_widgets.h"
#include "view/widgets_kit.h"
#include "gui/fonts.h"

namespace gen_ui {

using widgets::rgb;

namespace {
// Draws the sound generator's window and turns its settings into audio. Each frame gen_window
// shows the page of the current tab, which edits the settings in place, then the common rows and
// the footer, and returns what was clicked; producing the sound is left to separate calls. The
// pages share small helpers for panels, columns, labels and lists. The order within a frame
// matters: later parts, such as the sweep picture and the DTMF duration, are computed from values
// that earlier controls may just have changed.
constexpr ImU32 PANEL_LINE = rgb(76, 76, 78);
// These two hide the fx_ui colours of the same names inside this namespace and are slightly
// lighter, so a panel here must go through framed with explicit colours and not through
// fx_ui::group.
constexpr ImU32 PANEL_FILL = rgb(56, 56, 58);
constexpr ImU32 OPTION_TEXT = rgb(160, 160, 160);
constexpr ImU32 WHITE = rgb(255, 255, 255);

// Takes the style's colour without the style's alpha, which is applied when the text is painted;
// applying it here as well would dim disabled labels twice.
ImU32 text_col() { return ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[ImGuiCol_Text]); }
void heading(const char* en) { fx_ui::text(i18n::tr(en), 14, text_col(), false); }

// A framed panel with the generator's fill.
template <class F>
void panel(F&& content, float margin, float min_h = 0) {
  // The least height goes to the inner group while framed keeps its own at 0, so two panels given
  // the same `min_h` line up side by side.
  fx_ui::framed([&] { group(min_h, content); }, PANEL_FILL, PANEL_LINE, margin);
}

// Two equal columns.
template <class L, class R>
void columns(const char* id, L&& left, R&& right) {
  // Pushed before BeginTable, which reads the padding, and popped whether or not the table opened;
  // EndTable belongs only to a table that did.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(4, 0));
  if (ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingStretchSame)) {
    ImGui::TableNextColumn();
    left();
    ImGui::TableNextColumn();
    right();
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

// Toolkit controls with their text at `pt`.
struct Font {
  // Pushes only when a font was found, and the destructor tests the same pointer, so the font
  // stack stays balanced. The font lasts until the end of the enclosing scope, so use it as a
  // local and don't copy it: a copy would pop a second time.
  explicit Font(float pt) : f(gui::fonts::get(pt)) {
    if (f) ImGui::PushFont(f);
  }
  ~Font() {
    if (f) ImGui::PopFont();
  }
  ImFont* f;
};

// A label in a fixed box at the cursor, vertically centred.
void boxed_label(std::string_view t, float pt, ImVec2 box, ImU32 col) {
  // Allocates the whole box whatever the text's size, which keeps the controls after it aligned
  // between rows. Text 16 high in a box of 26 starts 5 points down.
  const widgets::Response r = widgets::allocate(box, widgets::Hover, 0);
  const float th = widgets::text_size(t, pt).y;
  widgets::paint_text(ImGui::GetWindowDrawList(), ImVec2(r.min.x, r.min.y + (box.y - th) * 0.5f), pt,
                      ImGui::GetColorU32(col), t);
}

// A drop-down list of `labels` choosing `*value`; `shown` overrides the closed text.
template <class E>
void choice(const char* id, float width, E* value, std::span<const char* const> labels,
            const char* shown = nullptr) {
  widgets::row_place(ImVec2(width, ImGui::GetFrameHeight()));
  ImGui::SetNextItemWidth(width);
  // A value beyond the list shows the last label instead of reading past the end. `labels` must
  // not be empty, or the subtraction wraps around.
  const size_t cur = std::min(size_t(*value), labels.size() - 1);
  // `shown` appears as it stands, without translation, and changes only the closed list; the
  // entries stay the same.
  if (ImGui::BeginCombo(id, shown ? shown : i18n::tr(labels[cur]))) {
    // The position in `labels` is cast to E, so the labels must follow the order of the type's
    // values. For a bool the first label means false and the second true.
    for (size_t i = 0; i < labels.size(); ++i)
      if (widgets::selectable(i18n::tr(labels[i]), i == cur)) *value = E(i);
    ImGui::EndCombo();
  }
}

void noise_page(GenWin& g) {
  columns("##noisecols",
          [&] {
            heading("Color");
            panel(
                [&] {
                  const Font f(15);
                  // The index is cast to dsp::NoiseColor, so this order must match the enum's
                  // values.
                  const char* names[] = {"Black (silence)", "White", "Pink", "Brown"};
                  for (int i = 0; i < 4; ++i) {
                    if (ImGui::RadioButton(i18n::tr(names[i]), int(g.color) == i)) g.color = dsp::NoiseColor(i);
                    fx_ui::gap(8);
                  }
                },
                14, 150);
          },
          [&] {
            heading("Distribution");
            panel(
                [&] {
                  const Font f(15);
                  if (ImGui::RadioButton(i18n::tr("Gaussian"), g.gaussian)) g.gaussian = true;
                  fx_ui::gap(8);
                  if (ImGui::RadioButton(i18n::tr("Uniform"), !g.gaussian)) g.gaussian = false;
                },
                14, 150);
          });
}

void sweep_picture(const dsp::ToneSpec& t) {
  const widgets::Response r = widgets::allocate(ImVec2(100, 100), widgets::Hover, 0);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float w = r.max.x - r.min.x, h = r.max.y - r.min.y;
  dl->AddRectFilled(r.min, r.max, ImGui::GetColorU32(rgb(22, 22, 22)), 10);
  const ImU32 grid = ImGui::GetColorU32(rgb(80, 80, 80));
  for (float k : {0.25f, 0.5f, 0.75f}) {
    dl->AddLine(ImVec2(r.min.x + w * k, r.min.y), ImVec2(r.min.x + w * k, r.max.y), grid, 1);
    dl->AddLine(ImVec2(r.min.x, r.min.y + h * k), ImVec2(r.max.x, r.min.y + h * k), grid, 1);
  }
  dl->AddRect(ImVec2(r.min.x + 0.5f, r.min.y + 0.5f), ImVec2(r.max.x - 0.5f, r.max.y - 0.5f),
              ImGui::GetColorU32(rgb(110, 110, 110)), 10, 0, 1);
  // sweep_points takes a reference to an array of exactly 41 points, so both arrays and the
  // polyline's count are tied to that number.
  Pt pts[41];
  sweep_points(t, r.min.x, r.min.y, w, h, pts);
  ImVec2 line[41];
  for (int i = 0; i < 41; ++i) line[i] = ImVec2(pts[i].x, pts[i].y);
  // Cuts off any part of the curve that would leave the picture, for instance from a frequency
  // above 20000 Hz.
  dl->PushClipRect(r.min, r.max, true);
  dl->AddPolyline(line, 41, ImGui::GetColorU32(WHITE), 0, 2);
  dl->PopClipRect();
}

void tones_page(GenWin& g) {
  dsp::ToneSpec& t = g.tone;
  heading("Frequency");
  panel(
      [&] {
        // The row edits a copy, so the old start is still there to work out the ratio when the
        // frequencies are locked.
        float start = t.start_hz;
        value_row("Start", &start, 20, 20000, true, "Hz", true);
        if (start != t.start_hz) {
          // Keeps the interval: moving the start from 440 to 880 takes an end of 1000 to 2000. An
          // end stopped by the clamp takes on a new ratio, and later moves start from that one.
          // The max avoids a division by zero.
          if (g.lock) t.end_hz = std::clamp(t.end_hz * (start / std::max(t.start_hz, 1.0f)), 20.0f, 20000.0f);
          t.start_hz = start;
        }
        // Moving the end never moves the start, even when locked.
        value_row("End", &t.end_hz, 20, 20000, true, "Hz", true);
      },
      12);
  fx_ui::gap(4);
  heading("Options");
  panel(
      [&] {
        const ImU32 tc = text_col();
        widgets::begin_row(26);
        boxed_label(i18n::tr("Flavor"), 15, ImVec2(80, 26), tc);
        const char* flavors[] = {"Sine", "Square", "Triangle", "Sawtooth"};
        choice("##flavor", 380, &t.flavor, flavors);
        widgets::end_row();

        // Read after the frequency rows, so the controls below are enabled or disabled from this
        // frame's values.
        const bool sweep = is_sweep(t);
        widgets::begin_row(0);
        widgets::row_place(ImVec2(262, 3 * 26));
        ImGui::BeginGroup();
        ImGui::BeginDisabled(!sweep);
        const char* scales[] = {"Linear", "Logarithmic"};
        const char* shapes[] = {"Linear", "Exponential", "Logarithmic"};
        const char* moves[] = {"One way", "Back and forth"};
        widgets::begin_row(26);
        boxed_label(i18n::tr("Scale"), gui::fonts::BODY, ImVec2(80, 26), tc);
        choice("##scale", 180, &t.log_scale, scales);
        widgets::end_row();
        widgets::begin_row(26);
        boxed_label(i18n::tr("Shape"), gui::fonts::BODY, ImVec2(80, 26), tc);
        choice("##shape", 180, &t.shape, shapes);
        widgets::end_row();
        widgets::begin_row(26);
        boxed_label(i18n::tr("Movement"), gui::fonts::BODY, ImVec2(80, 26), tc);
        // A steady tone has no movement, so the closed list shows a dash while the stored choice
        // is kept.
        choice("##move", 180, &t.movement, moves, sweep ? nullptr : "-");
        widgets::end_row();
        ImGui::EndDisabled();
        ImGui::EndGroup();
        ImGui::SameLine(0, 18);
        widgets::row_place(ImVec2(100, 100));
        // Drawn after the lists, so a new scale, shape or movement shows at once.
        sweep_picture(t);
        widgets::end_row();

        const Font f(gui::fonts::BODY);
        ImGui::Checkbox(i18n::tr("Lock start and end frequencies"), &g.lock);
        ImGui::Checkbox(i18n::tr("Fade-in and Fade-out borders"), &t.fade_borders);
      },
      12);
}

void dtmf_page(GenWin& g) {
  fx_ui::text(i18n::tr("DTMF Sequence (Valid chars: 1234567890#*ABCD,)"), 15, text_col(), false);
  {
    const Font f(16);
    // 9 points above and below the 16-point text make the field 34 high.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, (34 - 16) * 0.5f));
    // A tiny negative width makes the field reach the right edge of the content.
    ImGui::SetNextItemWidth(-FLT_MIN);
    // Characters are filtered as they are typed or pasted, so the field never shows others.
    auto keep = [](ImGuiInputTextCallbackData* d) -> int {
      // Codes of 128 and above become 0 before the cast, since narrowing could turn them into a
      // valid key: 0x131 would end up as 0x31, the digit 1.
      const std::string kept = filter_dtmf(std::string(1, char(d->EventChar < 128 ? d->EventChar : 0)));
      // A return of 1 tells the toolkit to drop the character; otherwise the filtered one is
      // written back, so a typed "a" enters as "A".
      if (kept.empty()) return 1;
      d->EventChar = ImWchar(kept[0]);
      return 0;
    };
    if (ImGui::InputTextWithHint("##dtmfseq", "#", &g.seq, ImGuiInputTextFlags_CallbackCharFilter, keep))
      g.seq = filter_dtmf(g.seq);
    ImGui::PopStyleVar();
  }
  fx_ui::gap(8);
  columns("##dtmfcols",
          [&] {
            heading("DTMF Codes");
            panel(
                [&] {
                  // Each character becomes a key that appends itself to the end of the sequence,
                  // wherever the text cursor is. The comma has no key here and must be typed.
                  const char* rows[] = {"123A", "456B", "789C", "*0#D"};
                  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
                  ImGui::PushID("keypad");
                  for (const char* row : rows) {
                    widgets::begin_row(40);
                    for (const char* c = row; *c; ++c) {
                      widgets::Btn b = widgets::button(std::string(1, *c));
                      b.text_pt = 18;
                      b.min_size = ImVec2(44, 40);
                      if (widgets::add(b).clicked) g.seq += *c;
                    }
                    widgets::end_row();
                  }
                  ImGui::PopID();
                  ImGui::PopStyleVar();
                },
                14, 200);
          },
          [&] {
            heading("Options");
            panel(
                [&] {
                  struct Opt {
                    const char* label;
                    float* v;
                  } opts[] = {{"Code Duration", &g.dtmf.code_ms},
                              {"Break Duration", &g.dtmf.break_ms},
                              {"Pause Duration", &g.dtmf.pause_ms}};
                  for (const Opt& o : opts) {
                    // The English label serves as the ID, so it stays the same in every language
                    // and separates the three number boxes.
                    ImGui::PushID(o.label);
                    const float x0 = ImGui::GetCursorPosX(), w = ImGui::GetContentRegionAvail().x;
                    widgets::begin_row(28);
                    boxed_label(i18n::tr(o.label), gui::fonts::BODY,
                                ImVec2(std::max(w - 100 - 8, 10.0f), 28), OPTION_TEXT);
                    // Places the box from the row's left edge and full width, so the boxes align
                    // at the right whatever the label does.
                    ImGui::SetCursorPosX(x0 + w - 100);
                    widgets::num_box(o.v, 5, 5000, 0, "ms", 100);
                    widgets::end_row();
                    ImGui::PopID();
                    // The toolkit adds its own item spacing, so it is subtracted here to bring the
                    // distance between rows to 6.
                    fx_ui::gap(6 - ImGui::GetStyle().ItemSpacing.y);
                  }
                  fx_ui::gap(6);
                  const Font f(gui::fonts::BODY);
                  ImGui::Checkbox(i18n::tr("Fade Borders"), &g.dtmf.fade);
                },
                14, 200);
          });
}

}  // namespace

// ---------------------------------------------------------------- settings

float dtmf_ms(std::string_view seq, const dsp::DtmfSpec& spec) {
  // A comma adds one pause, and a character with a tone pair adds a code and a break, the last one
  // included; others add nothing. With 100 ms codes, 50 ms breaks and 500 ms pauses, "1,2" takes
  // 150 + 500 + 150 = 800 ms.
  float ms = 0;
  for (char c : seq) {
    if (c == ',')
      ms += spec.pause_ms;
    else if (dsp::dtmf_pair(c))
      ms += spec.code_ms + spec.break_ms;
  }
  return ms;
}

// Frequencies within half a hertz count as one steady tone, so 440 and 440.4 are not a sweep.
bool is_sweep(const dsp::ToneSpec& t) { return std::fabs(t.start_hz - t.end_hz) > 0.5f; }

std::string filter_dtmf(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    // toupper is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast.
    const char u = char(std::toupper(static_cast<unsigned char>(c)));
    // Besides characters that are already in their final form, only a to d are accepted in lower
    // case. Filtering a result again changes nothing, which lets the text field filter both each
    // character and the whole string.
    if (DTMF_CHARS.find(u) != std::string_view::npos && (c == u || (c >= 'a' && c <= 'd'))) out += u;
  }
  return out;
}

audio::Buffer generate(const GenWin& g, uint32_t rate, size_t channels) {
  // Noise whole in one pass; a stream of it would first scan for its peak.
  if (g.tab == GenTab::Noise)
    return dsp::noise(g.color, g.gaussian, rate, channels, NOISE_SEED, std::pow(10.0f, g.intensity_db / 20.0f), g.secs);
  dsp::GenStream s = generate_stream(g, rate, channels);
  // Asks for the stream's whole length in one call, so the caller gets the finished sound in a
  // single buffer.
  return dsp::next(s, s.len);
}

dsp::GenStream generate_stream(const GenWin& g, uint32_t rate, size_t channels) {
  // Converts decibels to a linear factor: 0 dB gives 1 and -20 dB gives 0.1.
  const float amp = std::pow(10.0f, g.intensity_db / 20.0f);
  switch (g.tab) {
    case GenTab::Noise: return dsp::noise_stream(g.color, g.gaussian, rate, channels, NOISE_SEED, amp, g.secs);
    case GenTab::Tones: return dsp::tone_stream(g.tone, rate, channels, amp, g.secs);
    // Takes no `secs`: the length of a DTMF sound follows from its sequence and timings.
    default: return dsp::dtmf_stream(g.seq, g.dtmf, rate, channels, amp);
  }
}

Format target_format(const audio::Buffer* cur) {
  // A buffer without samples is treated like no buffer, and both get the default Format.
  if (cur && cur->len() > 0) return {cur->rate, cur->channels()};
  return {};
}

void sweep_points(const dsp::ToneSpec& t, float x, float y, float w, float h, Pt (&out)[41]) {
  const float lo = std::log(20.0f), hi = std::log(20000.0f);
  for (int i = 0; i <= 40; ++i) {
    const float s = float(i) / 40.0f;
    // Back and forth folds the time into a triangle: s of 0.25, 0.5 and 0.75 give u of 0.5, 1 and
    // 0.5.
    float u = t.movement == dsp::Movement::UpDown ? 1 - std::fabs(2 * s - 1) : s;
    // Both shapes keep 0 and 1 fixed and bend what lies between: u of 0.5 becomes 0.25 when
    // squared, and about 0.71 as a root.
    if (t.shape == dsp::SweepShape::Exponential) u = u * u;
    if (t.shape == dsp::SweepShape::Logarithmic) u = std::sqrt(u);
    // Halfway from 100 to 1600 Hz the logarithmic scale gives 400 Hz and the linear one 850 Hz.
    const float f = t.log_scale ? t.start_hz * std::pow(t.end_hz / std::max(t.start_hz, 1.0f), u)
                                : t.start_hz + u * (t.end_hz - t.start_hz);
    out[i].x = x + 2 + s * (w - 4);
    // The height is logarithmic from 20 to 20000 Hz, so 200 Hz sits a third of the way up, and a
    // logarithmic sweep with a linear shape is a straight line. The max keeps lower frequencies on
    // the bottom margin.
    out[i].y = (y + h) - 3 - (std::log(std::max(f, 20.0f)) - lo) / (hi - lo) * (h - 6);
  }
}

// ---------------------------------------------------------------- body

void tabs(GenTab& tab) {
  // The segment's index is cast to and from GenTab, so the labels must keep the enum's order, with
  // one width for each.
  const std::string_view labels[] = {i18n::tr("Noise"), i18n::tr("Tones"), i18n::tr("DTMF")};
  const float widths[] = {86, 86, 86};
  size_t t = size_t(tab);
  fx_ui::segments(labels, widths, 28, 15, t, true);
  tab = GenTab(t);
}

// Clamps the value before drawing, so a stored setting outside lo to hi is corrected even if
// nobody touches the row, and even when it is disabled.
void value_row(std::string_view label, float* value, float lo, float hi, bool log, std::string_view unit,
               bool enabled) {
  // The untranslated label keeps the rows' sliders apart, as they all use the name "##slider".
  ImGui::PushID(label.data(), label.data() + label.size());
  ImGui::BeginDisabled(!enabled);
  *value = std::clamp(*value, lo, hi);
  widgets::begin_row(28);
  boxed_label(i18n::tr(label), 15, ImVec2(90, 28), text_col());
  fx_ui::slider("##slider", value, lo, hi, log, 300);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(12, ImGui::GetStyle().ItemSpacing.y));
  widgets::num_box(value, lo, hi, unit == "sec" ? 3 : 0, unit, 130);
  ImGui::PopStyleVar();
  widgets::end_row();
  ImGui::EndDisabled();
  ImGui::PopID();
}

GenActions gen_window(GenWin& g) {
  GenActions act;
  // Brings a tab value past the last page back to DTMF, so the tab bar and the page agree.
  if (g.tab > GenTab::Dtmf) g.tab = GenTab::Dtmf;
  ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, fx_ui::ACCENT);
  const fx_ui::Body body = fx_ui::begin_body(560);
  tabs(g.tab);
  fx_ui::gap(4);
  fx_ui::framed(
      [&] {
        // A least height of 330 keeps the rows below from jumping when the user moves between
        // pages of different length.
        group(330, [&] {
          switch (g.tab) {
            case GenTab::Noise: noise_page(g); break;
            case GenTab::Tones: tones_page(g); break;
            default: dtmf_page(g); break;
          }
        });
      },
      0, PANEL_LINE, 12);
  fx_ui::gap(6);
  heading("Configuration");
  const bool dtmf = g.tab >= GenTab::Dtmf;
  // Worked out after the page was drawn, so a key pressed in this frame already counts.
  const float total_s = dtmf_ms(g.seq, g.dtmf) / 1000.0f;
  fx_ui::framed(
      [&] {
        value_row("Intensity", &g.intensity_db, -60, 0, false, "dB", true);
        if (dtmf) {
          // The duration is only displayed here: a disabled row edits a local copy, capped at 60
          // to fit its range. The uncapped total still decides whether OK is enabled.
          float shown = std::min(total_s, 60.0f);
          value_row("Duration", &shown, 0, 60, false, "sec", false);
        } else {
          value_row("Duration", &g.secs, 0.1f, 60, true, "sec", true);
        }
      },
      PANEL_FILL, PANEL_LINE, 12);
  bool reset = false;
  const auto [ok, cancel] =
      widgets::bottom_bar(widgets::Primary{"OK", !dtmf || total_s > 0}, std::string("Cancel"), [&] {
        if (widgets::add(widgets::button(i18n::tr("Reset"))).clicked) reset = true;
        if (widgets::add(widgets::button(i18n::tr("Preview"))).clicked) act.preview = true;
      });
  fx_ui::end_body(body);
  act.ok = ok;
  act.cancel = cancel;
  // Delayed until the whole window is drawn, so no control works on settings that changed halfway
  // through the frame. The current tab is passed on to defaults.
  if (reset) g = defaults(g.tab);
  ImGui::PopStyleColor();
  return act;
}

}  // namespace gen_ui
