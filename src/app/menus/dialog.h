// The one modal dialog the window shows at a time: its fourteen kinds with their
// payloads, in a fixed order (the position is the kind's tag).
//
// Dialogs name documents and plug-ins by stable identity, never by list index, so
// closing a document or rescanning plug-ins while a dialog is open can never make
// its action hit another element.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/audio.h"
#include "core/editor.h"
#include "core/export.h"
#include "plugins/plugins.h"
#include "multitrack/multitrack.h"
#include "shell/update.h"

namespace app {

// A plug-in by what it is rather than where it sits in the list.
struct PluginId {
  plugins::PluginKind kind = plugins::PluginKind::Unit;
  std::string exec;
  std::string name;
  bool operator==(const PluginId&) const = default;
};
PluginId plugin_id(const plugins::PluginInfo& p);
std::optional<size_t> find_plugin(const std::vector<plugins::PluginInfo>& list, const PluginId& id);
// The index of the document with this id.
std::optional<size_t> find_doc(const std::vector<editor::Doc>& docs, uint64_t id);
// The index of the document whose file `path` names (another spelling or a link
// to it counts), leaving out the document with id `other_than`.
std::optional<size_t> find_doc_of(const std::vector<editor::Doc>& docs, const std::string& path,
                                  uint64_t other_than = 0);

namespace dlg {
struct Generate {
  float freq = 440.0f;
  float amp = 0.5f;
  float secs = 1.0f;
  audio::Wave wave = audio::Wave::Silence;
};
struct About {};
struct Statistics {
  std::vector<std::pair<std::string, std::string>> rows;
};
struct FftAnalysis {
  std::vector<float> spectrum;  // dB
  uint32_t rate = 44100;
};
struct Plugin {
  std::vector<plugins::Param> params;
  std::optional<std::string> error;
  PluginId plugin;
};
struct ManagePlugins {};
struct Export {
  export_::Settings settings;
  uint64_t target = 0;  // document id; for the session 0 the mix, 1 one file per track
  bool from_multitrack = false;
};
struct Preferences {};
struct Rename {
  std::string name;
  uint64_t doc = 0;  // document id
};
struct ChangeFormat {
  uint64_t doc = 0;  // document id
  uint32_t rate = 44100;
  uint16_t bits = 16;
};
struct Update {
  update::UpdateInfo info;
};
struct Quit {
  // Save All in progress: documents (by id) still to be saved, in list order, and
  // the one whose save panel is showing.
  std::vector<uint64_t> to_save;
  std::optional<uint64_t> waiting;
  bool saving = false;
  bool session_asked = false;  // the session's save panel is showing
  size_t cur_before = 0;
};
struct Ducking {
  std::optional<std::pair<size_t, size_t>> region;
  multitrack::DuckParams params;
  uint64_t clip = 0;
};
struct Message {
  std::string text;
};
}  // namespace dlg

using Dialog = std::variant<dlg::Generate, dlg::About, dlg::Statistics, dlg::FftAnalysis, dlg::Plugin,
                            dlg::ManagePlugins, dlg::Export, dlg::Preferences, dlg::Rename,
                            dlg::ChangeFormat, dlg::Update, dlg::Quit, dlg::Ducking, dlg::Message>;

// The window title of a dialog (English; translated when drawn).
const char* title(const Dialog& d);

}  // namespace app

namespace menus {

// "8 bits", "16 bits (CD)", "24 bits (studio)", else "32 bits (float)".
const char* bits_label(uint16_t bits);
// "44.1 kHz": the rate over 1000 in 32-bit float, one decimal.
std::string rate_text(uint32_t rate);

inline constexpr uint32_t FORMAT_RATES[] = {8000,  11025, 16000,  22050,  32000, 44100,
                                            48000, 88200, 96000, 176400, 192000};
inline constexpr uint16_t FORMAT_BITS[] = {8, 16, 24, 32};

}  // namespace menus
