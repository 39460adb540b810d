// The credits and licences of this build: the main components and the methods the
// program's own code follows (tables here), every library the build loads with its
// version and licence, and their licence texts (listed from the package database
// when the program is built, then compiled in).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace credits {

// The window's state, kept for the whole run so the tab and search survive closing.
struct Credits {
  std::string search;
  enum class Tab : uint8_t { MainComponents, AllLibraries, LicenceTexts };
  Tab tab = Tab::MainComponents;
};
extern thread_local Credits STATE;

struct MainRow {
  const char* name;
  const char* url;
  const char* used_for;  // English; translated when shown
  const char* licence;   // shown as it stands
};
std::span<const MainRow> main_rows();

struct Method {
  const char* topic;   // English; translated when shown
  const char* source;  // shown as it stands
};
std::span<const Method> methods();

// One line per library: name, version, licence, project address, tab-separated.
std::string_view libraries();
// The whole licence text: title, introduction, main components, methods, each
// package's copyright file, then the common licences they cite.
const std::string& licence_text();
// The licence text's lines (a carriage return before a line feed dropped).
const std::vector<std::string_view>& licence_lines();

inline constexpr const char* SAVE_NAME = "Quillon — Third-Party Licences.txt";

// The lines of a text, split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines(std::string_view text);
// A line's fields at tab characters.
std::vector<std::string_view> fields(std::string_view line);
// Whether a library line is listed for a search already in lower case: four
// fields at least, and an empty search or one found in the lower-cased name or licence.
bool listed(std::span<const std::string_view> fields, std::string_view search_lower);
// The listed lines of the library table for a search as typed (not trimmed).
std::vector<std::vector<std::string_view>> filter(std::string_view table, std::string_view search);
// The number of lines of the library table, whatever the search.
size_t library_count();

// Writes the licence text to `path`, replacing a file there.
Status save(const std::string& path);

}  // namespace credits
