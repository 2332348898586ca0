// The common ground of the small servers tests run on loopback: a listener
// on an ephemeral port of 127.0.0.1, a thread per accepted connection, TLS
// when given a certificate, and a stop signal that ends every wait.
//
// Thread-safe. The destructor stops accepting, ends every connection's
// waits and joins their threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace halvo::testsupport {

// One accepted connection, plain or TLS. Every wait ends when the server
// stops. Used by one thread at a time.
class ServerConn {
 public:
  virtual ~ServerConn() = default;
  // Waits for data and reads some: the count, or 0 at the end, on an error
  // or when the server stops.
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
  // Reads without waiting: the count, 0 at the end or on an error, -1 when
  // nothing is there yet.
  virtual long ReadNow(char* buf, std::size_t n) = 0;
  // Writes all of data; false on an error or when the server stops.
  virtual bool Write(std::string_view data) = 0;
  // Bytes already decrypted and waiting, which poll cannot see.
  virtual bool Buffered() const = 0;
  virtual int Fd() const = 0;
  // Readable once the server stops: for waits of the connection's own.
  virtual int StopFd() const = 0;
};

class LoopbackServer {
 public:
  struct Options {
    // Both PEM files set: connections speak TLS.
    std::string tls_cert_file;
    std::string tls_key_file;
  };
  using Serve = std::function<void(ServerConn& conn)>;

  // Listens and calls serve on a thread of its own for each connection
  // (after its TLS handshake); the connection closes when serve returns.
  static Result<std::unique_ptr<LoopbackServer>> Start(Options opts, Serve serve);
  ~LoopbackServer();

  std::uint16_t Port() const;
  bool TLS() const;

  struct Impl;

 private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads an HTTP request or response header (up to 16 KiB, through the empty
// line). Whatever came after it is left in rest. Nothing on failure.
std::optional<std::string> ReadHTTPHeader(ServerConn& conn, std::string& rest);

// The value of header name (any letter case) in a header block, or "".
std::string HeaderValue(std::string_view header, std::string_view name);

// A plain connection to 127.0.0.1:port whose waits end when stop_fd becomes
// readable; nothing when the connection is refused.
std::unique_ptr<ServerConn> ConnectLoopback(std::uint16_t port, int stop_fd);

}  // namespace halvo::testsupport
