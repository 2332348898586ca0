// Opening a byte stream to the host of a URL: name lookup, TCP, an optional
// proxy (TLS to the proxy for https:// proxies, then a CONNECT tunnel), and
// TLS to the server for wss and https. The WebSocket connection and the
// HTTP client both dial through here, so they reach a server the same way.
//
// Internal to the net module: this header brings in Asio and Beast and is
// included only by the files that already compile them.
#pragma once

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "net/net_error.h"
#include "net/proxy.h"

namespace halvo::net::dial {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Where a URL points. The scheme is lower case; tls is set for wss and https.
struct Target {
  bool tls = false;
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;  // host[:port] as in the URL
  std::string path;         // path and query, at least "/"
  // user:password of the URL, percent-decoded; empty when it has none.
  std::string userinfo;
};

// How far a dial got: what it was doing when it failed or ran out of time.
enum class Stage { kLookup, kConnect, kProxy, kTls, kUpgrade };

// What a dial has done so far.
struct Progress {
  Stage stage = Stage::kLookup;
  // The address the TCP connection went to (the proxy's, with a proxy),
  // once connected.
  asio::ip::tcp::endpoint peer;
  bool connected = false;
};

// The text of a dial that ran out of time (or was cancelled) during stage,
// for target or, during the proxy's lookup and connect, its proxy: names
// what went unanswered, such as "connect h:443: no answer to the
// connection request".
std::string Unanswered(Stage stage, const Target& target, const std::optional<Proxy>& proxy);

// Parses an absolute URL whose scheme is one of `schemes` (lower case).
// Error texts never contain the URL's password.
Result<Target> ParseTarget(std::string_view url, std::initializer_list<std::string_view> schemes);

// Whether a request that carried credentials for the host `from` may carry
// them to `to`: only on the same host name, and never from TLS down to
// plain text, as common HTTP clients decide on redirects.
bool KeepsCredentials(const Target& from, const Target& to);

// The URL that a redirect's Location names, resolved against `base` (both
// absolute). Error texts never contain a password.
Result<std::string> ResolveLocation(std::string_view base, std::string_view location);

// Redirect status codes that carry a Location to follow.
inline bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The TLS settings for servers and proxies alike: the system's trusted
// roots (OpenSSL honours SSL_CERT_FILE and SSL_CERT_DIR here), TLS 1.2 and up.
Result<std::shared_ptr<ssl::context>> ClientTls();

// How long a dead path (a peer gone without a word, a link cut) may go
// unnoticed on a long-lived connection, whatever its own keepalive: TCP
// keepalive probes after 30 s of silence, every 10 s, 3 of them; and sent
// data left unacknowledged, or a closed window unprobed, for 60 s ends the
// connection (TCP_USER_TIMEOUT). About a minute either way.
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 3;
inline constexpr std::chrono::seconds kUnackedTimeout{60};

// Sets the options above on a connected TCP socket.
Result<void> WatchForDeadPath(int fd);

// Name lookups for the connections of one io_context. Asio's own
// asynchronous lookup keeps a thread of its own for as long as the
// io_context lives, which for the control-plane connection is the whole
// session: an idle agent would hold a thread for a lookup it made once.
// Here each lookup runs getaddrinfo on a task (which retires when idle) and
// resumes the caller on the io_context through a timer.
class Lookup {
 public:
  explicit Lookup(asio::io_context& io);
  // A lookup still running on its task then finds nobody to tell.
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // The addresses of host:port. Fails with the resolver's error text, or
  // "operation aborted" after cancel(). One lookup at a time.
  asio::awaitable<Result<tcp::resolver::results_type>> Resolve(std::string host, std::string port);
  // On the io_context's thread: ends a pending resolve.
  void Cancel();

 private:
  // The pending lookup's task will find nobody to tell.
  void Abandon();

  struct Outcome {
    std::mutex mu;
    bool owner_gone = false;              // guarded by mu
    std::optional<error_code> ec;         // guarded by mu; set once the task is done
    tcp::resolver::results_type results;  // guarded by mu
  };
  asio::io_context& io_;
  asio::steady_timer wake_;
  std::shared_ptr<Outcome> pending_;
};

// The three ways a stream can be layered: no TLS at all, one TLS layer (to
// the server, or to an https proxy for a plain-text target), and TLS to the
// server inside TLS to an https proxy.
using PlainStream = beast::tcp_stream;
using TlsStream = ssl::stream<PlainStream>;
using TlsInTlsStream = ssl::stream<TlsStream>;

template <class S>
S MakeStream(asio::io_context& io, ssl::context* tls) {
  if constexpr (std::is_same_v<S, PlainStream>) {
    return PlainStream(io);
  } else if constexpr (std::is_same_v<S, TlsStream>) {
    return TlsStream(io, *tls);
  } else {
    return TlsInTlsStream(TlsStream(io, *tls), *tls);
  }
}

// Calls f with std::type_identity<S> for the stream type a connection to
// target through proxy needs.
template <class F>
decltype(auto) WithStreamType(const Target& target, const std::optional<Proxy>& proxy, F&& f) {
  const bool proxy_tls = proxy && proxy->tls;
  if (proxy_tls && target.tls) return f(std::type_identity<TlsInTlsStream>{});
  if (proxy_tls || target.tls) return f(std::type_identity<TlsStream>{});
  return f(std::type_identity<PlainStream>{});
}

// Why a TLS client handshake failed, in the words an operator needs: the
// certificate check's own reason ("certificate not trusted: self-signed
// certificate (tls: certificate verify failed)"), a peer that answered
// in something other than TLS ("the server does not speak TLS (tls: wrong
// version number)"), or the library's text.
std::string DescribeTlsFailure(SSL* ssl, const error_code& ec);

// The TLS client handshake on s with name verification and SNI for host.
template <class Next>
asio::awaitable<Result<void>> TlsHandshake(ssl::stream<Next>& s, const std::string& host, std::string_view what) {
  error_code addr_ec;
  asio::ip::make_address(host, addr_ec);
  if (addr_ec && !SSL_set_tlsext_host_name(s.native_handle(), host.c_str())) {
    co_return Fail(Error("tls: cannot set server name"));
  }
  s.set_verify_mode(ssl::verify_peer);
  s.set_verify_callback(ssl::host_name_verification(host));
  error_code ec;
  co_await s.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return Fail(
        Error(fmt::format("tls handshake with {}{}: {}", what, host, DescribeTlsFailure(s.native_handle(), ec))));
  }
  co_return Ok();
}

