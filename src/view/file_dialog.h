// The in-window file dialog and message box that answer panel requests when no
// desktop dialog program is available: a modal window over the whole interface.
#pragma once
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/panels.h"

namespace file_dialog {

struct Entry {
  std::string name;  // the name as stored on disk (any bytes)
  bool dir = false;
  uintmax_t size = 0;
  std::time_t modified = 0;
};

// A folder's entries for a panel of `kind`: folders first, then files, each group
// sorted by name ignoring letter case; files only when they pass `filter` (none:
// every file) and never for a folder panel; names starting with "." only when
// `hidden` is set. At most `cap` entries are read.
Result<std::vector<Entry>> list_folder(const std::filesystem::path& folder,
                                       platform::panels::Kind kind,
                                       const platform::panels::Filter* filter, bool hidden,
                                       size_t cap = 100000);

// Draws the dialog of the kit request pending in `panels`, if any, and hands the
// user's answer to it. Call once per frame inside the toolkit frame, after the
// window's own content, so it lies on top. Keys: Up/Down move in the list (Shift
// extends a many-file choice), Enter opens a folder or chooses, Backspace goes to
// the parent folder, Escape cancels.
void draw(platform::panels::Panels& panels);

}  // namespace file_dialog
