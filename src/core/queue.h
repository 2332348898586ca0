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
#include <utility>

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
