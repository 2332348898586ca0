// The agent: the run loop that keeps one session with the control plane
// open, reconnecting after every loss with a growing delay. It is handed
// what outlives a session (the configuration, the logger, the method tables
// the composition root filled, the collector of the hello and heartbeat
// content, the timings) and owns nothing else.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/audit.h"
#include "agent/collect.h"
#include "agent/connection_report.h"
#include "agent/settings.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/task_group.h"
#include "platform/config.h"
#include "platform/logger.h"
#include "rpc/rpc.h"

namespace halvo::agent {

class Session;

// The WebSocket URL of the control plane's agent endpoint: http becomes ws,
// https becomes wss, one trailing "/" of the path is dropped and
// "/api/v1/agents/ws" appended; everything else stays.
Result<std::string> WsUrl(std::string_view server_url);

// The reconnect schedule. The wait after a session that lasted `lasted`
// when the current delay is `delay`: the first delay after a session longer
// than the long-session mark, else `delay`. The delay after that wait is
// twice the wait, at most the largest delay; with the default timings short
// sessions in a row thus wait 1, 2, 4, 8, 16, 30, 30, ... seconds.
Duration RetryWait(Duration delay, Duration lasted, const Timings& timings = {});
Duration NextRetryDelay(Duration wait, const Timings& timings = {});

// The wait actually slept for a schedule delay: delay * (1 + jitter * unit),
// with unit a sample of the uniform distribution over [-1, 1] (clamped
// there). The schedule itself goes on from the unspread delay, so the
// spread never accumulates into a drift of the whole schedule.
Duration Jittered(Duration delay, double jitter, double unit);

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // The agent serving `methods`, whose hello and heartbeats `collector` fills.
  static std::shared_ptr<Agent> New(std::shared_ptr<logger::Logger> log, config::Agent cfg, rpc::RpcRegistry methods,
                                    std::shared_ptr<Collector> collector, Timings timings = {}, Limits limits = {});

  // Keeps a session open until ctx ends, then returns success. Never fails.
  // On return the last session has been torn down and its tasks waited for
  // (for at most the teardown timing).
  Result<void> Run(const Context& ctx);

  // One session from dial to teardown; always returns why it ended.
  Error RunSession(const Context& ctx);

  // What the service manager's status line follows: told once a session
  // has been welcomed, and after every end of a session why it ended and
  // when the next dial comes. Set before Run.
  struct ConnectionObserver {
    std::function<void()> connected;
    std::function<void(const ConnectionReport& why, Duration retry_in)> retrying;
  };
  void OnConnection(ConnectionObserver observer) { observer_ = std::move(observer); }

  // Asks the running session's event loop for a sign of progress
  // (Session::Probe); between sessions, when the run loop only waits or
  // dials under its own time limits, answers at once. Thread-safe.
  void Probe(std::function<void()> answer);

  Agent(std::shared_ptr<logger::Logger> log, config::Agent cfg, rpc::RpcRegistry methods,
        std::shared_ptr<Collector> collector, Timings timings, Limits limits);

 private:
  void SetRunning(std::shared_ptr<Session> session);

  const config::Agent cfg_;
  const std::shared_ptr<logger::Logger> log_;
  const std::shared_ptr<const rpc::RpcRegistry> methods_;
  const std::shared_ptr<Collector> collector_;
  const Timings timings_;
  const Limits limits_;
  // One bound on tasks for all sessions: stuck handlers a session leaves
  // behind count against the next one rather than adding to it.
  const std::shared_ptr<TaskLimit> task_limit_;
  const std::shared_ptr<Audit> audit_;
  ConnectionObserver observer_;
  std::mutex session_mu_;
  std::shared_ptr<Session> session_;  // guarded by session_mu_: the one running
  // How far the current session got; the run loop's thread only.
  SessionStep step_ = SessionStep::kDial;
};

}  // namespace halvo::agent
