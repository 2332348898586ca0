#include "pump.h"

#include "protocol/envelope.h"

namespace halvo::devplane {
namespace {

// How long the pump waits for the agent's next frame before looking again
// whether the agent is still there.
constexpr Duration kFramePoll = std::chrono::seconds(5);

}  // namespace

StreamPump::StreamPump(controlplane::AgentConn& agent, std::string stream_id)
    : agent_(agent), id_(std::move(stream_id)) {}

bool StreamPump::FromClient(std::string_view text) {
  auto env = protocol::DecodeEnvelope(text);
  if (!env) return true;
  if (env->op == protocol::kOpData) {
    (void)agent_.SendData(id_, std::move(env->data.data));
  } else if (env->op == protocol::kOpCtrl) {
    (void)agent_.SendCtrl(id_, env->payload);
  } else if (env->op == protocol::kOpClose) {
    (void)agent_.CloseStream(id_);
    return false;
  }
  return true;
}

void StreamPump::ClientGone() { (void)agent_.CloseStream(id_); }

void StreamPump::ToClient(const std::function<bool(const std::string&)>& send) {
  for (;;) {
    auto frame = agent_.NextFrame(id_, kFramePoll);
    if (!frame) {
      if (!agent_.Closed()) continue;
      protocol::Envelope gone;
      gone.type = protocol::kTypeStream;
      gone.id = id_;
      gone.op = protocol::kOpClose;
      gone.error = protocol::Error{"unavailable", "agent disconnected"};
      frame = gone;
    }
    if (!send(protocol::EncodeEnvelope(*frame))) {
      // Nobody is left to read the stream.
      ClientGone();
      return;
    }
    if (frame->op == protocol::kOpClose) return;
  }
}

}  // namespace halvo::devplane
