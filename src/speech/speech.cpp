/*
 * Locates, downloads and checks the speech model files. A file name leads to a guard with the
 * expected size and SHA-256, taken from pins set at run time or else from the built-in table, and
 * both downloads and checks use that guard. Checking compares the size at once and computes the
 * checksum in the background, caching it per path and file version. Callers either take the
 * present state, which may be "checking", or block until the checksum is there. The pins and the
 * cache each have their own mutex, and the pins are read before the cache is locked.
 */
#include "speech/speech.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <new>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "core/audio.h"
#include "base/fileio.h"
#include "base/i18n.h"
#include "platform/background.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace speech {

namespace fs = std::filesystem;


const char* file_name(WhisperModel m) {
  switch (m) {
    case WhisperModel::Tiny: return "ggml-tiny.bin";
    case WhisperModel::Base: return "ggml-base.bin";
    case WhisperModel::Small: return "ggml-small.bin";
  }
  // Reached only by a value outside the enum, which is treated as Base here and in expected_mb.
  return "ggml-base.bin";
}

// Sizes in units of 1,048,576 bytes, rounded up: 77,691,713 bytes are 74.1, so 75. The exact byte
// counts are in PINNED.
uint16_t expected_mb(WhisperModel m) {
  switch (m) {
    case WhisperModel::Tiny: return 75;
    case WhisperModel::Base: return 142;
    case WhisperModel::Small: return 466;
  }
  return 142;
}

const char* label(WhisperModel m) {
  switch (m) {
    case WhisperModel::Tiny: return "Tiny — fastest (75 MB)";
    case WhisperModel::Base: return "Base — balanced (142 MB)";
    case WhisperModel::Small: return "Small — most accurate (466 MB)";
  }
  return "";
}

std::string models_dir() { return platform::paths::models_dir().string(); }

std::string free_space_folder() { return jobs::free_space_folder(models_dir()); }

std::optional<uint64_t> free_mb() { return jobs::free_mb(models_dir()); }

Job download_file(const std::string& url, const std::string& dest, uint64_t mb,
                  const std::string& label, std::optional<DownloadGuard> guard,
                  FreeSpaceReader free_space) {
  const fs::path dp(dest);
  // A bare name such as "x.bin" lands in the models folder; a destination that names a folder is
  // used unchanged.
  const std::string in_folder = dp.has_parent_path() ? dest : (fs::path(models_dir()) / dp).string();
  return jobs::download_file(url, in_folder, mb, label, std::move(guard), std::move(free_space));
}

bool installed(WhisperModel m) {
  const ModelCheck c = check_model(file_name(m));
  // A running checksum counts as installed, so this never waits for one. The size has matched by
  // then, but a later call can still return false if the checksum turns out wrong.
  return c.state == ModelCheck::State::Installed || c.state == ModelCheck::State::Checking;
}



