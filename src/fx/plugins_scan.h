// LV2 bundles scanned in child processes, with the results cached per bundle.
#pragma once
#include <string>
#include <vector>

#include "fx/plugins.h"

namespace plugins::bundle_scan {

struct Bundle {
  std::string path;
  std::string stamp;   // size and modification time of its files, as scanned
  std::string failed;  // why the scan failed; empty when it did not
  std::vector<lv2::Found> found;
};

// "SIZE:MTIME" of a bundle folder and the files in it; empty when it cannot be read.
std::string stamp(const std::string& dir);

// Every bundle on the LV2 path: from the cache while its stamp holds, else
// scanned in a child under the time and memory limits. Stopped, the bundles not
// scanned to their end come back without plug-ins and the cache is left as it was.
std::vector<Bundle> lv2_bundles(const ScanOptions& opt);

// Exit statuses of the child.
inline constexpr int kExitRefused = 4;   // a file of the bundle was refused; the reason is printed
inline constexpr int kExitNoMemory = 3;  // an allocation failed

}  // namespace plugins::bundle_scan
