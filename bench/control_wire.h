// The control plane's side of a load run, as lean as it can be: after the
// upgrade it moves raw WebSocket frames with plain socket calls, reads
// everything that has arrived in one call and hands each whole message over
// where it lies (unmasked in place). The load tools that measure a data
// path share it, so that the generator's own cost per frame stays far below
// the agent's and the figures measure the agent.
#pragma once

#include <errno.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "protocol/envelope.h"
#include "protocol/session_records.h"
#include "ws_frames.h"

namespace halvo::bench {

// What Die undoes before the tool exits, last registered first: exit
// runs no destructor of a local, so the agent a tool started, and what the
// agent started for it, would outlive a failed run.
inline std::vector<std::function<void()>>& DieCleanups() {
  static std::vector<std::function<void()>> cleanups;
  return cleanups;
}

inline void OnDie(std::function<void()> cleanup) { DieCleanups().push_back(std::move(cleanup)); }

// Ends a load tool that cannot go on, naming it and what failed.
[[noreturn]] inline void Die(std::string_view what) {
  fmt::print(stderr, "{}: {}\n", program_invocation_short_name, what);
  static bool dying = false;
  if (!dying) {
    dying = true;
    auto& cleanups = DieCleanups();
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
  }
  std::exit(1);
}

// Kills an agent and every process it started: its daemons and shells run
// in process groups of their own and outlive the agent by design.
inline void KillAgentTree(pid_t agent) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", agent), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    for (pid_t child; in >> child;) {
      ::kill(-child, SIGKILL);
      ::kill(child, SIGKILL);
    }
  }
  ::kill(agent, SIGKILL);
}

