// Background jobs shared by every long task, speech models and downloads.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/audio.h"
#include "platform/result.h"

namespace speech {

struct Word {
  std::string text;
  double start = 0, end = 0;
};

struct Segment {
  std::string text;
  double start = 0, end = 0;
  std::vector<Word> words;

  // Its words, or, when the recogniser gave none, its text split at white space
  // into words sharing its time equally.
  std::vector<Word> words_or_split() const;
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
  std::vector<uint8_t> kinds;  // per stem: 1 vocals, 2 drums, 3 bass, 4 other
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
// Runs `work` on a new detached thread (never joined). A thread that cannot be
// started ends the program with "failed to spawn thread".
void spawn(std::function<void()> work);
// The same for a job: an allocation that fails on its thread ends the job with
// kNoMemory instead of the program.
void spawn(const Job& job, std::function<void()> work);
inline constexpr const char* kNoMemory = "Not enough memory to finish this task.";
// The last thing a worker does with the record.
void finish(const Job& job, JobResult r);
void finish(const Job& job, std::string error);
bool cancelled(const Job& job);

// What a finished job left in its record, taken out of it.
struct Outcome {
  std::optional<std::string> error;
  std::optional<JobResult> result;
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

// Speech models.
enum class WhisperModel : uint8_t { Tiny, Base, Small };
const char* file_name(WhisperModel m);
uint16_t expected_mb(WhisperModel m);
const char* label(WhisperModel m);
// The model file is there with its published size (speech::check_model: its
// checksum good or not known yet).
bool installed(WhisperModel m);

std::string models_dir();
// The folder whose volume the free space is read for: the models folder, or
// HOME (else "/") while the models folder does not exist.
std::string free_space_folder();
// Whole megabytes (MiB) available to the user on that volume; nothing when it
// cannot be read.
std::optional<uint64_t> free_mb();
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
// The published size and SHA-256 of a model file the program fetches (a Whisper
// model or the voice model), https only; nothing for any other name.
std::optional<DownloadGuard> pinned_guard(const std::string& file);

// Replaces the published size and SHA-256 of a model file for this process (tests
// put models of their own under the real names); 0 bytes takes the replacement away.
void pin(const std::string& file, uint64_t bytes, std::string sha256);

// A model file in the models folder, by its pinned size and SHA-256: a file put
// there by hand (no network) is used only once it is the published one.
struct ModelCheck {
  enum class State : uint8_t { Missing, Checking, Installed, Wrong };
  State state = State::Missing;
  std::string reason;  // Wrong: what is wrong, in the user's words (translated)
};
// Never waits: a file of the right size whose checksum is not known yet is
// checked on a thread of its own (once per file version) and is Checking meanwhile.
ModelCheck check_model(const std::string& file);
// The same for a worker, for the model file at `path` (pinned by its name): waits
// for the checksum; the error says what is wrong. A name without a pin is not checked.
Status verify_model(const std::string& path);
// True while a checksum runs, so the window keeps redrawing until it is known.
bool model_checks_running();

// A failed download for want of a network, in the user's words.
inline const char* const OFFLINE = "No internet connection: the model could not be downloaded.";

// The status text and progress of one pass of a download with `bytes` written.
struct Pass {
  std::string message;
  float progress = 0;
};
Pass download_pass(uint64_t bytes, uint64_t expected_mb, const std::string& label);

inline const char* const DAMAGED =
    "The download was damaged (its checksum does not match) and has been deleted.";
inline const char* const ALREADY_DOWNLOADING = "This file is already being downloaded.";

// Starts the download thread: curl into "<dest without extension>.part" (or a
// private temporary file with `keep_existing`), held under an exclusive lock
// until it is renamed into place or deleted; the job ends with Done holding the
// file's path. `free_space` is asked once before anything is fetched.
Job download_file(const std::string& url, const std::string& dest, uint64_t expected_mb,
                  const std::string& label, std::optional<DownloadGuard> guard = std::nullopt,
                  FreeSpaceReader free_space = free_mb);
// A Whisper model into the models folder, checked against its pinned guard.
Job download(WhisperModel m);
// "ggml-base.bin" -> "ggml-base.part"; a name without extension, or one already
// ending in ".part", gets ".part" added.
std::string partial_path(const std::string& dest);

// Where the model files are fetched from (host plus repositories).
std::string model_url(const std::string& file);
std::string vad_model_url();

// SHA-256 of a regular file as lower-case hex.
Result<std::string> sha256_file(const std::string& path);

}  // namespace speech

namespace whisper {
struct Model;
struct Transcript;
}  // namespace whisper

namespace speech {

// Transcription.
inline const char* const MODEL_MISSING = "The speech model is not downloaded yet.";

// Converts the sound to mono 16 kHz here, then transcribes it on a worker; the
// job's first message is "Preparing audio…", its result a Transcript. `language`
// is a code such as "en", or "auto" to let the model tell.
Job transcribe(const audio::Buffer& sound, WhisperModel model, const std::string& language,
               bool translate);
// The worker's part, on the calling thread: checks and loads the model file, decodes
// the samples (mono 16 kHz) and finishes the job. The model and its decoding state
// are released before the job is finished, whatever the outcome.
void run_whisper(const Job& job, std::vector<float> samples, const std::string& model_path,
                 const std::string& language, bool translate);

// Sentences with their words from what the engine decoded: token texts glued into
// words at leading spaces, special tokens left out, times clamped into the sentence.
std::vector<Segment> segments_from(const whisper::Model& m, const whisper::Transcript& t);
// The language code of a transcription: English when translating, else the one the
// decoder used, else the one asked for ("auto" meaning English).
std::string language_of(const whisper::Transcript& t, const std::string& requested,
                        bool translate);

// The logical processors this process may run on, at most `cap`; `unknown` when
// that cannot be read.
int threads_available(int cap, int unknown);

// "HH:MM:SS,mmm" of round(t × 1000) ms; negative times count as zero.
std::string srt_time(double secs);
// SRT subtitles: numbered blocks "n\nHH:MM:SS,mmm --> HH:MM:SS,mmm\ntext\n\n".
std::string srt(const std::vector<Segment>& segments);
// The sentences joined by single spaces.
std::string plain_text(const std::vector<Segment>& segments);

}  // namespace speech
