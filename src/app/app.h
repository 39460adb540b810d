// The one application state of the window and its per-frame operations.
// Declared once here; its methods are defined by feature across src/app/, one
// section of declarations per file, each named in its banner. A feature keeps
// its state in one record declared in its section, with its own reset; only
// the shared core is plain.
//
// Index of this file:
//   namespace app: the records the window's features share (Recording, PanelAsk,
//     Work, StartArgs…) and the free functions of saving and opening
//   struct QuillonApp:
//     the shared core (project, docs, cur, engine, prefs, status, dialog)
//     start-up, the frame's logic, playback and update checks (app.cpp): `update_check`, `host`
//     the frame's drawing and input (frame.cpp): `layout`
//     the scripted start-up (script.cpp): `script`
//     results of the background job and of the update check (jobs.cpp)
//     messages, the status line and its log (messages.cpp): `messages`
//     autosave and backups (autosave.cpp): `autosaves`
//     the central view (central.cpp)
//     the top bar, the edit bar and the multitrack toolbar (bars.cpp)
//     the side bar (side.cpp)
//     what the side bar's file list reports (file_list.cpp)
//     the meter panel (meter.cpp)
//     the time read-out (time.cpp)
//     files dragged out of the window (file_drag.cpp)
//     the tool windows: the manual and the credits (credits.cpp): `tools`
//     the menu bar, File and Edit (menus/menus.cpp)
//     the View, Controls and Multitrack menus (menus/menus_view.cpp)
//     the Effects menu (menus/menus_fx.cpp)
//     the AI tools, Generate, Analyze and Speech menus (menus/menus_tools.cpp)
//     the dialog slot (menus/dialog_host.cpp): `asks`
//     Preferences (menus/prefs_dialog.cpp)
//     the Preferences grids (menus/prefs_ui.cpp)
//     the Export dialog and the export run (menus/export.cpp): `exports`
//     the analysis dialogs (menus/analysis.cpp)
//     document commands (docs.cpp): `documents`
//     closing documents (close.cpp)
//     editing commands (edit.cpp)
//     transport (transport.cpp): `playback`
//     recording (record.cpp)
//     multitrack commands (multitrack/multi.cpp)
//     multitrack keys (multitrack/keys.cpp)
//     session commands (multitrack/session.cpp): `sessions`
//     the plug-in scan and list (plugins.cpp): `plugin_list`
//     effects (fx.cpp): `effects`
//     effect previews (fx_preview.cpp): `preview`
//     the generator window (gen.cpp)
//     the speech window, transcription and models (speech/speech.cpp): `speech`
//     separation and silences (speech/speech_dialogs.cpp)
//     transcripts (speech/transcript.cpp)
//     beats (speech/beats.cpp)
//     videos (speech/video.cpp)
//     job progress rows (speech/job_progress.cpp)
//     long work behind the progress window (work.cpp): `long_work`
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "base/rect.h"
#include "core/audio.h"
#include "core/editor.h"
#include "core/engine.h"
#include "core/export.h"
#include "base/pngfile.h"
#include "fx/plugin_view.h"
#include "fx/fx_app.h"
#include "fx/model/fx_ui.h"
#include "fx/gen_ui.h"
#include "plugins/plugins.h"
#include "app/menus/dialog.h"
#include "app/menus/export.h"
#include "multitrack/multitrack.h"
#include "gui/window.h"
#include "platform/panels.h"
#include "shell/prefs.h"
#include "shell/update.h"
#include "speech/demucs.h"
#include "speech/speech.h"
#include "speech_ui/beats_ui.h"
#include "speech_ui/transcript_window.h"
#include "speech_ui/translation_languages.h"
#include "view/editor_view.h"
#include "view/manual.h"
#include "view/spec_cache.h"
#include "view/time_display.h"
#include "view/timeline.h"

namespace bars {
enum class Cmd : uint8_t;
}

struct QuillonApp;

