#include "methods/update.h"

#include <string>
#include <utility>

#include "protocol/agent_records.h"
#include "protocol/methods.h"
#include "rpc/handler.h"

namespace halvo::methods {
namespace {

// The update's refusals are the requester's to fix, hence "invalid".
const rpc::WireRules& UpdateRules() {
  static const rpc::WireRules kRules = rpc::RuntimeRules().With({
      {rpc::Wraps(update::kErrInvalidRequest), protocol::kCodeInvalid},
      {rpc::Wraps(update::kErrChecksumMismatch), protocol::kCodeInvalid},
  });
  return kRules;
}

}  // namespace

void RegisterUpdateMethods(rpc::RpcRegistry& methods, std::shared_ptr<logger::Logger> log, update::Options options) {
  auto install = [log = std::move(log), options = std::move(options)](
                     const Context& ctx, const protocol::AgentUpdateParams& p) -> Result<protocol::AgentUpdateResult> {
    auto installed = update::Update(ctx, {.url = p.url, .sha256 = p.sha256, .version = p.version, .restart = p.restart},
                                    *log, options);
    if (!installed) return Fail(installed.error());
    return protocol::AgentUpdateResult{
        .previous_version = std::move(installed->previous_version),
        .installed_path = std::move(installed->installed_path),
        .restarting = installed->restarting,
    };
  };
  methods.Call(std::string(protocol::kMethodAgentUpdate),
               rpc::Call<protocol::AgentUpdateParams>(std::move(install), UpdateRules()));
}

}  // namespace halvo::methods
