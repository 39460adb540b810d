// Voice-activity detection and silence removal.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/audio.h"
#include "platform/result.h"
#include "speech/speech.h"

namespace vad {

// The voice-activity model, directly in the models folder.
inline const char* const MODEL_FILE = "ggml-silero-v5.1.2.bin";
// The model file is there with its published size, its checksum good or not known
// yet (speech::check_model).
bool installed();
// Fetches the model into the models folder, checked against its pinned guard
// (announced as 1 MB, label "voice model"); the job ends with Done.
speech::Job download_model();

using FrameRange = std::pair<size_t, size_t>;  // [start, end) in frames

// The silent frame ranges around speech ranges given in seconds: the gaps before,
// between and after them in a sound of `frames` frames at `rate` (starts truncated,
// ends raised to the next whole frame, both held to the length); empty gaps left out.
std::vector<FrameRange> silences(const std::vector<std::pair<double, double>>& speech, size_t frames,
                                 uint32_t rate);

// The four settings of a detection, as the Voice Activity Detection dialog keeps them.
struct Settings {
  float threshold = 0.5f;       // speech probability, 0…1
  int32_t min_silence_ms = 300;  // shorter pauses do not end speech
  int32_t min_speech_ms = 250;   // shorter speech is ignored
  int32_t pad_ms = 80;           // kept around each stretch of speech
};

inline const char* const MODEL_MISSING = "The voice detection model is not downloaded yet.";

using SpeechRanges = std::vector<std::pair<double, double>>;  // seconds

// Where people speak in the sound (seconds from its start), on the calling thread:
// the sound is made mono 16 kHz and run through the model in `models_folder`.
Result<SpeechRanges> detect_speech(const audio::Buffer& sound, const Settings& s,
                                   const std::string& models_folder = speech::models_dir());
// The same on a worker with a copy of the sound: "Detecting speech…", no progress on
// the way, never stopped; ends with Ranges or the error text.
speech::Job detect_job(const audio::Buffer& sound, const Settings& s);

}  // namespace vad
