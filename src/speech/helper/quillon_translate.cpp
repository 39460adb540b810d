// quillon-translate <source> <target>: reads a JSON array of lines on standard input
// and writes their translations as a JSON array, through Apertium's language pairs.
// "--status <source> <target>" prints installed, supported or unsupported.
// Failures go to standard error with exit status 1.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

struct Pair {
  const char *from, *to, *mode, *package;
};

constexpr Pair PAIRS[] = {
    {"en", "es", "eng-spa", "apertium-eng-spa"}, {"es", "en", "spa-eng", "apertium-eng-spa"},
    {"fr", "es", "fr-es", "apertium-fr-es"},     {"es", "fr", "es-fr", "apertium-fr-es"},
    {"es", "pt", "es-pt", "apertium-es-pt"},     {"pt", "es", "pt-es", "apertium-es-pt"},
    {"es", "it", "spa-ita", "apertium-spa-ita"}, {"it", "es", "ita-spa", "apertium-spa-ita"},
    {"ru", "uk", "rus-ukr", "apertium-rus-ukr"}, {"uk", "ru", "ukr-rus", "apertium-rus-ukr"},
};

[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::exit(1);
}

std::string primary(std::string code) {
  if (code == "auto" || code.empty()) return "en";
  return code.substr(0, code.find('-'));
}

const Pair* find_pair(const std::string& source, const std::string& target) {
  const std::string s = primary(source), t = primary(target);
  for (const Pair& p : PAIRS)
    if (s == p.from && t == p.to) return &p;
  return nullptr;
}

bool on_path(const char* prog) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= rest.size()) {
    size_t end = rest.find(':', at);
    if (end == std::string::npos) end = rest.size();
    std::string dir = rest.substr(at, end - at);
    if (dir.empty()) dir = ".";
    const std::string file = dir + "/" + prog;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0)
      return true;
    at = end + 1;
  }
  return false;
}

bool installed(const Pair& p) {
  const char* dir = std::getenv("APERTIUM_DATADIR");
  const std::string mode = std::string(dir && *dir ? dir : "/usr/share/apertium") + "/modes/" +
                           p.mode + ".mode";
  struct stat st {};
  return ::stat(mode.c_str(), &st) == 0 && S_ISREG(st.st_mode) && on_path("apertium");
}

// Runs apertium on the lines, feeding its input while reading its output.
std::string run_apertium(const Pair& p, const std::string& input, std::string& errors, int& status) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    fail(std::string("FAILED: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> args = {"apertium", "-u", "-f", "line", p.mode};
  if (const char* dir = std::getenv("APERTIUM_DATADIR"); dir && *dir) {
    args = {"apertium", "-d", dir, "-u", "-f", "line", p.mode};
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "apertium", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) fail(std::string("FAILED: could not start apertium (") + std::strerror(rc) + ")");
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::string got;
  size_t sent = 0;
  int fds[3] = {in[1], out[0], err[0]};
  if (input.empty()) {
    ::close(in[1]);
    fds[0] = -1;
  }
  while (fds[1] >= 0 || fds[2] >= 0) {
    pollfd pf[3];
    for (int k = 0; k < 3; ++k) pf[k] = {fds[k], short(k == 0 ? POLLOUT : POLLIN), 0};
    if (::poll(pf, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0] >= 0 && pf[0].revents) {
      const ssize_t n = ::write(fds[0], input.data() + sent, input.size() - sent);
      if (n > 0) sent += size_t(n);
      if (n < 0 && errno != EAGAIN) sent = input.size();
      if (sent == input.size()) {
        ::close(fds[0]);
        fds[0] = -1;
      }
    }
    for (int k = 1; k < 3; ++k) {
      if (fds[k] < 0 || !pf[k].revents) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[k], buf, sizeof buf);
      if (n > 0) (k == 1 ? got : errors).append(buf, size_t(n));
      else if (n == 0 || errno != EINTR) {
        ::close(fds[k]);
        fds[k] = -1;
      }
    }
  }
  if (fds[0] >= 0) ::close(fds[0]);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) fail("usage: quillon-translate <source> <target>");
  if (args[0] == "--status") {
    if (args.size() < 3) fail("usage: quillon-translate <source> <target>");
    const Pair* p = find_pair(args[1], args[2]);
    std::printf("%s\n", !p ? "unsupported" : installed(*p) ? "installed" : "supported");
    return 0;
  }
  std::vector<std::string> lines;
  try {
    const std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    lines = nlohmann::json::parse(in).get<std::vector<std::string>>();
  } catch (const std::exception&) {
    fail("bad input");
  }
  const Pair* p = find_pair(args[0], args[1]);
  if (!p) fail("UNSUPPORTED");
  if (!installed(*p)) fail(std::string("NOT_INSTALLED ") + p->package);
  // One line per line: line breaks inside a line would shift every later answer.
  std::string input;
  for (std::string l : lines) {
    for (char& c : l)
      if (c == '\n' || c == '\r') c = ' ';
    input += l + "\n";
  }
  std::string errors;
  int status = 0;
  const std::string got = lines.empty() ? std::string() : run_apertium(*p, input, errors, status);
  if (status != 0) {
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == '\r')) errors.pop_back();
    fail("FAILED: apertium: " + (errors.empty() ? "exit status " + std::to_string(status) : errors));
  }
  std::vector<std::string> res;
  size_t at = 0;
  while (at < got.size()) {
    size_t end = got.find('\n', at);
    if (end == std::string::npos) end = got.size();
    res.push_back(got.substr(at, end - at));
    at = end + 1;
  }
  if (res.size() != lines.size()) fail("FAILED: the translator returned a different number of lines");
  try {
    std::printf("%s", nlohmann::json(res).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } catch (const std::exception& e) {
    fail(std::string("FAILED: ") + e.what());
  }
  return 0;
}
