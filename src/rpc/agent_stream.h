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
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // Queues every envelope of envs in order, as Enqueue would one after the
  // other; a sink may take them in fewer steps (one lock, one wake-up of
  // the writer). envs is left in an unspecified state.
  virtual Result<void> EnqueueBatch(const Context& ctx, std::vector<protocol::Envelope>& envs) {
    for (auto& env : envs) {
      if (auto r = Enqueue(ctx, std::move(env)); !r) return r;
    }
    return Ok();
  }
};

// A stream's inbound queue: whole envelopes, at most a number of them.
// Every frame that leaves, through Pop or TryPop, is reported to the taken
// callback with its cost in bytes (protocol::HeldBytes), so that the dispatcher, which puts them
// in, can bound a stream (and a session) by the bytes it holds rather than
// by frames alone: a frame may be megabytes.
class InboundQueue;

// A frame taken from an inbound queue whose bytes still count against its
// stream until the frame is let go (Release, or its end): a handler that
// gathers frames for one write keeps what it holds within the stream's
// bound, and the dispatcher reads on as the gathered frames are done with.
class HeldFrame {
 public:
  HeldFrame(protocol::Envelope env, InboundQueue* queue) : env_(std::move(env)), queue_(queue) {}
  ~HeldFrame() { Release(); }
  HeldFrame(HeldFrame&& other) noexcept : env_(std::move(other.env_)), queue_(std::exchange(other.queue_, nullptr)) {}
  HeldFrame& operator=(HeldFrame&&) = delete;
  HeldFrame(const HeldFrame&) = delete;
  HeldFrame& operator=(const HeldFrame&) = delete;

  const protocol::Envelope& Env() const { return env_; }
  // Counts the frame as taken; the envelope stays readable.
  void Release();

 private:
  protocol::Envelope env_;
  InboundQueue* queue_;  // null once released
};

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
  // As Pop and TryPop, but the frame is counted as taken only once let go.
  Result<HeldFrame> PopHeld(const Context& ctx);
  std::optional<HeldFrame> TryPopHeld();

  std::size_t Size() const { return frames_.Size(); }

 private:
  friend class HeldFrame;
  void Took(const protocol::Envelope& frame);

  BoundedQueue<protocol::Envelope> frames_;
  std::function<void(std::size_t)> taken_;
};

class AgentStream : public std::enable_shared_from_this<AgentStream> {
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
  // One "data" frame carrying bytes themselves, without a copy: for a
  // sender that fills a fresh buffer for each frame anyway.
  Result<void> SendData(std::string bytes);
  // One "data" frame carrying the JSON text of value.
  template <class T>
  Result<void> SendJSON(const T& value) {
    auto text = json::Encode(value);
    if (!text) return Fail(Wrap("protocol: marshal payload", text.error()));
    return SendData(std::move(*text));
  }
  // One "data" frame per value, each carrying its JSON text, queued in one
  // step. A value JSON cannot hold fails the batch before anything is sent.
  template <class T>
  Result<void> SendJSONBatch(std::span<const T> values) {
    std::vector<protocol::Envelope> envs;
    envs.reserve(values.size());
    for (const T& value : values) {
      auto text = json::Encode(value);
      if (!text) return Fail(Wrap("protocol: marshal payload", text.error()));
      envs.push_back(DataFrame(std::move(*text)));
    }
    return sink_->EnqueueBatch(ctx_, envs);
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

  // Parking: a handler that has nothing to do but wait for its source may
  // give its thread back instead of blocking in it. It calls Park with the
  // step that is to go on and returns; the stream stays open (no close
  // frame) until a step returns without parking again. Wake, from any
  // thread, has the step run on a task; a wake-up while the handler or a
  // step is still running makes the step run right after it, so none is
  // lost. The end of the stream's context wakes a parked stream too: the
  // step sees Ctx() ended and returns.
  //
  // A step returns what a handler returns: nothing for a clean close, or
  // the error of the close frame.
  using Step = std::function<std::optional<protocol::Error>()>;
  // Runs a woken stream's step on a task: set by whoever runs the
  // stream's handler, before it starts. Without one the stream cannot park.
  using Resumer = std::function<void(const std::shared_ptr<AgentStream>&)>;

  void SetResumer(Resumer resume) { resume_ = std::move(resume); }
  bool CanPark() const { return resume_ != nullptr; }
  void Park(Step step);
  void Wake();
  // Parks the step and has it run again at once, but after the streams
  // already woken: for a step that stops with work left (a source that
  // never runs dry) so that it does not hold a resumer from the others.
  void Yield(Step step);

  // For the runner of the handler, after it or a step returned.
  enum class Settled {
    kDone,      // nothing parked: the stream ends now
    kParked,    // waits for a wake-up
    kRunAgain,  // woken while running: call RunStep again at once
    kYielded,   // still running: call RunStep again after the other woken streams
  };
  Settled Settle();
  // Runs the parked step (which may park again); a stream without one
  // returns nothing.
  std::optional<protocol::Error> RunStep();
  // Forgets the parked step, and what it holds, without running it: for a
  // stream that cannot be resumed.
  void DropStep();

  // Ends the stream because the agent failed it (an inbound frame could not
  // be handed over); the close frame then carries err, whatever the handler
  // returns. The first failure wins.
  void FailStream(protocol::Error err);
  std::optional<protocol::Error> Failure() const;

 private:
  protocol::Envelope DataFrame(std::string bytes) const;

  const std::string id_;
  const std::shared_ptr<FrameSink> sink_;
  const Context ctx_;
  const CancelFunc cancel_;
  Resumer resume_;

  mutable std::mutex mu_;
  std::optional<protocol::Error> failure_;  // guarded by mu_
  Step step_;                               // guarded by mu_; the parked step
  bool running_ = true;                     // guarded by mu_; the handler or a step runs
  bool woken_ = false;                      // guarded by mu_; a wake-up came while running
  bool yielded_ = false;                    // guarded by mu_; the step asked to run after others
  // Wakes a parked stream when its context ends; made at the first Park.
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_end_;  // guarded by mu_
};

}  // namespace halvo::rpc
