// A small stand-in for the Docker Engine on a Unix socket, for behaviours a
// real Engine cannot be made to show (no API version, a 2 MiB inspect
// reply, a broken pull stream, a reply that never comes). It records every
// request and answers with the test's function; connections are kept alive
// between requests like the Engine's.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvo::docker::testing {

struct EngineRequest {
  std::string method;
  std::string target;
  std::string head;  // request line and headers, as sent
  std::string body;
};

// What the fake does with a request: the raw bytes to write (a whole HTTP
// reply, or an upgrade reply followed by stream bytes), and whether to
// close the connection afterwards. An empty reply with hang set answers
// nothing until the engine is destroyed.
struct EngineReply {
  std::string bytes;
  bool close = false;
  bool hang = false;
  // Written after bytes, each on its own a moment after the one before, so
  // that a reader meets the gaps between them (a followed log whose lines
  // come one by one).
  std::vector<std::string> later = {};
};

inline std::string HttpReply(int status, const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class FakeEngine {
 public:
  using Handler = std::function<EngineReply(const EngineRequest&)>;

  explicit FakeEngine(Handler handler) : handler_(std::move(handler)) {
    char tmpl[] = "/tmp/fake-engine-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/docker.sock";
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_, 64) != 0) {
      throw std::runtime_error("fake engine: bind " + path_ + ": " + std::strerror(errno));
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~FakeEngine() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (auto& t : workers_) t.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_);
    std::filesystem::remove_all(dir_);
  }

  const std::string& Path() const { return path_; }
  std::vector<EngineRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Targets of the requests so far, in order.
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.target);
    return out;
  }
  int Accepted() const { return accepted_.load(); }
  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      accepted_++;
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  static bool SendAll(int fd, std::string_view out) {
    while (!out.empty()) {
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      out.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void Serve(int fd) {
    std::string in;
    char buf[65536];
    while (true) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      EngineRequest req;
      req.head = in.substr(0, end);
      in.erase(0, end + 4);
      const auto sp1 = req.head.find(' ');
      const auto sp2 = req.head.find(' ', sp1 + 1);
      req.method = req.head.substr(0, sp1);
      req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t length = 0;
      if (auto p = req.head.find("Content-Length: "); p != std::string::npos) {
        length = std::stoul(req.head.substr(p + 16));
      }
      while (in.size() < length) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      req.body = in.substr(0, length);
      in.erase(0, length);
      Handler h;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        h = handler_;
      }
      EngineReply reply = h(req);
      if (reply.hang) {
        while (::read(fd, buf, sizeof(buf)) > 0) {
        }
        return;
      }
      if (!SendAll(fd, reply.bytes)) return;
      for (const auto& piece : reply.later) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!SendAll(fd, piece)) return;
      }
      if (reply.close) {
        ::shutdown(fd, SHUT_WR);
        while (::read(fd, buf, sizeof(buf)) > 0) {
        }
        return;
      }
    }
  }

  Handler handler_;
  std::string dir_;
  std::string path_;
  int listen_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<EngineRequest> requests_;  // guarded by mu_
  std::vector<int> conns_;               // guarded by mu_
  std::vector<std::thread> workers_;     // guarded by mu_ (joined after the acceptor)
  std::thread acceptor_;
};

}  // namespace halvo::docker::testing
