// One connection to the control plane, from the hello to the teardown.
//
// Tasks of a session: the reader (the connection's I/O thread, which decodes
// envelopes, starts a task per request and hands stream frames over without
// waiting), the writer (the same thread, the only one that writes, fed by
// the send queue of 256 envelopes), the heartbeat task and the keepalive
// task. Everything the session starts descends from its context; when the
// session ends that context is cancelled, open streams are cancelled, and
// replies still produced are dropped.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "rpc/agent_stream.h"
#include "net/ws_connection.h"
#include "core/context.h"
#include "core/queue.h"
#include "protocol/envelope.h"

namespace halvo::agent {

inline constexpr std::string_view kWebSocketPath = "/api/v1/agents/ws";
inline constexpr Duration kDialTimeout = std::chrono::seconds(30);
inline constexpr Duration kWelcomeTimeout = std::chrono::seconds(15);
inline constexpr std::size_t kMaxInboundMessage = 32 * 1024 * 1024;
inline constexpr std::size_t kSendQueueCapacity = 256;
inline constexpr Duration kWriteTimeout = std::chrono::seconds(15);
// How long the reader holds back a frame for a stream whose inbound queue is
// full before it fails that stream; meanwhile nothing else is read.
inline constexpr Duration kHandOverBound = std::chrono::seconds(1);

// The keepalive answer timeout: twice the interval, at least 1 s, at most 20 s.
Duration pingDeadline(Duration interval);

class Session final : public rpc::FrameSink, public std::enable_shared_from_this<Session> {
 public:
  // The session keeps the agent alive: its tasks may outlive Agent::Run.
  Session(std::shared_ptr<const Agent> agent, std::unique_ptr<net::WsConnection> ws, Context ctx, CancelFunc cancel);
  ~Session() override;

  // Greets, waits for the welcome, starts the heartbeat and keepalive tasks
  // and reads until the connection fails; returns why the session ended.
  Error run();
  // Teardown: cancel the session context, close the connection at once,
  // cancel and forget every open stream.
  void shutdown();

  // Queues env for the writer, waiting while the queue is full.
  Result<void> Enqueue(const Context& ctx, protocol::Envelope env) override;

 private:
  // Reader side, on the I/O thread. Returns whether to go on reading.
  bool onMessage(std::string& text);
  void handleRequest(protocol::Envelope req);
  bool handleStreamFrame(protocol::Envelope frame);
  void openStream(protocol::Envelope frame);
  bool offer(const std::shared_ptr<rpc::AgentStream>& stream, protocol::Envelope& frame);
  void retryPending();

  void heartbeatLoop(Duration interval);
  void keepaliveLoop(Duration interval);
  // Queues env from the I/O thread, which must never wait for room.
  void enqueueLater(protocol::Envelope env);
  // Calls fn with the connection unless the session has been torn down.
  template <class Fn>
  void withConnection(Fn fn);

  const std::shared_ptr<const Agent> agent_;
  const Context ctx_;
  const CancelFunc cancel_;
  BoundedQueue<protocol::Envelope> send_{kSendQueueCapacity};

  // The connection; its own thread is the only caller of the reader-side
  // methods above. Other threads reach it through withConnection.
  std::unique_ptr<net::WsConnection> ws_;
  net::WsConnection* const conn_;
  std::mutex ws_mu_;
  bool ws_alive_ = true;  // guarded by ws_mu_

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<rpc::AgentStream>> streams_;  // guarded by mu_

  std::mutex end_mu_;
  std::optional<Error> end_reason_;  // guarded by end_mu_; the first reason wins

  std::mutex pong_mu_;
  std::condition_variable_any pong_cv_;
  std::uint64_t pongs_ = 0;  // guarded by pong_mu_

  // A frame held back for a full stream queue (I/O thread only).
  struct Pending {
    std::shared_ptr<rpc::AgentStream> stream;
    protocol::Envelope frame;
    Clock::time_point give_up;
  };
  std::optional<Pending> pending_;
};

}  // namespace halvo::agent
