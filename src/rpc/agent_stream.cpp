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

AgentStream::AgentStream(std::string id, std::shared_ptr<FrameSink> sink, Context ctx, CancelFunc cancel)
    : id_(std::move(id)), sink_(std::move(sink)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

Result<void> AgentStream::Send(std::string_view bytes) { return SendData(std::string(bytes)); }

Result<void> AgentStream::SendData(std::string bytes) {
  protocol::Envelope env;
  env.type = protocol::kTypeStream;
  env.id = id_;
  env.op = protocol::kOpData;
  env.data.data = std::move(bytes);
  return sink_->Enqueue(ctx_, std::move(env));
}

void AgentStream::FailStream(protocol::Error err) {
  {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(err);
  }
  cancel_();
}

std::optional<protocol::Error> AgentStream::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

}  // namespace halvo::rpc