namespace app {

using Clock = std::chrono::steady_clock;

enum class Playing : uint8_t { Nothing, Editor, Multitrack };

// The tabs of Preferences, in the order of its tab row.
enum class PrefsTab : uint8_t { General, Audio, Appearance, KeyBindings };

// A running recording and where its sound goes.
struct Recording {
  enum class Target : uint8_t { Editor, Multitrack };
  Target target = Target::Editor;
  size_t track = 0;  // multitrack: the track recorded onto
  size_t start = 0;  // editor: cursor; multitrack: timeline frame
};

// What came in of the take being recorded into the editor, read a frame's
// worth at a time, with its peaks, for the waveform view.
struct TakeSoFar {
  audio::Buffer buf;  // editor: one plane at the input rate
  wave::Peaks peaks;
  double secs = -1;   // length the views last followed; -1 before the first frame
  editor::Room room;  // the document's planes getting room for the take
};

// The view (first frame, frames per point) that shows frames [a, b) over `width`
// points: the same view when it already does, else scrolled to centre the range
// when it fits, else zoomed out to it with a margin.
std::pair<double, double> reveal(double start, double per_px, double width, double a, double b);

// What the open or save panel on screen was asked for; its answer goes to
// QuillonApp::file_answer.
struct PanelAsk {
  enum class Kind : int { Open = 1, Save = 2, SaveSelection = 3, Licences = 4, Picture = 5, Trimmed = 6,
                          Transcript = 7 };
  Kind kind = Kind::Open;
  uint64_t doc = 0;                   // Save: the stable id of the document to write
  bool closing = false;               // Save: the close question's; the document closes once written
  std::optional<audio::Buffer> part;  // SaveSelection, Trimmed: the frames to write
  // SaveSelection of a long selection, copied only once the name is known: the
  // frames of `doc` to write, and the revision they belong to.
  editor::FrameRange range{};
  uint64_t revision = 0;
  std::optional<pngfile::Rgba> picture;  // Picture: the pixels to write
  std::string text, ext;              // Transcript: the text to write and its file type's extension
  // The chosen name with its extension added, while the question whether to
  // replace the file of that name is showing (the panel asked about the name typed).
  std::optional<std::string> dest;
};

// What the progress window's time left is worked out from (seconds, share).
struct TimeLeft {
  std::optional<std::pair<double, float>> from, moved;
};

// Long work of the window: its progress window's title, its record, when it
// started (for the time left), and what follows on the interface thread.
// What follows the work once it is over, whatever the outcome: true when it
// succeeded and its result landed.
using WorkEnd = std::function<void(QuillonApp&, bool landed)>;
struct Work {
  std::string title;
  speech::Job job;
  Clock::time_point started;
  std::function<void(QuillonApp&)> land;  // after success
  WorkEnd end;
  uint64_t lent = 0;  // the document whose sound the work reads (0: none); it must stay as it is
  std::function<void(QuillonApp&, const std::string&)> failed;  // shows a failure itself (else a message)
  // A landing spread over frames: after success, called once a poll with a
  // byte budget until it returns true; `land` then finishes. The progress
  // window stays meanwhile.
  std::function<bool(QuillonApp&, size_t)> land_step;
  std::optional<speech::Outcome> outcome;  // the work's end, once it came
  TimeLeft left;  // the pace of its bar
};

// Bytes of sound a spread landing or undo moves on the interface thread per frame.
inline constexpr size_t LAND_BYTES = size_t(32) << 20;

// While long work runs, the window is drawn again only when its bar has moved a
// visible step (a fraction of PROGRESS_STEP), at most 10 times a second.
inline constexpr float PROGRESS_STEP = 1.0f / 400;
bool frame_due(float shown, float now, double since_last_s);
// After the progress window has gone, pointer presses are its for about the time a
// hand takes to see that it went.
inline constexpr std::chrono::milliseconds WORK_CLOSE_HOLD{300};
// "Time left: …" for work `elapsed` seconds in and `frac` done, paced from the
// first reading past its first second, when start-up costs no longer count;
// empty until the bar has moved since then. Between two moves of the bar the
// time counts down: it grows only when a move comes later than the pace said.
std::string time_left(TimeLeft& t, double elapsed, float frac);

// A plug-in scan: what it found; `stopped` says when to give up (the program is ending).
using PluginScanFn = std::function<plugins::Discovery(std::function<bool()> stopped)>;
// The program's own scan of the installed plug-ins.
plugins::Discovery scan_plugins(std::function<bool()> stopped);
// The same when the user searches for plug-ins: bundles remembered as broken are tried again.
plugins::Discovery rescan_all_plugins(std::function<bool()> stopped);

// The arguments of the window mode, program path first.
struct StartArgs {
  std::vector<std::string> argv;
  std::optional<std::string> screenshot;
  bool multitrack = false;
  // The plug-in scan, run on its own thread while the window is up; empty: the
  // program's own units only.
  PluginScanFn scan;
  std::function<Clock::time_point()> clock;  // what the app's gaps and intervals use; empty: the steady clock
  bool has(std::string_view flag) const;
};

// A session command waiting for a panel: what follows a save question, whether the
// save is a Save As, and the corrected destination a replace question is about.
struct SessionStep {
  enum class Then : uint8_t { Nothing, New, Open, Stems, OpenFile };
  Then then = Then::Nothing;
  bool as = false;
  std::string dest;
  std::string open;  // the session file OpenFile opens
};

struct FileListReport;
// The folder proposed for exports: `dir` when given, else the Music folder, else
// the home folder; none without a home.
std::optional<std::string> default_export_dir(std::optional<std::string> dir);
// A mixdown's stereo frames as a two-channel buffer.
audio::Buffer frames_to_buffer(const engine::Frames& frames, uint32_t rate);
// The timeline fade handles' tooltip, with the fade command's shortcut.
std::string fade_tip(bool fade_in);
// The open panel's filters for sound and video files.
std::vector<platform::panels::Filter> open_filters();
// What a save wrote: whether the metadata chunks went in, and where the file it
// replaced in place was kept because the save lowered its rate, resolution or
// channel count.
struct Written {
  media::MetaOutcome meta = media::MetaOutcome::Written;
  std::optional<std::string> original;
};
// Writes a document's sound at its resolution with its metadata chunks, after a
// backup copy of the file it replaces when the preferences ask for one, and
// always when writing the document's own file at a lower rate, resolution or
// channel count than the file holds (no copy: nothing is written). One
// temporary file replaces `path` only when complete.
Result<Written> write_doc(const editor::Doc& d, const std::string& path, const prefs::Prefs& p);
// What write_doc reads of a document: its planes lent where they are, so another
// thread can write them while nothing changes the document.
struct SaveSource {
  editor::Lent sound;
  audio::WavSample sample = audio::WavSample::I16;
  uint16_t bits = 16;
  media::WavMeta meta;
  std::shared_ptr<const media::WavKeep> keep;
  std::optional<std::string> own;  // the file the document came from or was saved to
};
SaveSource save_source(const editor::Doc& d);
// With `lent`, the document may take its planes back meanwhile: they are held
// only while their places are noted and while each block is copied out, never
// while the disk is written, and once taken back the write stops
// (progress::STOPPED), leaving the file on disk as it was.
Result<Written> write_doc(const SaveSource& d, const std::string& path, const prefs::Prefs& p,
                          editor::Reading* lent = nullptr);
// Bytes of the file at `path` that write_doc copies to the backups folder first.
uint64_t copy_bytes(const SaveSource& d, const std::string& path, const prefs::Prefs& p);
// The question whether to replace the file at `path` (Yes, No).
platform::panels::Request replace_question(const std::string& path);
// The status line after document `d` was written to `path`.
std::string saved_status(const Written& w, const editor::Doc& d, const std::string& path);

// What opening converts sounds to: the new-file format, when the preferences ask
// for that.
std::optional<audio::Target> open_target(const prefs::Prefs& p);
// A decoded sound as opening keeps it: converted to the new-file format when the
// preferences ask for that (true then).
std::pair<audio::Buffer, bool> adopt(audio::Buffer sound, const prefs::Prefs& p);
// A sound file read into a document as File ▸ Open makes it; the error names the
// file. Any thread: reports its progress (progress::report) and stops when asked.
Result<editor::Doc> read_doc(const std::string& path, const prefs::Prefs& p);

// --gen's tab: an unsigned decimal with an optional leading "+"; anything else is 0.
size_t gen_tab(const std::optional<std::string>& arg);

}  // namespace app

