#include "update/trial_watch.h"

#include "update/rollback.h"

namespace halvo::update {

TrialWatch::TrialWatch(std::filesystem::path exe, Duration period, std::function<void()> expired)
    : exe_(std::move(exe)) {
  thread_ = std::thread([this, period, expired = std::move(expired)] {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, period, [&] { return state_ != State::kWatching; })) return;
    state_ = State::kExpired;
    lock.unlock();
    expired();
  });
}

TrialWatch::~TrialWatch() {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kWatching) state_ = State::kStopping;
  }
  cv_.notify_all();
  thread_.join();
}

void TrialWatch::Connected() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kWatching) return;
    state_ = State::kConfirmed;
    // Under the lock: a roll-back cannot start between the decision and
    // the marker's removal.
    Confirm(exe_);
  }
  cv_.notify_all();
}

}  // namespace halvo::update
