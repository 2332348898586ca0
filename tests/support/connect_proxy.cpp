/*
 * Plays an HTTP proxy on loopback. Each connection carries one request through Serve: its header
 * is parsed and recorded, credentials are checked, and a connection to the requested port is
 * opened. CONNECT is then answered with 200 while a GET is rewritten and sent on, and in both
 * cases Relay copies bytes until one side ends or the server stops. Connections run on their own
 * threads and share the request list, which a mutex guards.
 */
#include "support/connect_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "support/loopback_server.h"

namespace halvo::testsupport {

namespace {

// Copies both ways between the client and the server's socket until either
// side ends; then both are dropped, as a proxy drops a tunnel whose one end
// has gone.
void Relay(ServerConn& client, ServerConn& upstream, int stop_fd) {
  char buf[64 * 1024];
  for (;;) {
    // Bytes a connection already holds would not make its socket readable, so poll could sleep on
    // data that is waiting. It is therefore skipped when either side has some.
    bool ready[2] = {client.Buffered(), upstream.Buffered()};
    if (!ready[0] && !ready[1]) {
      // The wait has no timeout; the stop descriptor is what ends an idle tunnel when the server
      // shuts down.
      pollfd fds[3] = {{client.Fd(), POLLIN, 0}, {upstream.Fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) return;
      ready[0] = fds[0].revents != 0;
      ready[1] = fds[1].revents != 0;
    }
    ServerConn* sides[2] = {&client, &upstream};
    for (int i = 0; i < 2; ++i) {
      if (!ready[i]) continue;
      const long n = sides[i]->ReadNow(buf, sizeof buf);
      // Negative is taken as nothing to pass on yet, zero as the end of that side.
      if (n < 0) continue;
      if (n == 0) {
        ::shutdown(client.Fd(), SHUT_RDWR);
        ::shutdown(upstream.Fd(), SHUT_RDWR);
        return;
      }
      if (!sides[1 - i]->Write(std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

struct ConnectProxy::Impl {
  Options opts;
  std::unique_ptr<LoopbackServer> server;
  mutable std::mutex mu;
  std::vector<Request> requests;  // guarded by mu

  void Serve(ServerConn& client) {
    // Receives what was read beyond the header; it is sent upstream before relaying starts, so no
    // early bytes are lost.
    std::string rest;
    auto header = ReadHTTPHeader(client, rest);
    if (!header) return;
    const std::string line = header->substr(0, header->find("\r\n"));
    // "CONNECT host:port HTTP/1.1" or "GET http://host:port/path HTTP/1.1"
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    Request req{line.substr(0, sp1), "", HeaderValue(*header, "Proxy-Authorization")};
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string path;
    if (req.method == "CONNECT") {
      req.authority = target;
    } else if (req.method == "GET" && target.starts_with("http://")) {
      const auto slash = target.find('/', 7);
      req.authority = target.substr(7, slash == std::string::npos ? slash : slash - 7);
      path = slash == std::string::npos ? "/" : target.substr(slash);
    } else {
      client.Write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    {
      // Recorded before the credentials are checked, so requests answered with 407 or 502 are
      // listed too, unlike those refused with 405. The lock is released before any network
      // traffic.
      std::lock_guard lock(mu);
      requests.push_back(req);
    }
    if (!opts.require_authorization.empty() && req.proxy_authorization != opts.require_authorization) {
      client.Write(
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    int port = 0;
    // The last colon is used, so "[::1]:443" gives 443. A CONNECT without a port keeps 0 and ends
    // in a 502, while a GET falls back to 80.
    if (const auto colon = req.authority.rfind(':'); colon != std::string::npos) {
      port = std::atoi(req.authority.c_str() + colon + 1);
    } else if (req.method == "GET") {
      port = 80;
    }
    // The range is checked before the narrowing cast, which would turn 65536 into 0. The host part
    // of the authority plays no role.
    auto upstream =
        port > 0 && port < 65536 ? ConnectLoopback(static_cast<std::uint16_t>(port), client.StopFd()) : nullptr;
    if (!upstream) {
      client.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    bool ok;
    if (req.method == "CONNECT") {
      ok = client.Write("HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
      // The request goes on in origin form, without what was meant for the proxy.
      std::string forward = fmt::format("GET {} HTTP/1.1\r\n", path);
      // Starts behind the request line and takes one field at a time together with its line break.
      std::size_t pos = header->find("\r\n") + 2;
      while (pos < header->size()) {
        const auto eol = header->find("\r\n", pos);
        const std::string field = header->substr(pos, eol - pos + 2);
        // The leading line break makes the single field look like a header of its own to
        // HeaderValue.
        if (!HeaderValue("\r\n" + field, "Proxy-Authorization").empty()) {
          pos = eol + 2;
          continue;
        }
        forward += field;
        pos = eol + 2;
      }
      ok = upstream->Write(forward + "\r\n");
    }
    if (ok && upstream->Write(rest)) Relay(client, *upstream, client.StopFd());
  }
};

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start(Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  // The handler keeps a raw pointer to Impl. It stays valid when the unique_ptr is moved into the
  // ConnectProxy, since the Impl object itself does not move.
  auto server = LoopbackServer::Start({.tls_cert_file = opts.tls_cert_file, .tls_key_file = opts.tls_key_file},
                                      [raw = impl.get()](ServerConn& conn) { raw->Serve(conn); });
  if (!server) return Fail(Wrap("proxy", server.error()));
  impl->server = std::move(*server);
  return std::unique_ptr<ConnectProxy>(new ConnectProxy(std::move(impl)));
}

ConnectProxy::ConnectProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The server goes first: its threads use the rest of Impl.
ConnectProxy::~ConnectProxy() { impl_->server.reset(); }

std::uint16_t ConnectProxy::Port() const { return impl_->server->Port(); }

std::string ConnectProxy::URL() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->server->TLS() ? "https" : "http", impl_->server->Port());
}

std::vector<ConnectProxy::Request> ConnectProxy::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<std::string> ConnectProxy::Authorities() const {
  std::vector<std::string> out;
  // Works on the copy made by Requests, so the lock is not held while this list is built.
  for (const auto& r : Requests()) out.push_back(r.authority);
  return out;
}

}  // namespace halvo::testsupport
