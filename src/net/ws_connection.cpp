#include "net/ws_connection.h"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <future>
#include <list>
#include <thread>

#include "core/quote.h"
#include "core/task.h"
#include "net/dialer.h"
#include "net/inbound_frames.h"
#include "net/net_error.h"
#include "net/write_batcher.h"
#include "net/ws_frame.h"

namespace halvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Redirects followed before a dial gives up, as common HTTP clients do.
constexpr int kMaxRedirects = 10;
// What the read buffer may keep reserved between messages.
constexpr std::size_t kKeptReadBuffer = 1024 * 1024;
// What the message buffer may keep reserved between messages.
constexpr std::size_t kKeptMessageBuffer = 256 * 1024;
// The writer takes no more messages while this much waits for the socket:
// a peer that reads slowly then holds back the send queue, and with it the
// producers, rather than this buffer.
constexpr std::size_t kMaxBatchBytes = 512 * 1024;
// Beyond a full batch, what may gather for the socket before reading stops.
constexpr std::size_t kMaxPongBacklog = 512 * 1024;

using dial::Target;

constexpr std::string_view kTlsSpokenPlainly = "TLS server spoken to in plain text (use wss:// or https://)";

// The answers common TLS servers give to a plain HTTP request on their
// port: nginx's "The plain HTTP request was sent to HTTPS port", Go's
// "Client sent an HTTP request to an HTTPS server".
bool LooksLikeTlsRefusal(std::string_view body) {
  return body.find("HTTPS port") != std::string_view::npos || body.find("HTTPS server") != std::string_view::npos;
}

template <class NextLayer>
class Conn final : public WsConnection {
 public:
  explicit Conn(std::shared_ptr<ssl::context> tls)
      : tls_(std::move(tls)),
        work_(asio::make_work_guard(io_)),
        ws_(WriteBatcher<NextLayer>(dial::MakeStream<NextLayer>(io_, tls_.get()))),
        read_timer_(io_),
        lookup_(io_) {
    Batch().SetHooks({
        .on_flushed =
            [this](error_code ec) {
              if (ec) {
                CloseNow();  // a failed write ends the connection
              } else if (!writing_) {
                WriteNext();  // the writer may have paused for room
              }
            },
        // A write that moves nothing for too long ends the connection.
        .on_stalled = [this] { CloseNow(); },
        .on_backlog =
            [this](bool over) {
              backlogged_ = over;
              HoldFrames();
            },
        .unacknowledged = [this] { return Unacknowledged(); },
    });
    // Past a whole batch and a large frame, what gathers behind a slow write
    // is Beast's answers to the peer's pings, or the reader's own replies:
    // the peer sends faster than it reads.
    Batch().SetBacklogLimit(kMaxBatchBytes + kMaxPongBacklog);
    thread_ = std::thread([this] {
      NameThread("control-io");
      io_.run();
    });
  }

  ~Conn() override {
    // Stop the loop right after closing rather than waiting for it to run
    // dry: after a refused upgrade (401, 404, ...) Beast leaves its
    // handshake timer armed for the full handshake timeout, and waiting for
    // it would hold up the reconnect and the agent's own stop by 30 s.
    asio::post(io_, [this] {
      CloseNow();
      io_.stop();
    });
    work_.reset();
    thread_.join();
  }