// Asks the proxy, over s, for a tunnel to the target.
template <class Stream>
asio::awaitable<Result<void>> ConnectTunnel(Stream& s, const Target& target, const Proxy& proxy) {
  error_code ec;
  const std::string authority =
      (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) + ":" + target.port;
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
  co_await http::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(Error(fmt::format("proxy connect: {}", DescribeNetError(ec))));
  // Whatever the buffer reads past the answer's header is dropped: the
  // server speaks only after the client here (TLS, HTTP, WebSocket), so
  // nothing can have arrived beyond it.
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a successful CONNECT answer has no body
  co_await http::async_read_header(s, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(Error(fmt::format("proxy connect: {}", DescribeNetError(ec))));
  const auto& res = parser.get();
  if (res.result() != http::status::ok) {
    co_return Fail(Error(fmt::format("proxy connect: {} {}", res.result_int(), std::string(res.reason()))));
  }
  co_return Ok();
}

// Connects s to the target, or to the proxy when there is one, and finishes
// every layer on the way: TLS to an https proxy, the CONNECT tunnel when
// `tunnel` is set (a plain-text HTTP request may instead go to the proxy in
// absolute form), TLS to a wss or https target. Error texts name hosts and
// the proxy's redacted URL, never a credential.
//
// progress, when given, follows the dial.
template <class Stream>
asio::awaitable<Result<void>> OpenStream(Stream& s, Lookup& lookup, const Target& target,
                                         const std::optional<Proxy>& proxy, bool tunnel, Progress* progress = nullptr) {
  auto at = [progress](Stage now) {
    if (progress) progress->stage = now;
  };
  auto with_proxy = [&](Error err) -> Error {
    return proxy ? Error(fmt::format("proxy {}: {}", proxy->display, err.Message())) : err;
  };
  error_code ec;
  auto& lowest = beast::get_lowest_layer(s);
  const std::string& host = proxy ? proxy->host : target.host;
  const std::string& port = proxy ? proxy->port : target.port;
  at(Stage::kLookup);
  auto endpoints = co_await lookup.Resolve(host, port);
  if (!endpoints) co_return Fail(with_proxy(Wrap(fmt::format("lookup {}", host), endpoints.error())));
  at(Stage::kConnect);
  co_await lowest.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(with_proxy(Error(fmt::format("connect {}:{}: {}", host, port, DescribeNetError(ec)))));
  lowest.socket().set_option(tcp::no_delay(true), ec);
  if (progress) {
    progress->peer = lowest.socket().remote_endpoint(ec);
    progress->connected = !ec;
  }
  at(proxy ? Stage::kProxy : Stage::kTls);

  const bool proxy_tls = proxy && proxy->tls;
  // The layer the proxy is spoken to on, and the one the server's TLS runs
  // over, by how many TLS layers the stream has.
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    if (proxy && tunnel) {
      if (auto r = co_await ConnectTunnel(s, target, *proxy); !r) co_return Fail(with_proxy(r.error()));
    }
  } else if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (proxy_tls) {
      if (auto r = co_await TlsHandshake(s, proxy->host, "proxy "); !r) co_return Fail(with_proxy(r.error()));
      if (tunnel) {
        if (auto r = co_await ConnectTunnel(s, target, *proxy); !r) co_return Fail(with_proxy(r.error()));
      }
    } else {
      if (proxy && tunnel) {
        if (auto r = co_await ConnectTunnel(s.next_layer(), target, *proxy); !r) co_return Fail(with_proxy(r.error()));
      }
      at(Stage::kTls);
      if (auto r = co_await TlsHandshake(s, target.host, ""); !r) co_return r;
    }
  } else {
    static_assert(std::is_same_v<Stream, TlsInTlsStream>);
    if (auto r = co_await TlsHandshake(s.next_layer(), proxy->host, "proxy "); !r)
      co_return Fail(with_proxy(r.error()));
    if (auto r = co_await ConnectTunnel(s.next_layer(), target, *proxy); !r) co_return Fail(with_proxy(r.error()));
    at(Stage::kTls);
    if (auto r = co_await TlsHandshake(s, target.host, ""); !r) co_return r;
  }
  at(Stage::kUpgrade);
  co_return Ok();
}

}  // namespace halvo::net::dial
