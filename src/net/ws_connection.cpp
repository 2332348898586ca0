#include "net/ws_connection.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <future>
#include <list>
#include <thread>

#include "net/net_error.h"

namespace halvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

struct Target {
  bool tls = false;
  std::string scheme;
  std::string host;         // without brackets
  std::string port;
  std::string host_header;  // host[:port] as in the URL
  std::string path;         // path and query
};

Result<Target> parseTarget(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return Fail(Error(fmt::format("parse url: {}", url.error().message())));
  Target t;
  for (char c : url->scheme()) t.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (t.scheme != "ws" && t.scheme != "wss") return Fail(Error(fmt::format("unsupported scheme {}", t.scheme)));
  t.tls = t.scheme == "wss";
  const bool v6 = url->host_type() == boost::urls::host_type::ipv6;
  t.host = v6 ? url->host_ipv6_address().to_string() : std::string(url->host());
  if (t.host.empty()) return Fail(Error("url has no host"));
  t.port = url->has_port() ? std::string(url->port()) : (t.tls ? "443" : "80");
  t.host_header = v6 ? "[" + t.host + "]" : t.host;
  if (url->has_port()) t.host_header += ":" + std::string(url->port());
  t.path = std::string(url->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (url->has_query()) t.path += "?" + std::string(url->encoded_query());
  return t;
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <class T>
struct NextLayerTraits;

template <>
struct NextLayerTraits<beast::tcp_stream> {
  static beast::tcp_stream make(asio::io_context& io, ssl::context*) { return beast::tcp_stream(io); }
};

template <>
struct NextLayerTraits<ssl::stream<beast::tcp_stream>> {
  static ssl::stream<beast::tcp_stream> make(asio::io_context& io, ssl::context* tls) {
    return ssl::stream<beast::tcp_stream>(io, *tls);
  }
};

template <class NextLayer>
class Conn final : public WsConnection {
 public:
  explicit Conn(std::unique_ptr<ssl::context> tls)
      : tls_(std::move(tls)),
        work_(asio::make_work_guard(io_)),
        ws_(NextLayerTraits<NextLayer>::make(io_, tls_.get())),
        write_timer_(io_),
        read_timer_(io_),
        resolver_(io_) {
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Conn() override {
    // Stop the loop right after closing rather than waiting for it to run
    // dry: after a refused upgrade (401, 404, ...) Beast leaves its
    // handshake timer armed for the full handshake timeout, and waiting for
    // it would hold up the reconnect and the agent's own stop by 30 s.
    asio::post(io_, [this] {
      closeNow();
      io_.stop();
    });
    work_.reset();
    thread_.join();
  }

  Result<void> dial(const Context& ctx, const Target& target, const std::optional<Proxy>& proxy,
                    const DialOptions& opts) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto result = done->get_future();
    asio::co_spawn(io_, handshake(target, proxy, opts),
                   [done](std::exception_ptr e, Result<void> r) {
                     if (e) r = Fail(Error("dial: unexpected failure"));
                     done->set_value(std::move(r));
                   });
    std::stop_callback abort(ctx.StopToken(), [this] {
      asio::post(io_, [this] {
        aborted_ = true;
        resolver_.cancel();
        closeNow();
      });
    });
    auto r = result.get();
    if (!r && aborted_by_context(ctx)) return Fail(*ctx.Err());
    return r;
  }

  Result<std::string> ReadOne(const Context& ctx, Duration timeout) override {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto result = done->get_future();
    asio::post(io_, [this, done, timeout] {
      timed_out_ = false;
      if (timeout.count() > 0) {
        read_timer_.expires_after(timeout);
        read_timer_.async_wait([this](error_code ec) {
          if (ec) return;
          timed_out_ = true;
          closeNow();
        });
      }
      ws_.async_read(rbuf_, [this, done](error_code ec, std::size_t) {
        read_timer_.cancel();
        if (ec) {
          done->set_value(Fail(Error(timed_out_ ? "read: i/o timeout" : "read: " + describeNetError(ec))));
          return;
        }
        std::string msg = beast::buffers_to_string(rbuf_.data());
        rbuf_.consume(rbuf_.size());
        done->set_value(std::move(msg));
      });
    });
    std::stop_callback abort(ctx.StopToken(), [this] { Close(); });
    auto r = result.get();
    if (!r && ctx.Done()) return Fail(*ctx.Err());
    return r;
  }

  void StartReading(ReadHandlers handlers) override {
    asio::post(io_, [this, handlers = std::move(handlers)]() mutable {
      handlers_ = std::move(handlers);
      readNext();
    });
  }

  void ResumeReading() override { readNext(); }

  void StartWriting(std::function<std::optional<std::string>()> next) override {
    asio::post(io_, [this, next = std::move(next)]() mutable {
      next_ = std::move(next);
      writeNext();
    });
  }

  void Wake() override {
    asio::post(io_, [this] {
      if (!writing_) writeNext();
    });
  }

  void Ping() override {
    asio::post(io_, [this] {
      if (closed_ || pinging_) return;
      pinging_ = true;
      ws_.async_ping({}, [this](error_code) { pinging_ = false; });
    });
  }

  void After(Duration d, std::function<void()> fn) override {
    asio::post(io_, [this, d, fn = std::move(fn)]() mutable {
      if (closed_) return;
      auto timer = std::make_shared<asio::steady_timer>(io_, d);
      timers_.push_back(timer);
      auto it = std::prev(timers_.end());
      timer->async_wait([this, it, fn = std::move(fn)](error_code ec) {
        timers_.erase(it);
        if (!ec && !closed_) fn();
      });
    });
  }

  void Close() override {
    asio::post(io_, [this] { closeNow(); });
  }

 private:
  bool aborted_by_context(const Context& ctx) const { return ctx.Done(); }

  asio::awaitable<Result<void>> handshake(Target target, std::optional<Proxy> proxy, DialOptions opts) {
    error_code ec;
    auto& lowest = beast::get_lowest_layer(ws_);
    const std::string& connect_host = proxy ? proxy->host : target.host;
    const std::string& connect_port = proxy ? proxy->port : target.port;

    auto endpoints = co_await resolver_.async_resolve(connect_host, connect_port,
                                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(Error(fmt::format("lookup {}: {}", connect_host, describeNetError(ec))));
    co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(Error(fmt::format("connect {}:{}: {}", connect_host, connect_port, describeNetError(ec))));
    lowest.socket().set_option(tcp::no_delay(true), ec);

    if (proxy) {
      if (auto r = co_await tunnel(target, *proxy); !r) co_return r;
    }

    if constexpr (!std::is_same_v<NextLayer, beast::tcp_stream>) {
      auto& stream = ws_.next_layer();
      if (!isIPLiteral(target.host) && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
        co_return Fail(Error("tls: cannot set server name"));
      }
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification(target.host));
      co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Fail(Error(fmt::format("tls handshake with {}: {}", target.host, describeNetError(ec))));
    }

    ws_.read_message_max(opts.read_limit);
    ws_.auto_fragment(false);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [auth = opts.authorization, ua = opts.user_agent](websocket::request_type& req) {
          req.set(http::field::authorization, auth);
          if (!ua.empty()) req.set(http::field::user_agent, ua);
        }));
    websocket::response_type res;
    co_await ws_.async_handshake(res, target.host_header, target.path, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (res.result_int() != 0 && res.result() != http::status::switching_protocols) {
        co_return Fail(Error(fmt::format("websocket handshake: bad status {} {}", res.result_int(),
                                         std::string(res.reason()))));
      }
      co_return Fail(Error(fmt::format("websocket handshake: {}", describeNetError(ec))));
    }
    lowest.expires_never();
    co_return Ok();
  }

  // Opens a CONNECT tunnel through the proxy to the control plane.
  asio::awaitable<Result<void>> tunnel(const Target& target, const Proxy& proxy) {
    error_code ec;
    auto& lowest = beast::get_lowest_layer(ws_);
    const std::string authority =
        (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) + ":" + target.port;
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
    co_await http::async_write(lowest, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(Error(fmt::format("proxy connect: {}", describeNetError(ec))));
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a successful CONNECT answer has no body
    co_await http::async_read_header(lowest, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(Error(fmt::format("proxy connect: {}", describeNetError(ec))));
    const auto& res = parser.get();
    if (res.result() != http::status::ok) {
      co_return Fail(Error(fmt::format("proxy connect: {} {}", res.result_int(), std::string(res.reason()))));
    }
    co_return Ok();
  }

  void readNext() {
    if (closed_) {
      failReading(Error("read: use of closed network connection"));
      return;
    }
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && handlers_.on_pong) handlers_.on_pong();
    });
    read_pending_ = true;
    ws_.async_read(rbuf_, [this](error_code ec, std::size_t) {
      read_pending_ = false;
      if (ec) {
        failReading(Error(fmt::format("read: {}", describeNetError(ec))));
        return;
      }
      std::string msg = beast::buffers_to_string(rbuf_.data());
      rbuf_.consume(rbuf_.size());
      if (handlers_.on_message(msg)) readNext();
    });
  }

  // Reports the end of reading once, and closes the connection.
  void failReading(const Error& err) {
    auto on_error = std::move(handlers_.on_error);
    handlers_.on_error = nullptr;
    closeNow();
    if (on_error) on_error(err);
  }

  void writeNext() {
    if (closed_ || !next_) {
      writing_ = false;
      return;
    }
    auto msg = next_();
    if (!msg) {
      writing_ = false;
      return;
    }
    writing_ = true;
    wbuf_ = std::move(*msg);
    ws_.text(true);
    write_timer_.expires_after(write_timeout_);
    write_timer_.async_wait([this](error_code ec) {
      if (!ec) closeNow();  // a write that takes too long ends the connection
    });
    ws_.async_write(asio::buffer(wbuf_), [this](error_code ec, std::size_t) {
      write_timer_.cancel();
      if (ec) {
        closeNow();
        writing_ = false;
        return;
      }
      writeNext();
    });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    for (auto& t : timers_) t->cancel();
    read_timer_.cancel();
    error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    // A read loop paused by its consumer has no read to fail: report the
    // end here so that whoever waits for it learns of it.
    if (handlers_.on_error && !read_pending_) {
      asio::post(io_, [this] { failReading(Error("read: use of closed network connection")); });
    }
  }

 public:
  Duration write_timeout_ = std::chrono::seconds(15);

 private:
  asio::io_context io_;
  std::unique_ptr<ssl::context> tls_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  websocket::stream<NextLayer> ws_;
  asio::steady_timer write_timer_;
  asio::steady_timer read_timer_;
  tcp::resolver resolver_;
  std::thread thread_;

  // I/O thread only from here on.
  beast::flat_buffer rbuf_;
  std::string wbuf_;
  ReadHandlers handlers_;
  std::function<std::optional<std::string>()> next_;
  std::list<std::shared_ptr<asio::steady_timer>> timers_;
  bool writing_ = false;
  bool pinging_ = false;
  bool read_pending_ = false;
  bool closed_ = false;
  bool timed_out_ = false;
  bool aborted_ = false;
};

