// One connection to the control plane, from the hello to the teardown.
//
// Everything that touches the socket runs on the connection's I/O thread:
// the reader (decodes envelopes, answers calls that cannot block, starts a
// task for every other request and puts stream frames into their stream's
// queue without waiting), the writer (the only one that writes, fed by two
// lanes of 256 runs, replies and stream frames, sending what is ready
// together in one socket write), the keepalive (a ping every interval and
// a deadline for its pong) and the heartbeat timer. Whatever may block runs
// on a task: each request but the inline ones and each stream in the
// bounded task group, each heartbeat collection (one at a time) and each
// resumer of parked streams in a second group outside the bound. When the
// session ends its context is cancelled, the connection closed, open
// streams cancelled and both groups waited for (with a bound); replies
// still produced are dropped.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/audit.h"
#include "agent/collect.h"
#include "agent/outbound_run.h"
#include "agent/settings.h"
#include "agent/stream_inbox.h"
#include "core/byte_budget.h"
#include "core/context.h"
#include "core/queue.h"
#include "core/task_group.h"
#include "net/ws_connection.h"
#include "platform/logger.h"
#include "protocol/envelope.h"
#include "rpc/agent_stream.h"
#include "rpc/rpc.h"

namespace halvo::agent {

inline constexpr std::string_view kWebSocketPath = "/api/v1/agents/ws";
inline constexpr std::size_t kMaxInboundMessage = 32 * 1024 * 1024;
inline constexpr std::size_t kSendQueueCapacity = 256;
// What the send queue's runs may hold in all: 256 pieces of a download
// would be 90 MiB of text waiting for a slower control plane, where a few
// MiB keep the writer busy.
inline constexpr std::size_t kSendQueueBytes = 8 * 1024 * 1024;
// Where a batch's run of envelopes is cut (see OutboundRun): well under what one
// piece of a download takes encoded.
inline constexpr std::size_t kSendRunBytes = 32 * 1024;
// The longest heartbeat interval a welcome can ask for.
inline constexpr Duration kMaxHeartbeatInterval = std::chrono::hours(24);
// The longest keepalive interval, whatever the heartbeat's: a peer gone
// silent is noticed within a minute and its answer timeout (20 s), as a
// control plane that asks for rare heartbeats still wants a live link.
inline constexpr Duration kMaxKeepaliveInterval = std::chrono::seconds(60);

// The keepalive answer timeout: twice the interval, at least 1 s, at most 20 s.
Duration PingDeadline(Duration interval);

// The heartbeat and keepalive interval for a welcome's "heartbeatSeconds":
// that many seconds, at most kMaxHeartbeatInterval; below 1 the configured
// interval (also at most kMaxHeartbeatInterval; the default if not positive).
Duration HeartbeatInterval(std::int64_t heartbeat_seconds, Duration configured);

// What a session needs from the agent that outlives it.
struct SessionDeps {
  std::shared_ptr<logger::Logger> log;
  std::shared_ptr<const rpc::RpcRegistry> methods;
  std::shared_ptr<Collector> collector;
  // The bound on tasks that every session of the agent shares; null: one of
  // the session's own, of limits.max_tasks.
  std::shared_ptr<TaskLimit> task_limit;
  // Used when the welcome asks for no interval of its own.
  Duration heartbeat_interval = std::chrono::seconds(30);
  Timings timings;
  Limits limits;
  // The clock the heartbeat and keepalive schedule is counted on; it must
  // be the one the connection's timers run on (tests pass a manual clock to
  // both).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Called once the control plane's welcome has arrived; may be null.
  std::function<void()> on_welcome;
  // The audit trail every request and stream is written to when it ends;
  // null: none.
  std::shared_ptr<Audit> audit;
};

class Session final : public rpc::FrameSink, public std::enable_shared_from_this<Session> {
 public:
  // Tasks of the session hold it by shared_ptr, so it (and what deps
  // refer to) lives until the last of them has returned.
  Session(SessionDeps deps, std::unique_ptr<net::WsConnection> ws, Context ctx, CancelFunc cancel);
  ~Session() override;

