/*
 * Runs the Demucs installation and stem separation against a shell script posing as python3, so
 * that no real Python package is needed. The fixture puts the script first on PATH and moves the
 * data and temporary folders under one private root. Each job works in the background; the tests
 * wait for it and then read its outcome under its lock. What the script was asked to do is read
 * back from the log it appends to, and the temporary folder is checked for leftovers.
 */
#include "speech/demucs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fileio.h"
#include "job_wait.h"

namespace fs = std::filesystem;

namespace {

// Stands in for python3: a venv of itself, a pip that prints percentages and
// marks Demucs installed, and a runner that copies its input to the stems
// (FAKE_MODE: "ok", "nobass", "fail", "sleep"). Every run appends a line to FAKE_LOG.
const char* const FAKE = R"SH(#!/bin/sh
echo "run $* TORCH_HOME=$TORCH_HOME" >> "$FAKE_LOG"
[ "$1" = "-I" ] && shift
case "$1" in
  -c)
    case "$2" in
      "import venv, ensurepip") [ -z "$FAKE_NO_VENV" ] ;;
      "import demucs") [ -f "$(dirname "$0")/../demucs-installed" ] ;;
      *) exit 3 ;;
    esac
    exit $? ;;
  -m)
    if [ "$2" = venv ]; then mkdir -p "$3/bin" && cp "$0" "$3/bin/python3" && exit 0; fi
    if [ "$2" = pip ]; then
      printf 'Collecting demucs\n 10%%\r 55%%\r100%%\r' >&2
      touch "$(dirname "$0")/../demucs-installed"; exit 0
    fi
    exit 3 ;;
esac
out="$3"
echo "folder $(stat -c %a "$out") $out" >> "$FAKE_LOG"
echo $$ > "$FAKE_LOG.pid"
case "$FAKE_MODE" in
  fail) echo "boom: no module named demucs" >&2; exit 1 ;;
  sleep) sleep 60; exit 0 ;;
esac
for s in vocals drums bass other; do
  [ "$FAKE_MODE" = nobass ] && [ $s = bass ] && continue
  cp "$2" "$out/$s.wav"
done
printf ' 50%%\r100%%\r' >&2
echo done >&2
)SH";

// A file that cannot be opened gives an empty string, so a missing log shows up as failed
// searches.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Demucs : public ::testing::Test {
 protected:
  fs::path root, log;
  std::string old_path;
  speech::DemucsCheckpoint ck;

  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the removal clears what
    // an earlier run with the same id left.
    root = fs::temp_directory_path() / ("q44_demucs_" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "tmp");
    ASSERT_TRUE(fileio::write_file((root / "bin" / "python3").string(), FAKE).ok());
    // Without the execute permission the search through PATH would pass over the script.
    fs::permissions(root / "bin" / "python3", fs::perms::owner_all);
    log = root / "fake.log";
    old_path = getenv("PATH");
    // The script's folder goes in front so that it wins over a real python3. The old value stays
    // behind it because the script itself calls cp, mkdir and stat.
    setenv("PATH", ((root / "bin").string() + ":" + old_path).c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("TMPDIR", (root / "tmp").c_str(), 1);
    setenv("FAKE_LOG", log.c_str(), 1);
    setenv("FAKE_MODE", "ok", 1);
    unsetenv("FAKE_NO_VENV");
    // A small stand-in checkpoint, already in place and whole.
    ck.url = "https://127.0.0.1:9/never.th";
    ck.file = "ck.th";
    // Size and hash describe the three bytes that make_env writes by default. Other bytes of the
    // same length, such as "abd", pass the size check and are caught by the hash alone.
    ck.guard.size = 3;
    ck.guard.sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // "abc"
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("TMPDIR");
    fs::remove_all(root);
  }
  // Follows the layout of the torch hub cache, hub/checkpoints under TORCH_HOME, which the job
  // sets to the torch folder in demucs_dir().
  fs::path checkpoint() const { return fs::path(speech::demucs_dir()) / "torch/hub/checkpoints/ck.th"; }
  // Builds by hand the state in which separation can start: an interpreter in place and a
  // checkpoint beside it. Passing other bytes gives a damaged checkpoint.
  void make_env(std::string ck_bytes = "abc") {
    fs::create_directories(fs::path(speech::demucs_dir()) / "bin");
    fs::copy_file(root / "bin" / "python3", speech::demucs_python());
    fs::create_directories(checkpoint().parent_path());
    ASSERT_TRUE(fileio::write_file(checkpoint().string(), ck_bytes).ok());
  }
  // Waits for the end first, then copies error and result under the job's lock. Callers that also
  // read the log take the lock after this returns, not before.
  speech::Outcome run(const speech::Job& j) {
    EXPECT_TRUE(wait_done(j));
    std::lock_guard lk(j->mu);
    return {j->error, j->result};
  }
};

