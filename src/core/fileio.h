// Opening files the program reads: regular files only, never blocking on a
// FIFO or a device, and whole-file reads capped so hostile input cannot
// exhaust memory.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/cfile.h"
#include "core/result.h"

namespace fileio {

// Opens `path` read-only. A FIFO, device, socket or folder gives
// "Not a regular file: {path}" without blocking; other failures give the
// system's message. The returned descriptor is blocking again.
Result<int> open_regular(const std::string& path);

// The same as a stdio stream ("rb").
Result<cfile::Ptr> fopen_regular(const std::string& path);

// True when `path` names a regular file (after links); false for anything else
// or when it cannot be looked at.
bool is_regular(const std::string& path);

// Opens `path` like open_regular; a file that cannot be opened gives
// "{what}: {system text}", a special file "Not a regular file: {path}".
Result<int> open_regular_or(const std::string& path, const char* what);

// Length of an open file in bytes; 0 when it cannot be taken.
std::uint64_t size_of(int fd);

// Reads a whole regular file of at most `max_bytes`; a larger file is the error
// "The file is too large ({path})", translated piece by piece.
Result<std::string> read_capped(const std::string& path, std::uint64_t max_bytes);

}  // namespace fileio
