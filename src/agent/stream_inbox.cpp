#include "agent/stream_inbox.h"

#include <fmt/format.h>

#include "core/quote.h"

namespace halvo::agent {

StreamInbox::StreamInbox(std::shared_ptr<rpc::AgentStream> stream, std::size_t backlog_bytes)
    : stream_(std::move(stream)), limit_(backlog_bytes) {}

std::size_t StreamInbox::Cost(const protocol::Envelope& frame) {
  return sizeof(protocol::Envelope) + frame.data.data.size() + frame.payload.text.size();
}

StreamInbox::Handed StreamInbox::Offer(protocol::Envelope frame) {
  std::string op;
  {
    std::lock_guard lock(mu_);
    if (failed_ || stream_->Ctx().Done()) return Handed::kDone;
    // Frames already waiting go first: a newer frame may not overtake them.
    if (backlog_.empty() && !draining_ && stream_->in.TryPush(frame)) return Handed::kDone;
    const std::size_t c = Cost(frame);
    if (backlog_bytes_ + c <= limit_) {
      backlog_bytes_ += c;
      backlog_.push_back(std::move(frame));
      if (draining_) return Handed::kHeld;
      draining_ = true;
      return Handed::kStartDrain;
    }
    op = frame.op.str();
  }
  Fail(op, "inbound queue full");
  return Handed::kOverflow;
}

void StreamInbox::Drain() {
  for (;;) {
    protocol::Envelope frame;
    {
      std::lock_guard lock(mu_);
      if (backlog_.empty() || failed_) {
        draining_ = false;
        return;
      }
      frame = std::move(backlog_.front());
      backlog_.pop_front();
      backlog_bytes_ -= Cost(frame);
    }
    // The slot for `frame` is taken only once it is in the queue, so the
    // reader keeps appending behind it meanwhile and the order holds.
    if (!stream_->in.Push(stream_->Ctx(), std::move(frame))) {
      std::lock_guard lock(mu_);
      backlog_.clear();
      backlog_bytes_ = 0;
      draining_ = false;
      return;
    }
  }
}

void StreamInbox::Fail(std::string_view frame_op, std::string_view why) {
  {
    std::lock_guard lock(mu_);
    failed_ = true;
    backlog_.clear();
    backlog_bytes_ = 0;
  }
  stream_->FailStream(
      protocol::Error{std::string(protocol::kCodeInternal),
                      fmt::format("agent: stream {}: {}, {} frame dropped", Quote(stream_->ID()), why, frame_op)});
}

void StreamInbox::Drop() {
  std::lock_guard lock(mu_);
  backlog_.clear();
  backlog_bytes_ = 0;
}

}  // namespace halvo::agent