namespace {

// The model host's published sizes and SHA-256 for the files on its main branch.
struct Pinned {
  const char* file;
  uint64_t bytes;
  const char* sha256;
};
constexpr Pinned PINNED[] = {
    {"ggml-tiny.bin", 77'691'713, "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21"},
    {"ggml-base.bin", 147'951'465, "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"},
    {"ggml-small.bin", 487'601'967, "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"},
    {"ggml-silero-v5.1.2.bin", 885'098, "29940d98d42b91fbd05ce489f3ecf7c72f0a42f027e4875919a28fb4c04ea2cf"},
};

}  // namespace

namespace {
struct Pins {
  std::mutex mu;
  std::map<std::string, std::pair<uint64_t, std::string>> by_file;
};
Pins& pins() {
  // Never freed, so threads still running at exit can go on using it.
  static Pins* p = new Pins;
  return *p;
}
}  // namespace

void pin(const std::string& file, uint64_t bytes, std::string sha256) {
  std::lock_guard l(pins().mu);
  // A size of 0 removes the pin, and a name listed in PINNED then falls back to its built-in
  // entry.
  if (bytes == 0)
    pins().by_file.erase(file);
  else
    pins().by_file[file] = {bytes, std::move(sha256)};
}

std::optional<DownloadGuard> pinned_guard(const std::string& file) {
  {
    // Run-time pins come first and so override the table. The lock ends with this block, as the
    // table is constant.
    std::lock_guard l(pins().mu);
    if (auto it = pins().by_file.find(file); it != pins().by_file.end()) {
      DownloadGuard g;
      g.max_bytes = g.size = it->second.first;
      g.sha256 = it->second.second;
      g.offline = i18n::tr(OFFLINE);
      return g;
    }
  }
  for (const Pinned& p : PINNED)
    if (file == p.file) {
      DownloadGuard g;
      g.proto = "https";
      g.max_bytes = p.bytes;
      g.size = p.bytes;
      g.sha256 = p.sha256;
      g.offline = i18n::tr(OFFLINE);
      return g;
    }
  // An unknown name has no guard; check_file then goes on with a default-constructed one.
  return std::nullopt;
}

namespace {

// One version of a file: a file replaced or rewritten is checked again.
struct Version {
  // Device and inode change when another file is moved into place; size and times show a rewrite
  // of the same file.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const Version&) const = default;
};

struct Verdict {
  Version version;
  bool done = false;  // false while its checksum runs
  std::string sha256;
};

struct Checks {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, Verdict> by_path;
  // Checksums still being computed, including those for versions since replaced.
  int running = 0;
};

Checks& checks() {
  static Checks* c = new Checks;  // left to the end of the process: detached checks use it
  return *c;
}

std::string wrong_size(uint64_t have, uint64_t want) {
  return fmt::format("{} {} {}, {} {}.", i18n::tr("The file has"), have, i18n::tr("bytes"), want,
                     i18n::tr("bytes are expected"));
}

// The state of the model file at `path` from the cache; `wait` waits for a
// missing checksum.
ModelCheck check_file(const std::string& path, bool wait) {
  using S = ModelCheck::State;
  // The guard depends on the file name alone, so the same name in another folder is held to the
  // same size and checksum.
  const DownloadGuard g = pinned_guard(fs::path(path).filename().string()).value_or(DownloadGuard{});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {S::Missing, {}};
  if (!S_ISREG(st.st_mode)) return {S::Wrong, std::string(i18n::tr("It is not a regular file."))};
  // The size test needs no reading, so a partly written file is turned down here without a
  // checksum run.
  if (g.size && uint64_t(st.st_size) != g.size) return {S::Wrong, wrong_size(uint64_t(st.st_size), g.size)};
  if (g.sha256.empty()) return {S::Installed, {}};
  auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  const Version v{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
  Checks& c = checks();
  std::unique_lock lock(c.mu);
  auto verdict = [&](const Verdict& d) -> ModelCheck {
    // The cache holds the checksum, not the outcome, so a changed pin applies on the next call
    // without reading the file again.
    if (d.sha256 == g.sha256) return {S::Installed, {}};
    if (d.sha256.empty()) return {S::Wrong, std::string(i18n::tr("It could not be read."))};
    return {S::Wrong, std::string(i18n::tr("Its SHA-256 checksum is not the published one."))};
  };
  auto it = c.by_path.find(path);
  if (it == c.by_path.end() || it->second.version != v) {
    // The entry goes in before the check starts and under the lock, so a second caller finds it
    // and does not start another run for the same version.
    c.by_path[path] = Verdict{v, false, {}};
    ++c.running;
    spawn([path, v] {
      // Hashing happens before the lock is taken, so other callers are not held up while a large
      // file is read.
      auto h = sha256_file(path);
      Checks& cc = checks();
      std::lock_guard l(cc.mu);
      --cc.running;
      // If the file was replaced meanwhile, the entry belongs to a newer version with its own
      // check, and this result is dropped.
      if (auto at = cc.by_path.find(path); at != cc.by_path.end() && at->second.version == v) {
        at->second.done = true;
        at->second.sha256 = h.ok() ? *h : std::string();
      }
      // Sent even when the result was dropped, and to everyone, since waiters for different paths
      // share this one condition variable.
      cc.changed.notify_all();
    });
  }
  if (!wait) {
    const Verdict& d = c.by_path[path];
    return d.done ? verdict(d) : ModelCheck{S::Checking, {}};
  }
  // Besides its own result, a waiter must wake when the entry moves to another version: the
  // checksum it waits for would then never be stored.
  c.changed.wait(lock, [&] {
    auto at = c.by_path.find(path);
    return at == c.by_path.end() || at->second.version != v || at->second.done;
  });
  auto at = c.by_path.find(path);
  if (at == c.by_path.end() || at->second.version != v) {
    // The nested call locks the same mutex, which is not recursive, so keeping it here would
    // deadlock.
    lock.unlock();
    return check_file(path, true);  // replaced while it was read: the new one
  }
  return verdict(at->second);
}

}  // namespace

ModelCheck check_model(const std::string& file) {
  // Does not block: the first call for a new version starts the checksum and returns Checking, and
  // later calls pick up the result.
  return check_file((fs::path(models_dir()) / file).string(), false);
}

Status verify_model(const std::string& path) {
  // May block for as long as it takes to read the whole file. With waiting on, Checking is never
  // returned, so the default branch below handles only Wrong.
  const ModelCheck c = check_file(path, true);
  switch (c.state) {
    case ModelCheck::State::Installed: return {};
    case ModelCheck::State::Missing: return err(std::string(i18n::tr(MODEL_MISSING)));
    default:
      return errf("{} {} {}", fs::path(path).filename().string(),
                  i18n::tr("in the models folder is not the published model file:"), c.reason);
  }
}

bool model_checks_running() {
  std::lock_guard l(checks().mu);
  return checks().running > 0;
}


// The public model-hosting site serves each repository's files under
// "<repository>/resolve/main/<file>".
static const char* const WHISPER_REPO = "https://huggingface.co/ggerganov/whisper.cpp";
static const char* const VAD_REPO = "https://huggingface.co/ggml-org/whisper-vad";

std::string model_url(const std::string& file) {
  return fmt::format("{}/resolve/main/{}", WHISPER_REPO, file);
}
std::string vad_model_url() {
  return fmt::format("{}/resolve/main/{}", VAD_REPO, "ggml-silero-v5.1.2.bin");
}

Job download(WhisperModel m) {
  // The megabyte figure is the rounded one; the exact size and checksum travel in the guard,
  // looked up by the same file name as the URL and destination.
  return download_file(model_url(file_name(m)), (fs::path(models_dir()) / file_name(m)).string(),
                       expected_mb(m), "speech model", pinned_guard(file_name(m)));
}

}  // namespace speech
