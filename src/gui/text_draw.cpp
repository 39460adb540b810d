/*
 * Turns logical text into the form that is painted, and puts that step in front of the toolkit's
 * own text calls. The linker sends AddText and CalcTextSizeA to the wrappers at the end, which
 * reorder right-to-left text, shape Indic and Thai text, note what the font lacks and then call
 * the real function. has_rtl() and needs_shaping() are cheap scans that let other text through
 * unchanged. word_levels() and visual_order() work on whole words instead: the levels from the
 * first feed the second.
 */
#include "gui/text_draw.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <fribidi.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "gui/fonts.h"

namespace gui::text {
namespace {

bool rtl_cp(unsigned c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
         c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// Controls that steer the algorithm or joining and show nothing themselves.
bool invisible_control(FriBidiChar c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) ||
         c == 0xFEFF;
}

// A file name or path ("گوینده.wav", "/home/علی/take 2") reads in the
// interface's direction, its extension and folders where a left-to-right file
// list puts them; any other line (a sentence) takes the direction of its first
// strong letter.
bool reads_as_path(const char* b, const char* e) {
  if (std::memchr(b, '/', size_t(e - b))) return true;
  // An edited mark after the name ("گوینده.wav •") leaves it a name.
  for (;;) {
    if (e > b && e[-1] == ' ')
      --e;
    else if (e - b >= 3 && std::memcmp(e - 3, "\xE2\x80\xA2", 3) == 0)
      e -= 3;
    else
      break;
  }
  // Up to nine letters or digits at the end must follow a dot that has something before it.
  // "take.wav" passes; ".wav" has nothing before the dot, and "Done." has nothing after it.
  const char* p = e;
  while (p > b && p > e - 9 && std::isalnum(static_cast<unsigned char>(p[-1]))) --p;
  return p < e && p - 1 > b && p[-1] == '.';
}

void visual_line(const char* b, const char* e, std::string& out) {
  const int n = int(e - b);
  if (n <= 0) return;
  std::vector<FriBidiChar> logical(size_t(n) + 1), shown(size_t(n) + 1);
  const FriBidiStrIndex len =
      fribidi_charset_to_unicode(FRIBIDI_CHAR_SET_UTF8, b, FriBidiStrIndex(n), logical.data());
  FriBidiParType dir = reads_as_path(b, e) ? FRIBIDI_PAR_LTR : FRIBIDI_PAR_ON;
  if (len <= 0 || !fribidi_log2vis(logical.data(), len, &dir, shown.data(), nullptr, nullptr, nullptr)) {
    out.append(b, e);
    return;
  }
  // The controls go only now, because reordering and joining needed them. The write position never
  // passes the read position, so the array can be packed in place.
  size_t kept = 0;
  for (FriBidiStrIndex i = 0; i < len; ++i)
    if (!invisible_control(shown[size_t(i)])) shown[kept++] = shown[size_t(i)];
  std::vector<char> utf8(kept * 4 + 1);
  const FriBidiStrIndex bytes =
      fribidi_unicode_to_charset(FRIBIDI_CHAR_SET_UTF8, shown.data(), FriBidiStrIndex(kept), utf8.data());
  out.append(utf8.data(), size_t(bytes));
}

}  // namespace

bool has_rtl(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    // Smaller lead bytes and all continuation bytes (0x80 to 0xBF) fall below this, so such text
    // is skipped a byte at a time without decoding.
    if (c < 0xD6) {  // below the lead byte of U+0580
      ++p;
      continue;
    }
    unsigned cp = 0;
    const int k = ImTextCharFromUtf8(&cp, p, end);
    if (k <= 0) break;
    if (rtl_cp(cp)) return true;
    p += k;
  }
  return false;
}

bool reads_right_to_left(std::string_view text) {
  if (!has_rtl(text)) return false;
  std::vector<FriBidiChar> u(text.size() + 1);
  const FriBidiStrIndex len =
      fribidi_charset_to_unicode(FRIBIDI_CHAR_SET_UTF8, text.data(), FriBidiStrIndex(text.size()), u.data());
  if (len <= 0) return false;
  std::vector<FriBidiCharType> types(size_t(len) + 1);
  fribidi_get_bidi_types(u.data(), len, types.data());
  return fribidi_get_par_direction(types.data(), len) == FRIBIDI_PAR_RTL;
}

