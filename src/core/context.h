// Cancellation contexts: a tree of cancellation scopes with optional
// deadlines and attached values.
//
// Every operation that can block takes a Context and gives up when it ends.
// A child ends when its parent ends, when its own cancel function runs, or
// when its deadline passes; Err() then tells which (kErrCanceled or
// kErrDeadlineExceeded, inherited from the parent where the parent ended
// first). Deadlines of all contexts are served by one shared timer thread.
//
// A Context is a cheap handle (copy it freely); all of its operations are
// thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/duration.h"
#include "core/error.h"

namespace halvo {

inline const Error kErrCanceled{"context canceled"};
inline const Error kErrDeadlineExceeded{"context deadline exceeded"};

// Whether err is, or wraps, a context's deadline error / cancellation.
inline bool IsDeadlineExceeded(const Error& err) { return Is(err, kErrDeadlineExceeded); }
inline bool IsCanceled(const Error& err) { return Is(err, kErrCanceled); }

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The root: never cancelled, no deadline, no values.
  static Context Background();

  bool Done() const;
  // kErrCanceled or kErrDeadlineExceeded once Done(); nothing before.
  std::optional<Error> Err() const;
  // Requested as soon as the context ends; for std::stop_callback and
  // std::condition_variable_any waits.
  std::stop_token StopToken() const;
  std::optional<Clock::time_point> Deadline() const;

  // The value of type T attached here or by an ancestor (nearest wins), or nullptr.
  template <class T>
  const T* Value() const {
    const void* v = Lookup(&TypeKey<T>::kId);
    return static_cast<const T*>(v);
  }

  // Waits until the context ends or `d` passes. True if the full time passed.
  bool SleepFor(Duration d) const;

 private:
  struct State;
  template <class T>
  struct TypeKey {
    static constexpr char kId = 0;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const void* Lookup(const void* key) const;

  std::shared_ptr<State> state_;

  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  template <class T>
  friend Context WithValue(const Context& parent, T value);
  friend Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
  friend class DeadlineTimer;
};

// Ends a context made by WithCancel/WithTimeout/WithDeadline with
// kErrCanceled. Calling it again, or after the context ended, does nothing.
// Copyable; an empty CancelFunc does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// How many deadlines the shared timer is still waiting for. A context that
// ends before its deadline, or is dropped, no longer counts. For tests.
std::size_t PendingDeadlines();

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);

// A child carrying `value`, found by Value<T>() on it and its descendants.
template <class T>
Context WithValue(const Context& parent, T value) {
  return WithValueErased(parent, &Context::TypeKey<T>::kId, std::make_shared<const T>(std::move(value)));
}

// Waits on cv until pred() holds or ctx ends; lock must hold cv's mutex.
// Returns pred()'s final value.
template <class Lock, class Pred>
bool WaitUntil(const Context& ctx, std::condition_variable_any& cv, Lock& lock, Pred pred) {
  return cv.wait(lock, ctx.StopToken(), std::move(pred));
}

}  // namespace halvo
