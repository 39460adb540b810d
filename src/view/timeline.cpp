// The multitrack timeline: ruler, track headers and lanes with their clips, the
// wheel, clicks that select and seek, and the playhead.
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "multitrack/multitrack.h"
#include "view/beat_markers.h"
#include "view/ruler.h"
#include "view/timeline.h"
#include "view/wave_draw.h"
#include "view/widgets.h"

namespace multitrack {

namespace {

constexpr float HEADER_W = 214, RULER_H = 24;

ImU32 rgb(uint8_t r, uint8_t g, uint8_t b) { return widgets::rgb(r, g, b); }

// Every stored component scaled by f, rounded and capped at 255.
ImU32 scaled(Color c, float f) {
  auto s = [f](uint8_t v) { return uint8_t(std::min(std::lround(float(v) * f), 255L)); };
  return widgets::premul(s(c[0]), s(c[1]), s(c[2]), s(c[3]));
}

struct Visible {
  Rect r;  // clipped to the lanes horizontally
  size_t track = 0;
  uint64_t id = 0;
  float x0 = 0, x1 = 0;
};

}  // namespace

float row_height(size_t tracks, float lanes_h) {
  return tracks == 0 ? 100.0f : std::clamp(lanes_h / float(tracks), 74.0f, 128.0f);
}

bool audible(const Project& p, size_t t) {
  const bool any_solo = std::any_of(p.tracks.begin(), p.tracks.end(), [](const Track& x) { return x.solo; });
  return !p.tracks[t].mute && (!any_solo || p.tracks[t].solo);
}

std::string range_label(uint64_t frames, uint32_t rate) {
  const double s = double(frames) / double(std::max<uint32_t>(rate, 1));
  const double m = std::floor(s / 60.0);
  return fmt::format("{}:{:04.1f}", uint64_t(m), s - m * 60.0);
}

Action Project::ui(Rect region, bool playing, uint64_t play_pos, std::optional<std::pair<size_t, double>> rec) {
  // 1–2: the frame's result and geometry.
  hover_line.reset();
  Action act;
  const float min_x = region.x0, min_y = region.y0, max_x = region.x1, max_y = region.y1;
  const float left = min_x + HEADER_W, top = min_y + RULER_H;
  const float W = std::max(max_x - left, 1.0f), lanes_h = max_y - top;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImGui::SetCursorScreenPos(ImVec2(min_x, min_y));
  ImGui::Dummy(ImVec2(std::max(max_x - min_x, 1.0f), std::max(max_y - min_y, 1.0f)));

  // 3–5: fit once, clamp the scroll, row height and vertical clamp.
  const double len = double(length()), rate_d = double(rate);
  if (W > 10 && !fitted) {
    frames_per_px = std::max(std::max(1.08 * len, 10.0 * rate_d) / double(W), 1.0);
    scroll = 0;
    fitted = true;
  }
  const double total = std::max(1.15 * len, 10.0 * rate_d);
  auto clamp_scroll = [&] { scroll = std::min(std::max(scroll, 0.0), std::max(total - frames_per_px * W, 0.0)); };
  clamp_scroll();
  const float h = row_height(tracks.size(), lanes_h);
  const float content = float(tracks.size()) * h;
  vscroll = std::min(std::max(vscroll, 0.0f), std::max(content - lanes_h, 0.0f));
  lanes = LanesGeometry{Rect{left, top, max_x, max_y}, top, h, vscroll, left};
  const double view_scroll = scroll, view_fpp = frames_per_px;
  auto x_of = [&](double frame) { return float(left + (frame - view_scroll) / view_fpp); };
  auto frame_of = [&](float x) {
    return uint64_t(std::max(view_scroll + view_fpp * double(x - left), 0.0));
  };

  // 6: background, ruler and corner.
  dl->AddRectFilled(ImVec2(min_x, top), ImVec2(max_x, max_y), rgb(30, 30, 30));
  wave::draw_ruler(dl, ImVec2(left, min_y), ImVec2(max_x, top), rate, rgb(30, 30, 30), rgb(200, 200, 200),
                   view_scroll, view_fpp);
  dl->AddRectFilled(ImVec2(min_x, min_y), ImVec2(left, top), rgb(30, 30, 30));
  const std::string corner = fmt::format("{} track{}", tracks.size(), tracks.size() >= 2 ? "s" : "");
  const ImVec2 cs = widgets::text_size(corner, 12);
  widgets::paint_text(dl, ImVec2(min_x + 10, min_y + 12 - cs.y * 0.5f), 12, rgb(200, 200, 200), corner);

  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 mouse = io.MousePos;
  const bool mouse_known = ImGui::IsMousePosValid(&mouse);

  // 7: the ruler seeks.
  ImGui::SetCursorScreenPos(ImVec2(left, min_y));
  ImGui::InvisibleButton("mt_ruler", ImVec2(W, RULER_H));
  if (mouse_known && (ImGui::IsItemClicked(ImGuiMouseButton_Left) ||
                      (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f)))) {
    playhead = frame_of(mouse.x);
    act = {Action::Kind::Seek, 0, playhead};
  }

