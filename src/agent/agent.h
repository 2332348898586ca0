// The agent: the run loop that keeps one session with the control plane
// open, reconnecting after every loss with a growing delay. It is handed
// what outlives a session (the configuration, the logger, the method tables
// the composition root filled, the provider registry for the hello and
// heartbeat) and owns nothing else.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/hoststat.h"
#include "rpc/rpc.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "net/redact.h"
#include "platform/config.h"
#include "platform/logger.h"
#include "runtime/registry.h"

namespace halvo::agent {

// The WebSocket URL of the control plane's agent endpoint: http becomes ws,
// https becomes wss, one trailing "/" of the path is dropped and
// "/api/v1/agents/ws" appended; everything else stays.
Result<std::string> wsURL(std::string_view server_url);

// The reconnect schedule. The wait after a session that lasted `lasted`
// when the current delay is `delay`: 1 s after a session longer than 60 s,
// else `delay`. The delay after that wait is twice the wait, at most 30 s;
// short sessions in a row thus wait 1, 2, 4, 8, 16, 30, 30, ... seconds.
Duration retryWait(Duration delay, Duration lasted);
Duration nextRetryDelay(Duration wait);

// The server URL as it may be logged: a password in it is replaced by "xxxxx".
using net::redactedURL;

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // The agent serving `methods`; `registry` feeds the hello and heartbeats.
  static std::shared_ptr<Agent> New(std::shared_ptr<logger::Logger> log, config::Agent cfg, rpc::RpcRegistry methods,
                                    std::shared_ptr<runtime::Registry> registry);

  // Keeps a session open until ctx ends, then returns success. Never fails.
  Result<void> Run(const Context& ctx);

  // One session from dial to teardown; always returns why it ended.
  Error runSession(const Context& ctx);

  const config::Agent& cfg() const { return cfg_; }
  logger::Logger& log() const { return *log_; }
  runtime::Registry& registry() const { return *registry_; }
  const rpc::RpcRegistry& rpc() const { return rpc_; }
  hoststat::HostStats& host() const { return host_; }

  Agent(std::shared_ptr<logger::Logger> log, config::Agent cfg, rpc::RpcRegistry methods,
        std::shared_ptr<runtime::Registry> registry);

 private:
  const config::Agent cfg_;
  const std::shared_ptr<logger::Logger> log_;
  const std::shared_ptr<runtime::Registry> registry_;
  const rpc::RpcRegistry rpc_;
  hoststat::HostStats& host_;
};

}  // namespace halvo::agent
