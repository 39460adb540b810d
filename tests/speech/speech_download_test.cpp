// Downloads against an HTTPS server on the loopback interface, started by the
// test with a certificate made for the occasion; nothing reaches the network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>

#include "../support/fixtures.h"
#include "base/i18n.h"
#include "job_wait.h"
#include "speech/speech.h"
#include "speech/vad.h"

namespace fs = std::filesystem;
using fixtures::TempDir;

// The Python server is spawned with this environment, so it inherits the test process's variables
// unchanged.
extern char** environ;

namespace {

std::string bytes_of(const std::string& path) {
  auto v = fixtures::read_file(path);
  return std::string(v.begin(), v.end());
}

void put(const std::string& path, const std::string& s) {
  fixtures::write_file(path, std::vector<uint8_t>(s.begin(), s.end()));
}

// A pseudo-random body, so that two files of one size differ everywhere.
std::string body(size_t n, uint32_t seed) {
  // Unsigned arithmetic wraps at 32 bits, so a seed gives the same bytes on each run. The top byte
  // is taken because the low bits of such a generator repeat quickly. With seed 1 the first state
  // is 1015568748, whose top byte is 60, the character '<'.
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = char(seed >> 24);
  }
  return s;
}

// Hashes with the system tool, so the expected value does not come from the code under test. The
// tool prints 64 hex digits before the file name; a command that fails gives an empty string.
std::string sha256sum(const std::string& path) {
  auto out = fixtures::output_of({"sha256sum", "--", path});
  return out ? out->substr(0, 64) : std::string();
}

// Takes the job's mutex because the worker thread may still be writing. An empty string means no
// error is recorded, which is also the case for a job still running.
std::string error_of(const speech::Job& j) {
  std::lock_guard<std::mutex> l(j->mu);
  return j->error.value_or("");
}

// Asks for all three signs at once: ended, no error, and a result of type Done. The pointer form
// of any_cast gives null for an empty or different result instead of throwing.
bool succeeded(const speech::Job& j) {
  std::lock_guard<std::mutex> l(j->mu);
  return j->done && !j->error && std::any_cast<speech::result::Done>(&j->result);
}

