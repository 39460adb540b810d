/*
 * Draws the rows of an export form with ImGui and supplies the texts and option lists they show.
 * grid opens a two-column table and runs a callback, in which where_rows and settings_rows can add
 * their rows; each row starts with row_label, which leaves the cursor in the second column for the
 * control. The list functions pair a text with a number, and combo writes the picked number
 * straight into the caller's settings. Those settings, the file name and the folder belong to the
 * caller, and no copy is kept here between frames. For sample rate and channels, 0 means taking
 * over the source's value.
 */
#include "view/export_ui.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "base/i18n.h"
#include "gui/fonts.h"
#include "view/widgets.h"

namespace export_ui {

namespace {

constexpr uint32_t WAV_OGG_RATES[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
constexpr uint32_t MP3_KBPS[] = {64, 96, 128, 160, 192, 224, 256, 320};

std::string hz(uint32_t r) { return fmt::format("{} Hz", r); }
std::string kbits(uint32_t k) { return fmt::format("{} kbit/s", k); }

// Shared by the drop-downs and the name field, and the upper limit for the folder text, so the
// second column lines up.
constexpr float FIELD_W = 240;

// The row's label, centred on a row `height` points tall (0: a frame's height).
void row_label(const char* en, float height = 0) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  // Moves the label down by half the extra height: 5 points for a 30-point row with 20-point
  // frames. The default of 0 never exceeds a frame's height and so leaves the label in place.
  if (height > ImGui::GetFrameHeight())
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (height - ImGui::GetFrameHeight()) * 0.5f);
  const std::string_view t = i18n::tr(en);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  ImGui::TableNextColumn();
}

// A drop-down list of `choices` writing `*value`; `face` shows while closed.
template <class T>
void combo(const char* id, const std::string& face, const std::vector<Choice>& choices, T* value) {
  ImGui::SetNextItemWidth(FIELD_W);
  // EndCombo may only follow a BeginCombo that returned true, hence the early return while the
  // list is closed.
  if (!ImGui::BeginCombo(id, face.c_str())) return;
  // Comparing and assigning through uint32_t lets one template serve enums as well as plain
  // numbers; a Choice's value must therefore be the numeric value of the enumerator it stands for.
  for (const Choice& c : choices)
    if (widgets::selectable(c.text.c_str(), uint32_t(*value) == c.value)) *value = T(c.value);
  ImGui::EndCombo();
}

}  // namespace

namespace {
struct FormatInfo {
  // Without the dot; where_rows puts it in front.
  const char* ext;
  // The English text, translated on each use by format_name.
  const char* name;
};
// Indexed by the numeric value of Format, so the rows must stay in the enum's order. A value past
// the end falls back to the first row, WAV.
constexpr FormatInfo FORMATS[] = {{"wav", "WAV (uncompressed)"}, {"mp3", "MP3"}, {"ogg", "Ogg Vorbis"}};
const FormatInfo& info(export_::Format f) { return FORMATS[size_t(f) < std::size(FORMATS) ? size_t(f) : 0]; }
}  // namespace

const char* extension(export_::Format f) { return info(f).ext; }
const char* format_name(export_::Format f) { return i18n::tr(info(f).name); }

const char* depth_name(export_::WavDepth bits) {
  using D = export_::WavDepth;
  // Any value other than I16 and I24 reads as 32-bit float.
  return i18n::tr(bits == D::I16 ? "16-bit" : bits == D::I24 ? "24-bit" : "32-bit float");
}

std::vector<Choice> format_list() {
  std::vector<Choice> v;
  for (export_::Format f : {export_::Format::Wav, export_::Format::Mp3, export_::Format::Ogg})
    v.push_back({format_name(f), uint32_t(f)});
  return v;
}

std::vector<Choice> rate_list(export_::Format f, uint32_t src_rate) {
  // The 0 entry is separate from the fixed rates: for a 44100 Hz source the list offers both "Same
  // as source (44100 Hz)" and "44100 Hz", and only the first stores 0.
  std::vector<Choice> v{{rate_face(0, src_rate), 0}};
  if (f == export_::Format::Mp3)
    for (uint32_t r : export_::MPEG_RATES) v.push_back({hz(r), r});
  else
    for (uint32_t r : WAV_OGG_RATES) v.push_back({hz(r), r});
  return v;
}

std::vector<Choice> bitrate_list(export_::Format f) {
  std::vector<Choice> v;
  // One table serves all formats, with 224 offered for MP3 alone; the others get the remaining
  // seven rates.
  for (uint32_t k : MP3_KBPS)
    if (f == export_::Format::Mp3 || k != 224) v.push_back({kbits(k), k});
  return v;
}

std::vector<Choice> depth_list() {
  // combo casts these numbers to WavDepth, so they must match the enum's values, as depth_name
  // reads the same setting by enumerator.
  return {{i18n::tr("16-bit"), 0}, {i18n::tr("24-bit"), 1}, {i18n::tr("32-bit float"), 2}};
}

std::vector<Choice> channel_list(size_t src_channels) {
  return {{channel_face(0, src_channels), 0}, {std::string(i18n::tr("Mono")), 1},
          {std::string(i18n::tr("Stereo")), 2}};
}

std::string rate_face(uint32_t rate, uint32_t src_rate) {
  if (rate != 0) return hz(rate);
  return fmt::format("{} ({} Hz)", i18n::tr("Same as source"), src_rate);
}

