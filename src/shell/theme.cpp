#include "shell/theme.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/numeric.h"
#include "platform/background.h"
#include "platform/process.h"

namespace theme {

namespace {

uint8_t channel_byte(float x) {
  // Truncated toward zero, kept within a byte.
  return static_cast<uint8_t>(std::clamp(num::sat_cast<int>(x * 255.0f), 0, 255));
}

uint8_t premultiply(uint8_t c, uint8_t a) {
  unsigned t = unsigned(c) * a + 128;
  return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

}  // namespace

Rgba from_hsv(uint8_t a, float h, float s, float v) {
  float h6 = h * 6.0f;
  float fl = std::floor(h6);
  int i = static_cast<int>(std::fmod(fl, 6.0f));
  if (i < 0) i += 6;
  float f = h6 - fl;
  float p = v * (1.0f - s);
  float q = v * (1.0f - s * f);
  float t = v * (1.0f - s * (1.0f - f));
  float r, g, b;
  switch (i) {
    case 0: r = v, g = t, b = p; break;
    case 1: r = q, g = v, b = p; break;
    case 2: r = p, g = v, b = t; break;
    case 3: r = p, g = q, b = v; break;
    case 4: r = t, g = p, b = v; break;
    default: r = v, g = p, b = q; break;
  }
  Rgba out{channel_byte(r), channel_byte(g), channel_byte(b), 255};
  if (a == 255) return out;
  return {premultiply(out.r, a), premultiply(out.g, a), premultiply(out.b, a), a};
}

Rgba light(Rgba c) {
  const uint8_t a = c.a;
  if (a == 0) return c;
  float r = c.r, g = c.g, b = c.b;
  if (a != 255) {
    float k = 255.0f / static_cast<float>(a);
    r = std::min(std::floor(r * k + 0.5f), 255.0f);
    g = std::min(std::floor(g * k + 0.5f), 255.0f);
    b = std::min(std::floor(b * k + 0.5f), 255.0f);
  }
  const float R = r / 255.0f, G = g / 255.0f, B = b / 255.0f;
  const float mx = std::max({R, G, B}), mn = std::min({R, G, B}), d = mx - mn;
  float h;
  if (d == 0.0f) {
    h = 0.0f;
  } else if (mx == R) {
    h = std::fmod((G - B) / d, 6.0f);
    if (h < 0.0f) h += 6.0f;
  } else if (mx == G) {
    h = (B - R) / d + 2.0f;
  } else {
    h = (R - G) / d + 4.0f;
  }
  const float s = mx == 0.0f ? 0.0f : d / mx;
  const float v = mx;
  float s2, v2;
  if (s < 0.16f) {  // greys
    v2 = std::clamp(1.0f - 0.84f * v, 0.0f, 1.0f);
    s2 = 0.5f * s;
  } else if (v < 0.45f) {  // dark colours
    v2 = 1.0f - 0.55f * v;
    s2 = std::min(0.45f * s, 0.5f);
  } else {  // bright colours
    v2 = 0.82f * v;
    s2 = std::max(s, 0.35f);
  }
  return from_hsv(a, h / 6.0f, s2, v2);
}

// The amber of the speech windows' notes (a download to come, no connection, a
// wrong model file), a text on the window like WAIT_TEXT.
constexpr ImU32 NOTE_TEXT = IM_COL32(230, 200, 120, 255);

ImU32 light_straight(ImU32 col) {
  const uint8_t a = static_cast<uint8_t>(col >> IM_COL32_A_SHIFT);
  if (a == 0) return col;
  // Text on a strong fill stays white: the fill under it stays dark; black text on a
  // bright fill stays black, the fill stays bright. The two text
  // colours the mapping would leave too pale on the light window, and the readout's
  // figures, get darker shades.
  const ImU32 rgb = col & ~IM_COL32_A_MASK;
  if (rgb == (ON_FILL & ~IM_COL32_A_MASK)) return IM_COL32(255, 255, 255, a);
  if (rgb == (ON_PALE & ~IM_COL32_A_MASK)) return IM_COL32(0, 0, 0, a);
  if (rgb == (GOOD_TEXT & ~IM_COL32_A_MASK)) return IM_COL32(16, 110, 56, a);
  if (rgb == (READOUT_TEXT & ~IM_COL32_A_MASK)) return IM_COL32(10, 96, 50, a);
  if (rgb == (WAIT_TEXT & ~IM_COL32_A_MASK) || rgb == (NOTE_TEXT & ~IM_COL32_A_MASK)) return IM_COL32(120, 72, 0, a);
  if (rgb == (DIM_TEXT & ~IM_COL32_A_MASK)) return IM_COL32(80, 80, 80, a);
  // Straight alpha: the colour channels are already the un-premultiplied ones.
  Rgba m = light({static_cast<uint8_t>(col >> IM_COL32_R_SHIFT), static_cast<uint8_t>(col >> IM_COL32_G_SHIFT),
                  static_cast<uint8_t>(col >> IM_COL32_B_SHIFT), 255});
  return IM_COL32(m.r, m.g, m.b, a);
}

namespace {

double linear(uint8_t c) {
  const double s = c / 255.0;
  return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}
uint8_t encoded(double l) {
  const double s = l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
  return static_cast<uint8_t>(std::clamp(std::lround(s * 255), 0L, 255L));
}

// A text's mapped colour, darkened (hue kept) until it reads at 4.5:1 or more on
// the fills of the light window; white stays, it is written on strong fills.
ImU32 text_ink(ImU32 col) {
  const uint8_t r = col >> IM_COL32_R_SHIFT, g = col >> IM_COL32_G_SHIFT, b = col >> IM_COL32_B_SHIFT;
  if (r == 255 && g == 255 && b == 255) return col;
  const double lr = linear(r), lg = linear(g), lb = linear(b);
  const double lum = 0.2126 * lr + 0.7152 * lg + 0.0722 * lb;
  constexpr double MOST = 0.07;
  if (lum <= MOST) return col;
  const double k = MOST / lum;
  return IM_COL32(encoded(lr * k), encoded(lg * k), encoded(lb * k), col >> IM_COL32_A_SHIFT & 0xFF);
}

}  // namespace

void remap_list(ImDrawList* list, ImTextureID atlas) {
  if (!list) return;
  // Glyphs are the vertices that sample neither the atlas's white texel (fills)
  // nor its baked anti-aliased lines.
  const ImFontAtlas* fonts = ImGui::GetCurrentContext() ? ImGui::GetIO().Fonts : nullptr;
  ImVec2 white(-1, -1), lines_min(2, 2), lines_max(-1, -1);
  if (fonts && fonts->TexID == atlas) {
    white = fonts->TexUvWhitePixel;
    if (const ImFontAtlasCustomRect* lr = fonts->PackIdLines >= 0 && fonts->TexWidth > 0
                                              ? &fonts->CustomRects[fonts->PackIdLines]
                                              : nullptr) {
      lines_min = ImVec2(float(lr->X) / float(fonts->TexWidth), float(lr->Y) / float(fonts->TexHeight));
      lines_max = ImVec2(float(lr->X + lr->Width) / float(fonts->TexWidth),
                         float(lr->Y + lr->Height) / float(fonts->TexHeight));
    }
  }
  auto is_text = [&](const ImDrawVert& v) {
    if (!fonts) return false;
    if (v.uv.x == white.x && v.uv.y == white.y) return false;
    return !(v.uv.x >= lines_min.x && v.uv.x <= lines_max.x && v.uv.y >= lines_min.y && v.uv.y <= lines_max.y);
  };
  // Quads share vertices between triangles (and several commands may index one
  // vertex buffer), so mark what is done; the buffer is reused from frame to frame.
  thread_local std::vector<uint8_t> done;
  const unsigned nv = static_cast<unsigned>(list->VtxBuffer.Size);
  const unsigned ni = static_cast<unsigned>(list->IdxBuffer.Size);
  done.assign(nv, 0);
  for (const ImDrawCmd& cmd : list->CmdBuffer) {
    if (cmd.UserCallback || cmd.TextureId != atlas) continue;
    const unsigned end = std::min<unsigned>(cmd.IdxOffset + cmd.ElemCount, ni);
    for (unsigned e = cmd.IdxOffset; e < end; ++e) {
      const unsigned v = cmd.VtxOffset + list->IdxBuffer[e];
      if (v >= nv || done[v]) continue;
      done[v] = 1;
      ImDrawVert& vert = list->VtxBuffer[v];
      // Only texts drawn light for the dark fills (and so mapped dark) are darkened
      // further; dark texts on pale strips turn light on what turns dark.
      const bool was_light = (vert.col >> IM_COL32_G_SHIFT & 0xFF) >= 128;
      vert.col = light_straight(vert.col);
      if (was_light && is_text(vert)) vert.col = text_ink(vert.col);
    }
  }
}

void recolour(ImDrawData* data, ImTextureID atlas) {
  if (!data || !data->CmdLists) return;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    ImDrawList* list = data->CmdLists[n];
    bool seen = false;
    for (int m = 0; m < n && !seen; ++m) seen = data->CmdLists[m] == list;
    if (!seen) remap_list(list, atlas);
  }
}

void apply(ImDrawData* data, prefs::Theme resolved) {
  if (resolved != prefs::Theme::Light || !data || !ImGui::GetCurrentContext()) return;
  recolour(data, ImGui::GetIO().Fonts->TexID);
}

Scheme parse_color_scheme(std::string_view out) {
  // Read gives "(<<uint32 N>>,)", ReadOne "(<uint32 N>,)"; 1 prefers dark, 2 light,
  // 0 has no preference.
  size_t at = out.find("uint32 ");
  if (at == std::string_view::npos) return Scheme::Unknown;
  at += 7;
  size_t end = at;
  while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
  std::string_view num = out.substr(at, end - at);
  if (num == "1") return Scheme::Dark;
  if (num == "2") return Scheme::Light;
  return Scheme::Unknown;
}

namespace {

// Without a session bus gdbus would try to autolaunch one; don't.
bool have_session_bus() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || !*run) return false;
  struct stat st;
  return ::stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

Scheme query_scheme(double timeout_s) {
  if (!have_session_bus()) return Scheme::Unknown;
  platform::process::Options opt;
  opt.timeout_s = timeout_s;
  opt.max_output = 4096;
  auto r = platform::process::run(
      {"gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
       "/org/freedesktop/portal/desktop", "--method", "org.freedesktop.portal.Settings.Read",
       "org.freedesktop.appearance", "color-scheme"},
      opt);
  if (!r || !r->ok()) return Scheme::Unknown;
  return parse_color_scheme(r->out);
}

Scheme system_scheme() {
  using clock = std::chrono::steady_clock;
  struct Cache {
    std::mutex m;
    Scheme value = Scheme::Unknown;
    bool asking = false;
    bool asked = false;
    clock::time_point at;
  };
  // Never destroyed: a detached query may still finish while the process exits.
  static Cache* cache = new Cache;
  std::lock_guard lock(cache->m);
  const auto now = clock::now();
  if (!cache->asking && (!cache->asked || now - cache->at >= std::chrono::seconds(5))) {
    cache->asking = cache->asked = true;
    cache->at = now;
    platform::background::spawn([] {
      Scheme s = query_scheme();
      std::lock_guard l(cache->m);
      cache->value = s;
      cache->at = clock::now();
      cache->asking = false;
    });
  }
  return cache->value;
}

prefs::Theme resolve(prefs::Theme chosen, Scheme desktop) {
  if (chosen != prefs::Theme::System) return chosen;
  return desktop == Scheme::Light ? prefs::Theme::Light : prefs::Theme::Dark;
}

}  // namespace theme