// Owns the server process from start to reaping. Each early return in the constructor leaves port_
// at 0, which the fixture's SetUp turns into a failure, and leaves the other fields at values the
// destructor can handle.
class Server {
 public:
  // Serves `folder` (see https_server.py); the port is 0 when it did not start.
  explicit Server(const fs::path& work) : folder_(work / "site") {
    fs::create_directories(folder_);
    cert_ = (work / "cert.pem").string();
    std::string key = (work / "key.pem").string();
    // The certificate is self-signed, so the same file later serves as curl's trust store. The
    // address has to be in subjectAltName because the URLs name the host by IP, and -nodes leaves
    // the key without a passphrase nobody could type.
    auto made = fixtures::run({"openssl", "req", "-x509", "-nodes", "-newkey", "rsa:2048", "-days",
                               "2", "-subj", "/CN=127.0.0.1", "-addext",
                               "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert_});
    if (made.status != 0) return;
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the server inherited the
    // write end of its own input, closing stdin_ would never show it an end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates at 0 and 1 do not carry the close-on-exec flag, so these two ends survive
    // into the server as its input and output.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = QUILLON_SOURCE_DIR "/tests/speech/https_server.py";
    std::string dir = folder_.string();
    std::vector<char*> argv = {const_cast<char*>("python3"), script.data(), dir.data(),
                               cert_.data(), key.data(), nullptr};
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // This end stays open for as long as the server should run. The child's ends were closed just
    // above, so if the server dies before printing, the read below gets an end of file.
    stdin_ = in[1];
    if (rc != 0) {
      // After a failed spawn the pid is not to be relied on. The destructor signals a positive pid
      // only, and kill with -1 would reach every process this user may signal.
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // The first line is "PORT <n>"; bounded, so a broken server fails the test.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // The 120 seconds bound each wait for output, not the whole loop. A timeout or poll error ends
    // it with whatever has arrived.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 120000) > 0) {
      char buf[64];
      // A pipe read may return part of the line, so pieces are appended until the newline: "PORT
      // 45" and then "123\n" still make one port.
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    ::close(out[0]);
    // For "PORT 45123\n" the number starts at offset 5 and atoi stops at the newline, giving
    // 45123. Any other first line leaves the port at 0.
    if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  }
  ~Server() {
    if (stdin_ >= 0) ::close(stdin_);  // the server ends when its input closes
    // The signal also ends a server that does not react to its closed input. Waiting afterwards
    // reaps the process, so it is gone before the suite deletes the folder it serves from.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  const std::string& cert() const { return cert_; }
  fs::path folder() const { return folder_; }
  // The host is written as the IP the certificate names; `path` must bring its own leading slash.
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  fs::path folder_;
  std::string cert_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// One server and its site folder are shared by the suite, while dir_ is new for each test. Served
// names therefore have to differ between tests: a ".go" file left by one would still be there for
// another download of that name.
class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempDir;
    // The folder must exist first, and the certificate path given to curl below is known only once
    // the server object is built.
    server_ = new Server(work_->path);
    ::setenv("CURL_CA_BUNDLE", server_->cert().c_str(), 1);
    // A proxy set on the developer's machine would otherwise receive the loopback requests.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
  }
  static void TearDownTestSuite() {
    // The server goes first because it still reads from the folder that deleting work_ removes.
    delete server_;
    delete work_;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with
    // port 0.
    ASSERT_GT(server_->port(), 0) << "the loopback HTTPS server did not start";
  }
  // A file served by the loopback server.
  static void serve(const std::string& name, const std::string& bytes) {
    put((server_->folder() / name).string(), bytes);
  }
  // Builds a guard that fits the served file exactly: the size limit equals the size, so one more
  // byte is too many. The file must already have been served.
  static speech::DownloadGuard guard_for(const std::string& served) {
    speech::DownloadGuard g;
    g.proto = "https";
    g.size = g.max_bytes = fs::file_size(server_->folder() / served);
    g.sha256 = sha256sum((server_->folder() / served).string());
    return g;
  }
  static inline TempDir* work_ = nullptr;
  static inline Server* server_ = nullptr;
  TempDir dir_;
};

TEST_F(Download, OutcomesAgainstTheLoopbackServer) {
  const std::string good = body(300'000, 1);
  serve("good.bin", good);
  serve("forged.bin", body(good.size(), 2));
  // One byte over the limit, 300001 against 300000, is the smallest excess the guard has to catch.
  serve("larger.bin", good + "x");
  fs::path silero = fs::path(QUILLON_TESTDATA) / "models" / vad::MODEL_FILE;
  // Served through a link: without the file the server answers 404.
  ASSERT_TRUE(fs::is_regular_file(silero)) << silero;
  fs::create_symlink(silero, server_->folder() / vad::MODEL_FILE);
  const speech::DownloadGuard g = guard_for("good.bin");

  struct C {
    const char* what;
    std::string path;
    std::optional<speech::DownloadGuard> guard;
    std::string error;      // empty: ends Done
    bool curl_says;         // `error` is a prefix, followed by curl's own message
    std::string installed;  // the destination's bytes afterwards
  };
  const std::string older = "an older model the user keeps";
  // In curl's exit codes 63 means the size limit was exceeded, 22 an HTTP error status, and 1 a
  // protocol that is not supported or allowed. Where the server announces no size, the expected
  // error is the downloader's own sentence, which gives the guard's 300000 bytes.
  const C cases[] = {
      {"matching size and hash", "/f/good.bin", g, "", false, good},
      {"the real voice model, pinned", std::string("/f/") + vad::MODEL_FILE,
       speech::pinned_guard(vad::MODEL_FILE), "", false, bytes_of(silero.string())},
      {"same size, other bytes", "/f/forged.bin", g, speech::DAMAGED, false, older},
      {"larger than the guard allows", "/f/larger.bin", g, "Download failed: curl: (63) ", true, older},
      {"size not announced", "/chunked/good.bin", g, "", false, good},
      {"size not announced, larger than the guard allows", "/chunked/larger.bin", g,
       "Download failed: the file is larger than 300000 bytes.", false, older},
      {"no end at all", "/endless/good.bin", g, "Download failed: the file is larger than 300000 bytes.", false,
       older},
      {"not found", "/f/missing.bin", g, "Download failed: curl: (22) ", true, older},
      {"redirect to plain http", "/to-http/good.bin", g, "Download failed: curl: (1) ", true, older},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path dest = dir_.path / "model.bin";
    // Written again for each case, since a successful one replaces the destination and the next
    // failure must find the older bytes.
    put(dest.string(), older);
    auto j = speech::download_file(server_->url(c.path), dest.string(), 1, "voice model", c.guard);
    ASSERT_TRUE(wait_done(j));
    if (c.error.empty()) {
      EXPECT_TRUE(succeeded(j)) << error_of(j);
    } else if (c.curl_says) {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the error begins with this prefix.
      EXPECT_EQ(error_of(j).rfind(c.error, 0), 0u) << error_of(j);
      EXPECT_GT(error_of(j).size(), c.error.size()) << "curl's own message is kept";
    } else {
      EXPECT_EQ(error_of(j), c.error);
    }
    EXPECT_EQ(bytes_of(dest.string()), c.installed);
    EXPECT_FALSE(fs::exists(dir_.path / "model.part"));
  }

  // A destination named like a partial file is not written into while downloading.
  fs::path dest = dir_.path / "model.part";
  // The partial file for this name is model.part.part, so a failed download must leave the user's
  // model.part alone.
  put(dest.string(), older);
  auto j = speech::download_file(server_->url("/f/missing.bin"), dest.string(), 1, "voice model", g);
  ASSERT_TRUE(wait_done(j));
  EXPECT_FALSE(succeeded(j));
  EXPECT_EQ(bytes_of(dest.string()), older);
}

// curl exits with 6 when the host's name cannot be resolved, as without a network.
TEST_F(Download, NoNetworkIsSaidInTheUsersWords) {
  const fs::path bin = dir_.path / "bin";
  fs::create_directories(bin);
  put((bin / "curl").string(), "#!/bin/sh\necho 'curl: (6) Could not resolve host: models.example' >&2\nexit 6\n");
  fs::permissions(bin / "curl", fs::perms::owner_all);
  // Copied into a string before setenv, which may invalidate the pointer getenv returned.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  // Puts PATH back from a destructor, so a failed ASSERT, which returns from the test early, does
  // not leave the fake curl in place for later tests.
  struct Restore {
    std::string path;
    ~Restore() { ::setenv("PATH", path.c_str(), 1); }
  } restore{path};
  const fs::path dest = dir_.path / vad::MODEL_FILE;
  auto pinned = speech::download_file(server_->url("/f/x"), dest.string(), 1, "voice model",
                                      speech::pinned_guard(vad::MODEL_FILE));
  ASSERT_TRUE(wait_done(pinned));
  // The pinned voice model gets a sentence of its own for this exit code. The same failure without
  // a guard, below, shows curl's line.
  EXPECT_EQ(error_of(pinned), "No internet connection: the model could not be downloaded.");
  EXPECT_FALSE(fs::exists(dest));
  // A download that says nothing of its own keeps curl's words.
  auto plain = speech::download_file(server_->url("/f/x"), dest.string(), 1, "voice model");
  ASSERT_TRUE(wait_done(plain));
  EXPECT_EQ(error_of(plain), "Download failed: curl: (6) Could not resolve host: models.example");
}

TEST_F(Download, StoppedMidwayRemovesThePartialFileAndKeepsTheOldModel) {
  serve("slow.bin", body(4 << 20, 3));  // held after its first piece until the test says
  fs::path dest = dir_.path / "ggml-base.bin";
  fs::path part = dir_.path / "ggml-base.part";
  put(dest.string(), "the model the user has");
  auto j = speech::download_file(server_->url("/held/slow.bin"), dest.string(), 4, "speech model");
  // Waits for bytes on disk, so that the stop meets a transfer under way. On error file_size
  // returns the largest possible value, so without the `ec` test a missing file would count as
  // started.
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return fs::file_size(part, ec) > 0 && !ec;
  }));
  {
    std::lock_guard<std::mutex> l(j->mu);
    j->cancel = true;
  }
  ASSERT_TRUE(wait_done(j));
  // Lets the held response go only after the job has ended, which shows that the stop did not
  // depend on more data arriving.
  serve("slow.bin.go", "");
  EXPECT_EQ(error_of(j), "Stopped.");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(bytes_of(dest.string()), "the model the user has");
}

// A connection that stays open with nothing coming ends the download once no
// byte has come for the limit (on the download's own clock, here the test's);
// the partial file goes, and the download can be started again.
TEST_F(Download, AStalledDownloadEndsAfterTheLimitAndCanBeStartedAgain) {
  const std::string bytes = body(1 << 20, 5);
  serve("stall.bin", bytes);  // its first piece, then nothing until the test says
  // Atomic because the download's thread reads it through the clock while this thread moves it
  // forward.
  std::atomic<int> ahead_s{0};
  const jobs::Clock real = jobs::DOWNLOAD_CLOCK;
  jobs::DOWNLOAD_CLOCK = [&ahead_s] { return std::chrono::steady_clock::now() + std::chrono::seconds(ahead_s.load()); };
  fs::path dest = dir_.path / "ggml-tiny.bin";
  fs::path part = dir_.path / "ggml-tiny.part";
  auto j = speech::download_file(server_->url("/held/stall.bin"), dest.string(), 1, "speech model");
  jobs::DOWNLOAD_CLOCK = real;  // each download takes the clock when it starts
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    // All 65536 bytes must be in before the clock jumps. A byte of the first piece arriving later
    // would count as activity and start the limit afresh.
    return fs::file_size(part, ec) == 65536 && !ec;  // the whole first piece
  }));
  ahead_s = 30;  // half the limit: a few passes go by and the download waits on
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    std::lock_guard<std::mutex> l(j->mu);
    EXPECT_FALSE(j->done) << j->error.value_or("");
  }
  // The offset alone now exceeds the 60-second limit, so the next pass sees the stall without the
  // test waiting a real minute.
  ahead_s = 61;
  ASSERT_TRUE(wait_done(j));
  serve("stall.bin.go", "");
  EXPECT_EQ(error_of(j), jobs::STALLED);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(dest));

  // Same destination as the stalled attempt: had that one not let go of it, this download would be
  // refused as already running.
  auto again = speech::download_file(server_->url("/f/stall.bin"), dest.string(), 1, "speech model");
  ASSERT_TRUE(wait_done(again));
  EXPECT_TRUE(succeeded(again)) << error_of(again);
  EXPECT_EQ(bytes_of(dest.string()), bytes);
}

