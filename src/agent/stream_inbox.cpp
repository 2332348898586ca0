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

void InboundBudget::Give(std::size_t n) {
  used_.fetch_sub(n);
  gives_.fetch_add(1);
  if (waiting_.load() && waiting_.exchange(false) && on_room_) on_room_();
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

StreamInbox::Handed StreamInbox::Offer(protocol::Envelope& frame) {
  std::lock_guard lock(mu_);
  if (failed_ || stream_->Ctx().Done()) return Handed::kDone;
  const std::size_t cost = protocol::HeldBytes(frame);
  if (held_ > 0 && held_ + cost > limit_) return Handed::kFull;
  if (!session_->TryTake(cost)) return Handed::kFull;
  // Counted before it is queued: the handler may take it (and give its
  // bytes back) the moment it is in.
  held_ += cost;
  peak_ = std::max(peak_, held_);
  // The queue bounds no count of frames and is never closed: it takes
  // every frame the bytes allow.
  if (stream_->in.TryPush(frame)) return Handed::kDone;
  held_ -= cost;
  session_->Give(cost);
  return Handed::kFull;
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
  // The handler is done with the stream, or about to see that it has ended:
  // the frames it has not taken go.
  while (auto frame = stream_->in.TryPop()) bytes += protocol::HeldBytes(*frame);
  return bytes;
}

std::size_t StreamInbox::Held() const {
  std::lock_guard lock(mu_);
  return held_;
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
  taken_.fetch_add(1);
  session_->Give(cost);
}

}  // namespace halvo::agent
