// Speech models, their downloads and the results of speech jobs.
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
#include "core/jobs.h"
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
using jobs::Done;
}  // namespace result

// The job machinery under the names the speech side uses.
using jobs::ALREADY_DOWNLOADING;
using jobs::cancelled;
using jobs::DAMAGED;
using jobs::download_pass;
using jobs::DownloadGuard;
using jobs::finish;
using jobs::FreeSpaceReader;
using jobs::Job;
using jobs::JobSlot;
using jobs::JobState;
using jobs::kNoMemory;
using jobs::new_job;
using jobs::Outcome;
using jobs::partial_path;
using jobs::Pass;
using jobs::run_logged;
using jobs::sha256_file;
using jobs::spawn;
using jobs::STOPPED;
using jobs::take_log_piece;
using jobs::take_outcome;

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

// jobs::download_file, a bare file name going into the models folder and the
// free space read there unless said otherwise.
Job download_file(const std::string& url, const std::string& dest, uint64_t expected_mb,
                  const std::string& label, std::optional<DownloadGuard> guard = std::nullopt,
                  FreeSpaceReader free_space = free_mb);
// A Whisper model into the models folder, checked against its pinned guard.
Job download(WhisperModel m);

// Where the model files are fetched from (host plus repositories).
std::string model_url(const std::string& file);
std::string vad_model_url();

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