  // Connects and upgrades. Succeeds with nothing when the connection is
  // open, or with the Location of a redirect the server answered with.
  Result<std::optional<std::string>> Dial(const Context& ctx, const Target& target, const std::optional<Proxy>& proxy,
                                          const DialOptions& opts, bool send_authorization) {
    auto done = std::make_shared<std::promise<Result<std::optional<std::string>>>>();
    auto result = done->get_future();
    asio::co_spawn(io_, Handshake(target, proxy, opts, send_authorization),
                   [done](std::exception_ptr e, Result<std::optional<std::string>> r) {
                     if (e) r = Fail(Error("dial: unexpected failure"));
                     done->set_value(std::move(r));
                   });
    std::stop_callback abort(ctx.StopToken(), [this] {
      asio::post(io_, [this] {
        aborted_ = true;
        lookup_.Cancel();
        CloseNow();
      });
    });
    auto r = result.get();
    // Said as what went unanswered, so that a server that accepted and
    // never answered does not read like one that never accepted.
    if (!r && AbortedByContext(ctx)) return Fail(Wrap(dial::Unanswered(progress_.stage, target, proxy), *ctx.Err()));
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
          CloseNow();
        });
      }
      ws_.async_read(rbuf_, [this, done](error_code ec, std::size_t) {
        read_timer_.cancel();
        if (ec) {
          done->set_value(Fail(Error(timed_out_ ? "read: i/o timeout" : "read: " + DescribeNetError(ec))));
          return;
        }
        std::string msg = beast::buffers_to_string(rbuf_.data());
        rbuf_.consume(rbuf_.size());
        Frames().Resume();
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
      ReadNext();
      // Plain messages come straight from the layer below Beast, in
      // order with what Beast reads.
      Frames().Deliver([this](std::string_view message) { return handlers_.on_message(message); });
    });
  }

  void HoldReading(bool hold) override {
    held_by_reader_ = hold;
    HoldFrames();
  }

  bool WriteBacklogged() const override {
    if (Batch().Flushing() || Batch().Pending() > 0) return true;
    // Out of the agent, the ping may still wait in the kernel's send buffer
    // behind megabytes a slow peer takes its time over: the peer has not
    // acknowledged everything written before it.
    // Under TLS the kernel counts records, a little more than the bytes
    // written here: the guess errs towards late.
    const auto unacked = const_cast<Conn*>(this)->Unacknowledged();
    return unacked && *unacked > 0 && (*unacked >= Batch().Sent() || Batch().Sent() - *unacked < ping_position_);
  }

  void StartWriting(std::function<bool(std::string& out)> next) override {
    asio::post(io_, [this, next = std::move(next)]() mutable {
      Batch().SetDeadline(write_timeout);
      next_ = std::move(next);
      WriteNext();
    });
  }

  void Wake() override {
    // Every envelope queued wakes the writer, and one wake-up finds them
    // all: a burst costs one hand-over to the I/O thread, not one each.
    if (wake_posted_.exchange(true)) return;
    asio::post(io_, [this] {
      wake_posted_ = false;
      if (!writing_) WriteNext();
    });
  }

  void Ping() override {
    asio::post(io_, [this] {
      if (closed_ || pinging_) return;
      pinging_ = true;
      ping_position_ = Batch().Appended();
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
    asio::post(io_, [this] { CloseNow(); });
  }

 private:
  bool AbortedByContext(const Context& ctx) const { return ctx.Done(); }

  InboundFrames<WriteBatcher<NextLayer>>& Frames() { return ws_.next_layer(); }
  WriteBatcher<NextLayer>& Batch() { return ws_.next_layer().next_layer(); }
  const WriteBatcher<NextLayer>& Batch() const { return ws_.next_layer().next_layer(); }

  void HoldFrames() { Frames().Hold(held_by_reader_ || backlogged_); }

  // Bytes the kernel holds for the peer (not sent, or not acknowledged).
  std::optional<std::size_t> Unacknowledged() {
    int n = 0;
    if (::ioctl(beast::get_lowest_layer(ws_).socket().native_handle(), SIOCOUTQ, &n) != 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  }

  asio::awaitable<Result<std::optional<std::string>>> Handshake(Target target, std::optional<Proxy> proxy,
                                                                DialOptions opts, bool send_authorization) {
    if (auto r = co_await dial::OpenStream(Batch().next_layer(), lookup_, target, proxy, true, &progress_); !r) {
      // A plain-text server may just close on a TLS hello; one more
      // connection asks it in plain HTTP.
      if (progress_.stage == dial::Stage::kTls && target.tls && !proxy && progress_.connected &&
          r.error().Message().find("closed the connection during the handshake") != std::string::npos &&
          co_await SpeaksHttp(progress_.peer, target.host_header)) {
        co_return Fail(Error(
            fmt::format("tls handshake with {}: the server does not speak TLS (it answers plain HTTP)", target.host)));
      }
      co_return Fail(r.error());
    }
    // The session lives for days on this socket: a path that dies without
    // a word must end it within about a minute, whatever keepalive interval
    // the control plane asks for. Best effort: the keepalive still watches.
    (void)dial::WatchForDeadPath(beast::get_lowest_layer(ws_).socket().native_handle());

    ws_.read_message_max(opts.read_limit);
    Frames().SetMessageLimit(opts.read_limit);
    ws_.auto_fragment(false);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(
        websocket::stream_base::decorator([auth = send_authorization ? std::optional(opts.authorization) : std::nullopt,
                                           ua = opts.user_agent](websocket::request_type& req) {
          if (auth) req.set(http::field::authorization, *auth);
          if (!ua.empty()) req.set(http::field::user_agent, ua);
        }));
    websocket::response_type res;
    error_code ec;
    co_await ws_.async_handshake(res, target.host_header, target.path, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Only an answer that was read and judged fills res: Beast presets
      // it to 500 and leaves it so when no answer came at all.
      const bool answered = ec == websocket::condition::handshake_failed;
      if (answered && res.result() != http::status::switching_protocols) {
        if (dial::IsRedirect(res.result_int()) && !res[http::field::location].empty()) {
          co_return std::optional<std::string>(std::string(res[http::field::location]));
        }
        if (res.result() == http::status::bad_request && LooksLikeTlsRefusal(res.body())) {
          co_return Fail(Error(fmt::format("websocket handshake: {} (the server answered 400 {})", kTlsSpokenPlainly,
                                           Quote(res.body().substr(0, 80)))));
        }
        co_return Fail(
            Error(fmt::format("websocket handshake: bad status {} {}", res.result_int(), std::string(res.reason()))));
      }
      if (ec == beast::error::timeout) {
        co_return Fail(Error(dial::Unanswered(dial::Stage::kUpgrade, target, proxy)));
      }
      // No HTTP answer: the peer closed, or sent something else. A TLS
      // server does either when spoken to in plain text; one more
      // connection asks it in TLS.
      if (!target.tls && !proxy && progress_.connected && co_await SpeaksTls(progress_.peer, target.host)) {
        co_return Fail(Error(fmt::format("websocket handshake: {}", kTlsSpokenPlainly)));
      }
      const bool closed = ec == http::error::end_of_stream || ec == asio::error::eof ||
                          ec == asio::error::connection_reset || ec == http::error::partial_message;
      co_return Fail(Error(
          fmt::format("websocket handshake: {} ({})",
                      closed ? "the server closed the connection without an answer" : "the server's answer is not HTTP",
                      DescribeNetError(ec))));
    }
    beast::get_lowest_layer(ws_).expires_never();
    co_return std::nullopt;
  }

  // Whether the server at peer completes a TLS handshake (certificate not
  // checked: only whether it speaks TLS at all), within a few seconds.
  asio::awaitable<bool> SpeaksTls(tcp::endpoint peer, std::string host) {
    ssl::context tls(ssl::context::tls_client);
    tls.set_verify_mode(ssl::verify_none);
    ssl::stream<beast::tcp_stream> probe(io_, tls);
    auto& tcp_layer = beast::get_lowest_layer(probe);
    tcp_layer.expires_after(std::chrono::seconds(5));
    error_code ec;
    co_await tcp_layer.async_connect(peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    error_code addr_ec;
    asio::ip::make_address(host, addr_ec);
    if (addr_ec) SSL_set_tlsext_host_name(probe.native_handle(), host.c_str());
    co_await probe.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    tcp_layer.close();
    co_return !ec;
  }

  // Whether the server at peer answers a plain HTTP request with an HTTP
  // status line, within a few seconds.
  asio::awaitable<bool> SpeaksHttp(tcp::endpoint peer, std::string host_header) {
    beast::tcp_stream probe(io_);
    probe.expires_after(std::chrono::seconds(5));
    error_code ec;
    co_await probe.async_connect(peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    const std::string request = fmt::format("HEAD / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host_header);
    co_await asio::async_write(probe, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    char head[5] = {};
    co_await asio::async_read(probe, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    probe.close();
    co_return !ec && std::string_view(head, sizeof head) == "HTTP/";
  }

  void ReadNext() {
    if (closed_) {
      FailReading(Error("read: use of closed network connection"));
      return;
    }
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && handlers_.on_pong) handlers_.on_pong();
    });
    read_pending_ = true;
    ws_.async_read(rbuf_, [this](error_code ec, std::size_t) {
      read_pending_ = false;
      if (ec) {
        FailReading(Error(fmt::format("read: {}", DescribeNetError(ec))));
        return;
      }
      // The handler decodes straight from the read buffer: the message is
      // not copied first.
      const auto data = rbuf_.cdata();
      const bool more = handlers_.on_message(std::string_view(static_cast<const char*>(data.data()), data.size()));
      rbuf_.consume(rbuf_.size());
      // One large message would otherwise keep its size (up to the read
      // limit) reserved for the rest of the connection.
      if (rbuf_.capacity() > kKeptReadBuffer) rbuf_.shrink_to_fit();
      // Plain messages behind Beast's go first; one Beast must read stops
      // them again until the read below has it.
      if (more) {
        Frames().Resume();
        ReadNext();
      }
    });
  }

  // Reports the end of reading once, and closes the connection.
  void FailReading(const Error& err) {
    auto on_error = std::move(handlers_.on_error);
    handlers_.on_error = nullptr;
    CloseNow();
    if (on_error) on_error(err);
  }

  // Frames every message that is ready straight into the batching layer,
  // which sends them in one socket write: no asynchronous step per message.
  // Stops taking messages while kMaxBatchBytes wait for the socket; the end
  // of the write in flight calls this again.
  void WriteNext() {
    if (writing_) return;
    writing_ = true;
    Batch().Hold();
    WritePass();
  }

  // One look at what is ready. After a pass that found messages the batch
  // is held for one more turn of the loop: the reader's next messages are
  // often in its buffer already (a control plane with many calls in
  // flight), and the replies the reader answers on its own join this batch
  // instead of leaving one socket write each. A pass that finds nothing
  // lets the batch go.
  void WritePass() {
    auto& batch = Batch();
    bool took = false;
    while (!closed_ && next_ && batch.Pending() < kMaxBatchBytes) {
      wbuf_.clear();
      if (wbuf_.capacity() > kKeptMessageBuffer) std::string().swap(wbuf_);
      if (!next_(wbuf_)) break;
      batch.AppendFrames([&](std::string& out) { AppendMaskedTextFrame(out, wbuf_, mask_keys_.Next()); });
      took = true;
    }
    if (took && !closed_ && batch.Pending() < kMaxBatchBytes) {
      asio::post(io_, [this] { WritePass(); });
      return;
    }
    batch.Release();
    writing_ = false;
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    for (auto& t : timers_) t->cancel();
    read_timer_.cancel();
    Frames().Abort();
    error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    // A read loop paused by its consumer has no read to fail: report the
    // end here so that whoever waits for it learns of it.
    if (handlers_.on_error && !read_pending_) {
      asio::post(io_, [this] { FailReading(Error("read: use of closed network connection")); });
    }
  }

 public:
  Duration write_timeout = std::chrono::seconds(15);

 private:
  asio::io_context io_;
  std::shared_ptr<ssl::context> tls_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  websocket::stream<InboundFrames<WriteBatcher<NextLayer>>> ws_;
  asio::steady_timer read_timer_;
  dial::Lookup lookup_;
  std::thread thread_;
  std::atomic<bool> wake_posted_{false};

  // I/O thread only from here on.
  beast::flat_buffer rbuf_;
  std::string wbuf_;
  ReadHandlers handlers_;
  std::function<bool(std::string&)> next_;
  MaskKeys mask_keys_;
  std::list<std::shared_ptr<asio::steady_timer>> timers_;
  bool writing_ = false;
  bool held_by_reader_ = false;      // HoldReading
  bool backlogged_ = false;          // the batching layer's backlog is over its limit
  std::uint64_t ping_position_ = 0;  // what the batching layer had taken when the last ping went in
  bool pinging_ = false;
  bool read_pending_ = false;
  bool closed_ = false;
  bool timed_out_ = false;
  bool aborted_ = false;
  dial::Progress progress_;  // how far the dial got
};

// One connection attempt: an open connection, or the Location of a redirect.
struct Attempt {
  std::unique_ptr<WsConnection> conn;
  std::string location;
};

template <class NextLayer>
Result<Attempt> DialWith(const Context& ctx, const Target& target, const std::optional<Proxy>& proxy,
                         const DialOptions& opts, bool send_authorization, std::shared_ptr<ssl::context> tls) {
  auto conn = std::make_unique<Conn<NextLayer>>(std::move(tls));
  conn->write_timeout = opts.write_timeout;
  auto r = conn->Dial(ctx, target, proxy, opts, send_authorization);
  if (!r) return Fail(r.error());
  if (*r) return Attempt{nullptr, std::move(**r)};
  return Attempt{std::move(conn), {}};
}

}  // namespace

Result<std::unique_ptr<WsConnection>> WsConnection::Dial(const Context& ctx, const DialOptions& opts) {
  std::string url = opts.url;
  auto first = dial::ParseTarget(url, {"ws", "wss"});
  if (!first) return Fail(first.error());
  std::shared_ptr<ssl::context> tls;  // made once the first hop needs it
  for (int redirects = 0;; ++redirects) {
    // A load balancer may name the endpoint by its http(s) URL: the same
    // endpoint, upgraded the same way.
    auto target = dial::ParseTarget(url, {"ws", "wss", "http", "https"});
    if (!target) return Fail(target.error());
    auto proxy = ProxyFor(target->scheme, target->host, target->port, opts.env);
    if (!proxy) return Fail(proxy.error());
    if (!tls && (target->tls || (*proxy && (*proxy)->tls))) {
      auto made = dial::ClientTls();
      if (!made) return Fail(made.error());
      tls = std::move(*made);
    }
    // The token is for the host the agent was configured with; a redirect
    // elsewhere must not take it along.
    const bool send_authorization = dial::KeepsCredentials(*first, *target);
    auto attempt = dial::WithStreamType(*target, *proxy, [&]<class S>(std::type_identity<S>) {
      return DialWith<S>(ctx, *target, *proxy, opts, send_authorization, tls);
    });
    if (!attempt) return Fail(attempt.error());
    if (attempt->conn) return std::move(attempt->conn);
    if (redirects == kMaxRedirects) return Fail(Error(fmt::format("stopped after {} redirects", kMaxRedirects)));
    auto next = dial::ResolveLocation(url, attempt->location);
    if (!next) return Fail(next.error());
    url = std::move(*next);
  }
}

}  // namespace halvo::net
