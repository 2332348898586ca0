#include "agent/stream_inbox.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/quote.h"

namespace halvo::agent {

bool InboundBudget::TryTake(std::size_t n) {
  std::size_t used = used_.load();
  do {
    if (used + n > limit_) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

StreamInbox::StreamInbox(std::shared_ptr<rpc::AgentStream> stream, std::size_t stream_bytes,
                         std::shared_ptr<InboundBudget> session)
    : stream_(std::move(stream)), limit_(stream_bytes), session_(std::move(session)) {
  // The handler takes frames for as long as it runs, and it runs while
  // something holds this inbox: the raw pointer does not outlive it (the
  // destructor unhooks it).
  stream_->in.SetTaken([this](std::size_t cost) { Released(cost); });
}

StreamInbox::~StreamInbox() {
  Drop();
  stream_->in.SetTaken(nullptr);
}

StreamInbox::Handed StreamInbox::Offer(protocol::Envelope frame) {
  std::string_view why;
  {
    std::lock_guard lock(mu_);
    if (failed_ || stream_->Ctx().Done()) return Handed::kDone;
    const std::size_t cost = protocol::HeldBytes(frame);
    if (held_ > 0 && held_ + cost > limit_) {
      why = "inbound queue full";
    } else if (!session_->TryTake(cost)) {
      why = "inbound queues of the session full";
    } else {
      held_ += cost;
      peak_ = std::max(peak_, held_);
      // Frames already waiting go first: a newer frame may not overtake them.
      if (backlog_.empty() && !draining_ && stream_->in.TryPush(frame)) return Handed::kDone;
      backlog_bytes_ += cost;
      backlog_.push_back(std::move(frame));
      if (draining_) return Handed::kHeld;
      draining_ = true;
      return Handed::kStartDrain;
    }
  }
  Fail(frame.op.str(), why);
  return Handed::kOverflow;
}

void StreamInbox::Drain() {
  for (;;) {
    protocol::Envelope frame;
    std::size_t cost = 0;
    {
      std::lock_guard lock(mu_);
      if (backlog_.empty() || failed_) {
        draining_ = false;
        return;
      }
      frame = std::move(backlog_.front());
      backlog_.pop_front();
      cost = protocol::HeldBytes(frame);
      backlog_bytes_ -= cost;  // still held: it moves into the queue
    }
    // The slot for `frame` is taken only once it is in the queue, so the
    // reader keeps appending behind it meanwhile and the order holds.
    if (!stream_->in.Push(stream_->Ctx(), std::move(frame))) {
      Released(cost);
      std::lock_guard lock(mu_);
      ClearBacklog();
      draining_ = false;
      return;
    }
  }
}

void StreamInbox::Fail(std::string_view frame_op, std::string_view why) {
  {
    std::lock_guard lock(mu_);
    failed_ = true;
  }
  stream_->FailStream(
      protocol::Error{std::string(protocol::kCodeInternal),
                      fmt::format("agent: stream {}: {}, {} frame dropped", Quote(stream_->ID()), why, frame_op)});
  Drop();
}

std::size_t StreamInbox::Drop() {
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mu_);
    bytes = ClearBacklog();
  }
  // The handler is done with the stream, or about to see that it has ended:
  // the frames it has not taken go too.
  while (auto frame = stream_->in.TryPop()) bytes += protocol::HeldBytes(*frame);
  return bytes;
}

std::size_t StreamInbox::Peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

void StreamInbox::Released(std::size_t cost) {
  {
    std::lock_guard lock(mu_);
    held_ -= cost;
  }
  session_->Give(cost);
}

std::size_t StreamInbox::ClearBacklog() {
  const std::size_t bytes = backlog_bytes_;
  backlog_.clear();
  backlog_.shrink_to_fit();
  backlog_bytes_ = 0;
  held_ -= bytes;
  session_->Give(bytes);
  return bytes;
}

}  // namespace halvo::agent