struct QuillonApp {
  // ---------------------------------------------------------------- the shared core
  // What every feature reads and writes: the session and the documents, the
  // playback engine, the preferences, the status line and the dialog slot.
  multitrack::Project project;
  std::vector<editor::Doc> docs;
  size_t cur = 0;  // at or past docs.size(): no current document
  engine::Engine engine;
  prefs::Prefs prefs;
  std::string status = "Ready";
  std::optional<app::Dialog> dialog;

  // ======== start-up, the frame's logic, playback and update checks (app.cpp)
 public:
  // The check for a newer version: whether the user asked for it, the running
  // check, and the version it found.
  struct UpdateCheck {
    bool manual = false;
    update::SlotRef slot;  // set while a check runs
    std::optional<update::UpdateInfo> found;
  } update_check;

  // What the window knows of where it runs: its command line, its native
  // handle, the audio devices, its frame count and clock, and whether it may close.
  struct Host {
    std::vector<std::string> argv;  // the command line, program path first
    void* window = nullptr;  // the main window's native handle, known from the first frame
    std::vector<std::string> out_devices, in_devices;
    uint64_t frame = 0;
    std::function<app::Clock::time_point()> clock = [] { return app::Clock::now(); };  // tests replace it
    bool may_close = false;
    bool close_window = false;  // the window is asked to close on the next frame
    // Not closing; the command line, handle, devices, frame count and clock stay.
    void reset() {
      may_close = close_window = false;
      quit_routed = false;
    }
   private:
    friend struct ::QuillonApp;
    bool quit_routed = false;
  } host;

  void request_close();  // the window closes on the next frame, as File ▸ Quit asks
  // The start-up sequence. `zoom` receives the interface zoom to apply (none: leave it).
  static std::unique_ptr<QuillonApp> new_(const app::StartArgs& args, std::optional<float>* zoom);
  void logic(gui::window::Frame& f);
  bool has_arg(std::string_view flag) const;
  void save_picture(gui::window::Frame& f);
  void start_update_check(bool manual);
  void check_updates_now();
 private:
  // The argument after the first `flag`, when there is one.
  std::optional<std::string> arg_after(std::string_view flag) const;
  void follow_loop();
  void playback_step(gui::window::Frame& f);

  // ======== the frame's drawing and input (frame.cpp)
 public:
  // How the window is laid out and what the frame being drawn holds.
  struct Layout {
    gui::window::Frame* ui_frame = nullptr;  // the frame ui is drawing (its keys and zoom); none outside ui
    std::string open_menu;  // English title of a menu the next frame opens (--menu)
    bool show_sidebar = true, show_navigator = true, show_meter = true;
    bool follow = true;
    uint8_t view_mode = 0;  // 0 waveform, 1 spectral, 2 both
    float view_width = 1000.0f;
    bool key_shift = false, key_alt = false;
    // The layout of a new window.
    void reset() { *this = Layout{}; }
  } layout;

  void ui(gui::window::Frame& f);
  // Dropped paths in the order given: opened, or imported in multitrack mode.
  void open_dropped(std::vector<std::string> paths);
  void dispatch_keys(std::span<gui::window::KeyEvent> events, bool text_focus, bool multi,
                     const std::function<void(size_t)>& consume);
  // The keys of a frame while a modal dialog is open.
  void modal_keys(std::span<gui::window::KeyEvent> events, bool text_focus,
                  const std::function<void(size_t)>& consume);
  void key_action(prefs::Action a);
  void stop_editor();
 private:
  void handle_drops(gui::window::Frame& f);
  void shortcuts(gui::window::Frame& f);
  void delete_forward();
  float zoom_anchor() const;
  std::string window_title() const;

  // ======== the scripted start-up (script.cpp)
 public:
  // The screenshot a run was asked for, the pictures taken of the window, and
  // the scripted steps still to run.
  struct Script {
    std::optional<std::string> screenshot;
    std::shared_ptr<gui::window::ImageSlot> picture = std::make_shared<gui::window::ImageSlot>();
    std::optional<geom::Rect> picture_req;
    bool screenshot_mode = false;   // stays on after the capture: that close is never questioned
    bool screenshot_exits = true;   // end the process at the capture time-out
    int exit_status = 0;            // the process status when the window has closed
    // No screenshot asked for and no scripted step left.
    void reset() { *this = Script{}; }
   private:
    friend struct ::QuillonApp;
    std::shared_ptr<gui::window::ImageSlot> shot = std::make_shared<gui::window::ImageSlot>();
    // Scripted steps that are long work (--apply, --export-to), run in order, each
    // once the one before has finished; the picture waits for the last.
    std::deque<std::function<void(QuillonApp&)>> script_queue;
    uint64_t script_done_frame = 0;  // the frame the scripted work was last seen running
  } script;

  void scripted_flags();
 private:
  // The steps of scripted_flags, in order.
  void scripted_windows();
  void scripted_open();
  void scripted_doc_steps();
  void scripted_speech();
  void scripted_dialogs();
  void scripted_work();
  void beats_mark_all();
  void screenshot_step(gui::window::Frame& f);
  void demo_stems();     // --stems: demonstration stem documents and the separation dialog

  // ======== results of the background job and of the update check (jobs.cpp)
 public:
  void poll_job();
  void apply_job(fx_app::JobKind kind, std::optional<std::string> error,
                 std::any result);
 private:
  void poll_update();

  // ======== messages, the status line and its log (messages.cpp)
 public:
  // The status lines as they came and what the status line last showed.
  struct Messages {
    // Status lines as they came, newest last, for the status log.
    std::deque<std::string> status_log;
    // An empty log, closed.
    void reset() { *this = Messages{}; }
   private:
    friend struct ::QuillonApp;
    std::string status_logged;
    std::optional<std::pair<uint64_t, std::string>> status_doc;  // the document a status line is about, and the line
    bool show_status_log = false;
  } messages;

