// A static file server on the loopback address, for the tests of what the program
// fetches over http: each GET is answered with the file under `dir` (read when the
// request comes, so a FIFO there holds the answer until something writes it), or
// 404. No Content-Length is sent: the body ends when the connection closes.
// A path under "endless/" is answered with bytes without end, until the client
// goes (endless_sent and endless_closed tell how far it got).
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fixtures {

class HttpServer {
 public:
  explicit HttpServer(std::filesystem::path dir) : dir_(std::move(dir)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    stop_ = true;
    if (accept_.joinable()) accept_.join();
    std::lock_guard lk(mu_);
    for (std::thread& t : conns_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:PORT/".
  std::string root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Body bytes sent on "endless/" answers, and whether a client of one has gone.
  uint64_t endless_sent() const { return endless_sent_; }
  bool endless_closed() const { return endless_closed_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c] { answer(c); });
    }
  }
  // False once the client has gone.
  static bool send_all(int c, const std::string& s) {
    for (size_t at = 0; at < s.size();) {
      ssize_t w = ::send(c, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (w <= 0) return false;
      at += size_t(w);
    }
    return true;
  }
  void answer(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) break;
      req.append(buf, size_t(r));
    }
    std::string path;
    if (req.starts_with("GET /")) path = req.substr(5, req.find(' ', 5) - 5);
    std::string plain;
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '%' && i + 2 < path.size()) {
        plain += char(std::stoi(path.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        plain += path[i];
      }
    }
    if (plain.starts_with("endless/")) {
      send_all(c, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      const std::string block(65536, 'x');
      while (!stop_ && send_all(c, block)) endless_sent_ += block.size();
      endless_closed_ = !stop_;
      ::close(c);
      return;
    }
    const std::filesystem::path file = dir_ / plain;
    std::error_code ec;
    int f = plain.find("..") == std::string::npos && !std::filesystem::is_directory(file, ec)
                ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC)
                : -1;
    if (f < 0) {
      send_all(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      send_all(c, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      for (ssize_t r; (r = ::read(f, buf, sizeof buf)) > 0;)
        if (!send_all(c, std::string(buf, size_t(r)))) break;
      ::close(f);
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  std::filesystem::path dir_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> endless_sent_{0};
  std::atomic<bool> endless_closed_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

}  // namespace fixtures
