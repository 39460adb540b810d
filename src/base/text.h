// Small text helpers: white space, letter case, UTF-8 repair. No GUI, no locale.
#pragma once
#include <string>
#include <string_view>

namespace text {

// One of the ASCII white space bytes " \t\n\v\f\r".
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ASCII white space at both ends (" \t\n\v\f\r") removed; Unicode spaces are kept.
std::string_view trim(std::string_view s);

// Every Unicode White_Space character at both ends removed (ASCII ones, no-break
// and ideographic spaces, line and paragraph separators); a byte that is not valid
// UTF-8 ends the run.
std::string_view trim_unicode(std::string_view s);

// ASCII letters in lower case, every other byte as it is.
std::string lower(std::string_view s);

// How much of an invalid UTF-8 sequence one U+FFFD stands for.
enum class Lossy {
  // Each byte that does not start a valid sequence becomes one U+FFFD.
  PerByte,
  // A bad lead byte and the continuation bytes it claims (up to its length) become one U+FFFD.
  PerSequence,
};

// The text with every invalid UTF-8 sequence (bad lead or continuation bytes, truncated,
// overlong, surrogate, past U+10FFFF) replaced by U+FFFD.
std::string utf8_lossy(std::string_view in, Lossy mode);

// The largest start of `s` of at most `max_bytes` that does not end inside a UTF-8
// sequence.
std::string_view utf8_prefix(std::string_view s, size_t max_bytes);

}  // namespace text
