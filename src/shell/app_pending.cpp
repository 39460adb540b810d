// Temporary: removed when the issue that defines these lands.
#include <algorithm>

#include "multitrack/multitrack.h"

namespace multitrack {

void Project::snapshot_as(std::string label) {
  undo_stack.push_back(Snapshot{std::move(label), tracks});
  if (undo_stack.size() > 500) undo_stack.erase(undo_stack.begin());
  redo_stack.clear();
  ++revision;
}

void Project::undo() {
  if (undo_stack.empty()) return;
  redo_stack.push_back(Snapshot{undo_stack.back().label, tracks});
  tracks = std::move(undo_stack.back().tracks);
  undo_stack.pop_back();
  mix_changed = true;
  ++revision;
}

void Project::redo() {
  if (redo_stack.empty()) return;
  undo_stack.push_back(Snapshot{redo_stack.back().label, tracks});
  tracks = std::move(redo_stack.back().tracks);
  redo_stack.pop_back();
  mix_changed = true;
  ++revision;
}

void Project::delete_selected() {
  if (!current_clip) return;
  auto at = find(*current_clip);
  if (!at) return;
  snapshot_as("Delete Clip");
  tracks[at->first].clips.erase(tracks[at->first].clips.begin() + std::ptrdiff_t(at->second));
  current_clip.reset();
  mix_changed = true;
}

void Project::zoom(double factor, float anchor) {
  const double old = frames_per_px;
  frames_per_px = std::clamp(old * factor, 1.0, 2.0 * rate);
  scroll = std::max(scroll + old * anchor - frames_per_px * anchor, 0.0);
}

}  // namespace multitrack