std::string bitrate_face(uint32_t kbps) { return kbits(kbps); }

std::string channel_face(size_t channels, size_t src_channels) {
  // With 0 the text also names what is kept, for example "Keep (Mono)" for a one-channel source.
  if (channels == 0)
    return fmt::format("{} ({})", i18n::tr("Keep"), i18n::tr(src_channels == 1 ? "Mono" : "Stereo"));
  return std::string(i18n::tr(channels == 1 ? "Mono" : "Stereo"));
}

// Shortens a path under the home folder. With home "/home/a/" the trailing slash is dropped first,
// then "/home/a" gives "~" and "/home/a/x" gives "~/x". "/home/ab" stays whole, because the
// character after the prefix must be a slash. A null, empty or root home leaves the path
// unchanged.
std::string location_text(const std::optional<std::string>& dir, const char* home) {
  if (!dir) return std::string(i18n::tr("Ask when exporting"));
  std::string h = home ? home : "";
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (h.empty() || h == "/") return *dir;
  const std::string& d = *dir;
  if (d == h) return "~";
  if (d.size() > h.size() && d.compare(0, h.size(), h) == 0 && d[h.size()] == '/') return "~" + d.substr(h.size());
  return d;
}

void grid(const char* id, const std::function<void()>& rows) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 4));
  // EndTable belongs only to a BeginTable that returned true, while the style pop must balance the
  // push either way. When the table is not shown, the callback does not run.
  if (ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit)) {
    rows();
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

// Edits the name in place but leaves the folder alone: it returns true in the frame the button is
// clicked, and the caller acts on that. The name row is left out when exporting per track.
bool where_rows(bool per_track, std::string& name, const std::optional<std::string>& dir,
                export_::Format format) {
  if (!per_track) {
    row_label("File name");
    ImGui::SetNextItemWidth(FIELD_W);
    ImGui::InputText("##exportname", &name);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    const std::string ext = std::string(".") + extension(format);
    ImGui::TextDisabled("%s", ext.c_str());
    // The row keeps the widest extension's room and the cell's margin after it, so
    // the dialog is as wide for every format from the frame it first shows.
    float widest = 0;
    for (const FormatInfo& f : FORMATS) widest = std::max(widest, ImGui::CalcTextSize(f.ext).x);
    widest += ImGui::CalcTextSize(".").x;
    ImGui::SameLine(0, 0);
    // If the widest extension measures 26 points and this one 24, the filler is 2 plus the cell
    // padding, so the total is the same for each format.
    ImGui::Dummy(ImVec2(std::max(widest - ImGui::CalcTextSize(ext.c_str()).x, 0.0f) + ImGui::GetStyle().CellPadding.x, 1));
  }
  // Built before its row is laid out, because its height centres both the label and the folder
  // text; it is placed only further down by widgets::add.
  const widgets::Btn choose = widgets::button(i18n::tr("Choose…"));
  const float h = widgets::size_of(choose).y;
  row_label("Location", h);
  const std::string where = location_text(dir, std::getenv("HOME"));
  constexpr float PT = 12;
  ImFont* font = gui::fonts::get(PT);
  const float full = widgets::text_size(where, PT).x;
  // Short paths take their own width, which keeps the button close; longer ones stop at FIELD_W
  // and end in an ellipsis.
  const float w = std::min(full, FIELD_W);
  widgets::begin_row(h);
  const widgets::Response r = widgets::allocate(ImVec2(w, h), widgets::Hover, ImGui::GetID("##exportdir"));
  {
    if (font) ImGui::PushFont(font);
    // Read after the push, so the centring uses the height of the font that draws the text. With
    // no font to push, the current one stays in use and nothing is popped.
    const float th = ImGui::GetFontSize();
    const ImVec2 p0(r.min.x, r.min.y + (h - th) * 0.5f), p1(r.min.x + w, p0.y + th);
    ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), p0, p1, p1.x, p1.x, where.c_str(),
                              where.c_str() + where.size(), nullptr);
    if (font) ImGui::PopFont();
  }
  // Shows the full path, which the row may have shortened with "~" or an ellipsis.
  if (dir) widgets::tooltip(r, *dir);
  ImGui::SameLine();
  // Held in a variable because end_row must still run before returning.
  const bool clicked = widgets::add(choose).clicked;
  widgets::end_row();
  return clicked;
}

void settings_rows(export_::Settings& s, uint32_t src_rate, size_t src_channels) {
  row_label("Format");
  // The closed face is built before the list can change the setting, so a new pick appears on it
  // from the next frame, while the lists below already follow it.
  combo("##efmt", format_name(s.format), format_list(), &s.format);
  row_label("Sample rate");
  combo("##erate", rate_face(s.rate, src_rate), rate_list(s.format, src_rate), &s.rate);
  // Read after the format pick: the row that fits the new format shows in this frame.
  if (s.format != export_::Format::Wav) {
    row_label("Bit rate");
    combo("##ebr", bitrate_face(s.kbps), bitrate_list(s.format), &s.kbps);
  } else {
    row_label("Bit depth");
    combo("##edepth", depth_name(s.bits), depth_list(), &s.bits);
  }
  row_label("Channels");
  combo("##ech", channel_face(s.channels, src_channels), channel_list(src_channels), &s.channels);
}

}  // namespace export_ui
