// The last 2000 lines of one daemon, kept in memory, and the readers that
// follow new ones.
//
// Output lines of every run and the supervisor's own messages go into one
// ring; a log request reads a backlog from it and may then follow through a
// subscription, a queue of as many lines as the ring holds, which the
// writer fills without ever waiting (a reader that falls further behind
// misses lines, the daemon never stalls). A subscription belongs to the
// buffer, not to one run, so a follower sees every later run too.
//
// A reader may also wait without a thread of its own (Park): the writer
// then calls it back once lines are queued for it.
//
// Thread-safe. The lock is held only while the ring or the subscriber map
// is touched; queue pushes under it never block, and wake-ups are called
// after it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/queue.h"
#include "core/time.h"
#include "runtime/interfaces.h"
#include "runtime/records.h"

namespace halvo::daemon {

inline constexpr std::size_t kLogRingSize = 2000;
// A follower may fall as far behind as the ring reaches back: a daemon
// printing hundreds of thousands of lines a second fills a shorter queue
// between two wake-ups of its reader, which then lost lines it could have
// sent. What waits is bounded like the ring itself; the queue holds only
// what is waiting.
inline constexpr std::size_t kSubscriptionSize = kLogRingSize;
// The backlog of a log request that asks for none in particular.
inline constexpr std::int64_t kDefaultTail = 200;

using LogQueue = BoundedQueue<runtime::LogEntry>;

// Held by shared_ptr (log streams keep a weak reference to it).
class LogRing : public std::enable_shared_from_this<LogRing> {
 public:
  LogRing();

  // Stores a copy of line with the current time and source, overwriting the
  // oldest line when the ring is full, and offers it to every subscriber.
  void Append(const runtime::LogSource& source, std::string_view line);
  // The same for several lines read at one instant, under one lock.
  void AppendLines(const runtime::LogSource& source, std::span<const std::string_view> lines, Time at);

  // The newest n entries, oldest first; all of them when n is below 1 or
  // above the number stored.
  std::vector<runtime::LogEntry> Tail(std::int64_t n) const;

  struct Subscription {
    std::int64_t id = 0;
    std::shared_ptr<LogQueue> queue;
  };
  Subscription Subscribe();
  // Removes the subscription; entries already queued stay readable.
  void Unsubscribe(std::int64_t id);
  // Lets a reader that waits without a thread be woken: wake is called
  // once, without the ring's lock held, when lines are next queued for the
  // subscription. False, and wake dropped, when lines are queued already
  // (take them) or there is no such subscription.
  bool Park(std::int64_t id, std::function<void()> wake);

  // A log stream: the backlog tail(opts.tail), or tail(200) when it is 0
  // (so a negative tail gives everything), then, with opts.follow, the lines
  // of a subscription made after the backlog was taken. Since and
  // timestamps are not used.
  std::unique_ptr<runtime::LogStream> Stream(const runtime::LogOptions& opts);

 private:
  struct Subscriber {
    std::shared_ptr<LogQueue> queue;
    std::function<void()> wake;  // a parked reader's, until lines come
  };

  void Store(const runtime::LogSource& source, std::string_view line, Time at);
  // Queues the newest n entries for every subscriber, collecting the
  // wake-ups of parked readers into wakes. With mu_ held.
  void Offer(std::size_t n, std::vector<std::function<void()>>& wakes);
  // Tail and Subscribe with mu_ held.
  std::vector<runtime::LogEntry> TailLocked(std::int64_t n) const;
  Subscription SubscribeLocked();

  mutable std::mutex mu_;
  std::vector<runtime::LogEntry> entries_;   // guarded by mu_; kLogRingSize slots
  std::size_t start_ = 0;                    // guarded by mu_
  std::size_t count_ = 0;                    // guarded by mu_
  std::map<std::int64_t, Subscriber> subs_;  // guarded by mu_
  std::int64_t next_sub_ = 0;                // guarded by mu_
};

}  // namespace halvo::daemon
