// A local HTTP proxy that serves only CONNECT, for tests of clients that
// tunnel through a proxy. Whatever host a CONNECT names, the tunnel goes to
// 127.0.0.1 at the requested port, so a client can be given a host name
// that only this proxy "resolves". The requested authorities are recorded.
//
// Thread-safe. Each tunnel runs on a thread of its own; the destructor ends
// them all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace halvo::testsupport {

class ConnectProxy {
 public:
  // Listens on an ephemeral port of 127.0.0.1.
  static Result<std::unique_ptr<ConnectProxy>> Start();
  // Stops accepting, closes every tunnel and joins their threads.
  ~ConnectProxy();

  std::uint16_t Port() const;
  // "http://127.0.0.1:PORT", the form proxy variables take.
  std::string URL() const;
  // The authority ("host:port") of every CONNECT received, in order.
  std::vector<std::string> Authorities() const;

  struct Impl;

 private:
  explicit ConnectProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::testsupport