  // A message shown while another is still up joins it, so no failure goes unseen.
  void message(std::string text);
  // A status line about document `d` ("Opened: …"): it goes once another document is
  // the current one, or `d` is closed, rather than describe what is not shown.
  void doc_status(const editor::Doc& d, std::string text);
 private:
  void follow_status();
  void note_status();
  void status_log_window();
  void status_line();  // the status line of the side panel: cut to fit, whole on hover, the log on a click

  // ======== autosave and backups (autosave.cpp)
 public:
  struct AutosaveRun;
  // When the last autosave ran, what it saw, and a pass still writing.
  struct Autosaves {
    uint64_t autosave_sig = 0;
    app::Clock::time_point last_autosave;
    std::shared_ptr<AutosaveRun> autosave_run;  // a pass writing long sounds in the background
    // Nothing saved yet and no pass running.
    void reset() { *this = Autosaves{}; }
  } autosaves;

  void autosave(bool pointer_down);
  uint64_t change_sig() const;
  // Takes in a background pass once it has written everything (waiting for it
  // when asked); true when taken.
  bool poll_autosave(bool wait);

  // ======== the central view (central.cpp)
  editor::View& view_of(const editor::Doc& d) { return documents.doc_views[d.id]; }
  editor::View view_of(const editor::Doc& d) const {
    const auto it = documents.doc_views.find(d.id);
    return it != documents.doc_views.end() ? it->second : editor::View{};
  }
  void central(gui::window::Frame& f);
  void live_swap();
 private:
  void editor_view(gui::window::Frame& f, editor::Doc& d, bool show_playhead, size_t pos);
  void view_action(gui::window::Frame& f, uint8_t kind, uint64_t at, geom::Rect rect, uint8_t item);
  void wave_menu_item(uint8_t code);

  // ======== the top bar, the edit bar and the multitrack toolbar (bars.cpp)
 public:
  void edit_bar_cmd(bars::Cmd cmd);  // what a button of the edit bar does
 private:
  void top_bar();
  void edit_bar();
  void multi_toolbar();

  // ======== the side bar (side.cpp)
 public:
  void selection_box();
  void clip_box();
 private:
  void file_list();
  // The steps of file_list: its header, one document's row, what lies below the list.
  void file_list_header(app::FileListReport& rep);
  void file_row(size_t i, const std::vector<std::string>& track_names, app::FileListReport& rep);
  void file_list_props();

  // ======== what the side bar's file list reports (file_list.cpp)
 public:
  void file_menu_item(size_t doc, uint8_t code);
 private:
  void file_list_report(const app::FileListReport& r);
  void split_to_mono(size_t doc);

  // ======== the meter panel (meter.cpp)
  void meter_panel();

  // ======== the time read-out (time.cpp)
 public:
  double current_pos();
  // The top bar's read-out as drawn this frame: the recorded length while recording.
  time_display::Shown time_shown();
 private:
  void time_display(float width);

  // ======== files dragged out of the window (file_drag.cpp)
 public:
  void file_drag(gui::window::Frame& f);

  // ======== the tool windows: the manual and the credits (credits.cpp)
  // The tool windows beside the editor: the manual and the credits.
  struct Tools {
    std::optional<manual::Manual> manual;
    bool show_credits = false;
    // Both closed.
    void reset() { *this = Tools{}; }
  } tools;

  void credits_window();
  void open_credits();
  void open_manual();  // the manual from its start, in place of one already open

  // ======== the menu bar, File and Edit (menus/menus.cpp)
 private:
  void menu_bar();
  void menu_file();
  void menu_edit();

  // ======== the View, Controls and Multitrack menus (menus/menus_view.cpp)
  void menu_view();
  void menu_controls();
  void menu_multi();

  // ======== the Effects menu (menus/menus_fx.cpp)
 public:
  void open_builtin_unit(const std::string& subtype);
  void open_dynamics_unit(size_t index);
 private:
  void menu_effects();

  // ======== the AI tools, Generate, Analyze and Speech menus (menus/menus_tools.cpp)
  void menu_ai();
  void menu_generate();
  void menu_analyze();
  void menu_speech();

  // ======== the dialog slot (menus/dialog_host.cpp)
 public:
  // What the window asks the user beside the dialog slot: the native file panels
  // and what they were opened for, and the state of Preferences.
  // What goes on once the panel on screen has answered.
  using PanelThen = std::function<void(QuillonApp&, const platform::panels::Answer&)>;
  struct Asks {
    platform::panels::Panels panels;
    std::optional<app::PanelAsk> panel_ask;
    PanelThen then;  // the continuation of the running request
    app::PrefsTab prefs_tab = app::PrefsTab::General;
    std::optional<prefs::Action> capture;  // the action whose shortcut the next key sets
    // Nothing asked for; Preferences opens on its first tab. The panels keep their
    // backend (a zenity still showing is ended when they go).
    void reset() {
      panel_ask.reset();
      then = nullptr;
      prefs_tab = app::PrefsTab::General;
      capture.reset();
      zenity_closed_at.reset();
    }
   private:
    friend struct ::QuillonApp;
    // When the last zenity box was answered: keys typed for it around then are held.
    std::optional<app::Clock::time_point> zenity_closed_at;
  } asks;

  // Starts a panel whose answer goes to `then`; false (and `then` dropped) while
  // another panel is showing.
  bool ask_panel(platform::panels::Request r, PanelThen then);
  // Starts an open or save panel whose answer goes to file_answer with the
  // PanelAsk the caller fills once this returns true.
  bool ask_file(platform::panels::Request r);
  void dialogs();
  void open_dialog(app::Dialog d);
  // Fills or empties the dialog slot, ending what the outgoing dialog had running.
  void set_dialog(std::optional<app::Dialog> d);
  void rescan_plugins();

  // ======== Preferences (menus/prefs_dialog.cpp)
  void open_prefs();

