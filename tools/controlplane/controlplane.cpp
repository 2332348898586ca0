/*
 * Runs a WebSocket server for agents on one background I/O thread and lets callers on other
 * threads talk to them through blocking calls. An accepted socket gets a transport whose coroutine
 * checks the token, upgrades the connection and passes each message to the connection's state; the
 * first hello makes the agent available to NextAgent, and other messages wait in an inbox that
 * NextWhere searches. Outgoing messages take the opposite way: they are posted to the I/O thread
 * and written one after another. Data shared between threads is guarded by one mutex per control
 * plane and one per connection, while transport state is touched on the I/O thread alone.
 */
#include "controlplane/controlplane.h"

#include <poll.h>

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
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
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core/quote.h"
#include "net/net_error.h"

namespace halvo::controlplane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Agents send whole file contents and logs in one message; the control plane
// puts no practical limit on them.
constexpr std::size_t kReadLimit = std::size_t{1} << 30;
// Set once before the TLS handshake, so TLS, the HTTP request and a possible rejection share one
// budget. The WebSocket accept then gets its own.
constexpr Duration kHandshakeTimeout = std::chrono::seconds(30);
// With reading stopped, a peer that goes away is noticed by polling the
// socket for its end of stream this often.
constexpr Duration kClosedPollEvery = std::chrono::milliseconds(20);

// For example, NextAgent passes "agent hello", which gives "controlplane: no agent hello within
// ...".
Error TimeoutError(std::string_view what, Duration timeout) {
  return Error(fmt::format("controlplane: no {} within {}", what, FormatDuration(timeout)));
}

// What one connection's I/O side offers the rest: every call is made on the
// I/O thread.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void Write(std::string msg, bool binary) = 0;
  // Final for the connection, unlike PauseReading, which ResumeReading undoes.
  virtual void StopReading() = 0;
  virtual void PauseReading() = 0;
  virtual void ResumeReading() = 0;
  virtual void Close(std::string reason) = 0;
};

}  // namespace

// Shared ownership lets pending handlers and transports keep this state alive. Connections refer
// back to it weakly, so an AgentConn that a caller still holds does not prolong it.
struct ControlPlane::Impl : std::enable_shared_from_this<ControlPlane::Impl> {
  explicit Impl(Options o) : opts(std::move(o)), work(asio::make_work_guard(io)), acceptor(io) {}

  // Runs fn on the I/O thread unless the control plane has stopped.
  void Post(std::function<void()> fn) {
    // The check and the post happen under one lock, so nothing is queued once the destructor has
    // set stopped. asio::post never runs fn inside the call, so fn may itself take mu.
    std::lock_guard lock(mu);
    if (stopped) return;
    asio::post(io, std::move(fn));
  }

  // Runs the callback on the I/O thread, where it holds up all connections until it returns.
  // Callers hold neither mutex at that point, so the callback may read the counters.
  void Event(const std::string& line) const {
    if (opts.on_event) opts.on_event(line);
  }

  void Accept();
  void HandshakeSeen(Handshake h) {
    {
      std::lock_guard lock(mu);
      // The count and the list change under the same lock, so handshakes.size() - rejected is
      // never seen half updated. The flag is read before h is moved away.
      if (!h.accepted) ++rejected;
      handshakes.push_back(std::move(h));
    }
    cv.notify_all();
  }
  // Ids start at "1". One is taken before the WebSocket accept, so an accept that fails leaves a
  // gap in the numbering.
  std::string NextConnId() {
    std::lock_guard lock(mu);
    return std::to_string(++accepted);
  }
  // Such a connection never sent a request, so it appears in neither handshakes nor rejected.
  // Waiters are not woken, as no wait depends on this count.
  void TlsFailed(const std::string& why) {
    {
      std::lock_guard lock(mu);
      ++tls_failures;
    }
    Event("tls handshake failed: " + why);
  }
  // The same object goes into both lists: agents keeps it for good, fresh only until NextAgent
  // hands it out.
  void HelloArrived(std::shared_ptr<AgentConn> conn) {
    {
      std::lock_guard lock(mu);
      agents.push_back(conn);
      fresh.push_back(std::move(conn));
    }
    cv.notify_all();
  }

