// Source separation with Demucs, run in a private Python environment of the
// program from pinned requirements, with its checkpoint fetched and checked first.
#pragma once
#include <string>

#include "core/audio.h"
#include "speech/speech.h"

namespace speech {

// The environment's folder (data folder/Demucs) and its interpreter.
std::string demucs_dir();
std::string demucs_python();

// Whether Demucs can be imported in the environment. Blocks until Python ends:
// callers on the UI thread ask it through DemucsProbe.
bool demucs_installed();

// The installed test run once on its own thread, its answer kept until asked again.
struct DemucsProbe {
  std::shared_ptr<struct DemucsProbeState> state;
  // Starts a fresh test (at start-up and after an install).
  void refresh();
  // The last answer; nothing while the first test runs.
  std::optional<bool> answer() const;
};

inline const char* const VENV_MISSING =
    "Python's venv module is missing: install the Debian package python3-venv.";

// Makes the environment and installs the pinned requirements with its pip.
Job install_demucs(FreeSpaceReader free_space = free_mb);

// The model checkpoint Demucs loads, fetched by the program and checked before
// Python ever sees it.
struct DemucsCheckpoint {
  std::string url;
  std::string file;  // its name in $TORCH_HOME/hub/checkpoints
  DownloadGuard guard;
};
DemucsCheckpoint demucs_checkpoint();

// Who separates the stems: the program's own filters or Demucs.
enum class Separator : uint8_t { BuiltIn, Demucs };

// Separates a copy of `buf` (as 16-bit stereo 44.1 kHz) into the four stems named
// "<name> - vocals.wav" and so on, in a private work folder removed at the end.
Job separate(const audio::Buffer& buf, const std::string& name,
             const DemucsCheckpoint& checkpoint = demucs_checkpoint());

// The runner script and the requirements file the program carries.
const char* demucs_runner();
const char* demucs_requirements();

}  // namespace speech