  // ======== the Preferences grids (menus/prefs_ui.cpp)
  // The rows of one Preferences grid ("pgen", "paud", "pnew", "psess"); "paud" edits the device copies.
  void prefs_ui(std::string_view grid, bool& changed, std::optional<std::string>* out_dev = nullptr,
                std::optional<std::string>* in_dev = nullptr);
  void keys_ui(bool& changed);

  // ======== the Export dialog and the export run (menus/export.cpp)
  // The Export dialog's name, folder and settings, kept between exports.
  struct Exports {
    std::string name;
    std::optional<std::string> dir;
    export_::Settings settings;
    std::optional<app::ExportRun> run;  // an export waiting for a panel
  } exports;

  void export_ui(app::dlg::Export& e);
  void run_export(const app::dlg::Export& e);
 private:
  // The answers of the export's panels.
  void export_answer(const platform::panels::Answer& a, bool folder);
  void export_replace_answer(const platform::panels::Answer& a);

  // ======== the analysis dialogs (menus/analysis.cpp)
 public:
  void open_stats();
  void open_fft();

  // ======== document commands (docs.cpp)
 public:
  // What goes with the open documents: the clipboard, the names of new ones,
  // the one dragged, the close questions waiting, and how each is shown.
  struct Documents {
    std::optional<audio::Buffer> clipboard;
    std::optional<size_t> drag_doc;
    // Nothing copied, dragged or waiting; new documents are numbered from one again.
    void reset() { *this = Documents{}; }
   private:
    friend struct ::QuillonApp;
    uint32_t untitled_count = 0;
    std::vector<size_t> close_queue;  // documents waiting for the close question, first asked first
    // How the editor shows each document, by its id (never reused); a document
    // without an entry is shown as a new one is.
    std::map<uint64_t, editor::View> doc_views;
    std::vector<wave::SpecCache> spec_caches;
  } documents;

  const editor::Doc* current() const { return cur < docs.size() ? &docs[cur] : nullptr; }
  editor::Doc* current() { return cur < docs.size() ? &docs[cur] : nullptr; }
  void open_files();
  void poll_panels();
  // Hands the answer to the running request's continuation.
  void panel_answer(const platform::panels::Answer& answer);
  void file_answer(const platform::panels::Answer& answer);
  void open_path(const std::string& path);
  // Selects the document that holds the file `path` names, saying so; false
  // when no open document holds it.
  bool select_open(const std::string& path);
  // Sound files read behind the progress window (videos open their own window).
  void open_paths(std::vector<std::string> paths);
  void new_doc();
  // Change Audio Format on document `index`, behind the progress window.
  void change_format(size_t index, uint32_t rate, uint16_t bits);
  // To mono or stereo behind the progress window, as one "Convert" step.
  void convert_channels(size_t index, size_t channels);
  void duplicate_doc();
  void close_doc();
  void save(bool as);
  // Writes document `doc` to `path` as Save does (backup, depth, metadata chunks):
  // a long sound behind the progress window. True when it was written at once;
  // a failure is reported by the message dialog. `closing`: the close goes on
  // once it is written.
  bool save_to(size_t doc, const std::string& path, bool closing = false);
  // Whether an open document other than `other_than` holds the file at `path`:
  // then it is said, and nothing is to be written there (that document's next
  // save would undo it without a word, or its file would change beneath it).
  bool held_by_open_doc(const std::string& path, uint64_t other_than = 0);
  void save_selection();
  void export_doc(size_t index);
  void export_mix();
  void export_tracks();
  void paste_new();
 private:
  std::pair<audio::Buffer, bool> adopt_opened(audio::Buffer sound) const;
  size_t new_file_doc(std::string name, audio::Buffer sound);
  // File ▸ Save of document `doc`: in place for a WAV file, else through the save
  // panel. `closing`: asked by the close question, which goes on once it is written.
  void save_doc(size_t doc, bool as, bool closing);

  // ======== closing documents (close.cpp)
 public:
  void close_docs(std::vector<size_t> which);
  void close_saved(size_t doc);  // `doc`, asked about, is saved or given up: it closes
  std::vector<std::string> unsaved() const;
 private:
  void ask_next_close();
  void close_answer(const platform::panels::Answer& a);
  void remove_doc(size_t doc);

  // ======== editing commands (edit.cpp)
 public:
  void undo();
  void redo();
  void history_jump(int steps);
  void cut();
  void copy();
  void paste();
  void delete_();
  void trim();
  void mark(bool in);
  void nudge(bool right);
  void zoom(double factor);
  void fx(uint8_t op, float value);

  // ======== transport (transport.cpp)
  // What plays or records, the frames it plays from, and the meters.
  struct Playback {
    app::Playing playing = app::Playing::Nothing;
    size_t playing_doc = 0;
    uint64_t played_revision = 0;
    // The engine has only a window of the document's frames, round the position,
    // while all of them are made (live_swap): a long sound's first play starts at once.
    bool played_window = false;
    // The frames a document last played as, kept while it is unchanged: playing
    // an hour of sound again then starts at once.
    struct PlayedFrames {
      uint64_t doc = 0, revision = 0;
      const float* data = nullptr;
      size_t len = 0;
      engine::FramesRef frames;
    } played_frames;
    // An edited sound's frames made on a thread of their own while the old ones
    // play on (live_swap), from the document's planes lent to it meanwhile.
    struct SwapBuild {
      uint64_t doc = 0, revision = 0;
      std::shared_ptr<editor::Reading> reading;
      std::future<std::optional<engine::Frames>> made;
      // A build still reading stops between two slices before its thread is waited for.
      ~SwapBuild() {
        if (reading) reading->take_back();
      }
    } swap_build;
    // A long session's mixdown made on a thread of its own while a window of it,
    // or the mix from before the last change, plays on (live_mix).
    struct MixBuild {
      std::shared_ptr<std::atomic<bool>> stop;
      std::future<Result<engine::Frames>> made;
      // A mix still running stops within a few blocks before its thread is waited for.
      ~MixBuild() {
        if (stop) *stop = true;
      }
    } mix_build;
    bool played_mix_window = false;
    std::optional<app::Recording> recording;
    bool looping = false;
    std::optional<std::pair<size_t, size_t>> loop_range;
    // Nothing playing or recording, nothing kept or being made; the count of
    // takes goes on.
    void reset() {
      playing = app::Playing::Nothing;
      playing_doc = 0;
      played_revision = 0;
      played_window = played_mix_window = false;
      played_frames = {};
      if (swap_build.reading) swap_build.reading->take_back();
      swap_build.reading.reset();
      swap_build.made = {};
      swap_build.doc = swap_build.revision = 0;
      if (mix_build.stop) *mix_build.stop = true;
      mix_build.stop.reset();
      mix_build.made = {};
      recording.reset();
      looping = false;
      loop_range.reset();
      volume = 1.0f;
      rec_take = {};
      meter_level = meter_hold = {0.0f, 0.0f};
    }
   private:
    friend struct ::QuillonApp;
    float volume = 1.0f;
    app::TakeSoFar rec_take;
    uint32_t take_count = 0;
    std::array<float, 2> meter_level{0.0f, 0.0f};
    std::array<float, 2> meter_hold{0.0f, 0.0f};
  } playback;

