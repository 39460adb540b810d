// The one modal dialog the window shows at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/export.h"
#include "multitrack/multitrack.h"
#include "shell/update.h"

namespace app {

namespace dlg {
// Holds no data: that the variant contains this type is the whole message, as with the other empty
// structs here. Being the first alternative, it is also what a default-constructed Dialog holds.
struct About {};
struct ChangeFormat {
  // An index, not an identity: it means another document once the list shifts.
  size_t doc = 0;
  uint32_t rate = 44100;
  uint16_t bits = 16;
};
struct Ducking {
  std::optional<std::pair<size_t, size_t>> region;
  multitrack::DuckParams params;
  std::optional<uint64_t> clip;
};
struct Export {
  export_::Settings settings;
  size_t target = 0;  // document index, or 0 mix / 1 one file per track
  // Decides how `target` is read: 1 means the document at index 1 when this is false, and one file
  // per track when it is true.
  bool from_multitrack = false;
};
struct FftAnalysis {
  std::vector<float> levels;  // dB
  uint32_t rate = 44100;
};
struct Generate {};
struct Message {
  std::string text;
};
struct Plugin {
  size_t plugin = 0;
  std::optional<std::string> error;
};
struct ManagePlugins {};
struct Preferences {};
struct Quit {};
struct Rename {
  size_t doc = 0;
  std::string name;
};
struct Statistics {
  std::vector<std::pair<std::string, std::string>> rows;
};
struct Update {
  update::UpdateInfo info;
};
}  // namespace dlg

using Dialog = std::variant<dlg::About, dlg::ChangeFormat, dlg::Ducking, dlg::Export, dlg::FftAnalysis,
                            dlg::Generate, dlg::Message, dlg::Plugin, dlg::ManagePlugins,
                            dlg::Preferences, dlg::Quit, dlg::Rename, dlg::Statistics, dlg::Update>;

}  // namespace app
