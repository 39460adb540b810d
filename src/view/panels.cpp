/*
 * Turns a document or a multitrack project into the side bar's text and numbers, and writes edited
 * numbers back. Times cross between frames and seconds here: sel_times divides by the rate, while
 * set_sel_times and clip_edit both go through to_frame. Both directions treat a rate of 0 as 1.
 * clip_edit first decides whether the value differs, then records the undo state, and writes last.
 */
#include "view/panels.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "core/editor.h"
#include "multitrack/multitrack.h"
#include "base/i18n.h"
#include "view/widgets.h"

namespace editor {

std::string chan_name(size_t channels) {
  if (channels == 1) return "Mono";
  if (channels == 2) return "Stereo";
  return fmt::format("{} channels", channels);
}

}  // namespace editor

namespace panels {

std::string format_label(const editor::Doc& d) {
  std::string ext;
  if (d.path) {
    // extension() keeps its dot, so "take.WAV" gives ".WAV" and then "WAV"; a name ending in a
    // bare dot ends up empty and takes the branch below.
    ext = std::filesystem::path(*d.path).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
  }
  if (ext.empty())
    return fmt::format("{} · {:.1f} kHz · {}", i18n::tr("Not saved"), float(d.buf.rate) / 1000.0f,
                       i18n::tr(fmt::format("{}-bit", d.bits)));
  std::string low = ext, up = ext;
  // The cast matters: tolower on a negative char is undefined, and bytes outside ASCII can be
  // negative.
  for (char& c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (low == "wav") return i18n::tr("WAV / Linear PCM");
  if (low == "mp3") return i18n::tr("MP3 / MPEG Layer 3");
  if (low == "ogg") return "OGG / Vorbis";
  if (low == "flac") return i18n::tr("FLAC / Lossless");
  if (low == "aif" || low == "aiff") return i18n::tr("AIFF / Linear PCM");
  if (low == "m4a" || low == "aac") return "AAC / MPEG-4";
  return up;
}

void drop_hint() {
  const float w = std::max(widgets::available_width(), 1.0f);
  const float h = std::max(ImGui::GetContentRegionAvail().y, 300.0f);
  const widgets::Response r = widgets::allocate(ImVec2(w, h), widgets::Hover, 0);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 grey = widgets::rgb(150, 150, 150);
  // The drawing reaches from 120 points above the centre to text at 80 below it, so it fits the
  // 300-point minimum height.
  const float cx = (r.min.x + r.max.x) * 0.5f, cy = (r.min.y + r.max.y) * 0.5f, y0 = cy - 60;
  const ImVec2 tray[] = {{cx - 60, y0 + 10}, {cx - 60, y0 + 45}, {cx + 60, y0 + 45}, {cx + 60, y0 + 10}};
  dl->AddPolyline(tray, 4, grey, 0, 10);
  dl->AddRectFilled(ImVec2(cx - 15, y0 - 60), ImVec2(cx + 15, y0 - 5), grey, 3);
  dl->AddTriangleFilled(ImVec2(cx - 38, y0 - 10), ImVec2(cx + 38, y0 - 10), ImVec2(cx, y0 + 30), grey);
  widgets::paint_text_centered(dl, ImVec2(cx, y0 + 90), 22, grey, i18n::tr("Drop Files Here"));
  widgets::paint_text_centered(dl, ImVec2(cx, y0 + 122), 13, grey, i18n::tr("You can drop audio files"));
  widgets::paint_text_centered(dl, ImVec2(cx, y0 + 140), 13, grey, i18n::tr("or open them with Ctrl+O."));
}

}  // namespace panels

namespace panels {

SelTimes sel_times(const editor::Doc& d) {
  SelTimes t;
  const double r = double(std::max<uint32_t>(d.buf.rate, 1));
  t.total = double(d.len()) / r;
  if (d.sel) {
    t.start = double(d.sel->first) / r;
    t.end = double(d.sel->second) / r;
  } else {
    t.start = t.end = double(d.cursor) / r;
  }
  return t;
}

namespace {

size_t to_frame(double seconds, double rate) {
  const double f = seconds * rate;
  // The negated test also sends NaN to 0. Casting a double beyond the range of size_t is
  // undefined, so values from 1.8e19, just under 2^64, saturate instead.
  if (!(f > 0)) return 0;
  return f >= 1.8e19 ? SIZE_MAX : size_t(f);
}

}  // namespace

void set_sel_times(editor::Doc& d, double start, double end) {
  const double r = double(std::max<uint32_t>(d.buf.rate, 1));
  const size_t e = d.buf.chans.empty() ? 0 : std::min(to_frame(end, r), d.len());
  // The start is not limited here: with 1000 frames at rate 1000, times 2 and 3 give s = 2000 and
  // e = 1000, which clears the selection and leaves the cursor at 1000.
  const size_t s = to_frame(start, r);
  if (s < e)
    d.sel = editor::FrameRange{s, e};
  else
    d.sel.reset();
  d.cursor = std::min(s, d.len());
}

bool clip_edit(multitrack::Project& p, ClipField field, double value, bool new_step) {
  const double rate = double(std::max<uint32_t>(p.rate, 1));
  // Moving the playhead returns before the undo step and mix_changed, so it leaves neither behind.
  if (field == ClipField::Playhead) {
    const uint64_t at = to_frame(value, rate);
    if (at == p.playhead) return false;
    p.playhead = at;
    return true;
  }
  multitrack::Clip* c = p.current_clip ? p.clip(*p.current_clip) : nullptr;
  const char* label = nullptr;
  switch (field) {
    case ClipField::Master:
      if (float(value) == p.master_db) return false;
      label = "Master Volume";
      break;
    case ClipField::ClipStart:
      // Compared in whole frames, so a move that stays within the same frame records no step and
      // does not mark the mix changed.
      if (!c || to_frame(value, rate) == c->start) return false;
      label = "Move Clip";
      break;
    case ClipField::ClipGain:
      if (!c || float(value) == c->gain_db) return false;
      label = "Clip Gain";
      break;
    case ClipField::Playhead: break;
  }
  // The step holds the session as it was before this gesture.
  if (new_step)
    p.snapshot_as(label);
  else
    p.changed_without_undo();
  if (field == ClipField::Master) p.master_db = float(value);
  if (field == ClipField::ClipStart) p.clip(*p.current_clip)->start = to_frame(value, rate);
  if (field == ClipField::ClipGain) p.clip(*p.current_clip)->gain_db = float(value);
  p.mix_changed = true;
  return true;
}

}  // namespace panels
