// Backup copies of files about to be written over, and the autosave folder.
#pragma once
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace actions {

namespace fs = std::filesystem;

struct FileEntry {
  fs::path path;
  uint64_t size = 0;
  fs::file_time_type mtime;
};

// Keeps a dated copy of `path` (when it exists) in its own folder under the
// backups folder, then prunes to `keep` copies per file and `max_mb` overall.
// Never fails: every file-system problem passes silently. The copy made, when
// one was; it is never pruned by the call that made it.
std::optional<fs::path> backup_copy(const fs::path& path, uint32_t keep, uint32_t max_mb);
// The folder's regular files, oldest first (stable for equal times).
std::vector<FileEntry> files_by_age(const fs::path& dir);
fs::path autosave_dir();
fs::path backups_dir();

// Keeps a dated copy of `path`, a file about to lose rate, resolution or
// channels, in the per-file folder's "Originals" folder: nothing the program
// does deletes it (the pruning of backup_copy counts and removes only the
// per-file folders' own files). The copy, or nothing when it could not be made.
std::optional<fs::path> keep_original(const fs::path& path);
// Where keep_original puts the copies of `path`.
fs::path originals_folder(const fs::path& path);

// The per-file folder: the file name plus a short hash of the full path, so
// same-named files in different folders keep their own copies.
fs::path backup_folder(const fs::path& path);
// "YYYY-MM-DD HH.MM.SS" in local time.
std::string time_stamp(std::time_t t);
// The clock backups are stamped with (tests replace it).
extern std::function<std::time_t()> CLOCK;

}  // namespace actions
