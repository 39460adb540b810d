/*
 * Trims, lowercases, repairs and cuts text byte by byte. The trims and utf8_prefix return views
 * into their argument, which must outlive the result; lower and utf8_lossy build new strings. Only
 * utf8_lossy judges whether sequences are valid, through valid_len.
 */
#include "base/text.h"

#include <cstdint>

namespace text {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  size_t a = s.find_first_not_of(ws);
  // With white space alone there is no first index, and substr would throw on npos.
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

namespace {

// UTF-8 encodings of the non-ASCII White_Space characters.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
    "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
    "\u202F", "\u205F", "\u3000",
};

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  // Goes round until a pass removes nothing, so ASCII and wide spaces may alternate.
  for (bool more = true; more && !s.empty();) {
    more = false;
    if (is_space(s.front())) {
      s.remove_prefix(1);
      more = true;
      continue;
    }
    for (auto w : kWideSpaces)
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        more = true;
        break;
      }
  }
  for (bool more = true; more && !s.empty();) {
    more = false;
    if (is_space(s.back())) {
      s.remove_suffix(1);
      more = true;
      continue;
    }
    // Each encoding begins with a lead byte, so a match here is never the tail of a longer valid
    // character.
    for (auto w : kWideSpaces)
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        more = true;
        break;
      }
  }
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte characters lie outside A to Z, so UTF-8 stays intact and the length is
  // unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

namespace {

// The length of the valid sequence starting at p[i], or 0.
size_t valid_len(std::string_view p, size_t i) {
  const size_t n = p.size();
  const uint8_t c = uint8_t(p[i]);
  const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > n) return 0;
  // The lead byte's payload bits come first, then six from each continuation byte: C3 A9 gives 3,
  // then 3 << 6 | 0x29 = 0xE9.
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; k++) {
    const uint8_t b = uint8_t(p[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid too.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    return 0;
  return len;
}

}  // namespace

std::string utf8_lossy(std::string_view in, Lossy mode) {
  std::string out;
  out.reserve(in.size());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    if (size_t len = valid_len(in, i)) {
      out.append(in, i, len);
      i += len;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // One byte is always consumed, so the loop ends. For E2 82 followed by "A", PerSequence writes
    // one mark and PerByte two; "A" is kept in both.
    const uint8_t c = uint8_t(in[i++]);
    if (mode == Lossy::PerSequence) {
      // The continuation bytes the lead byte claims go with it.
      size_t claimed = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 0;
      while (claimed > 0 && i < n && (uint8_t(in[i]) & 0xC0) == 0x80) i++, claimed--;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[cut] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. "é" with a limit of 1 gives an empty view.
  size_t cut = max_bytes;
  while (cut > 0 && (uint8_t(s[cut]) & 0xC0) == 0x80) cut--;
  return s.substr(0, cut);
}

}  // namespace text