TEST_F(Download, SecondDownloadOfTheSameFileIsRefused) {
  const std::string one = body(1 << 20, 4);
  serve("one.bin", one);
  fs::path dest = dir_.path / "ggml-small.bin";
  fs::path part = dir_.path / "ggml-small.part";
  // The first download is held after its first piece until the refusal is seen.
  auto first = speech::download_file(server_->url("/held/one.bin"), dest.string(), 1,
                                     "speech model", guard_for("one.bin"));
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return fs::file_size(part, ec) > 0 && !ec;
  }));
  // In French, as the user reads it: the worker words its errors.
  i18n::LANG = i18n::Lang::Fr;
  // This URL is not held, so without a refusal the second download could run to its end and put
  // its file in place.
  auto second = speech::download_file(server_->url("/f/one.bin"), dest.string(), 1,
                                      "speech model", guard_for("one.bin"));
  // Kept in a variable rather than asserted here: an early return would leave the language in
  // French and the first download held.
  bool refused = wait_done(second);
  i18n::LANG = i18n::Lang::En;
  {
    std::lock_guard<std::mutex> l(first->mu);
    EXPECT_FALSE(first->done) << "the refusal came while the first download ran";
  }
  serve("one.bin.go", "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(error_of(second), "Ce fichier est déjà en cours de téléchargement.");
  ASSERT_TRUE(wait_done(first));
  EXPECT_TRUE(succeeded(first)) << error_of(first);
  EXPECT_EQ(bytes_of(dest.string()), one);
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(Download, FreeSpaceIsCheckedOnceWhenKnown) {
  serve("small.bin", "model bytes");
  struct C {
    std::optional<uint64_t> free;
    uint64_t expected_mb;
    std::string error;  // empty: goes on and ends Done
  };
  // 142 MB expected passes with 400 MB free, while 466 MB is refused with 666 MB named, 200 more
  // than the model itself. Unknown free space does not stop a download.
  const C cases[] = {
      {400, 142, ""},
      {400, 466, "Not enough disk space: 400 MB free, about 666 MB needed."},
      {std::nullopt, 466, ""},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.expected_mb);
    fs::path dest = dir_.path / "m.bin";
    fs::remove(dest);
    int asked = 0;
    auto j = speech::download_file(server_->url("/f/small.bin"), dest.string(), c.expected_mb,
                                   "speech model", std::nullopt, [&asked, f = c.free] {
                                     asked++;
                                     return f;
                                   });
    ASSERT_TRUE(wait_done(j));
    EXPECT_EQ(asked, 1);
    if (c.error.empty()) {
      EXPECT_TRUE(succeeded(j)) << error_of(j);
      EXPECT_EQ(bytes_of(dest.string()), "model bytes");
    } else {
      EXPECT_EQ(error_of(j), c.error);
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_FALSE(fs::exists(dir_.path / "m.part"));
    }
  }
}

