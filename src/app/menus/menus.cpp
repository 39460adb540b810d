// The menu bar, the File and Edit menus, and the carrying out of every menu item.
#include "app/menus/menus.h"

#include <imgui.h>

#include <algorithm>
#include <numeric>

#include "base/i18n.h"
#include "app/app.h"
#include "shell/shortcuts.h"
#include "view/editor_view.h"

namespace menus {

using A = prefs::Action;

// The two modes share one flag, so exactly one holds at a time. This says nothing about whether a
// document is open, which is why the menus test doc_open separately.
bool editor_mode(const QuillonApp& a) { return !a.sessions.multitrack; }
bool doc_open(const QuillonApp& a) { return !a.docs.empty(); }
// With no current document the && stops before selection() is called and the answer is false. The
// mode isn't looked at, so edit() adds its own `ed &&` where a selection counts in the editor
// alone.
bool has_selection(const QuillonApp& a) {
  const editor::Doc* d = a.current();
  return d && d->selection().has_value();
}

// Builds the menu from the state as it is now: an item carries a command and an enabled flag, and
// nothing happens until show() hands the chosen item to run(). In multitrack mode Save is enabled
// without asking whether anything changed, while a document has to be dirty.
Menu file(const QuillonApp& a) {
  const bool ed = editor_mode(a), open = doc_open(a), multi = a.sessions.multitrack;
  const editor::Doc* d = a.current();
  Menu m{std::string(i18n::tr("File")), true, 0, {}};
  auto& v = m.items;
  v.push_back(bound("New…", A::New, true, Cmd::New));
  v.push_back(button("New From Clipboard", a.documents.clipboard.has_value(), Cmd::NewFromClipboard));
  v.push_back(separator());
  v.push_back(button("Duplicate", open, Cmd::Duplicate));
  v.push_back(separator());
  v.push_back(button("New Multitrack Session", true, Cmd::NewSession));
  v.push_back(button("Open Multitrack Session…", true, Cmd::OpenSession));
  v.push_back(separator());
  v.push_back(button("Check for Updates…", true, Cmd::CheckUpdates));
  v.push_back(separator());
  v.push_back(bound("Open…", A::Open, true, Cmd::Open));
  v.push_back(separator());
  v.push_back(bound("Close", A::Close, open, Cmd::Close));
  v.push_back(bound("Close All", A::CloseAll, open, Cmd::CloseAll));
  v.push_back(separator());
  // The mode is read once, here: Save and Save As act on what they showed.
  v.push_back(bound("Save", A::Save, multi || (d && d->dirty), Cmd::Save, multi));
  // `multi` travels as the item's argument, 1 or 0, and run_file tests it to choose between
  // save_session and save.
  v.push_back(bound("Save As…", A::SaveAs, multi || open, Cmd::SaveAs, multi));
  // Enabled in both modes, because run_file switches to multitrack mode before it saves the
  // session.
  v.push_back(button("Save Multitrack Session", true, Cmd::SaveMultiSession));
  v.push_back(button("Save Multitrack Session As…", true, Cmd::SaveMultiSessionAs));
  v.push_back(button("Save Selection…", has_selection(a), Cmd::SaveSelection));
  v.push_back(separator());
  // Left out of the menu, not greyed, when the editor isn't showing or no document is open.
  if (ed && open) v.push_back(bound("Export…", A::Export, true, Cmd::Export));
  v.push_back(button("Export Multitrack Mix…", true, Cmd::ExportMix));
  v.push_back(button("Export Tracks as Separate Files…", true, Cmd::ExportTracks));
  v.push_back(separator());
  v.push_back(bound("Preferences…", A::Prefs, true, Cmd::Prefs));
  v.push_back(separator());
  v.push_back(bound("Audio Properties…", A::Properties, open, Cmd::Properties));
  v.push_back(separator());
  v.push_back(button("Quit", true, Cmd::Quit, 0, fixed_text(shortcuts::fixed_shortcut(shortcuts::Fixed::Quit))));
  return m;
}

namespace {

// The step names of the active mode, fetched once per build of the Edit menu so that Undo, History
// and Redo agree with each other.
struct Stacks {
  std::vector<std::string> undo, redo;  // undo oldest first; redo next redo first
  bool multi = false;
};

// In editor mode with no document both lists stay empty, and that alone greys Undo, Redo and
// History in edit().
Stacks stacks(const QuillonApp& a) {
  Stacks s;
  s.multi = a.sessions.multitrack;
  if (a.sessions.multitrack)
    std::tie(s.undo, s.redo) = a.project.history();
  else if (const editor::Doc* d = a.current())
    std::tie(s.undo, s.redo) = d->history();
  return s;
}

// Adds the name of the step that would be undone or redone. For the labels {"Cut", "Trim"}, "Undo"
// with newest_last gives "Undo Trim", and "Redo" without it gives "Redo Cut", before translation.
// The empty check has to come first, since back() and front() are undefined on an empty vector.
std::string step_label(std::string_view word, const std::vector<std::string>& labels, bool newest_last) {
  std::string s(i18n::tr(word));
  if (labels.empty()) return s;
  return s + " " + std::string(i18n::tr(newest_last ? labels.back() : labels.front()));
}

// Lists the states as one line of time, each row's argument being the signed number of steps from
// the present one. With 3 undo and 2 redo steps the arguments run -3 for the start row, then -2,
// -1, 0 for the edits, then 1 and 2 for the undone ones.
Item history(const Stacks& s) {
  Item h = button("History", !s.undo.empty() || !s.redo.empty(), Cmd::None);
  h.kind = Kind::Submenu;
  h.min_width = 260;
  h.max_height = 420;
  // Held as a signed int because it is negated below; negating a size_t would wrap to a huge
  // value.
  const int n = int(s.undo.size());
  Item start = button(s.multi ? "Session start" : "Opened", true, Cmd::HistoryJump, -n);
  start.style = Style::Italic;
  h.items.push_back(std::move(start));
  for (int k = 0; k < n; ++k) {
    // The newest undo step is the present state, so its row gets the marker and the argument 0.
    // With nothing to undo this loop makes no row and the marker isn't shown.
    const bool last = k == n - 1;
    // The jump leaves edit k as the newest one applied: with n = 3, row k = 0 goes back 2 steps
    // and keeps one edit.
    Item e = button("", true, Cmd::HistoryJump, k + 1 - n);
    e.label = (last ? "▶ " : "   ") + std::string(i18n::tr(s.undo[size_t(k)]));
    if (last) e.style = Style::Strong;
    h.items.push_back(std::move(e));
  }
  // The list starts with the next redo, so row j needs j + 1 steps forward: the first row redoes
  // one step, the second two.
  for (size_t j = 0; j < s.redo.size(); ++j) {
    Item e = button("", true, Cmd::HistoryJump, int(j) + 1);
    e.label = "   " + std::string(i18n::tr(s.redo[j]));
    e.style = Style::Dim;
    e.tip = std::string(i18n::tr("Undone: click to redo up to here"));
    h.items.push_back(std::move(e));
  }
  return h;
}

}  // namespace

Menu edit(const QuillonApp& a) {
  const bool ed = editor_mode(a), open = doc_open(a), sel = has_selection(a);
  const editor::Doc* d = a.current();
  // Zero channels without a document makes each of the three channel items below fail its own
  // test, so they need no check for an open one.
  const size_t chans = d ? d->buf.channels() : 0;
  const Stacks s = stacks(a);
  Menu m{std::string(i18n::tr("Edit")), true, 0, {}};
  auto& v = m.items;
  // The undo stack's newest entry is its last; the redo list starts with the next redo.
  v.push_back(bound("", A::Undo, !s.undo.empty(), Cmd::Undo));
  // The name depends on the history, so the item is made with an empty one and labelled
  // afterwards. The same goes for Redo, whose next step is at the front of its list.
  v.back().label = step_label("Undo", s.undo, true);
  v.push_back(history(s));
  v.push_back(bound("", A::Redo, !s.redo.empty(), Cmd::Redo));
  v.back().label = step_label("Redo", s.redo, false);
  v.push_back(separator());
  v.push_back(bound("Cut", A::Cut, ed && sel, Cmd::Cut));
  v.push_back(bound("Copy", A::Copy, ed && sel, Cmd::Copy));
  // Needs a filled clipboard and nothing else: unlike Cut and Copy, it is offered in both modes
  // and without a selection.
  v.push_back(bound("Paste", A::Paste, a.documents.clipboard.has_value(), Cmd::Paste));
  v.push_back(button("Paste to New File", a.documents.clipboard.has_value(), Cmd::NewFromClipboard));
  v.push_back(separator());
  v.push_back(bound("Select All", A::SelectAll, ed && open, Cmd::SelectAll));
  v.push_back(bound("Select None", A::Deselect, ed && sel, Cmd::SelectNone));
  v.push_back(separator());
  // One item serves both modes: the editor needs a selection, the multitrack view a current clip.
  v.push_back(bound("Delete Selection", A::Delete, ed ? sel : a.project.current_clip.has_value(),
                    Cmd::DeleteSelection));
  v.push_back(bound("Trim", A::Trim, ed && sel, Cmd::Trim));
  v.push_back(bound("Split at Cursor", A::Split, !ed, Cmd::SplitAtCursor));
  v.push_back(separator());
  // A stereo document enables both Swap Channels and Convert To Mono; one with more than two
  // channels enables Convert To Mono but neither of the others.
  v.push_back(button("Swap Channels", ed && chans == 2, Cmd::SwapChannels));
  v.push_back(button("Convert To Stereo", ed && chans == 1, Cmd::ToStereo));
  v.push_back(button("Convert To Mono", ed && chans > 1, Cmd::ToMono));
  v.push_back(separator());
  v.push_back(button("Adjust Sample Rate…", ed && open, Cmd::AdjustRate));
  return m;
}

// Playback that ended by itself reads as stopped at once, before the shell notices.
bool engine_plays(QuillonApp& a) { return a.playback.playing != app::Playing::Nothing && a.engine.is_playing(); }

// The order matches the calls in QuillonApp::menu_bar, which draws the menus one by one without
// using this list; a menu added or moved in one place has to be changed in the other too.
std::vector<Menu> bar(QuillonApp& a) {
  return {file(a), edit(a),     view(a),     controls(a, engine_plays(a)), effects(a), ai(a),
          generate(a), analyze(a), speech(a), multi(a),   help(a)};
}

// Runs for each menu as the bar is drawn. A request in open_menu stays until the menu it names
// comes by, so menus drawn before that one leave it untouched.
void show(QuillonApp& a, const Menu& m) {
  // "--menu Effects/Plugins" opens the menu and then its submenus.
  if (!a.layout.open_menu.empty()) {
    std::vector<std::string> path;
    // "Effects/Plugins" has 15 characters: the first pass takes "Effects" and moves to 8, the
    // second takes "Plugins" and moves to 16, which ends the loop. The text isn't empty here, so
    // there is at least one piece and path.front() is valid.
    for (size_t at = 0; at <= a.layout.open_menu.size();) {
      // find() gives npos when no slash is left; the minimum turns that into the end of the text.
      const size_t slash = std::min(a.layout.open_menu.find('/', at), a.layout.open_menu.size());
      // Titles are already translated when they get here, so the pieces are translated too; an
      // English request then matches in whatever language is shown.
      path.push_back(std::string(i18n::tr(a.layout.open_menu.substr(at, slash - at))));
      at = slash + 1;
    }
    if (m.title == path.front()) {
      ImGui::OpenPopup(m.title.c_str());
      // Cleared at once, or the popup would be opened again on the next frame and could not be
      // closed.
      a.layout.open_menu.clear();
      // The first piece was the bar's own menu; what is left names the submenus to open inside it.
      path.erase(path.begin());
      open_submenus(std::move(path));
    }
  }
  if (std::optional<Click> c = draw(m)) run(a, *c);
}

namespace {

// Playback stops before the documents go. close_docs gets the positions of the open documents:
// three of them give {0, 1, 2}, and none gives an empty list.
void all_docs_closed(QuillonApp& a) {
  a.stop();
  std::vector<size_t> all(a.docs.size());
  std::iota(all.begin(), all.end(), size_t(0));
  a.close_docs(std::move(all));
}

// stop() runs while the old mode is still set, and the flag changes after it.
void set_mode(QuillonApp& a, bool multi) {
  if (a.sessions.multitrack == multi) return;  // no change: playback goes on
  a.stop();
  a.sessions.multitrack = multi;
}

// The File menu's commands; false: not one of them.
bool run_file(QuillonApp& a, const Click& c, editor::Doc* d) {
  switch (c.cmd) {
    case Cmd::New: a.new_doc(); break;
    case Cmd::NewFromClipboard: a.paste_new(); break;
    case Cmd::Duplicate: a.duplicate_doc(); break;
    case Cmd::NewSession: a.new_session(); break;
    case Cmd::OpenSession: a.open_session(); break;
    case Cmd::CheckUpdates: a.check_updates_now(); break;
    case Cmd::Open: a.open_files(); break;
    // Closing asks about unsaved changes, as the key binding does.
    case Cmd::Close:
      // `cur` is passed on only when there is a current document, so Close does nothing when none
      // is open.
      if (d) a.close_docs({a.cur});
      break;
    case Cmd::CloseAll: all_docs_closed(a); break;
    // The argument fixed when the menu was built decides here, not the mode at this moment. The
    // bool given to either save function is what tells Save As from Save.
    case Cmd::Save: c.arg ? a.save_session(false) : a.save(false); break;
    case Cmd::SaveAs: c.arg ? a.save_session(true) : a.save(true); break;
    case Cmd::SaveMultiSession:
    case Cmd::SaveMultiSessionAs:
      a.sessions.multitrack = true;
      a.save_session(c.cmd == Cmd::SaveMultiSessionAs);
      break;
    case Cmd::SaveSelection: a.save_selection(); break;
    case Cmd::Export: a.export_doc(a.cur); break;
    case Cmd::ExportMix: a.export_mix(); break;
    case Cmd::ExportTracks: a.export_tracks(); break;
    case Cmd::Prefs: a.open_prefs(); break;
    case Cmd::Properties: a.open_stats(); break;
    // The window's close request becomes the save question when work is unsaved.
    case Cmd::Quit: a.request_close(); break;
    default: return false;
  }
  return true;
}

// The Edit menu's commands; false: not one of them.
bool run_edit(QuillonApp& a, const Click& c, editor::Doc* d) {
  switch (c.cmd) {
    case Cmd::Undo: a.undo(); break;
    case Cmd::HistoryJump:
      // 0 is the row of the present state, so clicking it changes nothing.
      if (c.arg != 0) a.history_jump(c.arg);
      break;
    case Cmd::Redo: a.redo(); break;
    case Cmd::Cut: a.cut(); break;
    case Cmd::Copy: a.copy(); break;
    case Cmd::Paste: a.paste(); break;
    case Cmd::SelectAll:
      // A document without channels or frames keeps the selection it had, so no range of zero
      // length is made.
      if (d && d->buf.channels() > 0 && d->len() > 0) d->sel = editor::FrameRange{0, d->len()};
      break;
    case Cmd::SelectNone:
      if (d) d->sel.reset();
      break;
    case Cmd::DeleteSelection: a.delete_(); break;
    case Cmd::Trim: a.trim(); break;
    case Cmd::SplitAtCursor:
    case Cmd::SplitClip: a.project.split_at_playhead(); break;
    case Cmd::SwapChannels:
      // stop_editor() comes before the channels are changed, here and in the conversions below, so
      // playback isn't left running over a buffer that is being altered.
      a.stop_editor();
      if (d) d->swap_channels();
      break;
    case Cmd::ToStereo:
    case Cmd::ToMono:
      a.stop_editor();
      if (d) a.convert_channels(a.cur, c.cmd == Cmd::ToStereo ? 2 : 1);
      break;
    case Cmd::AdjustRate:
      // Without a document the dialog gets id 0 and starts at 44100 Hz and 16 bits instead of
      // reading through a null pointer.
      a.open_dialog(d ? app::dlg::ChangeFormat{d->id, d->buf.rate, d->bits} : app::dlg::ChangeFormat{0, 44100, 16});
      break;
    default: return false;
  }
  return true;
}

// The View menu's commands; false: not one of them.
bool run_view(QuillonApp& a, const Click& c, editor::Doc* d) {
  switch (c.cmd) {
    // Clamped before the cast: -1 becomes 0 and 7 becomes 2, whereas a bare cast would turn -1
    // into 255.
    case Cmd::ViewMode: a.layout.view_mode = uint8_t(std::clamp(c.arg, 0, 2)); break;
    case Cmd::ZoomIn: a.zoom(0.5); break;
    case Cmd::ZoomOut: a.zoom(2.0); break;
    case Cmd::ZoomToSelection:
      if (d) editor::zoom_sel(a.view_of(*d), *d, a.layout.view_width);
      break;
    // Nothing is computed here: dropping `fitted` marks the view as needing to be fitted again.
    // The mode decides whether that is the timeline or the current document's view.
    case Cmd::ZoomToFit:
      if (a.sessions.multitrack)
        a.sessions.timeline_view.fitted = false;
      else if (d)
        a.view_of(*d).fitted = false;
      break;
    case Cmd::ToggleIds: editor::SHOW_IDS = !editor::SHOW_IDS; break;
    case Cmd::Follow: a.layout.follow = !a.layout.follow; break;
    case Cmd::ToggleSidebar: a.layout.show_sidebar = !a.layout.show_sidebar; break;
    case Cmd::ToggleNavigator: a.layout.show_navigator = !a.layout.show_navigator; break;
    case Cmd::ToggleMeter: a.layout.show_meter = !a.layout.show_meter; break;
    case Cmd::EditorMode: set_mode(a, false); break;
    case Cmd::MultitrackMode: set_mode(a, true); break;
    default: return false;
  }
  return true;
}

// The Controls menu's commands; false: not one of them.
bool run_controls(QuillonApp& a, const Click& c) {
  switch (c.cmd) {
    case Cmd::PlayPause: a.play_pause(); break;
    case Cmd::Stop: a.stop(); break;
    case Cmd::Loop: a.toggle_loop(); break;
    case Cmd::Record: a.toggle_record(); break;
    case Cmd::RecordToNew:
      // toggle_record() would end a recording already running, so the command does nothing then.
      // The break still leads to `return true`, so run() looks no further.
      if (a.playback.recording) break;
      a.new_doc();
      a.toggle_record();
      break;
    case Cmd::GoToStart: a.key_action(prefs::Action::Start); break;
    case Cmd::GoToEnd: a.to_end(); break;
    default: return false;
  }
  return true;
}

// The Effects menu's commands; false: not one of them.
bool run_effects(QuillonApp& a, const Click& c) {
  switch (c.cmd) {
    // Normalize is the one quick operation given a level, the saved preference; the others get 0.
    case Cmd::QuickOp: a.fx(uint8_t(c.arg), c.arg == audio::OP_NORMALIZE ? a.prefs.normalize_db : 0.0f); break;
    case Cmd::RepeatEffect: a.repeat_effect(); break;
    case Cmd::OpenFx:
      // opening() returns nothing for an argument outside its list, and then no window opens.
      if (auto w = opening(c.arg, a.prefs.normalize_db)) a.open_fx(std::move(*w));
      break;
    case Cmd::OpenUnit:
      // The argument is a row of kUnitRows, so 0 to 11 are accepted and other values are ignored.
      if (c.arg >= 0 && size_t(c.arg) < kUnitRows.size()) a.open_builtin_unit(kUnitRows[size_t(c.arg)].unit);
      break;
    case Cmd::OpenUnitDyn: a.open_dynamics_unit(size_t(c.arg)); break;
    case Cmd::OpenPlugin: a.open_plugin(size_t(c.arg)); break;
    case Cmd::RescanPlugins: a.rescan_plugins(); break;
    case Cmd::ManagePlugins: a.open_dialog(app::dlg::ManagePlugins{}); break;
    default: return false;
  }
  return true;
}

// The Generate, Analyze, Speech, AI tools menu's commands; false: not one of them.
bool run_tools(QuillonApp& a, const Click& c) {
  switch (c.cmd) {
    case Cmd::GenSilence: a.open_dialog(app::dlg::Generate{440.0f, 0.5f, 1.0f, audio::Wave::Silence}); break;
    case Cmd::GenWindow: a.open_generator(gen_ui::GenTab(c.arg)); break;
    case Cmd::Statistics: a.open_stats(); break;
    case Cmd::Fft: a.open_fft(); break;
    // The tool works on the current document, so the editor is brought up first. The flag is
    // written directly, so unlike set_mode this doesn't call stop(); the other tools below that
    // switch do the same.
    case Cmd::Transcribe:
      a.sessions.multitrack = false;
      a.open_transcribe(a.cur);
      break;
    case Cmd::Vad:
      a.sessions.multitrack = false;
      a.open_vad(a.cur);
      break;
    case Cmd::Separation:
      a.sessions.multitrack = false;
      a.open_separation(a.cur);
      break;
    case Cmd::SpeechModels: a.open_models(); break;
    case Cmd::ShowTranscript:
      if (a.speech.transcript) a.speech.transcript->open = true;
      break;
    // Both commands open the same window and differ only in the mode it starts with.
    case Cmd::NoiseRemoval:
    case Cmd::SpeechEnhance:
      a.sessions.multitrack = false;
      a.open_fx(fx_ui::FxWin{fx_ui::FxWin::Ai{
          c.cmd == Cmd::NoiseRemoval ? ai::AiMode::NoiseRemoval : ai::AiMode::SpeechEnhance, 1.0f}});
      break;
    case Cmd::Translate:
      a.sessions.multitrack = false;
      a.open_translate(a.cur);
      break;
    default: return false;
  }
  return true;
}

// The Multitrack menu's commands; false: not one of them.
bool run_multitrack(QuillonApp& a, const Click& c) {
  switch (c.cmd) {
    // The mode always changes here, so playback is stopped without the check that set_mode makes.
    case Cmd::ToggleMode:
      a.stop();
      a.sessions.multitrack = !a.sessions.multitrack;
      break;
    case Cmd::DeleteTrack:
      a.sessions.multitrack = true;
      a.delete_track();
      break;
    case Cmd::SaveSession:
    case Cmd::SaveSessionAs:
      a.sessions.multitrack = true;
      a.save_session(c.cmd == Cmd::SaveSessionAs);
      break;
    case Cmd::Keyframes:
      // The mode is set, not toggled: asked for from the editor, this shows the timeline and flips
      // its keyframe mode in one go.
      a.sessions.multitrack = true;
      a.sessions.timeline_view.keyframe_mode = !a.sessions.timeline_view.keyframe_mode;
      break;
    case Cmd::ClearKeyframes: a.project.clear_envelope(); break;
    // The bool tells the two commands apart: false sends the whole file, true the selection.
    case Cmd::SendFile: a.send_to_multi(false); break;
    case Cmd::SendSelection: a.send_to_multi(true); break;
    case Cmd::DuplicateClip: a.project.duplicate_selected(); break;
    case Cmd::DeleteClip: a.project.delete_selected(); break;
    case Cmd::AddTrack:
      a.stop();
      a.add_track();
      a.sessions.multitrack = true;
      break;
    case Cmd::ImportToTrack:
      a.stop();
      a.sessions.multitrack = true;
      a.import_to_multi();
      break;
    case Cmd::ClipToEditor: a.clip_to_editor(); break;
    case Cmd::MixToEditor: a.mix_to_editor(); break;
    default: return false;
  }
  return true;
}

// The Help menu's commands; false: not one of them.
bool run_help(QuillonApp& a, const Click& c) {
  switch (c.cmd) {
    case Cmd::Manual: a.open_manual(); break;
    case Cmd::About: a.open_dialog(app::dlg::About{}); break;
    default: return false;
  }
  return true;
}

}  // namespace

// The handlers form a chain in which the first to return true ends the search: Cmd::Stop passes
// the File, Edit and View handlers and is taken by run_controls. A new command has to be given a
// case in one of them, or choosing it does nothing. `d` is fetched before the command runs and may
// be null, so handlers test it and must not use it after a call that could close documents.
void run(QuillonApp& a, const Click& c) {
  editor::Doc* d = a.current();
  // Rows without an action of their own, such as the History submenu's, carry None.
  if (c.cmd == Cmd::None) return;
  // Each menu's commands in turn, until one of them is the command.
  (void)(run_file(a, c, d) ||
         run_edit(a, c, d) ||
         run_view(a, c, d) ||
         run_controls(a, c) ||
         run_effects(a, c) ||
         run_tools(a, c) ||
         run_multitrack(a, c) ||
         run_help(a, c));
}

}  // namespace menus

