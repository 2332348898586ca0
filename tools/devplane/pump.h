// One two-way stream between a person's client and an agent, whatever
// carries it to the client: the "Upgrade: halvo-stream" line protocol of
// `halvo-devplane term` or a browser's WebSocket. Both speak stream
// envelopes as JSON text, one per line or message.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "controlplane/controlplane.h"

namespace halvo::devplane {

class StreamPump {
 public:
  // Serves the stream `stream_id`, already opened on agent.
  StreamPump(controlplane::AgentConn& agent, std::string stream_id);

  // Hands one envelope from the client to the agent: its data, ctrl and
  // close frames (other fields are ignored, text that does not decode is
  // dropped). Returns false once the client has closed the stream: nothing
  // more of it is read. Called from one thread at a time.
  bool FromClient(std::string_view text);
  // The client went away without a close: the agent is told to close.
  void ClientGone();

  // Sends the agent's frames to the client, each encoded as one envelope,
  // until the agent's close frame (or a close made up here when the agent
  // disconnects). `send` blocks until the client took the text and returns
  // false when the client has gone, which ends the pump. Returns when the
  // stream is over on the agent's side.
  void ToClient(const std::function<bool(const std::string&)>& send);

 private:
  controlplane::AgentConn& agent_;
  const std::string id_;
};

}  // namespace halvo::devplane
