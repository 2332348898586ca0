/*
 * Serves one HTTP exchange per connection on top of LoopbackServer, which calls Impl::Serve on the
 * connection's own thread. Serve reads the header, records the request, asks the handler for a
 * reply and writes it as a WebSocket upgrade or an ordinary response. Connection threads share the
 * request list with Requests(), so mu guards it.
 */
#include "support/http_server.h"

#include <openssl/evp.h>

#include <mutex>

#include <fmt/format.h>

#include "core/base64.h"
#include "support/loopback_server.h"

namespace halvo::testsupport {

namespace {

// The Sec-WebSocket-Accept value for a client's key.
std::string AcceptKey(const std::string& key) {
  // The GUID is the fixed one of the WebSocket protocol; the raw SHA-1 bytes are encoded, not
  // their hex form.
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Holds the connection open until Read returns 0: the client went, the read failed or the server
// is stopping.
void Drain(ServerConn& conn) {
  char buf[4096];
  while (conn.Read(buf, sizeof buf) > 0) {
  }
}

}  // namespace

std::string HttpServerRequest::Header(std::string_view name) const { return HeaderValue(header, name); }

struct HttpServer::Impl {
  Handler handler;
  std::unique_ptr<LoopbackServer> server;
  mutable std::mutex mu;
  std::vector<HttpServerRequest> requests;  // guarded by mu

  void Serve(ServerConn& conn) {
    std::string rest;
    auto header = ReadHTTPHeader(conn, rest);
    if (!header) return;
    HttpServerRequest req;
    req.header = *header;
    const std::string line = header->substr(0, header->find("\r\n"));
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4.
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      // Recorded before the handler runs, so a client that has its reply finds the request listed.
      // The lock ends with this block, so a handler may itself call Requests().
      std::lock_guard lock(mu);
      requests.push_back(req);
    }
    const HttpServerReply reply = handler(req);
    std::string out;
    if (reply.websocket) {
      out = fmt::format(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: {}\r\n\r\n",
          AcceptKey(req.Header("Sec-WebSocket-Key")));
      if (conn.Write(out)) Drain(conn);
      return;
    }
    out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reply.reason);
    for (const auto& [k, v] : reply.headers) out += fmt::format("{}: {}\r\n", k, v);
    if (reply.stall) {
      // A 3-byte body is announced as 1048579 bytes, so the client keeps waiting for the rest.
      out += fmt::format("Content-Length: {}\r\n", reply.body.size() + 1024 * 1024);
    } else if (reply.announce_length) {
      out += fmt::format("Content-Length: {}\r\n", reply.body.size());
    }
    out += "Connection: close\r\n\r\n" + reply.body;
    // Without a stall, returning lets the connection close, which ends a body sent without a
    // length.
    if (conn.Write(out) && reply.stall) Drain(conn);
  }
};

Result<std::unique_ptr<HttpServer>> HttpServer::Start(Handler handler, Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  // The raw pointer stays valid when impl moves into the HttpServer, since the Impl itself stays
  // put on the heap.
  auto server = LoopbackServer::Start({.tls_cert_file = opts.tls_cert_file, .tls_key_file = opts.tls_key_file},
                                      [raw = impl.get()](ServerConn& conn) { raw->Serve(conn); });
  if (!server) return Fail(Wrap("http server", server.error()));
  impl->server = std::move(*server);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The server goes first: its threads use the rest of Impl.
HttpServer::~HttpServer() { impl_->server.reset(); }

std::uint16_t HttpServer::Port() const { return impl_->server->Port(); }

std::string HttpServer::URL() const {
  return impl_->server->TLS() ? fmt::format("https://localhost:{}", Port())
                              : fmt::format("http://127.0.0.1:{}", Port());
}

std::vector<HttpServerRequest> HttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace halvo::testsupport
