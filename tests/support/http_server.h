// A small HTTP/1.1 server on loopback for tests of clients: each request
// is answered by a function of the test's, one request per connection. It
// can speak TLS, hold a body back half-sent, and accept WebSocket upgrades
// (and then only read until the client goes), so that a client's dial can
// end at it. Every request is recorded.
//
// Thread-safe; the handler runs on the connection's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace halvo::testsupport {

struct HttpServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string header;  // the whole header block, request line included
  // The value of a header field (any letter case), or "".
  std::string Header(std::string_view name) const;
};

struct HttpServerReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length announced; without it the body ends when the
  // connection closes.
  bool announce_length = true;
  // Send the header and the body, then keep the connection open without
  // finishing (with a Content-Length larger than the body) until the
  // client goes or the server stops.
  bool stall = false;
  // Answer a WebSocket upgrade with 101 and keep reading until the client goes.
  bool websocket = false;

  static HttpServerReply Redirect(int status, std::string location) {
    HttpServerReply r;
    r.status = status;
    r.reason = "Redirect";
    r.headers = {{"Location", std::move(location)}};
    return r;
  }
};

class HttpServer {
 public:
  using Handler = std::function<HttpServerReply(const HttpServerRequest&)>;
  struct Options {
    std::string tls_cert_file;  // both set: https
    std::string tls_key_file;
  };
  static Result<std::unique_ptr<HttpServer>> Start(Handler handler, Options opts = {});
  ~HttpServer();

  std::uint16_t Port() const;
  // "http://127.0.0.1:PORT" or "https://localhost:PORT".
  std::string URL() const;
  std::vector<HttpServerRequest> Requests() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::testsupport
