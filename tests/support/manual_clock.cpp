/*
 * Moves a test clock from one due instant of its followers to the next, letting them all catch up
 * at each stop before it settles on the target. CatchUp and NextDue run with the mutex held, so a
 * follower must not call Advance, Follow or Unfollow from them.
 */
#include "support/manual_clock.h"

#include <algorithm>

namespace halvo::testsupport {

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  const Clock::time_point target = Now() + d;
  for (int step = 0; step < kMaxSteps; ++step) {
    std::optional<Clock::time_point> next;
    for (Follower* f : followers_) {
      auto due = f->NextDue();
      if (due && *due <= target && (!next || *due < *next)) next = due;
    }
    if (!next) break;
    // Overdue work runs at the current instant, as the clock must not step back: due at 5 with the
    // clock at 8 stays at 8.
    MoveTo(std::max(*next, Now()));
    for (Follower* f : followers_) f->CatchUp();
  }
  MoveTo(target);
  for (Follower* f : followers_) f->CatchUp();
}

void ManualClock::MoveTo(Clock::time_point t) { now_.store(t.time_since_epoch().count()); }

void ManualClock::Follow(Follower* f) {
  std::lock_guard lock(mu_);
  followers_.push_back(f);
}

void ManualClock::Unfollow(Follower* f) {
  std::lock_guard lock(mu_);
  std::erase(followers_, f);
}

}  // namespace halvo::testsupport
