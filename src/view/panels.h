// Small pieces of the side bar: a document's format text, the channel-count word,
// the hint shown while no file is open, and the header buttons' requests.
#pragma once
#include <cstddef>
#include <string>

namespace editor {
struct Doc;

// "Mono", "Stereo", else "{} channels".
std::string chan_name(size_t channels);

}  // namespace editor

namespace panels {

// The file's kind from its extension, or for a document without a file (or without
// an extension) "Not saved · {rate} kHz · {bits}-bit".
std::string format_label(const editor::Doc& d);

// The empty file list's picture and texts, in an area of the available width and at
// least 300 points high.
void drop_hint();

}  // namespace panels

namespace multitrack {
struct Project;
}

namespace panels {

// The selection box's numbers: start and end in seconds (both the cursor without a
// selection) and the sound's duration.
struct SelTimes {
  double start = 0, end = 0, total = 0;
};
SelTimes sel_times(const editor::Doc& d);
// Writes edited times back: frames cut to whole frames, the end at most the length;
// a selection only when it is not empty; the cursor at the start.
void set_sel_times(editor::Doc& d, double start, double end);

// The clip box's editable values. Master and the clip's start and gain are session
// edits: `new_step` records an undo step before the change (the first change of a
// gesture); every change moves the revision. False when nothing changed.
enum class ClipField : uint8_t { Playhead, Master, ClipStart, ClipGain };
bool clip_edit(multitrack::Project& p, ClipField field, double value, bool new_step);

}  // namespace panels
