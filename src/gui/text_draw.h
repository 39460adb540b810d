// Text as the toolkit paints and measures it. The toolkit's text calls are routed
// through wrappers here at link time (see CMakeLists), so every label, title, menu
// item and field shows right-to-left runs in visual order with Arabic letters
// joined, and the code points the font atlas lacks are noted for its next update.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gui::text {

// True when `text` holds a right-to-left letter or a bidirectional control.
bool has_rtl(std::string_view text);

// True when `text`'s first strong letter reads right to left (Arabic, Hebrew): a
// sentence that starts at the right edge.
bool reads_right_to_left(std::string_view text);

// The bidirectional embedding levels of a paragraph of `words` joined by single
// spaces, read right to left when `rtl`: 2n-1 levels, of word 0, of the gap after
// it, of word 1, and so on. A word takes the level of its first strong letter (a
// number, a neutral word, the level its surroundings give it). Even levels read
// left to right, odd ones right to left.
std::vector<uint8_t> word_levels(std::span<const std::string_view> words, bool rtl);

// The order in which items of `levels` (one line, in reading order) are shown from
// left to right: runs reversed from the highest level down to the lowest odd one.
std::vector<size_t> visual_order(std::span<const uint8_t> levels);

// `text` as it is shown: each line reordered by the Unicode bidirectional
// algorithm (paragraph direction from its first strong letter), Arabic letters
// in their joined forms, and the bidirectional controls left out. `text` itself
// when it has nothing right-to-left; otherwise the result is built in `buf`.
std::string_view visual(std::string_view text, std::string& buf);

}  // namespace gui::text