std::vector<uint8_t> word_levels(std::span<const std::string_view> words, bool rtl) {
  const size_t n = words.size();
  // Word i sits at 2i and the gap before it at 2i-1, so three words give five levels. Items that
  // get no code point, and all of them if the library fails, keep this base level.
  std::vector<uint8_t> out(n ? 2 * n - 1 : 0, rtl ? 1 : 0);
  // Without right-to-left words, a left-to-right paragraph is level 0 throughout. A right-to-left
  // one needs the full run, since a Latin word in it gets level 2.
  if (n == 0 || (!rtl && std::none_of(words.begin(), words.end(), has_rtl))) return out;
  // The paragraph's code points, and which word or gap each belongs to.
  std::vector<FriBidiChar> u;
  std::vector<size_t> item;
  for (size_t i = 0; i < n; ++i) {
    if (i) {
      u.push_back(' ');
      item.push_back(2 * i - 1);
    }
    const std::string_view w = words[i];
    std::vector<FriBidiChar> cps(w.size() + 1);
    const FriBidiStrIndex k =
        fribidi_charset_to_unicode(FRIBIDI_CHAR_SET_UTF8, w.data(), FriBidiStrIndex(w.size()), cps.data());
    for (FriBidiStrIndex c = 0; c < k; ++c) {
      u.push_back(cps[size_t(c)]);
      item.push_back(2 * i);
    }
  }
  const auto len = FriBidiStrIndex(u.size());
  std::vector<FriBidiCharType> types(u.size());
  std::vector<FriBidiBracketType> brackets(u.size());
  std::vector<FriBidiLevel> levels(u.size());
  fribidi_get_bidi_types(u.data(), len, types.data());
  fribidi_get_bracket_types(u.data(), len, types.data(), brackets.data());
  FriBidiParType dir = rtl ? FRIBIDI_PAR_RTL : FRIBIDI_PAR_LTR;
  if (!fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), len, &dir, levels.data())) return out;
  // A word's first strong letter gives its level; lacking one, its first code point.
  std::vector<uint8_t> seen(out.size(), 0);  // 1: a code point seen, 2: a strong one
  // For a bracket followed by Arabic letters, the bracket sets the word's level at rank 1, the
  // first letter replaces it at rank 2, and the rest are skipped.
  for (size_t c = 0; c < u.size(); ++c) {
    const size_t at = item[c];
    const uint8_t rank = FRIBIDI_IS_LETTER(types[c]) ? 2 : 1;
    if (seen[at] >= rank) continue;
    out[at] = uint8_t(levels[c]);
    seen[at] = rank;
  }
  return out;
}

std::vector<size_t> visual_order(std::span<const uint8_t> levels) {
  std::vector<size_t> order(levels.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (levels.empty()) return order;
  const uint8_t top = *std::max_element(levels.begin(), levels.end());
  uint8_t low = *std::min_element(levels.begin(), levels.end());
  if (low % 2 == 0) ++low;
  // Levels {1, 2, 2, 1} start as 0 1 2 3; the pass for level 2 gives 0 2 1 3, and the one for
  // level 1 gives 3 1 2 0. When all levels are 0, low becomes 1 and nothing is reversed.
  for (int l = top; l >= low; --l)
    for (size_t s = 0; s < order.size();) {
      if (levels[order[s]] < l) {
        ++s;
        continue;
      }
      size_t e = s;
      while (e < order.size() && levels[order[e]] >= l) ++e;
      std::reverse(order.begin() + long(s), order.begin() + long(e));
      s = e;
    }
  return order;
}

// text must not point into buf, which is cleared before text is read. The result lives only as
// long as whichever of the two it views.
std::string_view visual(std::string_view text, std::string& buf) {
  if (!has_rtl(text)) return text;
  buf.clear();
  const char* p = text.data();
  const char* end = p + text.size();
  while (p <= end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    const char* line_end = nl ? nl : end;
    if (has_rtl({p, size_t(line_end - p)}))
      visual_line(p, line_end, buf);
    else
      buf.append(p, line_end);
    if (!nl) break;
    buf += '\n';
    p = nl + 1;
  }
  return buf;
}

}  // namespace gui::text

// ---------------------------------------------------------------- the toolkit's text calls

namespace {

// Lines change little from frame to frame: their shown forms are kept.
std::string_view shown_cached(std::string_view text) {
  if (!gui::text::has_rtl(text)) return text;
  thread_local std::unordered_map<std::string, std::string> cache;
  if (auto it = cache.find(std::string(text)); it != cache.end()) return it->second;
  // Clearing ends the life of every view handed out on this thread, so a caller must be done with
  // its result before asking for the next.
  if (cache.size() > 4096) cache.clear();
  std::string out;
  gui::text::visual(text, out);
  return cache.emplace(std::string(text), std::move(out)).first->second;
}

// The text with a line break wherever the toolkit would wrap it, so that each
// shown line holds the words that the logical line holds there.
std::string wrapped(const ImFont* font, float size, const char* b, const char* e, float wrap_width) {
  std::string out;
  const float scale = size / font->FontSize;
  const char* s = b;
  while (s < e) {
    const char* eol = font->CalcWordWrapPositionA(scale, s, e, wrap_width);
    if (eol == s) ++eol;  // a word wider than the line still moves on
    const char* nl = static_cast<const char*>(std::memchr(s, '\n', size_t(eol - s)));
    if (nl) eol = nl;
    out.append(s, eol);
    s = eol;
    if (s >= e) break;
    // Blanks at the break are dropped, and one line break after them, so a line that ended at its
    // own break does not get two.
    out += '\n';
    while (s < e && (*s == ' ' || *s == '\t')) ++s;
    if (s < e && *s == '\n') ++s;
  }
  return out;
}

// Devanagari to Telugu (U+0900-0C7F) and Thai (U+0E00-0E7F): a byte scan, as
// for the right-to-left check.
bool needs_shaping(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, 0xE0, size_t(end - p)))) && end - p >= 2) {
    // U+0900 is E0 A4 80 and U+0C7F is E0 B1 BF; Thai runs from E0 B8 80 to E0 B9 BF. The second
    // byte therefore decides.
    const auto c = static_cast<unsigned char>(p[1]);
    if ((c >= 0xA4 && c <= 0xB1) || c == 0xB8 || c == 0xB9) return true;
    ++p;
  }
  return false;
}

