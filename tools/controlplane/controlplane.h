// A control plane for agents to connect to: a WebSocket server on one I/O
// thread that accepts agents at "/api/v1/agents/ws" (any path, in fact),
// checks their bearer token, records each connection's hello, optionally
// welcomes them, and lets its user talk to each agent in envelopes.
//
// Built for end-to-end tests of the real agent executable and for the
// developer's control plane (halvo-devplane), so every wait is bounded by a
// timeout and the knobs are the ones those two need: malformed and oversized
// messages, a peer that stops answering pings, a peer that drops the TCP
// connection, TLS.
//
// Everything here is thread-safe. Boost.Beast stays in controlplane.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "protocol/envelope.h"
#include "protocol/session_records.h"

namespace halvo::controlplane {

struct Options {
  // The token agents must present as "Authorization: Bearer <token>". A
  // handshake with anything else is answered with HTTP 401 and counted.
  std::string token = "test-token";
  // What the welcome asks for; below 1 the agent uses its configured interval.
  std::int64_t heartbeat_seconds = 0;
  std::string server_id = "test-control-plane";
  // Whether the welcome goes out as soon as the hello has arrived. Without
  // it, AgentConn::SendWelcome sends one (or nothing does).
  bool welcome = true;
  // With both set (PEM files), the server speaks TLS: wss and https.
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string listen_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port
  // Whether heartbeats also go to AgentConn::Next. Without it they are only
  // counted and remembered (LastHeartbeat), for users that never drain Next.
  bool queue_heartbeats = true;
  // Messages waiting in one connection's inbox beyond this many push the
  // oldest out; 0 means no limit.
  std::size_t inbox_limit = 0;
  // Told of connections, rejections, hellos, heartbeats and disconnects, one
  // short line each, on the I/O thread: must not block.
  std::function<void(const std::string&)> on_event;
  // Told of every heartbeat that decodes, with the agent's id and when it
  // arrived, on the I/O thread: must not block.
  std::function<void(const std::string& agent_id, const protocol::Heartbeat& beat, Time at)> on_heartbeat;
};

// The HTTP side of one connection attempt, as the agent sent it.
struct Handshake {
  Clock::time_point at;  // when the request was read
  std::string target;    // request target: path and query
  std::string host;      // Host header
  std::string authorization;
  std::string user_agent;
  bool accepted = false;  // false: answered 401
};

// One accepted agent connection. Messages from the agent wait in an inbox in
// arrival order until taken by Next, NextWhere or Call; the hello does not
// enter it (see Hello).
class AgentConn {
 public:
  struct Impl;
  explicit AgentConn(std::shared_ptr<Impl> impl);
  ~AgentConn();

  // "1", "2", ... in the order of the accepted handshakes.
  std::string ID() const;
  const Handshake& Request() const;
  // Wall-clock time of the accepted handshake.
  Time ConnectedAt() const;
  // The hello's payload and its envelope. Set before NextAgent hands the
  // connection out.
  const protocol::Hello& Hello() const;
  const protocol::Envelope& HelloEnvelope() const;

  // The next message from the agent, heartbeats included (unless the
  // control plane drops them from the inbox). Fails after timeout, or when
  // the connection has closed and the inbox is empty.
  Result<protocol::Envelope> Next(Duration timeout);
  // The first waiting or arriving message for which pred is true; others
  // stay in the inbox, in order.
  Result<protocol::Envelope> NextWhere(const std::function<bool(const protocol::Envelope&)>& pred, Duration timeout);

  // A request id not used before on this connection ("r1", "r2", ...).
  std::string NewID();
  // Sends a "req" with a fresh id and waits for the "resp" with that id.
  Result<protocol::Envelope> Call(std::string_view method, json::RawJson params, Duration timeout,
                                  std::vector<protocol::FileRoot> roots = {});
  // Opens a stream with a fresh id and returns the id.
  Result<std::string> OpenStream(std::string_view method, json::RawJson params,
                                 std::vector<protocol::FileRoot> roots = {});
  Result<void> SendData(const std::string& stream_id, std::string bytes);
  Result<void> SendCtrl(const std::string& stream_id, json::RawJson payload);
  Result<void> CloseStream(const std::string& stream_id);
  // The next frame of that stream from the agent.
  Result<protocol::Envelope> NextFrame(const std::string& stream_id, Duration timeout);

  // Queues the envelope (as JSON text) for sending. Fails only when the
  // connection has already closed; a later write failure shows as a close.
  Result<void> Send(const protocol::Envelope& env);
  // Queues raw bytes as one text (or binary) message.
  Result<void> SendText(std::string raw, bool binary = false);
  Result<void> SendWelcome(std::int64_t heartbeat_seconds, std::string server_id = "test-control-plane");

  // Stops reading the socket for good while keeping it open: nothing more
  // arrives and the agent's pings stay unanswered (they are answered only
  // while a read is in progress).
  void StopReading();
  // Starts no more reads once the one in progress has taken a message,
  // while writes go on: a control plane that sends but does not take what
  // the agent sends. The agent's writes then back up in the socket.
  void PauseReading();
  // Reads again after PauseReading: a slow consumer rather than a stuck one.
  void ResumeReading();
  // Drops the TCP connection at once, without a close handshake.
  void Close();
  // Waits until the connection is closed (by either side). True if it is.
  bool WaitClosed(Duration timeout);
  bool Closed() const;
  // Why the connection ended, once it has.
  std::optional<std::string> CloseReason() const;
  // When the connection was seen closed (steady clock), once it has.
  std::optional<Clock::time_point> ClosedAt() const;

  // Arrival times of the agent's heartbeats and WebSocket pings.
  std::vector<Clock::time_point> HeartbeatTimes() const;
  std::vector<Clock::time_point> PingTimes() const;
  // The latest heartbeat and when it arrived (wall clock).
  std::optional<std::pair<protocol::Heartbeat, Time>> LastHeartbeat() const;

 private:
  std::shared_ptr<Impl> impl_;
};

class ControlPlane {
 public:
  // Listens and starts the I/O thread. Fails when the address cannot be
  // bound or the TLS files cannot be loaded.
  static Result<std::unique_ptr<ControlPlane>> Start(Options opts);
  // Closes every connection and joins the I/O thread.
  ~ControlPlane();

  std::uint16_t Port() const;
  // The server URL to configure an agent with: "ws://127.0.0.1:PORT", or
  // "wss://..." with TLS. The agent appends its endpoint path.
  std::string URL() const;

  // The next connection whose hello has arrived, in order of arrival.
  Result<std::shared_ptr<AgentConn>> NextAgent(Duration timeout);
  // Connections with a hello that have not closed, oldest first.
  std::vector<std::shared_ptr<AgentConn>> Agents() const;

  // Every WebSocket handshake request, accepted or not, in order.
  std::vector<Handshake> Handshakes() const;
  // Handshakes answered with 401.
  std::size_t Rejected() const;
  // Accepted WebSocket handshakes.
  std::size_t Connections() const;
  // Waits until at least n handshakes have been accepted (or rejected,
  // with Rejected) in total. True if so within timeout.
  bool WaitConnections(std::size_t n, Duration timeout) const;
  bool WaitRejected(std::size_t n, Duration timeout) const;
  // TLS handshakes that failed (for example, the agent refused the certificate).
  std::size_t TLSFailures() const;

  struct Impl;

 private:
  explicit ControlPlane(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvo::controlplane
