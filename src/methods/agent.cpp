#include "methods/agent.h"

#include <string>

#include "core/time.h"
#include "protocol/methods.h"
#include "protocol/runtime_records.h"
#include "rpc/handler.h"

namespace halvo::methods {
namespace {

Result<protocol::PingResult> HandlePing(const Context&, rpc::NoParams) {
  return protocol::PingResult{FormatRFC3339(Time::NowLocal())};
}

}  // namespace

void RegisterAgentMethods(rpc::RpcRegistry& rpc) {
  // Reads the clock and nothing else: answered where it is decoded.
  rpc.Call(std::string(protocol::kMethodPing), rpc::Call<rpc::NoParams>(HandlePing), rpc::Runs::kInline);
}

}  // namespace halvo::methods
