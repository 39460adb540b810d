// Test helpers: a fresh temporary folder, small files, PCM WAV files written byte
// by byte, and running programs with argument vectors (no shell) to make fixtures
// or to check the built executable.
#pragma once
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/audio.h"
#include "platform/process.h"

namespace fixtures {

// Waits until `done` holds; false if it never did. The bound only ends a hung
// test: it is no timing check, and a loaded machine under the sanitizers is slow.
template <class F>
bool wait_until(F done, int seconds = 300, std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// The processes this one started that still exist (zombies too) and run the
// program named `comm`, read from /proc.
inline std::vector<pid_t> children_named(const std::string& comm) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read: its file then reads as an error.
    std::string stat;
    try {
      std::ifstream in(e.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    // "pid (comm) state ppid …"; comm may hold blanks and parentheses.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    long ppid = -1;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == long(::getpid()) && stat.substr(open + 1, close - open - 1) == comm) out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

// Whether process `pid` still runs: an ended one waiting to be reaped counts as gone.
inline bool running(long pid) {
  std::string line;
  try {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    if (!std::getline(f, line)) return false;
  } catch (const std::exception&) {
    return false;  // it ended while being read
  }
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// The process numbers a fixture wrote to `file`, one a line.
inline std::vector<long> pids_in(const std::filesystem::path& file) {
  std::vector<long> out;
  std::ifstream f(file);
  for (long p; f >> p;) out.push_back(p);
  return out;
}

struct Run {
  int status = -1;  // exit status (128 + signal when killed by one), -1 when the program could not run
  std::string out;  // standard output
};

// Runs argv[0] (searched on PATH) with standard error discarded and no input.
inline Run run(const std::vector<std::string>& argv, const platform::process::Options& opt = {}) {
  Run r;
  auto o = platform::process::run(argv, opt);
  if (!o.ok()) return r;
  r.status = o->status;
  r.out = std::move(o->out);
  return r;
}

// This process's children alive now (every thread's), by pid.
inline std::vector<int> child_pids() {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(t.path() / "children");
    for (int pid; f >> pid;) out.push_back(pid);
  }
  return out;
}

inline bool ok(const std::vector<std::string>& argv) { return run(argv).status == 0; }

// Standard output of a program that exits with status 0, else nothing.
inline std::optional<std::string> output_of(const std::vector<std::string>& argv) {
  Run r = run(argv);
  if (r.status != 0) return std::nullopt;
  return std::move(r.out);
}

inline bool on_path(const std::string& prog) { return platform::process::which(prog).has_value(); }

inline bool have(const std::string& tool) { return run({tool, "-version"}).status == 0 || run({tool, "--version"}).status == 0; }

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// One environment variable set (or, with no value, removed) for a scope, and put back after.
struct Env {
  std::string name;
  std::optional<std::string> old;
  Env(std::string n, const std::optional<std::string>& v) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (v)
      setenv(name.c_str(), v->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

// A fresh folder under the system's temporary folder, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillon-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return (path / name).string(); }
  std::string file(const std::string& name) const { return *this / name; }
  // Writes the bytes to a file in the folder; its path.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::string p = *this / name;
    write_file(p, bytes);
    return p;
  }
  // Names in the folder, to check that no temporary file was left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(path)) v.push_back(e.path().filename());
    return v;
  }
};

// `ch` channels of `len` frames of a saw-toothed pattern in -0.5 … 0.5 that
// differs per channel and repeats only every 97 frames.
inline audio::Buffer ramp(size_t ch, size_t len, uint32_t rate) {
  audio::Buffer b;
  b.rate = rate;
  b.chans.assign(ch, audio::Plane(len));
  for (size_t k = 0; k < ch; ++k)
    for (size_t i = 0; i < len; ++i) b.chans[k][i] = float((i * 13 + k * 5) % 97) / 97.f - 0.5f;
  return b;
}

// A plain PCM WAV file of interleaved samples: 8-bit (stored offset by 128), 16 or 24-bit.
inline std::vector<uint8_t> pcm_wav(const std::vector<int32_t>& samples, uint16_t chans, uint32_t rate,
                                    uint16_t bits) {
  std::vector<uint8_t> b;
  auto le = [&](uint32_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(uint8_t(v >> (8 * i)));
  };
  auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  const uint32_t bytes = uint32_t(samples.size()) * (bits / 8);
  const uint16_t align = uint16_t(chans * (bits / 8));
  tag("RIFF"), le(36 + bytes, 4), tag("WAVE"), tag("fmt "), le(16, 4), le(1, 2), le(chans, 2);
  le(rate, 4), le(rate * align, 4), le(align, 2), le(bits, 2), tag("data"), le(bytes, 4);
  for (int32_t s : samples) le(bits == 8 ? uint32_t(s + 128) : uint32_t(s), bits / 8);
  return b;
}

inline void write_pcm_wav(const std::string& path, const std::vector<int16_t>& samples, uint16_t chans,
                          uint32_t rate, uint16_t bits = 16) {
  write_file(path, pcm_wav(std::vector<int32_t>(samples.begin(), samples.end()), chans, rate, bits));
}

// Runs `body` in a forked child whose address space may grow by at most `room`
// bytes past what it uses at the fork, as on a machine with little memory. The
// child's exit status: body's result, or 128 + signal when it is killed (an
// allocation failure aborts it).
inline int with_memory_limit(uint64_t room, const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    unsigned long long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const uint64_t used = uint64_t(pages) * uint64_t(::sysconf(_SC_PAGE_SIZE));
    struct rlimit lim {rlim_t(used + room), rlim_t(used + room)};
    if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(125);
    ::_exit(body());
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace fixtures