  const Options opts;
  // Declared before the work guard and the acceptor, which are both built from it.
  asio::io_context io;
  // Keeps io.run() from returning when no operation is pending, until the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  // Null means plain WebSocket. It selects the transport type in Accept and the scheme in URL().
  std::unique_ptr<ssl::context> tls;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopped = false;                              // guarded by mu
  std::vector<Handshake> handshakes;                 // guarded by mu
  std::size_t rejected = 0;                          // guarded by mu
  std::size_t accepted = 0;                          // guarded by mu
  std::size_t tls_failures = 0;                      // guarded by mu
  std::vector<std::shared_ptr<AgentConn>> agents;    // guarded by mu
  std::deque<std::shared_ptr<AgentConn>> fresh;      // guarded by mu; not yet handed out
  // Weak, so a transport is freed as soon as its coroutine and handlers are done. The list exists
  // for the destructor to close what is still open.
  std::vector<std::weak_ptr<Transport>> transports;  // I/O thread only
};

// Filled in by the transport and shared with the AgentConn that callers hold, so queued messages
// and the close reason outlive the socket.
struct AgentConn::Impl {
  std::weak_ptr<ControlPlane::Impl> plane;
  std::string id;
  Handshake request;
  Time connected_at;
  // Set on the I/O thread before the connection is handed out; read-only after.
  std::weak_ptr<Transport> transport;
  protocol::Envelope hello_env;
  protocol::Hello hello;
  bool has_hello = false;  // I/O thread only
  // Shared by requests and streams, so a number is used once per connection: a call may get "r1"
  // and the stream after it "s2".
  std::atomic<std::uint64_t> ids{0};

  // Agents() takes this mutex while holding the control plane's, so code that holds this one must
  // not take the other.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<protocol::Envelope> inbox;                         // guarded by mu
  bool closed = false;                                          // guarded by mu
  std::string close_reason;                                     // guarded by mu
  Clock::time_point closed_at;                                  // guarded by mu
  std::vector<Clock::time_point> heartbeat_times;               // guarded by mu
  std::vector<Clock::time_point> ping_times;                    // guarded by mu
  std::optional<std::pair<protocol::Heartbeat, Time>> last_hb;  // guarded by mu

  // Runs fn with the transport on the I/O thread, if both still exist.
  void WithTransport(std::function<void(Transport&)> fn) {
    auto p = plane.lock();
    if (!p) return;
    // The transport may end before the posted call runs, so the weak pointer is locked again on
    // the I/O thread. If either side is gone, fn is dropped silently.
    p->Post([t = transport, fn = std::move(fn)] {
      if (auto live = t.lock()) fn(*live);
    });
  }

  // I/O thread: a whole message from the agent.
  void OnMessage(const std::shared_ptr<Impl>& self, std::string text);
  // Reached from Beast's control callback, which runs as part of a read, so pings that arrive
  // while reading is paused are not noted until reading resumes.
  void OnPing() {
    std::lock_guard lock(mu);
    ping_times.push_back(Clock::now());
  }
  // The first reason wins. After Close(), for example, the aborted read also ends up here with its
  // own error, and that call returns without effect.
  void OnClosed(const std::string& reason) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      close_reason = reason;
      closed_at = Clock::now();
    }
    // Wakes callers waiting for a message as well as those in WaitClosed.
    cv.notify_all();
    if (auto p = plane.lock()) p->Event(fmt::format("agent {} disconnected: {}", id, reason));
  }
};

namespace {

// The two stream types take different constructor arguments. Choosing Make by type lets one
// constructor of WsTransport build either.
template <class T>
struct LayerMaker;

template <>
struct LayerMaker<beast::tcp_stream> {
  static beast::tcp_stream Make(tcp::socket s, ssl::context*) { return beast::tcp_stream(std::move(s)); }
};

template <>
struct LayerMaker<ssl::stream<beast::tcp_stream>> {
  // Dereferences tls, so this layer is for control planes with a TLS context; Accept picks it only
  // then.
  static ssl::stream<beast::tcp_stream> Make(tcp::socket s, ssl::context* tls) {
    return ssl::stream<beast::tcp_stream>(beast::tcp_stream(std::move(s)), *tls);
  }
};

// One connection over plain TCP or TLS. It needs no locks because it runs on the I/O thread. Serve
// does the reading, the queue feeds one write at a time, and each pending operation holds a shared
// pointer to the transport.
template <class NextLayer>
class WsTransport final : public Transport, public std::enable_shared_from_this<WsTransport<NextLayer>> {
 public:
  WsTransport(std::shared_ptr<ControlPlane::Impl> plane, tcp::socket sock)
      : plane_(std::move(plane)),
        ws_(LayerMaker<NextLayer>::Make(std::move(sock), plane_->tls.get())),
        poll_timer_(plane_->io) {}