  engine::FramesRef doc_frames(const editor::Doc& d);
  // Whether the kept frames are document `d`'s as it is now.
  bool frames_made(const editor::Doc& d) const;
  // Keeps `frames`, made from document `d` as it is now, as its played frames.
  engine::FramesRef keep_frames(const editor::Doc& d, engine::Frames frames);
  // While only a window plays: a new one round the position once it nears the edge.
  void follow_window(const editor::Doc& d);
  // Each frame while the session plays: its mixdown made anew after a change
  // (off this thread when long) and swapped in where it plays.
  void live_mix();
  void start_mix_build();
  // Frames the engine gave back, freed on another thread when an hour of them
  // would hold up this one.
  void free_frames(engine::FramesRef old) const;
  void start_play();
  void stop();
  void pause();
  void seek(size_t frame);
  void to_end();
  void toggle_loop();
  void shuttle(int direction);

  // ======== recording (record.cpp)
  // Play / Pause (key, menu, top bar): ends a recording first, else pauses what
  // plays or starts playing.
  void play_pause();
  void toggle_record();
  void stop_recording();
  // While recording: the new samples of an editor take read in, and the view
  // kept on the growing end of the take.
  void follow_take();
  // The editor take shown over `d` where it will land, when one records.
  std::optional<editor::LiveTake> take_overlay(const editor::Doc& d) const;

  // ======== multitrack commands (multitrack/multi.cpp)
  void add_track();
  void delete_track();
  void send_to_multi(bool at_playhead);
  void clip_to_editor();
  void timeline_action(const multitrack::Action& act);  // what the timeline asked for this frame
  void mix_to_editor();
  void copy_clip();
  void clip_fade(bool fade_in);
  void import_to_multi();
  void import_path_to_multi(const std::string& path, bool new_track);
  void drop_doc_on_multi(size_t doc, std::optional<size_t> track, size_t at);

  // ======== multitrack keys (multitrack/keys.cpp)
  void multi_delete();
 private:
  void multi_history(bool undo);
  void multi_zoom(double factor, float anchor);
  void multi_clip_edit(prefs::Action a);

  // ======== session commands (multitrack/session.cpp)
 public:
  // The multitrack side: whether the window shows it, how the timeline shows
  // the session, the ducking settings, and a session command waiting for a panel.
  struct Sessions {
    bool multitrack = false;
    timeline::View timeline_view;  // how the timeline shows `project`; new with each session
    multitrack::DuckParams duck_params;
    // The editor shown, the timeline as for a new session, ducking as it starts.
    app::SessionStep session_step;
    void reset() { *this = Sessions{}; }
  } sessions;

  void new_session();
  void open_session();
  void save_session(bool as);
 private:
  // Runs `then` once an unsaved session has been saved or given up (Cancel: never).
  void ask_replace_session(app::SessionStep::Then then);
  // Opens a session file as Open Session does once its panel has answered.
  void open_session_file(const std::string& path);
  // The paths that are not session files; the first session file among them is opened.
  std::vector<std::string> open_sessions_in(std::vector<std::string> paths);
  void session_save_answer(const platform::panels::Answer& a);  // the save panel of Save Session

  // ======== the plug-in scan and list (plugins.cpp)
 public:
  // A running plug-in scan; dropped before the scan ends (the program is
  // quitting), it stops the scan and waits a little for it.
  struct PluginScan;
  // The installed plug-ins and the scan that finds them.
  struct PluginList {
    std::vector<plugins::PluginInfo> plugins;
    std::vector<plugins::ScanFailure> plugin_failed;  // bundles the last scan could not read
    std::shared_ptr<PluginScan> plugin_scan;  // set while a scan runs
    // No plug-ins known and no scan running (one still running is stopped).
    void reset() { *this = PluginList{}; }
   private:
    friend struct ::QuillonApp;
    bool plugin_rescan = false;  // the running scan was asked for by the user
  } plugin_list;

  // With `after_first_frame`, the scan begins once the first frame is on screen
  // (or when its result is asked for), so that its scanners leave that frame the cores.
  void start_plugin_scan(app::PluginScanFn f, bool after_first_frame = false);
  // Takes the scan's result once it is there (waiting for it when asked); true when taken.
  bool poll_plugin_scan(bool wait);
  void enable_plugin(size_t i);
  void open_plugin(size_t index);

  // ======== effects (fx.cpp)
  // The effect and generator windows, the plug-in view, and the effect Repeat runs.
  struct Effects {
    std::optional<fx_ui::FxWin> fx_win;
    std::optional<fx_app::LastFx> last_fx;
    std::optional<gen_ui::GenWin> gen_win;
    std::optional<plugin_view::PluginView> plugin_ui;
    std::optional<std::string> view_error;  // why the plug-in's own view could not open
    // No window open and nothing to repeat.
    void reset() { *this = Effects{}; }
  } effects;

