// English/French translation of visible texts.
// Lives with the sound core because core texts pass through it and the core
// links no GUI library.
#pragma once
#include <atomic>
#include <string>
#include <string_view>

namespace i18n {

enum class Lang : uint8_t { En = 0, Fr = 1 };
extern std::atomic<Lang> LANG;

// The text in the current language; a text missing from the table stays English.
std::string tr(std::string_view en);

}  // namespace i18n