  void Run() {
    // Needs a shared_ptr owner to exist, so it cannot be called from the constructor. Network
    // errors are reported inside Serve through ec; the empty handler discards an exception that
    // ends the coroutine.
    asio::co_spawn(plane_->io, Serve(this->shared_from_this()), [](std::exception_ptr) {});
  }

  void Write(std::string msg, bool binary) override {
    if (closed_) return;
    // Beast allows one outstanding write per stream, so a message that arrives during a write
    // waits here and WriteNext picks it up.
    queue_.emplace_back(std::move(msg), binary);
    if (!writing_) WriteNext();
  }

  void StopReading() override {
    if (closed_ || stop_reading_) return;
    // Set so that Serve, resumed by the cancelled read, recognises the cancellation as its own and
    // ends without reporting a close.
    stop_reading_ = true;
    // The pending read ends at once; Beast then considers the stream failed,
    // but the socket stays open and its data unread.
    error_code ec;
    beast::get_lowest_layer(ws_).socket().cancel(ec);
    // Takes over from Serve the watch for the peer's leaving. If Serve was paused, rearming the
    // timer also wakes it, and its loop ends on stop_reading_.
    PollClosed();
  }

  // Checked before each read, so a read already pending still delivers one more message.
  void PauseReading() override { pause_reading_ = true; }
  // The paused loop looks again within kClosedPollEvery and reads on.
  void ResumeReading() override { pause_reading_ = false; }

  // Shuts the socket without a WebSocket close frame. Before the upgrade there is no connection
  // state, and so nobody to tell.
  void Close(std::string reason) override {
    if (closed_) return;
    CloseNow();
    if (conn_) conn_->OnClosed(reason);
  }

 private:
  // self keeps the transport alive for as long as the coroutine runs.
  asio::awaitable<void> Serve(std::shared_ptr<WsTransport> self) {
    (void)self;
    error_code ec;
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.expires_after(kHandshakeTimeout);
    if constexpr (!std::is_same_v<NextLayer, beast::tcp_stream>) {
      co_await ws_.next_layer().async_handshake(ssl::stream_base::server,
                                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        plane_->TlsFailed(net::DescribeNetError(ec));
        CloseNow();
        co_return;
      }
    }

    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // Read from the layer below the WebSocket, so that a refused client can still be given an
    // ordinary HTTP response.
    co_await http::async_read(ws_.next_layer(), buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      CloseNow();
      co_return;
    }
    Handshake h;
    h.at = Clock::now();
    h.target = std::string(req.target());
    h.host = std::string(req[http::field::host]);
    h.authorization = std::string(req[http::field::authorization]);
    h.user_agent = std::string(req[http::field::user_agent]);
    // Both conditions must hold. With the token "t1" the header must be exactly "Bearer t1",
    // including case and spacing.
    h.accepted = h.authorization == "Bearer " + plane_->opts.token && websocket::is_upgrade(req);

    if (!h.accepted) {
      const bool upgrade = websocket::is_upgrade(req);
      plane_->Event(
          fmt::format("rejected handshake for {}: {}", h.target, upgrade ? "wrong token" : "not a websocket upgrade"));
      // Comes after the event, which still needs h.target, and before the response, so a client
      // that sees the refusal finds it already counted.
      plane_->HandshakeSeen(std::move(h));
      // A missing upgrade takes precedence: a plain GET with a wrong token gets 400, and only an
      // upgrade request with a wrong token gets 401.
      http::response<http::string_body> res{upgrade ? http::status::unauthorized : http::status::bad_request,
                                            req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = upgrade ? "unauthorized\n" : "websocket upgrade expected\n";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(ws_.next_layer(), res, asio::redirect_error(asio::use_awaitable, ec));
      CloseNow();
      co_return;
    }

    // From here the WebSocket stream keeps its own timers, and Beast requires the TCP stream's
    // timeout to be off then. With no idle timeout and no pings from this side, a silent agent
    // stays connected.
    lowest.expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(kReadLimit);
    // Sends each message as a single frame, whatever its size.
    ws_.auto_fragment(false);

    conn_ = std::make_shared<AgentConn::Impl>();
    conn_->plane = plane_;
    conn_->id = plane_->NextConnId();
    // A copy, because h itself is moved into the handshake list after the accept.
    conn_->request = h;
    conn_->connected_at = Time::Now();
    conn_->transport = this->weak_from_this();
    // A raw this is enough, since the callback is stored in ws_ and dies with it. A shared pointer
    // would make the transport own itself.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping && conn_) conn_->OnPing();
    });

