#include "core/context.h"

#include "core/task.h"

#include <cstdint>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace halvo {

struct Context::State {
  // The node that owns cancellation for this one: itself for cancellable
  // nodes, the nearest cancellable ancestor for value nodes (kept alive
  // through `parent`).
  State* scope = this;
  std::shared_ptr<State> parent;
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;

  std::mutex mu;
  std::optional<Error> err;  // guarded by mu; set once, before the stop request

  // The node's entry in the deadline timer's table, 0 when it has none.
  std::uint64_t timer_entry = 0;  // guarded by mu

  // Propagates the parent's end to this node; destroyed (and so
  // unregistered) with the node.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  ~State();

  void Cancel(const Error& why);

  std::optional<Error> Err() {
    std::lock_guard lock(mu);
    return err;
  }
};

// One thread serves every deadline: contexts register (deadline, node) and
// the thread cancels nodes whose time has come. A node that ends earlier
// (cancelled, its parent ended, or dropped) takes its entry out at once:
// with long timeouts (an exec limited to years) entries would otherwise
// pile up for the life of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    // Never destroyed: contexts may still be alive during static destruction.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  // Registers node's deadline; the returned entry is what Remove takes.
  std::uint64_t Add(Clock::time_point at, const std::shared_ptr<Context::State>& node) {
    std::uint64_t entry = 0;
    bool earliest = false;
    {
      std::lock_guard lock(mu_);
      entry = ++last_entry_;
      const auto added = entries_.emplace(Key{at, entry}, node).first;
      earliest = added == entries_.begin();
      if (!started_) {
        started_ = true;
        std::thread([this] {
          NameThread("deadlines");
          Loop();
        }).detach();
      }
    }
    // The thread sleeps until the earliest deadline it knows: only a new
    // earliest one needs to wake it. Most deadlines are later than one
    // already waited for (every call of a heartbeat registers one), and
    // waking the thread for each cost a switch to it and back.
    if (earliest) cv_.notify_one();
    return entry;
  }

  // Drops an entry; one that already fired or was dropped is ignored. The
  // thread needs no wake-up: at worst it wakes for a deadline that is gone.
  void Remove(Clock::time_point at, std::uint64_t entry) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{at, entry});
  }

  std::size_t Pending() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  // Ordered by deadline, then by registration.
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto next = entries_.begin()->first.first;
      if (Clock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      auto node = entries_.begin()->second.lock();
      entries_.erase(entries_.begin());
      if (node) {
        // Not under mu_: cancelling runs the node's callbacks, and dropping
        // the last reference runs its destructor, both of which may come
        // back here through Remove.
        lock.unlock();
        node->Cancel(kErrDeadlineExceeded);
        node.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> entries_;  // guarded by mu_
  std::uint64_t last_entry_ = 0;                          // guarded by mu_
  bool started_ = false;                                  // guarded by mu_
};

Context::State::~State() {
  // Nobody else holds the node any more, so no lock is needed.
  if (timer_entry != 0) DeadlineTimer::Instance().Remove(*deadline, timer_entry);
}

void Context::State::Cancel(const Error& why) {
  std::uint64_t entry = 0;
  {
    std::lock_guard lock(mu);
    if (!err) {
      err = why;
      entry = std::exchange(timer_entry, 0);
    }
  }
  if (entry != 0) DeadlineTimer::Instance().Remove(*deadline, entry);
  // Requested even when another thread set the error first: that thread may
  // not have reached its request yet, and whoever returns from a cancel must
  // find the node done. A second request is a no-op.
  source.request_stop();
}

std::size_t PendingDeadlines() { return DeadlineTimer::Instance().Pending(); }

Context Context::Background() {
  static const std::shared_ptr<State> kRoot = std::make_shared<State>();
  return Context(kRoot);
}

bool Context::Done() const { return state_->scope->source.stop_requested(); }
std::optional<Error> Context::Err() const { return state_->scope->Err(); }
std::stop_token Context::StopToken() const { return state_->scope->source.get_token(); }
std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

const void* Context::Lookup(const void* key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

bool Context::SleepFor(Duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, StopToken(), d, [] { return false; }) && !Done();
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(kErrCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = std::make_shared<Context::State>();
  node->parent = parent.state_;
  node->deadline = parent.state_->deadline;
  Context::State* parent_scope = parent.state_->scope;
  Context::State* self = node.get();
  // Registering runs the callback at once when the parent already ended.
  node->parent_link.emplace(parent_scope->source.get_token(), std::function<void()>([self, parent_scope] {
                              self->Cancel(parent_scope->Err().value_or(kErrCanceled));
                            }));
  return {Context(node), CancelFunc(node)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  if (parent.state_->deadline && *parent.state_->deadline <= deadline) {
    return WithCancel(parent);
  }
  auto [ctx, cancel] = WithCancel(parent);
  Context::State& node = *ctx.state_;
  node.deadline = deadline;
  if (deadline <= Clock::now()) {
    node.Cancel(kErrDeadlineExceeded);
  } else {
    // Under the node's lock, so that a parent ending right now either
    // finds the entry to remove or has already ended the node and no entry
    // is made.
    std::lock_guard lock(node.mu);
    if (!node.err) node.timer_entry = DeadlineTimer::Instance().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<Context::State>();
  node->parent = parent.state_;
  node->scope = parent.state_->scope;
  node->deadline = parent.state_->deadline;
  node->key = key;
  node->value = std::move(value);
  return Context(node);
}

}  // namespace halvo