// CPU time of the calling thread, in seconds.
inline double ThreadCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Where needle first occurs in text, or npos. The readers below search
// every message that arrives; the library's memmem beats a search that
// stops at every quote of a JSON text.
inline std::size_t Find(std::string_view text, std::string_view needle) {
  const void* at = ::memmem(text.data(), text.size(), needle.data(), needle.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

// The value of "key":"..." in a JSON text (no escapes in the value), or
// nothing. The pattern is not built for each call: it runs per message.
inline std::optional<std::string_view> StringField(std::string_view m, std::string_view key) {
  for (std::size_t from = 0;;) {
    const std::size_t found = Find(m.substr(from), key);
    if (found == std::string_view::npos) return std::nullopt;
    const std::size_t at = from + found;
    const std::size_t after = at + key.size();
    if (at > 0 && m[at - 1] == '"' && m.substr(after, 3) == "\":\"") {
      const auto end = m.find('"', after + 3);
      if (end == std::string_view::npos) return std::nullopt;
      return m.substr(after + 3, end - after - 3);
    }
    from = at + 1;
  }
}

// What one message is to the reader of one stream, named by its id field
// (`"id":"<id>"`): one of the stream's data frames (`data` is its base64
// text, where it lies), another frame of the stream (ctrl or close), or
// none of its own (a heartbeat, another stream's frame). Only the
// envelope's short head is searched: the data after it is long.
struct StreamMessage {
  enum class Kind { kNotOurs, kData, kOther } kind = Kind::kNotOurs;
  std::string_view data;
};

inline StreamMessage ReadStreamMessage(std::string_view m, std::string_view id_field) {
  const std::string_view head = m.substr(0, 128);
  if (Find(head, id_field) == std::string_view::npos) return {};
  if (Find(head, "\"op\":\"data\"") == std::string_view::npos) return {.kind = StreamMessage::Kind::kOther};
  auto data = StringField(m, "data");
  if (!data) Die("data frame without data");
  return {.kind = StreamMessage::Kind::kData, .data = *data};
}

// The text of a stream's open frame.
inline std::string OpenFrame(std::string_view stream_id, std::string_view method, json::RawJson params) {
  protocol::Envelope env;
  env.type = protocol::kTypeStream;
  env.id = std::string(stream_id);
  env.method = std::string(method);
  env.op = protocol::kOpOpen;
  env.payload = std::move(params);
  return protocol::EncodeEnvelope(env);
}

// The text of a stream's close frame (no error).
inline std::string CloseFrame(std::string_view stream_id) {
  return protocol::EncodeEnvelope(
      protocol::Envelope{.type = protocol::kTypeStream, .id = std::string(stream_id), .op = protocol::kOpClose});
}

// The text of a request.
inline std::string RequestFrame(std::string_view id, std::string_view method, json::RawJson params) {
  protocol::Envelope env;
  env.type = protocol::kTypeReq;
  env.id = std::string(id);
  env.method = std::string(method);
  env.payload = std::move(params);
  return protocol::EncodeEnvelope(env);
}

// One upgraded WebSocket connection moved with plain socket calls.
class Wire {
 public:
  Wire(int fd, bool client) : sock_(fd, client) {}

  bool Client() const { return sock_.Client(); }
  int Fd() const { return sock_.Fd(); }

  bool Send(std::string_view bytes) { return sock_.SendAll(bytes); }

  void SendMessage(std::string_view text) {
    std::string out;
    AppendFrame(out, kOpText, text, sock_.Client());
    if (!Send(out)) Die("send");
  }

  // Hands each whole text message to on_message until it returns false
  // (true then) or the connection ends or nothing arrives for `timeout`
  // (false). Pings are answered.
  template <class F>
  bool ReadUntil(F&& on_message, Duration timeout) {
    for (;;) {
      while (auto f = NextFrame(buf_.get(), filled_, pos_)) {
        if (f->opcode == kOpPing) {
          std::string pong;
          AppendFrame(pong, kOpPong, f->payload, sock_.Client());
          if (!Send(pong)) return false;
        } else if (f->opcode == kOpClose) {
          return false;
        } else if (f->opcode == kOpText && f->fin) {
          if (!on_message(f->payload)) return true;
        } else if (f->opcode != kOpPong) {
          Die("fragmented message");
        }
      }
      // Only a frame cut short is left. It is moved to the front only when
      // little room is left behind it: moving it after every read would
      // copy most bytes twice.
      if (pos_ == filled_) {
        pos_ = filled_ = 0;
      } else if (kBuffer - filled_ < kMinRead) {
        std::memmove(buf_.get(), buf_.get() + pos_, filled_ - pos_);
        filled_ -= pos_;
        pos_ = 0;
        if (filled_ == kBuffer) Die("message larger than the read buffer");
      }
      pollfd p{.fd = sock_.Fd(), .events = POLLIN, .revents = 0};
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
      if (::poll(&p, 1, static_cast<int>(ms)) != 1) return false;
      const ssize_t n = ::recv(sock_.Fd(), buf_.get() + filled_, kBuffer - filled_, 0);
      if (n <= 0) return false;
      filled_ += static_cast<std::size_t>(n);
    }
  }

  std::optional<std::string> ReadMessage(Duration timeout) {
    std::optional<std::string> got;
    (void)ReadUntil(
        [&](std::string_view m) {
          got = std::string(m);
          return false;
        },
        timeout);
    return got;
  }

  // Sends a request and returns its response, skipping whatever else
  // arrives meanwhile (heartbeats). Dies when it fails or does not come.
  std::string Call(std::string_view id, std::string_view method, json::RawJson params, Duration timeout) {
    SendMessage(RequestFrame(id, method, std::move(params)));
    const std::string id_field = fmt::format("\"id\":\"{}\"", id);
    std::optional<std::string> response;
    (void)ReadUntil(
        [&](std::string_view m) {
          if (m.find(id_field) == std::string_view::npos) return true;
          response = std::string(m);
          return false;
        },
        timeout);
    if (!response) Die(fmt::format("{}: no response", method));
    auto env = protocol::DecodeEnvelope(*response);
    if (!env) Die(fmt::format("{}: {}", method, env.error().Message()));
    if (env->error) Die(fmt::format("{}: {}", method, env->error->Text()));
    return *response;
  }

  // Reads and drops everything until the other side closes; returns the
  // bytes read.
  std::uint64_t Drain() {
    std::uint64_t total = filled_ - pos_;
    filled_ = pos_ = 0;
    for (;;) {
      const ssize_t n = ::recv(sock_.Fd(), buf_.get(), kBuffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return total;
      total += static_cast<std::uint64_t>(n);
    }
  }

  void ShutdownWrite() { ::shutdown(sock_.Fd(), SHUT_WR); }

 private:
  static constexpr std::size_t kBuffer = 8 << 20;
  static constexpr std::size_t kMinRead = 1 << 20;

  RawSocket sock_;
  // Not zero-filled: only what recv wrote is ever read.
  std::unique_ptr<char[]> buf_{new char[kBuffer]};
  std::size_t filled_ = 0;
  std::size_t pos_ = 0;
};

inline std::unique_ptr<Wire> DialPeer(std::uint16_t port);

// The control plane's listening side.
class Listener {
 public:
  Listener() : acceptor_(io_, Tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string URL() const { return fmt::format("ws://127.0.0.1:{}", Port()); }

  // Accepts and upgrades the next connection.
  std::unique_ptr<Wire> Accept() {
    boost::system::error_code ec;
    boost::beast::websocket::stream<Tcp::socket> ws(io_);
    acceptor_.accept(ws.next_layer(), ec);
    if (ec) Die("accept");
    // The peer sends nothing before the upgrade is answered, so nothing is
    // left in Beast's buffer when the socket leaves it.
    ws.accept(ec);
    if (ec) Die("upgrade");
    return std::make_unique<Wire>(ws.next_layer().release(), false);
  }

  // Accepts a stand-in peer dialled from this process, for what a
  // generator reaches alone: {this side's wire, the peer's}.
  std::pair<std::unique_ptr<Wire>, std::unique_ptr<Wire>> AcceptPeer() {
    std::unique_ptr<Wire> peer;
    std::thread dialer([&] { peer = DialPeer(Port()); });
    auto wire = Accept();
    dialer.join();
    return {std::move(wire), std::move(peer)};
  }

  // Accepts the agent: upgrade, hello (whose text goes to *hello if
  // given), welcome.
  std::unique_ptr<Wire> AcceptAgent(std::string* hello = nullptr, std::int64_t heartbeat_seconds = 60) {
    auto wire = Accept();
    auto text = wire->ReadMessage(std::chrono::seconds(20));
    if (!text) Die("no hello");
    if (hello) *hello = std::move(*text);
    protocol::Welcome welcome{.server_id = "load", .heartbeat_seconds = heartbeat_seconds};
    wire->SendMessage(protocol::EncodeEnvelope(*protocol::Marshal(protocol::kTypeWelcome, "", welcome)));
    return wire;
  }

 private:
  using Tcp = boost::asio::ip::tcp;
  boost::asio::io_context io_;
  Tcp::acceptor acceptor_;
};

// Connects to the listener as an agent's transport would (upgrade only): a
// stand-in peer for what the generator reaches alone.
inline std::unique_ptr<Wire> DialPeer(std::uint16_t port) {
  using Tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  boost::beast::websocket::stream<Tcp::socket> ws(io);
  boost::system::error_code ec;
  ws.next_layer().connect(Tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) Die("peer connect");
  ws.handshake("127.0.0.1", "/api/v1/agents/ws", ec);
  if (ec) Die("peer handshake");
  return std::make_unique<Wire>(ws.next_layer().release(), true);
}

}  // namespace halvo::bench