  void open_fx(fx_ui::FxWin settings);
  // Starts the effect on the current document behind the progress window; `end`
  // runs once it is over, whatever the outcome (landed also when there was nothing to do).
  Status apply_fxwin(const fx_ui::FxWin& settings);
  Status apply_fxwin(const fx_ui::FxWin& settings, app::WorkEnd end);
  void repeat_effect();
  std::optional<std::string> last_fx_name() const;
  void draw_fx_windows();
 private:
  void fx_window_step();

  // ======== effect previews (fx_preview.cpp)
 public:
  // The before/after pair's render, on a thread of its own so that the window keeps drawing.
  struct PreviewJob;
  // A preview's sound being made on a worker and played as it comes.
  struct PreviewStream;
  // The effect window's preview (`on` while it plays) and its before/after pair.
  struct Preview {
    bool on = false, loop = false;
    bool started = false;  // the current stream's sound was handed to the engine
    bool show_before_after = false;
    std::shared_ptr<const audio::Buffer> dry;  // the source, once read
    std::string sig;
    std::optional<std::tuple<std::string, audio::Buffer, audio::Buffer>> before_after;
    app::Clock::time_point at, before_after_at;
    // What plays, and the change of settings that takes over once it reaches the play position.
    std::shared_ptr<PreviewStream> stream, next;
    std::shared_ptr<PreviewJob> before_after_job;
    uint64_t doc = 0;  // the document the source comes from (0: a generated sound)
    size_t lo = 0;     // where in it the source begins
  } preview;

  void live_preview(const fx_app::PreviewKind& kind);
  void toggle_preview(const fx_app::PreviewKind& kind);
  void stop_preview();  // engine stopped if previewing; source and signature dropped
  bool poll_previews(bool wait);  // lands the renders that ended (waiting when asked); true when one did
  bool preview_pending() const;  // a preview asked for is still rendering
  bool preview_made() const;    // every frame of the preview that plays is made
  // The frame of the current document the preview plays now, when it plays part of it.
  std::optional<size_t> preview_frame();
 private:
  Result<audio::Buffer> render_preview(const fx_app::PreviewKind& kind, const audio::Buffer& dry);
  std::optional<audio::Buffer> preview_source() const;  // the selection, or ten seconds from the cursor
  void before_after_step(const fx_ui::FxWin& settings);
  // A stream of `kind` from frame `from` of the source (the current document's, or the one playing).
  std::shared_ptr<PreviewStream> spawn_stream(const fx_app::PreviewKind& kind, size_t from);
  // Hands the engine the stream's frames round the play position when it needs them
  // (always when `taking_over`); true when it did.
  bool feed_preview(PreviewStream& s, bool taking_over);
  void play_preview();
  void live_level_step();

  // ======== the generator window (gen.cpp)
 public:
  void generator_window();  // the generator window and what its OK asks
  void open_generator(gen_ui::GenTab tab);

  // ======== the speech window, transcription and models (speech/speech.cpp)
 public:
  // The speech side: its dialogs and windows, the background job, and the work
  // waiting for a model download.
  struct Speech {
    std::optional<std::pair<fx_app::JobKind, speech::Job>> job;
    std::optional<fx_app::SpeechDlg> speech_dlg;
    std::unique_ptr<transcript::Transcript> transcript;
    std::vector<std::unique_ptr<transcript::Transcript>> transcripts;
    std::optional<translation_languages::Window> translation_languages;
    std::unique_ptr<beats_ui::BeatDlg> beat_dlg;
    std::unique_ptr<beats_ui::VideoDlg> video_dlg;
    std::optional<std::tuple<uint64_t, size_t, uint32_t>> transcribe_src;  // doc id, start frame, rate
    // Work waiting for a model download names its document by id: documents closed
    // meanwhile must not shift it onto another sound.
    struct PendingTranscribe {
      std::string language;
      uint64_t doc_id = 0;
      speech::WhisperModel model = speech::WhisperModel::Base;
      bool translate = false;
    };
    std::optional<PendingTranscribe> pending_transcribe;
    std::optional<size_t> pending_translate;
    std::optional<std::pair<uint64_t, vad::Settings>> pending_vad;  // doc id; waits for the voice model
    std::array<bool, 4> stems{true, true, true, true};  // vocals, drums, bass, other
    bool stems_to_session = false;
    std::vector<uint64_t> stem_docs;  // stable ids of the documents the last separation made
    // Everything above as a new window has it; the Demucs test keeps its answer.
    void reset() {
      Speech fresh;
      fresh.demucs_probe = std::move(demucs_probe);
      *this = std::move(fresh);
    }
   private:
    friend struct ::QuillonApp;
    speech::DemucsProbe demucs_probe;  // the Demucs test, run off the UI thread
  } speech;

  void open_transcribe(size_t doc);
  void open_transcribe_new(size_t doc);
  void open_translate(size_t doc);  // the Transcribe dialog with a translation target chosen
  void open_models();  // the speech models dialog
  void start_transcribe(size_t doc, speech::WhisperModel model, const std::string& language,
                        bool translate);
  void speech_windows();
  // What the dialogs asked for in this frame, in order; `dlg` goes back unless closed.
  void speech_requests(const fx_app::SpeechRequests& rq, std::optional<fx_app::SpeechDlg> dlg, bool open);
  static speech::Segment demo_transcript(const std::string& sentence, double start);
 private:
  bool demucs_present();  // the probe's last answer (no while the first test runs)
  // The dialog bodies, drawn inside the speech window: they only record requests.
  void transcribe_body(fx_app::speech_dlg::Transcribe& d, bool job_runs, fx_app::SpeechRequests& rq);
  void models_body(fx_app::speech_dlg::Models& d, bool job_runs, fx_app::SpeechRequests& rq);
  // How to install a model file by hand, after a download failed for want of a network.
  void offline_install(const std::string& file);

