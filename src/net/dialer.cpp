#include "net/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>

#include "core/strings.h"
#include "core/task.h"
#include "net/redact.h"

namespace halvo::net::dial {

std::string Unanswered(Stage stage, const Target& target, const std::optional<Proxy>& proxy) {
  const std::string via = proxy ? fmt::format("proxy {}: ", proxy->display) : "";
  const std::string& host = proxy ? proxy->host : target.host;
  const std::string& port = proxy ? proxy->port : target.port;
  switch (stage) {
    case Stage::kLookup: return fmt::format("{}lookup {}: no answer from the name service", via, host);
    case Stage::kConnect: return fmt::format("{}connect {}:{}: no answer to the connection request", via, host, port);
    case Stage::kProxy: return fmt::format("{}proxy connect: no answer from the proxy", via);
    case Stage::kTls: return fmt::format("tls handshake with {}: no answer from the server", target.host);
    case Stage::kUpgrade: break;
  }
  return "websocket handshake: the server accepted the connection and sent no answer";
}

std::string DescribeTlsFailure(SSL* ssl, const error_code& ec) {
  const std::string text = DescribeNetError(ec);
  if (ec.category() == asio::error::get_ssl_category()) {
    const long verified = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verified != X509_V_OK) {
      return fmt::format("certificate not trusted: {} ({})", X509_verify_cert_error_string(verified), text);
    }
    const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
        reason == SSL_R_HTTP_REQUEST || reason == SSL_R_UNKNOWN_PROTOCOL) {
      return fmt::format("the server does not speak TLS ({})", text);
    }
  }
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof) {
    return fmt::format("the server closed the connection during the handshake ({})", text);
  }
  return text;
}

Result<void> WatchForDeadPath(int fd) {
  const int on = 1;
  const int idle = static_cast<int>(kKeepAliveIdle.count());
  const int interval = static_cast<int>(kKeepAliveInterval.count());
  const int probes = kKeepAliveProbes;
  const unsigned user_timeout = static_cast<unsigned>(std::chrono::milliseconds(kUnackedTimeout).count());
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) != 0) {
    return Fail(Error(fmt::format("set tcp keepalive: {}", std::strerror(errno))));
  }
  return Ok();
}

Result<Target> ParseTarget(std::string_view text, std::initializer_list<std::string_view> schemes) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return Fail(Error(fmt::format("parse url {}: {}", RedactedUrl(text), url.error().message())));
  Target t;
  t.scheme = ToLower(url->scheme());
  if (std::find(schemes.begin(), schemes.end(), t.scheme) == schemes.end()) {
    return Fail(Error(fmt::format("unsupported scheme {}", t.scheme)));
  }
  t.tls = t.scheme == "wss" || t.scheme == "https";
  const bool v6 = url->host_type() == boost::urls::host_type::ipv6;
  t.host = v6 ? url->host_ipv6_address().to_string() : std::string(url->host());
  if (t.host.empty()) return Fail(Error("url has no host"));
  // An empty port ("https://h:/") is the scheme's default, as in any URL;
  // taken as written it would be a connection to port "".
  const std::string port(url->port());
  t.port = !port.empty() ? port : (t.tls ? "443" : "80");
  t.host_header = v6 ? "[" + t.host + "]" : t.host;
  if (!port.empty()) t.host_header += ":" + port;
  t.path = std::string(url->encoded_path());
  // The request target is origin-form: a path that came out of a lenient
  // parse without its "/" ("h:80)") gets one, not a malformed request line.
  if (!t.path.starts_with('/')) t.path.insert(0, "/");
  if (url->has_query()) t.path += "?" + std::string(url->encoded_query());
  if (url->has_userinfo()) t.userinfo = std::string(url->user()) + ":" + std::string(url->password());
  return t;
}

Lookup::Lookup(asio::io_context& io) : io_(io), wake_(io) {}

Lookup::~Lookup() { Abandon(); }

void Lookup::Abandon() {
  if (!pending_) return;
  std::lock_guard lock(pending_->mu);
  pending_->owner_gone = true;
}

void Lookup::Cancel() { wake_.cancel(); }

asio::awaitable<Result<tcp::resolver::results_type>> Lookup::Resolve(std::string host, std::string port) {
  Abandon();  // an earlier, cancelled lookup must not wake this one
  auto outcome = std::make_shared<Outcome>();
  pending_ = outcome;
  wake_.expires_at(asio::steady_timer::time_point::max());
  auto started = Go([outcome, host, port, io = &io_, wake = &wake_] {
    NameThread("name-lookup");
    // The blocking form makes no thread of its own.
    asio::io_context local;
    tcp::resolver resolver(local);
    error_code ec;
    auto results = resolver.resolve(host, port, ec);
    std::lock_guard lock(outcome->mu);
    outcome->ec = ec;
    outcome->results = std::move(results);
    // The io_context and the timer live as long as their owner, which says
    // so before it goes.
    if (!outcome->owner_gone)
      asio::post(*io, [outcome, wake] {
        std::lock_guard relock(outcome->mu);
        if (!outcome->owner_gone) wake->cancel();
      });
  });
  if (!started) co_return Fail(started.error());
  error_code ignored;
  co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::lock_guard lock(outcome->mu);
  if (!outcome->ec) co_return Fail(Error(DescribeNetError(asio::error::operation_aborted)));
  if (*outcome->ec) co_return Fail(Error(DescribeNetError(*outcome->ec)));
  co_return std::move(outcome->results);
}

bool KeepsCredentials(const Target& from, const Target& to) {
  return ToLower(from.host) == ToLower(to.host) && (to.tls || !from.tls);
}

Result<std::string> ResolveLocation(std::string_view base, std::string_view location) {
  auto ref = boost::urls::parse_uri_reference(location);
  if (!ref) return Fail(Error(fmt::format("redirect to {}: {}", RedactedUrl(location), ref.error().message())));
  auto b = boost::urls::parse_uri(base);
  if (!b) return Fail(Error(fmt::format("redirect from {}: {}", RedactedUrl(base), b.error().message())));
  boost::urls::url out;
  if (auto r = boost::urls::resolve(*b, *ref, out); !r) {
    return Fail(Error(fmt::format("redirect to {}: {}", RedactedUrl(location), r.error().message())));
  }
  // A fragment is the client's own business and never goes on the wire.
  out.remove_fragment();
  return std::string(out.buffer());
}

Result<std::shared_ptr<ssl::context>> ClientTls() {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec) return Fail(Error(fmt::format("tls: load trusted roots: {}", DescribeNetError(ec))));
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  return tls;
}

}  // namespace halvo::net::dial
