// The agent as its service manager sees it: ready once the daemons and
// terminal sessions are back, a status line saying whether (and to which
// control plane) it is connected, and the watchdog's keep-alives.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/connection_report.h"
#include "app/progress.h"
#include "core/duration.h"
#include "platform/logger.h"
#include "platform/service_notify.h"

namespace halvo::app {

class ServiceLink {
 public:
  // notifier may be null (no service manager: everything is a no-op).
  // server_url names the control plane in the status line: pass it without
  // credentials.
  ServiceLink(const service::Notifier* notifier, std::string server_url);
  // Stops the watchdog's keep-alives.
  ~ServiceLink();
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

  // READY=1 with the status "connecting to <url>".
  void Ready();
  // The status "connected to <url>".
  void Connected();
  // The status "connecting to <url> (last attempt: <reason>; retrying in
  // <n>s)": why the agent is not connected and when it tries again.
  void Retrying(const agent::ConnectionReport& why, Duration retry_in);
  // Checks progress every period from a thread of its own until
  // destruction, and sends WATCHDOG=1 when every part of progress answered
  // (ProgressRule); when one did not, withholds it and logs "watchdog
  // keep-alive withheld" with the parts ("stuck") at warn. Nothing without
  // a period or a notifier.
  //
  // So a process that is stopped, or whose event loop or task system is
  // stuck while other threads run, stops the keep-alives and is restarted
  // by the manager. A connection whose peer stops answering is the
  // keepalive's to notice (it ends the session and the agent dials again):
  // the loop that waits for it still turns.
  void StartWatchdog(std::optional<Duration> period, ProgressRule progress, std::shared_ptr<logger::Logger> log);

 private:
  void Send(const std::string& state);

  const service::Notifier* const notifier_;
  const std::string server_url_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread watchdog_;
};

}  // namespace halvo::app
