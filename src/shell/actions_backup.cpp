/*
 * Makes dated copies of files and prunes the older ones. backup_copy and keep_original both hand
 * the file to dated_copy and differ in the folder they give it, which backup_folder derives from
 * the file's path. Only backup_copy prunes: it lists folders oldest first with files_by_age, cuts
 * the file's own folder to a count, then all the per-file folders together to a total size.
 */
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/fileio.h"
#include "base/progress.h"
#include "platform/paths.h"
#include "shell/actions.h"

namespace actions {

std::function<std::time_t()> CLOCK = [] { return std::time(nullptr); };

fs::path autosave_dir() { return platform::paths::autosave_dir(); }
fs::path backups_dir() { return platform::paths::backups_dir(); }

// A time before zero gives "0", and one that cannot be converted gives the bare number, so a name
// can still be built from it.
std::string time_stamp(std::time_t t) {
  std::tm tm{};
  if (t < 0 || !localtime_r(&t, &tm)) return std::to_string(t < 0 ? 0 : t);
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M.%S", &tm) == 0)
    return std::to_string(t);
  return buf;
}

namespace {

// FNV-1a, 64-bit: stable across runs and builds, unlike std::hash.
uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// The path is made absolute and normalised as text before hashing, so "a/../b.wav" and "b.wav"
// share a folder. Links are not resolved. A change to the hash would part files from their earlier
// copies.
fs::path backup_folder(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path name = path.has_filename() ? path.filename() : path.stem();
  std::string tag = fmt::format("{:08x}", uint32_t(fnv1a(abs.lexically_normal().string())));
  return backups_dir() / (name.string() + " " + tag);
}

std::vector<FileEntry> files_by_age(const fs::path& dir) {
  std::vector<FileEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // Looks at a link itself, not its target, so links are left out just as subfolders are.
    auto st = it->symlink_status(e2);
    if (e2 || !fs::is_regular_file(st)) continue;
    FileEntry f;
    f.path = it->path();
    f.size = it->file_size(e2);
    if (e2) continue;
    f.mtime = it->last_write_time(e2);
    // A file with no readable time counts as very old, so pruning reaches it early.
    if (e2) f.mtime = fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(0));
    out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FileEntry& a, const FileEntry& b) { return a.mtime < b.mtime; });
  return out;
}

namespace {

// A dated copy of `path` in `folder`, made with its parents.
std::optional<fs::path> dated_copy(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;

  std::string stem = path.stem().string();
  std::string ext = path.has_extension() ? path.extension().string() : "";
  std::string base = stem + " " + time_stamp(CLOCK());
  // Two saves within one second keep both copies.
  fs::path dest = folder / (base + ext);
  for (int n = 2; fs::exists(dest, ec) && n < 1000; n++)
    dest = folder / fmt::format("{} ({}){}", base, n, ext);
  // Behind a progress bar (a save on its work thread) the copy of a long file
  // shows its progress and stops when asked.
  if (!fileio::copy_file(path.string(), dest.string(), progress::listening()).ok()) return std::nullopt;
  return dest;
}

}  // namespace

fs::path originals_folder(const fs::path& path) { return backup_folder(path) / "Originals"; }

std::optional<fs::path> keep_original(const fs::path& path) { return dated_copy(path, originals_folder(path)); }

std::optional<fs::path> backup_copy(const fs::path& path, uint32_t keep, uint32_t max_mb) {
  const fs::path folder = backup_folder(path);
  const std::optional<fs::path> copied = dated_copy(path, folder);
  // Without a new copy nothing is pruned, so a failed copy costs no older one.
  if (!copied) return std::nullopt;
  const fs::path made = *copied;
  std::error_code ec;

  auto mine = files_by_age(folder);
  if (mine.size() > keep) {
    // With keep 3 and five files, the two oldest go. A removal that fails still counts, so no
    // newer copy goes in its place.
    size_t drop = mine.size() - keep;
    for (size_t i = 0, dropped = 0; i < mine.size() && dropped < drop; i++) {
      if (mine[i].path == made) continue;  // the copy just made always stays
      fs::remove(mine[i].path, ec);
      dropped++;
    }
  }

  // Only the per-file folders' own files count and go: the originals kept in
  // their subfolders stay whatever the limit.
  std::vector<FileEntry> all;
  fs::directory_iterator it(backups_dir(), ec), end;
  if (ec) return made;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!fs::is_directory(it->path(), e2)) continue;
    auto f = files_by_age(it->path());
    all.insert(all.end(), f.begin(), f.end());
  }
  // Each folder's list was sorted by itself; the size limit needs the oldest across all of them
  // first.
  std::stable_sort(all.begin(), all.end(),
                   [](const FileEntry& a, const FileEntry& b) { return a.mtime < b.mtime; });
  uint64_t total = 0;
  for (const auto& f : all) total += f.size;
  // 0 MB counts as 1. The product needs 64 bits: 4096 MB is already 2^32 bytes.
  uint64_t limit = uint64_t(std::max<uint32_t>(max_mb, 1)) * 1048576;
  for (const auto& f : all) {
    if (total <= limit) break;
    if (f.path == made) continue;
    // Only a real removal lowers the total, so after a failure the loop goes on to the next
    // oldest.
    if (fs::remove(f.path, ec)) total -= std::min(total, f.size);
  }
  return made;
}

}  // namespace actions