    co_await ws_.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      plane_->Event(fmt::format("websocket accept failed: {}", net::DescribeNetError(ec)));
      CloseNow();
      co_return;
    }
    // Recorded only once the accept has succeeded, so Connections() counts completed upgrades.
    plane_->HandshakeSeen(std::move(h));
    plane_->Event(fmt::format("agent {} connected from {}", conn_->id, Remote()));

    beast::flat_buffer rbuf;
    while (!closed_ && !stop_reading_) {
      if (pause_reading_) {
        // No read is started any more; writes go on. The peer's going away
        // is looked for now and then, as with reading stopped.
        pollfd p{beast::get_lowest_layer(ws_).socket().native_handle(), POLLRDHUP, 0};
        // A timeout of 0 makes poll return at once, so the I/O thread is not blocked. POLLRDHUP
        // reports the peer's end of stream even with unread data in front of it.
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
          CloseNow();
          conn_->OnClosed("closed by the agent (seen while not reading)");
          co_return;
        }
        poll_timer_.expires_after(kClosedPollEvery);
        co_await poll_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      co_await ws_.async_read(rbuf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // The socket stays open here and PollClosed watches it. If Close() was called as well, the
        // code goes on, but the reason given there has already been recorded.
        if (stop_reading_ && !closed_) co_return;  // our own cancellation
        const std::string why =
            ec == websocket::error::closed
                ? fmt::format("closed by the agent with code {} {}", static_cast<int>(ws_.reason().code),
                              Quote(std::string(ws_.reason().reason.c_str())))
                : "read: " + net::DescribeNetError(ec);
        CloseNow();
        conn_->OnClosed(why);
        co_return;
      }
      std::string text = beast::buffers_to_string(rbuf.data());
      // async_read appends to the buffer, so without this the next message would start with the
      // text of this one.
      rbuf.consume(rbuf.size());
      conn_->OnMessage(conn_, std::move(text));
    }
  }

  // Gives "?" if the socket has no peer address any more, as after an early disconnect.
  std::string Remote() {
    error_code ec;
    auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (ec) return "?";
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }

  // Writes the front of the queue and calls itself from the completion handler until the queue is
  // empty. writing_ stays true throughout, which keeps Write from starting a second chain.
  void WriteNext() {
    if (closed_ || queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.binary(queue_.front().second);
    // The buffer points into the front element, which must stay in place until the handler runs.
    // Appending to a deque does not move its elements.
    ws_.async_write(asio::buffer(queue_.front().first), [self = this->shared_from_this()](error_code ec, std::size_t) {
      // CloseNow may have emptied the queue in the meantime, hence the check before the pop.
      if (!self->queue_.empty()) self->queue_.pop_front();
      if (ec) {
        // The read side reports the end of the connection.
        self->queue_.clear();
        self->writing_ = false;
        return;
      }
      self->WriteNext();
    });
  }

  // With reading stopped, the peer's going away shows as end of stream on
  // the socket even while unread data waits in front of it.
  void PollClosed() {
    if (closed_) return;
    pollfd p{beast::get_lowest_layer(ws_).socket().native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      CloseNow();
      if (conn_) conn_->OnClosed("closed by the agent (seen while not reading)");
      return;
    }
    poll_timer_.expires_after(kClosedPollEvery);
    // After Serve has returned, this handler is what keeps the transport alive. CloseNow cancels
    // the timer, the handler then gets an error, and the chain ends.
    poll_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->PollClosed();
    });
  }

  // May be called repeatedly; only the first call acts. It does not report the close, so callers
  // follow it with OnClosed where a connection exists. Socket errors are ignored because the peer
  // may already be gone.
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    poll_timer_.cancel();
    error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  const std::shared_ptr<ControlPlane::Impl> plane_;
  websocket::stream<NextLayer> ws_;
  asio::steady_timer poll_timer_;
  // Null until the request has been accepted as an upgrade with the right token.
  std::shared_ptr<AgentConn::Impl> conn_;
  // Message text and whether it is binary; during a write the front element is the one being sent.
  std::deque<std::pair<std::string, bool>> queue_;
  bool writing_ = false;
  bool closed_ = false;
  bool stop_reading_ = false;
  bool pause_reading_ = false;
};

}  // namespace

