// A small HTTP/1.1 client for downloads (GET only): the same transport as
// the control-plane connection, so a host that can reach the control plane
// through its proxy and trust store can also fetch from it.
//
// Boost.Beast stays behind this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/byte_io.h"
#include "core/context.h"
#include "core/error.h"
#include "net/proxy.h"

namespace halvo::net {

struct HttpOptions {
  std::string user_agent;        // no User-Agent header when empty
  EnvLookup env = ProcessEnv();  // proxy settings
};

// The answer to a GET, with its body still on the connection. Destroying it
// closes the connection. Not thread-safe: one thread uses it.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;

  virtual unsigned Status() const = 0;
  // The status line's text after the code, as the server sent it.
  virtual const std::string& Reason() const = 0;
  // "404 Not Found": the code and the server's reason, or the standard
  // reason for the code when the server sent none.
  virtual std::string StatusText() const = 0;
  // The Content-Length the server announced, if any.
  virtual std::optional<std::uint64_t> ContentLength() const = 0;
  // The URL that answered, after redirects (password replaced by "xxxxx").
  virtual const std::string& URL() const = 0;

  // Streams the body into sink and returns how many bytes it took. A body
  // larger than limit bytes fails with an error naming the limit (when the
  // server announced its length, before anything is written; otherwise
  // after the first limit bytes). Fails when the connection breaks before
  // the body is complete, when the sink fails, or when the context given to
  // HttpGet ends (the error then wraps the context's). Call at most once.
  virtual Result<std::uint64_t> ReadBody(ByteSink& sink, std::uint64_t limit) = 0;
};

// Sends GET for an http:// or https:// URL and reads the answer's header,
// following redirects (301, 302, 303, 307, 308 with a Location) up to 10
// times. TLS peers, proxies included, are verified against the system's
// trusted roots or SSL_CERT_FILE/SSL_CERT_DIR. Proxies come from the
// environment as for the control-plane connection: https URLs go through a
// CONNECT tunnel, http URLs are sent to an http(s) proxy in absolute form.
// User information in the URL is sent as Basic authorization, and only to
// the URL's own host. Any status is a success here: the caller judges it.
//
// ctx bounds the whole exchange, body included; when it ends the
// connection is closed and the error wraps the context's. Error texts name
// the URL and the proxy with their passwords replaced by "xxxxx".
Result<std::unique_ptr<HttpResponse>> HttpGet(const Context& ctx, std::string_view url, const HttpOptions& opts = {});

}  // namespace halvo::net
