#include "rpc/agent_stream.h"

namespace halvo::rpc {

Result<protocol::Envelope> InboundQueue::Pop(const Context& ctx) {
  auto frame = frames_.Pop(ctx);
  if (frame) Took(*frame);
  return frame;
}

std::optional<protocol::Envelope> InboundQueue::TryPop() {
  auto frame = frames_.TryPop();
  if (frame) Took(*frame);
  return frame;
}

void InboundQueue::Took(const protocol::Envelope& frame) {
  if (taken_) taken_(protocol::HeldBytes(frame));
}

Result<HeldFrame> InboundQueue::PopHeld(const Context& ctx) {
  auto frame = frames_.Pop(ctx);
  if (!frame) return Fail(frame.error());
  return HeldFrame(std::move(*frame), this);
}

std::optional<HeldFrame> InboundQueue::TryPopHeld() {
  auto frame = frames_.TryPop();
  if (!frame) return std::nullopt;
  return HeldFrame(std::move(*frame), this);
}

void HeldFrame::Release() {
  if (queue_ == nullptr) return;
  std::exchange(queue_, nullptr)->Took(env_);
}

AgentStream::AgentStream(std::string id, std::shared_ptr<FrameSink> sink, Context ctx, CancelFunc cancel)
    : id_(std::move(id)), sink_(std::move(sink)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

Result<void> AgentStream::Send(std::string_view bytes) { return SendData(std::string(bytes)); }

Result<void> AgentStream::SendData(std::string bytes) { return sink_->Enqueue(ctx_, DataFrame(std::move(bytes))); }

protocol::Envelope AgentStream::DataFrame(std::string bytes) const {
  protocol::Envelope env;
  env.type = protocol::kTypeStream;
  env.id = id_;
  env.op = protocol::kOpData;
  env.data.data = std::move(bytes);
  return env;
}

void AgentStream::Park(Step step) {
  bool watch = false;
  {
    std::lock_guard lock(mu_);
    step_ = std::move(step);
    watch = !on_end_;
  }
  if (!watch) return;
  // Made outside the lock: on a context that has ended already the
  // callback runs right here, and Wake takes the lock. It holds the stream
  // weakly, as the stream owns it.
  auto on_end = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx_.StopToken(), std::function<void()>([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->Wake();
      }));
  std::lock_guard lock(mu_);
  // If a callback is already in place, the new one is destroyed only after the lock is released:
  // its destructor may wait for a running callback, which itself needs mu_.
  if (!on_end_) on_end_ = std::move(on_end);
}

void AgentStream::Wake() {
  {
    std::lock_guard lock(mu_);
    if (running_) {
      woken_ = true;
      return;
    }
    if (!step_) return;
    // Set under the lock, so of two simultaneous wake-ups only one resumes the stream.
    running_ = true;
  }
  resume_(shared_from_this());
}

void AgentStream::Yield(Step step) {
  Park(std::move(step));
  std::lock_guard lock(mu_);
  yielded_ = true;
}

AgentStream::Settled AgentStream::Settle() {
  std::lock_guard lock(mu_);
  if (!step_) return Settled::kDone;
  // Whoever runs it next serves a wake-up that came meanwhile too.
  if (std::exchange(yielded_, false)) {
    woken_ = false;
    return Settled::kYielded;
  }
  if (std::exchange(woken_, false)) return Settled::kRunAgain;
  running_ = false;
  return Settled::kParked;
}

std::optional<protocol::Error> AgentStream::RunStep() {
  Step step;
  {
    std::lock_guard lock(mu_);
    step = std::exchange(step_, nullptr);
    // Earlier wake-ups are answered by the run about to start; later ones set the flag again.
    woken_ = false;
  }
  if (!step) return std::nullopt;
  return step();
}

void AgentStream::DropStep() {
  // Declared before the lock, so what the step holds is destroyed after mu_ is released.
  Step step;
  std::lock_guard lock(mu_);
  step = std::exchange(step_, nullptr);
}

void AgentStream::FailStream(protocol::Error err) {
  {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(err);
  }
  // Called after the failure is stored and outside the lock, since cancelling may run the end
  // callback here, and Wake takes mu_.
  cancel_();
}

std::optional<protocol::Error> AgentStream::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

}  // namespace halvo::rpc