template <class NextLayer>
Result<std::unique_ptr<WsConnection>> dialWith(const Context& ctx, const Target& target,
                                               const std::optional<Proxy>& proxy, const DialOptions& opts,
                                               std::unique_ptr<ssl::context> tls) {
  auto conn = std::make_unique<Conn<NextLayer>>(std::move(tls));
  conn->write_timeout_ = opts.write_timeout;
  if (auto r = conn->dial(ctx, target, proxy, opts); !r) return Fail(r.error());
  return std::unique_ptr<WsConnection>(std::move(conn));
}

}  // namespace

Result<std::unique_ptr<WsConnection>> WsConnection::Dial(const Context& ctx, const DialOptions& opts) {
  auto target = parseTarget(opts.url);
  if (!target) return Fail(target.error());
  auto proxy = proxyFor(target->scheme, target->host, target->port, opts.env);
  if (!proxy) return Fail(proxy.error());
  if (!target->tls) return dialWith<beast::tcp_stream>(ctx, *target, *proxy, opts, nullptr);

  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  // The system's trusted roots; OpenSSL honours SSL_CERT_FILE and SSL_CERT_DIR here.
  tls->set_default_verify_paths(ec);
  if (ec) return Fail(Error(fmt::format("tls: load trusted roots: {}", describeNetError(ec))));
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  return dialWith<ssl::stream<beast::tcp_stream>>(ctx, *target, *proxy, opts, std::move(tls));
}

}  // namespace halvo::net
