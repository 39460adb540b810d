// The View, Controls, Multitrack and Help menus.
#include <imgui.h>

#include "base/i18n.h"
#include "app/menus/menus.h"
#include "app/app.h"
#include "shell/shortcuts.h"
#include "view/editor_view.h"

namespace menus {

using A = prefs::Action;

namespace {

// The label says what a click will do, not the present state: with the sidebar shown the row reads
// "Hide Sidebar". The command is the same both ways.
Item toggle(bool on, std::string_view hide, std::string_view show, Cmd cmd) {
  return button(on ? hide : show, true, cmd);
}

// Starts from an ordinary button row and overwrites its kind, so check and radio rows share the
// button's label and command handling.
Item choice(Kind k, std::string_view en, bool checked, Cmd cmd) {
  Item it = button(en, true, cmd);
  it.kind = k;
  it.checked = checked;
  return it;
}

}  // namespace

Menu view(const QuillonApp& a) {
  Menu m{std::string(i18n::tr("View")), true, 0, {}};
  auto& v = m.items;
  // The two lists run parallel, and their index is both the command's argument and the value
  // compared with layout.view_mode: Spectral must stay at 1 and the combined view at 2.
  const char* modes[] = {"Waveform View", "Spectral View", "Waveform & Spectral View"};
  const shortcuts::Fixed keys[] = {shortcuts::Fixed::Waveform, shortcuts::Fixed::Spectral, shortcuts::Fixed::Both};
  for (int i = 0; i < 3; ++i) {
    v.push_back(button("", true, Cmd::ViewMode, i, fixed_text(shortcuts::fixed_shortcut(keys[i]))));
    // marked() makes the label from the name and whether this mode is the current one, so the row
    // above is created with an empty label.
    v.back().label = marked(modes[i], a.layout.view_mode == i);
  }
  v.push_back(separator());
  // Put together by hand: the button supplies the label, Cmd::None leaves the parent row without
  // an action of its own, and changing the kind makes it a submenu for the rows attached next.
  Item zoom = button("Zoom", true, Cmd::None);
  zoom.kind = Kind::Submenu;
  zoom.items = {
      bound("Zoom In", A::ZoomIn, true, Cmd::ZoomIn),
      bound("Zoom Out", A::ZoomOut, true, Cmd::ZoomOut),
      button("Zoom to Selection", editor_mode(a) && has_selection(a), Cmd::ZoomToSelection),
      button("Zoom to Fit", true, Cmd::ZoomToFit),
  };
  v.push_back(std::move(zoom));
  v.push_back(separator());
  v.push_back(toggle(editor::SHOW_IDS, "Hide Channels Id", "Show Channels Id", Cmd::ToggleIds));
  v.push_back(choice(Kind::Check, "Follow Playback", a.layout.follow, Cmd::Follow));
  v.push_back(separator());
  v.push_back(toggle(a.layout.show_sidebar, "Hide Sidebar", "Show Sidebar", Cmd::ToggleSidebar));
  v.push_back(toggle(a.layout.show_navigator, "Hide Navigator", "Show Navigator", Cmd::ToggleNavigator));
  v.push_back(toggle(a.layout.show_meter, "Hide Level Meter", "Show Level Meter", Cmd::ToggleMeter));
  v.push_back(separator());
  // Both rows read the same flag, one of them negated, so exactly one is marked.
  v.push_back(choice(Kind::Radio, "Editor Mode", !a.sessions.multitrack, Cmd::EditorMode));
  v.push_back(choice(Kind::Radio, "Multitrack Mode", a.sessions.multitrack, Cmd::MultitrackMode));
  return m;
}

// Whether sound is playing comes in as an argument, which menu_controls gets from engine_plays. It
// only picks the word Play or Pause; the command is PlayPause in both cases.
Menu controls(const QuillonApp& a, bool plays) {
  Menu m{std::string(i18n::tr("Controls")), true, 0, {}};
  auto& v = m.items;
  v.push_back(bound(plays ? "Pause" : "Play", A::Play, true, Cmd::PlayPause));
  v.push_back(bound("Stop", A::Stop, true, Cmd::Stop));
  v.push_back(choice(Kind::Check, "Loop Playback", a.playback.looping, Cmd::Loop));
  v.push_back(separator());
  v.push_back(bound(a.playback.recording ? "Stop Recording" : "Record", A::Record, true, Cmd::Record));
  // Record turns into Stop Recording while a recording runs; this row has no such second meaning
  // and is disabled instead.
  v.push_back(button("Record to New", !a.playback.recording, Cmd::RecordToNew));
  v.push_back(separator());
  v.push_back(bound("Go to Start", A::Start, true, Cmd::GoToStart));
  v.push_back(bound("Go to End", A::End, true, Cmd::GoToEnd));
  return m;
}

Menu multi(const QuillonApp& a) {
  const multitrack::Project& p = a.project;
  // Read once for the rows below: tracks enables deleting and exporting tracks, clip the rows that
  // need a current clip. With an empty project the rows for adding, importing and sessions stay
  // enabled.
  const bool tracks = !p.tracks.empty(), clip = p.current_clip.has_value();
  Menu m{std::string(i18n::tr("Multitrack")), true, 0, {}};
  auto& v = m.items;
  v.push_back(bound(a.sessions.multitrack ? "Back to Editor" : "Switch to Multitrack Mode", A::Mode, true, Cmd::ToggleMode));
  v.push_back(separator());
  v.push_back(bound("Delete Selected Track", A::DeleteTrack, tracks, Cmd::DeleteTrack));
  v.push_back(button("New Session", true, Cmd::NewSession));
  v.push_back(button("Open Session…", true, Cmd::OpenSession));
  v.push_back(button("Save Session", true, Cmd::SaveSession));
  v.push_back(button("Save Session As…", true, Cmd::SaveSessionAs));
  v.push_back(separator());
  v.push_back(bound("Volume Keyframes", A::Envelope, true, Cmd::Keyframes));
  // The tick goes in front of the finished label, so this comes after bound() and before the next
  // push, while back() is still the keyframes row.
  if (a.sessions.timeline_view.keyframe_mode) v.back().label = "✔ " + v.back().label;
  v.push_back(button("Clear Clip Keyframes", clip, Cmd::ClearKeyframes));
  v.push_back(separator());
  v.push_back(button("Export Tracks as Separate Files…", tracks, Cmd::ExportTracks));
  v.push_back(button("Add Track", true, Cmd::AddTrack));
  v.push_back(button("Import File to Track…", true, Cmd::ImportToTrack));
  v.push_back(button("Send Current File to a New Track", doc_open(a), Cmd::SendFile));
  v.push_back(button("Send Selection to the Playhead", has_selection(a), Cmd::SendSelection));
  v.push_back(separator());
  v.push_back(bound("Split Clip at Playhead", A::Split, true, Cmd::SplitClip));
  v.push_back(bound("Duplicate Clip", A::Duplicate, clip, Cmd::DuplicateClip));
  v.push_back(button("Delete Clip", clip, Cmd::DeleteClip));
  v.push_back(button("Open Clip in Editor", clip, Cmd::ClipToEditor));
  v.push_back(separator());
  v.push_back(button("Export Mix…", true, Cmd::ExportMix));
  v.push_back(button("Open Mix in Editor", true, Cmd::MixToEditor));
  return m;
}

Menu help(const QuillonApp&) {
  return {std::string(i18n::tr("Help")), true, 0,
          {button("Quillon Manual", true, Cmd::Manual), separator(), button("About Quillon", true, Cmd::About)}};
}

}  // namespace menus

void QuillonApp::menu_view() { menus::show(*this, menus::view(*this)); }
void QuillonApp::menu_controls() { menus::show(*this, menus::controls(*this, menus::engine_plays(*this))); }
void QuillonApp::menu_multi() { menus::show(*this, menus::multi(*this)); }