// Text under edit is painted in its logical order, so that it lines up with the buffer offsets the
// caret and selection use. The state keeps its ID after the field is left, hence the check against
// the active item.
bool editing(const char* text) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g || !g->InputTextState.ID || g->InputTextState.ID != g->ActiveId) return false;
  const ImVector<char>& a = g->InputTextState.TextA;
  return a.Data && text >= a.Data && text < a.Data + a.Size;
}

}  // namespace

// Mangled names of the toolkit's functions under the Itanium C++ ABI. They encode the parameter
// types, so a toolkit version that changes a signature needs new names here and matching
// declarations below.
#define ADD_TEXT _ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4
#define ADD_TEXT_SHORT _ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_
#define CALC_SIZE _ZNK6ImFont13CalcTextSizeAEfffPKcS1_PS1_
#define CAT(a, b) a##b
#define REAL(f) CAT(__real_, f)
#define WRAP(f) CAT(__wrap_, f)

extern "C" {
void REAL(ADD_TEXT)(ImDrawList* self, const ImFont* font, float size, const ImVec2& pos, ImU32 col,
                    const char* b, const char* e, float wrap_width, const ImVec4* clip);
ImVec2 REAL(CALC_SIZE)(const ImFont* self, float size, float max_width, float wrap_width, const char* b,
                       const char* e, const char** remaining);

void WRAP(ADD_TEXT)(ImDrawList* self, const ImFont* font, float size, const ImVec2& pos, ImU32 col,
                    const char* b, const char* e, float wrap_width, const ImVec4* clip) {
  if (!e) e = b + std::strlen(b);
  const ImFont* f = font ? font : self->_Data->Font;
  const float sz = size > 0 ? size : self->_Data->FontSize;
  std::string_view text(b, size_t(e - b));
  std::string lines;
  if (f && !editing(b) && gui::text::has_rtl(text)) {
    if (wrap_width > 0) {
      // Breaking comes before reordering: if reversed first, a long sentence would show its end on
      // the top line. The width then becomes 0 so that the toolkit does not wrap again.
      lines = wrapped(f, sz, b, e, wrap_width);
      text = lines;
      wrap_width = 0;
    }
    text = shown_cached(text);
  }
  std::string shaped;
  // editing() gets b, the caller's pointer, because text may by now view lines or the cache.
  if (f && needs_shaping(text) && !editing(b) && gui::fonts::shape(f, text, shaped)) text = shaped;
  if (f) gui::fonts::note_missing(f, text);
  REAL(ADD_TEXT)(self, font, size, pos, col, text.data(), text.data() + text.size(), wrap_width, clip);
}

void WRAP(ADD_TEXT_SHORT)(ImDrawList* self, const ImVec2& pos, ImU32 col, const char* b, const char* e) {
  // The toolkit's short form calls the long one inside its own object file, where the linker does
  // not redirect it, so it needs a wrapper of its own.
  WRAP(ADD_TEXT)(self, nullptr, 0.0f, pos, col, b, e, 0.0f, nullptr);
}

ImVec2 WRAP(CALC_SIZE)(const ImFont* self, float size, float max_width, float wrap_width, const char* b,
                       const char* e, const char** remaining) {
  if (!e) e = b + std::strlen(b);
  std::string_view text(b, size_t(e - b));
  // A caller that reads back where measuring stopped gets the text it gave; a
  // wrapped text is broken where its logical words fall, as it is drawn.
  if (!remaining && wrap_width <= 0 && gui::text::has_rtl(text)) text = shown_cached(text);
  std::string shaped;
  // Measured in the same shaped form that is painted, so the widths agree. With remaining set, the
  // stop position must point into the caller's text, so that text is left alone.
  if (!remaining && needs_shaping(text) && gui::fonts::shape(self, text, shaped)) text = shaped;
  gui::fonts::note_missing(self, text);
  return REAL(CALC_SIZE)(self, size, max_width, wrap_width, text.data(), text.data() + text.size(), remaining);
}
}
