// Background jobs shared by every long task, speech models and downloads.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/audio.h"
#include "core/result.h"

namespace speech {

struct Word {
  std::string text;
  double start = 0, end = 0;
};

struct Segment {
  std::string text;
  double start = 0, end = 0;
  std::vector<Word> words;
};

// What a successful job hands back.
namespace result {
struct Transcript {
  std::vector<Segment> segments;
  std::string language;
};
struct Translation {
  std::vector<std::string> lines;
};
struct Stems {
  std::vector<std::pair<std::string, audio::Buffer>> stems;
};
struct Ranges {
  std::vector<std::pair<double, double>> ranges;  // seconds
};
struct Done {
  std::string path;  // the file a download was saved as
};
}  // namespace result
using JobResult = std::variant<result::Transcript, result::Translation, result::Stems,
                               result::Ranges, result::Done>;

// One job's record, shared by the UI and the worker; every access under `mu`.
struct JobState {
  std::mutex mu;
  std::string message;
  std::string log;  // the child's error output, at most the last 8000 bytes
  std::optional<std::string> error;  // "Stopped." means cancelled
  std::optional<JobResult> result;
  float progress = 0;
  bool done = false;
  bool cancel = false;
};
using Job = std::shared_ptr<JobState>;

inline const char* const STOPPED = "Stopped.";

Job new_job(std::string message);
// The last thing a worker does with the record.
void finish(const Job& job, JobResult r);
void finish(const Job& job, std::string error);
bool cancelled(const Job& job);

// Runs a child to its end on the calling thread; its error output becomes the
// job's log and progress. Stops the child when the job is cancelled.
Status run_logged(const Job& job, const std::vector<std::string>& argv, const std::string& name);

// The log/progress rules for one carriage-return-separated piece of output
// (callers hold the lock).
void take_log_piece(JobState& st, const std::string& piece);

// Speech models.
enum class WhisperModel : uint8_t { Tiny, Base, Small };
const char* file_name(WhisperModel m);
uint16_t expected_mb(WhisperModel m);
const char* label(WhisperModel m);
bool installed(WhisperModel m);

std::string models_dir();
// Megabytes free on the volume of the models folder, through `df`.
std::optional<uint64_t> free_mb();
// The fourth field of the second line of `df -k` output, in MB.
std::optional<uint64_t> parse_df(const std::string& out);

// Limits on what a download may fetch (used for updates; models need none).
struct DownloadGuard {
  std::string proto = "https";  // curl --proto/--proto-redir value
  uint64_t max_bytes = 0;       // 0: no limit
  std::string sha256;           // lower-case hex; empty: not checked
  // Never write over a file that is there: the download goes to a private
  // temporary file and is renamed to a free name ("name (2).ext" and so on).
  bool keep_existing = false;
};

// Starts the download thread: curl into "<dest without extension>.part" (or a
// private temporary file with `keep_existing`), then a rename; the job ends with
// Done holding the file's path.
Job download_file(const std::string& url, const std::string& dest, uint64_t expected_mb,
                  const std::string& label, std::optional<DownloadGuard> guard = std::nullopt);
Job download(WhisperModel m);
// "ggml-base.bin" -> "ggml-base.part"; a name without extension gets ".part".
std::string partial_path(const std::string& dest);

// Where the model files are fetched from (host plus repositories).
std::string model_url(const std::string& file);
std::string vad_model_url();

// SHA-256 of a file as lower-case hex, through the system's sha256sum.
Result<std::string> sha256_file(const std::string& path);

}  // namespace speech
