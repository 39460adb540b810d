// The interface fonts: DejaVu Sans, its bold and oblique faces and DejaVu Sans
// Mono found through fontconfig, baked with FreeType at every text size the interface uses.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

#include "platform/result.h"

namespace gui::fonts {

enum class Family : uint8_t { Sans, Mono, Bold, Italic };

// The baked sizes in points; the first Sans size is the default body text.
std::span<const float> sizes(Family f);
inline constexpr float BODY = 12.5f;

// Glyph ranges: Latin-1 and Latin Extended-A (French), general punctuation, the
// euro sign, arrows, the minus and comparison signs, the keyboard symbols, the
// geometric shapes, the hot beverage and gear signs and the check marks.
const ImWchar* glyph_ranges();

// Whether the family's own face was found (an oblique or italic one for Italic);
// without it the family's sizes are drawn from the regular face.
bool has_face(Family f);

// The font file fontconfig picks for a family name; none when it finds nothing.
std::optional<std::string> find_file(const char* family);

// Clears the atlas and adds every size of both families at `pixels_per_point`
// pixels per point, then builds it. Text drawn with these fonts must be scaled
// back by io.FontGlobalScale = 1 / pixels_per_point (see install). A family
// whose file cannot be found falls back to the toolkit's built-in font and is
// named in the error, but the atlas is still usable. The sizes are baked on
// `threads` threads at once (0: a few, by the machine) into one alpha texture.
// With `first_sizes` a new atlas gets only the sizes the main window's first
// frame draws; the others hold a space until update() bakes them, the same
// glyphs a whole build makes (wants_update() is true until then).
// Must not run while another thread uses the toolkit.
Status build(ImFontAtlas& atlas, float pixels_per_point, int threads = 0, bool first_sizes = false);

// build() on the current context's atlas, and sets its global font scale and
// default font.
Status install(float pixels_per_point);
// The same for an atlas that build() has already filled at `pixels_per_point`.
void adopt(float pixels_per_point);

// The baked font nearest to `size_pt` in the current context's atlas (nullptr
// when install has not run for it). Draw it at `size_pt`: the toolkit scales.
ImFont* get(float size_pt, Family f = Family::Sans);
// Whether get() gave a size not baked yet since the last call: the frame that
// drew with it must not be shown.
bool drew_unbaked();

// Glyphs beyond the baked ranges (other scripts) are added as text needs them:
// every text the toolkit draws or measures is noted with its font (see
// text_draw.h), and between frames update() bakes the atlas again with the code
// points met that some installed face has, each in the sizes that met it. The
// texture must then be uploaded again. Code points that no face has are
// remembered and never asked for again.
void note_missing(const ImFont* font, std::string_view text);
bool wants_update(const ImFontAtlas& atlas);
// False when nothing was added (the atlas is unchanged). Same rules as build().
bool update(ImFontAtlas& atlas, float pixels_per_point);

// Devanagari, Bengali, Tamil, Telugu and Thai runs of `text`, shaped with
// HarfBuzz for `font`: `out` is the text with each run's glyphs as private-use
// code points of the font, in drawing order. False (draw the text as it is) when
// the text has no such run or some of its glyphs are not baked yet; they are
// then baked by the next update().
bool shape(const ImFont* font, std::string_view text, std::string& out);

// Text size in points of `text` drawn at `size_pt`.
ImVec2 measure(std::string_view text, float size_pt, Family f = Family::Sans);

}  // namespace gui::fonts
