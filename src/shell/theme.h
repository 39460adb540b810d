// The light theme: the frame is always drawn dark, then recoloured by one fixed mapping.
#pragma once
#include <imgui.h>

#include <cstdint>
#include <string_view>

#include "shell/prefs.h"

namespace theme {

// An 8-bit colour with premultiplied alpha.
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// White for text and signs on a strong fill (the selection green, the accent blue,
// an active title bar). The light mapping darkens such fills and would turn white
// into dark grey on them; this white the walk keeps white (light_straight).
inline constexpr ImU32 ON_FILL = IM_COL32(254, 254, 254, 255);
// Black for text on a bright fill (a search hit's yellow, a speaker's colour). The
// mapping keeps such fills bright and would turn black into white on them; this
// black the walk keeps black.
inline constexpr ImU32 ON_PALE = IM_COL32(1, 1, 1, 255);
// The green of good news and shortcuts, and the amber of a waiting key, as texts on
// the window's fill. The mapping keeps them too pale on the light fill (about 2:1), so
// the walk gives each a darker shade of its hue instead (5.5:1 or more).
inline constexpr ImU32 GOOD_TEXT = IM_COL32(120, 220, 150, 255);
inline constexpr ImU32 WAIT_TEXT = IM_COL32(255, 214, 89, 255);
// Hints, help lines and disabled items: the toolkit's dimmed text, light enough to
// read at 4.5:1 on the dark fills; the walk gives it a dark grey on the light ones.
inline constexpr ImU32 DIM_TEXT = IM_COL32(168, 168, 168, 255);
// The green of the time readout's figures, on the readout's dark box. The box turns
// pale in the light mapping and this green with it (about 2.5:1), so it too gets a
// darker shade.
inline constexpr ImU32 READOUT_TEXT = IM_COL32(92, 214, 140, 255);
inline constexpr ImU32 READOUT_BOX = IM_COL32(26, 30, 28, 255);

// The light mapping of a premultiplied colour: greys invert, dark colours lighten,
// bright colours darken a little; hue and alpha are kept, transparent colours unchanged.
Rgba light(Rgba c);
// A premultiplied colour from alpha and hue, saturation, value in 0…1.
Rgba from_hsv(uint8_t a, float h, float s, float v);
// The same mapping for the toolkit's vertex colours, which carry straight alpha.
ImU32 light_straight(ImU32 col);

// Recolours, in place, the vertices of every command of the list that draws with the
// font atlas (shapes and text); commands with a texture of their own (pictures,
// spectrograms) and callbacks are left. Each vertex is mapped once.
void remap_list(ImDrawList* list, ImTextureID atlas);
// Every list of the frame, each visited once.
void recolour(ImDrawData* data, ImTextureID atlas);
// Called once per frame between ImGui::Render() and the renderer, with the theme already
// resolved (see resolve): does nothing unless it is Light.
void apply(ImDrawData* data, prefs::Theme resolved);

// What the desktop prefers (freedesktop `org.freedesktop.appearance color-scheme`).
enum class Scheme : uint8_t { Unknown, Dark, Light };
// The reply of the settings portal as printed by gdbus, e.g. "(<<uint32 2>>,)".
Scheme parse_color_scheme(std::string_view gdbus_out);
// Asks the settings portal through gdbus now; Unknown without a session bus or reply.
Scheme query_scheme(double timeout_s = 1.0);
// The last known desktop preference; asks again in the background every few seconds,
// so the UI thread never waits. Unknown until the first answer.
Scheme system_scheme();
// System becomes Light only when the desktop prefers light, otherwise Dark.
prefs::Theme resolve(prefs::Theme chosen, Scheme desktop);

}  // namespace theme
