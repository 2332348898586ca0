// The way into one stream's inbound queue.
//
// The session's reader must never wait for a stream, and a data frame must
// never be lost without trace (an upload would be written incomplete). So a
// frame that finds the stream's queue full waits in a backlog behind it,
// bounded in bytes, and a hand-over task moves the backlog into the queue
// as the handler takes frames, in arrival order. Only a stream whose
// backlog outgrows the bound is failed; its close frame names the frame
// that was dropped.
//
// Thread-safe: Offer and Drop run on the reader, Drain on a task of its own.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "protocol/envelope.h"
#include "rpc/agent_stream.h"

namespace halvo::agent {

class StreamInbox {
 public:
  StreamInbox(std::shared_ptr<rpc::AgentStream> stream, std::size_t backlog_bytes);

  const std::shared_ptr<rpc::AgentStream>& Stream() const { return stream_; }

  enum class Handed {
    kDone,        // queued, or dropped because the stream has ended
    kStartDrain,  // held in the backlog: the caller must start Drain on a task
    kHeld,        // held in the backlog behind a hand-over already running
    kOverflow,    // the backlog outgrew its bound: the stream has been failed
  };
  // Hands frame over without waiting.
  Handed Offer(protocol::Envelope frame);

  // Moves the backlog into the stream's queue, waiting for room, until the
  // backlog is empty or the stream has ended.
  void Drain();

  // Fails the stream because `frame_op` frame could not be handed over for
  // `why`, and forgets the backlog.
  void Fail(std::string_view frame_op, std::string_view why);

  // Forgets the backlog (the stream or the session has ended), so that no
  // held frame outlives them.
  void Drop();

 private:
  // What a held frame counts against the bound: its bytes, plus the
  // envelope itself so that a flood of empty frames is bounded too.
  static std::size_t Cost(const protocol::Envelope& frame);

  const std::shared_ptr<rpc::AgentStream> stream_;
  const std::size_t limit_;

  std::mutex mu_;
  std::deque<protocol::Envelope> backlog_;  // guarded by mu_
  std::size_t backlog_bytes_ = 0;           // guarded by mu_
  bool draining_ = false;                   // guarded by mu_; a hand-over task runs
  bool failed_ = false;                     // guarded by mu_
};

}  // namespace halvo::agent
