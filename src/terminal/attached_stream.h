// A terminal stream as the output side of a terminal session sees it.
//
// The session's output task sends to whichever stream is attached, outside
// the session's lock, while that stream's handler may return at any moment
// and take the stream with it. AttachedStream makes that safe: the handler
// calls Release before it returns, which turns later sends into failures
// and waits for a send in progress to finish.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "protocol/envelope.h"
#include "rpc/agent_stream.h"

namespace halvo::terminal {

class AttachedStream {
 public:
  explicit AttachedStream(rpc::AgentStream& stream) : stream_(&stream) {}
  AttachedStream(const AttachedStream&) = delete;
  AttachedStream& operator=(const AttachedStream&) = delete;

  // One data frame (AgentStream::Send). Fails with ErrClosed once released.
  Result<void> Send(std::string_view bytes);

  // Ends the stream from outside its handler: its close frame carries err,
  // or no error. Does nothing once released.
  void End(const std::optional<protocol::Error>& err);

  // Called by the stream's handler before it returns: cancels the stream
  // (ending a send that waits for room) and waits until no send is in
  // progress. Afterwards nothing touches the stream. Idempotent.
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable done_;
  rpc::AgentStream* stream_;  // guarded by mu_; null once released
  int sending_ = 0;           // guarded by mu_
};

}  // namespace halvo::terminal