void ControlPlane::Impl::Accept() {
  acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket sock) {
    if (ec) {
      // Closing the acceptor ends the loop and releases self. Other errors concern a single
      // connection, so accepting goes on.
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      self->Accept();
      return;
    }
    sock.set_option(tcp::no_delay(true), ec);
    std::shared_ptr<Transport> t;
    if (self->tls) {
      auto ws = std::make_shared<WsTransport<ssl::stream<beast::tcp_stream>>>(self, std::move(sock));
      ws->Run();
      t = ws;
    } else {
      auto ws = std::make_shared<WsTransport<beast::tcp_stream>>(self, std::move(sock));
      ws->Run();
      t = ws;
    }
    // Drops ended connections on each accept, so the list does not grow with every reconnect.
    std::erase_if(self->transports, [](const auto& w) { return w.expired(); });
    self->transports.push_back(t);
    self->Accept();
  });
}

// Sorts a message into one of three ways: the first hello announces the agent, a heartbeat updates
// the records and may be queued, and anything else goes to the inbox. Text that does not decode is
// reported and dropped.
void AgentConn::Impl::OnMessage(const std::shared_ptr<Impl>& self, std::string text) {
  auto p = plane.lock();
  auto env = protocol::DecodeEnvelope(text);
  if (!env) {
    if (p) p->Event(fmt::format("agent {}: undecodable message: {}", id, env.error().Message()));
    return;
  }
  if (!has_hello && env->type == protocol::kTypeHello) {
    auto h = protocol::Decode<protocol::Hello>(env->payload);
    if (!h && p) p->Event(fmt::format("agent {}: hello does not decode: {}", id, h.error().Message()));
    // Set even if the payload did not decode: the agent is then announced with a default Hello,
    // and a later hello is queued like an ordinary message.
    has_hello = true;
    hello = h.value_or(protocol::Hello{});
    hello_env = std::move(*env);
    if (p) {
      p->Event(fmt::format("agent {}: hello from {} (agent {}, {} providers)", id, hello.info.hostname,
                           hello.info.agent_version, hello.providers.size()));
      if (p->opts.welcome) {
        protocol::Welcome w{p->opts.server_id, p->opts.heartbeat_seconds};
        auto welcome = protocol::Marshal(protocol::kTypeWelcome, "", w);
        // Already on the I/O thread, so it writes directly. Doing so before HelloArrived puts the
        // welcome ahead of anything a caller sends.
        if (auto t = transport.lock(); t && welcome) t->Write(protocol::EncodeEnvelope(*welcome), false);
      }
      // hello and hello_env must be complete by now. Callers read them without a lock and rely on
      // the control plane's mutex, taken in HelloArrived and NextAgent, to make them visible.
      p->HelloArrived(std::make_shared<AgentConn>(self));
    }
    return;
  }
  const bool heartbeat = env->type == protocol::kTypeHeartbeat;
  const Time arrived = Time::Now();
  std::optional<protocol::Heartbeat> beat;
  if (heartbeat) {
    if (auto b = protocol::Decode<protocol::Heartbeat>(env->payload)) beat = std::move(*b);
    if (p && beat) {
      const auto& m = beat->metrics;
      // Shifting by 20 divides by 1048576: 3221225472 is shown as 3072 MiB.
      p->Event(fmt::format("agent {}: heartbeat cpu {:.1f}% load {:.2f} memory {}/{} MiB", id, m.cpu_percent, m.load1,
                           m.memory_used >> 20, m.memory_total >> 20));
      // Runs before mu is taken, so the callback may use the connection's getters, but
      // LastHeartbeat() still gives the previous one.
      if (p->opts.on_heartbeat) p->opts.on_heartbeat(id, *beat, arrived);
    }
  }
  {
    std::lock_guard lock(mu);
    if (heartbeat) {
      // An undecodable heartbeat counts as an arrival too, but leaves last_hb unchanged.
      heartbeat_times.push_back(Clock::now());
      if (beat) last_hb.emplace(std::move(*beat), arrived);
    }
    if (!heartbeat || !p || p->opts.queue_heartbeats) {
      inbox.push_back(std::move(*env));
      // Drops the oldest message: with a limit of 2, A and B followed by C leaves B and C. A limit
      // of 0 means no bound.
      if (p && p->opts.inbox_limit > 0 && inbox.size() > p->opts.inbox_limit) inbox.pop_front();
    }
  }
  cv.notify_all();
}

