// The watch over a new build's trial start (rollback.h): the build has
// kTrialPeriod to establish a session, or it gives its place back.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/duration.h"

namespace halvo::update {

class TrialWatch {
 public:
  // Calls expired on a thread of its own when period passes without
  // Connected(); the callback rolls back and runs the previous build.
  TrialWatch(std::filesystem::path exe, Duration period, std::function<void()> expired);
  // Ends the watch without calling expired (a shutdown before the period
  // is up: the marker stays, and the next start rolls back).
  ~TrialWatch();
  TrialWatch(const TrialWatch&) = delete;
  TrialWatch& operator=(const TrialWatch&) = delete;

  // A session was established: the update is confirmed (its marker goes)
  // and the watch ends. Any thread; once is enough, later calls do nothing.
  void Connected();

 private:
  enum class State { kWatching, kConfirmed, kExpired, kStopping };

  const std::filesystem::path exe_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kWatching;  // guarded by mu_
  std::thread thread_;
};

}  // namespace halvo::update
