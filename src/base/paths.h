// File names as the program shows and proposes them. No file system access.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace paths {

// The last part of a path, invalid UTF-8 replaced; empty when the path ends in a
// separator, ".", ".." or is empty.
std::string file_name(const std::string& path);

// A whole path as the program shows it, invalid UTF-8 replaced (a name written
// by another system): text drawing would take a bad byte's neighbours with it.
std::string shown(std::string_view path);

// A name without its last extension, invalid UTF-8 replaced ("song.wav" → "song").
std::string stem(const std::string& name);

// Text after the last dot of the file name (not of a folder name); empty without one.
std::string extension(const std::string& path);

// Whether a path ends in ".wav" in any letter case.
bool is_wav(const std::string& path);

// Whether a file name ends in "." and one of `exts` in any letter case ("*" passes
// every name): what an open panel's filter shows.
bool has_extension(std::string_view file_name, const std::vector<std::string>& exts);

// A file name with '/', ':' and '\' made '-'.
std::string clean_file_name(std::string name);

}  // namespace paths
