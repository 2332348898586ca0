// A bounded first-in first-out queue between tasks.
//
// Producers either wait for room under a Context (Push) or give up at once
// (TryPush); the consumer waits under a Context (Pop) or polls (TryPop). An
// optional notifier runs after every successful push, outside the lock, so
// that a consumer living on an event loop can be woken without a thread of
// its own.
//
// Closing a queue ends it for both sides: pushes fail from then on, and the
// consumer drains what is queued and then sees kErrEof, the way a reader sees
// the end of a pipe.
//
// Besides the number of items a queue may bound what they weigh (SetWeight:
// bytes, say), for items whose size varies by orders: an item waits until
// its weight fits beside what is queued, or until the queue is empty, so
// that an item heavier than the whole bound still goes, alone.
//
// Producers that wait are admitted in the order they came: a waiting
// producer is never overtaken by one that came later, not even by one whose
// item would fit at once (TryPush too fails while anyone waits). By weight
// alone, every bit of room one item left would go to the next small item,
// and a large one could wait for ever behind a stream of small ones. Each
// waiter has a wake-up of its own, and only the first in line is woken, so
// a hundred waiting producers do not all wake for every item taken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/eof.h"
#include "core/error.h"

namespace halvo {

// The failure of Push on a closed queue.
inline const Error kErrQueueClosed{"queue closed"};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Set before the queue is shared; called after each push and once on Close.
  void SetNotifier(std::function<void()> notify) { notify_ = std::move(notify); }
  // Set before the queue is shared: the queued items' weights stay at most
  // max_weight (see above).
  void SetWeight(std::function<std::size_t(const T&)> weight, std::size_t max_weight) {
    weight_ = std::move(weight);
    max_weight_ = max_weight;
  }

  // Waits for room or for ctx to end (then fails with ctx's error and
  // `value` is not queued). If both are possible at once either may win.
  // Fails with kErrQueueClosed once the queue is closed, also when Close
  // happens while waiting.
  Result<void> Push(const Context& ctx, T value) {
    const std::size_t w = WeightOf(value);
    {
      std::unique_lock lock(mu_);
      if (!closed_ && (!waiters_.empty() || !HasRoom(w))) {
        Waiter me;
        const auto place = waiters_.insert(waiters_.end(), &me);
        const bool admitted =
            WaitUntil(ctx, me.cv, lock, [&] { return closed_ || (waiters_.front() == &me && HasRoom(w)); });
        Leave(place);
        if (!admitted) return Fail(ctx.Err().value_or(kErrCanceled));
      }
      if (closed_) return Fail(kErrQueueClosed);
      Add(std::move(value), w);
    }
    Filled();
    return Ok();
  }

  // Queues `value` if there is room and the queue is open; never waits. On
  // false `value` is untouched.
  bool TryPush(T& value) {
    const std::size_t w = WeightOf(value);
    {
      std::lock_guard lock(mu_);
      if (closed_ || !waiters_.empty() || !HasRoom(w)) return false;
      Add(std::move(value), w);
    }
    Filled();
    return true;
  }
  bool TryPush(T&& value) { return TryPush(value); }

