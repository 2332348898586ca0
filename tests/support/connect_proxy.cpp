#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace halvo::testsupport {

namespace {

constexpr std::size_t kMaxHeader = 16 * 1024;

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct ConnectProxy::Impl {
  int listen_fd = -1;
  int stop_fd = -1;  // readable once the proxy stops
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mu;
  std::vector<std::string> authorities;  // guarded by mu
  std::vector<std::thread> tunnels;      // guarded by mu

  bool stopping() const {
    pollfd p{stop_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu);
      tunnels.emplace_back([this, client] {
        serve(client);
        ::close(client);
      });
    }
  }

  void serve(int client) {
    // The request header, and whatever the client sent after it.
    std::string in;
    std::size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > kMaxHeader || !waitReadable(client)) return;
      char buf[4096];
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const std::string line = in.substr(0, in.find("\r\n"));
    const std::string rest = in.substr(end + 4);
    // "CONNECT host:port HTTP/1.1"
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos || line.substr(0, sp1) != "CONNECT") {
      writeAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const std::string authority = line.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lock(mu);
      authorities.push_back(authority);
    }
    int port = 0;
    if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
      port = std::atoi(authority.c_str() + colon + 1);
    }
    const int upstream = port > 0 && port < 65536 ? connectLoopback(static_cast<std::uint16_t>(port)) : -1;
    if (upstream < 0) {
      writeAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (writeAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") && writeAll(upstream, rest)) {
      relay(client, upstream);
    }
    ::close(upstream);
  }

  // Waits for fd to be readable; false when the proxy stops first.
  bool waitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return fds[1].revents == 0;
  }

  // Copies both ways until either side ends; then both are dropped, as a
  // proxy drops a tunnel whose one end has gone.
  void relay(int a, int b) {
    char buf[64 * 1024];
    for (;;) {
      pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
        if (!writeAll(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
      }
    }
  }
};

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start() {
  auto impl = std::make_unique<Impl>();
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return Fail(Error::FromErrno("proxy: socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listen_fd, 64) != 0 ||
      ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(impl->listen_fd);
    return Fail(Error::FromErrno("proxy: listen", e));
  }
  impl->port = ntohs(addr.sin_port);
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0) {
    const int e = errno;
    ::close(impl->listen_fd);
    return Fail(Error::FromErrno("proxy: eventfd", e));
  }
  impl->acceptor = std::thread([raw = impl.get()] { raw->acceptLoop(); });
  return std::unique_ptr<ConnectProxy>(new ConnectProxy(std::move(impl)));
}

ConnectProxy::ConnectProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConnectProxy::~ConnectProxy() {
  const std::uint64_t one = 1;
  (void)!::write(impl_->stop_fd, &one, sizeof one);
  impl_->acceptor.join();
  std::vector<std::thread> tunnels;
  {
    std::lock_guard lock(impl_->mu);
    tunnels.swap(impl_->tunnels);
  }
  for (auto& t : tunnels) t.join();
  ::close(impl_->listen_fd);
  ::close(impl_->stop_fd);
}

std::uint16_t ConnectProxy::Port() const { return impl_->port; }

std::string ConnectProxy::URL() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::vector<std::string> ConnectProxy::Authorities() const {
  std::lock_guard lock(impl_->mu);
  return impl_->authorities;
}

}  // namespace halvo::testsupport
