// Small text helpers shared by modules that read outside text (program output,
// file metadata). No GUI, no locale.
#pragma once
#include <string>
#include <string_view>

namespace text {

// ASCII white space at both ends (" \t\n\v\f\r") removed; Unicode spaces are kept.
std::string_view trim(std::string_view s);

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
