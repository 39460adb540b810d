// The dialog host: draws the one open dialog in a centred window each frame and
// carries out what the user confirmed. Drawing only fills a result record;
// carrying it out is separate, so every action can be run against fakes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio.h"
#include "platform/result.h"
#include "app/menus/dialog.h"
#include "shell/update.h"
#include "speech/speech.h"

struct QuillonApp;

namespace dialogs {

// What the body and footer reported in one frame.
struct Results {
  bool open = true;    // cleared by the title bar's close button
  bool close = false;  // the dialog ends this frame
  std::optional<audio::Buffer> generated;
  std::optional<app::dlg::Export> export_;
  std::optional<std::pair<uint64_t, std::string>> rename;  // document id, new name
  std::optional<std::vector<plugins::Param>> plugin_apply;
  std::optional<std::vector<plugins::Param>> live_preview;
  bool preview_toggle = false;
  bool rescan = false;
  std::optional<size_t> enable_plugin;  // Manage Plugins: a crashed plug-in may run again
  std::optional<app::dlg::Ducking> duck;
  enum class Quit : uint8_t { DontSave, SaveAll };
  std::optional<Quit> quit;  // the quit question's answer
  std::optional<std::string> skip_version;
  std::optional<update::UpdateInfo> download;
  std::optional<app::dlg::ChangeFormat> format;
};

// The commands the carried-out actions call; the application provides the real
// ones, tests fakes.
struct Ops {
  virtual ~Ops() = default;
  virtual void stop() = 0;
  virtual void new_doc() = 0;
  virtual void save() = 0;  // the current document, no save-as
  virtual void save_session() = 0;
  // A panel shows, or a save runs behind the progress window: its answer comes later.
  virtual bool panel_busy() = 0;
  virtual void close_window() = 0;
  virtual void run_export(const app::dlg::Export& e) = 0;
  virtual void rescan_plugins() = 0;
  // Starts the plug-in over the current document's range, as one undo step, behind
  // the progress window: true when it runs (its end calls plugin_applied), false
  // when there was nothing to do.
  virtual Result<bool> apply_plugin(size_t plugin, const std::vector<plugins::Param>& params) = 0;
  virtual void preview(size_t plugin, const std::vector<plugins::Param>& params, bool toggle) = 0;
  virtual void end_preview() = 0;
  virtual size_t duck(uint64_t clip, const multitrack::DuckParams& p,
                      std::optional<std::pair<size_t, size_t>> region) = 0;
  virtual Status save_prefs() = 0;
  virtual Result<speech::Job> start_download(const update::UpdateInfo& info) = 0;
};

// The application's own commands.
struct AppOps : Ops {
  QuillonApp& a;
  explicit AppOps(QuillonApp& app) : a(app) {}
  void stop() override;
  void new_doc() override;
  void save() override;
  void save_session() override;
  bool panel_busy() override;
  void close_window() override;
  void run_export(const app::dlg::Export& e) override;
  void rescan_plugins() override;
  Result<bool> apply_plugin(size_t plugin, const std::vector<plugins::Param>& params) override;
  void preview(size_t plugin, const std::vector<plugins::Param>& params, bool toggle) override;
  void end_preview() override;
  size_t duck(uint64_t clip, const multitrack::DuckParams& p,
              std::optional<std::pair<size_t, size_t>> region) override;
  Status save_prefs() override;
  Result<speech::Job> start_download(const update::UpdateInfo& info) override;
};

// The sound the Generate dialog makes in the format of the current document
// (44100 Hz stereo without one).
audio::Buffer generated_sound(const app::dlg::Generate& g, const QuillonApp& a);

// A dialog whose document or plug-in is gone: the status text to show when it is
// dropped, nothing while its target still exists.
std::optional<std::string> lost_target(const app::Dialog& d, const QuillonApp& a);

// Draws the dialog's window, body and footer; fills `r`.
void draw(app::Dialog& d, QuillonApp& a, Results& r);

// Carries out the results in their fixed order. True when the dialog stays open.
bool apply(app::Dialog& d, QuillonApp& a, Results& r, Ops& ops);

// The end of a plug-in dialog's Apply: applied (`error` empty) closes the dialog
// with the status; a failure shows in the dialog while it is open.
void plugin_applied(QuillonApp& a, const app::PluginId& id, std::optional<std::string> error);

// One frame of the host: a dialog whose target is gone is dropped with a status
// line; otherwise it is taken out of the slot, drawn by `draw_fn`, its results
// carried out, and put back when it stays (a dialog opened meanwhile is then
// dropped) or ended (a dialog opened meanwhile then shows from the next frame).
void run(QuillonApp& a, Ops& ops, const std::function<void(app::Dialog&, Results&)>& draw_fn);

// Renames the file at `from` to `to`, never replacing a file already there.
Status rename_no_replace(const std::string& from, const std::string& to);

}  // namespace dialogs