  // Greets, waits for the welcome, starts the keepalive and the heartbeat
  // and reads until the connection fails; returns why the session ended.
  // Called once, not on the connection's thread.
  Error Run();
  // Teardown: cancel the session context, close the connection at once,
  // cancel and forget every open stream with its queued frames, then wait for the
  // session's tasks for at most the teardown timing. Idempotent; never on
  // the connection's thread.
  void Shutdown();

  // Runs answer on the connection's thread through its event loop, which
  // also runs the reader, the writer and the heartbeat and keepalive
  // timers: the watchdog's sign that the loop still turns. At once when
  // the connection is gone. Thread-safe.
  void Probe(std::function<void()> answer);

  // How many of the session's tasks (requests, streams, the heartbeat
  // collection) are running. Thread-safe.
  std::size_t RunningTasks() const { return tasks_.Running() + control_tasks_.Running(); }
  // Bytes of inbound frames the session's streams hold. Thread-safe.
  std::size_t InboundBytes() const { return inbound_->Used(); }

  // Queues a stream's env for the writer, waiting while the queue is full.
  Result<void> Enqueue(const Context& ctx, protocol::Envelope env) override;
  // The same for a run of envelopes, with one wake-up of the writer for as
  // many of them as fit in the queue at once.
  Result<void> EnqueueBatch(const Context& ctx, std::vector<protocol::Envelope>& envs) override;

 private:
  // Reader side, on the I/O thread. Returns whether to go on reading.
  bool OnMessage(std::string_view text);
  void StartRequest(protocol::Envelope req);
  // The response to req: the handler's reply, or "unknown method".
  protocol::Envelope Answer(const Context& ctx, protocol::Envelope req);
  void HandleStreamFrame(protocol::Envelope frame);
  void OpenStream(protocol::Envelope frame);
  void RunStream(const Context& ctx, const std::shared_ptr<StreamInbox>& inbox, const rpc::StreamHandlerFunc& handler,
                 const json::RawJson& params);
  // After a stream's handler or step returned: ends the stream with its
  // close frame, leaves it parked, or runs its step again.
  void SettleStream(const Context& ctx, const std::shared_ptr<StreamInbox>& inbox, std::optional<protocol::Error> err);
  // A parked stream was woken: its step runs on a resumer task.
  void ResumeStream(const std::shared_ptr<StreamInbox>& inbox);
  // Runs the steps of woken streams, oldest wake-up first, until none waits.
  void RunResumer(const Context& ctx);
  // Forgets an ended stream and what it holds inbound.
  void FinishStream(const std::shared_ptr<StreamInbox>& inbox);
  void Offer(const std::shared_ptr<StreamInbox>& inbox, protocol::Envelope frame);
  // A held frame may fit now; hands it over and reads on if so.
  void RetryHeld();
  // Fails what the held frame waits for if no handler took anything since
  // the last look, limits.stalled_stream ago.
  void WatchStall(std::uint64_t generation);
  // Reading is held back while any reason holds (I/O thread only).
  enum HoldReason : unsigned { kHoldFrame = 1, kHoldReplies = 2 };
  void SetHold(HoldReason reason, bool on);
  // Queues a reply, heartbeat or hello on the replies' lane, which the
  // writer serves before stream frames: a reply never waits behind the
  // pieces of every transfer.
  Result<void> EnqueueReply(const Context& ctx, const protocol::Envelope& env);
  // Sends env from the I/O thread, which may not wait for room in the send
  // queue: what does not fit goes out before the next queued envelope. When
  // that list outgrows limits.urgent_reply_bytes, reading is held back until
  // the writer has sent half of it.
  void SendNow(protocol::Envelope env);
  // Puts the next envelope's text into out for the writer; false when none
  // waits.
  bool NextToWrite(std::string& out);
  // What a reply held in urgent_ counts against limits.urgent_reply_bytes:
  // its text and the string that holds it, so that a flood of tiny replies
  // is bounded too.
  static std::size_t UrgentCost(const OutboundRun& run) { return sizeof(OutboundRun) + run.Bytes(); }

