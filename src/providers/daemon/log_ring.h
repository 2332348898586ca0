// The last lines of one daemon, kept in memory, and the readers that follow
// new ones.
//
// Output lines of every run go into one ring of at most 2000 lines and
// 4 MiB (the oldest lines give way to either bound); a log request reads a
// backlog from it and may then follow through a subscription, a queue of at
// most 2000 lines and 512 KiB. A daemon printing long lines without a line
// feed thus holds 4 MiB, not 2000 pieces of 512 KiB, and a tail copies at
// most that much.
//
// A follower that falls a queue behind makes the writer wait: the copier
// stops reading the daemon's pipe until the follower takes lines, so the
// daemon slows to the pace of its slowest reader and no line is lost while
// that reader makes progress. A follower that takes nothing for 30 s
// (kFollowerStall) is cut off instead: its stream ends with
// kErrFollowerStalled once it has read what was queued, and the writer goes
// on. A subscription belongs to the buffer, not to one run, so a follower
// sees every later run too.
//
// A reader may also wait without a thread of its own (Park): the writer
// then calls it back once lines are queued for it.
//
// Thread-safe. Writers take turns (one pipe's lines reach every follower in
// the order the ring stored them); the ring's lock is held only while the
// ring or the subscriber map is touched, never while a writer waits for a
// follower, and wake-ups are called after it is released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/time.h"
#include "runtime/interfaces.h"
#include "runtime/records.h"

namespace halvo::daemon {

inline constexpr std::size_t kLogRingSize = 2000;
// What the lines of one ring may weigh together. 2000 lines of 2 KiB: far
// more than a daemon's usual lines, and 500 daemons at the bound are 2 GiB,
// which a host running 500 daemons has.
inline constexpr std::size_t kLogRingBytes = 4 * 1024 * 1024;
// A follower may fall as far behind as the ring reaches back in lines: a
// daemon printing hundreds of thousands of lines a second fills a shorter
// queue between two wake-ups of its reader. In bytes it holds an eighth of
// the ring: a hundred followers of one chatty daemon hold 50 MiB in their
// queues (and about as much again taken from them and being sent), while
// one follower still takes two million lines a second.
inline constexpr std::size_t kSubscriptionSize = kLogRingSize;
inline constexpr std::size_t kSubscriptionBytes = 512 * 1024;
// What one queued line weighs beyond its text (the entry and its source).
inline constexpr std::size_t kLogEntryOverhead = 64;
// How long a writer waits for a follower that takes nothing before cutting
// it off. Longer than the 15 s a control plane may leave one message
// unwritten, so a follower behind a slow but live connection is never cut.
inline constexpr Duration kFollowerStall = std::chrono::seconds(30);

// The end of a follow whose reader took nothing for the stall time.
inline const Error kErrFollowerStalled{"daemon: log follower fell behind: it took no line for 30 s"};

// The bounds of one ring; tests shorten them.
struct LogBounds {
  std::size_t ring_bytes = kLogRingBytes;
  std::size_t subscription_bytes = kSubscriptionBytes;
  Duration follower_stall = kFollowerStall;
};
// The backlog of a log request that asks for none in particular.
inline constexpr std::int64_t kDefaultTail = 200;

using LogQueue = BoundedQueue<runtime::LogEntry>;

// Held by shared_ptr (log streams keep a weak reference to it).
class LogRing : public std::enable_shared_from_this<LogRing> {
 public:
  explicit LogRing(LogBounds bounds = {});

  // Stores a copy of line with the current time and source, dropping the
  // oldest lines while the ring is over either bound, and queues it for
  // every subscriber, waiting for followers that are a queue behind (see
  // above) or until ctx ends.
  void Append(const runtime::LogSource& source, std::string_view line, const Context& ctx = Context::Background());
  // The same for several lines read at one instant, under one lock.
  void AppendLines(const runtime::LogSource& source, std::span<const std::string_view> lines, Time at,
                   const Context& ctx = Context::Background());

  // What the stored lines weigh (their text).
  std::size_t Bytes() const;

  // The newest n entries, oldest first; all of them when n is below 1 or
  // above the number stored.
  std::vector<runtime::LogEntry> Tail(std::int64_t n) const;

  struct Subscription {
    std::int64_t id = 0;
    std::shared_ptr<LogQueue> queue;
    // Set, before the queue is closed, when the follower was cut off.
    std::shared_ptr<std::atomic<bool>> stalled;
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
    std::shared_ptr<std::atomic<bool>> stalled;
    std::function<void()> wake;  // a parked reader's, until lines come
  };
  // Lines that did not fit in a follower's queue at once.
  struct Behind {
    std::int64_t id;
    std::shared_ptr<LogQueue> queue;
    std::vector<runtime::LogEntry> rest;
  };

  void Store(const runtime::LogSource& source, std::string_view line, Time at);
  void DropOldest();
  // Queues what fits of the newest n entries for every subscriber,
  // collecting the wake-ups of parked readers into wakes and what did not
  // fit into behind. With mu_ held.
  void Offer(std::size_t n, std::vector<std::function<void()>>& wakes, std::vector<Behind>& behind);
  // Queues b.rest, waiting for room as long as the follower takes lines;
  // cuts it off when it takes none for the stall time. With write_mu_ held.
  void CatchUp(const Context& ctx, Behind& b);
  // Calls the parked reader of subscription id back, if any.
  void WakeParked(std::int64_t id);
  // Tail and Subscribe with mu_ held.
  std::vector<runtime::LogEntry> TailLocked(std::int64_t n) const;
  Subscription SubscribeLocked();

  const LogBounds bounds_;
  // Taken by writers before mu_, and held while they wait for followers.
  std::mutex write_mu_;
  mutable std::mutex mu_;
  std::vector<runtime::LogEntry> entries_;   // guarded by mu_; kLogRingSize slots
  std::size_t start_ = 0;                    // guarded by mu_
  std::size_t count_ = 0;                    // guarded by mu_
  std::size_t bytes_ = 0;                    // guarded by mu_; text of the stored lines
  std::map<std::int64_t, Subscriber> subs_;  // guarded by mu_
  std::int64_t next_sub_ = 0;                // guarded by mu_
};

}  // namespace halvo::daemon
