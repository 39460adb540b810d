// Text as the toolkit paints and measures it. The toolkit's text calls are routed
// through wrappers here at link time (see CMakeLists), so every label, title, menu
// item and field shows right-to-left runs in visual order with Arabic letters
// joined, and the code points the font atlas lacks are noted for its next update.
#pragma once
#include <string>
#include <string_view>

namespace platform::text {

// True when `text` holds a right-to-left letter or a bidirectional control.
bool has_rtl(std::string_view text);

// True when `text`'s first strong letter reads right to left (Arabic, Hebrew): a
// sentence that starts at the right edge.
bool reads_right_to_left(std::string_view text);

// `text` as it is shown: each line reordered by the Unicode bidirectional
// algorithm (paragraph direction from its first strong letter), Arabic letters
// in their joined forms, and the bidirectional controls left out. `text` itself
// when it has nothing right-to-left; otherwise the result is built in `buf`.
std::string_view visual(std::string_view text, std::string& buf);

}  // namespace platform::text
