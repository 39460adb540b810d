// English/French translation of visible texts.
// Lies low, without any GUI library, because file and sound messages pass
// through it too.
#pragma once
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace i18n {

enum class Lang : uint8_t { En = 0, Fr = 1 };
// Written on the UI thread (start-up, preferences); read by tr and the manual.
extern std::atomic<Lang> LANG;

struct Pair {
  std::string_view en, fr;
};

// The built-in table in its fixed order; every text is a static, NUL-terminated literal.
std::span<const Pair> table();

// The text in the current language: the French text of the table when French is chosen
// and the table holds `en` exactly, otherwise `en` itself. The result borrows either a
// static table text or the argument, so it is NUL-terminated whenever `en` is.
std::string_view tr(std::string_view en);
// Same, for toolkit calls that take C strings.
const char* tr(const char* en);
// "name: value" composed in the language: French puts a no-break space before the colon.
inline const char* colon() { return LANG.load() == Lang::Fr ? "\u00a0: " : ": "; }
// "name: value" with that colon.
inline std::string labelled(std::string_view name, std::string_view value) {
  std::string s(name);
  s += colon();
  s += value;
  return s;
}

// Whether the French lookup map has been built (it never is while English is chosen).
bool french_map_built();

}  // namespace i18n
