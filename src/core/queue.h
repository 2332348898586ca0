// A bounded first-in first-out queue between tasks.
//
// Producers either wait for room under a Context (Push) or give up at once
// (TryPush); the consumer waits under a Context (Pop) or polls (TryPop). An
// optional notifier runs after every successful push, outside the lock, so
// that a consumer living on an event loop can be woken without a thread of
// its own.
//
// Closing a queue ends it for both sides: pushes fail from then on, and the
// consumer drains what is queued and then sees ErrEOF, the way a reader sees
// the end of a pipe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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

  // Waits for room or for ctx to end (then fails with ctx's error and
  // `value` is not queued). If both are possible at once either may win.
  // Fails with ErrQueueClosed once the queue is closed, also when Close
  // happens while waiting.
  Result<void> Push(const Context& ctx, T value) {
    {
      std::unique_lock lock(mu_);
      if (!WaitUntil(ctx, room_, lock, [&] { return closed_ || items_.size() < capacity_; })) {
        return Fail(ctx.Err().value_or(kErrCanceled));
      }
      if (closed_) return Fail(kErrQueueClosed);
      items_.push_back(std::move(value));
    }
    Filled();
    return Ok();
  }

  // Queues `value` if there is room and the queue is open; never waits. On
  // false `value` is untouched.
  bool TryPush(T& value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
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
      if (closed_) return 0;
      while (n < values.size() && items_.size() < capacity_) items_.push_back(std::move(values[n++]));
    }
    if (n > 0) Filled();
    return n;
  }

  // Waits for an item or for ctx to end (then fails with ctx's error). On a
  // closed queue, returns what is still queued and then ErrEOF, unwrapped.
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
  Result<void> PushAll(const Context& ctx, std::vector<T>& values, std::size_t* done = nullptr) {
    std::size_t next = 0;
    if (done) *done = 0;
    while (next < values.size()) {
      {
        std::unique_lock lock(mu_);
        if (!WaitUntil(ctx, room_, lock, [&] { return closed_ || items_.size() < capacity_; })) {
          return Fail(ctx.Err().value_or(kErrCanceled));
        }
        if (closed_) return Fail(kErrQueueClosed);
        while (next < values.size() && items_.size() < capacity_) items_.push_back(std::move(values[next++]));
      }
      if (done) *done = next;
      Filled();
    }
    values.clear();
    return Ok();
  }

  // Moves every queued item to the end of out, waiting for the first one
  // as Pop does (and seeing ErrEOF on a closed, drained queue).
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
  // and Pop (which drains, then sees ErrEOF). Closing again does nothing.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    room_.notify_all();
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

 private:
  T Take(std::unique_lock<std::mutex>& lock) {
    T v = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    room_.notify_one();
    return v;
  }

  void TakeAll(std::vector<T>& out, std::unique_lock<std::mutex>& lock) {
    out.reserve(out.size() + items_.size());
    for (T& v : items_) out.push_back(std::move(v));
    items_.clear();
    lock.unlock();
    room_.notify_all();
  }

  void Filled() {
    data_.notify_one();
    if (notify_) notify_();
  }

  const std::size_t capacity_;
  std::function<void()> notify_;
  mutable std::mutex mu_;
  std::condition_variable_any room_;
  std::condition_variable_any data_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace halvo
