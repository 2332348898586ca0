/*
 * Accepts loopback connections on one thread and runs the caller's serve function for each on a
 * thread of its own, over a plain or a TLS connection. Waits made through WaitFor also watch a
 * shared eventfd; the destructor writes to it once and no thread reads it, so it stays readable
 * and wakes every such wait. The destructor then joins the threads before it closes what they use.
 * The helpers at the end parse HTTP headers and open a client connection.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace halvo::testsupport {

namespace {

// Waits for fd to be ready for events, or the stop signal; false on stop.
bool WaitFor(int fd, short events, int stop_fd) {
  // poll ignores a negative descriptor, so with a negative stop_fd the wait ends only through fd.
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    // Stop wins even when fd is ready too. A hangup or error on fd also counts as ready, and the
    // caller's next call on the socket reports it.
    if (::poll(fds, 2, -1) >= 0) return fds[1].revents == 0;
    if (errno != EINTR) return false;
  }
}

class PlainConn final : public ServerConn {
 public:
  PlainConn(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  ~PlainConn() override { ::close(fd_); }

  std::size_t Read(char* buf, std::size_t n) override {
    if (!WaitFor(fd_, POLLIN, stop_fd_)) return 0;
    const long got = ReadNow(buf, n);
    // A wakeup can find nothing to read; -1 then means wait again, while 0 is passed on as the
    // end.
    return got < 0 ? Read(buf, n) : static_cast<std::size_t>(got);
  }
  // Returns the bytes read, -1 when none are waiting, or 0 at the end of the stream or on failure.
  // MSG_DONTWAIT affects this call alone; the socket itself stays blocking for Write.
  long ReadNow(char* buf, std::size_t n) override {
    for (;;) {
      const ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
    }
  }
  bool Write(std::string_view data) override {
    while (!data.empty()) {
      // send may take only part of the data, so the loop goes on with what is left.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool Buffered() const override { return false; }
  int Fd() const override { return fd_; }
  int StopFd() const override { return stop_fd_; }

 private:
  int fd_;
  int stop_fd_;
};

// TLS on a non-blocking socket, so that every wait can also watch the stop
// signal.
class TlsConn final : public ServerConn {
 public:
  // Takes over both fd and ssl, and releases them in the destructor; stop_fd is only borrowed.
  TlsConn(int fd, int stop_fd, SSL* ssl) : fd_(fd), stop_fd_(stop_fd), ssl_(ssl) {}
  ~TlsConn() override {
    // close_notify, so that a body that ends with the connection is whole.
    SSL_shutdown(ssl_);
    // SSL_set_fd does not hand the descriptor to OpenSSL, so freeing the session leaves it open
    // and it is closed separately.
    SSL_free(ssl_);
    ::close(fd_);
  }

  bool Handshake() {
    for (;;) {
      const int r = SSL_accept(ssl_);
      if (r == 1) return true;
      if (!WaitAfter(r)) return false;
    }
  }
  std::size_t Read(char* buf, std::size_t n) override {
    for (;;) {
      const int r = SSL_read(ssl_, buf, static_cast<int>(n));
      if (r > 0) return static_cast<std::size_t>(r);
      if (!WaitAfter(r)) return 0;
    }
  }
  long ReadNow(char* buf, std::size_t n) override {
    const int r = SSL_read(ssl_, buf, static_cast<int>(n));
    if (r > 0) return r;
    const int e = SSL_get_error(ssl_, r);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -1 : 0;
  }
  bool Write(std::string_view data) override {
    while (!data.empty()) {
      // OpenSSL wants a retried write to pass the same data again; it does, because data advances
      // only after a success.
      const int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (r > 0) {
        data.remove_prefix(static_cast<std::size_t>(r));
      } else if (!WaitAfter(r)) {
        return false;
      }
    }
    return true;
  }
  // Decrypted bytes held inside OpenSSL do not make the socket readable, so polling Fd() alone
  // would miss them.
  bool Buffered() const override { return SSL_pending(ssl_) > 0; }
  int Fd() const override { return fd_; }
  int StopFd() const override { return stop_fd_; }

 private:
  // After a call that returned r: waits for what OpenSSL wants; false when
  // the call failed for good or the server stops.
  bool WaitAfter(int r) {
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ: return WaitFor(fd_, POLLIN, stop_fd_);
      case SSL_ERROR_WANT_WRITE: return WaitFor(fd_, POLLOUT, stop_fd_);
      // The error queue belongs to the thread, and an entry left in it could make SSL_get_error
      // misjudge a later call.
      default: ERR_clear_error(); return false;
    }
  }

  int fd_;
  int stop_fd_;
  SSL* ssl_;
};

}  // namespace

struct LoopbackServer::Impl {
  int listen_fd = -1;
  int stop_fd = -1;
  std::uint16_t port = 0;
  SSL_CTX* tls = nullptr;
  Serve serve;
  std::thread acceptor;
  std::mutex mu;
  // Finished threads stay here too, until the destructor joins them.
  std::vector<std::thread> conns;  // guarded by mu

  void AcceptLoop() {
    for (;;) {
      if (!WaitFor(listen_fd, POLLIN, stop_fd)) return;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      conns.emplace_back([this, fd] { Run(fd); });
    }
  }

  void Run(int fd) {
    if (tls == nullptr) {
      PlainConn conn(fd, stop_fd);
      serve(conn);
      return;
    }
    // The socket becomes non-blocking before the handshake, so that OpenSSL reports what it waits
    // for instead of blocking out of reach of the stop signal.
    SSL* ssl = SSL_new(tls);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(ssl, fd);
    TlsConn conn(fd, stop_fd, ssl);
    // After a failed handshake serve is not called; conn just closes the socket as it goes out of
    // scope.
    if (conn.Handshake()) serve(conn);
  }
};

// Impl has no destructor that releases its descriptors or TLS context, so each failure return here
// frees what was opened before it.
Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(Options opts, Serve serve) {
  // OpenSSL writes to the socket with write(2), which raises SIGPIPE once a
  // client has gone; a test process wants the EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->serve = std::move(serve);
  // The certificate path alone decides on TLS; a key path without it is ignored.
  if (!opts.tls_cert_file.empty()) {
    impl->tls = SSL_CTX_new(TLS_server_method());
    if (impl->tls == nullptr || SSL_CTX_use_certificate_chain_file(impl->tls, opts.tls_cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl->tls, opts.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      SSL_CTX_free(impl->tls);
      return Fail(Error(fmt::format("server: load {}: {}", opts.tls_cert_file, buf)));
    }
  }
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
  // back.
  if (impl->listen_fd < 0 || ::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listen_fd, 64) != 0 ||
      ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    if (impl->listen_fd >= 0) ::close(impl->listen_fd);
    SSL_CTX_free(impl->tls);
    return Fail(Error::FromErrno("server: listen", e));
  }
  impl->port = ntohs(addr.sin_port);
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0) {
    const int e = errno;
    ::close(impl->listen_fd);
    SSL_CTX_free(impl->tls);
    return Fail(Error::FromErrno("server: eventfd", e));
  }
  // Started last: the threads read the descriptors, the TLS context and serve without a lock, so
  // these must be set by now and not change.
  impl->acceptor = std::thread([raw = impl.get()] { raw->AcceptLoop(); });
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() {
  const std::uint64_t one = 1;
  (void)!::write(impl_->stop_fd, &one, sizeof one);
  // Once the acceptor is gone no connection thread can be added, so the swap below gets them all.
  impl_->acceptor.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(impl_->mu);
    conns.swap(impl_->conns);
  }
  // Waits for each running serve call to return, so one that ignores the end of its reads holds up
  // the destructor.
  for (auto& t : conns) t.join();
  ::close(impl_->listen_fd);
  ::close(impl_->stop_fd);
  SSL_CTX_free(impl_->tls);
}

std::uint16_t LoopbackServer::Port() const { return impl_->port; }
bool LoopbackServer::TLS() const { return impl_->tls != nullptr; }

std::optional<std::string> ReadHTTPHeader(ServerConn& conn, std::string& rest) {
  std::string in;
  std::size_t end;
  // Searching everything read so far finds a blank line that was split between two reads.
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read of up to 4096 bytes, so at most 20480 bytes are held.
    if (in.size() > 16 * 1024) return std::nullopt;
    char buf[4096];
    const std::size_t n = conn.Read(buf, sizeof buf);
    if (n == 0) return std::nullopt;
    in.append(buf, n);
  }
  // For "GET / HTTP/1.1\r\nHost: a\r\n\r\nhi", end is 23: rest gets "hi" and the header keeps 25
  // bytes, including the line break after its last field.
  rest = in.substr(end + 4);
  in.resize(end + 2);
  return in;
}

// The first field with the name wins. Spaces before the value are dropped, but those after it are
// kept.
std::string HeaderValue(std::string_view header, std::string_view name) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string want = lower(name);
  std::size_t pos = header.find("\r\n");  // skip the first line
  while (pos != std::string_view::npos && pos + 2 < header.size()) {
    const std::size_t start = pos + 2;
    pos = header.find("\r\n", start);
    const std::string_view line = header.substr(start, pos == std::string_view::npos ? pos : pos - start);
    const auto colon = line.find(':');
    // pos already points at the end of this line, so continue moves on to the next one.
    if (colon == std::string_view::npos || lower(line.substr(0, colon)) != want) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    return std::string(v);
  }
  return "";
}

// The client's end of a connection, or null on failure. The result owns its socket but not
// stop_fd, which must stay open while the connection is read.
std::unique_ptr<ServerConn> ConnectLoopback(std::uint16_t port, int stop_fd) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PlainConn>(fd, stop_fd);
}

}  // namespace halvo::testsupport
