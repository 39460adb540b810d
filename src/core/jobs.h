// Background jobs shared by every long task, and downloads. What a job hands back
// is its starter's own type; the record only carries it.
#pragma once
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace jobs {

// What a finished download hands back.
struct Done {
  std::string path;  // the file it was saved as
};

// One job's record, shared by the UI and the worker; every access under `mu`.
struct JobState {
  std::mutex mu;
  std::string message;
  std::string log;  // the child's error output, at most the last 8000 bytes
  std::optional<std::string> error;  // "Stopped." means cancelled
  std::any result;  // what a successful job handed back, of the type its starter knows
  float progress = 0;
  bool done = false;
  bool cancel = false;
};
using Job = std::shared_ptr<JobState>;

inline const char* const STOPPED = "Stopped.";

Job new_job(std::string message);
// Runs `work` on a new detached thread (never joined). A thread that cannot be
// started ends the program with "failed to spawn thread".
void spawn(std::function<void()> work);
// The same for a job: an allocation that fails on its thread ends the job with
// kNoMemory instead of the program.
void spawn(const Job& job, std::function<void()> work);
inline constexpr const char* kNoMemory = "Not enough memory to finish this task.";
// The last thing a worker does with the record: a result, or an error.
void finish(const Job& job, std::any r);
void finish(const Job& job, std::string error);
// Any text is an error, never a result.
inline void finish(const Job& job, std::string_view error) { finish(job, std::string(error)); }
inline void finish(const Job& job, const char* error) { finish(job, std::string(error)); }
bool cancelled(const Job& job);
// Asks every job started by spawn and still running to stop, as a cancel does:
// the program is quitting, and no child of a job (a download's curl) may outlive
// it or leave its partial file behind.
void stop_all();

// What a finished job left in its record, taken out of it.
struct Outcome {
  std::optional<std::string> error;
  std::any result;
};
// Nothing while the job runs; once it is done, its error and result are taken
// out of the record (leaving both empty).
std::optional<Outcome> take_outcome(const Job& job);

// The application's one job slot: empty, or the kind of the job with its record.
template <class Kind>
struct JobSlot {
  struct Finished {
    Kind kind;
    Outcome outcome;
  };
  std::optional<std::pair<Kind, Job>> held;

  // Replaces what the slot held: the old record is released here, its worker
  // runs on to its end and its outcome is never read.
  void start(Kind kind, Job job) { held.emplace(std::move(kind), std::move(job)); }
  // Once the held job is done, empties the slot and hands back its kind and outcome.
  std::optional<Finished> take_finished() {
    if (!held) return std::nullopt;
    std::optional<Outcome> o = take_outcome(held->second);
    if (!o) return std::nullopt;
    Finished f{std::move(held->first), std::move(*o)};
    held.reset();
    return f;
  }
};

// Runs a child to its end on the calling thread; its error output becomes the
// job's log and progress. Stops the child when the job is cancelled.
Status run_logged(const Job& job, const std::vector<std::string>& argv, const std::string& name);

// The log/progress rules for one carriage-return-separated piece of output
// (callers hold the lock).
void take_log_piece(JobState& st, const std::string& piece);

// The folder whose volume the free space is read for: `dir`, or HOME (else "/")
// while `dir` does not exist.
std::string free_space_folder(const std::string& dir);
// Whole megabytes (MiB) available to the user on that volume; nothing when it
// cannot be read.
std::optional<uint64_t> free_mb(const std::string& dir);
using FreeSpaceReader = std::function<std::optional<uint64_t>()>;

// What a download may fetch and what it must be before it is installed.
struct DownloadGuard {
  std::string proto = "https";  // curl --proto/--proto-redir value
  uint64_t max_bytes = 0;       // curl --max-filesize; 0: no limit
  uint64_t size = 0;            // exact size of the finished file; 0: not checked
  std::string sha256;           // lower-case hex; empty: not checked
  // Never write over a file that is there: the download goes to a private
  // temporary file and is renamed to a free name ("name (2).ext" and so on).
  bool keep_existing = false;
  // What a failure to reach the host says (curl could not resolve it); empty:
  // curl's own message.
  std::string offline;
};

// The status text and progress of one pass of a download with `bytes` written.
struct Pass {
  std::string message;
  float progress = 0;
};
Pass download_pass(uint64_t bytes, uint64_t expected_mb, const std::string& label);

inline const char* const DAMAGED =
    "The download was damaged (its checksum does not match) and has been deleted.";
inline const char* const ALREADY_DOWNLOADING = "This file is already being downloaded.";
// A download that receives no byte for this long ends (the connection is taken
// for dead) with STALLED; it can be started again.
inline constexpr std::chrono::seconds kStallLimit{60};
inline const char* const STALLED =
    "The download stopped: nothing arrived for 60 seconds. You can start it again.";
// The clock stalls are measured with; each download takes it when it starts
// (tests replace it).
using Clock = std::function<std::chrono::steady_clock::time_point()>;
extern Clock DOWNLOAD_CLOCK;

// Starts the download thread: curl into "<dest without extension>.part" (or a
// private temporary file with `keep_existing`), held under an exclusive lock
// until it is renamed into place or deleted; the job ends with Done holding the
// file's path. `dest` names its folder; `free_space` is asked once before
// anything is fetched.
Job download_file(const std::string& url, const std::string& dest, uint64_t expected_mb,
                  const std::string& label, std::optional<DownloadGuard> guard,
                  FreeSpaceReader free_space);
// "ggml-base.bin" -> "ggml-base.part"; a name without extension, or one already
// ending in ".part", gets ".part" added.
std::string partial_path(const std::string& dest);

// SHA-256 of a regular file as lower-case hex.
Result<std::string> sha256_file(const std::string& path);
// SHA-256 of bytes in memory as lower-case hex.
Result<std::string> sha256_bytes(std::string_view bytes);

}  // namespace jobs