  // ======== separation and silences (speech/speech_dialogs.cpp)
 public:
  void open_separation(size_t doc);
  void open_vad(size_t doc);
  void stems_to_new_session();
  void stems_session();  // the session replaced by one of the stems, without a question
  void demo_silences();  // --silences: demonstration silences in the Vad dialog
  void separate_body(fx_app::speech_dlg::Separate& d, bool job_runs, fx_app::SpeechRequests& rq);
  void vad_body(fx_app::speech_dlg::Vad& d, bool job_runs, fx_app::SpeechRequests& rq);
  // Carried out after the window; `dlg` is the dialog taken out for the frame
  // (reset to close it).
  void silence_action(const fx_app::SpeechRequests::SilenceAction& a, std::optional<fx_app::SpeechDlg>& dlg);
  // A trimmed copy of `base` (the file's name without extension) opened as a
  // new document (with its overview when made) or offered for saving.
  void place_trimmed(bool open, const std::string& base, uint16_t bits, audio::Buffer trimmed,
                     std::optional<wave::Peaks> peaks);
  void add_trimmed_clip(const std::string& base, multitrack::SourceRef src);  // on a track, one undo step
 private:
  void write_trimmed(const std::string& path, audio::Buffer sound);  // long ones behind the progress window

  // ======== transcripts (speech/transcript.cpp)
 public:
  std::optional<size_t> selection_to_new_file();
  void transcript_window();
  void translation_languages_window();  // opened by translate::open_settings
  void demo_transcript();  // --transcript: a demonstration transcript of the current document
  void transcript_requests(std::unique_ptr<transcript::Transcript> t, std::optional<size_t> doc, transcript::Pass& p);
 private:
  void write_transcript(const std::string& path, const std::string& text);

  // ======== beats (speech/beats.cpp)
 public:
  void clear_doc_beats(bool in_selection);
  void open_beats_for_doc(size_t doc);
  void open_beats(uint64_t clip);  // the clip menu's Detect Beats…
  void apply_beats(const beats_ui::BeatDlg& b);
  void beats_window();

  // ======== videos (speech/video.cpp)
  void open_video(const std::string& path, bool to_multitrack);
  void video_window();
  void open_video_tracks(const beats_ui::VideoDlg& v);  // the window's Open
 private:
  void add_video_doc(std::string name, audio::Buffer sound, std::optional<media::Timecode> tc, const std::string& path);
  void video_to_multi(std::vector<std::pair<std::string, audio::Buffer>> sounds);

  // ======== job progress rows (speech/job_progress.cpp)
 public:
  void job_progress_ex(bool show_log);  // the running job's bar, Stop and log; nothing without a job
 private:
  void job_progress_row(const speech::Job& rec, bool show_log);  // the same for any job record

  // ======== long work behind the progress window (work.cpp)
 public:
  // The window's own long work and what follows its progress window. Declared
  // last, so that it goes first; the destructor stops it before that, for it
  // reads the documents' planes. No reset: running work ends only through stop_work.
  struct LongWork {
    std::optional<app::Work> work;  // the window's own long work, behind the progress window
    std::function<void(double)> work_step;  // tests: run on the worker at every fraction it reports
    // What a spread landing or undo moves a frame (app::LAND_BYTES; tests make it small).
    size_t land_bytes = app::LAND_BYTES;
   private:
    friend struct ::QuillonApp;
    std::optional<app::Clock::time_point> quit_after_work;  // a close asked for while work ran: when
    // When the progress window last went: a click arriving just then was aimed at it.
    std::optional<app::Clock::time_point> work_closed_at;
  };

  // Runs `run` on a thread of its own behind the modal progress window titled
  // `title`. Its fractions come through progress::report; Stop makes them answer
  // false, and `run` then fails with progress::STOPPED. On success `land` runs on
  // the interface thread; `end` runs after any outcome.
  void start_work(std::string title, std::function<Status()> run, std::function<void(QuillonApp&)> land,
                  app::WorkEnd end = {});
  // An edit of frames [b, a) of document `d` (or a paste at paste_at), made on
  // the work thread from its sound as it is; it lands as one undo step keeping
  // only the range, unless the document changed meanwhile. `landed` follows.
  void start_edit(editor::Doc& d, std::string label, editor::RangeFn fn, editor::Take kind,
                  std::function<void(QuillonApp&)> landed = {}, app::WorkEnd end = {});
  // The same for an edit made frame by frame, in parallel blocks (editor::make_frames).
  void start_frame_edit(editor::Doc& d, std::string label, editor::FrameEdit e, editor::Take kind,
                        std::function<void(QuillonApp&)> landed = {}, app::WorkEnd end = {});
  // The same with the edit made by `make` from the lent sound and the range.
  void start_made(editor::Doc& d, std::string label,
                  std::function<Result<editor::Made>(const editor::Lent&, size_t, size_t)> make, editor::Take kind,
                  std::function<void(QuillonApp&)> landed = {}, app::WorkEnd end = {});
  // The gain of a long selection, once its drag is over, made on the work
  // thread: the first time as its one undo step, later again from the frames
  // that step keeps.
  void land_sel_gain(editor::Doc& d);
  // `steps` undo or redo steps in turn; each one that runs behind the progress
  // window takes the rest on once it has landed (Stop ends the walk there).
  void history_walk(bool undo, size_t steps);
  // Whether running work reads this document's sound.
  bool lent(const editor::Doc& d) const { return long_work.work && long_work.work->lent == d.id; }
  // Applies the finished work (waiting for it when asked); true when it was applied.
  bool poll_work(bool wait);
  void stop_work();  // as Stop does
  // Work still running is stopped first: it reads the documents' planes.
  ~QuillonApp();
 private:
  // A whole new sound for document `d` made on the work thread from its sound
  // (format changes); `take` puts it in.
  void start_remake(editor::Doc& d, std::string title, std::function<Result<audio::Buffer>(const editor::Lent&)> make,
                    std::function<void(QuillonApp&, editor::Doc&, audio::Buffer, wave::Peaks)> take);
  // Undo or redo of the current document; a step that moves a long stretch of
  // sound runs behind the progress window.
  void history_step(bool undo);
  void work_window();

 public:
  LongWork long_work;
};