// Mono at 48 kHz on purpose: the stems come back as 44.1 kHz stereo, so both conversions are
// exercised.
audio::Buffer mono48(size_t n) {
  audio::Buffer b;
  b.rate = 48000;
  b.chans.assign(1, audio::Plane(n));
  for (size_t i = 0; i < n; ++i) b.chans[0][i] = 0.6f * std::sin(float(i) * 0.01f);
  return b;
}

}  // namespace

TEST_F(Demucs, SeparatesInAPrivateFolderItRemoves) {
  make_env();
  // Occupies the name that could be foreseen from the process id, open to all users. The job must
  // pick another folder and leave this one untouched.
  const fs::path planted = root / "tmp" / ("quillon_demucs_" + std::to_string(getpid()));
  fs::create_directories(planted);
  fs::permissions(planted, fs::perms::all);
  const audio::Buffer in = mono48(4800);
  speech::Outcome o = run(speech::separate(in, "song", ck));
  ASSERT_FALSE(o.error) << *o.error;
  // The pointer form of any_cast gives null on another result type, where the reference form would
  // throw.
  auto* st = std::any_cast<speech::result::Stems>(&o.result);
  ASSERT_NE(st, nullptr);
  const char* names[4] = {"vocals", "drums", "bass", "other"};
  ASSERT_EQ(st->stems.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(st->stems[i].first, std::string("song - ") + names[i] + ".wav");
    // Kinds are numbered from 1 in the order of the names: vocals 1, drums 2, bass 3, other 4.
    EXPECT_EQ(st->kinds[i], i + 1);
    const audio::Buffer& b = st->stems[i].second;
    EXPECT_EQ(b.rate, 44100u);
    ASSERT_EQ(b.channels(), 2u);
    EXPECT_EQ(b.len(), audio::resampled_len(4800, 48000, 44100));
    EXPECT_EQ(b.chans[0], b.chans[1]);
    const float v = b.chans[0][100] * 32768.0f;  // 16-bit samples
    EXPECT_EQ(v, std::round(v));
    // The script copies its input, so each stem must still be the sine. Frame 100 at 44100 Hz
    // falls at about 108.84 in the 48000 Hz input, hence the scaled argument.
    EXPECT_NEAR(b.chans[0][100], 0.6f * std::sin(100 * 48000.0f / 44100.0f * 0.01f), 1e-3);
  }
  const std::string l = slurp(log);
  // Isolated interpreter of the environment, its own TORCH_HOME, a 0700 folder.
  EXPECT_NE(l.find("run -I " + (fs::path(root) / "tmp").string() + "/quillon_demucs_"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("TORCH_HOME=" + speech::demucs_dir() + "/torch"), std::string::npos);
  const size_t f = l.find("folder 700 ");
  ASSERT_NE(f, std::string::npos) << l;
  // The path starts after the 11 characters of "folder 700 " and ends at the line break.
  const std::string used = l.substr(f + 11, l.find('\n', f) - f - 11);
  EXPECT_NE(used, planted.string());
  EXPECT_FALSE(fs::exists(used));
  EXPECT_TRUE(fs::is_empty(planted));
}

TEST_F(Demucs, FailuresOfTheRunner) {
  make_env();
  struct Case {
    const char* mode;
    const char* error;
    const char* log;
  };
  // In the first case the runner exits with 0 yet leaves out one stem, so success has to be judged
  // by the files too. In the second it exits with 1, and its stderr must reach the job's log. The
  // empty log text of the first case matches any log.
  for (Case c : {Case{"nobass", "Demucs finished but bass.wav could not be read: ", ""},
                 Case{"fail", "Demucs stopped with an error — see the log below.", "boom"}}) {
    setenv("FAKE_MODE", c.mode, 1);
    speech::Job j = speech::separate(mono48(1000), "x", ck);
    speech::Outcome o = run(j);
    ASSERT_TRUE(o.error) << c.mode;
    // Searching backwards from position 0 can match only there, so this tests for a prefix; the
    // first message goes on with a reason that is not compared.
    EXPECT_EQ(o.error->rfind(c.error, 0), 0u) << *o.error;
    std::lock_guard lk(j->mu);
    EXPECT_NE(j->log.find(c.log), std::string::npos) << j->log;
  }
  EXPECT_TRUE(fs::is_empty(root / "tmp"));
}

TEST_F(Demucs, StopKillsTheRunner) {
  make_env();
  setenv("FAKE_MODE", "sleep", 1);
  speech::Job j = speech::separate(mono48(1000), "x", ck);
  const fs::path pidfile = log.string() + ".pid";
  // The shell creates the file before echo fills it, so existence alone is not enough: an empty
  // file would make stoi throw.
  ASSERT_TRUE(wait_until([&] { return fs::exists(pidfile) && fs::file_size(pidfile) > 0; }));
  const pid_t pid = std::stoi(slurp(pidfile));
  {
    // The flag is set under the job's lock, as the worker shares this state.
    std::lock_guard lk(j->mu);
    j->cancel = true;
  }
  speech::Outcome o = run(j);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(*o.error, speech::STOPPED);
  // Signal 0 delivers nothing and only asks whether the process exists. It is polled because the
  // process may take a moment to disappear.
  EXPECT_TRUE(wait_until([&] { return kill(pid, 0) != 0; }));
  EXPECT_TRUE(fs::is_empty(root / "tmp"));
}

TEST_F(Demucs, DamagedCheckpointIsDeletedAndPythonNeverStarts) {
  make_env("abd");
  speech::Outcome o = run(speech::separate(mono48(1000), "x", ck));
  ASSERT_TRUE(o.error);
  EXPECT_FALSE(fs::exists(checkpoint()));
  // The script logs each start before doing anything else, so a missing log proves that it never
  // ran.
  EXPECT_FALSE(fs::exists(log)) << slurp(log);
  EXPECT_TRUE(fs::is_empty(root / "tmp"));
}

TEST_F(Demucs, Install) {
  EXPECT_FALSE(speech::demucs_installed());
  // Too little space: nothing is started.
  speech::Outcome low = run(speech::install_demucs([] { return std::optional<uint64_t>(2999); }));
  ASSERT_TRUE(low.error);
  EXPECT_EQ(*low.error,
            "Not enough disk space: 2999 MB free, about 3 000 MB needed for Demucs and PyTorch.");
  EXPECT_FALSE(fs::exists(log));

  setenv("FAKE_NO_VENV", "1", 1);
  // An empty value means the free space is unknown. That does not block the installation, which
  // goes on to the venv check and fails there.
  speech::Outcome novenv = run(speech::install_demucs([] { return std::optional<uint64_t>{}; }));
  ASSERT_TRUE(novenv.error);
  EXPECT_EQ(*novenv.error, speech::VENV_MISSING);
  unsetenv("FAKE_NO_VENV");

  // Exactly 3000 MB is enough, where 2999 was refused above.
  speech::Job j = speech::install_demucs([] { return std::optional<uint64_t>(3000); });
  speech::Outcome ok = run(j);
  ASSERT_FALSE(ok.error) << *ok.error;
  EXPECT_TRUE(fs::exists(speech::demucs_python()));
  // Holds because the script's pip leaves a mark beside the environment's bin folder, and its
  // answer to "import demucs" looks for that mark.
  EXPECT_TRUE(speech::demucs_installed());
  const std::string l = slurp(log);
  EXPECT_NE(l.find("run -I -m pip install --progress-bar raw -r " + speech::demucs_dir() +
                   "/requirements.txt"),
            std::string::npos)
      << l;
  EXPECT_EQ(slurp(fs::path(speech::demucs_dir()) / "requirements.txt"),
            speech::demucs_requirements());
  std::lock_guard lk(j->mu);
  EXPECT_NE(j->log.find("Collecting demucs"), std::string::npos);

  speech::DemucsProbe probe;
  probe.refresh();
  // The probe answers later, from the background; until then answer() is empty, hence the polling.
  EXPECT_TRUE(wait_until([&] { return probe.answer().has_value(); }));
  EXPECT_EQ(probe.answer(), std::optional<bool>(true));
}
