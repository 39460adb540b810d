// Update check: asks the maker's site for a newer release, through curl.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "core/jobs.h"

namespace update {

inline constexpr const char* VERSION = QUILLON_VERSION;
// The maker's site, which also serves the update feed.
inline constexpr const char* SITE = "https://quillon.app/";

// The site root ("https://…/"): QUILLON_UPDATE_ROOT when set (tests use file://), else
// the program's own address. Always ends in "/".
std::string root();

struct UpdateInfo {
  std::string version;
  std::string file;
  std::string url;
  uint64_t size_mb = 12;
  std::string notes;
  std::string sha256;  // lower-case hex from the feed; empty when it gives none
  bool operator==(const UpdateInfo&) const = default;
};

// What a finished check holds: an error text, or an offer (absent: no newer release).
struct CheckResult {
  std::optional<std::string> error;
  std::optional<UpdateInfo> offer;
};

struct Slot {
  std::mutex mu;
  std::optional<CheckResult> value;
};
using SlotRef = std::shared_ptr<Slot>;

// Starts the check thread; the slot fills once.
SlotRef check();
// Takes the result out of the slot when it has arrived.
std::optional<CheckResult> poll(const SlotRef& slot);

Result<std::string> fetch(const std::string& url);
Result<UpdateInfo> latest();

std::optional<std::string> json_field(std::string_view text, std::string_view key);
std::string url_of(const std::string& file_or_url);

struct Key {
  uint64_t major = 0, minor = 0, patch = 0, pre = 0;
};
Key key(std::string_view version);
bool is_newer(std::string_view a, std::string_view b);
std::string pretty(std::string_view version);
std::string download_path(const std::string& file);

// True for addresses the program may fetch: https under the root's host, or
// file:// when the root itself is a file:// address.
bool allowed_url(const std::string& url);
// Versions the program accepts: 1-24 characters of [A-Za-z0-9.-].
bool valid_version(std::string_view v);
// A plain file name: no "/", no leading ".", no control characters.
bool valid_file_name(std::string_view f);
// Best release link of a download page: (version, link), or nothing.
std::optional<std::pair<std::string, std::string>> scan_page(const std::string& page);

// What the shell does with a finished check.
struct Applied {
  std::optional<std::string> message;     // the message dialog's text
  std::optional<UpdateInfo> pending;      // the offer to show in the update dialog
  std::string status = "Ready";
};
Applied apply_check(CheckResult r, bool manual, const std::string& skip_version);

// Starts downloading an offer into the Downloads folder (a job ending with Done).
Result<jobs::Job> start_download(const UpdateInfo& info);
// After a finished download: shows the file in the file manager, never runs it.
// Returns the status text.
std::string downloaded(const std::string& path);

}  // namespace update
