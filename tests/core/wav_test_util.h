// Helpers for the tests of the file writers: a fresh temporary folder, outside
// programs run with argument vectors, and little-endian reads.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace testutil {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/quillon-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
  // Names in the folder, to check that no temporary file was left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(path)) v.push_back(e.path().filename());
    return v;
  }
};

inline bool on_path(const std::string& prog) {
  const char* p = std::getenv("PATH");
  std::stringstream ss(p ? p : "");
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs a program with an argument vector (no shell); its standard output when it
// exits with status 0.
inline std::optional<std::string> run(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  return out;
}

// key=value lines (ffprobe's default writer without section wrappers).
inline std::map<std::string, std::string> keyvals(const std::string& text) {
  std::map<std::string, std::string> m;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos && !m.count(line.substr(0, eq)))
      m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// The first audio stream's fields and the format's fields, prefixed "format.".
inline std::optional<std::map<std::string, std::string>> ffprobe(const std::string& path) {
  auto s = run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_streams", "-of",
                "default=noprint_wrappers=1", path});
  auto f = run({"ffprobe", "-v", "error", "-show_format", "-of", "default=noprint_wrappers=1", path});
  if (!s || !f) return std::nullopt;
  auto m = keyvals(*s);
  for (auto& [k, v] : keyvals(*f)) m["format." + k] = v;
  return m;
}

// Interleaved 32-bit float samples decoded by ffmpeg.
inline std::optional<std::vector<float>> ffmpeg_decode(const std::string& path) {
  auto out = run({"ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-"});
  if (!out) return std::nullopt;
  std::vector<float> v(out->size() / 4);
  std::memcpy(v.data(), out->data(), v.size() * 4);
  return v;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(le16(b, at)) | uint32_t(le16(b, at + 2)) << 16;
}
inline std::string tag(const std::vector<uint8_t>& b, size_t at) {
  return std::string(reinterpret_cast<const char*>(&b[at]), 4);
}

}  // namespace testutil