  // 8: wheel and pinch (no pinch on this platform: Ctrl or Alt with the wheel zooms).
  if (mouse_known && mouse.x >= min_x && mouse.x <= max_x && mouse.y >= top && mouse.y <= max_y) {
    const float dx = io.MouseWheelH, dy = io.MouseWheel * 120.0f;
    const float dxp = dx * 120.0f;
    const float anchor = std::max(mouse.x - left, 0.0f);
    if (io.KeyCtrl || io.KeyAlt) {
      if (dy != 0) zoom(std::exp(double(dy) / -120.0), anchor, W);
    } else if (dxp == 0 && !io.KeyShift && dy != 0) {
      if (content <= lanes_h) {
        scroll -= frames_per_px * double(dy);
        clamp_view(W);
      } else {
        vscroll -= dy;
      }
    } else if (dxp != 0 || dy != 0) {
      scroll -= frames_per_px * double(dxp != 0 ? dxp : dy);
      clamp_scroll();
    }
  }

  // 9–10: the lanes and the visible clips; the last listed clip under the pointer wins.
  ImGui::SetCursorScreenPos(ImVec2(left, top));
  ImGui::InvisibleButton("lanes", ImVec2(W, std::max(lanes_h, 1.0f)));
  const bool lane_click = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  std::vector<Visible> vis;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const float y = top + h * float(i) - vscroll;
    for (const Clip& c : tracks[i].clips) {
      const float x0 = x_of(double(c.start)), x1 = x_of(double(c.end()));
      if (x0 > max_x || x1 < left) continue;
      vis.push_back({Rect{std::max(x0, left), y + 3, std::min(x1, max_x), y + h - 3}, i, c.id, x0, x1});
    }
  }
  if (lane_click && mouse_known) {
    const Visible* hit = nullptr;
    for (const Visible& v : vis) {
      Rect r = v.r;
      r.y0 = std::max(r.y0, top);
      r.y1 = std::min(r.y1, max_y);
      if (r.y0 < r.y1 && r.contains(mouse.x, mouse.y)) hit = &v;
    }
    if (hit) {
      current_clip = hit->id;
      selected_track = hit->track;
      selected_clips.clear();
      selected_key.reset();
    } else {
      const int row = int(std::floor((mouse.y - top + vscroll) / std::max(h, 1.0f)));
      if (row >= 0 && size_t(row) < tracks.size()) selected_track = size_t(row);
      current_clip.reset();
      selected_clips.clear();
      range.reset();
    }
    playhead = frame_of(mouse.x);
    act = {Action::Kind::Seek, 0, playhead};
  }

  // 14: the rows, top to bottom.
  dl->PushClipRect(ImVec2(min_x, top), ImVec2(max_x, std::max(max_y, top)), true);
  auto selected = [&](uint64_t id) {
    return current_clip == id || std::find(selected_clips.begin(), selected_clips.end(), id) != selected_clips.end();
  };
  for (size_t i = 0; i < tracks.size(); ++i) {
    const float y = top + h * float(i) - vscroll;
    if (y > max_y || y + h < top) continue;
    const Track& t = tracks[i];
    const bool hears = audible(*this, i);
    dl->AddRectFilled(ImVec2(left, y), ImVec2(max_x, y + h), i == selected_track ? rgb(48, 48, 48) : rgb(40, 40, 40));
    dl->AddLine(ImVec2(min_x, y + h), ImVec2(max_x, y + h), rgb(22, 22, 22));

    dl->PushClipRect(ImVec2(left, top), ImVec2(max_x, std::max(max_y, top)), true);
    for (const Clip& c : t.clips) {
      const float x0 = x_of(double(c.start)), x1 = x_of(double(c.end()));
      if (x0 > max_x || x1 < left) continue;
      const float xl = std::max(x0, left), xr = std::min(x1, max_x), ct = y + 3, cb = y + h - 3;
      const bool sel = selected(c.id);
      const Color base = hears ? t.color : Color{uint8_t(std::lround(t.color[0] * 0.35f)),
                                                 uint8_t(std::lround(t.color[1] * 0.35f)),
                                                 uint8_t(std::lround(t.color[2] * 0.35f)),
                                                 uint8_t(std::lround(t.color[3] * 0.35f))};
      dl->AddRectFilled(ImVec2(x0, ct), ImVec2(x1, cb), scaled(base, sel ? 0.45f : 0.28f), 4);
      dl->AddRectFilled(ImVec2(x0, ct), ImVec2(x1, ct + 16), sel ? rgb(235, 235, 235) : scaled(base, 0.75f), 4,
                        ImDrawFlags_RoundCornersTop);
      dl->PushClipRect(ImVec2(xl, ct), ImVec2(std::max(xr, xl), ct + 16), true);
      const ImVec2 ns = widgets::text_size(c.name, 11);
      widgets::paint_text(dl, ImVec2(xl + 5, ct + 8 - ns.y * 0.5f), 11, rgb(16, 18, 24), c.name);
      dl->PopClipRect();

      const float wt = y + 20, wb = y + h - 4;
      if (c.source && !c.source->buf.chans.empty() && xr > xl) {
        const audio::Buffer& b = c.source->buf;
        const size_t nch = b.chans.size();
        const float lane = (wb - wt) / float(nch);
        const ImU32 wave_col = hears ? scaled(base, 1.15f) : scaled(base, 1.0f);
        const double first = double(c.offset) + frames_per_px * double(xl - x0);
        const float gain = std::pow(10.0f, c.gain_db / 20.0f);
        for (size_t ch = 0; ch < nch; ++ch) {
          const size_t n = std::min<size_t>(b.chans[ch].size(), size_t(c.offset + c.len));
          std::span<const wave::PeakPair> peaks;
          if (ch < c.source->peaks.blocks.size()) peaks = c.source->peaks.blocks[ch];
          wave::draw_channel(dl, ImVec2(xl, wt + lane * float(ch)), ImVec2(xr, wt + lane * float(ch + 1)),
                             std::span<const float>(b.chans[ch].data(), n), peaks, wave_col, std::nullopt, first,
                             frames_per_px, gain, wave_col);
        }
      }
      if (c.beats.size() >= 2 && xr > xl) {
        std::vector<beats::Beat> in;
        for (const beats::Beat& bt : c.beats)
          if (bt.pos >= c.offset && bt.pos <= c.offset + c.len) in.push_back(bt);
        dl->PushClipRect(ImVec2(xl, wt), ImVec2(xr, wb), true);
        beats::draw_markers(dl, ImVec2(xl, wt), ImVec2(xr, wb), in, [&](uint64_t p) {
          return x_of(double(c.start) + double(p) - double(c.offset));
        });
        dl->PopClipRect();
      }
      // Fades: shading and the curve the mixdown applies.
      auto fade = [&](bool in, uint64_t f) {
        if (f == 0) return;
        const float xa = in ? x0 : x1 - float(double(f) / frames_per_px), xb = in ? x0 + float(double(f) / frames_per_px) : x1;
        if (in) dl->AddTriangleFilled(ImVec2(xa, wt), ImVec2(xb, wt), ImVec2(xa, wb), widgets::premul(0, 0, 0, 120));
        else dl->AddTriangleFilled(ImVec2(xa, wt), ImVec2(xb, wt), ImVec2(xb, wb), widgets::premul(0, 0, 0, 120));
        ImVec2 pts[21];
        for (int k = 0; k <= 20; ++k) {
          const float tt = float(k) / 20.0f, s = std::sin(tt * float(M_PI) / 2.0f);
          const float f2 = in ? s * s : 1.0f - s * s;
          pts[k] = ImVec2(xa + tt * (xb - xa), wb - (wb - wt) * f2);
        }
        dl->AddPolyline(pts, 21, widgets::premul(200, 200, 200, 200), ImDrawFlags_None, 1.5f);
      };
      fade(true, c.fade_in);
      fade(false, c.fade_out);
      // The volume line over the envelope.
      const float g = std::pow(10.0f, c.gain_db / 20.0f);
      auto y_of = [&](float v) {
        const float gv = g * v;
        const float tt = gv <= 1e-6f ? 0.0f : std::clamp((20.0f * std::log10(gv) + 40.0f) / 46.0f, 0.0f, 1.0f);
        return wb - (wb - wt) * tt;
      };
      std::vector<ImVec2> line{ImVec2(x0, y_of(envelope(c, c.offset)))};
      for (const Keyframe& k : c.keyframes)
        if (k.pos >= c.offset && k.pos <= c.offset + c.len)
          line.push_back(ImVec2(x_of(double(c.start) + double(k.pos) - double(c.offset)), y_of(k.factor)));
      line.push_back(ImVec2(x1, y_of(envelope(c, c.offset + c.len))));
      dl->AddPolyline(line.data(), int(line.size()), rgb(255, 214, 90), ImDrawFlags_None, 1.6f);
      for (size_t k = 1; k + 1 < line.size(); ++k) {
        dl->AddCircleFilled(line[k], 4.5f, rgb(255, 214, 90));
        dl->AddCircle(line[k], 4.5f, rgb(30, 30, 30), 0, 1.0f);
      }
      if (std::fabs(c.gain_db) > 0.05f) {
        const std::string gl = fmt::format("{:+.1f} dB", c.gain_db);
        const ImVec2 gs = widgets::text_size(gl, 10.5f);
        widgets::paint_text(dl, ImVec2(xl + 5, line.front().y - 3 - gs.y), 10.5f, rgb(255, 214, 90), gl);
      }
      if (sel)
        dl->AddRect(ImVec2(x0, ct), ImVec2(x1, cb), rgb(255, 255, 255), 4, 0, 2.5f);
      else
        dl->AddRect(ImVec2(x0, ct), ImVec2(x1, cb), scaled(base, 0.9f), 4, 0, 1.0f);
    }
    // Cross-fades: where a later clip starts inside an earlier one.
    for (const Clip& a : t.clips)
      for (const Clip& b : t.clips) {
        if (!(a.start < b.start && b.start < a.end() && a.end() < b.end())) continue;
        const float xa = x_of(double(b.start)), xb = x_of(double(a.end()));
        if (xb < left || xa > max_x) continue;
        dl->AddRectFilled(ImVec2(xa, y + 3), ImVec2(xb, y + h - 3), widgets::premul(36, 36, 36, 36));
        for (int which = 0; which < 2; ++which) {
          ImVec2 pts[25];
          for (int k = 0; k <= 24; ++k) {
            const float tt = float(k) / 24.0f, ang = tt * float(M_PI) / 2.0f;
            pts[k] = ImVec2(xa + tt * (xb - xa), (y + h - 3) - 2 - (which ? std::sin(ang) : std::cos(ang)) * (h - 26));
          }
          dl->AddPolyline(pts, 25, which ? rgb(255, 255, 255) : rgb(255, 214, 90), ImDrawFlags_None, 2.0f);
        }
        dl->AddLine(ImVec2(xa, y + 3), ImVec2(xa, y + h - 3), rgb(255, 214, 90));
        dl->AddLine(ImVec2(xb, y + 3), ImVec2(xb, y + h - 3), rgb(255, 214, 90));
        if (xb - xa > 30) {
          const float m = (xa + xb) / 2;
          dl->AddRectFilled(ImVec2(m - 20, y + 20), ImVec2(m + 20, y + 34), rgb(30, 30, 30), 3);
          widgets::paint_text_centered(dl, ImVec2(m, y + 27), 10, rgb(255, 214, 90), "X-fade");
        }
      }
    if (rec && rec->first == i) {
      const float xa = x_of(double(rec_start)), xb = x_of(double(rec_start) + rec->second * rate_d);
      dl->AddRectFilled(ImVec2(xa, y + 3), ImVec2(xb, y + h - 3), widgets::premul(99, 26, 26, 110), 4);
    }
    dl->PopClipRect();

    // The header.
    dl->AddRectFilled(ImVec2(min_x, y), ImVec2(left, y + h), i == selected_track ? rgb(70, 70, 70) : rgb(58, 58, 58));
    dl->AddRectFilled(ImVec2(min_x, y), ImVec2(min_x + 5, y + h), rgb(t.color[0], t.color[1], t.color[2]));
    widgets::paint_text(dl, ImVec2(min_x + 28, y + 8), 13, rgb(230, 230, 230), t.name);
    dl->AddLine(ImVec2(min_x, y + h), ImVec2(left, y + h), rgb(40, 40, 40));
    dl->AddLine(ImVec2(left, y), ImVec2(left, y + h), rgb(24, 24, 24));
    float level = playing ? std::clamp(track_level(i, play_pos), 0.0f, 1.0f) : 0.0f;
    const float db = level <= 1e-6f ? -120.0f : 20.0f * std::log10(level);
    const float mt = std::clamp((db + 60.0f) / 60.0f, 0.0f, 1.0f);
    dl->AddRectFilled(ImVec2(left - 10, y + 6), ImVec2(left - 4, y + h - 6), rgb(24, 24, 24), 1);
    if (mt > 0) {
      const ImU32 mc = db <= -12 ? rgb(90, 210, 110) : db <= -3 ? rgb(240, 210, 60) : rgb(240, 80, 60);
      dl->AddRectFilled(ImVec2(left - 10, (y + h - 6) - ((y + h - 6) - (y + 6)) * mt), ImVec2(left - 4, y + h - 6), mc, 1);
    }
  }

  // 16: the range selection.
  if (range && range->track < tracks.size()) {
    const float y = top + h * float(range->track) - vscroll;
    const float xa = std::max(x_of(double(range->start)), left), xb = std::min(x_of(double(range->end)), max_x);
    if (xa < xb) {
      const ImVec2 a(std::max(xa, min_x), std::max(y + 2, top)), b(xb, std::min(y + h - 2, max_y));
      dl->AddRectFilled(a, b, widgets::premul(25, 41, 70, 70), 2);
      dl->AddRect(a, b, rgb(110, 170, 255), 2, 0, 1.5f);
      const std::string d = range_label(range->end - range->start, rate);
      const ImVec2 ds = widgets::text_size(d, 11);
      widgets::paint_text(dl, ImVec2(a.x + 4, b.y - 6 - ds.y), 11, rgb(190, 215, 255), d);
    }
  }
  dl->PopClipRect();

  // 19–20: the empty session, the header column below the rows.
  if (tracks.empty())
    widgets::paint_text_centered(dl, ImVec2((min_x + max_x) / 2, (top + max_y) / 2), 15, rgb(150, 150, 150),
                                 "No tracks — use “Add Track” or “Import” to start");
  const float bottom = top + content - vscroll;
  if (bottom < max_y) dl->AddRectFilled(ImVec2(min_x, std::max(bottom, top)), ImVec2(left, max_y), rgb(46, 46, 46));

  // 21: the playhead.
  const float px = x_of(double(playing ? play_pos : playhead));
  if (px >= left && px <= max_x) {
    dl->AddLine(ImVec2(px, min_y), ImVec2(px, max_y), rgb(255, 96, 80), 1.5f);
    dl->AddTriangleFilled(ImVec2(px - 6, min_y), ImVec2(px + 6, min_y), ImVec2(px, min_y + 8), rgb(255, 96, 80));
  }
  return act;
}

}  // namespace multitrack
