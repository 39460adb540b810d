/*
 * Installs Demucs into its own Python environment and runs separations with it, both as background
 * jobs that return at once. A separation writes the sound and a runner script to a temporary
 * folder, makes sure the model checkpoint is in place, starts Python and loads the stems it leaves
 * behind. Workers report through the Job, whose message and progress are written under its mutex.
 * The installed test runs apart from these jobs, through DemucsProbe.
 */
#include "speech/demucs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/fileio.h"
#include "base/i18n.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "speech/separate.h"

namespace fs = std::filesystem;

namespace speech {

namespace {

// The script scales the input by its mean and deviation before the model and undoes that
// afterwards; the small term added to the deviation avoids dividing by zero on silence. It writes
// one WAV per model source, named after the source, and separate_in_folder looks the files up by
// those names. Samples are clamped before the 16-bit conversion so that peaks cannot wrap.
const char* const RUNNER = R"PY(# Runs Demucs without the audio-file loading of torchaudio and FFmpeg.
# Usage: demucs_runner.py INPUT.wav OUTPUT_FOLDER
# Input: 16-bit PCM WAV at 44.1 kHz, stereo, written by Quillon.
import sys
import wave

import numpy as np
import torch
from demucs.apply import apply_model
from demucs.pretrained import get_model


def read_wav(path):
    with wave.open(path, "rb") as w:
        rate = w.getframerate()
        chans = w.getnchannels()
        frames = w.getnframes()
        data = np.frombuffer(w.readframes(frames), dtype="<i2")
    x = data.astype(np.float32) / 32768.0
    return torch.from_numpy(x.reshape(-1, chans).T.copy()), rate


def write_wav(path, x, rate):
    y = x.T.clamp(-1.0, 1.0).numpy() * 32767.0
    y = y.astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(y.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(y.tobytes())


def main():
    src, out = sys.argv[1], sys.argv[2]
    x, rate = read_wav(src)
    model = get_model("htdemucs")
    model.eval()
    if x.shape[0] == 1:
        x = x.repeat(2, 1)
    ref = x.mean(0)
    mean = ref.mean()
    std = ref.std() + 1e-8
    x = (x - mean) / std
    with torch.no_grad():
        y = apply_model(model, x[None], device="cpu", progress=True, split=True, overlap=0.25)[0]
    y = y * std + mean
    for name, s in zip(model.sources, y):
        write_wav(f"{out}/{name}.wav", s, rate)
    print("done", file=sys.stderr)


if __name__ == "__main__":
    main()
)PY";

// The included file supplies the initialiser itself, so it must hold string literals and no
// semicolon.
const char* const REQUIREMENTS =
#include "speech/demucs_requirements.inc"
    ;

// The work folder, private to the user and removed with everything in it.
struct WorkDir {
  std::string path;
  // An empty path means the folder was never made, so nothing is removed. The error_code form
  // keeps a failed removal from throwing out of a destructor.
  ~WorkDir() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void set_message(const Job& job, std::string m) {
  std::lock_guard lk(job->mu);
  job->message = std::move(m);
}

// Runs a download job to its end from this worker, passing its progress on and
// a stop request down.
Status fetch(const Job& job, const DemucsCheckpoint& ck, const std::string& dest) {
  // The guard is copied so that its offline text can be set in the user's language without
  // changing the checkpoint.
  DownloadGuard g = ck.guard;
  g.offline = i18n::tr(OFFLINE);
  // Adding 1 after the whole division keeps the figure from falling below the real size: 84141911
  // bytes become 85.
  Job d = jobs::download_file(ck.url, dest, ck.guard.size / 1'000'000 + 1, "Demucs model", g,
                              [] { return std::optional<uint64_t>{}; });
  for (;;) {
    // A stop request only sets the download's cancel flag. The loop goes on until the download
    // says it is done, so it has ended before this returns.
    bool stop = cancelled(job);
    {
      std::lock_guard lk(d->mu);
      if (stop) d->cancel = true;
      if (d->done) return d->error ? Status(err(*d->error)) : Status();
      const std::string msg = d->message;
      const float p = d->progress;
      // Both mutexes are held here, the download's first and then the job's. Code that needs both
      // must take them in this order or risk a deadlock.
      std::lock_guard lk2(job->mu);
      job->message = msg;
      // Capped below 1 because the separation still follows the download.
      job->progress = std::min(p, 0.99f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string torch_home() { return (fs::path(demucs_dir()) / "torch").string(); }

// The checkpoint in place and whole: a file that fails its check is deleted and
// fetched again.
Status ensure_checkpoint(const Job& job, const DemucsCheckpoint& ck) {
  // PyTorch looks for downloaded checkpoints in hub/checkpoints under TORCH_HOME, so this path
  // must agree with the TORCH_HOME given to the runner.
  const fs::path dir = fs::path(torch_home()) / "hub" / "checkpoints";
  const fs::path dest = dir / fs::path(ck.file).filename();
  std::error_code ec;
  if (fs::exists(dest, ec)) {
    Result<std::string> h = sha256_file(dest.string());
    // A size of 0 means none was stated, and the hash alone decides.
    const bool size_ok = ck.guard.size == 0 || fs::file_size(dest, ec) == ck.guard.size;
    if (h.ok() && size_ok && *h == ck.guard.sha256) return {};
    fs::remove(dest, ec);
  }
  fs::create_directories(dir, ec);
  if (ec) return err(ec.message());
  return fetch(job, ck, dest.string());
}

// The separation itself; its work folder is gone by the time it returns, so the
// job is finished only after that.
using Outcome = std::variant<std::string, result::Stems>;
// Returns an error text or the stems. Each early return also destroys work, so the folder goes on
// failure as well as on success.
Outcome separate_in_folder(const Job& job, const audio::Buffer& sound, const std::string& name,
                           const DemucsCheckpoint& ck) {
  WorkDir work;
  {
    // mkdtemp replaces the XXXXXX in the string itself and creates the folder for this user only.
    // work.path is set only after that succeeds, so a failure leaves nothing to remove.
    std::string tmpl =
        (fs::temp_directory_path() / fmt::format("quillon_demucs_{}_XXXXXX", getpid())).string();
    if (!mkdtemp(tmpl.data())) return fileio::sys_error(errno);
    work.path = tmpl;
  }
  const fs::path dir(work.path);
  const std::string input = (dir / "input.wav").string(), runner = (dir / "demucs_runner.py").string();
  if (Status s = audio::save_wav(sound, input, false); !s) return s.error();
  if (Status s = fileio::write_file(runner, RUNNER); !s) return s.error();
  // Must come before the runner starts, so that Python finds the checkpoint instead of fetching
  // one itself.
  if (Status s = ensure_checkpoint(job, ck); !s) return s.error();
  set_message(job, "Separating the sources with Demucs…");
  {
    // A download may have left the progress near 0.99, so it starts again for the separation.
    std::lock_guard lk(job->mu);
    job->progress = 0;
  }
  // env sets TORCH_HOME for this one process. The -I switch makes Python ignore PYTHON* variables
  // and the user's site folder, but TORCH_HOME still gets through.
  const std::vector<std::string> argv = {"/usr/bin/env", "TORCH_HOME=" + torch_home(),
                                         demucs_python(), "-I", runner, input, work.path};
  if (Status s = run_logged(job, argv, "Demucs"); !s) return s.error();
  std::array<audio::Buffer, 4> bufs;
  // Stems are loaded in the order of STEM_NAMES, whatever order the model wrote them in. One
  // unreadable file fails the whole separation.
  for (size_t i = 0; i < 4; ++i) {
    const std::string stem = separate::STEM_NAMES[i];
    auto b = audio::load((dir / (stem + ".wav")).string());
    if (!b.ok())
      return fmt::format("Demucs finished but {}.wav could not be read: {}", stem, b.error());
    bufs[i] = std::move(b->buf);
  }
  return separate::named_stems(name, std::move(bufs));
}

void separate_worker(const Job& job, const audio::Buffer& sound, const std::string& name,
                     const DemucsCheckpoint& ck) {
  Outcome o = separate_in_folder(job, sound, name, ck);
  if (auto* e = std::get_if<std::string>(&o)) return finish(job, std::move(*e));
  finish(job, std::move(std::get<result::Stems>(o)));
}

// Counts requirement lines and those with a hash on the same line; comments, options and indented
// continuation lines are passed over. Two requirements with one hash between them give false, and
// so does a text with no requirements.
bool all_hashed(const std::string& req) {
  size_t lines = 0, hashed = 0, pos = 0;
  while (pos < req.size()) {
    size_t end = req.find('\n', pos);
    if (end == std::string::npos) end = req.size();
    const std::string line = req.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == '-' || line[0] == ' ') continue;
    ++lines;
    if (line.find("--hash=") != std::string::npos) ++hashed;
  }
  return lines > 0 && hashed == lines;
}

// The steps depend on each other: pip runs from the environment, and requirements.txt is written
// into its folder. An existing interpreter skips the creation, so a repeated install goes straight
// to pip.
void install_worker(const Job& job, const FreeSpaceReader& free_space) {
  // Only a known shortage stops the install; if the free space cannot be read, it goes on.
  if (std::optional<uint64_t> mb = free_space(); mb && *mb < 3000)
    return finish(job, fmt::format("Not enough disk space: {} MB free, about 3 000 MB needed for "
                                   "Demucs and PyTorch.",
                                   *mb));
  const fs::path dir(demucs_dir());
  std::error_code ec;
  if (!fs::exists(demucs_python(), ec)) {
    // Importing ensurepip as well catches systems where Python is present but cannot put pip into
    // a new environment.
    auto probe = platform::process::run({"python3", "-I", "-c", "import venv, ensurepip"});
    if (!probe.ok()) return finish(job, fmt::format("Could not start {}: {}", "python3", probe.error()));
    if (probe->status != 0) return finish(job, std::string(VENV_MISSING));
    fs::create_directories(dir.parent_path(), ec);
    if (Status s = run_logged(job, {"python3", "-I", "-m", "venv", dir.string()}, "venv"); !s)
      return finish(job, s.error());
  }
  const std::string req = (dir / "requirements.txt").string();
  if (Status s = fileio::write_file(req, REQUIREMENTS); !s) return finish(job, s.error());
  std::vector<std::string> argv = {demucs_python(), "-I", "-m", "pip", "install",
                                   "--progress-bar", "raw", "-r", req};
  // With this switch pip refuses requirements that lack a hash, so it is passed only when each one
  // carries its own.
  if (all_hashed(REQUIREMENTS)) argv.push_back("--require-hashes");
  if (Status s = run_logged(job, argv, "pip"); !s) return finish(job, s.error());
  finish(job, result::Done{dir.string()});
}

}  // namespace

std::string demucs_dir() { return (platform::paths::data_dir() / "Demucs").string(); }
std::string demucs_python() { return (fs::path(demucs_dir()) / "bin" / "python3").string(); }

bool demucs_installed() {
  std::error_code ec;
  // Without an interpreter the answer is no, and no process is started.
  if (!fs::exists(demucs_python(), ec)) return false;
  platform::process::Options o;
  o.max_output = 0;
  auto r = platform::process::run({demucs_python(), "-I", "-c", "import demucs"}, o);
  return r.ok() && r->status == 0;
}

// Held by shared_ptr in the probe and in each test thread, so a test may end after the probe is
// gone. The mutex guards the answer and the generation.
struct DemucsProbeState {
  std::mutex mu;
  std::optional<bool> answer;
  uint64_t generation = 0;
};

// Each call takes a new generation, and a test stores its answer only if its number is still
// current. If test 1 ends after test 2 was started, its result is dropped. Until a new answer
// arrives the previous one stays.
void DemucsProbe::refresh() {
  if (!state) state = std::make_shared<DemucsProbeState>();
  uint64_t gen;
  {
    std::lock_guard lk(state->mu);
    gen = ++state->generation;
  }
  spawn([s = state, gen] {
    // Runs outside the lock, so answer() does not wait for Python.
    const bool yes = demucs_installed();
    std::lock_guard lk(s->mu);
    if (s->generation == gen) s->answer = yes;
  });
}

std::optional<bool> DemucsProbe::answer() const {
  if (!state) return std::nullopt;
  std::lock_guard lk(state->mu);
  return state->answer;
}

Job install_demucs(FreeSpaceReader free_space) {
  Job job = new_job("Installing Demucs with pip (this downloads about 2 GB)…");
  spawn(job, [job, free_space] { install_worker(job, free_space); });
  return job;
}

DemucsCheckpoint demucs_checkpoint() {
  DemucsCheckpoint c;
  c.url = "https://dl.fbaipublicfiles.com/demucs/hybrid_transformer/955717e8-8726e21a.th";
  c.file = "955717e8-8726e21a.th";
  c.guard.proto = "https";
  c.guard.size = 84141911;
  // The same as size. The part of the file name after the dash is the start of the hash, so url,
  // file, both sizes and sha256 must change together.
  c.guard.max_bytes = 84141911;
  c.guard.sha256 = "8726e21a993978c7ba086d3872e7608d7d5bfca646ca4aca459ffda844faa8b4";
  return c;
}

Job separate(const audio::Buffer& buf, const std::string& name, const DemucsCheckpoint& ck) {
  Job job = new_job("Separating the sources with Demucs…");
  // Converted on the calling thread before the job starts. The worker gets the result and keeps no
  // reference to buf.
  audio::Buffer sound = buf.conform(2, 44100);
  spawn(job, [job, sound = std::move(sound), name, ck] { separate_worker(job, sound, name, ck); });
  return job;
}

const char* demucs_runner() { return RUNNER; }
const char* demucs_requirements() { return REQUIREMENTS; }

}  // namespace speech
