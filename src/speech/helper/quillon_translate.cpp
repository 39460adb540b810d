// quillon-translate <source> <target>: reads a JSON array of lines on standard input
// and writes their translations as a JSON array, through Apertium's language pairs:
// directly, or through one pivot language where Debian has no pair for the two.
// On success the chain used goes to standard error as "chain: en es fr".
// "--status <source> <target>" prints installed, supported or unsupported.
// Failures go to standard error with exit status 1.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <cwchar>
#include <cwctype>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "speech/apertium_routes.h"

extern char** environ;

namespace {

[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::exit(1);
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Ends with a mark Apertium takes for the end of a sentence.
bool ends_sentence(const std::string& s) {
  return s.ends_with('.') || s.ends_with('!') || s.ends_with('?') || s.ends_with("\u2026");
}

// The first letter of a UTF-8 text: where its bytes lie and what it is.
struct Letter {
  size_t at = 0, len = 0;
  wchar_t c = 0;
};
std::optional<Letter> first_letter(const std::string& s) {
  std::mbstate_t st{};
  for (size_t i = 0; i < s.size();) {
    wchar_t w = 0;
    const size_t n = std::mbrtowc(&w, s.data() + i, s.size() - i, &st);
    if (n == 0 || n == size_t(-1) || n == size_t(-2)) {
      st = {};
      ++i;
      continue;
    }
    if (std::iswalpha(wint_t(w))) return Letter{i, n, w};
    i += n;
  }
  return std::nullopt;
}

// Apertium starts every answer with a capital, as after a sentence end; a line that
// goes on with the sentence of the line before keeps its small letter.
void case_like(std::string& answer, const std::string& source) {
  const std::optional<Letter> s = first_letter(source), a = first_letter(answer);
  if (!s || !a) return;
  wint_t want;
  if (std::iswupper(wint_t(s->c))) want = std::towupper(wint_t(a->c));
  else if (std::iswlower(wint_t(s->c))) want = std::towlower(wint_t(a->c));
  else return;
  char buf[MB_LEN_MAX];
  std::mbstate_t st{};
  const size_t n = std::wcrtomb(buf, wchar_t(want), &st);
  if (n != size_t(-1)) answer.replace(a->at, a->len, buf, n);
}

struct Ran {
  std::string out, errors;
  int status = 0;  // the first stage that failed, else 0
};

// Runs one apertium per hop as a pipeline, feeding the first while reading the last.
Ran run_chain(const std::vector<const apertium::Pair*>& hops, const std::string& input) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    fail(std::string("FAILED: ") + std::strerror(errno));
  const char* dir = std::getenv("APERTIUM_DATADIR");
  std::vector<pid_t> pids;
  int feed = in[0];  // what the next stage reads
  for (size_t k = 0; k < hops.size(); ++k) {
    int link[2] = {-1, -1};
    const bool last = k + 1 == hops.size();
    if (!last && ::pipe2(link, O_CLOEXEC)) fail(std::string("FAILED: ") + std::strerror(errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, feed, 0);
    posix_spawn_file_actions_adddup2(&fa, last ? out[1] : link[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The plain text format keeps each line, its final full stop included.
    std::vector<std::string> args = {"apertium", "-u", hops[k]->mode};
    if (dir && *dir) args = {"apertium", "-d", dir, "-u", hops[k]->mode};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "apertium", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(feed);
    if (!last) ::close(link[1]);
    if (rc != 0) fail(std::string("FAILED: could not start apertium (") + std::strerror(rc) + ")");
    pids.push_back(pid);
    feed = link[0];
  }
  ::close(out[1]);
  ::close(err[1]);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  Ran r;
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
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();
      if (sent == input.size()) {
        ::close(fds[0]);
        fds[0] = -1;
      }
    }
    for (int k = 1; k < 3; ++k) {
      if (fds[k] < 0 || !pf[k].revents) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[k], buf, sizeof buf);
      if (n > 0) (k == 1 ? r.out : r.errors).append(buf, size_t(n));
      else if (n == 0 || errno != EINTR) {
        ::close(fds[k]);
        fds[k] = -1;
      }
    }
  }
  if (fds[0] >= 0) ::close(fds[0]);
  for (pid_t pid : pids) {
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    const int st = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    if (r.status == 0) r.status = st;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // Letters are told and cased as Unicode ones (é and É), whatever the caller's locale.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) fail("usage: quillon-translate <source> <target>");
  if (args[0] == "--status") {
    if (args.size() < 3) fail("usage: quillon-translate <source> <target>");
    const apertium::Route r = apertium::route_here(args[1], args[2]);
    const bool ready = r.kind == apertium::Route::Same || r.kind == apertium::Route::Ready;
    std::printf("%s\n", ready ? "installed" : r.kind == apertium::Route::Missing ? "supported" : "unsupported");
    return 0;
  }
  std::vector<std::string> lines;
  try {
    const std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    lines = nlohmann::json::parse(in).get<std::vector<std::string>>();
  } catch (const std::exception&) {
    fail("bad input");
  }
  const apertium::Route route = apertium::route_here(args[0], args[1]);
  switch (route.kind) {
    case apertium::Route::Same: break;
    case apertium::Route::Ready: break;
    case apertium::Route::Missing: fail("NOT_INSTALLED " + joined(route.packages));
    case apertium::Route::Unreached:
      fail(route.nearest ? std::string("UNSUPPORTED ") + route.nearest->package : "UNSUPPORTED");
  }
  std::vector<std::string> res;
  if (route.kind == apertium::Route::Same || lines.empty()) {
    res = lines;
  } else {
    // One line per line: a line break, or a NUL (apertium's flush mark), inside a
    // line would shift every later answer. Apertium moves words across a line
    // break but never across a sentence end, so a line without one gets " ." for
    // the run, taken off its answer again.
    std::string input;
    std::vector<bool> closed;
    for (std::string l : lines) {
      for (char& c : l)
        if ((unsigned char)c < 0x20) c = ' ';
      l = trimmed(l);
      closed.push_back(l.empty() || ends_sentence(l));
      input += l + (closed.back() ? "\n" : " .\n");
    }
    const Ran ran = run_chain(route.hops, input);
    if (ran.status != 0) {
      std::string e = ran.errors;
      while (!e.empty() && (e.back() == '\n' || e.back() == '\r')) e.pop_back();
      fail("FAILED: apertium: " + (e.empty() ? "exit status " + std::to_string(ran.status) : e));
    }
    size_t at = 0;
    while (at < ran.out.size()) {
      size_t end = ran.out.find('\n', at);
      if (end == std::string::npos) end = ran.out.size();
      std::string t = trimmed(ran.out.substr(at, end - at));
      const size_t k = res.size();
      if (k < closed.size() && !closed[k] && t.ends_with('.')) t = trimmed(t.substr(0, t.size() - 1));
      if (k < lines.size() && trimmed(lines[k]).empty()) t.clear();
      if (k < lines.size()) case_like(t, lines[k]);
      res.push_back(std::move(t));
      at = end + 1;
    }
    if (res.size() != lines.size()) fail("FAILED: the translator returned a different number of lines");
  }
  try {
    std::printf("%s", nlohmann::json(res).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } catch (const std::exception& e) {
    fail(std::string("FAILED: ") + e.what());
  }
  if (!route.hops.empty()) {
    std::vector<std::string> codes = {route.hops.front()->from};
    for (const apertium::Pair* p : route.hops) codes.emplace_back(p->to);
    std::fprintf(stderr, "chain: %s\n", joined(codes).c_str());
  }
  return 0;
}
