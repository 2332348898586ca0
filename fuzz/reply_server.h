// A server for targets that drive a real client over a socket: it reads
// each HTTP request on a connection (header and sized body) and answers
// with what the target's handler returns for it, then either keeps the
// connection for the next request or hangs up. Requests reach it only from
// this process, on a Unix socket or on the loopback address.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support.h"

namespace halvo::fuzz {

struct Answer {
  std::string bytes;
  bool keep_open = false;
};

// Answers a request given its first line ("GET /x HTTP/1.1").
using Handler = std::function<Answer(const std::string& request_line)>;

class ReplyServer {
 public:
  // Listens on a Unix socket in the scratch directory, or on 127.0.0.1.
  explicit ReplyServer(bool unix_socket) {
    if (unix_socket) {
      path_ = (ScratchDir() / "server.sock").string();
      listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
    } else {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof(addr);
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0) std::abort();
      if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) std::abort();
      port_ = ntohs(addr.sin_port);
    }
    if (::listen(listener_, 128) != 0) std::abort();
    std::thread([this] { AcceptLoop(); }).detach();
  }

  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::make_shared<Handler>(std::move(h));
  }
  const std::string& Path() const { return path_; }
  int Port() const { return port_; }

 private:
  void AcceptLoop() {
    while (true) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::shared_ptr<Handler> h;
      {
        std::lock_guard lock(mu_);
        h = handler_;
      }
      std::thread(Serve, fd, std::move(h)).detach();
    }
  }

  static bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One request's first line, its header and sized body consumed; empty at
  // the end of the connection.
  static std::string ReadRequest(int fd, std::string& buf) {
    while (true) {
      const std::size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t cl = buf.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
        if (buf.size() >= end + 4 + length) {
          std::string line = buf.substr(0, buf.find("\r\n"));
          buf.erase(0, end + 4 + length);
          return line;
        }
      }
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n <= 0) return {};
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  static void Serve(int fd, std::shared_ptr<Handler> handler) {
    std::string buf;
    while (handler) {
      const std::string line = ReadRequest(fd, buf);
      if (line.empty()) break;
      const Answer a = (*handler)(line);
      if (!WriteAll(fd, a.bytes) || !a.keep_open) break;
    }
    ::close(fd);
  }

  std::string path_;
  int port_ = 0;
  int listener_ = -1;
  std::mutex mu_;
  std::shared_ptr<Handler> handler_;
};

}  // namespace halvo::fuzz
