// The way into one stream's inbound queue.
//
// A data frame must never be lost while the stream's handler takes frames
// (an upload would be written incomplete). So the reader puts each frame
// straight into the stream's one queue, which the handler takes from; the
// queue has no bound on the number of frames.
//
// What a stream holds inbound is bounded in bytes instead, and so is what
// all streams of a session hold (an InboundBudget they share): a frame may
// be megabytes, so a bound on frames alone would let a handler that does
// not read pin a gigabyte, and a flood of tiny frames counts by its records.
// A stream that holds nothing always takes one frame, so that frames up to
// the largest message still go through. A frame past either bound is not
// taken (kFull): the session holds it and stops reading until there is
// room (the budget tells it), and fails the stream only when its handler
// takes nothing for a while (Fail; the close frame names the frame that
// was dropped).
//
// Thread-safe: Offer and Drop run on the reader, the queue's reader (the
// handler) on its task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "protocol/envelope.h"
#include "rpc/agent_stream.h"

namespace halvo::agent {

// The bytes the streams of one session may hold inbound, together.
// Thread-safe.
class InboundBudget {
 public:
  explicit InboundBudget(std::size_t limit) : limit_(limit) {}

  // Counts n more bytes if that stays within the limit.
  bool TryTake(std::size_t n);
  void Give(std::size_t n);
  std::size_t Used() const { return used_.load(); }
  // How many times bytes were given back, ever: whether any handler of the
  // session took a frame meanwhile.
  std::uint64_t Gives() const { return gives_.load(); }

  // Set once, before the budget is shared: called, on whoever gives bytes
  // back, at the first Give after WaitForRoom.
  void SetOnRoom(std::function<void()> on_room) { on_room_ = std::move(on_room); }
  void WaitForRoom() { waiting_.store(true); }
  void StopWaiting() { waiting_.store(false); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::uint64_t> gives_{0};
  std::atomic<bool> waiting_{false};
  std::function<void()> on_room_;
};

class StreamInbox {
 public:
  // Holds at most `stream_bytes` for the stream (but always one frame), and
  // what it holds counts against `session`.
  StreamInbox(std::shared_ptr<rpc::AgentStream> stream, std::size_t stream_bytes,
              std::shared_ptr<InboundBudget> session);
  // Gives back what the stream still holds.
  ~StreamInbox();

  StreamInbox(const StreamInbox&) = delete;
  StreamInbox& operator=(const StreamInbox&) = delete;

  const std::shared_ptr<rpc::AgentStream>& Stream() const { return stream_; }

  enum class Handed {
    kDone,  // queued (frame moved out), or dropped because the stream has ended
    kFull,  // over the stream's or the session's bound: frame is untouched
  };
  // Hands frame over without waiting.
  Handed Offer(protocol::Envelope& frame);

  // Fails the stream because `frame_op` frame could not be handed over for
  // `why`, and forgets what it holds.
  void Fail(std::string_view frame_op, std::string_view why);

  // Bytes the queue holds now.
  std::size_t Held() const;
  // Frames the handler has taken, ever.
  std::uint64_t Taken() const { return taken_.load(); }

  // Forgets the queued frames (the stream or the session has ended), so
  // that no held frame outlives them. Returns the bytes let go.
  std::size_t Drop();

  // The most bytes ever held at once.
  std::size_t Peak() const;

 private:
  // A frame left the queue (taken by the handler or dropped): what it held
  // is free again.
  void Released(std::size_t cost);

  const std::shared_ptr<rpc::AgentStream> stream_;
  const std::size_t limit_;
  const std::shared_ptr<InboundBudget> session_;

  mutable std::mutex mu_;
  std::size_t held_ = 0;  // guarded by mu_; what the queue holds
  std::size_t peak_ = 0;  // guarded by mu_
  bool failed_ = false;   // guarded by mu_
  std::atomic<std::uint64_t> taken_{0};
};

}  // namespace halvo::agent
