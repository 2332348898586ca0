// The frames a stream handler sends, kept in order: the one stand-in for
// the session's send queue in the method tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "protocol/envelope.h"
#include "rpc/agent_stream.h"

namespace halvo::methods::testing {

// Like the send queue, it refuses a frame whose context has ended; with
// fail_after set, it also refuses every frame after that many, as the queue
// does once a stream has ended.
class RecordingSink : public rpc::FrameSink {
 public:
  Result<void> Enqueue(const Context& ctx, protocol::Envelope env) override {
    if (auto err = ctx.Err()) return Fail(*err);
    {
      std::lock_guard lock(mu_);
      if (fail_after && frames_.size() >= *fail_after) return Fail(kErrCanceled);
      frames_.push_back(std::move(env));
    }
    cv_.notify_all();
    return Ok();
  }

  std::vector<protocol::Envelope> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }

  // All data bytes received so far.
  std::string Output() const {
    std::lock_guard lock(mu_);
    return OutputLocked();
  }

  // Waits until the output contains text; returns the output.
  std::string WaitOutput(const std::string& text, Duration timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::string out;
    cv_.wait_for(lock, timeout, [&] {
      out = OutputLocked();
      return out.find(text) != std::string::npos;
    });
    return out;
  }

  // Set before the handler runs.
  std::optional<std::size_t> fail_after;

 private:
  std::string OutputLocked() const {
    std::string out;
    for (const auto& f : frames_) {
      if (f.op == protocol::kOpData) out += f.data.data;
    }
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<protocol::Envelope> frames_;  // guarded by mu_
};

}  // namespace halvo::methods::testing
