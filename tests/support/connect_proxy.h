// A local HTTP proxy for tests of clients that go through one. It serves
// CONNECT tunnels and plain GETs in absolute form ("GET http://host:port/
// ..."); whatever host a request names, the connection goes to 127.0.0.1 at
// the requested port, so a client can be given a host name that only this
// proxy "resolves". It can speak TLS itself (an https:// proxy) and can
// demand credentials. Every request is recorded.
//
// Thread-safe. Each connection runs on a thread of its own; the destructor
// ends them all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace halvo::testsupport {

class ConnectProxy {
 public:
  struct Options {
    // Both PEM files set: clients reach the proxy over TLS.
    std::string tls_cert_file;
    std::string tls_key_file;
    // When set, requests without exactly this Proxy-Authorization value are
    // answered with 407.
    std::string require_authorization;
  };
  // Listens on an ephemeral port of 127.0.0.1.
  static Result<std::unique_ptr<ConnectProxy>> Start(Options opts = {});
  // Stops accepting, closes every tunnel and joins their threads.
  ~ConnectProxy();

  std::uint16_t Port() const;
  // "http://127.0.0.1:PORT" (https with TLS), the form proxy variables take.
  std::string URL() const;

  struct Request {
    std::string method;     // "CONNECT" or "GET"
    std::string authority;  // "host:port" asked for
    std::string proxy_authorization;
  };
  std::vector<Request> Requests() const;
  // The authority of every request received, in order.
  std::vector<std::string> Authorities() const;

  struct Impl;

 private:
  explicit ConnectProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::testsupport
