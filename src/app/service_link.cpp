#include "app/service_link.h"

#include <pthread.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace halvo::app {

ServiceLink::ServiceLink(const service::Notifier* notifier, std::string server_url)
    : notifier_(notifier), server_url_(std::move(server_url)) {}

ServiceLink::~ServiceLink() {
  {
    // Without the lock, the flag could change between the watchdog's check and its sleep, and the
    // join would wait out a full period.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

void ServiceLink::Send(const std::string& state) {
  // A manager that does not listen (any more) changes nothing for the
  // agent's work.
  if (notifier_) (void)notifier_->Send(state);
}

void ServiceLink::Ready() { Send(fmt::format("READY=1\nSTATUS=connecting to {}", server_url_)); }

void ServiceLink::Connected() { Send(fmt::format("STATUS=connected to {}", server_url_)); }

void ServiceLink::Retrying(const agent::ConnectionReport& why, Duration retry_in) {
  // One line: the manager shows the status as it is, and a reason that
  // came from a peer's answer could hold a line break.
  std::string status = agent::RetryingStatus(server_url_, why, retry_in);
  std::replace(status.begin(), status.end(), '\n', ' ');
  Send("STATUS=" + status);
}

void ServiceLink::StartWatchdog(std::optional<Duration> period, ProgressRule progress,
                                std::shared_ptr<logger::Logger> log) {
  if (!notifier_ || !period || watchdog_.joinable()) return;
  watchdog_ = std::thread([this, every = *period, progress = std::move(progress), log = std::move(log)]() mutable {
    // Named, so that an operator (or a test freezing the rest) can tell it.
    ::pthread_setname_np(::pthread_self(), "watchdog");
    std::unique_lock lock(mu_);
    while (!stopping_) {
      lock.unlock();
      const std::vector<std::string> stuck = progress.Check();
      if (stuck.empty()) {
        Send("WATCHDOG=1");
      } else if (log) {
        log->Warn("watchdog keep-alive withheld", {{"stuck", fmt::format("{}", fmt::join(stuck, ", "))}});
      }
      lock.lock();
      cv_.wait_for(lock, every, [&] { return stopping_; });
    }
  });
}

}  // namespace halvo::app