AgentConn::AgentConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
AgentConn::~AgentConn() = default;

std::string AgentConn::ID() const { return impl_->id; }
const Handshake& AgentConn::Request() const { return impl_->request; }
Time AgentConn::ConnectedAt() const { return impl_->connected_at; }
const protocol::Hello& AgentConn::Hello() const { return impl_->hello; }
const protocol::Envelope& AgentConn::HelloEnvelope() const { return impl_->hello_env; }

Result<protocol::Envelope> AgentConn::Next(Duration timeout) {
  return NextWhere([](const protocol::Envelope&) { return true; }, timeout);
}

// Takes the first match in arrival order and leaves the rest queued, so callers can wait for
// different ids at once. pred runs with mu held and must not call back into the connection.
Result<protocol::Envelope> AgentConn::NextWhere(const std::function<bool(const protocol::Envelope&)>& pred,
                                                Duration timeout) {
  // Fixed once, so messages that do not match cannot prolong the wait.
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(impl_->mu);
  for (;;) {
    for (auto it = impl_->inbox.begin(); it != impl_->inbox.end(); ++it) {
      if (pred(*it)) {
        protocol::Envelope env = std::move(*it);
        impl_->inbox.erase(it);
        return env;
      }
    }
    // Checked after the search, so messages that arrived before the close can still be fetched.
    if (impl_->closed) {
      return Fail(Error(fmt::format("controlplane: connection {} closed ({})", impl_->id, impl_->close_reason)));
    }
    if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      // One more look: the message may have arrived with the timeout.
      for (auto it = impl_->inbox.begin(); it != impl_->inbox.end(); ++it) {
        if (pred(*it)) {
          protocol::Envelope env = std::move(*it);
          impl_->inbox.erase(it);
          return env;
        }
      }
      return Fail(TimeoutError("matching message from the agent", timeout));
    }
  }
}

std::string AgentConn::NewID() { return fmt::format("r{}", ++impl_->ids); }

// Sends a request and waits for the response with the same id. A response that arrives before the
// wait begins is found in the inbox; one that comes after the timeout stays there.
Result<protocol::Envelope> AgentConn::Call(std::string_view method, json::RawJson params, Duration timeout,
                                           std::vector<protocol::FileRoot> roots) {
  protocol::Envelope req;
  req.type = protocol::kTypeReq;
  req.id = NewID();
  req.method = std::string(method);
  req.payload = std::move(params);
  req.roots = std::move(roots);
  if (auto r = Send(req); !r) return Fail(r.error());
  const std::string id = req.id;
  return NextWhere([&id](const protocol::Envelope& e) { return e.type == protocol::kTypeResp && e.id == id; }, timeout);
}

// Returns as soon as the open frame is handed over, without waiting for an answer. The returned id
// is what the other stream calls and NextFrame expect.
Result<std::string> AgentConn::OpenStream(std::string_view method, json::RawJson params,
                                          std::vector<protocol::FileRoot> roots) {
  protocol::Envelope open;
  open.type = protocol::kTypeStream;
  open.id = fmt::format("s{}", ++impl_->ids);
  open.op = protocol::kOpOpen;
  open.method = std::string(method);
  open.payload = std::move(params);
  open.roots = std::move(roots);
  if (auto r = Send(open); !r) return Fail(r.error());
  return open.id;
}

