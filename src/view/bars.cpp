/*
 * Decides the order, wording, enabled state and lit state of each bar button, toolbar button and
 * file menu entry. The two bar functions share one split: `editor` is the multitrack flag turned
 * round, and it picks both what a button needs and which words it shows. Lists are returned by
 * value and nothing is remembered between calls, so a changed state shows once the caller asks
 * again. Rows are filled by position, so the field order of Button, ToolButton and MenuEntry
 * matters: a flag inserted among them would shift the meaning of the rows here.
 */
#include "view/bars.h"

#include <fmt/format.h>

#include "core/editor.h"
#include "base/i18n.h"
#include "multitrack/multitrack.h"
#include "shell/prefs.h"

namespace bars {

namespace {

using I = icons::Icon;
using A = prefs::Action;

// Copies the translation into a string of its own, as the tips and labels own their text.
std::string plain(std::string_view en) { return std::string(i18n::tr(en)); }

}  // namespace

// The flags after the tip are selected, enabled and separator, in that order. A short row takes
// the defaults, so Record can light up but is never disabled, and Stop spells out `false, true`
// only to reach its separator.
std::vector<Button> top_buttons(const Facts& f) {
  const bool editor = !f.multitrack;
  return {
      {Cmd::Sidebar, I::Sidebar, 32, plain("Show / hide the sidebar")},
      {Cmd::Record, I::Record, 36, prefs::tip("Record", A::Record), f.recording},
      {Cmd::PlayPause, f.playing ? I::Pause : I::Play, 36, prefs::tip("Play / Pause", A::Play), f.playing},
      {Cmd::Stop, I::Stop, 36, plain("Stop"), false, true, true},
      {Cmd::GoStart, I::GoStart, 36, prefs::tip("Go to start", A::Start), false, true, true},
      {Cmd::GoEnd, I::GoEnd, 36, prefs::tip("Go to end", A::End), false, true, true},
      {Cmd::Stats, I::Stats, 30, plain("Statistics"), false, editor && f.has_docs, true},
      {Cmd::Loop, I::Loop, 34, plain("Loop playback (the selection, or the whole file)"), f.looping},
      {Cmd::Spectral, I::Spectral, 32, plain("Spectral view"), f.view_mode != 0, editor, true},
  };
}

std::vector<Button> edit_buttons(const Facts& f) {
  const bool editor = !f.multitrack;
  // Combined with `editor`, so a selection left in the document cannot enable Cut, Copy, Trim or
  // Zoom to selection while the multitrack shows.
  const bool sel = editor && f.has_selection;
  // The fades and normalize act on the document in the editor, on the clip in the multitrack.
  const bool target = editor ? f.has_docs : f.has_clip;
  // Only the words are translated; the level follows them with one decimal, so -3 in the editor
  // reads "Normalize to -3.0 dB" in English.
  const std::string norm =
      fmt::format("{} {:.1f} dB", i18n::tr(editor ? "Normalize to" : "Normalize the selected clip to"), f.normalize_db);
  return {
      {Cmd::Undo, I::Undo, 26, prefs::tip("Undo", A::Undo)},
      {Cmd::Redo, I::Redo, 26, prefs::tip("Redo", A::Redo)},
      {Cmd::Cut, I::Cut, 26, prefs::tip("Cut", A::Cut), false, sel},
      {Cmd::Copy, I::Copy, 26, prefs::tip("Copy", A::Copy), false, sel},
      {Cmd::Paste, I::Paste, 26, prefs::tip("Paste", A::Paste), false, f.clipboard},
      {Cmd::Delete, I::Delete, 26, prefs::tip("Delete selection", A::Delete), false, editor ? sel : f.has_clip},
      {Cmd::Trim, I::Trim, 26, prefs::tip("Trim to selection", A::Trim), false, sel},
      {Cmd::FadeIn, I::FadeIn, 26,
       editor ? plain("Fade In") : prefs::tip("Fade in the selected clip up to the playhead", A::ClipFadeIn), false,
       target, true},
      {Cmd::FadeOut, I::FadeOut, 26,
       editor ? plain("Fade Out") : prefs::tip("Fade out the selected clip from the playhead", A::ClipFadeOut),
       false, target},
      {Cmd::Normalize, I::Normalize, 26, norm, false, target},
      {Cmd::Reverse, I::Reverse, 26, plain("Reverse"), false, editor && f.has_docs},
      {Cmd::ZoomIn, I::ZoomIn, 26, prefs::tip("Zoom in", A::ZoomIn), false, true, true},
      {Cmd::ZoomOut, I::ZoomOut, 26, prefs::tip("Zoom out", A::ZoomOut)},
      {Cmd::ZoomSel, I::ZoomSel, 26, plain("Zoom to selection"), false, sel},
      {Cmd::ZoomFit, I::ZoomFit, 26, plain("Zoom to fit")},
  };
}

std::vector<ToolButton> toolbar_buttons(const multitrack::Project& p, bool keyframe_mode) {
  // The optional is tested before it is read, and the project must still find that clip: an id
  // that finds nothing leaves Duplicate, Delete Clip and Edit Clip disabled.
  const bool clip = p.current_clip && p.find(*p.current_clip);
  const std::string keys =
      i18n::labelled(prefs::tip("Volume keyframes", A::Envelope),
                     i18n::tr("Alt+click a clip to add a point (or turn this on and click), drag points to move them, "
                              "select one and press ⌫ to delete it"));
  return {
      {ToolCmd::AddTrack, plain("+ Track"), ""},
      {ToolCmd::DeleteTrack, plain("− Track"), prefs::tip("Delete the selected track", A::DeleteTrack),
       !p.tracks.empty()},
      {ToolCmd::Keyframes, plain("Keyframes"), keys, true, keyframe_mode},
      {ToolCmd::SaveSession, plain("Save Session…"), plain("Save as an Adobe Audition .sesx session")},
      {ToolCmd::Import, plain("Import…"), ""},
      {ToolCmd::Split, plain("Split"), prefs::tip("Split the clip at the playhead", A::Split), true, false, true},
      {ToolCmd::Duplicate, plain("Duplicate"), "", clip},
      {ToolCmd::DeleteClip, plain("Delete Clip"), "", clip},
      {ToolCmd::EditClip, plain("Edit Clip"), plain("Open the clip in the editor"), clip},
      {ToolCmd::ExportMix, plain("Export Mix…"), "", true, false, true},
      {ToolCmd::ExportTracks, plain("Export Tracks…"), plain("One file per track (T1, T2, T3…)")},
      {ToolCmd::MixToEditor, plain("Mix → Editor"), ""},
  };
}

// The code identifies an entry, not its place: Duplicate is 8 yet comes after 11. Codes 0 to 14
// are taken, so a new entry needs another.
std::vector<MenuEntry> file_menu(const editor::Doc& d) {
  const size_t chans = d.buf.chans.size();
  // A document without channels counts as not several, so it offers stereo but not mono.
  const bool several = chans > 1;
  // The count is checked first because an empty document has no chans[0] to look at.
  const bool sound = chans > 0 && !d.buf.chans[0].empty();
  std::vector<MenuEntry> m = {
      {"Convert To Mono", 0, several},
      {"Convert To Stereo", 1, !several},
      {"Split Stereo to Mono Files", 2, several},
      {"Change Audio Format…", 3},
      {"Export…", 4, sound, true},
      {"Rename…", 5},
      {"Show in File Manager", 6, d.path.has_value()},
      {"Audio Properties…", 7},
      {"Transcribe to Text…", 9, sound, true},
      {"Separate Sources (Demucs)…", 10, sound},
      {"Detect Beats…", 11, sound},
  };
  // Left out rather than greyed, so Duplicate sits at index 11 without beats and 12 with them.
  if (!d.beats.empty()) m.push_back({"Remove Beat Markers", 12});
  m.push_back({"Duplicate", 8, true, true});
  m.push_back({"Add to Multitrack", 13, sound});
  m.push_back({"Close", 14});
  return m;
}

}  // namespace bars
