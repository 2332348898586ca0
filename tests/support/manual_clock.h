// A clock that moves only when the test says so.
//
// Code under test reads it through Now(); fakes that run timers on it (a fake
// connection) follow it, so a test shows that nothing happens for an hour,
// or that a timeout fires at its instant, by advancing the clock instead of
// sleeping. Advance steps from one due timer of the followers to the next,
// as a real clock on an infinitely fast machine would, and returns once
// every follower has run what fell due.
//
// Thread-safe. Now() never waits; Advance and Follow/Unfollow serialise, so
// a follower that unfollows (on destruction) is never called afterwards.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "core/context.h"

namespace halvo::testsupport {

class ManualClock {
 public:
  // Something that runs work at the clock's instants.
  class Follower {
   public:
    virtual ~Follower() = default;
    // The instant of its earliest pending work, if any.
    virtual std::optional<Clock::time_point> NextDue() = 0;
    // Runs everything due at the clock's current instant, including what
    // that work schedules for the same instant, and returns when done.
    virtual void CatchUp() = 0;
  };

  // Starts at a fixed instant, far enough from the clock's epoch that code
  // subtracting an interval from it stays positive.
  ManualClock() = default;

  Clock::time_point Now() const { return Clock::time_point(Clock::duration(now_.load())); }

  // Moves the clock on by d (zero: lets followers run what is due now).
  void Advance(Duration d);

  void Follow(Follower* f);
  void Unfollow(Follower* f);

 private:
  // A follower that keeps scheduling work for the current instant would
  // hold Advance forever; past this many steps it returns, the clock at its
  // target, and the test's own checks see the runaway.
  static constexpr int kMaxSteps = 100'000;

  void MoveTo(Clock::time_point t);

  std::atomic<Clock::rep> now_{std::chrono::duration_cast<Clock::duration>(std::chrono::hours(24 * 365)).count()};
  std::mutex mu_;
  std::vector<Follower*> followers_;  // guarded by mu_
};

}  // namespace halvo::testsupport
