// Opening files the program reads: regular files only, never blocking on a
// FIFO or a device, and whole-file reads capped so hostile input cannot
// exhaust memory. Writing files: always through a temporary file and a rename,
// so a crash or a full disk never leaves half a file where a good one was.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cfile.h"
#include "platform/files.h"
#include "platform/result.h"

namespace fileio {

// The system's text for an errno value.
std::string sys_error(int e);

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

// A second descriptor of the file `fd` has open, placed at its start, for a
// reader that reads on from where the descriptor stands and closes it when done.
// The two share their position.
Result<int> rewound_copy(int fd);

// Reads a whole regular file of at most `max_bytes`; a larger file is the error
// "The file is too large ({path})", translated piece by piece.
Result<std::string> read_capped(const std::string& path, std::uint64_t max_bytes);

// ---- writing ------------------------------------------------------------------

// Buffered writes to a fresh temporary file in the target's folder, which
// replaces the target only on commit(). A symbolic link is written through to
// the file it names and stays a link; a replaced file keeps its permissions.
// Temporary files left by earlier writers of the same target whose process is
// gone are removed on open(). Destroyed uncommitted, the temporary file goes.
//
// When no file can be made in the folder (a read-only folder) but the target
// itself is writable, the original is copied into the program's cache folder,
// the target is written in place, and the copy is removed after commit() or
// put back when the write fails.
// What a writer may do besides the temporary file and the rename.
struct ReplaceOptions {
  // A link is written through to the file it names; else the new file replaces the link.
  bool follow_links = true;
  // A read-only folder falls back to writing the target in place; else it is an error.
  bool in_place = true;
};

class ReplaceFile {
 public:
  explicit ReplaceFile(std::string target, ReplaceOptions opt = {});
  ~ReplaceFile();
  ReplaceFile(const ReplaceFile&) = delete;
  ReplaceFile& operator=(const ReplaceFile&) = delete;

  Status open();
  Status write(const void* data, size_t n);
  // Overwrites `n` bytes already written at `offset` (a header completed at the end).
  Status write_at(uint64_t offset, const void* data, size_t n);
  // Flushes, syncs and closes the temporary file: complete, but not in place yet.
  Status finish();
  // Flushes, syncs and renames over the target.
  Status commit();
  // Commits several files as one: every file is finished first, then each
  // target is replaced in turn while the file it replaced is kept aside; when a
  // rename fails, the targets already replaced get their earlier files back (or
  // go, when there was none) and every temporary file is removed.
  static Status commit_all(const std::vector<ReplaceFile*>& files);
  // The file that is replaced (after links).
  const std::string& target() const { return target_; }

 private:
  Status flush();
  Status put(const uint8_t* p, size_t n);
  Status kick_failed();
  Status open_in_place(int create_errno);
  void restore();
  void drop_saved();
  Status rename_into_place();
  ReplaceOptions opt_;
  std::string target_, tmp_, saved_;
  int fd_ = -1;
  std::vector<uint8_t> buf_;
  // Bytes written, those whose write-back was started and those waited for.
  std::uint64_t written_ = 0, kicked_ = 0, waited_ = 0;
  bool kick_ = true;
  bool committed_ = false;
  bool finished_ = false;
};

// Test seams: when set, a write to (or the rename onto) a target for which the
// function returns an errno value other than 0 fails with that error.
extern std::function<int(const std::string& target)> WRITE_FAULT;
extern std::function<int(const std::string& target)> RENAME_FAULT;
// Called before each step of commit_all ("keep" the earlier file, "rename" the
// new one into place, "settle" once all are in place), for a test to stop there.
extern std::function<void(std::string_view step, const std::string& target)> COMMIT_STEP;

// Removes the temporary files of writes that were cut short (a kill, a crash)
// before `started` (seconds since the epoch: when this program started), in every
// folder a writer of ours made one in. Files of writers still running stay.
void remove_stale_parts(int64_t started);

// Copies of files written in place (the fallback of a read-only folder) whose
// writer was cut short: each is put back over its file, or, when that fails,
// left where it is. One line per copy for the user (translated): what was put
// back, or where the earlier content is kept.
std::vector<std::string> recover_in_place();

// The whole file at once, through a ReplaceFile.
Status write_file(const std::string& path, std::string_view bytes);
// Copies a regular file, through a ReplaceFile at `to`. With `reports`, the
// copy reports its progress (progress::report) and stops when asked.
Status copy_file(const std::string& from, const std::string& to, bool reports = false);

// Whether two paths name one file: the same device and inode after links
// (hard links and other spellings included), or, when either cannot be looked
// at, the same absolute path once "." and ".." and links of its folders are resolved.
bool same_file(const std::string& a, const std::string& b);

// The file a chain of symbolic links ends at (the path itself when it is no
// link); a dangling link gives the path it names.
std::string resolve_links(const std::string& path);

// An exclusive lock on "<path>.lock", for a file that several running copies
// of the program read, change and write back: without it one's change is lost.
// Waits at most `wait_ms` for another holder; `held` false when it did not get
// the lock (the caller goes on unlocked: a lost line beats a hang).
struct FileLock {
  platform::files::Fd fd;
  bool held = false;
};
FileLock lock_beside(const std::string& path, int wait_ms = 2000);

}  // namespace fileio