  // Queues as many items of values, from the front, as there is room for
  // without waiting, moving them out; returns how many. One notification
  // for all of them.
  std::size_t TryPushSome(std::span<T> values) {
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !waiters_.empty()) return 0;
      for (; n < values.size(); ++n) {
        const std::size_t w = WeightOf(values[n]);
        if (!HasRoom(w)) break;
        Add(std::move(values[n]), w);
      }
    }
    if (n > 0) Filled();
    return n;
  }

  // Waits for an item or for ctx to end (then fails with ctx's error). On a
  // closed queue, returns what is still queued and then kErrEof, unwrapped.
  Result<T> Pop(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!WaitUntil(ctx, data_, lock, [&] { return closed_ || !items_.empty(); })) {
      return Fail(ctx.Err().value_or(kErrCanceled));
    }
    if (items_.empty()) return Fail(kErrEof);
    return Take(lock);
  }

  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return Take(lock);
  }

  // Queues every item of values in order, waiting for room as Push does;
  // the consumer is notified once per run of items that fit at once rather
  // than once per item. On failure (ctx ended, queue closed) the items not
  // yet queued are left in values from `done` on, and done says how many
  // went. values is cleared on success.
  // The producer keeps its place in line until every item has gone.
  Result<void> PushAll(const Context& ctx, std::vector<T>& values, std::size_t* done = nullptr) {
    std::size_t next = 0;
    if (done) *done = 0;
    Waiter me;
    std::optional<typename std::list<Waiter*>::iterator> place;
    std::unique_lock lock(mu_);
    while (next < values.size()) {
      if (closed_) break;
      const std::size_t before = next;
      if (place ? waiters_.front() == &me : waiters_.empty()) {
        for (; next < values.size(); ++next) {
          const std::size_t w = WeightOf(values[next]);
          if (!HasRoom(w)) break;
          Add(std::move(values[next]), w);
        }
      }
      if (next > before) {
        if (done) *done = next;
        lock.unlock();
        Filled();
        lock.lock();
        continue;
      }
      if (!place) place = waiters_.insert(waiters_.end(), &me);
      if (!WaitUntil(ctx, me.cv, lock,
                     [&] { return closed_ || (waiters_.front() == &me && HasRoom(WeightOf(values[next]))); })) {
        Leave(*place);
        return Fail(ctx.Err().value_or(kErrCanceled));
      }
    }
    if (place) Leave(*place);
    if (next < values.size()) return Fail(kErrQueueClosed);
    values.clear();
    return Ok();
  }

  // Moves every queued item to the end of out, waiting for the first one
  // as Pop does (and seeing kErrEof on a closed, drained queue).
  Result<void> PopAll(const Context& ctx, std::vector<T>& out) {
    std::unique_lock lock(mu_);
    if (!WaitUntil(ctx, data_, lock, [&] { return closed_ || !items_.empty(); })) {
      return Fail(ctx.Err().value_or(kErrCanceled));
    }
    if (items_.empty()) return Fail(kErrEof);
    TakeAll(out, lock);
    return Ok();
  }

  // Moves every queued item to the end of out without waiting; whether
  // there was any.
  bool TryPopAll(std::vector<T>& out) {
    std::unique_lock lock(mu_);
    if (items_.empty()) return false;
    TakeAll(out, lock);
    return true;
  }

  // Refuses pushes from now on and wakes every waiting Push (which fails)
  // and Pop (which drains, then sees kErrEof). Closing again does nothing.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (Waiter* w : waiters_) w->cv.notify_one();
    }
    data_.notify_all();
    if (notify_) notify_();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }
  // Producers waiting for their turn or for room.
  std::size_t Waiting() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

 private:
  // A producer waiting for its turn and for room.
  struct Waiter {
    std::condition_variable_any cv;
  };

  // Under mu_: the waiter at place is done waiting; whoever is first in
  // line now may find room too.
  void Leave(typename std::list<Waiter*>::iterator place) {
    waiters_.erase(place);
    NextInLine();
  }
  // Under mu_.
  void NextInLine() {
    if (!waiters_.empty()) waiters_.front()->cv.notify_one();
  }

  std::size_t WeightOf(const T& v) const { return weight_ ? weight_(v) : 0; }
  // Under mu_.
  bool HasRoom(std::size_t w) const {
    return items_.size() < capacity_ && (weight_total_ == 0 || weight_total_ + w <= max_weight_);
  }
  void Add(T&& v, std::size_t w) {
    items_.push_back(std::move(v));
    weight_total_ += w;
  }

  T Take(std::unique_lock<std::mutex>& lock) {
    T v = std::move(items_.front());
    items_.pop_front();
    weight_total_ -= WeightOf(v);
    NextInLine();
    lock.unlock();
    return v;
  }

  void TakeAll(std::vector<T>& out, std::unique_lock<std::mutex>& lock) {
    out.reserve(out.size() + items_.size());
    for (T& v : items_) out.push_back(std::move(v));
    items_.clear();
    weight_total_ = 0;
    NextInLine();
    lock.unlock();
  }

  void Filled() {
    data_.notify_one();
    if (notify_) notify_();
  }

  const std::size_t capacity_;
  std::function<void()> notify_;
  std::function<std::size_t(const T&)> weight_;
  std::size_t max_weight_ = 0;
  mutable std::mutex mu_;
  std::condition_variable_any data_;
  std::list<Waiter*> waiters_;    // guarded by mu_; producers waiting, first come first
  std::deque<T> items_;           // guarded by mu_
  std::size_t weight_total_ = 0;  // guarded by mu_
  bool closed_ = false;           // guarded by mu_
};

}  // namespace halvo