void QuillonApp::menu_bar() {
  // Measured before BeginChild, while the parent is still the current window; inside the child it
  // would give the child's own space.
  const ImVec2 room = ImGui::GetContentRegionAvail();
  ImGui::PushStyleColor(ImGuiCol_MenuBarBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);  // no rule under the bar's row: the panel has its own
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_MenuBar | ImGuiWindowFlags_NoScrollbar |
                                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground;
  // ImGui takes a size of 0 or less as "the space left" or as an offset from the far edge, so both
  // sides are kept at 1 pixel or more.
  const bool shown = ImGui::BeginChild("menubar", ImVec2(std::max(room.x, 1.0f), std::max(room.y, 1.0f)), false, flags);
  // The child has taken its padding when it began, so both values can be dropped here. They must
  // go before the next push, because the style stack is undone from the top.
  ImGui::PopStyleVar(2);
  // The bar's panel draws without margins; the open menus have their own.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, widgets::menu_padding());
  if (shown && ImGui::BeginMenuBar()) {
    menu_file();
    menu_edit();
    menu_view();
    menu_controls();
    menu_effects();
    menu_ai();
    menu_generate();
    menu_analyze();
    menu_speech();
    menu_multi();
    menus::show(*this, menus::help(*this));
    ImGui::EndMenuBar();
  }
  // EndChild is called even when BeginChild returned false, as ImGui requires, while EndMenuBar
  // belongs only to a BeginMenuBar that returned true. The two pops after it match the menu
  // padding and the background colour, the pushes still open.
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

// The menu is built anew on each call, so its labels and enabled items follow the state without
// anything being kept between frames.
void QuillonApp::menu_file() { menus::show(*this, menus::file(*this)); }
void QuillonApp::menu_edit() { menus::show(*this, menus::edit(*this)); }