Result<void> AgentConn::SendData(const std::string& stream_id, std::string bytes) {
  protocol::Envelope f;
  f.type = protocol::kTypeStream;
  f.id = stream_id;
  f.op = protocol::kOpData;
  f.data.data = std::move(bytes);
  return Send(f);
}

Result<void> AgentConn::SendCtrl(const std::string& stream_id, json::RawJson payload) {
  protocol::Envelope f;
  f.type = protocol::kTypeStream;
  f.id = stream_id;
  f.op = protocol::kOpCtrl;
  f.payload = std::move(payload);
  return Send(f);
}

// Only sends the close frame. No stream state is kept here, so frames still on their way can be
// read with NextFrame.
Result<void> AgentConn::CloseStream(const std::string& stream_id) {
  protocol::Envelope f;
  f.type = protocol::kTypeStream;
  f.id = stream_id;
  f.op = protocol::kOpClose;
  return Send(f);
}

// Matches every frame of the stream whatever its op, so the caller has to check for the end of the
// stream.
Result<protocol::Envelope> AgentConn::NextFrame(const std::string& stream_id, Duration timeout) {
  return NextWhere(
      [&stream_id](const protocol::Envelope& e) { return e.type == protocol::kTypeStream && e.id == stream_id; },
      timeout);
}

Result<void> AgentConn::Send(const protocol::Envelope& env) { return SendText(protocol::EncodeEnvelope(env)); }

// Success means that the message was handed to the I/O thread, not that it was sent. The text goes
// out as given, so a caller can also send something that is no valid envelope.
Result<void> AgentConn::SendText(std::string raw, bool binary) {
  if (Closed()) return Fail(Error(fmt::format("controlplane: connection {} closed", impl_->id)));
  impl_->WithTransport([raw = std::move(raw), binary](Transport& t) mutable { t.Write(std::move(raw), binary); });
  return Ok();
}

// Works whether or not opts.welcome is set. The parameters are in the reverse order of the fields
// of Welcome.
Result<void> AgentConn::SendWelcome(std::int64_t heartbeat_seconds, std::string server_id) {
  auto env = protocol::Marshal(protocol::kTypeWelcome, "", protocol::Welcome{std::move(server_id), heartbeat_seconds});
  if (!env) return Fail(env.error());
  return Send(*env);
}

void AgentConn::StopReading() {
  impl_->WithTransport([](Transport& t) { t.StopReading(); });
}

void AgentConn::PauseReading() {
  impl_->WithTransport([](Transport& t) { t.PauseReading(); });
}

// Has no effect after StopReading, because the read loop has ended by then.
void AgentConn::ResumeReading() {
  impl_->WithTransport([](Transport& t) { t.ResumeReading(); });
}

// Returns before the socket is closed; WaitClosed tells when that has happened.
void AgentConn::Close() {
  impl_->WithTransport([](Transport& t) { t.Close("closed by the control plane"); });
}

bool AgentConn::WaitClosed(Duration timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; });
}

bool AgentConn::Closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

std::optional<std::string> AgentConn::CloseReason() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed) return std::nullopt;
  return impl_->close_reason;
}

std::optional<Clock::time_point> AgentConn::ClosedAt() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed) return std::nullopt;
  return impl_->closed_at;
}

std::vector<Clock::time_point> AgentConn::HeartbeatTimes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heartbeat_times;
}

std::vector<Clock::time_point> AgentConn::PingTimes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ping_times;
}

std::optional<std::pair<protocol::Heartbeat, Time>> AgentConn::LastHeartbeat() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_hb;
}

