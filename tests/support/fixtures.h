// Test helpers: a fresh temporary folder, and running programs with argument
// vectors (no shell) to make fixtures or to check the built executable.
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fixtures {

struct Run {
  int status = -1;  // exit status, -1 when the program could not run
  std::string out;  // standard output
};

// Runs argv[0] (searched on PATH) with standard error discarded.
inline Run run(const std::vector<std::string>& argv) {
  Run r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
  close(fds[0]);
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

inline bool ok(const std::vector<std::string>& argv) { return run(argv).status == 0; }

inline bool have(const std::string& tool) { return run({tool, "-version"}).status == 0 || run({tool, "--version"}).status == 0; }

// A fresh folder under the system's temporary folder, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillon-test-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// A plain 16-bit (or 8-bit) PCM WAV file with the given interleaved samples.
inline void write_pcm_wav(const std::string& path, const std::vector<int16_t>& samples, uint16_t chans,
                          uint32_t rate, uint16_t bits = 16) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) f.put(char((v >> (8 * i)) & 0xFF)); };
  auto u16 = [&](uint16_t v) { f.put(char(v & 0xFF)); f.put(char(v >> 8)); };
  uint32_t bytes = uint32_t(samples.size()) * (bits / 8);
  uint16_t align = uint16_t(chans * (bits / 8));
  f.write("RIFF", 4); u32(36 + bytes); f.write("WAVEfmt ", 8); u32(16); u16(1); u16(chans); u32(rate);
  u32(rate * align); u16(align); u16(bits); f.write("data", 4); u32(bytes);
  for (int16_t s : samples) {
    if (bits == 8) f.put(char(uint8_t(s + 128)));
    else u16(uint16_t(s));
  }
}

}  // namespace fixtures