  // Timers, on the I/O thread. Heartbeat and keepalive share one interval,
  // so one timer serves both: one wake-up of the loop per interval, not two.
  void Tick();
  void Keepalive();
  // Ends the session unless a pong comes within the answer timeout, or
  // unless the ping could not be answered for the agent's own doing
  // meanwhile (reading held back, the ping still behind written bytes).
  void WatchPong(std::uint64_t pongs, std::uint64_t holds, std::uint64_t ping);
  void Heartbeat();
  void CollectHeartbeat(const Context& ctx);

  // Calls fn with the connection unless the session has been torn down.
  template <class Fn>
  void WithConnection(Fn fn);
  void EndWith(Error why);

  const SessionDeps deps_;
  const Context ctx_;
  const CancelFunc cancel_;
  // Stream frames encoded, in the order they go out.
  BoundedQueue<OutboundRun> send_{kSendQueueCapacity};
  // Replies, heartbeats and the hello: the writer's other lane.
  BoundedQueue<OutboundRun> replies_{kSendQueueCapacity};

  // The connection; its own thread is the only caller of the reader-side
  // and timer methods above. Other threads reach it through WithConnection.
  std::unique_ptr<net::WsConnection> ws_;
  net::WsConnection* const conn_;
  std::mutex ws_mu_;
  bool ws_alive_ = true;  // guarded by ws_mu_

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<StreamInbox>> streams_;  // guarded by mu_
  const std::shared_ptr<InboundBudget> inbound_;                 // what the streams hold inbound
  // What large replies hold from being built until the writer takes them.
  const std::shared_ptr<ByteBudget> reply_budget_;

  std::mutex end_mu_;
  std::optional<Error> end_reason_;  // guarded by end_mu_; the first reason wins

  // I/O thread only.
  OutboundRun writing_;             // the run the writer takes envelopes from
  std::deque<OutboundRun> urgent_;  // replies the reader could not queue, one each
  std::size_t urgent_bytes_ = 0;
  int replies_in_row_ = 0;  // replies the writer took since the last stream run
  // A stream frame that did not fit: reading waits until it does.
  struct HeldFrame {
    std::shared_ptr<StreamInbox> inbox;
    protocol::Envelope frame;
    std::uint64_t taken = 0;  // what the inbox and the budget had seen at the last look
    std::uint64_t gives = 0;
  };
  std::optional<HeldFrame> held_frame_;
  std::uint64_t held_generation_ = 0;
  unsigned hold_ = 0;         // HoldReason bits
  std::uint64_t holds_ = 0;   // times reading was held back
  Duration interval_{};       // heartbeats
  Duration ping_interval_{};  // keepalive
  Clock::time_point next_beat_;
  Clock::time_point next_ping_;
  std::uint64_t pongs_ = 0;
  std::uint64_t pings_ = 0;  // pings sent

  // Woken parked streams wait here for one of at most kMaxResumers tasks,
  // so that a burst of wake-ups (a thousand followers, one line each)
  // neither starts a task per stream nor is refused by the task bound. A
  // step only waits for room in the send queue, which every stream shares,
  // so more resumers would not make the others go faster.
  static constexpr int kMaxResumers = 2;
  std::mutex resume_mu_;
  std::deque<std::shared_ptr<StreamInbox>> ready_;  // guarded by resume_mu_
  int resumers_ = 0;                                // guarded by resume_mu_

  std::atomic<bool> collecting_{false};  // a heartbeat collection runs
  std::atomic<bool> shut_down_{false};

  const std::shared_ptr<TaskLimit> task_limit_;
  // Last members: destroyed first, after every task but the calling one
  // has returned. Heartbeat collections and resumers run on control_tasks_,
  // outside the task bound: the bound is for work the control plane asks
  // for, and must never silence the heartbeat or end a parked stream.
  TaskGroup control_tasks_;
  TaskGroup tasks_;
};

}  // namespace halvo::agent
