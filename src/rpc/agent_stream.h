// One open stream between the control plane and a stream handler.
//
// The dispatcher creates it from an "open" frame, hands inbound "data" and
// "ctrl" frames to In without ever waiting, and sends the "close" frame when
// the handler returns. The handler reads In while watching ctx() and sends
// with Send, SendJSON and SendCtrlJSON, each of which queues one frame on
// the session's send queue, waiting while that queue is full, and fails with
// the stream context's error once the stream has ended.
//
// Thread-safe: the senders may be called from any task; In has one reader,
// the handler.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/queue.h"
#include "protocol/envelope.h"

namespace halvo::rpc {

// Where a stream's outbound frames go: the session's send queue.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Queues env, waiting for room until ctx ends (then fails with ctx's error).
  virtual Result<void> Enqueue(const Context& ctx, protocol::Envelope env) = 0;
};

// A stream's inbound queue: whole envelopes, at most a number of them.
// Every frame that leaves, through Pop or TryPop, is reported to the taken
// callback with its cost in bytes (protocol::HeldBytes), so that the dispatcher, which puts them
// in, can bound a stream (and a session) by the bytes it holds rather than
// by frames alone: a frame may be megabytes.
class InboundQueue {
 public:
  explicit InboundQueue(std::size_t capacity) : frames_(capacity) {}

  // Set once, before the queue is shared; called outside the queue's lock.
  void SetTaken(std::function<void(std::size_t)> taken) { taken_ = std::move(taken); }

  Result<void> Push(const Context& ctx, protocol::Envelope frame) { return frames_.Push(ctx, std::move(frame)); }
  // On false `frame` is untouched.
  bool TryPush(protocol::Envelope& frame) { return frames_.TryPush(frame); }
  bool TryPush(protocol::Envelope&& frame) { return TryPush(frame); }
  Result<protocol::Envelope> Pop(const Context& ctx);
  std::optional<protocol::Envelope> TryPop();

  std::size_t Size() const { return frames_.Size(); }

 private:
  void Took(const protocol::Envelope& frame);

  BoundedQueue<protocol::Envelope> frames_;
  std::function<void(std::size_t)> taken_;
};

class AgentStream {
 public:
  AgentStream(std::string id, std::shared_ptr<FrameSink> sink, Context ctx, CancelFunc cancel);

  const std::string& ID() const { return id_; }
  // The stream's context: ends when the control plane closes the stream,
  // when the session ends, or when the handler has returned.
  const Context& Ctx() const { return ctx_; }

  // Inbound "data" and "ctrl" frames, whole envelopes. Never closed. The
  // dispatcher bounds what it puts in by bytes, never by a count of frames
  // (a frame may be megabytes or nearly nothing), and never waits for
  // room: the reader puts frames straight in and the handler takes them.
  InboundQueue in{std::numeric_limits<std::size_t>::max()};

  // One "data" frame carrying a copy of bytes.
  Result<void> Send(std::string_view bytes);
  // One "data" frame carrying the JSON text of value.
  template <class T>
  Result<void> SendJSON(const T& value) {
    auto text = json::Encode(value);
    if (!text) return Fail(Wrap("protocol: marshal payload", text.error()));
    return SendData(std::move(*text));
  }
  // One "ctrl" frame whose payload is the JSON of value.
  template <class T>
  Result<void> SendCtrlJSON(const T& value) {
    auto env = protocol::Marshal(protocol::kTypeStream, id_, value);
    if (!env) return Fail(env.error());
    env->op = protocol::kOpCtrl;
    return sink_->Enqueue(ctx_, std::move(*env));
  }

  void Cancel() const { cancel_(); }

  // Ends the stream because the agent failed it (an inbound frame could not
  // be handed over); the close frame then carries err, whatever the handler
  // returns. The first failure wins.
  void FailStream(protocol::Error err);
  std::optional<protocol::Error> Failure() const;

 private:
  Result<void> SendData(std::string bytes);

  const std::string id_;
  const std::shared_ptr<FrameSink> sink_;
  const Context ctx_;
  const CancelFunc cancel_;

  mutable std::mutex mu_;
  std::optional<protocol::Error> failure_;  // guarded by mu_
};

}  // namespace halvo::rpc