Result<std::unique_ptr<ControlPlane>> ControlPlane::Start(Options opts) {
  auto impl = std::make_shared<Impl>(std::move(opts));
  error_code ec;
  // Either file name switches TLS on, so giving only one of them fails at loading the other
  // instead of falling back to plain WebSocket.
  if (!impl->opts.tls_cert_file.empty() || !impl->opts.tls_key_file.empty()) {
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl->tls->use_certificate_chain_file(impl->opts.tls_cert_file, ec);
    if (ec)
      return Fail(Error(
          fmt::format("controlplane: load certificate {}: {}", impl->opts.tls_cert_file, net::DescribeNetError(ec))));
    impl->tls->use_private_key_file(impl->opts.tls_key_file, ssl::context::pem, ec);
    if (ec)
      return Fail(
          Error(fmt::format("controlplane: load key {}: {}", impl->opts.tls_key_file, net::DescribeNetError(ec))));
  }
  // Takes a numeric address only; a name such as "localhost" is not resolved and fails here.
  auto addr = asio::ip::make_address(impl->opts.listen_address, ec);
  if (ec)
    return Fail(
        Error(fmt::format("controlplane: listen address {}: {}", Quote(impl->opts.listen_address), ec.message())));
  const tcp::endpoint ep(addr, impl->opts.port);
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first error for the
  // message below.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Fail(Error(
        fmt::format("controlplane: listen on {}:{}: {}", impl->opts.listen_address, impl->opts.port, ec.message())));
  // Read back from the socket, because with port 0 the system picks a free one.
  impl->port = impl->acceptor.local_endpoint().port();
  impl->Accept();
  // A raw pointer is enough because the destructor joins this thread before it lets go of the
  // state.
  impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
  return std::unique_ptr<ControlPlane>(new ControlPlane(std::move(impl)));
}

ControlPlane::ControlPlane(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlPlane::~ControlPlane() {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // Must be posted before stopped is set, as Post drops everything after that. Closing the
  // acceptor ends the accept loop, and closing the transports ends their reads and timers.
  impl_->Post([impl = impl_.get()] {
    error_code ec;
    impl->acceptor.close(ec);
    for (auto& w : impl->transports) {
      if (auto t = w.lock()) t->Close("control plane stopped");
    }
    impl->transports.clear();
  });
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
  }
  // Lets io.run() return once the remaining handlers have finished.
  impl_->work.reset();
  // Closed sockets end every operation; should anything still hang on, stop
  // the loop rather than the test.
  if (impl_->thread.joinable()) {
    // A join cannot time out, so a helper thread does it and fulfils the promise, which can be
    // waited for with a limit.
    std::thread waiter([&] {
      impl_->thread.join();
      done->set_value();
    });
    if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) impl_->io.stop();
    waiter.join();
  }
}

std::uint16_t ControlPlane::Port() const { return impl_->port; }

std::string ControlPlane::URL() const {
  const std::string host = impl_->opts.listen_address.find(':') != std::string::npos
                               ? "[" + impl_->opts.listen_address + "]"
                               : impl_->opts.listen_address;
  return fmt::format("{}://{}:{}", impl_->tls ? "wss" : "ws", host, impl_->port);
}

// Hands out each agent once, in the order of their hellos. A reconnect counts as a new agent.
Result<std::shared_ptr<AgentConn>> ControlPlane::NextAgent(Duration timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->fresh.empty(); })) {
    return Fail(TimeoutError("agent hello", timeout));
  }
  auto conn = std::move(impl_->fresh.front());
  impl_->fresh.pop_front();
  return conn;
}

std::vector<std::shared_ptr<AgentConn>> ControlPlane::Agents() const {
  std::vector<std::shared_ptr<AgentConn>> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& a : impl_->agents) {
    // Closed connections stay in the list and are filtered out here.
    if (!a->Closed()) out.push_back(a);
  }
  return out;
}

std::vector<Handshake> ControlPlane::Handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

std::size_t ControlPlane::Rejected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rejected;
}

// A total since the start that does not fall when agents leave: 5 handshakes with 2 rejected give
// 3.
std::size_t ControlPlane::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes.size() - impl_->rejected;
}

// Waits on that total, so to see one agent reconnect after its first connection, n is 2.
bool ControlPlane::WaitConnections(std::size_t n, Duration timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->handshakes.size() - impl_->rejected >= n; });
}

bool ControlPlane::WaitRejected(std::size_t n, Duration timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->rejected >= n; });
}

// Has no matching wait, so a caller that expects a failure has to poll.
std::size_t ControlPlane::TLSFailures() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tls_failures;
}

}  // namespace halvo::controlplane
