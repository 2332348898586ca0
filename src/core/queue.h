// A bounded first-in first-out queue between tasks.
//
// Producers either wait for room under a Context (Push) or give up at once
// (TryPush); the consumer waits under a Context (Pop) or polls (TryPop). An
// optional notifier runs after every successful push, outside the lock, so
// that a consumer living on an event loop can be woken without a thread of
// its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"
#include "core/error.h"

namespace halvo {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Set before the queue is shared; called after each push.
  void SetNotifier(std::function<void()> notify) { notify_ = std::move(notify); }

  // Waits for room or for ctx to end (then fails with ctx's error and
  // `value` is not queued). If both are possible at once either may win.
  Result<void> Push(const Context& ctx, T value) {
    {
      std::unique_lock lock(mu_);
      if (!WaitUntil(ctx, room_, lock, [&] { return items_.size() < capacity_; })) {
        return Fail(ctx.Err().value_or(ErrCanceled));
      }
      items_.push_back(std::move(value));
    }
    filled();
    return Ok();
  }

  // Queues `value` if there is room; never waits. On false `value` is untouched.
  bool TryPush(T& value) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    filled();
    return true;
  }
  bool TryPush(T&& value) { return TryPush(value); }

  // Waits for an item or for ctx to end (then fails with ctx's error).
  Result<T> Pop(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!WaitUntil(ctx, data_, lock, [&] { return !items_.empty(); })) {
      return Fail(ctx.Err().value_or(ErrCanceled));
    }
    return take(lock);
  }

  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return take(lock);
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  T take(std::unique_lock<std::mutex>& lock) {
    T v = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    room_.notify_one();
    return v;
  }

  void filled() {
    data_.notify_one();
    if (notify_) notify_();
  }

  const std::size_t capacity_;
  std::function<void()> notify_;
  mutable std::mutex mu_;
  std::condition_variable_any room_;
  std::condition_variable_any data_;
  std::deque<T> items_;  // guarded by mu_
};

}  // namespace halvo
