// LV2 bundles scanned in child processes, with the results cached per bundle.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "plugins/plugins.h"

// Under AddressSanitizer a scanner is held to its memory through the sanitizer's
// options, not an address-space limit (its shadow memory would not fit).
#if defined(__SANITIZE_ADDRESS__)
#define QUILLON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLON_ASAN 1
#endif
#endif

namespace plugins::bundle_scan {

// How a bundle's last scan ended.
enum class Outcome { Ok, Failed, TimedOut };

struct Bundle {
  std::string path;
  std::string stamp;   // what its files were when scanned (see `stamp`)
  std::string failed;  // why the scan failed; empty when it did not
  std::vector<lv2::Found> found;
  Outcome outcome = Outcome::Ok;
  int times = 1;  // scans in a row that ended this way (failures and time-outs)
};

// What every file and folder of a bundle is, however deep (names, sizes,
// modification times, inodes), as one text; empty when the folder cannot be read.
std::string stamp(const std::string& dir);

// Every bundle on the LV2 path: from the cache while its stamp holds and its scan
// ended or failed the same way twice, else scanned by child processes (several at
// once, each over a batch of bundles, or over a share of one large bundle's
// plug-ins, the shares' answers joined as one scanner's would be) under the time
// and memory limits. A scan that
// ran out of time is tried again at the next start with a longer limit. Stopped,
// the bundles not scanned to their end come back without plug-ins and the cache is
// left as it was.
std::vector<Bundle> lv2_bundles(const ScanOptions& opt);

// What the child writes on its error stream when it starts a bundle, so that each
// bundle's time is counted from its own start.
inline constexpr std::string_view kBeginMark = "\x1e" "quillon-scan-begin\n";
// Tells a scanner which share of its bundle's plug-ins to read ("K/N").
inline constexpr const char* kShareEnv = "QUILLON_SCAN_SHARE";

// Exit statuses of the child.
inline constexpr int kExitRefused = 4;   // a file of the bundle was refused; the reason is printed
inline constexpr int kExitNoMemory = 3;  // an allocation failed

}  // namespace plugins::bundle_scan