TEST_F(Download, MissingModelsFolderIsCreated) {
  serve("ggml-tiny.bin", "tiny");
  fs::path models = dir_.path / "new" / "Models";
  fs::path home = dir_.path / "home";
  fs::create_directories(home);
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("QUILLON_MODEL_DIR", models.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  // While the folder does not exist, free space is read for the home folder.
  EXPECT_EQ(speech::free_space_folder(), home.string());
  auto j = speech::download_file(server_->url("/f/ggml-tiny.bin"),
                                 (fs::path(speech::models_dir()) / "ggml-tiny.bin").string(), 1,
                                 "speech model");
  // Asserted only after both environment variables are restored, so that a failure does not carry
  // over into other tests.
  bool done = wait_done(j);
  // The download has created both missing folder levels, so the same call now names the models
  // folder instead of home.
  EXPECT_EQ(speech::free_space_folder(), models.string());
  ::unsetenv("QUILLON_MODEL_DIR");
  ::setenv("HOME", old_home.c_str(), 1);
  ASSERT_TRUE(done);
  EXPECT_TRUE(succeeded(j)) << error_of(j);
  EXPECT_EQ(bytes_of((models / "ggml-tiny.bin").string()), "tiny");
}

TEST(DownloadPass, MessageAndProgress) {
  struct C {
    uint64_t bytes, mb;
    const char* label;
    const char* message;
    float progress;
  };
  // Megabytes here are 1048576 bytes: 71 of 142 gives 0.5, and 900000 bytes are 0.858 of one,
  // shown as 0.9. A complete transfer is held at 0.99.
  const C cases[] = {
      {71ull << 20, 142, "speech model", "Downloading the speech model… 71.0 / 142 MB", 0.5f},
      {142ull << 20, 142, "speech model", "Downloading the speech model… 142.0 / 142 MB", 0.99f},
      {900'000, 1, "voice model", "Downloading the voice model… 0.9 / 1 MB", 0.858f},
      {0, 75, "speech model", "Downloading the speech model… 0.0 / 75 MB", 0.0f},
  };
  for (const C& c : cases) {
    speech::Pass p = speech::download_pass(c.bytes, c.mb, c.label);
    EXPECT_EQ(p.message, c.message);
    EXPECT_NEAR(p.progress, c.progress, 0.0005f) << c.message;
  }
}

TEST(ModelGuards, VoiceModelPinToTheRealFile) {
  auto v = speech::pinned_guard(vad::MODEL_FILE);
  ASSERT_TRUE(v);
  std::string silero = std::string(QUILLON_TESTDATA) + "/models/" + vad::MODEL_FILE;
  EXPECT_EQ(v->size, fs::file_size(silero));
  EXPECT_EQ(v->sha256, sha256sum(silero));
  EXPECT_EQ(v->max_bytes, v->size);
  EXPECT_EQ(v->proto, "https");
  // A name without a pin gives no guard at all, not an empty one.
  EXPECT_FALSE(speech::pinned_guard("ggml-large.bin"));
}

TEST(Sha256, AgreesWithTheSystemToolAndRefusesNonFiles) {
  TempDir d;
  // An empty file, one shorter than SHA-256's 64-byte block, and one of 5242887 bytes, which ends
  // 7 bytes into a block.
  for (size_t n : {size_t(0), size_t(3), size_t(5 << 20) + 7}) {
    std::string p = d / ("f" + std::to_string(n));
    put(p, body(n, uint32_t(n)));
    auto h = speech::sha256_file(p);
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(*h, sha256sum(p)) << n;
  }
  EXPECT_FALSE(speech::sha256_file(d.path.string()).ok());
  std::string fifo = d / "fifo";
  // Opening a FIFO for reading normally blocks until a writer appears. None does here, so the hash
  // function must refuse it without waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(speech::sha256_file(fifo).ok());
}

}  // namespace
